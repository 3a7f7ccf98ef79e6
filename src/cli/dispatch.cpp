/*
 * Runs each parsed command: dispatch visits the Command variant and hands every alternative to its
 * run_ function or to serve. Each run_ function checks its arguments, builds the client it needs
 * from the connection settings, calls the operation and prints one summary line through
 * write_stdout. Errors come back through VELUN_TRY unchanged; only reading and parsing the schema
 * add a prefix. error_report turns the context chain of a returned error into the text shown for a
 * failed command.
 */
#include "src/cli/dispatch.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "base/text.h"
#include "src/cli/serve.h"
#include "src/cli/targets.h"
#include "src/ingest/ingest.h"

namespace velun::cli {
namespace {

// Merges the lambdas given to dispatch into one visitor, so std::visit picks the call operator by
// the alternative's type.
template <class... Arms>
struct Overloaded : Arms... {
  using Arms::operator()...;
};
// clang does not deduce aggregate bases without it.
template <class... Arms>
Overloaded(Arms...) -> Overloaded<Arms...>;

// The client is built before the target is parsed, so a client error is reported ahead of a
// malformed target. An empty listing prints one "no ..." line, and the whole text is written in a
// single call.
base::Status run_ls(const Ls& ls) {
  client::IcebergCatalogClient catalog =
      VELUN_TRY(zuk::client(ls.conn.endpoint_url, ls.conn.region, ls.conn.credentials()));
  LsTarget target = VELUN_TRY(parse_ls_target(ls.target));
  std::string out;
  if (!target.namespace_) {
    auto namespaces = VELUN_TRY(client::to_result(catalog.list_namespaces(target.cortex)));
    if (namespaces.empty()) out = "no namespaces\n";
    for (const auto& levels : namespaces) out += fmt::format("{}\n", fmt::join(levels, "."));
  } else {
    auto tables = VELUN_TRY(client::to_result(catalog.list_tables(target.cortex, *target.namespace_)));
    if (tables.empty()) out = fmt::format("no tables in {}\n", *target.namespace_);
    for (const auto& table : tables) out += fmt::format("{}.{}\n", fmt::join(table.namespace_, "."), table.name);
  }
  return write_stdout(out);
}

// A schema is small: a stream that goes on past this (a device, a pipe fed
// without end) is refused before it fills the memory.
constexpr size_t kMaxSchemaBytes = size_t{64} << 20;

// The whole stream as UTF-8 text; the error is the read's, without context.
base::Result<std::string> read_text(std::FILE* stream) {
  std::string text;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) {
    // Compared as a subtraction so that text.size() plus n cannot overflow; text never exceeds the
    // limit, so the difference cannot wrap. With 10 bytes of room left, a read of 11 is refused.
    if (n > kMaxSchemaBytes - text.size()) return base::failf("stream is longer than {} bytes", kMaxSchemaBytes);
    text.append(buffer, n);
  }
  // fread returns 0 both at the end and on an error, so ferror tells the two apart after the loop.
  if (std::ferror(stream)) return base::fail(std::strerror(errno));
  if (!base::is_valid_utf8(text)) return base::fail("stream did not contain valid UTF-8");
  return text;
}

// A named schema is a file or a pipe; a device is refused unread.
base::Result<std::string> read_named_text(std::FILE* file) {
  // Character and block devices and sockets are refused before any read; regular files and FIFOs
  // go on to read_text and its size limit.
  struct stat st {};
  if (::fstat(::fileno(file), &st) != 0) return base::fail(std::strerror(errno));
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) return base::fail("not a regular file");
  return read_text(file);
}

// All of standard input ("-") or of the file at `source`.
base::Result<std::string> read_schema_text(const std::string& source) {
  if (source == "-") return read_text(stdin);
  // Since fclose is the deleter, the file is closed on every return; a null from a failed fopen is
  // never passed to it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(source.c_str(), "rb"), &std::fclose);
  base::Result<std::string> text = file ? read_named_text(file.get()) : base::fail(std::strerror(errno));
  // A failed open and a failed read both get the schema path as their prefix.
  if (!text) return base::failf("read schema {}: {}", source, text.error().message());
  return text;
}

// The target is checked and the schema read and validated before any client is built, so a bad
// schema opens no connection.
base::Status run_create(const Create& create) {
  Target target = VELUN_TRY(parse_target(create.target));
  std::string text = VELUN_TRY(read_schema_text(create.schema));
  // A JSON parse error gets the "parse schema" prefix, while an error from schema_from_json passes
  // through unchanged.
  base::Result<nlohmann::json> parsed = parse_json_text(text);
  if (!parsed) return base::failf("parse schema: {}", parsed.error());
  nlohmann::json schema = VELUN_TRY(schema_from_json(std::move(*parsed)));
  client::IcebergCatalogClient catalog =
      VELUN_TRY(zuk::client(create.conn.endpoint_url, create.conn.region, create.conn.credentials()));
  return zuk::create(catalog, target.cortex, target.namespace_, target.table, schema);
}

