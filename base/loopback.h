// The rule by which a server on the loopback interface tells a program of
// this machine from a web page: a browser lets any page send requests to
// 127.0.0.1, under the page's own Origin, or, through a name the page's
// server rebinds to 127.0.0.1, under that name as the Host. Programs on this
// machine send loopback ones or none.
#pragma once

#include <optional>
#include <string_view>

namespace base {

// Whether a Host value names this machine's loopback interface: 127.0.0.1,
// localhost (in any case) or [::1], with or without a port.
bool is_loopback_host(std::string_view host);
// Whether an Origin value is "http://" and a loopback host.
bool is_loopback_origin(std::string_view origin);
// Whether a request with this Host and this Origin (each header's values
// joined with ",", so that a repeated one never passes; nullopt when the
// header is absent) may be served: each one is absent or names loopback.
bool is_loopback_request(std::optional<std::string_view> host, std::optional<std::string_view> origin);

}  // namespace base
