// `serve`: the loopback OTLP sink as a long-lived sidecar of one agent. One
// sink per endpoint file (an advisory lock beside it), a preflight of the
// agent record and tables before anything is accepted, then a wait for
// SIGINT, SIGTERM or (with --parent-stdin) the end of standard input, and an
// orderly stop. Runs on the main thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/memory_client.h"
#include "src/cli/cli.h"
#include "src/zuk/zuk.h"

namespace velun::cli {

// Returns after a requested stop, or with the error that ended it: a failed
// start, or "telemetry export was abandoned after repeated failures; restart
// this sidecar with working credentials" once the sink gave up exporting.
base::Status serve(const Serve& command);

// The session attribute key of the agent, once its record and all seven of
// its tables have been found usable. Failures are returned unchanged.
base::Result<std::string> serve_preflight(const ConnArgs& conn, const client::MemoryCredentials& credentials,
                                          std::string_view cortex, const AgentId& agent);

// "run/otlp/endpoint" locks "run/otlp/endpoint.lock".
// REQUIRES: the path ends in a file name (sink::endpoint_directory accepts it).
std::filesystem::path endpoint_lock_path(const std::filesystem::path& endpoint_file);

}  // namespace velun::cli
