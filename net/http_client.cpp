#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace net {
namespace {

// Idle handles kept for reuse (each keeps its open connections).
constexpr size_t kMaxIdleHandles = 16;

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// What the callbacks collect while one transfer runs.
struct Exchange {
  bool read_success_body = true;
  int status = 0;
  Headers headers;
  bool head_complete = false;  // the final (non-1xx) response's header block ended
  bool body_skipped = false;   // the transfer was ended after a 2xx head, as asked
  std::string body;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 100 Continue, for instance).
    exchange.headers.clear();
    exchange.head_complete = false;
    const size_t space = line.find(' ');
    exchange.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return line.size();
  }
  line = base::trim_ascii_whitespace(line);
  if (line.empty()) {
    exchange.head_complete = exchange.status >= 200;
    if (exchange.head_complete && exchange.status <= 299 && !exchange.read_success_body) {
      exchange.body_skipped = true;
      return 0;  // ends the transfer here
    }
    return size * count;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    exchange.headers.push_back({std::string(base::trim_ascii_whitespace(line.substr(0, colon))),
                                std::string(base::trim_ascii_whitespace(line.substr(colon + 1)))});
  }
  return size * count;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return base::ascii_iequals(h.name, name); });
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The URL without user information, for messages: a password never shows.
std::string without_userinfo(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t authority = scheme_end + 3;
  const size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const size_t at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}{}", url.substr(0, authority), url.substr(authority + at + 1));
}

std::once_flag global_init_once;
CURLcode global_init_result = CURLE_OK;

}  // namespace

namespace {

// One easy handle in a multi handle of its own, which keeps the connections
// the handle made for the next request of whoever takes the slot.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void free_slot(Slot slot) {
  if (slot.multi != nullptr) curl_multi_cleanup(slot.multi);
  if (slot.easy != nullptr) curl_easy_cleanup(slot.easy);
}

// What copies of a client share.
struct ClientState {
  HttpClientOptions options;
  std::mutex mutex;
  std::vector<Slot> idle;  // guarded by mutex

  ~ClientState() {
    for (Slot slot : idle) free_slot(slot);
  }

  std::optional<Slot> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        const Slot slot = idle.back();
        idle.pop_back();
        curl_easy_reset(slot.easy);
        return slot;
      }
    }
    const Slot slot{curl_multi_init(), curl_easy_init()};
    if (slot.multi == nullptr || slot.easy == nullptr) {
      free_slot(slot);
      return std::nullopt;
    }
    return slot;
  }

  void give_back(Slot slot) {
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(slot);
    } else {
      free_slot(slot);
    }
  }
};

}  // namespace

struct HttpClient::Impl : ClientState {};

// One request from its checks to its answer, driven through its slot's
// multi handle on the calling thread.
struct PendingResponse::Transfer {
  explicit Transfer(std::shared_ptr<ClientState> client_state) : client(std::move(client_state)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (!attached) return;
    curl_multi_remove_handle(slot.multi, slot.easy);
    client->give_back(slot);
  }

  // Checks and starts `request`, whose bytes must outlive the transfer.
  void begin(const HttpRequest& request);
  base::Result<HttpResponse> finish();

  // Moves the transfer on as far as it goes without waiting...
  void drive();
  // ...and after waiting up to a second for it to be able to.
  void wait_and_drive();
  // Whether the whole request, head and body, has gone out.
  bool request_sent() const;
  // Moves the transfer on until its request has gone out or it has ended.
  void send_request();

