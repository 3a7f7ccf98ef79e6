// A blocking HTTP/1.1 client over libcurl, with TLS verified against the
// system trust store.
//
// The request goes out as given: the URL text's path and query are sent byte
// for byte (nothing normalises or re-encodes them, so a signature over the
// path stays valid), and the caller's headers are the only ones that matter
// (curl adds no Accept, Content-Type or Expect of its own). A body is sent
// only when it is not empty; HEAD reads no body. Redirects are not followed.
//
// Requests may also overlap on one thread: `start` sends a request and
// returns, and its PendingResponse reads the answer when waited for; each
// request under way has a connection of its own.
//
// Thread safety: an HttpClient may be used from any number of threads at
// once; copies share one pool of connections. A PendingResponse belongs to
// one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace net {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "POST", "PUT", "DELETE", ...
  std::string url;     // absolute http or https URL text, sent as it is
  Headers headers;     // in order; a name may repeat
  std::string body;
  // Sent in place of `body` when not empty, without a copy: for uploads of
  // megabytes. The bytes must outlive `send`.
  std::string_view body_view = {};
  // False: a 2xx response is returned as soon as its head has arrived, with
  // an empty body, and nothing of its body is read (the connection is then
  // closed, not reused).
  bool read_success_body = true;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // the status's standard reason phrase, or empty
  Headers headers;     // in order received
  std::string body;

  // The first value of a header, compared without ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The payload of a send error whose response head arrived but whose body
// could not be read in full (cut short, or the time-out struck): the status
// and headers, for callers that can do without the body.
struct IncompleteBody {
  int status = 0;
  std::string reason;
  Headers headers;
};

struct HttpClientOptions {
  // The whole exchange, from connecting until the body has been read.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(60)};
  // Establishing the connection (TCP and TLS); unset leaves curl's default.
  std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt;
  // Fail when no byte moves for this long (whole seconds; zero or unset is no limit).
  std::optional<std::chrono::seconds> no_progress_timeout = std::nullopt;
};

// "OK", "Not Found", "Internal Server Error", ...; empty for a status without one.
std::string_view standard_reason_phrase(int status);

// An RFC 9110 token.
bool is_valid_header_name(std::string_view name);
// No control byte other than tab, and no DEL.
bool is_valid_header_value(std::string_view value);

// A request under way: `wait` gives what `send` would have given. Dropped
// before that, the request is abandoned (and its connection closed).
class PendingResponse {
 public:
  PendingResponse(PendingResponse&&) noexcept;
  PendingResponse& operator=(PendingResponse&&) noexcept;
  ~PendingResponse();

  // REQUIRES: not waited for before.
  base::Result<HttpResponse> wait();

 private:
  friend class HttpClient;
  struct Transfer;
  explicit PendingResponse(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

class HttpClient {
 public:
  static base::Result<HttpClient> create(HttpClientOptions options = {});

  // Fails when the request cannot be sent or its response not read, with
  // curl's description as the cause; any status is a response.
  base::Result<HttpResponse> send(const HttpRequest& request) const;
  // Sends the whole request and returns; the answer is read in `wait`, so
  // the server's work on it overlaps the caller's. A request refused before
  // sending, or failing in the sending, fails in `wait`. The bytes
  // `body_view` names must outlive the PendingResponse.
  PendingResponse start(HttpRequest request) const;

  const HttpClientOptions& options() const;

 private:
  struct Impl;
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
