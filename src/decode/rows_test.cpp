// Protobuf requests filled the way OTLP exporters fill them, against OTLP/JSON
// requests of the same content: both must give the same rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/unknown_field_set.h>

#include "base/testing.h"
#include "base/text.h"
#include "columnar/json_lines.h"
#include "otlp/logs_service.pb.h"
#include "otlp/metrics_service.pb.h"
#include "otlp/trace_service.pb.h"
#include "sink/payload.h"
#include "src/decode/decode.h"
#include "src/decode/json_blocks.h"
#include "src/otlp/internal.h"
#include "src/otlp/otlp.h"

namespace velun {
namespace {

using base::testing::IsOk;
using Json = nlohmann::json;

namespace pb = google::protobuf;
namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace metrics = opentelemetry::proto::metrics::v1;
using opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

using Attributes = pb::RepeatedPtrField<common::KeyValue>;

// Reads a file from the source tree's testdata directory in binary mode; a missing file yields an
// empty string rather than failing here.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELUN_SOURCE_DIR) + "/src/decode/testdata/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fixtures' ids are written as hex and stored in the messages as raw bytes.
std::string bytes_of_hex(std::string_view hex) { return base::hex_decode(hex).value(); }

// Appends a KeyValue with the given key and returns its value for the caller to set, so each
// attribute takes one chained line.
common::AnyValue& attribute(Attributes& list, std::string key) {
  auto* kv = list.Add();
  kv->set_key(std::move(key));
  return *kv->mutable_value();
}

// Must give the same rows as testdata/traces.json in TracesGiveTheRowsOfTheirOtlpJsonForm: two
// resource blocks, routed to agent-a and agent-b.
ExportTraceServiceRequest traces_request() {
  ExportTraceServiceRequest request;

  auto* a = request.add_resource_spans();
  auto& a_attributes = *a->mutable_resource()->mutable_attributes();
  // velun.agent.id chooses the agent a block's rows go to; the tests look them up as agent-a/… and
  // agent-b/….
  attribute(a_attributes, "velun.agent.id").set_string_value("agent-a");
  attribute(a_attributes, "service.name").set_string_value("checkout-agent");
  attribute(a_attributes, "host.cores").set_int_value(8);
  a->set_schema_url("https://opentelemetry.io/schemas/1.26.0");

  auto* sdk = a->add_scope_spans();
  sdk->mutable_scope()->set_name("agent.sdk");
  sdk->mutable_scope()->set_version("1.2.0");
  auto* chat = sdk->add_spans();
  chat->set_trace_id(bytes_of_hex("5b8efff798038103d269b633813fc60c"));
  chat->set_span_id(bytes_of_hex("eee19b7ec3c1b174"));
  chat->set_parent_span_id(bytes_of_hex("eee19b7ec3c1b173"));
  chat->set_trace_state("vendor=1");
  chat->set_flags(769);
  chat->set_name("chat gpt-4o");
  chat->set_kind(trace::Span::SPAN_KIND_CLIENT);
  chat->set_start_time_unix_nano(1700000000000000000);
  chat->set_end_time_unix_nano(1700000001500000000);
  auto& chat_attributes = *chat->mutable_attributes();
  attribute(chat_attributes, "session.id").set_string_value("s-1");
  attribute(chat_attributes, "gen_ai.stream").set_bool_value(true);
  // Attributes of several AnyValue kinds follow: a negative int, a bool, a double, an array, a
  // kvlist, bytes and a string index.
  attribute(chat_attributes, "gen_ai.usage.input_tokens").set_int_value(-12);
  attribute(chat_attributes, "gen_ai.request.temperature").set_double_value(0.25);
  auto* tools = attribute(chat_attributes, "gen_ai.tools").mutable_array_value();
  tools->add_values()->set_string_value("search");
  tools->add_values()->set_int_value(2);
  attribute(*attribute(chat_attributes, "gen_ai.options").mutable_kvlist_value()->mutable_values(), "seed")
      .set_int_value(7);
  // The bytes include a zero, so the string is built with its length rather than read as a C
  // string.
  attribute(chat_attributes, "payload.digest").set_bytes_value(std::string("\x00\xff\x10\xab", 4));
  attribute(chat_attributes, "profile.ref").set_string_value_strindex(3);
  chat->set_dropped_attributes_count(1);
  // Two events: one with a time and an attribute, and one with only a name and a dropped count.
  auto* prompt = chat->add_events();
  prompt->set_time_unix_nano(1700000000500000000);
  prompt->set_name("gen_ai.content.prompt");
  attribute(*prompt->mutable_attributes(), "gen_ai.prompt").set_string_value("hi");
  auto* retry = chat->add_events();
  retry->set_name("retry");
  retry->set_dropped_attributes_count(2);
  auto* link = chat->add_links();
  link->set_trace_id(bytes_of_hex("0af7651916cd43dd8448eb211c80319c"));
  link->set_span_id(bytes_of_hex("b7ad6b7169203331"));
  attribute(*link->mutable_attributes(), "link.kind").set_string_value("follows");
  link->set_flags(256);
  chat->mutable_status()->set_code(trace::Status::STATUS_CODE_ERROR);
  chat->mutable_status()->set_message("rate limited");

  // A second scope in the same resource, so a resource holds more than one scope.
  auto* tools_scope = a->add_scope_spans();
  tools_scope->mutable_scope()->set_name("agent.tools");
  auto* search = tools_scope->add_spans();
  search->set_trace_id(bytes_of_hex("5b8efff798038103d269b633813fc60c"));
  search->set_span_id(bytes_of_hex("1111111111111111"));
  search->set_parent_span_id(bytes_of_hex("eee19b7ec3c1b174"));
  search->set_name("tool search");
  search->set_kind(trace::Span::SPAN_KIND_INTERNAL);
  search->set_start_time_unix_nano(1700000000100000000);
  search->set_end_time_unix_nano(1700000000200000000);

  // In the second resource, session.id sits on the resource rather than on the span.
  auto* b = request.add_resource_spans();
  auto& b_attributes = *b->mutable_resource()->mutable_attributes();
  attribute(b_attributes, "velun.agent.id").set_string_value("agent-b");
  attribute(b_attributes, "session.id").set_string_value("s-9");
  auto* b_scope = b->add_scope_spans();
  b_scope->mutable_scope()->set_name("agent.sdk");
  auto* invoke = b_scope->add_spans();
  // This id has leading zero bytes but is not all zeros.
  invoke->set_trace_id(bytes_of_hex("00000000000000000000000000000001"));
  invoke->set_span_id(bytes_of_hex("0000000000000002"));
  invoke->set_flags(1);
  invoke->set_name("invoke_agent");
  invoke->set_kind(trace::Span::SPAN_KIND_SERVER);
  invoke->set_start_time_unix_nano(1700000002000000000);
  // The end comes before the start; both forms must give the same row for it.
  invoke->set_end_time_unix_nano(1700000001000000000);
  invoke->set_dropped_events_count(3);
  invoke->mutable_status()->set_code(trace::Status::STATUS_CODE_OK);
  return request;
}

ExportLogsServiceRequest logs_request() {
  ExportLogsServiceRequest request;
  auto* block = request.add_resource_logs();
  auto& resource_attributes = *block->mutable_resource()->mutable_attributes();
  attribute(resource_attributes, "velun.agent.id").set_string_value("agent-a");
  attribute(resource_attributes, "tenant.id").set_string_value("acme");
  auto* scope = block->add_scope_logs();
  scope->mutable_scope()->set_name("agent.sdk");
  // session.id is set on the scope here and set empty on the first record below, so both forms
  // must agree on which one applies.
  attribute(*scope->mutable_scope()->mutable_attributes(), "session.id").set_string_value("s-scope");
  scope->set_schema_url("https://opentelemetry.io/schemas/1.26.0");

  auto* choice = scope->add_log_records();
  choice->set_time_unix_nano(1700000000000000001);
  choice->set_observed_time_unix_nano(1700000000000000002);
  choice->set_severity_number(logs::SEVERITY_NUMBER_INFO);
  choice->set_severity_text("INFO");
  choice->set_event_name("gen_ai.choice");
  choice->mutable_body()->set_string_value("The answer is 42");
  attribute(*choice->mutable_attributes(), "session.id").set_string_value("");
  attribute(*choice->mutable_attributes(), "gen_ai.response.id").set_string_value("r-1");
  choice->set_flags(1);
  choice->set_trace_id(bytes_of_hex("5b8efff798038103d269b633813fc60c"));
  choice->set_span_id(bytes_of_hex("eee19b7ec3c1b174"));

  // This record has only an observed time and a kvlist body.
  auto* failure = scope->add_log_records();
  failure->set_observed_time_unix_nano(1700000000000000009);
  failure->set_severity_number(logs::SEVERITY_NUMBER_ERROR);
  attribute(*failure->mutable_body()->mutable_kvlist_value()->mutable_values(), "error").set_double_value(1.5);
  failure->set_dropped_attributes_count(4);

  // This record has a bytes body and no observed time.
  auto* binary = scope->add_log_records();
  binary->set_time_unix_nano(1700000000000000010);
  binary->mutable_body()->set_bytes_value(std::string("\xde\xad\xbe\xef", 4));
  return request;
}

// Sets an exemplar's time and ids from hex; an empty span_id hex gives empty bytes.
metrics::Exemplar& add_exemplar(pb::RepeatedPtrField<metrics::Exemplar>& list, uint64_t time, std::string_view trace_id,
                                std::string_view span_id) {
  auto* exemplar = list.Add();
  exemplar->set_time_unix_nano(time);
  exemplar->set_trace_id(bytes_of_hex(trace_id));
  exemplar->set_span_id(bytes_of_hex(span_id));
  return *exemplar;
}

// The repeated numbers of the second resource block are sent unpacked, as
// some exporters send them; the library itself always packs them.
std::string metrics_body() {
  ExportMetricsServiceRequest request;
  auto* block = request.add_resource_metrics();
  attribute(*block->mutable_resource()->mutable_attributes(), "velun.agent.id").set_string_value("agent-a");
  auto* scope = block->add_scope_metrics();
  scope->mutable_scope()->set_name("agent.sdk");
  scope->mutable_scope()->set_version("1.2.0");

  auto* ttft = scope->add_metrics();
  ttft->set_name("gen_ai.server.time_to_first_token");
  ttft->set_unit("s");
  // A gauge point with an attribute and an exemplar that carries its own filtered attributes.
  auto* gauge_point = ttft->mutable_gauge()->add_data_points();
  attribute(*gauge_point->mutable_attributes(), "session.id").set_string_value("s-1");
  gauge_point->set_time_unix_nano(1700000000000000000);
  gauge_point->set_as_double(0.125);
  auto& fast = add_exemplar(*gauge_point->mutable_exemplars(), 1700000000000000005, "5b8efff798038103d269b633813fc60c",
                            "eee19b7ec3c1b174");
  attribute(*fast.mutable_filtered_attributes(), "user").set_string_value("u-1");
  fast.set_as_double(0.25);

  auto* tokens = scope->add_metrics();
  tokens->set_name("gen_ai.client.token.usage");
  tokens->set_description("Tokens used");
  tokens->set_unit("{token}");
  auto* sum = tokens->mutable_sum();
  sum->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  sum->set_is_monotonic(true);
  auto* input = sum->add_data_points();
  attribute(*input->mutable_attributes(), "gen_ai.token.type").set_string_value("input");
  input->set_start_time_unix_nano(1699999990000000000);
  input->set_time_unix_nano(1700000000000000000);
  input->set_as_int(4200);
  // This point sets only the no-recorded-value flag and neither as_int nor as_double, so its value
  // oneof stays unset.
  auto* missing = sum->add_data_points();
  missing->set_start_time_unix_nano(1699999990000000000);
  missing->set_time_unix_nano(1700000000000000000);
  missing->set_flags(metrics::DATA_POINT_FLAGS_NO_RECORDED_VALUE_MASK);

  auto* duration = scope->add_metrics();
  duration->set_name("gen_ai.client.operation.duration");
  duration->set_unit("s");
  duration->mutable_histogram()->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_DELTA);
  auto* histogram_point = duration->mutable_histogram()->add_data_points();
  histogram_point->set_start_time_unix_nano(1699999990000000000);
  histogram_point->set_time_unix_nano(1700000000000000000);
  histogram_point->set_count(12);
  histogram_point->set_sum(3.5);
  // Four bucket counts and three bounds, one more count than there are bounds.
  for (uint64_t count : {1, 4, 5, 2}) histogram_point->add_bucket_counts(count);
  for (double bound : {0.1, 0.5, 1.0}) histogram_point->add_explicit_bounds(bound);
  histogram_point->set_min(0.05);
  // The exemplar's span id is empty and its value is a negative int.
  add_exemplar(*histogram_point->mutable_exemplars(), 1700000000000000003, "0af7651916cd43dd8448eb211c80319c", "")
      .set_as_int(-3);

