// velun-zuk's command line as an operator meets it: help on standard output
// with status 0, usage errors on standard error with status 2, and the
// environment fallbacks of the connection options.
#include <gtest/gtest-spi.h>

#include <string>
#include <vector>

#include "tests/e2e/fixture.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Connection settings from the environment alone, so that a command parses
// without its connection options.
const Env kConnEnv = {{"VELUN_ENDPOINT_URL", "http://127.0.0.1:9"},
                      {"VELUN_ACCESS_KEY", std::string(kAccessKey)},
                      {"VELUN_SECRET_KEY", std::string(kSecretKey)},
                      {"VELUN_SESSION_TOKEN", std::string(kSessionToken)}};

// The guard every captured stream goes through does catch a secret.
TEST(SecretGuard, FlagsAProgramThatWritesTheSecretKey) {
  EXPECT_NONFATAL_FAILURE(run({"/bin/echo", std::string(kSecretKey)}), "wrote a secret to its standard output");
  EXPECT_NONFATAL_FAILURE(run({"/bin/sh", "-c", "echo " + std::string(kSessionToken) + " >&2"}),
                          "wrote a secret to its standard error");
}

TEST(VelunZukHelp, GoesToStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shows;
  };
  const std::vector<Case> cases = {
      {{"--help"},
       {"Provision and inspect a cortex's warehouse tables (OTEL telemetry)", "Usage: velun-zuk [OPTIONS] SUBCOMMAND",
        "create", "ls", "ingest", "provision", "serve", "query", "quarantine", "help"}},
      {{"-h"}, {"Usage: velun-zuk [OPTIONS] SUBCOMMAND"}},
      {{"help"}, {"Usage: velun-zuk [OPTIONS] SUBCOMMAND"}},
      {{"ls", "--help"},
       {"Usage: velun-zuk ls [OPTIONS] TARGET", "`<cortex>` or `<cortex>.<namespace>`", "--endpoint-url <ENDPOINT_URL>",
        "(Env:VELUN_ENDPOINT_URL=http://127.0.0.1:9)", "--region <REGION>=us-east-1", "(Env:VELUN_ACCESS_KEY)",
        "(Env:VELUN_SECRET_KEY)", "(Env:VELUN_SESSION_TOKEN)", "S3/Memory API endpoint URL (e.g. https://"}},
      {{"help", "ls"}, {"Usage: velun-zuk ls [OPTIONS] TARGET"}},
      {{"help", "create"}, {"Usage: velun-zuk create [OPTIONS] TARGET", "--schema <SCHEMA> REQUIRED",
                            "Reads from stdin when set to `-`"}},
      {{"help", "ingest"}, {"Usage: velun-zuk ingest [OPTIONS] CORTEX PATH",
                            "A file or directory of OTLP/JSON records to ingest"}},
      {{"provision", "-h"}, {"Usage: velun-zuk provision [OPTIONS] CORTEX", "--agent <AGENT> REQUIRED"}},
      {{"help", "serve"},
       {"Usage: velun-zuk serve [OPTIONS] CORTEX", "--endpoint-file <ENDPOINT_FILE> REQUIRED",
        "(Env:VELUN_OTLP_ENDPOINT_FILE)", "Publish the one-line loopback base endpoint here"}},
      {{"query", "--help"},
       {"Usage: velun-zuk query [OPTIONS] CORTEX [DEPRECATED_TARGET]", "--table <TABLE>", "--legacy-namespace",
        "--where <WHERE_EXPR>", "--limit <LIMIT>=100"}},
      {{"help", "quarantine"}, {"Usage: velun-zuk quarantine [OPTIONS] SUBCOMMAND", "replay"}},
      {{"help", "quarantine", "replay"},
       {"Usage: velun-zuk quarantine replay [OPTIONS] CORTEX", "--payload-id <PAYLOAD_ID>", "--reason <REASON>"}},
      {{"quarantine", "replay", "--help"}, {"Usage: velun-zuk quarantine replay [OPTIONS] CORTEX"}},
      {{"quarantine", "help"}, {"Usage: velun-zuk quarantine [OPTIONS] SUBCOMMAND", "replay"}},
      {{"quarantine", "help", "replay"},
       {"Usage: velun-zuk quarantine replay [OPTIONS] CORTEX", "--payload-id <PAYLOAD_ID>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The secrets are set so that the stream check would catch help showing them.
    Finished result = run(zuk(c.args), kConnEnv);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    for (const std::string& text : c.shows) EXPECT_THAT(result.out, HasSubstr(text));
  }
}

// The help shows the endpoint, region and endpoint-file variables with the
// values in force; the credentials' variables are named, never shown.
TEST(VelunZukHelp, ShowsTheValuesOfThePublicVariablesOnly) {
  Env env = kConnEnv;
  env.push_back({"VELUN_REGION", "eu-west-1"});
  env.push_back({"VELUN_OTLP_ENDPOINT_FILE", "/run/sidecar/endpoint"});
  Finished set = run(zuk({"serve", "--help"}), env);
  EXPECT_EQ(set.status, 0);
  EXPECT_THAT(set.out, HasSubstr("--endpoint-url <ENDPOINT_URL> REQUIRED (Env:VELUN_ENDPOINT_URL=http://127.0.0.1:9)"));
  EXPECT_THAT(set.out, HasSubstr("--region <REGION> (Env:VELUN_REGION=eu-west-1)"));
  EXPECT_THAT(set.out, Not(HasSubstr("us-east-1")));  // not the value in force
  EXPECT_THAT(set.out, HasSubstr("--endpoint-file <ENDPOINT_FILE> REQUIRED "
                                 "(Env:VELUN_OTLP_ENDPOINT_FILE=/run/sidecar/endpoint)"));
  EXPECT_THAT(set.out, HasSubstr("--access-key <ACCESS_KEY> REQUIRED (Env:VELUN_ACCESS_KEY)\n"));
  EXPECT_THAT(set.out, HasSubstr("--secret-key <SECRET_KEY> REQUIRED (Env:VELUN_SECRET_KEY)\n"));
  EXPECT_THAT(set.out, HasSubstr("--session-token <SESSION_TOKEN> (Env:VELUN_SESSION_TOKEN)\n"));
  EXPECT_THAT(set.out, Not(HasSubstr(std::string(kAccessKey))));

  // Unset, or set to the empty text: the default is in force and no value is shown.
  for (const Env& unset : {Env{}, Env{{"VELUN_REGION", ""}, {"VELUN_ENDPOINT_URL", ""}}}) {
    Finished help = run(zuk({"ls", "--help"}), unset);
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("--endpoint-url <ENDPOINT_URL> REQUIRED (Env:VELUN_ENDPOINT_URL)\n"));
    EXPECT_THAT(help.out, HasSubstr("--region <REGION>=us-east-1 (Env:VELUN_REGION)\n"));
  }
}

