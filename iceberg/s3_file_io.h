// FileIO over S3 with path-style addressing at a configured endpoint, signed
// with AWS Signature Version 4 for the service "s3".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "iceberg/file_io.h"
#include "net/http_client.h"

namespace signer {
class RequestSigner;
}

namespace iceberg {

struct S3Config {
  // "http(s)://host[:port][/prefix]"; trailing "/" characters are ignored.
  std::string endpoint;
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  net::HttpClientOptions http;
};

// An http(s) base URL split the way signed requests need it.
struct HttpEndpoint {
  std::string origin;     // "http://host:port"
  std::string host;       // the Host header: host, and ":port" when not the default
  std::string base_path;  // the URL's path without trailing "/"
};
// DataInvalid naming `what` for anything but an http(s) URL with a host.
base::Result<HttpEndpoint> parse_http_endpoint(const std::string& url, std::string_view what);

// The HTTP settings of the table layer: 10 s to connect, and a request that
// moves no byte for 60 s fails.
net::HttpClientOptions default_table_http_options();

class S3FileIO : public FileIO {
 public:
  // DataInvalid for an endpoint that is not an http(s) URL.
  static base::Result<std::shared_ptr<S3FileIO>> make(S3Config config);

  base::Result<std::string> read_file(const std::string& location) override;
  base::Result<std::string> read_range(const std::string& location, int64_t offset, int64_t length) override;
  base::Result<int64_t> file_size(const std::string& location) override;
  base::Status write_file(const std::string& location, std::string_view content) override;
  base::Status delete_file(const std::string& location) override;
  // The PUT is sent here and its answer read in wait(), so several run at once.
  PendingWrite start_write(const std::string& location, std::string_view content) override;

 private:
  S3FileIO(S3Config config, HttpEndpoint endpoint, net::HttpClient http);
  // The signed request; its body borrows `body`.
  base::Result<net::HttpRequest> signed_request(std::string_view method, const std::string& location,
                                                std::string_view body, std::optional<std::string> range);
  base::Result<net::HttpResponse> send(std::string_view method, const std::string& location,
                                       std::string_view body, std::optional<std::string> range);

  S3Config config_;
  HttpEndpoint endpoint_;
  net::HttpClient http_;
  std::shared_ptr<signer::RequestSigner> signer_;
};

}  // namespace iceberg