  auto* size = scope->add_metrics();
  size->set_name("request.size");
  size->set_unit("By");
  size->mutable_exponential_histogram()->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  auto* exponential_point = size->mutable_exponential_histogram()->add_data_points();
  exponential_point->set_time_unix_nano(1700000000000000000);
  exponential_point->set_count(6);
  // A negative scale, an explicit zero min and one positive bucket range.
  exponential_point->set_scale(-1);
  exponential_point->set_zero_count(1);
  exponential_point->mutable_positive()->set_offset(2);
  exponential_point->mutable_positive()->add_bucket_counts(3);
  exponential_point->mutable_positive()->add_bucket_counts(2);
  exponential_point->set_min(0);
  exponential_point->set_max(900.5);

  auto* latency = scope->add_metrics();
  latency->set_name("gen_ai.latency.summary");
  latency->set_unit("ms");
  attribute(*latency->mutable_metadata(), "source").set_string_value("sdk");
  auto* summary_point = latency->mutable_summary()->add_data_points();
  summary_point->set_time_unix_nano(1700000000000000000);
  summary_point->set_count(4);
  summary_point->set_sum(10.5);
  auto* median = summary_point->add_quantile_values();
  median->set_quantile(0.5);
  median->set_value(2.0);
  auto* top = summary_point->add_quantile_values();
  top->set_quantile(1.0);
  // An infinite quantile value, which both decoders must turn into the same row.
  top->set_value(std::numeric_limits<double>::infinity());

