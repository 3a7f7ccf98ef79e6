#include "iceberg/s3_file_io.h"

#include <chrono>

#include <fmt/format.h>

#include "base/sha256.h"
#include "base/text.h"
#include "iceberg/error.h"
#include "net/url.h"
#include "signer/signer.h"
#include "signer/utils.h"

namespace iceberg {
namespace {

// "/bucket/k1/k2" with every segment encoded the way S3 signs paths.
std::string object_path(const ObjectLocation& loc) {
  std::string path = "/" + signer::url_encode(loc.bucket);
  size_t start = 0;
  for (;;) {
    const size_t slash = loc.key.find('/', start);
    path += "/";
    path += signer::url_encode(std::string_view(loc.key).substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return path;
}

// The text between <Tag> and </Tag> of an S3 XML error body, if any.
std::string xml_element(std::string_view body, std::string_view tag) {
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  const size_t a = body.find(open);
  if (a == std::string_view::npos) return {};
  const size_t b = body.find(close, a + open.size());
  if (b == std::string_view::npos) return {};
  return std::string(body.substr(a + open.size(), b - a - open.size()));
}

ErrorKind kind_for_status(int status) {
  switch (status) {
    case 404: return ErrorKind::NotFound;
    case 401: return ErrorKind::NotAuthorized;
    case 403: return ErrorKind::Forbidden;
    case 503: return ErrorKind::ServiceUnavailable;
    default: return status >= 500 ? ErrorKind::ServerError : ErrorKind::IoError;
  }
}

// The response of `method` on `location`, or the error it stands for.
base::Result<net::HttpResponse> answer(std::string_view method, const std::string& location,
                                       base::Result<net::HttpResponse> response) {
  if (!response) {
    return fail(ErrorKind::IoError, fmt::format("S3 {} {}: {:#}", method, location, response.error()));
  }
  if (response->status >= 200 && response->status < 300) return std::move(*response);
  std::string detail = xml_element(response->body, "Code");
  const std::string message = xml_element(response->body, "Message");
  if (!message.empty()) detail += (detail.empty() ? "" : ": ") + message;
  return fail(kind_for_status(response->status),
              fmt::format("S3 {} {}: HTTP {} {}{}", method, location, response->status, response->reason,
                          detail.empty() ? "" : " (" + detail + ")"));
}

}  // namespace

net::HttpClientOptions default_table_http_options() {
  net::HttpClientOptions options;
  // No overall cap: a large data file may take long; a stalled one may not.
  options.total_timeout = std::chrono::hours(24);
  options.connect_timeout = std::chrono::seconds(10);
  options.no_progress_timeout = std::chrono::seconds(60);
  return options;
}

base::Result<HttpEndpoint> parse_http_endpoint(const std::string& text, std::string_view what) {
  auto url = net::Url::parse(text);
  if (!url) return failf(ErrorKind::DataInvalid, "invalid {} {}: {}", what, text, url.error().message());
  if (url->scheme() != "http" && url->scheme() != "https") {
    return failf(ErrorKind::DataInvalid, "invalid {} {}: scheme must be http or https", what, text);
  }
  const auto host = url->host_str();
  if (!host || host->empty()) return failf(ErrorKind::DataInvalid, "invalid {} {}: no host", what, text);
  HttpEndpoint out;
  out.host = *host;
  if (url->port()) out.host += fmt::format(":{}", *url->port());
  out.origin = fmt::format("{}://{}", url->scheme(), out.host);
  out.base_path = url->path();
  while (!out.base_path.empty() && out.base_path.back() == '/') out.base_path.pop_back();
  return out;
}

base::Result<std::shared_ptr<S3FileIO>> S3FileIO::make(S3Config config) {
  HttpEndpoint endpoint = VELUN_TRY(parse_http_endpoint(config.endpoint, "S3 endpoint"));
  auto http = net::HttpClient::create(config.http);
  if (!http) return fail(ErrorKind::IoError, fmt::format("create HTTP client: {}", http.error()));
  return std::shared_ptr<S3FileIO>(new S3FileIO(std::move(config), std::move(endpoint), std::move(*http)));
}

S3FileIO::S3FileIO(S3Config config, HttpEndpoint endpoint, net::HttpClient http)
    : config_(std::move(config)),
      endpoint_(std::move(endpoint)),
      http_(std::move(http)),
      signer_(std::make_shared<signer::RequestSigner>(config_.access_key_id, config_.secret_access_key,
                                                      config_.session_token)) {}

base::Result<net::HttpRequest> S3FileIO::signed_request(std::string_view method, const std::string& location,
                                                        std::string_view body, std::optional<std::string> range) {
  const ObjectLocation loc = VELUN_TRY(parse_object_location(location));
  const std::string path = endpoint_.base_path + object_path(loc);
  const std::string payload_hash = base::sha256_hex(body);
  const signer::StringMultimap no_query;
  signer::StringMultimap extra;
  if (range) signer::MultimapExt::add(extra, "Range", *range);
  const signer::StringMultimap headers = signer_->sign(signer::SigningRequest{
      .service_name = "s3",
      .method = method,
      .host = endpoint_.host,
      .path = path,
      .region = config_.region,
      .query = no_query,
      .headers = std::move(extra),
      .payload_hash = payload_hash,
      .time = std::chrono::system_clock::now(),
  });
  net::HttpRequest request;
  request.method = std::string(method);
  request.url = endpoint_.origin + path;
  for (const auto& [name, values] : headers) {
    for (const auto& value : values) request.headers.push_back({name, value});
  }
  request.body_view = body;
  return request;
}

base::Result<net::HttpResponse> S3FileIO::send(std::string_view method, const std::string& location,
                                               std::string_view body, std::optional<std::string> range) {
  const net::HttpRequest request = VELUN_TRY(signed_request(method, location, body, std::move(range)));
  return answer(method, location, http_.send(request));
}

PendingWrite S3FileIO::start_write(const std::string& location, std::string_view content) {
  auto request = signed_request("PUT", location, content, std::nullopt);
  if (!request) return PendingWrite(base::fail(std::move(request).error()));
  return PendingWrite([location, pending = http_.start(std::move(*request))]() mutable -> base::Status {
    VELUN_TRY(answer("PUT", location, pending.wait()));
    return {};
  });
}

base::Result<std::string> S3FileIO::read_file(const std::string& location) {
  auto response = VELUN_TRY(send("GET", location, {}, std::nullopt));
  return std::move(response.body);
}

base::Result<std::string> S3FileIO::read_range(const std::string& location, int64_t offset, int64_t length) {
  if (offset < 0 || length < 0) return failf(ErrorKind::DataInvalid, "read {}: bad range {}+{}", location, offset, length);
  if (length == 0) return std::string();
  auto response =
      VELUN_TRY(send("GET", location, {}, fmt::format("bytes={}-{}", offset, offset + length - 1)));
  // A server that ignores Range answers 200 with the whole object.
  if (response.status == 200) {
    if (offset > static_cast<int64_t>(response.body.size())) {
      return failf(ErrorKind::IoError, "read {}: offset {} past the end", location, offset);
    }
    return response.body.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
  }
  if (static_cast<int64_t>(response.body.size()) > length) {
    return failf(ErrorKind::IoError, "read {}: asked for {} bytes, got {}", location, length, response.body.size());
  }
  return std::move(response.body);
}

base::Result<int64_t> S3FileIO::file_size(const std::string& location) {
  auto response = VELUN_TRY(send("HEAD", location, {}, std::nullopt));
  const auto length = response.header("Content-Length");
  if (!length) return failf(ErrorKind::IoError, "stat {}: no Content-Length", location);
  int64_t size = 0;
  for (char c : *length) {
    if (c < '0' || c > '9' || size > (INT64_MAX - 9) / 10) {
      return failf(ErrorKind::IoError, "stat {}: bad Content-Length {}", location, *length);
    }
    size = size * 10 + (c - '0');
  }
  return size;
}

base::Status S3FileIO::write_file(const std::string& location, std::string_view content) {
  VELUN_TRY(send("PUT", location, content, std::nullopt));
  return {};
}

base::Status S3FileIO::delete_file(const std::string& location) {
  auto response = send("DELETE", location, {}, std::nullopt);
  if (!response && !has_kind(response.error(), ErrorKind::NotFound)) return std::unexpected(response.error());
  return {};
}

}  // namespace iceberg
