/*
 * Tests the two ways rows become Arrow batches, and the text cells show in error messages. The row
 * path is checked for required columns, type errors, unknown tables, schemas with no Arrow form,
 * column layout and the order of routed batches; column_array is checked on unsupported field
 * shapes. The parse tests route JSON payloads into batches. They also check that the simdjson walk
 * gives the same batches, printed by rows_text, as parsing rows and converting them through
 * rows_to_batches.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "columnar/array.h"
#include "src/otlp/otlp.h"
#include "src/otlp/internal.h"
#include "src/testing/routed_text.h"

namespace velun {
namespace {

using base::testing::IsErrorWith;
using ::testing::ElementsAre;

// Wraps entries in the shared map form that Cell::Attributes and put_attributes take.
SharedAttributes attrs(std::vector<AttributeMap::Entry> entries) {
  return std::make_shared<const AttributeMap>(AttributeMap(std::move(entries)));
}

// A row holding the three required columns of every OTEL table.
Row required_row(std::string_view agent_id = "a1") {
  Row row;
  row.insert(col::tenant_id, Cell::String{"t"});
  row.insert(col::ingest_time, Cell::Timestamp{10});
  row.insert(col::agent_id, Cell::String{std::string(agent_id)});
  return row;
}

TEST(CellDebugTest, Forms) {
  struct DebugCase {
    Cell cell;
    std::string_view text;
  };
  // Covers both sides of each form switch: 0.0001 stays positional but 0.00001 turns to exponent
  // form, and 1e15 stays positional but 1e16 does not. -0.0 keeps its sign, and attributes print
  // in key order though given b before a.
  const DebugCase cases[] = {
      {Cell::String{"a\"b\n"}, R"(String("a\"b\n"))"},
      {Cell::Long{-2}, "Long(-2)"},
      {Cell::Timestamp{5}, "Timestamp(5)"},
      {Cell::Boolean{true}, "Boolean(true)"},
      {Cell::Double{1.0}, "Double(1.0)"},
      {Cell::Double{-0.0}, "Double(-0.0)"},
      {Cell::Double{0.1}, "Double(0.1)"},
      {Cell::Double{0.0001}, "Double(0.0001)"},
      {Cell::Double{0.00001}, "Double(1e-5)"},
      {Cell::Double{1.5e-7}, "Double(1.5e-7)"},
      {Cell::Double{1e15}, "Double(1000000000000000.0)"},
      {Cell::Double{1e16}, "Double(1e16)"},
      {Cell::Double{-2.5e20}, "Double(-2.5e20)"},
      {Cell::Double{std::numeric_limits<double>::quiet_NaN()}, "Double(NaN)"},
      {Cell::Double{-std::numeric_limits<double>::infinity()}, "Double(-inf)"},
      {Cell::Attributes{attrs({{"b", "2"}, {"a", "1"}})}, R"(Attributes({"a": "1", "b": "2"}))"},
      {Cell::Attributes{attrs({})}, "Attributes({})"},
  };
  for (const DebugCase& c : cases) EXPECT_EQ(debug_string(c.cell), c.text);
}

TEST(RowsToBatchTest, MissingRequiredColumnNamesTableColumnAndCounts) {
  // Only row 1 lacks tenant_id. column_array fills it with a null, so the message counts one
  // missing row of three.
  std::vector<Row> rows = {required_row(), required_row(), required_row()};
  Row lacking;
  lacking.insert(col::ingest_time, Cell::Timestamp{1});
  lacking.insert(col::agent_id, Cell::String{"a1"});
  rows[1] = lacking;
  EXPECT_THAT(rows_to_batch(OTEL_SPANS, rows),
              IsErrorWith("otel_spans column tenant_id is required but 1 of 3 rows are missing it"));
}

TEST(RowsToBatchTest, WrongCellVariantIsATypeError) {
  struct TypeCase {
    std::string_view table;
    std::string_view column;
    Cell cell;
    std::string_view error;
  };
  // One case per builder kind, so every expected word of column_array is exercised.
  const TypeCase cases[] = {
      {OTEL_SPANS, col::span_kind, Cell::Long{2}, "column span_kind expected string, found Long(2)"},
      {OTEL_LOGS, col::log_attributes, Cell::String{"x"},
       R"(column log_attributes expected map<string,string>, found String("x"))"},
      {OTEL_LOGS, col::observed_time, Cell::Long{2}, "column observed_time expected timestamp_ns, found Long(2)"},
      {OTEL_SPANS, col::duration_ms, Cell::Long{2}, "column duration_ms expected double, found Long(2)"},
      {OTEL_METRIC_POINTS, col::is_monotonic, Cell::String{"true"},
       R"(column is_monotonic expected boolean, found String("true"))"},
      {OTEL_SPANS, col::flags, Cell::Double{1.0}, "column flags expected long, found Double(1.0)"},
  };
  for (const TypeCase& c : cases) {
    Row row = required_row();
    row.insert(c.column, c.cell);
    // Converts a one-row vector; << names the failing case's column.
    EXPECT_THAT(rows_to_batch(c.table, {row}), IsErrorWith(std::string(c.error))) << c.column;
  }
}

TEST(RowsToBatchTest, UnknownTableFails) {
  // otel_table_schema rejects a name outside the OTEL tables before any column is built.
  EXPECT_THAT(rows_to_batch("otel_quarantine", {required_row()}), IsErrorWith(R"(unknown OTEL table "otel_quarantine")"));
}

TEST(RowsToBatchTest, SchemaWithoutArrowFormNamesTheWholeCause) {
  // A variant field has no Arrow form. With no rows, the schema error is the only failure, and its
  // full chain reaches the message.
  const iceberg::Schema schema =
      iceberg::Schema::builder()
          .with_fields({iceberg::NestedField::make_optional(7, "payload", iceberg::variant_type())})
          .build()
          .value();
  EXPECT_THAT(rows_to_batch_of_schema("t", schema, {}),
              IsErrorWith("Iceberg -> Arrow schema for t: field payload (7): FeatureUnsupported => Iceberg type variant "
                          "has no Arrow form"));
}

TEST(RowsToBatchTest, BatchFollowsTheArrowFormOfTheSchema) {
  Row full = required_row();
  full.insert(col::event_time, Cell::Timestamp{1000});
  full.insert(col::span_name, Cell::String{"s"});
  full.insert(col::duration_ms, Cell::Double{1.5});
  full.insert(col::flags, Cell::Long{3});
  full.insert(col::span_attributes, Cell::Attributes{attrs({{"z", "26"}, {"a", "1"}})});
  put_attributes(full, col::resource_attributes, attrs({}));
  Row sparse = required_row();

  // full sets several optional columns; sparse holds only the three required ones.
  auto batch = rows_to_batch(OTEL_SPANS, {full, sparse});
  ASSERT_THAT(batch, base::testing::IsOk());
  const columnar::RecordBatch& b = **batch;
  EXPECT_EQ(b.num_rows(), 2);
  // The spans schema has 33 columns. The last field's Parquet field id travels in the metadata the
  // schema conversion writes.
  EXPECT_EQ(b.num_columns(), 33);
  EXPECT_EQ(b.schema()->field(0)->name(), "tenant_id");
  EXPECT_EQ(b.schema()->field(32)->metadata().get("PARQUET:field_id"), "37");
  // Timestamp columns keep the zone from the schema.
  EXPECT_EQ(b.column_by_name("event_time")->type()->to_string(), "timestamp[ns, tz=+00:00]");

  // Columns no row sets are present and entirely null.
  EXPECT_EQ(b.column_by_name("trace_state")->null_count(), 2);
  EXPECT_EQ(b.column_by_name("span_name")->null_count(), 1);
  EXPECT_TRUE(b.column_by_name("span_name")->is_null(1));

  const auto& spans_map = static_cast<const columnar::MapArray&>(*b.column_by_name("span_attributes"));
  EXPECT_FALSE(spans_map.is_null(0));
  EXPECT_TRUE(spans_map.is_null(1));
  // Keys come out sorted, a then z, though inserted z then a: the attribute map's own order.
  const auto& keys = static_cast<const columnar::StringArray&>(*spans_map.keys());
  ASSERT_EQ(keys.length(), 2);
  EXPECT_EQ(keys.value(0), "a");
  EXPECT_EQ(keys.value(1), "z");

  // An empty attribute map is an empty map, not a null.
  const auto& resource_map = *b.column_by_name("resource_attributes");
  EXPECT_FALSE(resource_map.is_null(0));
  EXPECT_TRUE(resource_map.is_null(1));
}

TEST(RowsToBatchesTest, OrdersAgentsThenTablesAndFailsAsAWhole) {
  RoutedRows rows;
  // b-agent is inserted first, so the output order shows sorting rather than insertion order.
  for (std::string_view agent_id : {"b-agent", "a-agent"}) {
    for (std::string_view table : {OTEL_SPANS, OTEL_LOGS}) push_row(rows, agent_id, table, required_row(agent_id));
  }
  // rows is copied here, so the same rows can be reused below.
  auto batches = rows_to_batches(rows);
  ASSERT_THAT(batches, base::testing::IsOk());
  std::vector<std::string> order;
  for (const auto& [agent_id, tables] : *batches) {
    for (const auto& [table, batch] : tables) order.push_back(agent_id + "/" + table + ":" + std::to_string(batch->num_rows()));
  }
  EXPECT_THAT(order, ElementsAre("a-agent/otel_logs:1", "a-agent/otel_spans:1", "b-agent/otel_logs:1",
                                 "b-agent/otel_spans:1"));

  // A bad body in b-agent's logs fails the whole call, although every other table converts.
  Row bad = required_row("b-agent");
  bad.insert(col::body, Cell::Long{1});
  push_row(rows, "b-agent", OTEL_LOGS, bad);
  EXPECT_THAT(rows_to_batches(std::move(rows)), IsErrorWith("column body expected string, found Long(1)"));
}

TEST(ColumnArrayTest, UnsupportedFieldShapes) {
  using namespace columnar;
  std::vector<Row> rows = {required_row()};
  // int32 has no builder; the next three cases hit the microsecond-timestamp rule and both
  // map-shape checks.
  EXPECT_THAT(column_array(rows, Field("x", int32())), IsErrorWith("unsupported Arrow type for x: int32"));
  EXPECT_THAT(column_array(rows, Field("t", timestamp(TimeUnit::Micro, "+00:00"))),
              IsErrorWith("unsupported Arrow type for t: timestamp[us, tz=+00:00]"));
  EXPECT_THAT(column_array(rows, Field("m", map(field("entries", utf8(), false)))),
              IsErrorWith("map m entries are not a struct"));
  EXPECT_THAT(column_array(rows, Field("m", map(field("entries", struct_({field("key", utf8(), false)}), false)))),
              IsErrorWith("map m must have key and value fields"));
  // A timestamp of any zone is filled and keeps that zone.
  Row stamped;
  stamped.insert("t", Cell::Timestamp{3});
  // The zone "UTC" is kept as given.
  auto array = column_array({stamped}, Field("t", timestamp(TimeUnit::Nano, "UTC")));
  ASSERT_THAT(array, base::testing::IsOk());
  EXPECT_EQ((*array)->type()->to_string(), "timestamp[ns, tz=UTC]");
}

TEST(ParseOtlpRoutedTest, RoutesIntoBatches) {
  // One span with one event yields one row each in otel_spans and otel_span_events for agent a1.
  const Json root = Json::parse(R"({"resourceSpans":[{"resource":{"attributes":[
      {"key":"velun.agent.id","value":{"stringValue":"a1"}}]},
      "scopeSpans":[{"spans":[{"name":"s","events":[{"name":"e"}]}]}]}]})");
  auto batches = parse_otlp_routed(root, "cortex", 42, "session.id", std::nullopt);
  ASSERT_THAT(batches, base::testing::IsOk());
  ASSERT_EQ(batches->size(), 1u);
  const TableBatches& tables = batches->at("a1");
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables.at("otel_spans")->num_rows(), 1);
  EXPECT_EQ(tables.at("otel_span_events")->num_rows(), 1);
  // A payload with none of the three resource arrays is rejected.
  EXPECT_THAT(parse_otlp_routed(Json::parse("{}"), "", 0, std::nullopt, std::nullopt),
              IsErrorWith("OTLP payload has none of resourceSpans, resourceLogs, or resourceMetrics"));
}

TEST(ParseOtlpRoutedTest, SimdjsonWalkGivesTheBatchesOfTheRows) {
  // Two resources of one agent and one of another, scopes that differ in
  // every column, rows of two tables in turn, and JSON texts whose keys are
  // out of order below and after nested containers, or repeated.
  const std::string text = R"({"resourceLogs":[
    {"resource":{"attributes":[{"key":"velun.agent.id","value":{"stringValue":"a1"}},
       {"key":"service.name","value":{"stringValue":"s1"}}],"droppedAttributesCount":2},
     "schemaUrl":"r1",
     "scopeLogs":[
       {"scope":{"name":"n1","version":"v1","attributes":[{"key":"k","value":{"intValue":"1"}}]},
        "logRecords":[{"body":{"kvlistValue":{"a":{"x":[1,{"q":1,"p":2}]},"c":1,"b":[{"y":2,"x":1}]}}},
                      {"body":{"kvlistValue":{"a":1,"a":{"z":[],"y":{}}}}}]},
       {"scope":{"name":"n2","droppedAttributesCount":3},"schemaUrl":"s2",
        "logRecords":[{"body":{"stringValue":"x"},"attributes":[{"key":"session.id","value":{"stringValue":"e"}}]}]}]},
    {"resource":{"attributes":[{"key":"velun.agent.id","value":{"stringValue":"a2"}},
       {"key":"deployment.environment.name","value":{"stringValue":"prod"}}]},
     "scopeLogs":[{"logRecords":[{"severityNumber":9},{}]}]},
    {"resource":{"attributes":[{"key":"velun.agent.id","value":{"stringValue":"a1"}},
       {"key":"tenant.id","value":{"stringValue":"t2"}},{"key":"session.id","value":{"stringValue":"r"}}]},
     "scopeLogs":[{"scope":{"name":"n3"},"logRecords":[{"body":{"arrayValue":{"values":[{"b":1,"a":2}]}}}]}]}],
   "resourceSpans":[
    {"resource":{"attributes":[{"key":"velun.agent.id","value":{"stringValue":"a1"}}]},
     "scopeSpans":[{"scope":{"name":"n4"},"spans":[
       {"name":"s","events":[{"name":"e1"},{"name":"e2"}],"links":[{"traceState":"t"}]},
       {"name":"t","events":[{"name":"e3"}]}]}]}]})";
  // Runs once with no agent and once with a given agent.
  const std::optional<AgentId> given = AgentId::try_from("given").value();
  for (const std::optional<AgentId>& agent : {std::optional<AgentId>(), given}) {
    // The fast path returns an optional; the assertion requires that it handled this text.
    std::optional<base::Result<RoutedBatches>> fast =
        parse_otlp_routed_simdjson(text, "cortex", 7, "session.id", agent);
    ASSERT_TRUE(fast.has_value());
    base::Result<RoutedRows> rows = parse_otlp_rows(Json::parse(text), "cortex", 7, "session.id", agent);
    ASSERT_THAT(rows, base::testing::IsOk());
    // The reference: rows parsed from the JSON, converted through rows_to_batches, then printed
    // the same way.
    const std::string expected = velun::testing::rows_text(rows_to_batches(std::move(*rows)));
    EXPECT_EQ(velun::testing::rows_text(*fast), expected);
    // The body's JSON text has its keys sorted at each level, though the input has them out of
    // order.
    EXPECT_THAT(expected, ::testing::HasSubstr(R"({\"a\":{\"x\":[1,{\"p\":2,\"q\":1}]},\"b\":[{\"x\":1,\"y\":2}],\"c\":1})"));
  }
}

TEST(ParseOtlpRoutedTest, SimdjsonWalkWritesTheTextsOfTheReader) {
  // Strings of every length up to past two words of eight bytes, plain or
  // with one byte to escape at each place, and numbers of every form, in the
  // JSON texts and attribute texts of log and metric rows.
  std::string strings;
  // Lengths 0 to 20, with one of four escapes at each position. When at equals length there is no
  // escape, so the break writes that plain string once instead of four times.
  for (size_t length = 0; length <= 20; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      for (const char* escaped : {"\\\"", "\\n", "\\u0001", "\\\\"}) {
        std::string text;
        for (size_t i = 0; i < length; ++i) {
          text += i == at ? std::string(escaped) : std::string(1, static_cast<char>('a' + i));
        }
        if (!strings.empty()) strings += ",";
        strings += "\"" + text + "\"";
        if (at == length) break;  // no escape: once
      }
    }
  }
  const std::string numbers =
      "0.7,1e21,1e-7,100.0,-0.0,5e-324,1.7976931348623157e308,123456789e15,1e16,0.30000000000000004,-12,"
      "18446744073709551615,-9223372036854775808";
  std::string attributes;
  for (const std::string_view number : {"0.7", "1e16", "1.5e-5", "100.0", "-0.0", "123456789e15", "5e-324"}) {
    // Each key uses the current length of attributes, so keys are distinct; the first is d0.
    attributes += fmt::format(R"({{"key":"d{}","value":{{"doubleValue":{}}}}},)", attributes.size(), number);
  }
  attributes += R"({"key":"s","value":{"stringValue":"tab\there"}})";
  // The same numbers and strings go into a log body and into a metric data point and its exemplar.
  const std::string text = fmt::format(R"({{"resourceLogs":[{{"resource":{{"attributes":[
      {{"key":"velun.agent.id","value":{{"stringValue":"a1"}}}}]}},
      "scopeLogs":[{{"logRecords":[{{"body":{{"kvlistValue":{{"s":[{}],"n":[{}]}}}},"attributes":[{}]}}]}}]}}],
    "resourceMetrics":[{{"resource":{{"attributes":[{{"key":"velun.agent.id","value":{{"stringValue":"a1"}}}}]}},
      "scopeMetrics":[{{"metrics":[{{"name":"m","gauge":{{"dataPoints":[
        {{"asDouble":1e-7,"n":[{}],"exemplars":[{{"asDouble":100.0,"s":[{}]}}]}}]}}}}]}}]}}]}})",
                                       strings, numbers, attributes, numbers, strings);
  std::optional<base::Result<RoutedBatches>> fast = parse_otlp_routed_simdjson(text, "cortex", 7, "session.id", {});
  ASSERT_TRUE(fast.has_value());
  base::Result<RoutedRows> rows = parse_otlp_rows(Json::parse(text), "cortex", 7, "session.id", {});
  ASSERT_THAT(rows, base::testing::IsOk());
  const std::string expected = velun::testing::rows_text(rows_to_batches(std::move(*rows)));
  EXPECT_EQ(velun::testing::rows_text(*fast), expected);
  EXPECT_THAT(expected, ::testing::HasSubstr(R"(\"abcdefghijklmn\\\"p\")"));
  // 123456789e15 is printed as 1.23456789e23; the other numbers keep their written form.
  EXPECT_THAT(expected, ::testing::HasSubstr("[0.7,1e21,1e-7,100.0,-0.0,5e-324,1.7976931348623157e308,1.23456789e23,"
                                             "1e16,0.30000000000000004,-12,18446744073709551615,"
                                             "-9223372036854775808]"));
  // Double attributes become texts; 1e16 and 123456789e15 are written out as full digits.
  EXPECT_THAT(expected, ::testing::HasSubstr(R"("d0":"0.7")"));
  EXPECT_THAT(expected, ::testing::HasSubstr(R"(:"10000000000000000")"));
  EXPECT_THAT(expected, ::testing::HasSubstr(R"(:"123456789000000000000000")"));
}

}  // namespace
}  // namespace velun