  auto* b_block = request.add_resource_metrics();
  attribute(*b_block->mutable_resource()->mutable_attributes(), "velun.agent.id").set_string_value("agent-b");
  auto* b_scope = b_block->add_scope_metrics();
  b_scope->mutable_scope()->set_name("agent.sdk");

  auto* wait = b_scope->add_metrics();
  wait->set_name("queue.wait");
  wait->set_unit("s");
  wait->mutable_histogram()->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  auto* wait_point = wait->mutable_histogram()->add_data_points();
  wait_point->set_time_unix_nano(1700000005000000000);
  wait_point->set_count(3);
  wait_point->set_sum(0.75);
  // Declared fields stored as unknown ones are written as they are: one
  // fixed64 field per bucket count and bound.
  pb::UnknownFieldSet* wait_numbers = wait_point->GetReflection()->MutableUnknownFields(wait_point);
  // The wire types match the declarations, fixed64 for bucket_counts and double for
  // explicit_bounds, so is_plain accepts these unpacked as known fields.
  wait_numbers->AddFixed64(metrics::HistogramDataPoint::kBucketCountsFieldNumber, 1);
  wait_numbers->AddFixed64(metrics::HistogramDataPoint::kBucketCountsFieldNumber, 300);
  // bit_cast keeps the double's bits as the fixed64 payload.
  wait_numbers->AddFixed64(metrics::HistogramDataPoint::kExplicitBoundsFieldNumber, std::bit_cast<uint64_t>(0.5));

  auto* depth = b_scope->add_metrics();
  depth->set_name("queue.depth");
  depth->set_unit("1");
  depth->mutable_exponential_histogram()->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_DELTA);
  auto* depth_point = depth->mutable_exponential_histogram()->add_data_points();
  depth_point->set_time_unix_nano(1700000005000000000);
  depth_point->set_count(1005);
  depth_point->set_scale(3);
  // mutable_negative makes the negative buckets present, though empty.
  depth_point->mutable_negative();
  auto* positive = depth_point->mutable_positive();
  positive->set_offset(-4);
  pb::UnknownFieldSet* depth_numbers = positive->GetReflection()->MutableUnknownFields(positive);
  // Exponential bucket counts are varints, so these unpacked values use AddVarint.
  depth_numbers->AddVarint(metrics::ExponentialHistogramDataPoint::Buckets::kBucketCountsFieldNumber, 5);
  depth_numbers->AddVarint(metrics::ExponentialHistogramDataPoint::Buckets::kBucketCountsFieldNumber, 1000);
  // The unpacked numbers exist only as unknown fields of this message, so the body is returned
  // already serialized.
  return request.SerializeAsString();
}