// A password written into the endpoint's URL is not shown by any command's help.
TEST(VelunZukHelp, ShowsTheEndpointWithoutItsUserInformation) {
  Env env = kConnEnv;
  env.front() = {"VELUN_ENDPOINT_URL", "http://user:s3cretPW@127.0.0.1:9000"};
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"help", "create"}, {"ls", "--help"}, {"help", "ingest"},
                                             {"help", "provision"}, {"serve", "-h"}, {"help", "query"},
                                             {"quarantine", "replay", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Finished help = run(zuk(args), env);
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("(Env:VELUN_ENDPOINT_URL=http://***@127.0.0.1:9000)"));
    EXPECT_THAT(help.out, Not(HasSubstr("s3cretPW")));
    EXPECT_THAT(help.out, Not(HasSubstr("user:")));
  }
}

TEST(VelunZukHelp, ServeHidesParentStdinYetAcceptsIt) {
  Finished help = run(zuk({"serve", "--help"}));
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, Not(HasSubstr("parent-stdin")));
  // Accepted by the parser: the run fails later, connecting to a closed port, with status 1.
  base::testing::TempDir dir;
  Finished run_ = run(zuk({"serve", "c", "--agent", "a1", "--endpoint-file", (dir.path() / "endpoint").string(),
                           "--parent-stdin"}),
                      kConnEnv);
  EXPECT_EQ(run_.status, 1) << run_.err;
  EXPECT_THAT(run_.err, StartsWith("Error: "));
}

TEST(VelunZukUsage, NoArgumentsPrintsTheTopLevelHelpAsAnError) {
  Finished result = run(zuk({}));
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("Usage: velun-zuk [OPTIONS] SUBCOMMAND"));
  EXPECT_THAT(result.err, HasSubstr("Provision and inspect a cortex's warehouse tables (OTEL telemetry)"));
  EXPECT_EQ(result.err, run(zuk({"--help"})).out);
}