  std::shared_ptr<ClientState> client;
  HttpRequest owned;  // the request, when the transfer keeps it
  std::string what;   // "METHOD url" for messages
  std::optional<base::Error> refused;
  Slot slot;
  bool attached = false;  // the easy handle is in the multi handle
  bool done = false;
  CURLcode code = CURLE_OK;
  curl_off_t body_size = 0;
  CurlSlist header_lines;
  Exchange exchange;
  char error_text[CURL_ERROR_SIZE] = {};
};

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (base::ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string_view standard_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

base::Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  std::call_once(global_init_once, [] { global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_init_result != CURLE_OK) {
    return base::fail(base::Error("initialise the HTTP client", base::Error(curl_easy_strerror(global_init_result))));
  }
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  const std::optional<Slot> slot = impl->take();
  if (!slot) return base::fail("initialise the HTTP client: cannot create a curl handle");
  impl->idle.push_back(*slot);
  return HttpClient(std::move(impl));
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

void PendingResponse::Transfer::begin(const HttpRequest& request) {
  what = fmt::format("{} {}", request.method, without_userinfo(request.url));
  auto refuse = [&](std::string text) { refused.emplace(fmt::format("{}: {}", what, text)); };
  if (!is_valid_header_name(request.method)) return refuse("invalid method");
  for (const Header& h : request.headers) {
    if (!is_valid_header_name(h.name)) return refuse(fmt::format("invalid header name {}", base::quote(h.name)));
    if (!is_valid_header_value(h.value)) return refuse(fmt::format("invalid value of header {}", h.name));
  }

  bool lines_ok = true;
  for (const Header& h : request.headers) {
    // "Name;" is how curl is told to send a header with an empty value.
    lines_ok = lines_ok && header_lines.append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // Headers curl would add on its own; a header without value removes it.
  lines_ok = lines_ok && (has_header(request.headers, "Accept") || header_lines.append("Accept:"));
  lines_ok = lines_ok && (has_header(request.headers, "Expect") || header_lines.append("Expect:"));
  const std::string_view body = request.body_view.empty() ? std::string_view(request.body) : request.body_view;
  if (!body.empty() && !has_header(request.headers, "Content-Type")) {
    lines_ok = lines_ok && header_lines.append("Content-Type:");
  }
  if (!lines_ok) return refuse("out of memory");

  const std::optional<Slot> taken = client->take();
  if (!taken) return refuse("cannot create a curl handle");
  slot = *taken;
  CURL* handle = slot.easy;

  exchange.read_success_body = request.read_success_body;
  const HttpClientOptions& options = client->options;
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // Keep "." and ".." segments: the path goes out exactly as it was signed.
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  if (options.connect_timeout) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  }
  if (options.no_progress_timeout && options.no_progress_timeout->count() > 0) {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.no_progress_timeout->count()));
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_lines.list);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);

  if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && body.empty()) {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!body.empty()) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }

  if (const CURLMcode added = curl_multi_add_handle(slot.multi, handle); added != CURLM_OK) {
    client->give_back(slot);
    return refuse(curl_multi_strerror(added));
  }
  attached = true;
  body_size = static_cast<curl_off_t>(body.size());
  drive();
}

bool PendingResponse::Transfer::request_sent() const {
  curl_off_t head = 0, uploaded = 0;
  curl_easy_getinfo(slot.easy, CURLINFO_REQUEST_SIZE, &head);
  curl_easy_getinfo(slot.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  return head > 0 && uploaded >= body_size;
}

void PendingResponse::Transfer::send_request() {
  while (!refused && !done && !request_sent()) wait_and_drive();
}

void PendingResponse::Transfer::wait_and_drive() {
  if (const CURLMcode waited = curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr); waited != CURLM_OK) {
    done = true;
    code = CURLE_FAILED_INIT;
    std::snprintf(error_text, sizeof error_text, "%s", curl_multi_strerror(waited));
    return;
  }
  drive();
}

void PendingResponse::Transfer::drive() {
  int running = 0;
  if (const CURLMcode moved = curl_multi_perform(slot.multi, &running); moved != CURLM_OK) {
    done = true;
    code = CURLE_FAILED_INIT;
    std::snprintf(error_text, sizeof error_text, "%s", curl_multi_strerror(moved));
    return;
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(slot.multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == slot.easy) {
      done = true;
      code = message->data.result;
    }
  }
}

base::Result<HttpResponse> PendingResponse::Transfer::finish() {
  if (refused) return base::fail(std::move(*refused));
  while (!done) wait_and_drive();
  long status = 0;
  curl_easy_getinfo(slot.easy, CURLINFO_RESPONSE_CODE, &status);
  // Leaves the handle's connection in the slot for the next request.
  curl_multi_remove_handle(slot.multi, slot.easy);
  attached = false;
  client->give_back(slot);

  if (code != CURLE_OK && !exchange.body_skipped) {
    std::string description = curl_easy_strerror(code);
    if (error_text[0] != '\0') description += fmt::format(": {}", error_text);
    // With the head read, the status still tells what the server answered.
    base::Error cause = exchange.head_complete
                            ? base::Error::with_payload(
                                  IncompleteBody{exchange.status, std::string(standard_reason_phrase(exchange.status)),
                                                 std::move(exchange.headers)},
                                  std::move(description))
                            : base::Error(std::move(description));
    return base::fail(std::move(cause).context(fmt::format("{} failed", what)));
  }
  HttpResponse response;
  response.status = static_cast<int>(status);
  response.reason = std::string(standard_reason_phrase(response.status));
  response.headers = std::move(exchange.headers);
  response.body = std::move(exchange.body);
  return response;
}

PendingResponse::PendingResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
PendingResponse::PendingResponse(PendingResponse&&) noexcept = default;
PendingResponse& PendingResponse::operator=(PendingResponse&&) noexcept = default;
PendingResponse::~PendingResponse() = default;

base::Result<HttpResponse> PendingResponse::wait() { return transfer_->finish(); }

base::Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  PendingResponse::Transfer transfer(impl_);
  transfer.begin(request);
  return transfer.finish();
}

PendingResponse HttpClient::start(HttpRequest request) const {
  auto transfer = std::make_unique<PendingResponse::Transfer>(impl_);
  transfer->owned = std::move(request);
  transfer->begin(transfer->owned);
  transfer->send_request();
  return PendingResponse(std::move(transfer));
}

}  // namespace net