// Copies the body's bytes into the payload together with its encoding and signal.
sink::OtlpPayload payload(std::string body, sink::OtlpEncoding encoding, sink::OtlpSignal signal) {
  sink::OtlpPayload p;
  p.body.assign(body.begin(), body.end());
  p.encoding = encoding;
  p.signal = signal;
  return p;
}

// "agent/table" to that table's rows, each row a JSON object of its non-null columns.
std::map<std::string, std::vector<Json>> routed_rows(const sink::OtlpPayload& p) {
  std::map<std::string, std::vector<Json>> out;
  // Decodes and then parses with a fixed tenant, ingest time and session key, so every form of a
  // request sees the same settings.
  auto root = decode_payload(p);
  EXPECT_THAT(root, IsOk());
  // On failure the EXPECT records it and an empty map is returned, so the comparison that follows
  // fails as well.
  if (!root) return out;
  auto batches = parse_otlp_routed(*root, "cortex", 1700000009000000000, "session.id", std::nullopt);
  EXPECT_THAT(batches, IsOk());
  if (!batches) return out;
  for (const auto& [agent, tables] : *batches) {
    for (const auto& [table, batch] : tables) {
      std::string lines;
      EXPECT_THAT(columnar::write_json_lines(*batch, lines), IsOk());
      std::vector<Json>& rows = out[agent + "/" + table];
      std::istringstream in(lines);
      // write_json_lines writes one JSON object per line.
      for (std::string line; std::getline(in, line);) rows.push_back(Json::parse(line));
    }
  }
  return out;
}

// The protobuf form writes every field, the key index of a KeyValue too,
// where OTLP/JSON writers leave a zero index out: its texts without it.
Json without_zero_key_index(const Json& row) {
  // Works on the dumped text, so the member is removed at any depth. That includes JSON held in
  // string columns such as value_json, where its quotes appear escaped, hence the second pattern.
  std::string text = row.dump();
  for (std::string_view member : {R"(,"keyStrindex":0)", R"(,\"keyStrindex\":0)"}) {
    // Each search restarts from the beginning because erasing shifts the text.
    for (size_t at; (at = text.find(member)) != std::string::npos;) text.erase(at, member.size());
  }
  return Json::parse(text);
}

// Metric points of protobuf payloads always carry "metadata" (an empty list
// when the metric has none), so their value_json is the wrapped form.
void expect_same_rows(std::map<std::string, std::vector<Json>> from_protobuf,
                      std::map<std::string, std::vector<Json>> from_json) {
  for (auto& [table, rows] : from_protobuf) {
    for (Json& row : rows) row = without_zero_key_index(row);
  }
  for (auto& [table, rows] : from_protobuf) {
    // Only metric point tables present in both maps are reconciled.
    if (!table.ends_with("/otel_metric_points") || !from_json.contains(table)) continue;
    for (size_t i = 0; i < rows.size() && i < from_json[table].size(); ++i) {
      Json& json_row = from_json[table][i];
      // value_json holds JSON text, parsed so that formatting does not affect the comparison.
      const Json point = Json::parse(json_row["value_json"].get<std::string>());
      const Json wrapped = Json::parse(rows[i]["value_json"].get<std::string>());
      // A JSON point that already carries metric_metadata must equal the protobuf value as it is;
      // otherwise the protobuf value must be that point wrapped with an empty metadata list.
      if (point.contains("metric_metadata")) {
        EXPECT_EQ(wrapped, point) << table << " row " << i;
      } else {
        EXPECT_EQ(wrapped, Json({{"data_point", point}, {"metric_metadata", Json::array()}})) << table << " row " << i;
      }
      // value_json has been compared here and is dropped from both rows, so the whole-map
      // comparison below checks only the other columns.
      rows[i].erase("value_json");
      json_row.erase("value_json");
    }
  }
  EXPECT_EQ(from_protobuf, from_json);
}

TEST(DecodeRows, TracesGiveTheRowsOfTheirOtlpJsonForm) {
  auto from_protobuf = routed_rows(
      payload(traces_request().SerializeAsString(), sink::OtlpEncoding::Protobuf, sink::OtlpSignal::Traces));
  auto from_json = routed_rows(payload(fixture("traces.json"), sink::OtlpEncoding::Json, sink::OtlpSignal::Traces));
  // The fixture's row counts are pinned, so an empty or unreadable fixture cannot pass by matching
  // an empty result.
  ASSERT_EQ(from_json["agent-a/otel_spans"].size(), 2u);
  ASSERT_EQ(from_json["agent-a/otel_span_events"].size(), 2u);
  ASSERT_EQ(from_json["agent-a/otel_span_links"].size(), 1u);
  ASSERT_EQ(from_json["agent-b/otel_spans"].size(), 1u);
  expect_same_rows(std::move(from_protobuf), std::move(from_json));
}

TEST(DecodeRows, LogsGiveTheRowsOfTheirOtlpJsonForm) {
  auto from_protobuf =
      routed_rows(payload(logs_request().SerializeAsString(), sink::OtlpEncoding::Protobuf, sink::OtlpSignal::Logs));
  auto from_json = routed_rows(payload(fixture("logs.json"), sink::OtlpEncoding::Json, sink::OtlpSignal::Logs));
  // Three records, each with its own body kind.
  ASSERT_EQ(from_json["agent-a/otel_logs"].size(), 3u);
  expect_same_rows(std::move(from_protobuf), std::move(from_json));
}

