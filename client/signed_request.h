// The signed exchange both service clients make (not for other folders).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/endpoint_config.h"
#include "client/memory_client.h"
#include "net/http_client.h"
#include "signer/multimap_ext.h"

namespace client {

struct SignedRequest {
  std::string_view service;  // "s3tables" or "s3"
  std::string_view method;
  std::string path;                  // the whole path, encoded: signed and sent as it is
  const std::vector<std::pair<std::string, std::string>>& query;  // sent in this order after "?", when any
  signer::StringMultimap headers;
  std::string_view body;  // sent only when not empty
  bool read_success_body = true;  // false: a 2xx body is not read (see net::HttpRequest)
};

// Signs, checks the URL, converts the headers and sends. A response whose
// body could not be read in full is Transport when its status is 2xx and
// otherwise a response with an empty body (its status still says what
// failed).
ApiResult<net::HttpResponse> send_signed(const ClientFields& fields, SignedRequest request);

// The body as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace client
