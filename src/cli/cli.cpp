/*
 * Builds the command-line parser for every subcommand and turns a parse into either the selected
 * command's values or an exit code. build_tree binds each option to a field of Values through
 * add_checked, whose check runs while CLI11 parses. parse_command_line then returns the one
 * command whose subcommand was selected. Help and failures are written here: help goes to standard
 * output with code 0, usage errors go to standard error with code 2. Before a usage error is
 * printed, any secret key or session token found in the arguments or the environment is replaced
 * by a mark. The help formatter writes in the values in force of the non-secret environment
 * variables.
 */
#include "src/cli/cli.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "net/url.h"
#include "src/cli/targets.h"
#include "src/ingest/ingest.h"
#include "src/zuk/zuk.h"

namespace velun::cli {
namespace {

// These are the names of the environment variables bound to options. The two credential variables
// are also read directly by secret_values so their values can be masked.
constexpr std::string_view kSecretKeyEnv = "VELUN_SECRET_KEY";
constexpr std::string_view kSessionTokenEnv = "VELUN_SESSION_TOKEN";
constexpr std::string_view kEndpointUrlEnv = "VELUN_ENDPOINT_URL";
constexpr std::string_view kRegionEnv = "VELUN_REGION";
constexpr std::string_view kEndpointFileEnv = "VELUN_OTLP_ENDPOINT_FILE";
// The variables whose values the help shows; those of the credentials are
// named there, never shown.
constexpr std::array kShownEnv = {kEndpointUrlEnv, kRegionEnv, kEndpointFileEnv};

// A variable's value; an empty one counts as unset, as it does for the parser.
std::optional<std::string> env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return value;
}

// The parser's help, with the value in force written into the display of a
// shown variable: "(Env:VELUN_REGION=eu-west-1)"; the endpoint's without its
// user information.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override {
    std::string opts = CLI::Formatter::make_option_opts(option);
    const std::string& env = option->get_envname();
    // Only the three shown variables get a value written in; every other option keeps the parser's
    // text unchanged.
    if (std::ranges::find(kShownEnv, env) == kShownEnv.end()) return opts;
    std::optional<std::string> value = env_value(env);
    const std::string label = "(" + get_label("Env") + ":" + env + ")";
    size_t at = opts.find(label);
    // The text is left as the parser wrote it when the variable is unset or the expected
    // "(Env:NAME)" label is not found in it.
    if (!value || at == std::string::npos) return opts;
    // A password written into the endpoint's URL is not for the screen.
    if (env == kEndpointUrlEnv) value = net::redact_user_info(*value);
    // The insertion point is the label's closing parenthesis, so "=value" lands just inside it.
    opts.insert(at + label.size() - 1, "=" + *value);
    return opts;
  }
};

base::Result<std::string> utf8_text(std::string_view raw) {
  if (!base::is_valid_utf8(raw)) return base::fail("invalid UTF-8 was detected");
  return std::string(raw);
}

// Paths are taken as the system gives them, UTF-8 or not.
base::Result<std::filesystem::path> non_empty_path(std::string_view raw) {
  if (raw.empty()) return base::fail("a path must not be empty");
  return std::filesystem::path(std::string(raw));
}

// Adds an option, or a positional argument when `name` has no leading dash,
// whose raw value goes through `check` into `target`. A refusal is a usage
// error naming the value (never for a secret) and the argument.
template <class T, class Check>
CLI::Option* add_checked(CLI::App* app, const std::string& name, const std::string& value_name, T& target,
                         Check check, const std::string& help, bool secret = false) {
  // A name without a leading dash is a positional argument; its help shows only "<VALUE_NAME>".
  const bool positional = !name.starts_with("-");
  const std::string shown = positional ? "<" + value_name + ">" : name + " <" + value_name + ">";
  CLI::Option* option = app->add_option_function<std::string>(
      name,
      [&target, check, shown, secret](const std::string& raw) {
        auto value = check(raw);
        if (!value) {
          // A refusal is thrown as a ValidationError, which the parse reports as a ParseError. The
          // message for a secret leaves out the raw value; any other value is quoted.
          throw CLI::ValidationError(
              secret ? fmt::format("invalid value for '{}': {}", shown, value.error().message())
                     : fmt::format("invalid value {} for '{}': {}", base::quote(raw), shown, value.error().message()));
        }
        // Only a value that passed its check reaches the target.
        target = std::move(*value);
      },
      help);
  option->type_name(positional ? "" : "<" + value_name + ">");
  return option;
}