TEST(DecodeRows, MetricsGiveTheRowsOfTheirOtlpJsonForm) {
  auto from_protobuf = routed_rows(payload(metrics_body(), sink::OtlpEncoding::Protobuf, sink::OtlpSignal::Metrics));
  auto from_json = routed_rows(payload(fixture("metrics.json"), sink::OtlpEncoding::Json, sink::OtlpSignal::Metrics));
  // agent-a has six points: gauge 1, sum 2, histogram 1, exponential 1, summary 1. Its two
  // exemplars are the gauge's and the histogram's, and agent-b has one point for each of its two
  // metrics.
  ASSERT_EQ(from_json["agent-a/otel_metric_points"].size(), 6u);
  ASSERT_EQ(from_json["agent-a/otel_metric_exemplars"].size(), 2u);
  ASSERT_EQ(from_json["agent-b/otel_metric_points"].size(), 2u);
  expect_same_rows(std::move(from_protobuf), std::move(from_json));
}

// Every batch as "agent/table" and its rows as JSON lines, or "error: " and
// the chain.
std::string shown(const base::Result<RoutedBatches>& batches) {
  // Errors show as "error: " and the full chain, so a failure compares as text against the other
  // path.
  if (!batches) return "error: " + batches.error().full();
  std::string out;
  for (const auto& [agent, tables] : *batches) {
    for (const auto& [table, batch] : tables) {
      out += agent + "/" + table + "\n";
      // Each table's lines are appended after its header line.
      EXPECT_THAT(columnar::write_json_lines(*batch, out), IsOk());
    }
  }
  return out;
}

// decode_routed's rows and errors against decode_payload, then the `Row`s of
// parse_otlp_rows turned into batches.
void expect_routed_as_in_two_steps(const sink::OtlpPayload& p, std::string_view what) {
  // Each payload is compared both without a given agent and with one.
  const std::optional<AgentId> agent = AgentId::try_from("given").value();
  for (const std::optional<AgentId>& given : {std::optional<AgentId>(), agent}) {
    auto routed = decode_routed(p, "cortex", 1700000009000000000, "session.id", given);
    // decode_routed's error wraps the status in an `error` member; both sides are rendered the
    // same way.
    const std::string fast = routed ? shown(std::move(*routed)) : "error: " + routed.error().error.full();
    base::Result<RoutedBatches> two_steps = [&]() -> base::Result<RoutedBatches> {
      // VELUN_TRY returns the first error of either step, so the two-step result carries the error
      // that stopped it.
      Json root = VELUN_TRY(decode_payload(p));
      RoutedRows rows = VELUN_TRY(parse_otlp_rows(root, "cortex", 1700000009000000000, "session.id", given));
      return rows_to_batches(std::move(rows));
    }();
    EXPECT_EQ(fast, shown(two_steps)) << what;
  }
}

TEST(DecodeRouted, GivesTheRowsAndErrorsOfTheTwoSteps) {
  // Both paths get the same payload, Traces signal included, so they can be compared whatever the
  // signal selects.
  for (const char* name : {"traces.json", "logs.json", "metrics.json"}) {
    expect_routed_as_in_two_steps(payload(fixture(name), sink::OtlpEncoding::Json, sink::OtlpSignal::Traces), name);
  }
  expect_routed_as_in_two_steps(
      payload(traces_request().SerializeAsString(), sink::OtlpEncoding::Protobuf, sink::OtlpSignal::Traces), "traces");
  expect_routed_as_in_two_steps(
      payload(logs_request().SerializeAsString(), sink::OtlpEncoding::Protobuf, sink::OtlpSignal::Logs), "logs");
  expect_routed_as_in_two_steps(payload(metrics_body(), sink::OtlpEncoding::Protobuf, sink::OtlpSignal::Metrics),
                                "metrics");
}

TEST(DecodeRouted, ReadsEdgeTextsAsTheJsonReaderDoes) {
  // Texts the fast reader refuses and the JSON reader takes, texts both refuse,
  // repeated keys, number kinds and escapes.
  const std::string resource = R"({"attributes":[{"key":"velun.agent.id","value":{"stringValue":"a"}}]})";
  auto logs_with = [&](std::string_view record) {
    return R"({"resourceLogs":[{"resource":)" + resource + R"(,"scopeLogs":[{"logRecords":[)" + std::string(record) +
           "]}]}]}";
  };
  // 2000 levels of nested arrays inside one array value.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  // The cases cover integers beyond 64 bits, doubles that overflow, repeated keys, escapes and a
  // lone surrogate, trailing text, a duplicated top-level member with null then an array, an empty
  // body, a top level that is not an object, a trailing DEL byte and a byte that is not UTF-8.
  const std::string cases[] = {
      logs_with(R"({"body":{"intValue":18446744073709551616}})"),
      logs_with(R"({"body":{"doubleValue":1e400}})"),
      logs_with(R"({"body":{"kvlistValue":{"values":[{"key":"k","value":{"doubleValue":1e400}}]}}})"),
      logs_with(R"({"body":{"arrayValue":{"values":[{"intValue":-9223372036854775809}]}}})"),
      logs_with(R"({"body":{"arrayValue":{"values":[)" + deep + R"(]}}})"),
      logs_with(R"({"body":{"stringValue":"a"},"body":{"intValue":"-0"},"severityNumber":9,"severityNumber":"7"})"),
      logs_with(R"({"body":{"kvlistValue":{"b":1,"a":[-0,0.0,-0.0,1E2,1e-7,18446744073709551615],"b":{}}}})"),
      logs_with(R"({"body":{"stringValue":"\u00e9\ud83d\ude00\u0000\"\\\/\b\f\n\r\t"}})"),
      logs_with(R"({"body":{"stringValue":"\ud800"}})"),
      logs_with(R"({"body":{"stringValue":"x"}} ,)"),
      logs_with(R"({"timeUnixNano":1e3})"),
      R"({"resourceLogs":[],"resourceLogs":{}})",
      R"({"resourceSpans":null,"resourceSpans":[{"resource":)" + resource +
          R"(,"scopeSpans":[{"spans":[{"traceId":"0102030405060708090A0B0C0D0E0F10","kind":2}]}]}]})",
      "",
      "[1]  \t\r\n",
      "{\"resourceLogs\":[]}\x7f",
      "\xff",
  };
  for (const std::string& body : cases) {
    // Each case is labelled by its first 200 bytes, since the deep case runs to more than 4000.
    expect_routed_as_in_two_steps(payload(body, sink::OtlpEncoding::Json, sink::OtlpSignal::Logs), body.substr(0, 200));
  }
}

