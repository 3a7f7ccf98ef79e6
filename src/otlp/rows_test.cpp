/*
 * Tests the OTLP/JSON walk by building small requests from string pieces, running them through
 * parse_otlp_rows (and parse_otlp_routed where both outputs matter), and comparing each cell's
 * debug form. Helpers wrap records in one resource block for agent a1 with a single scope, pick
 * rows out of the agent and table maps, and flatten the routing into agent/table:count strings.
 * The cases cover payload shapes and errors, routing by agent, the shared resource and scope
 * columns, spans with their events and links, logs, metric points and exemplars, warnings written
 * to stderr, and the row budget. The tests on the public example files are skipped when those
 * files are absent.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "base/text.h"
#include "src/otlp/otlp.h"

namespace velun {
namespace {

using base::testing::IsErrorWith;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixed ingest time, so every row's ingest_time is Timestamp(1700000000000000000).
constexpr int64_t kIngest = 1700000000000000000;

// Unwraps try_from with value(), so any id passed here must be one that AgentId accepts.
AgentId agent(std::string_view id) { return AgentId::try_from(id).value(); }

// Splices the id into the JSON text unescaped, so it must not contain quotes or backslashes.
std::string agent_resource(std::string_view id) {
  return R"({"attributes":[{"key":"velun.agent.id","value":{"stringValue":")" + std::string(id) + R"("}}]})";
}

// One resource block (agent "a1") with one scope holding `records` under the
// signal's keys.
Json request(std::string_view resource_key, std::string_view scope_key, std::string_view records_key,
             std::string_view records) {
  // For example, spans("{}") gives
  // {"resourceSpans":[{"resource":{...a1...},"scopeSpans":[{"scope":{"name":"lib"},"spans":[{}]}]}]}.
  // The records argument is spliced in as a comma-separated list.
  return Json::parse(R"({")" + std::string(resource_key) + R"(":[{"resource":)" + agent_resource("a1") + R"(,")" +
                     std::string(scope_key) + R"(":[{"scope":{"name":"lib"},")" + std::string(records_key) +
                     R"(":[)" + std::string(records) + "]}]}]}");
}
// The three wrappers differ only in the signal's keys; every record lands under the scope named
// lib of agent a1.
Json spans(std::string_view records) { return request("resourceSpans", "scopeSpans", "spans", records); }
Json logs(std::string_view records) { return request("resourceLogs", "scopeLogs", "logRecords", records); }
Json metrics(std::string_view records) { return request("resourceMetrics", "scopeMetrics", "metrics", records); }

// By default, session ids are read from session.id, no agent is given (so the resource's
// velun.agent.id decides), and the default tenant is cortex.
base::Result<RoutedRows> walk(const Json& root, std::optional<std::string_view> session_key = "session.id",
                              const std::optional<AgentId>& given = std::nullopt, std::string_view tenant = "cortex") {
  return parse_otlp_rows(root, tenant, kIngest, session_key, given);
}

// The cell of a column in its debug form, or "null".
std::string cell(const Row& row, std::string_view column) {
  // "null" means the row has no such column at all.
  const Cell* c = row.find(column);
  return c == nullptr ? "null" : debug_string(*c);
}

const std::vector<Row>& table_rows(const RoutedRows& rows, std::string_view agent_id, std::string_view table) {
  // A static empty list lets callers use the result without checking whether the agent or table
  // exists. Any other result is a reference into rows and is valid only while rows lives.
  static const std::vector<Row> kNone;
  auto a = rows.find(agent_id);
  if (a == rows.end()) return kNone;
  auto t = a->second.find(table);
  return t == a->second.end() ? kNone : t->second;
}

std::vector<std::string> layout(const RoutedRows& rows) {
  std::vector<std::string> out;
  // Entries come out in the maps' iteration order, and the tests expect it to be sorted by agent
  // and then by table.
  for (const auto& [agent_id, tables] : rows) {
    for (const auto& [table, list] : tables) out.push_back(fmt::format("{}/{}:{}", agent_id, table, list.size()));
  }
  return out;
}

// Runs one request that must yield exactly one row in `table` and returns it.
Row only_row(const Json& root, std::string_view table) {
  auto rows = walk(root);
  // A failed walk records a non-fatal failure and returns an empty row, so the caller's own checks
  // fail on missing cells instead of the test crashing.
  EXPECT_TRUE(rows.has_value()) << rows.error().full();
  if (!rows) return Row();
  const std::vector<Row>& list = table_rows(*rows, "a1", table);
  // The request must yield exactly one row; if it yields more, only the first is returned.
  EXPECT_EQ(list.size(), 1u) << table;
  return list.empty() ? Row() : list.front();
}

// ---------------------------------------------------------------------------
// Routing

TEST(RoutingTest, RootShapes) {
  struct RootCase {
    std::string_view root;
    std::string_view error;  // empty: succeeds without rows
  };
  // A missing key, a non-object root and a misspelled key are all refused with the same message,
  // while a key set to null or to an empty array is accepted with no rows. Wrong types are named
  // by their key at every level. A non-object entry such as 7 in scopeMetrics, or a metrics list
  // set to null, yields nothing rather than an error. A resource or scope that is present but not
  // an object is refused.
  const RootCase cases[] = {
      {"{}", "OTLP payload has none of resourceSpans, resourceLogs, or resourceMetrics"},
      {"[]", "OTLP payload has none of resourceSpans, resourceLogs, or resourceMetrics"},
      {"3", "OTLP payload has none of resourceSpans, resourceLogs, or resourceMetrics"},
      {R"({"resourceSpan":[]})", "OTLP payload has none of resourceSpans, resourceLogs, or resourceMetrics"},
      {R"({"resourceSpans":null})", ""},
      {R"({"resourceMetrics":[]})", ""},
      {R"({"resourceSpans":{}})", "resourceSpans must be an array"},
      {R"({"resourceSpans":[],"resourceLogs":"x"})", "resourceLogs must be an array"},
      {R"({"resourceLogs":[{"resource":null,"scopeLogs":5}]})", "scopeLogs must be an array"},
      {R"({"resourceSpans":[{"scopeSpans":[{"spans":{}}]}]})", "spans must be an array"},
      {R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":null}, 7, {}]}]})", ""},
      {R"({"resourceSpans":[{"resource":"x"}]})", "OTLP resource must be an object"},
      {R"({"resourceSpans":[{"scopeSpans":[{"scope":[]}]}]})", "OTLP instrumentation scope must be an object"},
  };
  for (const RootCase& c : cases) {
    // An agent is given here, so the missing velun.agent.id attribute in these bare payloads plays
    // no part.
    auto rows = walk(Json::parse(c.root), "session.id", agent("a1"));
    if (c.error.empty()) {
      ASSERT_TRUE(rows.has_value()) << c.root << ": " << rows.error().full();
      EXPECT_THAT(*rows, IsEmpty()) << c.root;
    } else {
      EXPECT_THAT(rows, IsErrorWith(std::string(c.error))) << c.root;
    }
  }
}

TEST(RoutingTest, AgentComesFromTheResourceUnlessOneIsGiven) {
  // Without a given agent, a resource with no agent id, or with an empty one, is refused.
  const Json no_attribute = Json::parse(R"({"resourceLogs":[{"resource":{"attributes":[]}}]})");
  EXPECT_THAT(walk(no_attribute),
              IsErrorWith("OTLP resource is missing non-empty string attribute `velun.agent.id`"));
  const Json empty_attribute = Json::parse(
      R"({"resourceLogs":[{"resource":{"attributes":[{"key":"velun.agent.id","value":{"stringValue":""}}]}}]})");
  EXPECT_THAT(walk(empty_attribute),
              IsErrorWith("OTLP resource is missing non-empty string attribute `velun.agent.id`"));
  // A block that is not an object has no resource, so no agent id either.
  const Json not_object = Json::parse(R"({"resourceLogs":[5]})");
  EXPECT_THAT(walk(not_object), IsErrorWith("OTLP resource is missing non-empty string attribute `velun.agent.id`"));
  // With an agent given, the same non-object block is skipped and the walk succeeds with no rows.
  auto skipped = walk(not_object, "session.id", agent("given"));
  ASSERT_THAT(skipped, base::testing::IsOk());
  EXPECT_THAT(*skipped, IsEmpty());

  // A given agent takes every row, whatever the resource says.
  auto given = walk(logs(R"({"body":{"stringValue":"x"}})"), "session.id", agent("Given-1"));
  ASSERT_THAT(given, base::testing::IsOk());
  EXPECT_THAT(layout(*given), ElementsAre("Given-1/otel_logs:1"));
  // The agent_id column also carries the given id, not just the routing key.
  EXPECT_EQ(cell(table_rows(*given, "Given-1", OTEL_LOGS)[0], col::agent_id), R"(String("Given-1"))");
}

TEST(RoutingTest, BlocksFillTheirAgentsRowsInOrder) {
  // Two logs blocks of agent zeta sit on either side of one from alpha, and a further zeta block
  // sends a span.
  const Json root = Json::parse(R"({
    "resourceLogs":[
      {"resource":)" + agent_resource("zeta") + R"(,"scopeLogs":[{"logRecords":[{"severityText":"z1"}]}]},
      {"resource":)" + agent_resource("alpha") + R"(,"scopeLogs":[{"logRecords":[{"severityText":"a1"}]}]},
      {"resource":)" + agent_resource("zeta") + R"(,"scopeLogs":[{"logRecords":[{"severityText":"z2"}]}]}],
    "resourceSpans":[
      {"resource":)" + agent_resource("zeta") + R"(,"scopeSpans":[{"spans":[{"name":"s"}]}]}]})");
  auto rows = walk(root);
  ASSERT_THAT(rows, base::testing::IsOk());
  // alpha comes first although a zeta block came first in the payload, because rows are grouped by
  // agent and then by table. Within zeta's logs, the two records keep their payload order, z1
  // before z2.
  EXPECT_THAT(layout(*rows), ElementsAre("alpha/otel_logs:1", "zeta/otel_logs:2", "zeta/otel_spans:1"));
  const auto& zeta = table_rows(*rows, "zeta", OTEL_LOGS);
  EXPECT_EQ(cell(zeta[0], col::severity_text), R"(String("z1"))");
  EXPECT_EQ(cell(zeta[1], col::severity_text), R"(String("z2"))");
}

TEST(RoutingTest, CommonColumnsComeFromResourceAndScope) {
  // The resource's tenant.id overrides the default tenant cortex. schemaUrl is read from the
  // resource block and from the scope block, not from inside resource or scope. The scope's
  // droppedAttributesCount is given as the string "4" and is still read as Long(4).
  const Json root = Json::parse(R"({"resourceSpans":[{
    "schemaUrl":"https://r",
    "resource":{"droppedAttributesCount":3,"attributes":[
      {"key":"velun.agent.id","value":{"stringValue":"a1"}},
      {"key":"tenant.id","value":{"stringValue":"t9"}},
      {"key":"service.name","value":{"stringValue":"svc"}},
      {"key":"deployment.environment.name","value":{"stringValue":"prod"}},
      {"key":"gen_ai.provider.name","value":{"stringValue":"openai"}},
      {"key":"agent.framework","value":{"stringValue":"langgraph"}}]},
    "scopeSpans":[{"schemaUrl":"https://s",
      "scope":{"name":"lib","version":"1.2","droppedAttributesCount":"4","attributes":[{"key":"k","value":{"intValue":1}}]},
      "spans":[{"startTimeUnixNano":"5"}]}]}]})");
  const Row row = only_row(root, OTEL_SPANS);
  // No session.id attribute appears anywhere, so session_id is absent. The int attribute 1 is kept
  // as the text "1" in the attribute map.
  const std::pair<std::string_view, std::string_view> expected[] = {
      {col::tenant_id, R"(String("t9"))"},
      {col::event_time, "Timestamp(5)"},
      {col::ingest_time, "Timestamp(1700000000000000000)"},
      {col::service_name, R"(String("svc"))"},
      {col::deployment_environment, R"(String("prod"))"},
      {col::provider_name, R"(String("openai"))"},
      {col::agent_framework, R"(String("langgraph"))"},
      {col::resource_schema_url, R"(String("https://r"))"},
      {col::resource_dropped_attributes_count, "Long(3)"},
      {col::scope_name, R"(String("lib"))"},
      {col::scope_version, R"(String("1.2"))"},
      {col::scope_schema_url, R"(String("https://s"))"},
      {col::scope_dropped_attributes_count, "Long(4)"},
      {col::scope_attributes, R"(Attributes({"k": "1"}))"},
      {col::session_id, "null"},
      {col::agent_id, R"(String("a1"))"},
  };
  for (const auto& [column, value] : expected) EXPECT_EQ(cell(row, column), value) << column;
  // Only the start is checked: the resource map holds all six attributes in key order, so
  // agent.framework comes first.
  EXPECT_THAT(cell(row, col::resource_attributes), ::testing::StartsWith(R"(Attributes({"agent.framework": )"));
}

TEST(RoutingTest, ResourceAndScopeMapsAreSharedByTheirRows) {
  // Two records from one resource and scope block.
  auto rows = walk(logs(R"({"severityText":"1"},{"severityText":"2"})"));
  ASSERT_THAT(rows, base::testing::IsOk());
  const auto& list = table_rows(*rows, "a1", OTEL_LOGS);
  ASSERT_EQ(list.size(), 2u);
  for (std::string_view column : {col::resource_attributes, col::scope_attributes}) {
    const auto& first = std::get<Cell::Attributes>(list[0].find(column)->value).map;
    const auto& second = std::get<Cell::Attributes>(list[1].find(column)->value).map;
    // Both rows point to the same map object, not equal copies, so the rows of one block share
    // their resource and scope attributes.
    EXPECT_EQ(first.get(), second.get()) << column;
  }
}

TEST(RoutingTest, TenantFallsBackToTheDefault) {
  // tenant.id is present but empty, which counts as absent.
  const Json root = Json::parse(
      R"({"resourceLogs":[{"resource":{"attributes":[{"key":"velun.agent.id","value":{"stringValue":"a1"}},
          {"key":"tenant.id","value":{"stringValue":""}}]},"scopeLogs":[{"logRecords":[{}]}]}]})");
  for (std::string_view tenant : {"cortex", ""}) {
    auto rows = walk(root, "session.id", std::nullopt, tenant);
    ASSERT_THAT(rows, base::testing::IsOk());
    // Builds, for example, String("cortex"). An empty default gives String(""), so the default is
    // used even when it is empty.
    EXPECT_EQ(cell(table_rows(*rows, "a1", OTEL_LOGS)[0], col::tenant_id), base::quote(tenant).insert(0, "String(") + ")");
  }
}

TEST(RoutingTest, ResourceAndScopeCountsAndErrorsInOrder) {
  // Wraps a resource object in a block with no scopes, so only the resource is read.
  auto block = [](std::string_view resource) {
    return Json::parse(R"({"resourceLogs":[{"resource":)" + std::string(resource) + "}]}");
  };
  // A negative count is refused, while null is taken as no count.
  EXPECT_THAT(walk(block(R"({"droppedAttributesCount":-1})"), "k", agent("a")),
              IsErrorWith("droppedAttributesCount must be an unsigned 32-bit integer"));
  EXPECT_THAT(walk(block(R"({"droppedAttributesCount":null})"), "k", agent("a")), base::testing::IsOk());
  // The attribute list is read before the agent id, and the agent id before the count.
  EXPECT_THAT(walk(block(R"({"attributes":{},"droppedAttributesCount":-1})")),
              IsErrorWith("attributes must be an array"));
  EXPECT_THAT(walk(block(R"({"droppedAttributesCount":-1})")),
              IsErrorWith("OTLP resource is missing non-empty string attribute `velun.agent.id`"));
  // A scope count given as a non-numeric string fails with the integer parser's message.
  EXPECT_THAT(walk(Json::parse(R"({"resourceLogs":[{"scopeLogs":[{"scope":{"droppedAttributesCount":"x"}}]}]})"),
                   "k", agent("a")),
              IsErrorWith(R"(invalid integer string "x": invalid digit found in string)"));
}

TEST(RoutingTest, SessionIdSearchesRecordScopeThenResource) {
  using Entries = std::vector<AttributeMap::Entry>;
  // record has an empty session.id, which the search skips, and a non-empty value under other.
  const AttributeMap record(Entries{{"session.id", ""}, {"other", "r"}});
  const AttributeMap scope(Entries{{"session.id", "from-scope"}});
  const AttributeMap resource(Entries{{"session.id", "from-resource"}, {"other", "x"}});
  const AttributeMap empty;
  // record's empty value falls through to scope, which wins over resource.
  EXPECT_EQ(session_id_in_scope(record, scope, resource, "session.id"), "from-scope");
  EXPECT_EQ(session_id_in_scope(empty, empty, resource, "session.id"), "from-resource");
  // other is found in record first, so resource's x is never reached.
  EXPECT_EQ(session_id_in_scope(record, scope, resource, "other"), "r");
  // An empty or missing key yields nothing at all.
  EXPECT_EQ(session_id_in_scope(record, scope, resource, ""), std::nullopt);
  EXPECT_EQ(session_id_in_scope(record, scope, resource, std::nullopt), std::nullopt);
  EXPECT_EQ(session_id_in_scope(empty, empty, empty, "session.id"), std::nullopt);
}

TEST(RoutingTest, SessionIdReachesTheRows) {
  // The scope carries s-scope; the first record's own value is empty and the second's is s-own.
  const Json root = Json::parse(R"({"resourceLogs":[{"resource":)" + agent_resource("a1") +
                                R"(,"scopeLogs":[{"scope":{"attributes":[{"key":"session.id","value":{"stringValue":"s-scope"}}]},
      "logRecords":[{"attributes":[{"key":"session.id","value":{"stringValue":""}}]},
                    {"attributes":[{"key":"session.id","value":{"stringValue":"s-own"}}]}]}]}]})");
  auto rows = walk(root);
  ASSERT_THAT(rows, base::testing::IsOk());
  const auto& list = table_rows(*rows, "a1", OTEL_LOGS);
  EXPECT_EQ(cell(list[0], col::session_id), R"(String("s-scope"))");
  EXPECT_EQ(cell(list[1], col::session_id), R"(String("s-own"))");
  // With no session key, no row gets a session_id, even though the attributes hold one.
  auto without_key = walk(root, std::nullopt);
  EXPECT_EQ(cell(table_rows(*without_key, "a1", OTEL_LOGS)[1], col::session_id), "null");
}

TEST(RowTest, InsertReplacesAndFindsByName) {
  // Inserting a column that already exists replaces its cell, even with a different cell type, and
  // adds no second entry.
  Row row;
  row.insert(col::span_name, Cell::String{"a"});
  row.insert(col::agent_id, Cell::String{"x"});
  row.insert(col::span_name, Cell::Long{2});
  EXPECT_EQ(row.size(), 2u);
  EXPECT_EQ(cell(row, col::span_name), "Long(2)");
  EXPECT_EQ(cell(row, col::agent_id), R"(String("x"))");
  EXPECT_EQ(row.find(col::tenant_id), nullptr);
}

// ---------------------------------------------------------------------------
// Spans, events and links

// Checks a column of a span's single otel_spans row, or the walk's error.
struct RecordCase {
  std::string_view record;
  std::string_view column;
  std::string_view expected;  // the cell's debug form, "null", or "error:<chain>"
};

// Each case builds its own request. An expected value starting with error: asks for a failed walk
// whose message chain matches the rest (substr(6) drops the prefix). Any other value asks for
// exactly one row in the table.
void check_cases(Json (*wrap)(std::string_view), std::string_view table, std::span<const RecordCase> cases) {
  for (const RecordCase& c : cases) {
    auto rows = walk(wrap(c.record));
    if (c.expected.starts_with("error:")) {
      EXPECT_THAT(rows, IsErrorWith(std::string(c.expected.substr(6)))) << c.record;
      continue;
    }
    ASSERT_TRUE(rows.has_value()) << c.record << ": " << rows.error().full();
    const auto& list = table_rows(*rows, "a1", table);
    ASSERT_EQ(list.size(), 1u) << c.record;
    EXPECT_EQ(cell(list[0], c.column), c.expected) << c.record << " / " << c.column;
  }
}

TEST(SpanRowTest, Columns) {
  // A span with no fields still gets kind UNSPECIFIED and status UNSET. kind may be an enum name,
  // a number or a numeric string, so SPAN_KIND_SERVER, 2 and "2" all give SERVER. duration_ms is
  // end minus start divided by 1,000,000: 3500000 - 1000000 = 2500000 gives 2.5, and an end before
  // the start gives -1.0. A start time of 0 counts as absent, which leaves out start_time,
  // event_time and duration_ms. flags 4294967296 is 2^32, one past the largest unsigned 32-bit
  // value.
  const RecordCase cases[] = {
      {R"({})", col::span_kind, R"(String("UNSPECIFIED"))"},
      {R"({})", col::status_code, R"(String("UNSET"))"},
      {R"({"kind":"SPAN_KIND_SERVER"})", col::span_kind, R"(String("SERVER"))"},
      {R"({"kind":2})", col::span_kind, R"(String("SERVER"))"},
      {R"({"kind":"2"})", col::span_kind, R"(String("SERVER"))"},
      {R"({"kind":6})", col::span_kind, "error:unknown span kind 6"},
      {R"({"kind":null})", col::span_kind, "error:expected an integer string or number"},
      {R"({"status":{}})", col::status_code, R"(String("UNSET"))"},
      {R"({"status":"x"})", col::status_code, R"(String("UNSET"))"},
      {R"({"status":{"code":"STATUS_CODE_ERROR","message":"boom"}})", col::status_code, R"(String("ERROR"))"},
      {R"({"status":{"code":"STATUS_CODE_ERROR","message":"boom"}})", col::status_message, R"(String("boom"))"},
      {R"({"status":{"code":null}})", col::status_code, "error:expected an integer string or number"},
      {R"({"status":{"code":3}})", col::status_code, "error:unknown status code 3"},
      {R"({"startTimeUnixNano":"2000000","endTimeUnixNano":"1000000"})", col::duration_ms, "Double(-1.0)"},
      {R"({"startTimeUnixNano":"1000000","endTimeUnixNano":"3500000"})", col::duration_ms, "Double(2.5)"},
      {R"({"startTimeUnixNano":"0","endTimeUnixNano":"3500000"})", col::duration_ms, "null"},
      {R"({"startTimeUnixNano":"0"})", col::event_time, "null"},
      {R"({"startTimeUnixNano":"0"})", col::start_time, "null"},
      {R"({"startTimeUnixNano":"7"})", col::event_time, "Timestamp(7)"},
      {R"({"endTimeUnixNano":"x"})", col::end_time, R"(error:invalid integer string "x": invalid digit found in string)"},
      {R"({"flags":4294967296})", col::flags, "error:flags must be an unsigned 32-bit integer"},
      {R"({"flags":"257"})", col::flags, "Long(257)"},
      {R"({"droppedEventsCount":-1})", col::flags, "error:droppedEventsCount must be an unsigned 32-bit integer"},
      {R"({"droppedLinksCount":2})", col::dropped_links_count, "Long(2)"},
      {R"({"traceId":"ABCDEF00000000000000000000000001"})", col::trace_id, R"(String("abcdef00000000000000000000000001"))"},
      {R"({"traceId":"abc"})", col::trace_id, "error:span must contain 32 non-zero hexadecimal characters"},
      {R"({"spanId":"0000000000000001"})", col::span_id, R"(String("0000000000000001"))"},
      {R"({"spanId":"00000000000000001"})", col::span_id, "error:span must contain 16 non-zero hexadecimal characters"},
      {R"({"parentSpanId":""})", col::parent_span_id, "null"},
      {R"({"parentSpanId":"12"})", col::parent_span_id,
       "error:span parentSpanId must contain 16 non-zero hexadecimal characters"},
      {R"({"traceState":"k=v","name":"n"})", col::trace_state, R"(String("k=v"))"},
      {R"({"name":""})", col::span_name, "null"},
      {R"({"attributes":[{"key":"b","value":{"intValue":"2"}},{"key":"a","value":{"boolValue":true}}]})",
       col::span_attributes, R"(Attributes({"a": "true", "b": "2"}))"},
      {R"({})", col::span_attributes, "Attributes({})"},
      {R"({"events":5})", col::span_name, "error:events must be an array"},
      {R"({"links":{}})", col::span_name, "error:links must be an array"},
      {R"("not an object")", col::span_kind, R"(String("UNSPECIFIED"))"},
  };
  // Ids are lowercased and must have the right length: 32 hex characters for traceId and 16 for
  // spanId. An empty parentSpanId and an empty name are left out, attributes come out sorted by
  // key, and a record that is not an object still yields a row with the defaults.
  check_cases(spans, OTEL_SPANS, cases);
}

TEST(SpanRowTest, EventsAndLinksFollowTheirSpan) {
  // The first span carries ids, a start time and a session id, and its events and links take the
  // trace id, span id and session_id from that span. The second span has only a span id and one
  // empty link.
  const Json root = spans(R"(
    {"traceId":"5b8efff798038103d269b633813fc60c","spanId":"eee19b7ec3c1b174","startTimeUnixNano":"100",
     "attributes":[{"key":"session.id","value":{"stringValue":"S1"}}],
     "events":[{"timeUnixNano":"150","name":"e1","droppedAttributesCount":1,
                "traceId":"ffffffffffffffffffffffffffffffff",
                "attributes":[{"key":"session.id","value":{"stringValue":"ignored"}}]},
               {"name":"e2"}],
     "links":[{"traceId":"00000000000000000000000000000000","spanId":"1111111111111111","traceState":"t",
               "flags":1,"attributes":[{"key":"x","value":{"stringValue":"y"}}]}]},
    {"spanId":"eee19b7ec3c1b175","links":[{}]})");
  auto rows = walk(root);
  ASSERT_THAT(rows, base::testing::IsOk());
  // Each table gets two rows: the first span's two events, one link from each span, and the two
  // spans themselves.
  EXPECT_THAT(layout(*rows), ElementsAre("a1/otel_span_events:2", "a1/otel_span_links:2", "a1/otel_spans:2"));

  const auto& events = table_rows(*rows, "a1", OTEL_SPAN_EVENTS);
  EXPECT_EQ(cell(events[0], col::trace_id), R"(String("5b8efff798038103d269b633813fc60c"))");
  EXPECT_EQ(cell(events[0], col::span_id), R"(String("eee19b7ec3c1b174"))");
  EXPECT_EQ(cell(events[0], col::event_time), "Timestamp(150)");
  EXPECT_EQ(cell(events[0], col::event_name), R"(String("e1"))");
  EXPECT_EQ(cell(events[0], col::dropped_attributes_count), "Long(1)");
  EXPECT_EQ(cell(events[0], col::session_id), R"(String("S1"))");
  // The event's own session.id attribute stays in event_attributes but does not become its
  // session_id, and its own traceId field was not used for trace_id.
  EXPECT_EQ(cell(events[0], col::event_attributes), R"(Attributes({"session.id": "ignored"}))");
  // e2 has no time of its own, and its event_time is not taken from the span.
  EXPECT_EQ(cell(events[1], col::event_time), "null");
  EXPECT_EQ(cell(events[1], col::event_attributes), "Attributes({})");

  const auto& links = table_rows(*rows, "a1", OTEL_SPAN_LINKS);
  // Links have no time field here, so event_time is the span's start time, 100.
  EXPECT_EQ(cell(links[0], col::event_time), "Timestamp(100)");
  EXPECT_EQ(cell(links[0], col::linked_trace_id), "null");
  EXPECT_EQ(cell(links[0], col::linked_span_id), R"(String("1111111111111111"))");
  EXPECT_EQ(cell(links[0], col::trace_state), R"(String("t"))");
  EXPECT_EQ(cell(links[0], col::flags), "Long(1)");
  EXPECT_EQ(cell(links[0], col::session_id), R"(String("S1"))");
  EXPECT_EQ(cell(links[0], col::link_attributes), R"(Attributes({"x": "y"}))");
  // The second span has no start time and no trace id.
  EXPECT_EQ(cell(links[1], col::event_time), "null");
  EXPECT_EQ(cell(links[1], col::trace_id), "null");
  EXPECT_EQ(cell(links[1], col::span_id), R"(String("eee19b7ec3c1b175"))");
}

TEST(SpanRowTest, BadLinkIdRejectsThePayload) {
  // A malformed link id, or a bad count in an event, fails the whole walk, unlike an unreadable
  // exemplar, which is skipped with a warning.
  EXPECT_THAT(walk(spans(R"({"links":[{"traceId":"123456789012345678901234567890"}]})")),
              IsErrorWith("span link must contain 32 non-zero hexadecimal characters"));
  EXPECT_THAT(walk(spans(R"({"events":[{"droppedAttributesCount":-2}]})")),
              IsErrorWith("droppedAttributesCount must be an unsigned 32-bit integer"));
}

// ---------------------------------------------------------------------------
// Logs

TEST(LogRowTest, Columns) {
  // event_time comes from timeUnixNano only; observedTimeUnixNano fills observed_time and nothing
  // else. severityNumber may be an enum name (SEVERITY_NUMBER_WARN2 gives 14), a number or a
  // numeric string, and must lie in 0 through 24. body holds a string value as it is and any other
  // kind as the JSON text of the inner value, while body_json keeps the whole AnyValue; an
  // intValue of "07" is written as 7. An empty body object leaves body_json out, a null inner
  // value leaves body_type out, and a body that is not an object is refused.
  const RecordCase cases[] = {
      {R"({"observedTimeUnixNano":"9"})", col::observed_time, "Timestamp(9)"},
      {R"({"observedTimeUnixNano":"9"})", col::event_time, "null"},
      {R"({"timeUnixNano":"8","observedTimeUnixNano":"9"})", col::event_time, "Timestamp(8)"},
      {R"({"severityNumber":"SEVERITY_NUMBER_WARN2"})", col::severity_number, "Long(14)"},
      {R"({"severityNumber":10})", col::severity_number, "Long(10)"},
      {R"({"severityNumber":"24"})", col::severity_number, "Long(24)"},
      {R"({})", col::severity_number, "null"},
      {R"({"severityNumber":25})", col::severity_number,
       "error:severityNumber must be an OTLP severity number from 0 through 24"},
      {R"({"severityNumber":-1})", col::severity_number,
       "error:severityNumber must be an OTLP severity number from 0 through 24"},
      {R"({"severityNumber":null})", col::severity_number, "error:expected an integer string or number"},
      {R"({"severityNumber":"SEVERITY_NUMBER_LOUD"})", col::severity_number,
       R"(error:unknown enum value "SEVERITY_NUMBER_LOUD")"},
      {R"({"severityText":"INFO","eventName":"ev"})", col::event_name, R"(String("ev"))"},
      {R"({"traceId":"5B8EFFF798038103D269B633813FC60C"})", col::trace_id, R"(String("5b8efff798038103d269b633813fc60c"))"},
      {R"({"traceId":"5B8E"})", col::trace_id, "error:log traceId must contain 32 non-zero hexadecimal characters"},
      {R"({"spanId":"5B8E"})", col::span_id, "error:log spanId must contain 16 non-zero hexadecimal characters"},
      {R"({"body":{"stringValue":"hello"}})", col::body, R"(String("hello"))"},
      {R"({"body":{"stringValue":"hello"}})", col::body_type, R"(String("string"))"},
      {R"({"body":{"stringValue":"hello"}})", col::body_json, R"(String("{\"stringValue\":\"hello\"}"))"},
      {R"({"body":{"kvlistValue":{"values":[]}}})", col::body, R"(String("{\"values\":[]}"))"},
      {R"({"body":{"kvlistValue":{"values":[]}}})", col::body_type, R"(String("kvlist"))"},
      {R"({"body":{"kvlistValue":{"values":[]}}})", col::body_json, R"(String("{\"kvlistValue\":{\"values\":[]}}"))"},
      {R"({"body":{"intValue":"07"}})", col::body, R"(String("7"))"},
      {R"({"body":{"intValue":"07"}})", col::body_type, R"(String("int"))"},
      {R"({"body":{"doubleValue":2}})", col::body_type, R"(String("double"))"},
      {R"({"body":{"boolValue":true}})", col::body_type, R"(String("bool"))"},
      {R"({"body":{"bytesValue":"AQ=="}})", col::body_type, R"(String("bytes"))"},
      {R"({"body":{"arrayValue":{}}})", col::body_type, R"(String("array"))"},
      {R"({"body":null})", col::body, "null"},
      {R"({"body":{}})", col::body_json, "null"},
      {R"({"body":{"stringValue":null}})", col::body_type, "null"},
      {R"({"body":"text"})", col::body, "error:OTLP AnyValue must be an object"},
      {R"({"flags":1,"droppedAttributesCount":"2"})", col::dropped_attributes_count, "Long(2)"},
      {R"({"flags":-1})", col::flags, "error:flags must be an unsigned 32-bit integer"},
      {R"({"attributes":[{"key":"a","value":{"doubleValue":"x"}}]})", col::log_attributes,
       R"(error:invalid double string "x": invalid float literal)"},
  };
  // Attribute values are parsed too, so a doubleValue string that is not a number fails the walk.
  check_cases(logs, OTEL_LOGS, cases);
}

TEST(LogRowTest, DeeplyNestedBodyIsWrittenWithoutExhaustingTheStack) {
  // Deep enough to overflow any thread stack if written recursively.
  constexpr size_t kDepth = 300000;
  // 300000 opening brackets followed by as many closing ones form an array nested 300000 deep,
  // parsed by Json::parse and then written back out as the body.
  std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
  const Row row = only_row(logs(R"({"body":{"arrayValue":{"values":)" + nested + "}}}"), OTEL_LOGS);
  const Cell* body = row.find(col::body);
  ASSERT_NE(body, nullptr);
  // The body is the inner arrayValue as JSON text, which reproduces the nesting exactly.
  EXPECT_EQ(std::get<Cell::String>(body->value).value, R"({"values":)" + nested + "}");
}

// ---------------------------------------------------------------------------
// Metrics

struct Captured {
  // rows holds the walk's result, and warnings holds everything written to stderr during the walk.
  base::Result<RoutedRows> rows;
  std::string warnings;
};

// Captures stderr around the walk. No HeldWarnings is live here, so print_warning writes each
// warning straight to stderr.
Captured walk_capturing(const Json& root) {
  ::testing::internal::CaptureStderr();
  auto rows = walk(root);
  return {std::move(rows), ::testing::internal::GetCapturedStderr()};
}

TEST(MetricRowTest, PointColumns) {
  // A gauge ignores aggregationTemporality and isMonotonic even when their values would be invalid
  // (9 and 3), leaving both columns out; a sum with neither gives UNSPECIFIED and false. flags 1
  // marks a point with no recorded value, so point_type becomes no_recorded_value and value is
  // left out even when asDouble is given. A point without flags 1 must hold a value. Histograms
  // and summaries keep the whole point as value_json.
  const RecordCase cases[] = {
      {R"({"name":"g","gauge":{"dataPoints":[{"asDouble":2.5,"timeUnixNano":"1700000000000000000"}]}})", col::value,
       "Double(2.5)"},
      {R"({"name":"g","gauge":{"dataPoints":[{"asDouble":2.5}]}})", col::point_type, R"(String("double"))"},
      {R"({"name":"g","gauge":{"dataPoints":[{"asDouble":2.5}]}})", col::int_value, "null"},
      {R"({"name":"g","gauge":{"aggregationTemporality":9,"isMonotonic":3,"dataPoints":[{"asDouble":2.5}]}})",
       col::aggregation_temporality, "null"},
      {R"({"name":"g","gauge":{"dataPoints":[{"asDouble":2.5}]}})", col::is_monotonic, "null"},
      {R"({"gauge":{"dataPoints":[{"asDouble":1,"timeUnixNano":"3","startTimeUnixNano":"2"}]}})", col::start_time,
       "Timestamp(2)"},
      {R"({"gauge":{"dataPoints":[{"asDouble":1,"timeUnixNano":"3"}]}})", col::event_time, "Timestamp(3)"},
      {R"({"sum":{"dataPoints":[{"asInt":"42"}]}})", col::int_value, "Long(42)"},
      {R"({"sum":{"dataPoints":[{"asInt":"42"}]}})", col::point_type, R"(String("int"))"},
      {R"({"sum":{"dataPoints":[{"asInt":"42"}]}})", col::aggregation_temporality, R"(String("UNSPECIFIED"))"},
      {R"({"sum":{"dataPoints":[{"asInt":"42"}]}})", col::is_monotonic, "Boolean(false)"},
      {R"({"sum":{"isMonotonic":true,"aggregationTemporality":"AGGREGATION_TEMPORALITY_CUMULATIVE",
                  "dataPoints":[{"asInt":1}]}})", col::aggregation_temporality, R"(String("CUMULATIVE"))"},
      {R"({"sum":{"isMonotonic":true,"dataPoints":[{"asInt":1}]}})", col::is_monotonic, "Boolean(true)"},
      {R"({"sum":{"isMonotonic":null,"dataPoints":[]}})", col::is_monotonic, "error:isMonotonic must be a boolean"},
      {R"({"sum":{"aggregationTemporality":3,"dataPoints":[]}})", col::is_monotonic,
       "error:unknown aggregation temporality 3"},
      {R"({"gauge":{"dataPoints":[{"flags":1}]}})", col::point_type, R"(String("no_recorded_value"))"},
      {R"({"gauge":{"dataPoints":[{"flags":1}]}})", col::flags, "Long(1)"},
      {R"({"gauge":{"dataPoints":[{"flags":1,"asDouble":4}]}})", col::value, "null"},
      {R"({"gauge":{"dataPoints":[{"flags":0}]}})", col::value,
       "error:metric point value is required unless NO_RECORDED_VALUE is set"},
      {R"({"histogram":{"dataPoints":[{"count":"2","bucketCounts":["1","1"]}]}})", col::point_type,
       R"(String("histogram"))"},
      {R"({"histogram":{"dataPoints":[{"count":"2","bucketCounts":["1","1"]}]}})", col::value_json,
       R"(String("{\"bucketCounts\":[\"1\",\"1\"],\"count\":\"2\"}"))"},
      {R"({"histogram":{"dataPoints":[{"flags":1}]}})", col::point_type, R"(String("no_recorded_value"))"},
      {R"({"histogram":{"dataPoints":[{}]}})", col::aggregation_temporality, R"(String("UNSPECIFIED"))"},
      {R"({"exponentialHistogram":{"dataPoints":[{}]}})", col::metric_type, R"(String("exponential_histogram"))"},
      {R"({"summary":{"dataPoints":[{}]}})", col::point_type, R"(String("summary"))"},
      {R"({"summary":{"dataPoints":[{}]}})", col::aggregation_temporality, "null"},
      {R"({"gauge":{"dataPoints":[{"asDouble":1}]},"sum":{}})", col::value,
       "error:metric sets multiple OTLP data oneof arms: gauge and sum"},
      {R"({"histogram":{"dataPoints":[{}]},"summary":[],"gauge":null})", col::value,
       "error:metric sets multiple OTLP data oneof arms: histogram and summary"},
      {R"({"gauge":{"dataPoints":[{"asDouble":1}]},"sum":null})", col::metric_type, R"(String("gauge"))"},
      {R"({"name":"m","description":"d","unit":"1","gauge":{"dataPoints":[{"asDouble":1}]}})", col::metric_unit,
       R"(String("1"))"},
      {R"({"gauge":{"dataPoints":{}}})", col::value, "error:dataPoints must be an array"},
      {R"({"gauge":{"dataPoints":[{"asDouble":1,"exemplars":{}}]}})", col::value, "error:exemplars must be an array"},
      {R"({"gauge":{"dataPoints":[{"asDouble":1,"exemplars":null}]}})", col::trace_id, "null"},
      {R"({"gauge":{"dataPoints":[{"asDouble":1,"flags":-1}]}})", col::value,
       "error:flags must be an unsigned 32-bit integer"},
      {R"({"metadata":[],"gauge":{"dataPoints":[{"asDouble":1}]}})", col::value_json,
       R"(String("{\"data_point\":{\"asDouble\":1},\"metric_metadata\":[]}"))"},
      {R"({"metadata":null,"gauge":{"dataPoints":[{"asDouble":1}]}})", col::value_json,
       R"(String("{\"data_point\":{\"asDouble\":1},\"metric_metadata\":null}"))"},
      {R"({"gauge":{"dataPoints":[{"asDouble":1.0}]}})", col::value_json, R"(String("{\"asDouble\":1.0}"))"},
      {R"({"gauge":{"dataPoints":[{"asDouble":1,"attributes":[{"key":"k","value":{"stringValue":"v"}}]}]}})",
       col::point_attributes, R"(Attributes({"k": "v"}))"},
  };
  // An arm set to null does not count, but an arm set to any other value, such as summary:[],
  // does, so two such arms are refused by name. When the metric has metadata, even null,
  // value_json wraps the point as data_point beside metric_metadata. A double is kept as written,
  // so 1.0 stays 1.0.
  check_cases(metrics, OTEL_METRIC_POINTS, cases);
}

TEST(MetricRowTest, MetricsWithoutAUsableArmAreSkippedWithAWarning) {
  // Four metrics: one with no arm, one whose gauge is an array, one whose summary is a number and
  // whose name holds a quote, and one good gauge.
  Captured c = walk_capturing(metrics(R"({"name":"cpu"},{"gauge":[]},{"name":"q\"","summary":5},
                                         {"name":"ok","gauge":{"dataPoints":[{"asDouble":1}]}})"));
  ASSERT_THAT(c.rows, base::testing::IsOk());
  EXPECT_THAT(layout(*c.rows), ElementsAre("a1/otel_metric_points:1"));
  // Only the good metric yields a row. Each skipped metric gets a warning line with its quoted
  // name, or <unnamed>, in payload order.
  EXPECT_EQ(c.warnings,
            "warning: skipping metric \"cpu\"; it sets no recognized OTLP data arm\n"
            "warning: skipping metric \"<unnamed>\"; its gauge arm is not an object\n"
            "warning: skipping metric \"q\\\"\"; its summary arm is not an object\n");
}

TEST(MetricRowTest, UnreadableExemplarsAreSkippedWithAWarning) {
  // One point with four exemplars: the first has no value, the second a short traceId, the third
  // full ids and an int value, and the fourth a span id alone.
  Captured c = walk_capturing(metrics(R"({"name":"m","sum":{"dataPoints":[{"asInt":"1",
      "attributes":[{"key":"session.id","value":{"stringValue":"S"}}],
      "exemplars":[
        {"timeUnixNano":"5"},
        {"traceId":"abc","asDouble":1},
        {"traceId":"5b8efff798038103d269b633813fc60c","spanId":"eee19b7ec3c1b174","asInt":7,"timeUnixNano":"6",
         "filteredAttributes":[{"key":"f","value":{"stringValue":"g"}}]},
        {"spanId":"1111111111111111","asDouble":0.5}]}]}})"));
  ASSERT_THAT(c.rows, base::testing::IsOk());
  // Each of the two unreadable exemplars is skipped with a warning, and the walk still succeeds.
  EXPECT_EQ(c.warnings,
            "warning: skipping unreadable exemplar; the metric point and the rest of the payload are kept: "
            "metric exemplar value is required unless NO_RECORDED_VALUE is set\n"
            "warning: skipping unreadable exemplar; the metric point and the rest of the payload are kept: "
            "metric exemplar traceId must contain 32 non-zero hexadecimal characters\n");
  const auto& points = table_rows(*c.rows, "a1", OTEL_METRIC_POINTS);
  ASSERT_EQ(points.size(), 1u);
  // The point's ids come from the first exemplar with a usable id.
  EXPECT_EQ(cell(points[0], col::trace_id), R"(String("5b8efff798038103d269b633813fc60c"))");
  EXPECT_EQ(cell(points[0], col::span_id), R"(String("eee19b7ec3c1b174"))");

  // The two readable exemplars become rows of their own, taking metric_name and metric_type from
  // the metric and session_id from the point's attributes. value_json is the exemplar object with
  // its keys sorted.
  const auto& exemplars = table_rows(*c.rows, "a1", OTEL_METRIC_EXEMPLARS);
  ASSERT_EQ(exemplars.size(), 2u);
  EXPECT_EQ(cell(exemplars[0], col::metric_name), R"(String("m"))");
  EXPECT_EQ(cell(exemplars[0], col::metric_type), R"(String("sum"))");
  EXPECT_EQ(cell(exemplars[0], col::int_value), "Long(7)");
  EXPECT_EQ(cell(exemplars[0], col::event_time), "Timestamp(6)");
  EXPECT_EQ(cell(exemplars[0], col::session_id), R"(String("S"))");
  EXPECT_EQ(cell(exemplars[0], col::filtered_attributes), R"(Attributes({"f": "g"}))");
  EXPECT_EQ(cell(exemplars[0], col::value_json),
            R"(String("{\"asInt\":7,\"filteredAttributes\":[{\"key\":\"f\",\"value\":{\"stringValue\":\"g\"}}],\"spanId\":\"eee19b7ec3c1b174\",\"timeUnixNano\":\"6\",\"traceId\":\"5b8efff798038103d269b633813fc60c\"}"))");
  // An asDouble exemplar fills value; with no traceId, that column is left out, and
  // filtered_attributes is an empty map.
  EXPECT_EQ(cell(exemplars[1], col::value), "Double(0.5)");
  EXPECT_EQ(cell(exemplars[1], col::trace_id), "null");
  EXPECT_EQ(cell(exemplars[1], col::filtered_attributes), "Attributes({})");
}

TEST(RowBudgetTest, ARequestPastTheBudgetIsRefusedWhateverItsRowsAre) {
  // Each request yields exactly four rows; the last is of the kind named.
  const struct {
    std::string_view last_row;
    Json request;
  } cases[] = {
      {"span", spans("{},{},{},{}")},
      {"span event", spans(R"({"events":[{},{},{}]})")},
      {"span link", spans(R"({},{"events":[{}],"links":[{}]})")},
      {"log record", logs("{},{},{},{}")},
      {"metric point", metrics(R"({"name":"m","gauge":{"dataPoints":[{"asInt":"1"},{"asInt":"2"},{"asInt":"3"},
          {"asInt":"4"}]}})")},
      {"metric exemplar", metrics(R"({"name":"m","gauge":{"dataPoints":[{"asInt":"1","exemplars":[
          {"asInt":"1"},{"asInt":"2"},{"asInt":"3"}]}]}})")},
  };
  // A budget of 4 admits the four rows, but a budget of 3 refuses the fourth in both outputs, and
  // the routed output's error carries RowBudgetExceeded with the limit, 3. The inner braces end
  // budget(4) before budget(3) is made, so only one budget is live at a time. The count covers
  // every table: the span link case is two spans, one event and one link.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_row);
    {
      const RowBudget budget(4);
      EXPECT_THAT(walk(c.request), base::testing::IsOk());
      EXPECT_THAT(parse_otlp_routed(c.request, "cortex", kIngest, "session.id", std::nullopt), base::testing::IsOk());
    }
    const RowBudget budget(3);
    auto rows = walk(c.request);
    EXPECT_THAT(rows, IsErrorWith("OTLP payload yields more than 3 rows"));
    auto batches = parse_otlp_routed(c.request, "cortex", kIngest, "session.id", std::nullopt);
    ASSERT_FALSE(batches.has_value());
    const RowBudgetExceeded* exceeded = batches.error().find<RowBudgetExceeded>();
    ASSERT_NE(exceeded, nullptr);
    EXPECT_EQ(exceeded->rows, 3u);
  }
  // Without a budget, and once the one set has ended, nothing is refused.
  EXPECT_THAT(walk(spans("{},{},{},{}")), base::testing::IsOk());
}

TEST(MetricRowTest, PointIdsMayComeFromASpanIdAlone) {
  // An exemplar with only a span id gives the point that span id and no trace id.
  const Row row = only_row(
      metrics(R"({"gauge":{"dataPoints":[{"asDouble":1,"exemplars":[{"spanId":"2222222222222222","asDouble":1}]}]}})"),
      OTEL_METRIC_POINTS);
  EXPECT_EQ(cell(row, col::trace_id), "null");
  EXPECT_EQ(cell(row, col::span_id), R"(String("2222222222222222"))");
}

// ---------------------------------------------------------------------------
// The public OTLP/JSON examples

// The examples live outside the repository; VELUN_OTLP_EXAMPLES may point elsewhere.
std::string examples_dir() {
  // An unset or empty variable falls back to VELUN_SHARED_DIR/otlp-examples.
  const char* dir = std::getenv("VELUN_OTLP_EXAMPLES");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(VELUN_SHARED_DIR) + "/otlp-examples";
}

class ExamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only trace.json decides whether these tests run.
    if (!std::filesystem::is_regular_file(examples_dir() + "/trace.json")) {
      GTEST_SKIP() << "public OTLP examples not found in " << examples_dir();
    }
  }
};

Json example(std::string_view name) {
  // Reads the whole file into a string and parses it with nlohmann.
  std::ifstream in(examples_dir() + "/" + std::string(name));
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

TEST_F(ExamplesTest, WithoutAnAgentTheyNameNone) {
  // None of the public examples carries velun.agent.id, so each one is refused when no agent is
  // given.
  for (std::string_view name : {"trace.json", "logs.json", "metrics.json", "events.json"}) {
    EXPECT_THAT(walk(example(name)),
                IsErrorWith("OTLP resource is missing non-empty string attribute `velun.agent.id`"))
        << name;
  }
}

TEST_F(ExamplesTest, TraceRoutesOneSpan) {
  // Passing agent-1 routes the example. The tenant stays the default, cortex, because the example
  // has no tenant.id.
  auto rows = walk(example("trace.json"), "session.id", agent("agent-1"));
  ASSERT_THAT(rows, base::testing::IsOk());
  EXPECT_THAT(layout(*rows), ElementsAre("agent-1/otel_spans:1"));
  const Row& span = table_rows(*rows, "agent-1", OTEL_SPANS)[0];
  const std::pair<std::string_view, std::string_view> expected[] = {
      {col::tenant_id, R"(String("cortex"))"},
      {col::agent_id, R"(String("agent-1"))"},
      {col::service_name, R"(String("my.service"))"},
      {col::resource_attributes, R"(Attributes({"service.name": "my.service"}))"},
      {col::scope_name, R"(String("my.library"))"},
      {col::scope_version, R"(String("1.0.0"))"},
      {col::scope_attributes, R"(Attributes({"my.scope.attribute": "some scope attribute"}))"},
      {col::trace_id, R"(String("5b8efff798038103d269b633813fc60c"))"},
      {col::span_id, R"(String("eee19b7ec3c1b174"))"},
      {col::parent_span_id, R"(String("eee19b7ec3c1b173"))"},
      {col::span_name, R"(String("I'm a server span"))"},
      {col::span_kind, R"(String("SERVER"))"},
      {col::status_code, R"(String("UNSET"))"},
      {col::event_time, "Timestamp(1544712660000000000)"},
      {col::start_time, "Timestamp(1544712660000000000)"},
      {col::end_time, "Timestamp(1544712661000000000)"},
      {col::duration_ms, "Double(1000.0)"},
      {col::span_attributes, R"(Attributes({"my.span.attr": "some value"}))"},
      {col::session_id, "null"},
  };
  // duration_ms of 1000.0 follows from the gap between end and start: 1544712661000000000 -
  // 1544712660000000000 = 1000000000, divided by 1,000,000.
  for (const auto& [column, value] : expected) EXPECT_EQ(cell(span, column), value) << column;
}

TEST_F(ExamplesTest, LogsRouteOneLogWithEveryAttributeKind) {
  auto rows = walk(example("logs.json"), "session.id", agent("agent-1"));
  ASSERT_THAT(rows, base::testing::IsOk());
  EXPECT_THAT(layout(*rows), ElementsAre("agent-1/otel_logs:1"));
  const Row& log = table_rows(*rows, "agent-1", OTEL_LOGS)[0];
  EXPECT_EQ(cell(log, col::severity_number), "Long(10)");
  EXPECT_EQ(cell(log, col::severity_text), R"(String("Information"))");
  EXPECT_EQ(cell(log, col::body), R"(String("Example log record"))");
  EXPECT_EQ(cell(log, col::body_type), R"(String("string"))");
  EXPECT_EQ(cell(log, col::event_time), "Timestamp(1544712660300000000)");
  EXPECT_EQ(cell(log, col::observed_time), "Timestamp(1544712660300000000)");
  EXPECT_EQ(cell(log, col::trace_id), R"(String("5b8efff798038103d269b633813fc60c"))");
  // Every attribute kind is kept as text: scalars as their plain value, and arrays and maps as the
  // JSON of the inner value, with keys sorted.
  EXPECT_EQ(cell(log, col::log_attributes),
            R"(Attributes({"array.attribute": "{\"values\":[{\"stringValue\":\"many\"},{\"stringValue\":\"values\"}]}", )"
            R"("boolean.attribute": "true", "double.attribute": "637.704", "int.attribute": "10", )"
            R"("map.attribute": "{\"values\":[{\"key\":\"some.map.key\",\"value\":{\"stringValue\":\"some value\"}}]}", )"
            R"("string.attribute": "some string"}))");
}

TEST_F(ExamplesTest, EventsRouteAnEventLogWithAKvlistBody) {
  auto rows = walk(example("events.json"), "session.id", agent("agent-1"));
  ASSERT_THAT(rows, base::testing::IsOk());
  EXPECT_THAT(layout(*rows), ElementsAre("agent-1/otel_logs:1"));
  const Row& log = table_rows(*rows, "agent-1", OTEL_LOGS)[0];
  EXPECT_EQ(cell(log, col::event_name), R"(String("browser.page_view"))");
  EXPECT_EQ(cell(log, col::severity_number), "Long(9)");
  EXPECT_EQ(cell(log, col::body_type), R"(String("kvlist"))");
  // For a kvlist body, body is the JSON of the kvlist's values, and body_json is the whole
  // AnyValue.
  EXPECT_THAT(cell(log, col::body), ::testing::StartsWith(R"(String("{\"values\":[{\"key\":\"type\")"));
  EXPECT_THAT(cell(log, col::body_json), ::testing::StartsWith(R"(String("{\"kvlistValue\":{\"values\":[)"));
  EXPECT_EQ(cell(log, col::trace_id), "null");
}

TEST_F(ExamplesTest, MetricsRouteOnePointPerMetric) {
  auto rows = walk(example("metrics.json"), "session.id", agent("agent-1"));
  ASSERT_THAT(rows, base::testing::IsOk());
  EXPECT_THAT(layout(*rows), ElementsAre("agent-1/otel_metric_points:4"));
  const auto& points = table_rows(*rows, "agent-1", OTEL_METRIC_POINTS);
  // One row per metric, in payload order. The sum is DELTA and monotonic, the gauge has neither
  // column, and the two histograms have a temporality but no numeric value.
  const std::string_view types[][5] = {
      // metric_type, point_type, temporality, monotonic, value
      {R"(String("sum"))", R"(String("double"))", R"(String("DELTA"))", "Boolean(true)", "Double(5.0)"},
      {R"(String("gauge"))", R"(String("double"))", "null", "null", "Double(10.0)"},
      {R"(String("histogram"))", R"(String("histogram"))", R"(String("DELTA"))", "null", "null"},
      {R"(String("exponential_histogram"))", R"(String("exponential_histogram"))", R"(String("DELTA"))", "null",
       "null"},
  };
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(cell(points[i], col::metric_type), types[i][0]) << i;
    EXPECT_EQ(cell(points[i], col::point_type), types[i][1]) << i;
    EXPECT_EQ(cell(points[i], col::aggregation_temporality), types[i][2]) << i;
    EXPECT_EQ(cell(points[i], col::is_monotonic), types[i][3]) << i;
    EXPECT_EQ(cell(points[i], col::value), types[i][4]) << i;
  }
  EXPECT_EQ(cell(points[0], col::metric_name), R"(String("my.counter"))");
  EXPECT_EQ(cell(points[0], col::metric_description), R"(String("I am a Counter"))");
  // A histogram point has no value column; its whole data point, with keys sorted, goes to
  // value_json.
  EXPECT_EQ(cell(points[2], col::value_json),
            R"(String("{\"attributes\":[{\"key\":\"my.histogram.attr\",\"value\":{\"stringValue\":\"some value\"}}],)"
            R"(\"bucketCounts\":[\"1\",\"1\"],\"count\":\"2\",\"explicitBounds\":[1],\"max\":2,\"min\":0,)"
            R"(\"startTimeUnixNano\":\"1544712660300000000\",\"sum\":2,\"timeUnixNano\":\"1544712660300000000\"}"))");
}

}  // namespace
}  // namespace velun
