// The server's own view of one HTTP exchange, independent of the HTTP library,
// so that the handlers can be tested without sockets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace testserver {

struct HttpRequest {
  std::string method;
  std::string raw_path;                                      // exactly as sent, still percent-encoded: what SigV4 signs
  std::string raw_query;                                     // after "?", as sent
  std::vector<std::string> segments;                         // raw_path split at "/", each decoded on its own
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::string remote_addr;

  // The first value of the header, its name compared without ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of the header, in the order received.
  std::vector<std::string> header_values(std::string_view name) const;
  std::optional<std::string> query_value(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool cut = false;  // no answer at all: the connection is closed instead
  // When set, the body continues after `body` with this text the server
  // keeps, from `kept_from` on, sent as it lies.
  std::shared_ptr<const std::string> kept_body = nullptr;
  size_t kept_from = 0;
};

// Splits a request target into path and query and decodes both. Fails on a
// target that is not an absolute path or on a malformed percent escape.
base::Status parse_target(std::string_view target, HttpRequest& request);

// Decodes %XX escapes ("+" stays "+"); nullopt on a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

// The compact text of a JSON value. Names decoded from paths may hold bytes
// that are not UTF-8: they are replaced, never thrown on.
std::string json_text(const nlohmann::json& value);

HttpReply json_reply(int status, const nlohmann::json& body);

bool is_loopback_address(std::string_view address);

}  // namespace testserver