TEST(VelunZukUsage, QuarantineAlonePrintsItsHelpAsAnError) {
  Finished result = run(zuk({"quarantine"}));
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, run(zuk({"help", "quarantine"})).out);
}

TEST(VelunZukUsage, QuarantineHelpIsTheHelpOfQuarantine) {
  EXPECT_EQ(run(zuk({"quarantine", "help"})).out, run(zuk({"help", "quarantine"})).out);
  EXPECT_EQ(run(zuk({"quarantine", "help", "replay"})).out, run(zuk({"help", "quarantine", "replay"})).out);
  Finished bogus = run(zuk({"quarantine", "help", "bogus"}));
  EXPECT_EQ(bogus.status, 2);
  EXPECT_THAT(bogus.err, StartsWith("error: unrecognized subcommand \"bogus\"\n"));
}

// An argument that a command does not take is reported before anything that
// is missing: the environment is empty, so every required option is.
TEST(VelunZukUsage, AnArgumentNoCommandTakesIsReportedFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the first line of standard error
    std::string usage;    // the usage of the command that did not take it
  };
  const std::vector<Case> cases = {
      {{"ls", "c", "--bogus"}, "error: The following argument was not expected: --bogus",
       "Usage: velun-zuk ls [OPTIONS] TARGET"},
      {{"ls", "--bogus"}, "error: The following argument was not expected: --bogus",
       "Usage: velun-zuk ls [OPTIONS] TARGET"},
      {{"ls", "c", "d", "e"}, "error: The following arguments were not expected: d e",
       "Usage: velun-zuk ls [OPTIONS] TARGET"},
      {{"--agent", "X", "provision", "demo"}, "error: The following arguments were not expected: --agent X",
       "Usage: velun-zuk [OPTIONS] SUBCOMMAND"},
      {{"-V"}, "error: The following argument was not expected: -V", "Usage: velun-zuk [OPTIONS] SUBCOMMAND"},
      {{"quarantine", "-V"}, "error: The following argument was not expected: -V",
       "Usage: velun-zuk quarantine [OPTIONS] SUBCOMMAND"},
      {{"quarantine", "replay", "c", "--limit", "5"}, "error: The following arguments were not expected: --limit 5",
       "Usage: velun-zuk quarantine replay [OPTIONS] CORTEX"},
      {{"bogus"}, "error: unrecognized subcommand \"bogus\"", "Usage: velun-zuk [OPTIONS] SUBCOMMAND"},
      {{"quarantine", "bogus", "-V"}, "error: unrecognized subcommand \"bogus\"",
       "Usage: velun-zuk quarantine [OPTIONS] SUBCOMMAND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Finished result = run(zuk(c.args), {});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.message);
    EXPECT_THAT(result.err, HasSubstr("\n\n" + c.usage + "\n"));
  }
}