// A body with the spare bytes the readers leave after it is read where it
// lies (simdjson reads into those bytes, whatever they hold); one without
// them is copied first. Both give the same rows and the same refusals.
TEST(DecodeRouted, ReadsABodyInPlaceOrCopiedToTheSameRows) {
  const std::string resource = R"({"attributes":[{"key":"velun.agent.id","value":{"stringValue":"a"}}]})";
  const std::string logs = R"({"resourceLogs":[{"resource":)" + resource +
                           R"(,"scopeLogs":[{"logRecords":[{"body":{"stringValue":"x"},"severityNumber":9}]}]}]})";
  // Whole fixtures, a small body, and the same small body with trailing whitespace.
  std::vector<std::string> bodies = {fixture("traces.json"), fixture("logs.json"), fixture("metrics.json"), logs,
                                     logs + " \n"};
  // Texts cut short where bytes after them would complete them.
  for (size_t cut : {logs.size() - 1, logs.size() - 3, logs.find("\"x\"") + 2, logs.find("9") + 1}) {
    bodies.push_back(logs.substr(0, cut));
  }
  // Bare fragments, the last being nineteen open brackets.
  for (const char* text : {"[1", "12", "\"abc", "tru", "{\"resourceLogs\":[]", "[[[[[[[[[[[[[[[[[[["}) {
    bodies.emplace_back(text);
  }
  for (const std::string& body : bodies) {
    const sink::OtlpPayload copied = payload(body, sink::OtlpEncoding::Json, sink::OtlpSignal::Logs);
    // payload copies into an exactly sized vector, so this body has no spare bytes after it.
    ASSERT_EQ(copied.body.capacity(), copied.body.size());
    auto decode = [](const sink::OtlpPayload& p) {
      auto routed = decode_routed(p, "cortex", 1700000009000000000, "session.id", std::nullopt);
      return routed ? shown(std::move(*routed)) : "error: " + routed.error().error.full();
    };
    const std::string expected = decode(copied);
    // Spare bytes chosen because they could complete a cut text: NUL, space, digit, quote, closing
    // bracket and closing brace.
    for (char spare : {'\0', ' ', '1', '"', ']', '}'}) {
      sink::OtlpPayload in_place = copied;
      // body_with_spare leaves room after the body. Growing the size fills that room with `spare`,
      // and shrinking back keeps those bytes in the buffer while the body's size stays the text's.
      in_place.body = sink::body_with_spare(body);
      in_place.body.resize(body.size() + sink::kBodySpareBytes, static_cast<uint8_t>(spare));
      in_place.body.resize(body.size());
      EXPECT_EQ(decode(in_place), expected) << body.substr(0, 200) << " with spare bytes " << int{spare};
    }
  }
}

// blocks[0] are spans, blocks[1] logs and blocks[2] metrics, as the third case shows.
TEST(CutResourceBlocks, CutsAtTopLevelCommasOutsideStrings) {
  struct Case {
    std::string text;
    std::array<std::vector<std::string>, 3> blocks;
  };
  // The second case puts commas, brackets and escaped quotes inside strings, plus nested arrays;
  // the whitespace around each block is not part of it.
  const Case cases[] = {
      {R"({"resourceSpans":[{"a":1}]})", {{{R"({"a":1})"}, {}, {}}}},
      {R"({"resourceSpans":[{"b":"x,]}\"\\"} , [1,{"c":[2]}],3]})",
       {{{R"({"b":"x,]}\"\\"})", R"([1,{"c":[2]}])", "3"}, {}, {}}}},
      {" \n{ \"resourceMetrics\" :\t[ ] , \"resourceLogs\":[ \"a\\\\\" ]} \r\n", {{{}, {R"("a\\")"}, {}}}},
      // Whether a block is JSON is its parse's to say.
      {R"({"resourceSpans":[{"a" 1 :}, nul]})", {{{R"({"a" 1 :})", "nul"}, {}, {}}}},
  };
  for (const Case& c : cases) {
    const std::optional<ResourceBlocks> blocks = cut_resource_blocks(c.text);
    ASSERT_TRUE(blocks.has_value()) << c.text;
    for (size_t signal = 0; signal < 3; ++signal) {
      EXPECT_EQ(std::vector<std::string>((*blocks)[signal].begin(), (*blocks)[signal].end()), c.blocks[signal])
          << c.text;
    }
  }
}

TEST(CutResourceBlocks, LeavesEveryOtherTopLevelToTheWholeText) {
  // Refused here: an empty text, no known member, trailing text, a duplicated member, null or an
  // object instead of an array, an escaped key, an extra member, empty elements, a string that
  // only looks like it closes, unbalanced brackets and a missing colon.
  for (const char* text : {"", "{}", "[]", "{\"resourceSpans\":[]}x", "{\"resourceSpans\":[]},",
                           R"({"resourceSpans":[],"resourceSpans":[]})", R"({"resourceSpans":null})",
                           R"({"resourceSpans":{}})", R"({"resource\u0053pans":[]})", R"({"other":[]})",
                           R"({"resourceSpans":[],"other":1})", R"({"resourceSpans":[1,]})",
                           R"({"resourceSpans":[,1]})", R"({"resourceSpans":[{"a":"]}"}])",
                           R"({"resourceSpans":[{"a":"\"]}"})", R"({"resourceSpans":[1}})", R"({"resourceSpans":[1])",
                           R"({"resourceSpans":[{]})", R"({"resourceSpans" [1]})"}) {
    EXPECT_FALSE(cut_resource_blocks(text).has_value()) << text;
  }
}

