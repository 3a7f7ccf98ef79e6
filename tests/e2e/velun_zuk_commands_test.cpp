// velun-zuk's commands run against velun-test-server, both as processes: what
// each prints on success, how failures are reported, and where the
// connection settings come from.
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testserver/signed_client.h"
#include "tests/e2e/fixture.h"

namespace e2e {
namespace {

using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class VelunZukCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_THAT(server_.control().register_cortex("demo"), IsOk()); }

  // A namespace (its levels) and a one-column table in it, made through the Tables API.
  void make_namespace(const std::vector<std::string>& levels) {
    send("POST", "/_iceberg/v1/demo/namespaces", nlohmann::json{{"namespace", levels}}.dump());
  }
  void make_table(const std::string& namespace_path, const std::string& table) {
    nlohmann::json body = {
        {"name", table},
        {"schema",
         {{"type", "struct"}, {"schema-id", 0},
          {"fields", {{{"id", 1}, {"name", "a"}, {"required", false}, {"type", "string"}}}}}}};
    send("POST", "/_iceberg/v1/demo/namespaces/" + namespace_path + "/tables", body.dump());
  }

  TestServer server_;

 private:
  void send(const std::string& method, const std::string& path, const std::string& body) {
    testserver::SignedClient client(server_.url(), std::string(kAccessKey), std::string(kSecretKey),
                                    std::string(kSessionToken));
    testserver::TestRequest request{.method = method, .path = path, .body = body, .service = "s3tables"};
    auto response = client.send(request);
    ASSERT_THAT(response, IsOk());
    ASSERT_EQ(response->status / 100, 2) << response->body;
  }
};

TEST_F(VelunZukCommands, LsOfACortexListsItsNamespacesOnePerLine) {
  Finished empty = run(zuk({"ls", "demo"}, server_.url()));
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "no namespaces\n");
  EXPECT_EQ(empty.err, "");

  make_namespace({"agent1"});
  make_namespace({"zeta"});
  Finished listed = run(zuk({"ls", "demo"}, server_.url()));
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "agent1\nzeta\n");
  EXPECT_EQ(listed.err, "");
}

TEST_F(VelunZukCommands, LsOfANamespaceListsItsTablesOrSaysThereAreNone) {
  make_namespace({"agent1"});
  make_namespace({"quiet"});
  make_table("agent1", "otel_spans");
  make_table("agent1", "otel_logs");

  Finished listed = run(zuk({"ls", "demo.agent1"}, server_.url()));
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "agent1.otel_logs\nagent1.otel_spans\n");
  EXPECT_EQ(listed.err, "");

  Finished none = run(zuk({"ls", "demo.quiet"}, server_.url()));
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no tables in quiet\n");
}

TEST_F(VelunZukCommands, LsRefusesATargetOfAnyOtherShapeBeforeAnyRequest) {
  ASSERT_THAT(server_.control().clear_requests(), IsOk());
  for (std::string target : {"demo.", ".ns", "demo..x", "demo.ns.t"}) {
    SCOPED_TRACE(target);
    Finished result = run(zuk({"ls", target}, server_.url()));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Error: ls target must be `<cortex>` or `<cortex>.<namespace>`, got \"" + target + "\"\n");
  }
  auto requests = server_.control().requests();
  ASSERT_THAT(requests, IsOk());
  EXPECT_TRUE(requests->empty());
}

TEST_F(VelunZukCommands, AFailedRequestIsTheCommandsErrorWithStatusOne) {
  Finished missing = run(zuk({"ls", "demo.nowhere"}, server_.url()));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, StartsWith("Error: "));
  EXPECT_THAT(missing.err, HasSubstr("http 404"));

  std::vector<std::string> wrong_secret = zuk({"ls", "demo", "--endpoint-url", server_.url(), "--access-key",
                                               std::string(kAccessKey), "--secret-key", "not-the-secret",
                                               "--session-token", std::string(kSessionToken)});
  Finished denied = run(wrong_secret);
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.err, "Error: access to the Memory API was denied\n");
}