void add_conn_args(CLI::App* app, ConnArgs& conn) {
  add_checked(app, "--endpoint-url", "ENDPOINT_URL", conn.endpoint_url, utf8_text,
              "S3/Memory API endpoint URL (e.g. https://storage.example.com:9000)")
      ->envname(std::string(kEndpointUrlEnv))
      ->required();
  CLI::Option* region = add_checked(app, "--region", "REGION", conn.region, utf8_text, "Region for SigV4 signing")
                            ->envname(std::string(kRegionEnv));
  // The default is shown only while it is the value in force.
  if (!env_value(kRegionEnv)) region->default_str(conn.region);
  add_checked(app, "--access-key", "ACCESS_KEY", conn.access_key, utf8_text, "Access key")
      ->envname("VELUN_ACCESS_KEY")
      ->required();
  add_checked(app, "--secret-key", "SECRET_KEY", conn.secret_key, utf8_text, "Secret key", true)
      ->envname(std::string(kSecretKeyEnv))
      ->required();
  add_checked(app, "--session-token", "SESSION_TOKEN", conn.session_token, utf8_text, "Optional session token",
              true)
      ->envname(std::string(kSessionTokenEnv));
}

// The parsed values of every command, filled while the arguments are parsed.
struct Values {
  Create create;
  Ls ls;
  Ingest ingest;
  Provision provision;
  Serve serve;
  Query query;
  QuarantineReplay replay;
  // These are the words after "help". For example, "help query" gives {"query"}.
  std::vector<std::string> help_path;
  std::vector<std::string> quarantine_help_path;
};

// Holds pointers to each subcommand so the caller can test which one the parse selected; the App
// owns them.
struct Tree {
  CLI::App app{"Provision and inspect a cortex's warehouse tables (OTEL telemetry)", "velun-zuk"};
  CLI::App* create = nullptr;
  CLI::App* ls = nullptr;
  CLI::App* ingest = nullptr;
  CLI::App* provision = nullptr;
  CLI::App* serve = nullptr;
  CLI::App* query = nullptr;
  CLI::App* quarantine = nullptr;
  CLI::App* replay = nullptr;
  CLI::App* help = nullptr;
  CLI::App* quarantine_help = nullptr;
};

// `help [COMMAND]...` under a command that has subcommands.
CLI::App* add_help(CLI::App* command, std::vector<std::string>& path) {
  CLI::App* help = command->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("COMMAND", path, "The subcommand whose help to print")->type_name("");
  return help;
}

