// Absolute URLs parsed by the rules of the WHATWG URL Standard.
//
// Parsing without a base URL: scheme, user information, host (domains
// lowercased and mapped to ASCII by UTS #46, IPv4 in every number form the
// standard accepts, IPv6), port (the default port of a special scheme is no
// port), path, query and fragment, each percent-encoded as the standard says.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace net {

enum class UrlParseError {
  kEmptyHost,
  kIdnaError,
  kInvalidPort,
  kInvalidIpv4Address,
  kInvalidIpv6Address,
  kInvalidDomainCharacter,
  kRelativeUrlWithoutBase,
  kOverflow,
};

// "empty host", "invalid port number", "relative URL without a base", ...
std::string_view message(UrlParseError error);

struct Ipv4Address {
  uint32_t value = 0;
  bool operator==(const Ipv4Address&) const = default;
};
struct Ipv6Address {
  std::array<uint16_t, 8> pieces{};
  bool operator==(const Ipv6Address&) const = default;
};
// A domain (ASCII, lowercase) or the opaque host of a non-special scheme.
struct DomainHost {
  std::string name;
  bool operator==(const DomainHost&) const = default;
};
struct OpaqueHost {
  std::string text;
  bool operator==(const OpaqueHost&) const = default;
};
// The empty host of "file:///x" or "foo://".
struct EmptyHost {
  bool operator==(const EmptyHost&) const = default;
};
using Host = std::variant<DomainHost, Ipv4Address, Ipv6Address, OpaqueHost, EmptyHost>;

// "1.2.3.4"; "[::1]" with brackets, zeros compressed; domains and opaque hosts as they are.
std::string serialize_host(const Host& host);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

class Url {
 public:
  // An absolute URL; fails with the error's message, its UrlParseError as payload.
  static base::Result<Url> parse(std::string_view input);

  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<Host>& host() const { return host_; }
  // The serialised host, if there is one.
  std::optional<std::string> host_str() const;
  // The port, unless absent or the scheme's default.
  std::optional<uint16_t> port() const { return port_; }
  // "/a/b", or the opaque path of a cannot-be-a-base URL ("mailto:x" has "x").
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The whole URL, serialised.
  std::string href() const;

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<uint16_t> port_;
  std::vector<std::string> path_segments_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The host parser on its own ("[::1]", "EXAMPLE.com", "0x7f.1"), for a special
// scheme unless `opaque`. Fails like Url::parse.
base::Result<Host> parse_host(std::string_view input, bool opaque);

// The text of `url` with the user information of its authority (all before
// the last "@" ahead of the host) replaced by "***", for showing a URL that
// may carry a password; the rest stays as written, parseable or not.
std::string redact_user_info(std::string_view url);

}  // namespace net
