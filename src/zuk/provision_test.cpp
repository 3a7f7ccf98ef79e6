// Provisioning against the in-process test server, over sockets, with
// injected faults standing in for other processes and failing services. With
// VELUN_TEST_ARTIFACTS=DIR the tables are kept under DIR/warehouse/<test name>/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testing.h"
#include "iceberg/error.h"
#include "src/ingest/ingest.h"
#include "src/testing/warehouse.h"
#include "src/zuk/zuk.h"
#include "testserver/server.h"

namespace velun {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Path prefix of the Tables API requests; log() strips it from each path.
constexpr std::string_view kApi = "/_iceberg/v1/demo";

// Error body in the REST catalog's shape: message, type and HTTP code under "error".
std::string rest_error_body(int status, std::string_view type, std::string_view message) {
  return nlohmann::json{{"error", {{"message", message}, {"type", type}, {"code", status}}}}.dump();
}

// A fault answering requests that match the method and path with this status and error body. The
// tests rely on faults armed for the same method and path taking effect one after another, in the
// order armed.
testserver::Fault answer(std::string method, std::string path, int status, std::string_view type,
                         std::string_view message, int times = 1) {
  testserver::Fault fault;
  fault.method = std::move(method);
  fault.path = std::move(path);
  fault.status = status;
  fault.body = rest_error_body(status, type, message);
  fault.times = times;
  return fault;
}

// Aborts the test on text that AgentId rejects, so it is used only with valid names.
AgentId agent(std::string_view text) { return AgentId::try_from(text).value(); }

class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own server whose warehouse lies under a temporary directory.
    server_ = testing::start_demo_server(testing::warehouse_root(dir_.path()));
    // The credentials are fixed test values.
    auto catalog = build_catalog(server_->base_url(), "us-east-1", {"test-ak", "test-sk", std::nullopt}, "demo");
    ASSERT_THAT(catalog, IsOk());
    catalog_ = std::move(*catalog);
  }

  static iceberg::Namespace ns(std::string_view name) { return iceberg::Namespace::make({std::string(name)}).value(); }

  void make_namespace(std::string_view name, std::map<std::string, std::string> properties) {
    ASSERT_THAT(catalog_->create_namespace(ns(name), properties), IsOk());
  }
  // The owner is the namespace's own name, so provisioning for an agent of that name passes the
  // ownership check.
  void make_owned_namespace(std::string_view name) { make_namespace(name, {{"velun.agent.id", std::string(name)}}); }

  // otel_logs as its creation request makes it, changed by `change`.
  void make_logs_table(std::string_view name, const std::function<void(iceberg::TableCreation&)>& change = {}) {
    // Builds the same request as provisioning does, so with no change the table meets the
    // contract.
    auto creation = otel_table_creation(OTEL_LOGS, otel_table_schema(OTEL_LOGS).value());
    ASSERT_THAT(creation, IsOk());
    if (change) change(*creation);
    ASSERT_THAT(catalog_->create_table(ns(name), *creation), IsOk());
  }

  void arm(const testserver::Fault& fault) { ASSERT_THAT(server_->control().add_fault(fault), IsOk()); }
  void clear_log() { ASSERT_THAT(server_->control().clear_requests(), IsOk()); }

  // The Tables API requests of the cortex so far, as "METHOD path status"
  // with the path after the cortex prefix.
  std::vector<std::string> log() {
    std::vector<std::string> lines;
    const std::vector<testserver::LoggedRequest> requests = server_->control().requests().value();
    for (const auto& r : requests) {
      // Only s3tables requests under kApi are kept, so any other request the server logs does not
      // appear in the expected lists.
      if (r.service == "s3tables" && r.path.starts_with(kApi)) {
        lines.push_back(fmt::format("{} {} {}", r.method, r.path.substr(kApi.size()), r.status));
      }
    }
    return lines;
  }

  base::testing::TempDir dir_;
  std::unique_ptr<testserver::Server> server_;
  std::unique_ptr<iceberg::Catalog> catalog_;
};

void drop_codec(iceberg::TableCreation& c) { c.properties.erase("write.parquet.compression-codec"); }

const std::string kNoCodec =
    "incompatible table contract for otel_logs: must use ZSTD Parquet compression; re-run `velun-zuk provision`";

