#include "client/signed_request.h"

#include <chrono>

#include <fmt/format.h>

#include "net/url.h"
#include "signer/signer.h"
#include "signer/utils.h"

namespace client {

ApiResult<net::HttpResponse> send_signed(const ClientFields& fields, SignedRequest request) {
  const std::string payload_hash =
      request.body.empty() ? std::string(signer::kEmptyPayloadHash) : memory_client::hex(base::sha256(request.body));
  signer::StringMultimap signing_query;
  for (const auto& [key, value] : request.query) signer::MultimapExt::add(signing_query, key, value);
  const signer::StringMultimap signed_headers = fields.signer->sign({.service_name = request.service,
                                                                     .method = request.method,
                                                                     .host = fields.host,
                                                                     .path = request.path,
                                                                     .region = fields.region,
                                                                     .query = signing_query,
                                                                     .headers = std::move(request.headers),
                                                                     .payload_hash = payload_hash,
                                                                     .time = std::chrono::system_clock::now()});

  // The URL is checked by the standard's rules but sent as written, so that
  // the path goes out exactly as it was signed.
  std::string url = fields.base_url + request.path;
  if (auto parsed = net::Url::parse(url); !parsed) {
    return std::unexpected(MemoryApiError::InvalidEndpoint{parsed.error().message()});
  }
  for (size_t i = 0; i < request.query.size(); ++i) {
    const auto& [key, value] = request.query[i];
    url += fmt::format("{}{}={}", i == 0 ? "?" : "&", signer::url_encode(key), signer::url_encode(value));
  }

  auto headers = memory_client::multimap_to_headers(signed_headers);
  if (!headers) return std::unexpected(std::move(headers).error());

  auto response = fields.http.send({.method = std::string(request.method),
                                    .url = std::move(url),
                                    .headers = std::move(*headers),
                                    .body = std::string(request.body),
                                    .read_success_body = request.read_success_body});
  if (!response) {
    const net::IncompleteBody* head = response.error().find<net::IncompleteBody>();
    if (head != nullptr && (head->status < 200 || head->status > 299)) {
      return net::HttpResponse{.status = head->status, .reason = head->reason, .headers = head->headers, .body = ""};
    }
    return std::unexpected(MemoryApiError::Transport{std::move(response).error()});
  }
  return std::move(*response);
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    // Length of the sequence and the range of its second byte (Unicode table 3-7).
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // The maximal well-formed prefix is replaced by one U+FFFD.
    size_t good = 1;
    while (good < length && i + good < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[i + good]);
      const unsigned char lo = good == 1 ? low : 0x80;
      const unsigned char hi = good == 1 ? high : 0xBF;
      if (b < lo || b > hi) break;
      ++good;
    }
    if (good == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    i += good;
  }
  return out;
}

}  // namespace client
