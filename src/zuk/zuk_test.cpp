#include "src/zuk/zuk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "base/text.h"
#include "iceberg/arrow_schema.h"

namespace velun {
namespace {

using base::testing::FailsWithMessage;

std::string refusal(std::string_view quoted) {
  return fmt::format(
      "velun.agent.id must be 1..=250 ASCII bytes from [A-Za-z0-9_-], may not start or end with '_' or '-', "
      "and may not use a reserved namespace name, got {}",
      quoted);
}

TEST(AgentIdTest, AcceptsValidIdsVerbatim) {
  const std::string longest(250, 'a');
  const std::string_view accepted[] = {"a",     "a-b",        "a_b",         "A9",         "9a",
                                       "sys1",  "systems",    "table",       "information_schemas",
                                       "velun", "velunagent", "quarn-tools", "harbex-x1",  "my-velun-agent",
                                       "Agent-7", longest};
  for (std::string_view text : accepted) {
    auto id = AgentId::try_from(text);
    ASSERT_TRUE(id.has_value()) << text << ": " << id.error().full();
    EXPECT_EQ(id->as_str(), text);
  }
}

TEST(AgentIdTest, RefusesEveryBrokenRuleWithTheOneDeterministicError) {
  const std::string too_long(251, 'a');
  const std::string_view refused[] = {"",       too_long, "-a",     "a-",    "_a",      "a_",
                                      "-",      "_",      "a.b",    "caf\xc3\xa9", "a b",  "SYS",
                                      "System", "TABLES", "Information_Schema", "Velun-agent",
                                      "VELUN_agent", "Quarn_tools", "harbex_x1", "velun_", "a/b"};
  for (std::string_view text : refused) {
    auto id = AgentId::try_from(text);
    ASSERT_FALSE(id.has_value()) << text;
    EXPECT_EQ(id.error().message(), refusal(base::quote(text))) << text;
    EXPECT_EQ(id.error().cause(), nullptr);
    EXPECT_TRUE(is_deterministic_ingest_error(id.error())) << text;
  }
}

TEST(AgentIdTest, RefusalQuotesTheGivenText) {
  EXPECT_THAT(AgentId::try_from(""), FailsWithMessage(refusal(R"("")")));
  EXPECT_THAT(AgentId::try_from("a\"b"), FailsWithMessage(refusal(R"("a\"b")")));
  EXPECT_THAT(AgentId::try_from("Bad\n"), FailsWithMessage(refusal(R"("Bad\n")")));
}

TEST(AgentNamespaceTest, IsTheIdVerbatim) {
  auto id = AgentId::try_from("Agent-7");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(AgentNamespace::from(*id).name(), "Agent-7");
  EXPECT_EQ(agent_namespace("Agent-7").value(), "Agent-7");
  EXPECT_NE(agent_namespace("agent-7").value(), agent_namespace("Agent-7").value());

  auto refused = agent_namespace("sys");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), refusal(R"("sys")"));
  EXPECT_TRUE(is_deterministic_ingest_error(refused.error()));
}

TEST(DeterministicIngestErrorTest, MarkSurvivesContextButNotRequoting) {
  base::Error marked = deterministic_ingest_error(std::string("table ident: empty name"));
  EXPECT_EQ(marked.message(), "table ident: empty name");
  ASSERT_NE(marked.payload<DeterministicIngestError>(), nullptr);
  EXPECT_EQ(marked.payload<DeterministicIngestError>()->message, "table ident: empty name");

  base::Error wrapped = marked.context("ingest OTLP table a.otel_spans").context("ingest file x.json");
  EXPECT_TRUE(is_deterministic_ingest_error(wrapped));
  EXPECT_EQ(wrapped.full(), "ingest file x.json: ingest OTLP table a.otel_spans: table ident: empty name");

  base::Error requoted(fmt::format("append failed: {:#}", wrapped));
  EXPECT_FALSE(is_deterministic_ingest_error(requoted));
  EXPECT_FALSE(is_deterministic_ingest_error(base::Error("plain")));
}

TEST(DeterministicIngestErrorTest, TakesOnlyTheOutermostMessageOfAChain) {
  base::Error chain = base::Error("disk full").context("write parquet");
  base::Error marked = deterministic_ingest_error(chain);
  EXPECT_EQ(marked.full(), "write parquet");
  EXPECT_EQ(marked.cause(), nullptr);
  EXPECT_EQ(deterministic_ingest_error(std::string_view("borrowed")).message(), "borrowed");
  EXPECT_EQ(fmt::format("{}", *marked.payload<DeterministicIngestError>()), "write parquet");
}

// ---------------------------------------------------------------------------
// Column model

TEST(TableNameTextTest, IsTheFixedTextOfEachOfTheSevenTables) {
  std::vector<std::string_view> seven(OTEL_TABLES.begin(), OTEL_TABLES.end());
  seven.push_back(OTEL_QUARANTINE);
  for (std::string_view fixed : seven) {
    const std::string copy(fixed);
    const std::optional<std::string_view> text = table_name_text(copy);
    ASSERT_TRUE(text.has_value()) << copy;
    EXPECT_EQ(text->data(), fixed.data()) << copy;
    EXPECT_EQ(text->size(), fixed.size()) << copy;
  }
  for (std::string_view other : {"", "OTEL_SPANS", "otel_spans ", "otel_span", "otel_things"}) {
    EXPECT_EQ(table_name_text(other), std::nullopt) << other;
  }
}

TEST(TableSchemaTest, UnknownNamesAreRefusedWithTheNameQuoted) {
  for (std::string_view name : {"otel_quarantine", "OTEL_SPANS", "Otel_logs", "", "otel_spans "}) {
    EXPECT_THAT(otel_table_schema(name), FailsWithMessage("unknown OTEL table " + base::quote(name))) << name;
  }
}

TEST(TableSchemaTest, IdsAreDenseAndEndWhereTheModelSays) {
  struct LastId {
    std::string_view table;
    int32_t last_id;
    size_t columns;
  };
  const LastId cases[] = {{OTEL_SPANS, 39, 33},         {OTEL_SPAN_EVENTS, 28, 22}, {OTEL_SPAN_LINKS, 31, 25},
                          {OTEL_LOGS, 35, 29},          {OTEL_METRIC_POINTS, 38, 32},
                          {OTEL_METRIC_EXEMPLARS, 31, 25}, {OTEL_QUARANTINE, 12, 12}};
  for (const LastId& c : cases) {
    auto schema = c.table == OTEL_QUARANTINE ? quarantine_table_schema() : otel_table_schema(c.table);
    ASSERT_TRUE(schema.has_value()) << c.table << ": " << schema.error().full();
    EXPECT_EQ(schema->schema_id(), 0);
    EXPECT_TRUE(schema->identifier_field_ids().empty());
    EXPECT_EQ(schema->highest_field_id(), c.last_id) << c.table;
    EXPECT_EQ(schema->fields().size(), c.columns) << c.table;
    // Dense ids: each field takes the next id, a map three.
    int32_t next = 1;
    for (const iceberg::NestedField& f : schema->fields()) {
      EXPECT_EQ(f.id, next) << c.table << "." << f.name;
      EXPECT_FALSE(f.doc.has_value());
      EXPECT_FALSE(f.initial_default.has_value());
      EXPECT_FALSE(f.write_default.has_value());
      if (f.type->id() == iceberg::TypeId::Map) {
        EXPECT_FALSE(f.required);
        EXPECT_EQ(f.type->key().id, next + 1);
        EXPECT_EQ(f.type->key().name, "key");
        EXPECT_TRUE(f.type->key().required);
        EXPECT_EQ(f.type->value().id, next + 2);
        EXPECT_EQ(f.type->value().name, "value");
        EXPECT_FALSE(f.type->value().required);
        next += 3;
      } else {
        next += 1;
      }
    }
  }
}

TEST(TableSchemaTest, OnlyTenantIngestTimeAndAgentAreRequired) {
  for (std::string_view table : OTEL_TABLES) {
    auto schema = otel_table_schema(table);
    ASSERT_TRUE(schema.has_value());
    std::vector<std::string> required;
    for (const auto& f : schema->fields()) {
      if (f.required) required.push_back(f.name);
    }
    EXPECT_THAT(required, ::testing::ElementsAre("tenant_id", "ingest_time", "agent_id")) << table;
    EXPECT_EQ(schema->find_field("agent_id")->id, 21);
    EXPECT_EQ(schema->find_field("event_time")->id, 2);
    EXPECT_EQ(schema->find_field("session_id")->id, 20);
  }
}

TEST(TableSchemaTest, MetricPointFlagsComeAfterTheAttributeMap) {
  auto schema = otel_table_schema(OTEL_METRIC_POINTS);
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(schema->find_field("point_attributes")->id, 35);
  EXPECT_EQ(schema->find_field("point_attributes.key")->id, 36);
  EXPECT_EQ(schema->find_field("point_attributes.value")->id, 37);
  EXPECT_EQ(schema->find_field("flags")->id, 38);
  EXPECT_EQ(schema->fields().back().name, "flags");
}

TEST(TableSchemaTest, SpanColumnsInOrderWithTypes) {
  auto schema = otel_table_schema(OTEL_SPANS);
  ASSERT_TRUE(schema.has_value());
  std::vector<std::string> columns;
  for (const auto& f : schema->fields()) columns.push_back(fmt::format("{}:{}", f.id, f.type->to_string()));
  EXPECT_THAT(columns,
              ::testing::ElementsAre("1:string", "2:timestamptz_ns", "3:timestamptz_ns", "4:string", "5:string",
                                     "6:string", "7:string", "8:string", "9:long", "10:map<string, string>",
                                     "13:string", "14:string", "15:string", "16:long", "17:map<string, string>",
                                     "20:string", "21:string", "22:string", "23:string", "24:string", "25:string",
                                     "26:string", "27:string", "28:timestamptz_ns", "29:timestamptz_ns",
                                     "30:double", "31:string", "32:string", "33:long", "34:long", "35:long",
                                     "36:long", "37:map<string, string>"));
}

TEST(TableSchemaTest, QuarantineColumns) {
  auto schema = quarantine_table_schema();
  ASSERT_TRUE(schema.has_value());
  std::vector<std::string> columns;
  for (const auto& f : schema->fields()) {
    columns.push_back(fmt::format("{}:{}:{}", f.name, f.type->to_string(), f.required ? "req" : "opt"));
  }
  EXPECT_THAT(columns, ::testing::ElementsAre(
                           "agent_id:string:req", "received_time:timestamptz_ns:req", "payload_id:string:req",
                           "signal:string:req", "encoding:string:req", "content_encoding:string:opt",
                           "reason:string:req", "detail:string:opt", "committed_tables:string:opt",
                           "owed_tables:string:opt", "body_len:long:req", "body:binary:req"));
}

TEST(TableSchemaTest, EveryCallBuildsAnEqualSchema) {
  for (std::string_view table : OTEL_TABLES) EXPECT_EQ(otel_table_schema(table).value(), otel_table_schema(table).value());
  EXPECT_EQ(quarantine_table_schema().value(), quarantine_table_schema().value());
}

TEST(TableSchemaTest, ArrowForm) {
  auto logs = iceberg::schema_to_arrow(otel_table_schema(OTEL_LOGS).value());
  ASSERT_TRUE(logs.has_value()) << logs.error().full();
  const columnar::Schema& s = **logs;
  EXPECT_EQ(s.field(0)->to_string(), "tenant_id: string not null");
  EXPECT_EQ(s.field(0)->metadata().get("PARQUET:field_id"), "1");
  EXPECT_EQ(s.field(1)->type()->to_string(), "timestamp[ns, tz=+00:00]");
  EXPECT_TRUE(s.field(1)->nullable());
  const auto& map = static_cast<const columnar::MapType&>(*s.field(9)->type());
  EXPECT_EQ(s.field(9)->name(), "resource_attributes");
  EXPECT_EQ(map.entries_field()->name(), "key_value");
  EXPECT_FALSE(map.entries_field()->nullable());
  EXPECT_FALSE(map.keys_sorted());
  EXPECT_EQ(map.key_field()->to_string(), "key: string not null");
  EXPECT_EQ(map.key_field()->metadata().get("PARQUET:field_id"), "11");
  EXPECT_EQ(map.item_field()->to_string(), "value: string");
  EXPECT_EQ(map.item_field()->metadata().get("PARQUET:field_id"), "12");

  auto quarantine = iceberg::schema_to_arrow(quarantine_table_schema().value());
  ASSERT_TRUE(quarantine.has_value());
  EXPECT_EQ((*quarantine)->field(11)->to_string(), "body: large_binary not null");
  EXPECT_EQ((*quarantine)->field(1)->type()->to_string(), "timestamp[ns, tz=+00:00]");
}

}  // namespace
}  // namespace velun