// Block by block, a request gives what the whole text gives: rows in the
// same order across blocks and signals, and the same first error.
TEST(ParseRoutedByBlock, GivesTheRowsAndErrorsOfTheWholeText) {
  const std::string resource = R"({"attributes":[{"key":"velun.agent.id","value":{"stringValue":"a"}}]})";
  const std::string other = R"({"attributes":[{"key":"velun.agent.id","value":{"stringValue":"b"}}]})";
  auto logs_block = [](const std::string& of, std::string_view record) {
    return R"({"resource":)" + of + R"(,"scopeLogs":[{"logRecords":[)" + std::string(record) + "]}]}";
  };
  const std::string spans_block = R"({"resource":)" + resource +
                                  R"(,"scopeSpans":[{"spans":[{"traceId":"0102030405060708090A0B0C0D0E0F10",)"
                                  R"("spanId":"0102030405060708","name":"s"}]}]})";
  const std::string first = logs_block(resource, R"({"body":{"stringValue":"x"},"severityNumber":9})");
  // The second block routes to agent b and holds two records, one of which has an int body given
  // as a string.
  const std::string second = logs_block(other, R"({"body":{"stringValue":"y"}},{"body":{"intValue":"7"}})");
  // The cases cover the same block repeated out of adjacency, spans after logs in the text, a
  // record that fails on its severity, blocks that are not objects (7 and null), and an empty
  // list.
  const std::string cases[] = {
      fixture("traces.json"),
      fixture("logs.json"),
      fixture("metrics.json"),
      R"({"resourceLogs":[)" + first + "," + second + "," + first + "]}",
      // Spans come first whatever the order of the members.
      R"({"resourceLogs":[)" + first + R"(],"resourceSpans":[)" + spans_block + "," + spans_block + "]}",
      R"({"resourceLogs":[)" + first + "," + logs_block(other, R"({"severityNumber":"high"})") + "]}",
      R"({"resourceLogs":[)" + first + R"(,7,null]})",
      R"({"resourceLogs":[]})",
  };
  for (const std::string& text : cases) {
    // value() requires cut_resource_blocks to accept every text here.
    auto by_block = parse_otlp_routed_by_block(text, cut_resource_blocks(text).value(), "cortex", 1700000009000000000,
                                               "session.id", std::nullopt);
    ASSERT_TRUE(by_block.has_value()) << text.substr(0, 200);
    auto whole = decode_routed(payload(text, sink::OtlpEncoding::Json, sink::OtlpSignal::Logs), "cortex",
                               1700000009000000000, "session.id", std::nullopt);
    // The block path returns a plain Result while decode_routed wraps its error, so each is
    // rendered to text separately.
    EXPECT_EQ(shown(*by_block), whole ? shown(std::move(*whole)) : "error: " + whole.error().error.full())
        << text.substr(0, 200);
  }
}

TEST(ParseRoutedByBlock, LeavesBlocksSimdjsonRefusesToTheWholeText) {
  const std::string resource = R"({"attributes":[{"key":"velun.agent.id","value":{"stringValue":"a"}}]})";
  const std::string good = R"({"resource":)" + resource + R"(,"scopeLogs":[{"logRecords":[{"body":{"stringValue":"x"}}]}]})";
  // The bad blocks hold a number beyond 64 bits, two values without a comma, a string that is not
  // UTF-8 and a misspelt literal; any one of them makes the block path give up and return nullopt.
  for (const std::string& bad : {std::string(R"({"resource":{"x":18446744073709551616}})"), std::string("{\"a\":1 2}"),
                                 std::string("\"\xff\""), std::string(R"({"a":tru})")}) {
    const std::string text = R"({"resourceLogs":[)" + good + "," + bad + "]}";
    EXPECT_FALSE(
        parse_otlp_routed_by_block(text, cut_resource_blocks(text).value(), "cortex", 1, "session.id", std::nullopt)
            .has_value())
        << text;
  }
}