// A newly created table is not loaded again before validation, because the check uses the metadata
// the create returned. Each table therefore costs a GET 404 and a POST, and the only later GETs
// are the preflight's.
TEST_F(ProvisionTest, NewAgentGetsItsNamespaceThenTheTablesInOrderThenThePreflight) {
  ASSERT_THAT(provision_otel_tables(*catalog_, agent("Agent-7")), IsOk());

  std::vector<std::string> expected = {
      "HEAD /namespaces/Agent-7 404",
      "POST /namespaces 200",
      "GET /namespaces/Agent-7 200",
  };
  // The same order provision_otel_tables uses: OTEL_TABLES, then the quarantine table.
  std::vector<std::string_view> tables(OTEL_TABLES.begin(), OTEL_TABLES.end());
  tables.push_back(OTEL_QUARANTINE);
  for (std::string_view table : tables) {
    expected.push_back(fmt::format("GET /namespaces/Agent-7/tables/{} 404", table));
    expected.push_back("POST /namespaces/Agent-7/tables 200");
  }
  // Preflight loads, one per table, in the same order.
  for (std::string_view table : tables) expected.push_back(fmt::format("GET /namespaces/Agent-7/tables/{} 200", table));
  EXPECT_THAT(log(), ElementsAreArray(expected));

  auto info = catalog_->get_namespace(ns("Agent-7"));
  ASSERT_THAT(info, IsOk());
  // The namespace holds only the owner property.
  EXPECT_EQ(info->properties, (std::map<std::string, std::string>{{"velun.agent.id", "Agent-7"}}));
  // Each POST above made the table whose load preceded it.
  for (std::string_view table : OTEL_TABLES) EXPECT_THAT(load_otel_table(*catalog_, "Agent-7", table), IsOk()) << table;
  EXPECT_THAT(load_quarantine_table(*catalog_, "Agent-7"), IsOk());
}

TEST_F(ProvisionTest, ProvisioningAgainCreatesNothing) {
  ASSERT_THAT(provision_otel_tables(*catalog_, agent("agent-1")), IsOk());
  clear_log();
  ASSERT_THAT(provision_otel_tables(*catalog_, agent("agent-1")), IsOk());
  const std::vector<std::string> second = log();
  // The namespace's HEAD and GET, then one provisioning GET for each of the seven tables, then one
  // preflight GET for each. No POST or DELETE appears.
  EXPECT_EQ(second.size(), 2u + 7 + 7);
  for (const std::string& line : second) EXPECT_TRUE(line.starts_with("GET ") || line.starts_with("HEAD ")) << line;
}

// The "load table" prefix in the expected error comes only from the preflight's load_table.
// Provisioning's own load would return the bare ServerError, so the error shows the preflight ran
// after provisioning passed.
TEST_F(ProvisionTest, PreflightRunsAfterTheTables) {
  ASSERT_THAT(provision_otel_tables(*catalog_, agent("agent-1")), IsOk());
  // The first load of otel_spans passes untouched, the preflight's answers 500.
  testserver::Fault pass;
  // Per the comment above, this fault takes the first GET of otel_spans and lets it through
  // unchanged, leaving the 500 for the next GET.
  pass.kind = testserver::FaultKind::Delay;
  pass.method = "GET";
  pass.path = std::string(kApi) + "/namespaces/agent-1/tables/otel_spans";
  arm(pass);
  arm(answer("GET", pass.path, 500, "ServerError", "boom"));
  EXPECT_THAT(provision_otel_tables(*catalog_, agent("agent-1")),
              IsErrorWith("load table agent-1.otel_spans: ServerError => boom"));
}