void build_tree(Tree& tree, Values& v) {
  CLI::App& app = tree.app;
  // Exactly one subcommand is wanted at the top level; giving none fails the parse.
  app.require_subcommand(1);
  app.formatter(std::make_shared<HelpFormatter>());
  app.get_formatter()->column_width(36);

  tree.create = app.add_subcommand(
      "create",
      "Create a namespace + table: `<cortex>.<namespace>.<table>`. Ensures the namespace exists, then creates the "
      "table from the given schema");
  add_checked(tree.create, "TARGET", "TARGET", v.create.target, utf8_text,
              "Fully-qualified target as `<cortex>.<namespace>.<table>`")
      ->required();
  add_checked(tree.create, "--schema", "SCHEMA", v.create.schema, utf8_text,
              "Iceberg schema JSON, or a friendly `[{\"name\",\"type\"}, \u2026]` field list. Reads from stdin when "
              "set to `-`")
      ->required();
  add_conn_args(tree.create, v.create.conn);

  tree.ls = app.add_subcommand(
      "ls", "List contents: `<cortex>` lists its namespaces; `<cortex>.<namespace>` lists that namespace's tables");
  add_checked(tree.ls, "TARGET", "TARGET", v.ls.target, utf8_text, "`<cortex>` or `<cortex>.<namespace>`")
      ->required();
  add_conn_args(tree.ls, v.ls.conn);

  tree.ingest = app.add_subcommand("ingest", "Ingest OTLP/JSON telemetry (traces/logs/metrics) into the OTEL tables");
  add_checked(tree.ingest, "CORTEX", "CORTEX", v.ingest.cortex, parse_cortex_arg, "")->required();
  add_checked(tree.ingest, "PATH", "PATH", v.ingest.path, non_empty_path,
              "A file or directory of OTLP/JSON records to ingest")
      ->required();
  add_conn_args(tree.ingest, v.ingest.conn);

  tree.provision = app.add_subcommand("provision", "Provision an agent's OTEL namespace and tables");
  add_checked(tree.provision, "CORTEX", "CORTEX", v.provision.cortex, parse_cortex_arg, "")->required();
  add_checked(tree.provision, "--agent", "AGENT", v.provision.agent, parse_agent_arg,
              "Collector identity. Its Iceberg namespace is this value verbatim")
      ->required();
  add_conn_args(tree.provision, v.provision.conn);

  tree.serve = app.add_subcommand("serve", "Run the loopback OTLP sink as an unmounted, long-lived sidecar");
  add_checked(tree.serve, "CORTEX", "CORTEX", v.serve.cortex, parse_cortex_arg, "")->required();
  add_checked(tree.serve, "--agent", "AGENT", v.serve.agent, parse_agent_arg,
              "Collector identity. Every accepted payload lands under this agent")
      ->required();
  add_checked(tree.serve, "--endpoint-file", "ENDPOINT_FILE", v.serve.endpoint_file, non_empty_path,
              "Publish the one-line loopback base endpoint here")
      ->envname(std::string(kEndpointFileEnv))
      ->required();
  // An empty group hides the flag from the help.
  tree.serve->add_flag("--parent-stdin", v.serve.parent_stdin, "Exit cleanly when the supervising mount closes stdin")
      ->group("");
  add_conn_args(tree.serve, v.serve.conn);

  tree.query = app.add_subcommand("query", "Scan an agent's OTEL table and print rows as JSON lines");
  add_checked(tree.query, "CORTEX", "CORTEX", v.query.cortex, parse_cortex_arg, "")->required();
  add_checked(tree.query, "DEPRECATED_TARGET", "DEPRECATED_TARGET", v.query.deprecated_target, utf8_text,
              "Deprecated fallback: `<agent-id>.<otel_table>`");
  add_checked(tree.query, "--agent", "AGENT", v.query.agent, parse_agent_arg,
              "Canonical agent id. Its Iceberg namespace is this value verbatim");
  add_checked(tree.query, "--table", "TABLE", v.query.table, parse_query_table_arg,
              "Standard OTLP table to query (defaults to `otel_spans`)");
  add_checked(tree.query, "--legacy-namespace", "LEGACY_NAMESPACE", v.query.legacy_namespace,
              parse_legacy_namespace_arg,
              "Read an existing pre-unification `agent-\u2026` namespace. This is a read-only escape hatch; new writes "
              "never use legacy namespaces");
  add_checked(tree.query, "--where", "WHERE_EXPR", v.query.where_expr, parse_where_expression,
              "Optional strict equality filter: `session_id = X`");
  add_checked(tree.query, "--limit", "LIMIT", v.query.limit, parse_limit_arg, "")->default_str("100");
  add_conn_args(tree.query, v.query.conn);

  tree.quarantine = app.add_subcommand("quarantine", "Inspect and replay quarantined OTLP payloads");
  // "quarantine" needs one of its own subcommands, either replay or help.
  tree.quarantine->require_subcommand(1);
  tree.replay = tree.quarantine->add_subcommand("replay", "Replay rows from an agent's quarantine table");
  add_checked(tree.replay, "CORTEX", "CORTEX", v.replay.cortex, parse_cortex_arg, "")->required();
  add_checked(tree.replay, "--agent", "AGENT", v.replay.agent, parse_agent_arg,
              "Collector identity. Its Iceberg namespace is this value verbatim")
      ->required();
  add_checked(tree.replay, "--payload-id", "PAYLOAD_ID", v.replay.payload_id, utf8_text,
              "Replay one payload id instead of every matching row");
  add_checked(tree.replay, "--reason", "REASON", v.replay.reason, parse_quarantine_reason_arg,
              "Replay only rows with this quarantine reason");
  add_conn_args(tree.replay, v.replay.conn);
  tree.quarantine_help = add_help(tree.quarantine, v.quarantine_help_path);

  tree.help = add_help(&app, v.help_path);
}