// The agent name is checked first, then its session attribute key is fetched; the same credentials
// serve that lookup and the replay.
base::Status run_replay(const QuarantineReplay& replay) {
  AgentId agent = VELUN_TRY(AgentId::try_from(replay.agent));
  client::MemoryCredentials credentials = replay.conn.credentials();
  std::string session_key = VELUN_TRY(resolve_agent_session_key(replay.conn, credentials, replay.cortex, agent));
  size_t replayed = VELUN_TRY(replay_quarantine(replay.conn.endpoint_url, replay.conn.region, credentials,
                                                replay.cortex, agent, session_key,
                                                ReplayFilters{replay.payload_id, replay.reason}));
  return write_stdout(fmt::format("replayed {} quarantined payload(s) into {}\n", replayed, replay.cortex));
}

base::Status run_ingest(const Ingest& ingest) {
  uint64_t rows = VELUN_TRY(ingest_command(ingest.conn.endpoint_url, ingest.conn.region, ingest.conn.credentials(),
                                           ingest.cortex, ingest.path));
  return write_stdout(fmt::format("ingested {} rows into {}\n", rows, ingest.cortex));
}

base::Status run_query(const Query& query) {
  QuerySelection selection = VELUN_TRY(
      resolve_query_selection(query.agent, query.table, query.deprecated_target, query.legacy_namespace));
  // A legacy selection only notes its namespace; the deprecation warning appears only for a
  // positional target that did not resolve as legacy.
  if (selection.legacy) {
    base::write_stderr_line(fmt::format("legacy namespace: {}", selection.namespace_));
  } else if (query.deprecated_target) {
    base::write_stderr_line(fmt::format("warning: positional query target is deprecated; use `--agent {} --table {}`",
                                        selection.namespace_, selection.table));
  }
  // The view borrows from query, which outlives the call it is passed to.
  std::optional<std::string_view> where;
  if (query.where_expr) where = *query.where_expr;
  return query_command(query.conn.endpoint_url, query.conn.region, query.conn.credentials(), query.cortex,
                       selection.namespace_, selection.table, where, query.limit);
}

base::Status run_provision(const Provision& provision) {
  AgentId agent = VELUN_TRY(AgentId::try_from(provision.agent));
  client::MemoryCredentials credentials = provision.conn.credentials();
  std::string session_key =
      VELUN_TRY(resolve_agent_session_key(provision.conn, credentials, provision.cortex, agent));
  auto catalog =
      VELUN_TRY(build_catalog(provision.conn.endpoint_url, provision.conn.region, credentials, provision.cortex));
  // Tables are created only after the session key lookup succeeds, so an unknown agent leaves
  // nothing provisioned.
  VELUN_TRY(provision_otel_tables(*catalog, agent));
  return write_stdout(
      fmt::format("provisioned {}.{} with session_id attribute {}\n", provision.cortex, agent, session_key));
}

// Each line of `text` after `first` (the first line) or `rest`.
void append_indented(std::string& out, std::string_view text, std::string_view first, std::string_view rest) {
  // The loop runs at least once, so empty text still gives one prefixed empty line; "a\nb" with
  // first "0: " and rest "   " gives "0: a\n" and then "   b\n".
  std::string_view prefix = first;
  while (true) {
    size_t end = text.find('\n');
    out += prefix;
    out += text.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
    prefix = rest;
  }
}


}  // namespace

base::Status write_stdout(std::string_view text) {
  // Flushing at once makes a write error show up here instead of at exit; a short write and a
  // failed flush both report errno.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return base::failf("write standard output: {}", std::strerror(errno));
  }
  return {};
}

base::Result<std::string> resolve_agent_session_key(const ConnArgs& conn, client::MemoryCredentials credentials,
                                                    std::string_view cortex, const AgentId& agent) {
  // Each call builds a new Memory API client, and the credentials are moved into it.
  client::MemoryApiClient memory = VELUN_TRY(zuk::memory_client(conn.endpoint_url, conn.region, std::move(credentials)));
  std::string record = VELUN_TRY(client::to_result(memory.get_agent(cortex, agent.as_str())));
  return session_id_attribute_key(record);
}

// The Quarantine arm visits its own inner variant, whose one alternative is QuarantineReplay.
base::Status dispatch(Command command) {
  return std::visit(Overloaded{
                        [](const Create& create) { return run_create(create); },
                        [](const Ls& ls) { return run_ls(ls); },
                        [](const Ingest& ingest) { return run_ingest(ingest); },
                        [](const Provision& provision) { return run_provision(provision); },
                        [](const Serve& command) { return serve(command); },
                        [](const Query& query) { return run_query(query); },
                        [](const Quarantine& quarantine) {
                          return std::visit([](const QuarantineReplay& replay) { return run_replay(replay); },
                                            quarantine.command);
                        },
                    },
                    command);
}

std::string error_report(const base::Error& error) {
  std::vector<std::string> chain = error.chain();
  // The first entry of the chain is the outermost message, and each later entry is a cause, with
  // the innermost last.
  std::string out = "Error: " + chain.front() + "\n";
  if (chain.size() == 2) {
    out += "\nCaused by:\n";
    append_indented(out, chain[1], "    ", "    ");
  } else if (chain.size() > 2) {
    out += "\nCaused by:\n";
    // Numbers are right-aligned in five columns and followed by ": ", so continuation lines use
    // seven blanks to line up under the text.
    for (size_t i = 1; i < chain.size(); ++i) append_indented(out, chain[i], fmt::format("{:>5}: ", i - 1), "       ");
  }
  return out;
}

}  // namespace velun::cli