// The namespace step, through the whole provisioning: a refused namespace
// stops it before any table is looked at.
TEST_F(ProvisionTest, NamespaceOwnershipAndFailures) {
  // One namespace scenario: the agent to provision, the setup run before the log is cleared, the
  // expected error, the expected requests, and whether the error must be deterministic.
  struct Case {
    std::string what;
    std::string agent;
    std::function<void()> setup;
    std::string error;
    std::vector<std::string> requests;
    bool deterministic = false;
  };
  const std::string head = std::string(kApi) + "/namespaces/";
  const std::vector<Case> cases = {
      {"no properties", "n1", [&] { make_namespace("n1", {}); },
       R"(namespace "n1" has no "velun.agent.id" ownership metadata)",
       {"HEAD /namespaces/n1 204", "GET /namespaces/n1 200"}, true},
      {"other properties only", "n2", [&] { make_namespace("n2", {{"owner", "n2"}}); },
       R"(namespace "n2" has no "velun.agent.id" ownership metadata)",
       {"HEAD /namespaces/n2 204", "GET /namespaces/n2 200"}, true},
      {"owner differs in case", "Agent-7", [&] { make_namespace("Agent-7", {{"velun.agent.id", "agent-7"}}); },
       R"(namespace "Agent-7" belongs to velun.agent.id "agent-7", not "Agent-7")",
       {"HEAD /namespaces/Agent-7 204", "GET /namespaces/Agent-7 200"}, true},
      {"made by another agent between the check and the create", "n3",
       [&] {
         make_namespace("n3", {{"velun.agent.id", "n4"}});
         arm(answer("HEAD", head + "n3", 404, "NoSuchNamespaceException", "Namespace does not exist: n3"));
       },
       R"(namespace "n3" belongs to velun.agent.id "n4", not "n3")",
       {"HEAD /namespaces/n3 404", "POST /namespaces 409", "GET /namespaces/n3 200"}, true},
      {"existence check fails", "n5",
       [&] { arm(answer("HEAD", head + "n5", 500, "ServerError", "boom")); },
       "ServerError => check namespace n5: HTTP 500 Internal Server Error", {"HEAD /namespaces/n5 500"}},
      {"creation fails", "n6",
       [&] { arm(answer("POST", std::string(kApi) + "/namespaces", 500, "ServerError", "boom")); },
       "ServerError => boom", {"HEAD /namespaces/n6 404", "POST /namespaces 500"}},
      {"load fails", "n7",
       [&] {
         make_owned_namespace("n7");
         arm(answer("GET", head + "n7", 500, "ServerError", "boom"));
       },
       "load namespace n7: ServerError => boom", {"HEAD /namespaces/n7 204", "GET /namespaces/n7 500"}},
  };
  // All cases share one server and keep apart by each using its own namespace. Faults are cleared
  // after each case, and clearing the log after setup keeps setup requests out of the comparison.
  for (const Case& c : cases) {
    c.setup();
    clear_log();
    const base::Status provisioned = provision_otel_tables(*catalog_, agent(c.agent));
    EXPECT_THAT(provisioned, IsErrorWith(c.error)) << c.what;
    // Determinism is compared only when provisioning failed.
    if (!provisioned) {
      EXPECT_EQ(is_deterministic_ingest_error(provisioned.error()), c.deterministic) << c.what;
    }
    EXPECT_THAT(log(), ElementsAreArray(c.requests)) << c.what;
    ASSERT_THAT(server_->control().clear_faults(), IsOk());
  }
}

// The forced 404 makes the create conflict with the agent's own namespace. That is taken as
// success and provisioning continues, so only the first three requests are pinned.
TEST_F(ProvisionTest, NamespaceMadeByItsOwnerInBetweenIsTakenAsCreated) {
  make_owned_namespace("agent-1");
  clear_log();
  arm(answer("HEAD", std::string(kApi) + "/namespaces/agent-1", 404, "NoSuchNamespaceException", "gone"));
  ASSERT_THAT(provision_otel_tables(*catalog_, agent("agent-1")), IsOk());
  const std::vector<std::string> requests = log();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_THAT(std::vector(requests.begin(), requests.begin() + 3),
              ElementsAre("HEAD /namespaces/agent-1 404", "POST /namespaces 409", "GET /namespaces/agent-1 200"));
}