void write_whole(std::FILE* stream, std::string_view text) {
  // The flush is needed because the process may exit right after writing.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

struct Selected {
  const CLI::App* command;
  std::string name;  // as typed: "velun-zuk quarantine replay"
};

// The commands the parse selected, outermost first.
std::vector<Selected> selected_commands(const CLI::App& app) {
  std::vector<Selected> path = {{&app, app.get_name()}};
  while (true) {
    // Only the first selected subcommand is followed at each level. Each level is the command
    // whose get_subcommands is called next.
    auto subcommands = path.back().command->get_subcommands();
    if (subcommands.empty()) return path;
    path.push_back({subcommands.front(), path.back().name + " " + subcommands.front()->get_name()});
  }
}

// The help of a command itself, never of a subcommand selected under it; its
// parents' names lead its usage line.
std::string help_of(const CLI::App& command) {
  std::string name = command.get_name();
  // Parent names are prepended one level at a time. For example, replay gives "quarantine replay",
  // then the root's name is added in front.
  for (const CLI::App* parent = command.get_parent(); parent != nullptr; parent = parent->get_parent()) {
    name = parent->get_name() + " " + name;
  }
  return command.get_formatter()->make_help(&command, name, CLI::AppFormatMode::Normal);
}

// The values of the secret options wherever they may have come from, so that
// no message of the parser can echo them.
std::vector<std::string> secret_values(int argc, const char* const* argv) {
  std::vector<std::string> secrets;
  for (std::string_view env : {kSecretKeyEnv, kSessionTokenEnv}) {
    if (auto value = env_value(env)) secrets.push_back(std::move(*value));
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    for (std::string_view option : {"--secret-key", "--session-token"}) {
      // Two forms are read. With "--secret-key VALUE", the value is the next argument; with
      // "--secret-key=VALUE", it is the text after the '='.
      if (arg == option && i + 1 < argc) secrets.emplace_back(argv[i + 1]);
      if (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=') {
        secrets.emplace_back(arg.substr(option.size() + 1));
      }
    }
  }
  // Empty values are dropped because an empty secret would match the empty word between two
  // adjacent separators.
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  return secrets;
}

// Secrets of 8 bytes or more are replaced wherever they occur; shorter ones,
// which would garble ordinary words, only as whole words (quotes end a word).
std::string redact(std::string_view message, const std::vector<std::string>& secrets) {
  constexpr std::string_view mark = "[redacted]";
  std::string text(message);
  for (const std::string& secret : secrets) {
    // A secret shorter than 8 bytes skips this pass and is handled only in the whole-word pass
    // below.
    if (secret.size() < 8) continue;
    // The search resumes after the inserted mark, so each occurrence is replaced once and the mark
    // itself is never searched.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mark.size())) {
      text.replace(at, secret.size(), mark);
    }
  }
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Words end at a space, a newline or either quote, and the separator is copied through. For
    // example, with the secret "abc", "'abc' x" becomes "'[redacted]' x".
    size_t end = std::min(rest.find_first_of(" \n\"'"), rest.size());
    std::string_view word = rest.substr(0, end);
    // A word that starts with "--secret-key=" or "--session-token=" is masked whole, even when its
    // value was not collected.
    bool secret = std::ranges::find(secrets, word) != secrets.end() || word.starts_with("--secret-key=") ||
                  word.starts_with("--session-token=");
    out += secret ? mark : word;
    if (end < rest.size()) out += rest[end];
    // The min handles the last word: when it has no separator after it, this empties rest and ends
    // the loop.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return out;
}