TEST_F(VelunZukCommands, ProvisionCreatesTheSevenTablesAndNamesTheSessionAttribute) {
  ASSERT_THAT(server_.control().register_agent("demo", "support-bot", agent_record("conversation.id")), IsOk());
  for (int round = 0; round < 2; ++round) {  // the second run finds everything in place
    SCOPED_TRACE(round);
    Finished provisioned = run(zuk({"provision", "demo", "--agent", "support-bot"}, server_.url()));
    EXPECT_EQ(provisioned.status, 0) << provisioned.err;
    EXPECT_EQ(provisioned.out, "provisioned demo.support-bot with session_id attribute conversation.id\n");
    EXPECT_EQ(provisioned.err, "");
  }
  Finished tables = run(zuk({"ls", "demo.support-bot"}, server_.url()));
  EXPECT_EQ(tables.out,
            "support-bot.otel_logs\nsupport-bot.otel_metric_exemplars\nsupport-bot.otel_metric_points\n"
            "support-bot.otel_quarantine\nsupport-bot.otel_span_events\nsupport-bot.otel_span_links\n"
            "support-bot.otel_spans\n");
}

TEST_F(VelunZukCommands, ProvisionFailsOnAnAgentRecordItCannotUse) {
  auto control = server_.control();
  ASSERT_THAT(control.register_agent("demo", "two-keys",
                                     R"({"capture_descriptors":{"v":1,"a":{"session_id":"x"},"b":{"session_id":"y"}}})"),
              IsOk());
  ASSERT_THAT(control.register_agent("demo", "no-key", R"({"capture_descriptors":{"v":1,"a":{"user":"u"}}})"), IsOk());
  ASSERT_THAT(control.register_agent("demo", "garbled", "{not json"), IsOk());
  struct Case {
    std::string agent;
    std::string report;  // a regular expression over standard error
  };
  const std::vector<Case> cases = {
      {"unknown", "Error: agent resource not found\n"},
      {"two-keys", "Error: agent record capture_descriptors declares multiple session_id keys\n"},
      {"no-key", "Error: agent record capture_descriptors declares no session_id\n"},
      // One cause: indented by four blanks under "Caused by:".
      {"garbled", "Error: parse agent record\n\nCaused by:\n    [^ ].*\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    Finished result = run(zuk({"provision", "demo", "--agent", c.agent}, server_.url()));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, MatchesRegex(c.report));
  }
  // Nothing was provisioned for any of them.
  EXPECT_EQ(run(zuk({"ls", "demo"}, server_.url())).out, "no namespaces\n");
}

TEST_F(VelunZukCommands, CreateMakesTheNamespaceAndTableOnceAndChecksThemAfter) {
  const std::string fields = R"([{"name":"id","type":"long","required":true},{"name":"msg","type":"string"}])";
  Finished created = run(zuk({"create", "demo.ns.events", "--schema", "-"}, server_.url()), {}, fields);
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "created namespace ns\ncreated table ns.events\n");
  EXPECT_EQ(created.err, "");

  base::testing::TempDir dir;
  const std::string schema_file = (dir.path() / "schema.json").string();
  std::ofstream(schema_file) << R"([{"name":"id","type":"long","required":true}])";
  Finished again = run(zuk({"create", "demo.ns.events", "--schema", schema_file}, server_.url()));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "namespace ns already exists\ntable ns.events already exists\n");

  Finished clash = run(zuk({"create", "demo.ns.events", "--schema", "-"}, server_.url()), {},
                       R"([{"name":"id","type":"string"}])");
  EXPECT_EQ(clash.status, 1);
  EXPECT_EQ(clash.out, "namespace ns already exists\n");
  EXPECT_EQ(clash.err,
            "Error: table ns.events already exists with an incompatible schema: field `id` type mismatch (existing "
            "`\"long\"`, requested `\"string\"`)\n");
  EXPECT_EQ(run(zuk({"ls", "demo.ns"}, server_.url())).out, "ns.events\n");
}

