#include "base/loopback.h"

#include <algorithm>

#include "base/text.h"

namespace base {

bool is_loopback_host(std::string_view host) {
  size_t name_end = host.starts_with('[') ? host.find(']') : host.find(':');
  if (name_end == std::string_view::npos) {
    name_end = host.size();
  } else if (host.starts_with('[')) {
    ++name_end;
  }
  const std::string_view name = host.substr(0, name_end);
  if (name != "127.0.0.1" && name != "[::1]" && !ascii_iequals(name, "localhost")) return false;
  const std::string_view port = host.substr(name_end);
  if (port.empty()) return true;
  return port.size() > 1 && port[0] == ':' &&
         std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_loopback_origin(std::string_view origin) {
  constexpr std::string_view kScheme = "http://";
  return origin.size() > kScheme.size() && ascii_iequals(origin.substr(0, kScheme.size()), kScheme) &&
         is_loopback_host(origin.substr(kScheme.size()));
}

bool is_loopback_request(std::optional<std::string_view> host, std::optional<std::string_view> origin) {
  return (!host || is_loopback_host(*host)) && (!origin || is_loopback_origin(*origin));
}

}  // namespace base
