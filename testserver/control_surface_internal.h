// The "/_test/" routes of control.h, served over the server's state.
#pragma once

#include "testserver/http_internal.h"
#include "testserver/server_state_internal.h"

namespace testserver {

// REQUIRES: request.segments starts with "_test"; the caller has checked the peer is loopback.
HttpReply handle_control(ServerState& state, const HttpRequest& request);

}  // namespace testserver