TEST_F(VelunZukCommands, CreateRefusesItsInputBeforeAnyRequest) {
  ASSERT_THAT(server_.control().clear_requests(), IsOk());
  std::string deeply_nested_schema;
  for (int i = 0; i < 30000; ++i) deeply_nested_schema += R"({"type":"struct","fields":[{"id":1,"name":"a","type":)";
  deeply_nested_schema += R"("long")";
  for (int i = 0; i < 30000; ++i) deeply_nested_schema += "}]}";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string report;  // a regular expression over standard error
  };
  const std::vector<Case> cases = {
      {{"demo.ns", "--schema", "-"}, "[]",
       "Error: target must be `<cortex>.<namespace>.<table>` \\(three non-empty parts\\), got \"demo.ns\"\n"},
      {{"demo.ns.t", "--schema", "/nonexistent/schema.json"}, "",
       "Error: read schema /nonexistent/schema.json: No such file or directory\n"},
      {{"demo.ns.t", "--schema", "-"}, "{not json", "Error: parse schema: parse error at line 1, column 3: [^[]*\n"},
      // The reader alone would skip the mark, and end the text at the NUL.
      {{"demo.ns.t", "--schema", "-"}, "\xEF\xBB\xBF[]",
       "Error: parse schema: a byte-order mark is not part of a JSON text\n"},
      {{"demo.ns.t", "--schema", "-"}, std::string("[]\0{", 4),
       "Error: parse schema: NUL byte at byte 2 is not part of a JSON text\n"},
      {{"demo.ns.t", "--schema", "-"}, "\xff", "Error: stream did not contain valid UTF-8\n"},
      {{"demo.ns.t", "--schema", "/dev/zero"}, "", "Error: read schema /dev/zero: not a regular file\n"},
      {{"demo.ns.t", "--schema", "-"}, std::string((size_t{64} << 20) + 1, ' '),
       "Error: stream is longer than 67108864 bytes\n"},
      {{"demo.ns.t", "--schema", "-"}, deeply_nested_schema, "Error: schema nests deeper than 1000 levels\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Finished result = run(zuk(args, server_.url()), {}, c.input);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, MatchesRegex(c.report));
  }
  auto requests = server_.control().requests();
  ASSERT_THAT(requests, IsOk());
  EXPECT_TRUE(requests->empty());
}

TEST_F(VelunZukCommands, QuarantineReplayOfAnEmptyQuarantineReplaysNothing) {
  ASSERT_THAT(server_.control().register_agent("demo", "support-bot", agent_record("session.id")), IsOk());
  ASSERT_EQ(run(zuk({"provision", "demo", "--agent", "support-bot"}, server_.url())).status, 0);
  Finished replayed = run(zuk({"quarantine", "replay", "demo", "--agent", "support-bot"}, server_.url()));
  EXPECT_EQ(replayed.status, 0) << replayed.err;
  EXPECT_EQ(replayed.out, "replayed 0 quarantined payload(s) into demo\n");
  Finished unknown = run(zuk({"quarantine", "replay", "demo", "--agent", "nobody"}, server_.url()));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error: agent resource not found\n");
}

TEST(VelunZukErrorReport, SeveralCausesAreNumberedFromZero) {
  Finished result = run(zuk({"ls", "demo"}, "http://127.0.0.1:9"));
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, MatchesRegex("Error: transport error: GET http://127.0.0.1:9/_iceberg/v1/demo/namespaces "
                                       "failed\n\nCaused by:\n    0: [^\n]+\n    1: [^\n]+\n"));
}