// Every value the parser checks, refused with its check's message and status 2
// before anything runs: the connection settings point at a closed port, so
// anything that got past the parser would fail with status 1 instead.
TEST(VelunZukUsage, BadInputIsRefusedByTheParser) {
  const std::string agent_rule =
      "velun.agent.id must be 1..=250 ASCII bytes from [A-Za-z0-9_-], may not start or end with '_' or '-', and may "
      "not use a reserved namespace name, got ";
  const std::string cortex_rule = "cortex must not be empty, \".\" or \"..\"";
  const std::string long_agent(251, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the first line of standard error
    std::string usage;    // the usage line that follows
  };
  const std::vector<Case> cases = {
      {{"provision", "c", "--agent", "sys"},
       "error: invalid value \"sys\" for '--agent <AGENT>': " + agent_rule + "\"sys\"",
       "Usage: velun-zuk provision [OPTIONS] CORTEX"},
      {{"provision", "c", "--agent", long_agent},
       "error: invalid value \"" + long_agent + "\" for '--agent <AGENT>': " + agent_rule + "\"" + long_agent + "\"",
       "Usage: velun-zuk provision [OPTIONS] CORTEX"},
      {{"serve", "c", "--agent", "-a", "--endpoint-file", "f"},
       "error: invalid value \"-a\" for '--agent <AGENT>': " + agent_rule + "\"-a\"",
       "Usage: velun-zuk serve [OPTIONS] CORTEX"},
      {{"query", "c", "--agent", "velun_x"},
       "error: invalid value \"velun_x\" for '--agent <AGENT>': " + agent_rule + "\"velun_x\"",
       "Usage: velun-zuk query [OPTIONS] CORTEX [DEPRECATED_TARGET]"},
      {{"quarantine", "replay", "c", "--agent", "a.b"},
       "error: invalid value \"a.b\" for '--agent <AGENT>': " + agent_rule + "\"a.b\"",
       "Usage: velun-zuk quarantine replay [OPTIONS] CORTEX"},
      {{"query", "c", "--agent", "a1", "--table", "spans"},
       "error: invalid value \"spans\" for '--table <TABLE>': query table must be one of otel_spans, "
       "otel_span_events, otel_span_links, otel_logs, otel_metric_points, otel_metric_exemplars or otel_quarantine, "
       "got \"spans\"",
       "Usage: velun-zuk query [OPTIONS] CORTEX [DEPRECATED_TARGET]"},
      {{"query", "c", "--legacy-namespace", "agent-"},
       "error: invalid value \"agent-\" for '--legacy-namespace <LEGACY_NAMESPACE>': legacy namespace must use the "
       "pre-unification `agent-\u2026` form",
       "Usage: velun-zuk query [OPTIONS] CORTEX [DEPRECATED_TARGET]"},
      {{"query", "c", "--agent", "a1", "--where", "tenant_id = x"},
       "error: invalid value \"tenant_id = x\" for '--where <WHERE_EXPR>': only `session_id = <value>` is supported",
       "Usage: velun-zuk query [OPTIONS] CORTEX [DEPRECATED_TARGET]"},
      {{"query", "c", "--agent", "a1", "--where", "session_id = \"abc"},
       "error: invalid value \"session_id = \\\"abc\" for '--where <WHERE_EXPR>': session_id filter has unmatched "
       "quotes",
       "Usage: velun-zuk query [OPTIONS] CORTEX [DEPRECATED_TARGET]"},
      {{"quarantine", "replay", "c", "--agent", "a1", "--reason", "bogus"},
       "error: invalid value \"bogus\" for '--reason <REASON>': unknown quarantine reason \"bogus\"",
       "Usage: velun-zuk quarantine replay [OPTIONS] CORTEX"},
      {{"query", "c", "--agent", "a1", "--limit", "-1"},
       "error: invalid value \"-1\" for '--limit <LIMIT>': invalid digit found in string",
       "Usage: velun-zuk query [OPTIONS] CORTEX [DEPRECATED_TARGET]"},
      {{"query", "c", "--agent", "a1", "--limit", "ten"},
       "error: invalid value \"ten\" for '--limit <LIMIT>': invalid digit found in string",
       "Usage: velun-zuk query [OPTIONS] CORTEX [DEPRECATED_TARGET]"},
      {{"query", "c", "--agent", "a1", "--limit", "99999999999999999999"},
       "error: invalid value \"99999999999999999999\" for '--limit <LIMIT>': number too large to fit in target type",
       "Usage: velun-zuk query [OPTIONS] CORTEX [DEPRECATED_TARGET]"},
      {{"ingest", "c", ""}, "error: invalid value \"\" for '<PATH>': a path must not be empty",
       "Usage: velun-zuk ingest [OPTIONS] CORTEX PATH"},
      {{"serve", "c", "--agent", "a1", "--endpoint-file", ""},
       "error: invalid value \"\" for '--endpoint-file <ENDPOINT_FILE>': a path must not be empty",
       "Usage: velun-zuk serve [OPTIONS] CORTEX"},
      // A cortex is a whole segment of the request paths; "." and ".." would
      // name another resource once a proxy or server normalises the path,
      // and an empty one would leave the segment out.
      {{"query", "..", "--agent", "a1"}, "error: invalid value \"..\" for '<CORTEX>': " + cortex_rule,
       "Usage: velun-zuk query [OPTIONS] CORTEX [DEPRECATED_TARGET]"},
      {{"query", ".", "a1.otel_logs"}, "error: invalid value \".\" for '<CORTEX>': " + cortex_rule,
       "Usage: velun-zuk query [OPTIONS] CORTEX [DEPRECATED_TARGET]"},
      {{"provision", "..", "--agent", "a1"}, "error: invalid value \"..\" for '<CORTEX>': " + cortex_rule,
       "Usage: velun-zuk provision [OPTIONS] CORTEX"},
      {{"provision", "", "--agent", "a1"}, "error: invalid value \"\" for '<CORTEX>': " + cortex_rule,
       "Usage: velun-zuk provision [OPTIONS] CORTEX"},
      {{"ingest", ".", "input.json"}, "error: invalid value \".\" for '<CORTEX>': " + cortex_rule,
       "Usage: velun-zuk ingest [OPTIONS] CORTEX PATH"},
      {{"serve", "..", "--agent", "a1", "--endpoint-file", "f"},
       "error: invalid value \"..\" for '<CORTEX>': " + cortex_rule, "Usage: velun-zuk serve [OPTIONS] CORTEX"},
      {{"quarantine", "replay", "..", "--agent", "a1"}, "error: invalid value \"..\" for '<CORTEX>': " + cortex_rule,
       "Usage: velun-zuk quarantine replay [OPTIONS] CORTEX"},
      {{"ls", "c\xff"}, "error: invalid value \"c\\x{ff}\" for '<TARGET>': invalid UTF-8 was detected",
       "Usage: velun-zuk ls [OPTIONS] TARGET"},
      {{"ls", "c", "--secret-key", std::string(kSecretKey) + "\xff"},
       "error: invalid value for '--secret-key <SECRET_KEY>': invalid UTF-8 was detected",
       "Usage: velun-zuk ls [OPTIONS] TARGET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Finished result = run(zuk(c.args), kConnEnv);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.message);
    EXPECT_THAT(result.err, HasSubstr("\n\n" + c.usage + "\n"));
  }
}

TEST(VelunZukUsage, ParserErrorsGoToStandardErrorWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"bogus"}, kConnEnv, "error: "},
      {{"ls", "c", "--bogus"}, kConnEnv, "--bogus"},
      {{"ls"}, kConnEnv, "TARGET is required"},
      {{"provision", "c"}, kConnEnv, "--agent is required"},
      {{"create", "c.ns.t"}, kConnEnv, "--schema is required"},
      {{"query", "c", "a1.otel_logs", "5"}, kConnEnv, "5"},  // LIMIT is not positional
      {{"ls", "c"}, {}, "error: --endpoint-url is required (or set VELUN_ENDPOINT_URL)"},
      {{"ls", "c", "--endpoint-url", "http://127.0.0.1:9"}, {}, "error: --access-key is required (or set VELUN_ACCESS_KEY)"},
      {{"ls", "c", "--endpoint-url", "http://127.0.0.1:9", "--access-key", "k"}, {},
       "error: --secret-key is required (or set VELUN_SECRET_KEY)"},
      // An empty variable counts as unset.
      {{"ls", "c", "--access-key", "k", "--secret-key", std::string(kSecretKey)}, {{"VELUN_ENDPOINT_URL", ""}},
       "error: --endpoint-url is required (or set VELUN_ENDPOINT_URL)"},
      {{"serve", "c", "--agent", "a1"}, kConnEnv, "error: --endpoint-file is required (or set VELUN_OTLP_ENDPOINT_FILE)"},
      {{"serve", "c", "--agent", "a1"}, [] { Env env = kConnEnv; env.push_back({"VELUN_OTLP_ENDPOINT_FILE", ""}); return env; }(),
       "error: --endpoint-file is required (or set VELUN_OTLP_ENDPOINT_FILE)"},
      {{"ls", "c", "--agent"}, kConnEnv, "--agent"},
      {{"help", "bogus"}, kConnEnv, "error: unrecognized subcommand \"bogus\""},
      // A secret typed where no option takes it is not echoed.
      {{"ls", "c", "--secret", std::string(kSecretKey)}, kConnEnv, "[redacted]"},
      {{"provision", "c", "--agent", std::string(kSecretKey) + "."}, kConnEnv, "error: invalid value \""},
      {{"ls", "c", "d", "--secret-key=" + std::string(kSecretKey)}, {}, "error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Finished result = run(zuk(c.args), c.env);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, StartsWith("error: "));
    EXPECT_THAT(result.err, HasSubstr(c.says));
    EXPECT_THAT(result.err, HasSubstr("Usage: velun-zuk"));
  }
}

}  // namespace
}  // namespace e2e