// "Usage: velun-zuk ls [OPTIONS] TARGET\n"
std::string usage_line(const CLI::App& command, const std::string& name) {
  return CLI::Formatter().make_usage(&command, name);
}

// The parser's message for an error; a missing option that has an
// environment fallback says so.
std::string usage_message(const CLI::App& command, const CLI::ParseError& error) {
  std::string message = error.what();
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    for (const CLI::Option* option : command.get_options()) {
      // This matches the parser's "<name> is required" text for an option that has an environment
      // variable, and adds that variable's name.
      if (!option->get_envname().empty() && message == option->get_name() + " is required") {
        return fmt::format("{} is required (or set {})", option->get_name(), option->get_envname());
      }
    }
  }
  return message;
}

// The message, then the usage of the command concerned.
int usage_error(const Selected& concerned, const std::string& message, int argc, const char* const* argv) {
  std::string text = fmt::format("error: {}\n\n{}\nFor more information, try '{} --help'.\n", message,
                                 usage_line(*concerned.command, concerned.name), concerned.name);
  write_whole(stderr, redact(text, secret_values(argc, argv)));
  // Code 2 marks a usage error; successful help returns 0.
  return 2;
}

bool lacks_subcommand(const CLI::App& command) {
  // True for a command that needs a subcommand but had none selected.
  return command.get_require_subcommand_min() > 0 && command.get_subcommands().empty();
}

// The arguments in the order typed (the parser's own message reverses them).
std::string not_expected(const std::vector<std::string>& extras) {
  // For example, the extras {"a","b"} give "The following arguments were not expected: a b".
  return fmt::format("The following argument{} not expected: {}", extras.size() > 1 ? "s were" : " was",
                     fmt::join(extras, " "));
}

// The report of a failed parse. The parser checks what is missing before what
// is left over; the user hears first of an argument that a command does not
// take, under that command's usage: a misplaced option explains what then
// looks missing.
int parse_failure(const Tree& tree, const CLI::ParseError& error, int argc, const char* const* argv) {
  const std::vector<Selected> path = selected_commands(tree.app);
  const Selected& innermost = path.back();
  const bool missing = dynamic_cast<const CLI::RequiredError*>(&error) != nullptr;
  if (missing || dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // Commands are checked outermost first, so leftover arguments are reported under the outermost
    // command that has any.
    for (const Selected& command : path) {
      std::vector<std::string> extras = command.command->remaining();
      if (extras.empty()) continue;
      // A word where a subcommand is still wanted was meant as one.
      if (lacks_subcommand(*command.command) && !extras.front().starts_with('-')) {
        return usage_error(command, fmt::format("unrecognized subcommand {}", base::quote(extras.front())), argc,
                           argv);
      }
      return usage_error(command, not_expected(extras), argc, argv);
    }
  }
  // A bare "quarantine" prints that command's full help, but to standard error and with code 2,
  // since nothing was run.
  if (missing && innermost.command == tree.quarantine && lacks_subcommand(*tree.quarantine)) {
    write_whole(stderr, help_of(*tree.quarantine));
    return 2;
  }
  return usage_error(innermost, usage_message(*innermost.command, error), argc, argv);
}

