// Running a parsed command: `dispatch` routes every command but `serve` to
// its operation and prints the closing line; `error_report` is what `main`
// writes for a command that failed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "client/memory_client.h"
#include "src/cli/cli.h"
#include "src/zuk/zuk.h"

namespace velun::cli {

// Runs the command to completion. Errors are returned exactly as the failing
// step produced them. `main` runs Serve itself; given one, this runs it too.
base::Status dispatch(Command command);

// The attribute key that carries the agent's session ids, read from its
// record in the Memory API (one request, nothing cached). Of the settings only
// the endpoint URL and the region are read. Every failure is that of its
// step, unchanged.
base::Result<std::string> resolve_agent_session_key(const ConnArgs& conn, client::MemoryCredentials credentials,
                                                    std::string_view cortex, const AgentId& agent);

// "Error: " and the message; with causes, an empty line, "Caused by:" and
// one line per cause, outermost first: indented by four blanks when there is
// one, numbered from 0 in five columns and ": " when there are several.
std::string error_report(const base::Error& error);

// Writes the text to standard output at once; a failed write is the error.
base::Status write_stdout(std::string_view text);

}  // namespace velun::cli
