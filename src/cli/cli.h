// The command line of velun-zuk: the commands with their arguments, the
// connection options every command carries, and the parse of the process
// arguments into one Command.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "client/memory_client.h"
#include "sink/payload.h"

namespace velun::cli {

// The connection settings; each comes from its option or, when that is
// absent, from its environment variable (an empty variable counts as unset).
struct ConnArgs {
  std::string endpoint_url;         // --endpoint-url, VELUN_ENDPOINT_URL
  std::string region = "us-east-1"; // --region, VELUN_REGION
  std::string access_key;           // --access-key, VELUN_ACCESS_KEY
  std::string secret_key;           // --secret-key, VELUN_SECRET_KEY
  std::optional<std::string> session_token;  // --session-token, VELUN_SESSION_TOKEN

  client::MemoryCredentials credentials() const { return {access_key, secret_key, session_token}; }
};

struct Create {
  std::string target;
  std::string schema;  // a file path, or "-" for standard input
  ConnArgs conn;
};

struct Ls {
  std::string target;
  ConnArgs conn;
};

struct Ingest {
  std::string cortex;
  std::filesystem::path path;
  ConnArgs conn;
};

struct Provision {
  std::string cortex;
  std::string agent;
  ConnArgs conn;
};

struct Serve {
  std::string cortex;
  std::string agent;
  std::filesystem::path endpoint_file;
  bool parent_stdin = false;
  ConnArgs conn;
};

struct Query {
  std::string cortex;
  std::optional<std::string> deprecated_target;
  std::optional<std::string> agent;
  std::optional<std::string> table;
  std::optional<std::string> legacy_namespace;
  std::optional<std::string> where_expr;
  size_t limit = 100;
  ConnArgs conn;
};

struct QuarantineReplay {
  std::string cortex;
  std::string agent;
  std::optional<std::string> payload_id;
  std::optional<sink::QuarantineReason> reason;
  ConnArgs conn;
};

using QuarantineCommand = std::variant<QuarantineReplay>;

struct Quarantine {
  QuarantineCommand command;
};

using Command = std::variant<Create, Ls, Ingest, Provision, Serve, Query, Quarantine>;

// The checks of the option values, each with the message a refusal carries.
// Text must be valid UTF-8 ("invalid UTF-8 was detected").
base::Result<std::string> parse_cortex_arg(std::string_view raw);
base::Result<std::string> parse_agent_arg(std::string_view raw);
base::Result<std::string> parse_query_table_arg(std::string_view raw);
base::Result<std::string> parse_legacy_namespace_arg(std::string_view raw);
base::Result<std::string> parse_where_expression(std::string_view raw);
base::Result<sink::QuarantineReason> parse_quarantine_reason_arg(std::string_view raw);
// A decimal unsigned machine word: no sign, no blanks, no other base.
base::Result<size_t> parse_limit_arg(std::string_view raw);

// Either the command to run, or the exit status of a run that ended in the
// parser: 0 after help on standard output, 2 after a usage error (or the help
// shown as one) on standard error.
using ParseOutcome = std::variant<Command, int>;

// Parses the process arguments; environment fallbacks are read from the
// process environment.
ParseOutcome parse_command_line(int argc, const char* const* argv);

}  // namespace velun::cli