// Every road through one table, each case in a namespace of its own: what
// exists beforehand, the answers injected, the requests that follow.
TEST_F(ProvisionTest, TableRoads) {
  // What the namespace holds before provisioning: nothing, a conforming otel_logs, or an otel_logs
  // without the codec property.
  enum class Before { Nothing, Table, TableWithoutCodec };
  struct Case {
    std::string what;
    Before before;
    // POST faults go to the tables collection path and all others to the otel_logs path.
    std::vector<std::tuple<std::string, int, std::string, std::string>> faults;  // method, status, type, message
    std::vector<std::string> requests;
    std::string error{};  // empty: provisioned
    bool deterministic = false;
  };
  // REST error types. As the expected errors show, AlreadyExistsException maps to
  // TableAlreadyExists and BadRequestException to DataInvalid.
  const std::string exists = "AlreadyExistsException", missing = "NoSuchTableException", server = "ServerError",
                    invalid = "BadRequestException";
  const std::vector<Case> cases = {
      {"missing table is created", Before::Nothing, {}, {"GET 404", "POST 200"}},
      {"existing table is only checked", Before::Table, {}, {"GET 200"}},
      {"existing table outside its contract is reported, not replaced", Before::TableWithoutCodec, {}, {"GET 200"},
       "validate table {ns}.otel_logs: " + kNoCodec, true},
      {"create conflict: another process made the table", Before::Table, {{"GET", 404, missing, "not yet"}},
       {"GET 404", "POST 409", "GET 200"}},
      {"create conflict: the table another process made is checked", Before::TableWithoutCodec,
       {{"GET", 404, missing, "not yet"}}, {"GET 404", "POST 409", "GET 200"},
       "validate table {ns}.otel_logs: " + kNoCodec, true},
      {"stale table of another contract is dropped and made again", Before::TableWithoutCodec,
       {{"GET", 404, missing, "stale"}, {"GET", 404, missing, "stale"}},
       {"GET 404", "POST 409", "GET 404", "DELETE 204", "POST 200"}},
      {"second create conflict is the answer", Before::TableWithoutCodec,
       {{"GET", 404, missing, "stale"}, {"GET", 404, missing, "stale"}, {"POST", 409, exists, "first"},
        {"POST", 409, exists, "second"}},
       {"GET 404", "POST 409", "GET 404", "DELETE 204", "POST 409"}, "TableAlreadyExists => second"},
      {"second create refused as invalid", Before::TableWithoutCodec,
       {{"GET", 404, missing, "stale"}, {"GET", 404, missing, "stale"}, {"POST", 409, exists, "first"},
        {"POST", 400, invalid, "no such type"}},
       {"GET 404", "POST 409", "GET 404", "DELETE 204", "POST 400"},
       "create table {ns}.otel_logs: DataInvalid => no such type", true},
      {"reload after a conflict fails", Before::Table, {{"GET", 404, missing, "not yet"}, {"GET", 500, server, "boom"}},
       {"GET 404", "POST 409", "GET 500"},
       "create table {ns}.otel_logs: TableAlreadyExists => Table already exists: {ns}.otel_logs: ServerError => boom"},
      {"drop of a stale table fails", Before::TableWithoutCodec,
       {{"GET", 404, missing, "stale"}, {"GET", 404, missing, "stale"}, {"DELETE", 500, server, "boom"}},
       {"GET 404", "POST 409", "GET 404", "DELETE 500"},
       "drop stale table {ns}.otel_logs after create conflict: ServerError => boom"},
      {"create refused as invalid", Before::Nothing, {{"POST", 400, invalid, "bad schema"}}, {"GET 404", "POST 400"},
       "create table {ns}.otel_logs: DataInvalid => bad schema", true},
      {"create fails otherwise", Before::Nothing, {{"POST", 500, server, "boom"}}, {"GET 404", "POST 500"},
       "ServerError => boom"},
      {"first load fails otherwise", Before::Table, {{"GET", 500, server, "boom"}}, {"GET 500"}, "ServerError => boom"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Case i uses namespace "c<i>", so no case sees another's tables.
    const std::string name = fmt::format("c{}", i);
    const std::string tables = fmt::format("{}/namespaces/{}/tables", kApi, name);
    make_owned_namespace(name);
    if (c.before == Before::Table) make_logs_table(name);
    if (c.before == Before::TableWithoutCodec) make_logs_table(name, drop_codec);
    for (const auto& [method, status, type, message] : c.faults) {
      arm(answer(method, method == "POST" ? tables : tables + "/otel_logs", status, type, message));
    }
    clear_log();

    auto provisioned = provision_otel_table(*catalog_, name, OTEL_LOGS);
    std::vector<std::string> requests;
    // Each line is cut to "METHOD status", dropping the path between the first and last spaces.
    for (const std::string& line : log()) {
      const auto parts = line.find(' ');
      requests.push_back(line.substr(0, parts) + line.substr(line.rfind(' ')));
    }
    EXPECT_THAT(requests, ElementsAreArray(c.requests)) << c.what;
    if (c.error.empty()) {
      ASSERT_THAT(provisioned, IsOk()) << c.what;
      EXPECT_EQ(provisioned->identifier.to_string(), name + ".otel_logs");
      // The table is loaded again through the contract-checked load.
      EXPECT_THAT(load_otel_table(*catalog_, name, OTEL_LOGS), IsOk()) << c.what;
    } else {
      std::string error = c.error;
      // Every "{ns}" in the expected error is replaced with the case's namespace.
      for (size_t at; (at = error.find("{ns}")) != std::string::npos;) error.replace(at, 4, name);
      EXPECT_THAT(provisioned, IsErrorWith(error)) << c.what;
      if (!provisioned) {
      EXPECT_EQ(is_deterministic_ingest_error(provisioned.error()), c.deterministic) << c.what;
    }
    }
    ASSERT_THAT(server_->control().clear_faults(), IsOk());
  }
}

// Provisioning stops at the nonconforming otel_logs. The tables before it are created, nothing
// after it is requested, and no preflight runs. The hour transform is what breaks the
// one-day-field rule.
TEST_F(ProvisionTest, ExistingTableOutsideItsContractStopsTheTablesAfterIt) {
  make_owned_namespace("agent-1");
  make_logs_table("agent-1", [](iceberg::TableCreation& c) {
    c.partition_spec =
        iceberg::PartitionSpec::builder(0).add_field(2, "event_day", iceberg::Transform::hour()).build().value();
  });
  clear_log();
  EXPECT_THAT(provision_otel_tables(*catalog_, agent("agent-1")),
              IsErrorWith("validate table agent-1.otel_logs: incompatible table contract for otel_logs: must be "
                          "partitioned only by day(event_time) as event_day; re-run `velun-zuk provision`"));
  const std::string t = "/namespaces/agent-1/tables";
  EXPECT_THAT(log(), ElementsAre("HEAD /namespaces/agent-1 204", "GET /namespaces/agent-1 200",
                                 "GET " + t + "/otel_spans 404", "POST " + t + " 200",
                                 "GET " + t + "/otel_span_events 404", "POST " + t + " 200",
                                 "GET " + t + "/otel_span_links 404", "POST " + t + " 200",
                                 "GET " + t + "/otel_logs 200"));
}

TEST_F(ProvisionTest, RequestBuildFailuresAndCreatedTablesOutsideTheContract) {
  make_owned_namespace("agent-1");
  const iceberg::Schema expected = otel_table_schema(OTEL_SPANS).value();
  const auto check = [](const iceberg::TableMetadata& m, const iceberg::Schema& s) {
    return validate_table_contract(m, OTEL_SPANS, s, "event_time", "event_day");
  };

  clear_log();
  // A failing build sends no POST. Its error comes back unclassified, with no "create table"
  // prefix.
  EXPECT_THAT(provision_table(*catalog_, "agent-1", OTEL_SPANS, expected,
                              [](iceberg::Schema) -> base::Result<iceberg::TableCreation> {
                                return iceberg::fail(iceberg::ErrorKind::DataInvalid, "no request");
                              },
                              check),
              IsErrorWith("DataInvalid => no request"));
  EXPECT_THAT(log(), ElementsAre("GET /namespaces/agent-1/tables/otel_spans 404"));

  clear_log();
  // The catalog accepts a request with retries set to 3, and the check then rejects the created
  // table. The log shows no drop, so the table stays.
  EXPECT_THAT(provision_table(*catalog_, "agent-1", OTEL_SPANS, expected,
                              [](iceberg::Schema schema) -> base::Result<iceberg::TableCreation> {
                                auto creation = VELUN_TRY(otel_table_creation(OTEL_SPANS, std::move(schema)));
                                creation.properties["commit.retry.num-retries"] = "3";
                                return creation;
                              },
                              check),
              IsErrorWith("validate table agent-1.otel_spans: incompatible table contract for otel_spans: must let "
                          "velun own commit conflict retries; re-run `velun-zuk provision`"));
  EXPECT_THAT(log(),
              ElementsAre("GET /namespaces/agent-1/tables/otel_spans 404", "POST /namespaces/agent-1/tables 200"));
}

}  // namespace
}  // namespace velun