TEST(VelunZukEndpoint, AnEndpointThatDoesNotParseOrAnswerIsAClearErrorWithStatusOne) {
  struct Case {
    std::string endpoint;
    std::string report;  // a regular expression over standard error
  };
  const std::vector<Case> cases = {
      {"", "Error: URI could not be parsed: \n"},
      {"127.0.0.1:9000", "Error: invalid endpoint: relative URL without a base\n"},
      {"name:9000", "Error: invalid endpoint: endpoint has no host\n"},
      {"http://[::1", "Error: invalid endpoint: invalid IPv6 address\n"},
      // Nothing listens on port 9 of the loopback: refused at once.
      {"http://127.0.0.1:9", "Error: transport error: .*\n\nCaused by:\n(    .*\n)+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    std::vector<std::string> args = zuk({"ls", "demo"});
    for (std::string arg : conn_args(c.endpoint)) args.push_back(arg);
    Finished result = run(args, {}, {}, std::chrono::seconds(30));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, MatchesRegex(c.report));
  }
}

TEST_F(VelunZukCommands, EveryConnectionSettingFallsBackToItsVariable) {
  const Env all = {{"VELUN_ENDPOINT_URL", server_.url()},
                   {"VELUN_REGION", "us-east-1"},
                   {"VELUN_ACCESS_KEY", std::string(kAccessKey)},
                   {"VELUN_SECRET_KEY", std::string(kSecretKey)},
                   {"VELUN_SESSION_TOKEN", std::string(kSessionToken)}};
  Finished from_env = run(zuk({"ls", "demo"}), all);
  EXPECT_EQ(from_env.status, 0) << from_env.err;
  EXPECT_EQ(from_env.out, "no namespaces\n");

  // Each variable is read: spoiling one spoils the request.
  struct Case {
    std::string variable;
    std::string value;
    std::string report;
  };
  const std::vector<Case> spoiled = {
      {"VELUN_ENDPOINT_URL", "127.0.0.1:1", "Error: invalid endpoint: relative URL without a base\n"},
      {"VELUN_REGION", "eu-west-1", "Error: access to the Memory API was denied\n"},
      {"VELUN_ACCESS_KEY", "other-key", "Error: access to the Memory API was denied\n"},
      {"VELUN_SECRET_KEY", "other-secret", "Error: access to the Memory API was denied\n"},
      {"VELUN_SESSION_TOKEN", "other-token", "Error: access to the Memory API was denied\n"},
  };
  for (const Case& c : spoiled) {
    SCOPED_TRACE(c.variable);
    Env env = all;
    for (auto& [name, value] : env) {
      if (name == c.variable) value = c.value;
    }
    Finished result = run(zuk({"ls", "demo"}), env);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.report);

    // The option wins over the spoiled variable.
    Finished fixed = run(zuk({"ls", "demo", "--region", "us-east-1"}, server_.url()), env);
    EXPECT_EQ(fixed.status, 0) << fixed.err;
  }
}

TEST_F(VelunZukCommands, EmptyVariablesCountAsUnset) {
  // An empty region is no region: the default us-east-1 signs.
  Finished region = run(zuk({"ls", "demo"}, server_.url()), {{"VELUN_REGION", ""}});
  EXPECT_EQ(region.status, 0) << region.err;
  // An empty session token is none: the server, which wants one, refuses.
  std::vector<std::string> no_token = zuk({"ls", "demo", "--endpoint-url", server_.url(), "--access-key",
                                           std::string(kAccessKey), "--secret-key", std::string(kSecretKey)});
  Finished token = run(no_token, {{"VELUN_SESSION_TOKEN", ""}});
  EXPECT_EQ(token.status, 1);
  EXPECT_EQ(token.err, "Error: access to the Memory API was denied\n");
  Finished from_env = run(no_token, {{"VELUN_SESSION_TOKEN", std::string(kSessionToken)}});
  EXPECT_EQ(from_env.status, 0) << from_env.err;
}

}  // namespace
}  // namespace e2e