// The parts handed back as their blocks are parsed: from the start of the
// text, each up to the end of its block, while the blocks come in the order
// they are walked; only the block itself once they do not.
TEST(ParseRoutedByBlock, HandsBackWhatIsNotReadAgain) {
  const std::string resource = R"({"attributes":[{"key":"velun.agent.id","value":{"stringValue":"a"}}]})";
  const std::string logs = R"({"resource":)" + resource + R"(,"scopeLogs":[{"logRecords":[{"severityNumber":9}]}]})";
  const std::string spans = R"({"resource":)" + resource + R"(,"scopeSpans":[]})";
  struct Case {
    std::string text;
    std::vector<std::string> parts;
  };
  // Logs in text order: the first part runs from the start of the text to the end of the first
  // block, and the second from there to the end of the second block. With logs first in the text,
  // spans are walked first, so each part is only its own block.
  const Case cases[] = {
      {R"({"resourceLogs": [)" + logs + ", " + logs + "]}", {R"({"resourceLogs": [)" + logs, ", " + logs}},
      {R"({"resourceSpans":[)" + spans + R"(],"resourceLogs":[)" + logs + "]}",
       {R"({"resourceSpans":[)" + spans, R"(],"resourceLogs":[)" + logs}},
      {R"({"resourceLogs":[)" + logs + R"(],"resourceSpans":[)" + spans + "]}", {spans, logs}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> parts;
    auto routed = parse_otlp_routed_by_block(c.text, cut_resource_blocks(c.text).value(), "cortex", 1, "session.id",
                                             std::nullopt, [&](std::string_view part) { parts.emplace_back(part); });
    ASSERT_TRUE(routed.has_value() && routed->has_value()) << c.text;
    EXPECT_EQ(parts, c.parts) << c.text;
  }
}

// The body goes only once the caller is done with it, and the rows are
// those of decode_routed: of a small body read whole, and of a large one
// whose blocks go as they are read, small ones and one of a quarter of it.
TEST(DecodeRouted, DroppingTheBodyGivesTheSameRowsAndWaitsForTheCaller) {
  const std::string resource = R"({"attributes":[{"key":"velun.agent.id","value":{"stringValue":"a"}}]})";
  // 256 KiB per record body across 128 records gives 32 MiB of bodies alone, so the text is at
  // least 32 << 20 bytes.
  constexpr size_t kBodyBytes = 1 << 18;
  constexpr int kRecords = 128;
  // severityNumber cycles through 0..23 and the body letter through a..z, so each body can be
  // checked by its index.
  auto record = [&](int i) {
    return R"({"severityNumber":)" + std::to_string(i % 24) + R"(,"body":{"stringValue":")" +
           std::string(kBodyBytes, static_cast<char>('a' + i % 26)) + R"("}})";
  };
  auto block_of = [&](const std::string& records) {
    return R"({"resource":)" + resource + R"(,"scopeLogs":[{"logRecords":[)" + records + "]}]}";
  };
  std::string large = R"({"resourceLogs":[)";
  // 96 single-record blocks first, then one block holding the last 32 records: 32 of 128 is a
  // quarter.
  for (int i = 0; i < kRecords * 3 / 4; ++i) large += block_of(record(i)) + ",";
  std::string quarter;
  for (int i = kRecords * 3 / 4; i < kRecords; ++i) quarter += (quarter.empty() ? "" : ",") + record(i);
  large += block_of(quarter) + "]}";
  ASSERT_GE(large.size(), size_t{32} << 20);
  // Blocks are cut at commas that the trailing text does not contain, so the last logs block must
  // come out no larger than a quarter of the text.
  ASSERT_LE(cut_resource_blocks(large).value()[1].back().size(), large.size() / 4);
  // A fixture, a body whose resourceLogs is not an array, and the large body.
  for (const std::string& body : {fixture("logs.json"), std::string("{\"resourceLogs\":7}"), large}) {
    sink::OtlpPayload p = payload(body, sink::OtlpEncoding::Json, sink::OtlpSignal::Logs);
    // The body gets spare bytes, so it is read in place.
    p.body = sink::body_with_spare(body);
    auto show = [](auto routed) {
      return routed ? shown(std::move(*routed)) : "error: " + routed.error().error.full();
    };
    const bool small = body.size() < large.size();
    // Only the small bodies get a full expected output; the large one is checked by row count and
    // bodies below.
    const std::string expected =
        small ? show(decode_routed(p, "cortex", 1700000009000000000, "session.id", std::nullopt)) : "";
    int calls = 0;
    // The callback must run exactly once, while the payload still holds the whole body unchanged.
    auto routed = decode_routed_dropping_body(p, "cortex", 1700000009000000000, "session.id", std::nullopt, [&] {
      ++calls;
      EXPECT_TRUE(p.body_text() == body);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(p.body.empty());
    if (small) {
      EXPECT_EQ(show(std::move(routed)), expected) << body;
      continue;
    }
    // Too large to show: the count, and every body as written.
    ASSERT_TRUE(routed.has_value()) << routed.error().error.full();
    // Rows go to agent "a", named by the resource's velun.agent.id.
    const columnar::RecordBatchPtr& batch = routed->at("a").at("otel_logs");
    ASSERT_EQ(batch->num_rows(), kRecords);
    const auto& bodies = static_cast<const columnar::StringArray&>(*batch->column_by_name("body"));
    for (int i = 0; i < kRecords; ++i) {
      ASSERT_EQ(bodies.value(i), std::string(kBodyBytes, static_cast<char>('a' + i % 26))) << i;
    }
  }
}

TEST(ParseRoutedSimdjsonOnce, GivesWhatTheKeptParserGives) {
  const std::string resource = R"({"attributes":[{"key":"velun.agent.id","value":{"stringValue":"a"}}]})";
  // Besides fixtures: a duplicated resourceLogs member, a non-numeric severity, an int beyond 64
  // bits in an attribute, a cut text and an empty one.
  const std::string texts[] = {
      fixture("traces.json"),
      fixture("metrics.json"),
      R"({"resourceLogs":[],"resourceLogs":[{"resource":)" + resource +
          R"(,"scopeLogs":[{"logRecords":[{"severityNumber":9}]}]}]})",
      R"({"resourceLogs":[{"resource":)" + resource + R"(,"scopeLogs":[{"logRecords":[{"severityNumber":"x"}]}]}]})",
      R"({"resourceLogs":[{"resource":{"attributes":[{"key":"velun.agent.id","value":{"intValue":18446744073709551616}}]}}]})",
      "{\"resourceLogs\":[",
      "",
  };
  // A nullopt result shows as "none", so a body either path declines still compares as text.
  auto shown_if = [](std::optional<base::Result<RoutedBatches>> batches) {
    return batches ? shown(*batches) : std::string("none");
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(shown_if(parse_otlp_routed_simdjson_once(text, "cortex", 1, "session.id", std::nullopt, 0)),
              shown_if(parse_otlp_routed_simdjson(text, "cortex", 1, "session.id", std::nullopt, 0)))
        << text.substr(0, 200);
  }
}

}  // namespace
}  // namespace velun