// `help [COMMAND]...` under `root`: the help of the named command on standard output.
int run_help(const CLI::App& app, const CLI::App& root, const std::vector<std::string>& path, int argc,
             const char* const* argv) {
  const CLI::App* command = &root;
  for (const std::string& name : path) {
    const CLI::App* next = nullptr;
    // An empty filter lists every subcommand of the command, not only the ones selected, so help
    // can name any of them.
    for (const CLI::App* sub : command->get_subcommands({})) {
      if (sub->get_name() == name) next = sub;
    }
    if (next == nullptr) {
      // An unknown name is reported under the usage of the innermost selected command, which here
      // is the help command itself.
      return usage_error(selected_commands(app).back(), fmt::format("unrecognized subcommand {}", base::quote(name)),
                         argc, argv);
    }
    command = next;
  }
  write_whole(stdout, help_of(*command));
  return 0;
}

}  // namespace

base::Result<std::string> parse_cortex_arg(std::string_view raw) {
  std::string text = VELUN_TRY(utf8_text(raw));
  // The check's result is discarded; the text is kept as typed once it passes.
  VELUN_TRY(check_cortex(text));
  return text;
}

base::Result<std::string> parse_agent_arg(std::string_view raw) {
  std::string text = VELUN_TRY(utf8_text(raw));
  VELUN_TRY(AgentId::try_from(text));
  return text;
}

base::Result<std::string> parse_query_table_arg(std::string_view raw) {
  std::string text = VELUN_TRY(utf8_text(raw));
  VELUN_TRY(parse_query_table(text));
  return text;
}

base::Result<std::string> parse_legacy_namespace_arg(std::string_view raw) {
  std::string text = VELUN_TRY(utf8_text(raw));
  VELUN_TRY(check_legacy_namespace(text));
  return text;
}

// The filter is kept as typed; the query parses it again when it runs.
base::Result<std::string> parse_where_expression(std::string_view raw) {
  std::string text = VELUN_TRY(utf8_text(raw));
  VELUN_TRY(parse_where(text));
  return text;
}

base::Result<sink::QuarantineReason> parse_quarantine_reason_arg(std::string_view raw) {
  std::string text = VELUN_TRY(utf8_text(raw));
  return sink::QuarantineReason::from_str(text);
}

base::Result<size_t> parse_limit_arg(std::string_view raw) {
  // An empty value gets its own message; otherwise from_chars would report it as an invalid digit.
  if (raw.empty()) return base::fail("cannot parse integer from empty string");
  size_t value = 0;
  // from_chars accepts no sign and no whitespace, so "+5" or " 5" fails as an invalid digit. "12x"
  // stops early and fails the end check. Digits past size_t's range report result_out_of_range.
  auto [end, error] = std::from_chars(raw.data(), raw.data() + raw.size(), value, 10);
  if (error == std::errc::result_out_of_range) return base::fail("number too large to fit in target type");
  if (error != std::errc{} || end != raw.data() + raw.size()) return base::fail("invalid digit found in string");
  return value;
}

ParseOutcome parse_command_line(int argc, const char* const* argv) {
  Values values;
  Tree tree;
  build_tree(tree, values);
  // With no arguments at all, the full help goes to standard error with code 2, because no command
  // was given.
  if (argc <= 1) {
    write_whole(stderr, tree.app.help());
    return 2;
  }
  try {
    tree.app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    write_whole(stdout, tree.app.help());
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    write_whole(stdout, tree.app.help("", CLI::AppFormatMode::All));
    return 0;
  } catch (const CLI::ParseError& error) {
    return parse_failure(tree, error, argc, argv);
  }

  // Help requests are checked before the commands. Exactly one top-level subcommand is selected,
  // so at most one of these tests holds.
  if (*tree.help) return run_help(tree.app, tree.app, values.help_path, argc, argv);
  if (*tree.quarantine_help) return run_help(tree.app, *tree.quarantine, values.quarantine_help_path, argc, argv);
  if (*tree.create) return std::move(values.create);
  if (*tree.ls) return std::move(values.ls);
  if (*tree.ingest) return std::move(values.ingest);
  if (*tree.provision) return std::move(values.provision);
  if (*tree.serve) return std::move(values.serve);
  if (*tree.query) return std::move(values.query);
  // After every other branch, the remaining selection is "quarantine replay".
  return Quarantine{std::move(values.replay)};
}

}  // namespace velun::cli
