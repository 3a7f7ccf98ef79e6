/*
 * Checks decode_payload and decode_routed against fixed bodies. JSON bodies must come back exactly
 * as parsed. Protobuf bodies, built with the generated OTLP classes or byte by byte with the wire
 * helpers, must come out as an expected OTLP/JSON value or as an exact error chain. Small builders
 * wrap a body into an OtlpPayload of a chosen encoding and signal, and `decoded` serializes a
 * generated request and decodes it. The last group walks the descriptors of the three export
 * requests through reflection, so every reachable message is checked for its written keys and for
 * refusing a declared field under the wrong wire type, without a hand-written case per message.
 */
#include "src/decode/decode.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/testing.h"
#include "otlp/logs_service.pb.h"
#include "otlp/metrics_service.pb.h"
#include "otlp/trace_service.pb.h"
#include "src/testing/wire_bytes.h"

namespace velun {
namespace {

using base::testing::FailsWithMessage;
using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::HasSubstr;
using Json = nlohmann::json;

namespace pb = google::protobuf;
namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace metrics = opentelemetry::proto::metrics::v1;
using opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

// Used for values that JSON cannot hold as numbers; the decoder writes them as null, or as strings
// inside quantile values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Copies the body bytes, so a test can keep and compare the original payload; any encoding and
// signal value is stored as given, even one cast from outside the enums.
sink::OtlpPayload payload(std::string_view body, sink::OtlpEncoding encoding, sink::OtlpSignal signal) {
  sink::OtlpPayload p;
  p.body.assign(body.begin(), body.end());
  p.encoding = encoding;
  p.signal = signal;
  return p;
}

// Defaults to traces because a JSON body decodes the same under any signal.
sink::OtlpPayload json_payload(std::string_view body, sink::OtlpSignal signal = sink::OtlpSignal::Traces) {
  return payload(body, sink::OtlpEncoding::Json, signal);
}

sink::OtlpPayload protobuf_payload(std::string_view body, sink::OtlpSignal signal) {
  return payload(body, sink::OtlpEncoding::Protobuf, signal);
}

// These overloads take the signal from the request type, so the signal always matches the
// serialized message.
sink::OtlpPayload protobuf_payload(const ExportTraceServiceRequest& r) {
  return protobuf_payload(r.SerializeAsString(), sink::OtlpSignal::Traces);
}
sink::OtlpPayload protobuf_payload(const ExportLogsServiceRequest& r) {
  return protobuf_payload(r.SerializeAsString(), sink::OtlpSignal::Logs);
}
sink::OtlpPayload protobuf_payload(const ExportMetricsServiceRequest& r) {
  return protobuf_payload(r.SerializeAsString(), sink::OtlpSignal::Metrics);
}

// Decodes a serialized generated request. On failure the EXPECT records it and a null value is
// returned, so later comparisons fail instead of the test stopping on an empty result.
template <class Request>
Json decoded(const Request& request) {
  auto result = decode_payload(protobuf_payload(request));
  EXPECT_THAT(result, IsOk());
  return result.value_or(Json());
}

using velun::testing::fixed64;
using velun::testing::len;
using velun::testing::tag;
using velun::testing::varint;

// A span's fields inside a traces request, one resource and one scope block.
std::string in_span(std::string_view span_fields) { return len(1, len(2, len(2, span_fields))); }
// A metric's fields inside a metrics request.
std::string in_metric(std::string_view metric_fields) { return len(1, len(2, len(2, metric_fields))); }

// Throws on bad text; only used for literal expected values.
Json parse(std::string_view text) { return Json::parse(text); }

// ---------------------------------------------------------------------------
// JSON bodies

TEST(DecodeJson, ReturnsAnyValidJsonUnchanged) {
  // Covers a bare number, an empty object, surrounding whitespace and an object that is not a
  // well-formed OTLP request, since no schema is checked for JSON.
  for (std::string_view body : {"3", "{}", " [1, \"a\"] \n", R"({"resourceSpans":[{"x":1}]})"}) {
    auto result = decode_payload(json_payload(body));
    ASSERT_THAT(result, IsOk()) << body;
    EXPECT_EQ(*result, parse(body)) << body;
  }
}

TEST(DecodeJson, IgnoresTheSignal) {
  const std::string_view body = R"({"resourceSpans":[{"scopeSpans":[]}]})";
  // The same bytes under two signals must give equal values.
  auto as_traces = decode_payload(json_payload(body, sink::OtlpSignal::Traces));
  auto as_logs = decode_payload(json_payload(body, sink::OtlpSignal::Logs));
  ASSERT_THAT(as_traces, IsOk());
  ASSERT_THAT(as_logs, IsOk());
  EXPECT_EQ(*as_traces, *as_logs);
}

TEST(DecodeJson, AnyEncodingOtherThanProtobufIsJson) {
  sink::OtlpPayload p = json_payload("[true]");
  // 7 is no declared encoding; only Protobuf selects the protobuf path, so this body is still
  // parsed as JSON.
  p.encoding = static_cast<sink::OtlpEncoding>(7);
  auto result = decode_payload(p);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(*result, parse("[true]"));
}

TEST(DecodeJson, KeepsNumberKindsAndTheLastDuplicate) {
  // Key "a" appears twice and the later value, 2, is kept. 1 stays unsigned, -1 a signed integer
  // and 1.0 a float, so consumers can still tell the kinds apart.
  auto result = decode_payload(json_payload(R"({"a":1,"b":-1,"c":1.0,"a":2})"));
  ASSERT_THAT(result, IsOk());
  EXPECT_TRUE((*result)["a"].is_number_unsigned());
  EXPECT_EQ((*result)["a"], 2);
  EXPECT_TRUE((*result)["b"].is_number_integer() && !(*result)["b"].is_number_unsigned());
  EXPECT_TRUE((*result)["c"].is_number_float());
}

TEST(DecodeJson, RefusesWhatIsNotOneJsonText) {
  struct Case {
    std::string_view body;
    std::string_view chain;
  };
  const Case cases[] = {
      {"",
       "parse OTLP JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"{} x",
       "parse OTLP JSON: parse error at line 1, column 4: syntax error while parsing value - invalid literal; last "
       "read: '{} x'; expected end of input"},
      {"{\"a\":\n tru}",
       "parse OTLP JSON: parse error at line 2, column 5: syntax error while parsing value - invalid literal; last "
       "read: '\"a\":<U+000A> tru}'"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(decode_payload(json_payload(c.body)), IsErrorWith(c.chain)) << c.body;
  }
  // A raw 0xff byte inside a string is not UTF-8. Only the context is checked here, not the
  // reader's wording.
  EXPECT_THAT(decode_payload(json_payload("\"\xff\"")), FailsWithMessage("parse OTLP JSON"));
}

TEST(DecodeJson, RefusesANulByteAndAByteOrderMark) {
  using namespace std::string_literals;
  struct Case {
    std::string body;
    std::string_view chain;
  };
  // Byte offsets count from 0. In "{}\0" two bytes precede the NUL, so it is byte 2, even though a
  // whole JSON text comes before it. In {"a":"b\0"} seven bytes precede it.
  const Case cases[] = {
      {"{}\0"s, "parse OTLP JSON: NUL byte at byte 2 is not part of a JSON text"},
      {"{}\0{\"x\":1}"s, "parse OTLP JSON: NUL byte at byte 2 is not part of a JSON text"},
      {"{\"a\":\"b\0\"}"s, "parse OTLP JSON: NUL byte at byte 7 is not part of a JSON text"},
      {"\xEF\xBB\xBF{}", "parse OTLP JSON: a byte-order mark is not part of a JSON text"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(decode_payload(json_payload(c.body)), IsErrorWith(std::string(c.chain)));
    // decode_routed must refuse at the same point with the same full chain, tagged as a Bytes
    // failure rather than a Rows one.
    auto routed = decode_routed(json_payload(c.body), "t", 1, std::nullopt, std::nullopt);
    ASSERT_FALSE(routed.has_value());
    EXPECT_EQ(routed.error().step, DecodeStep::Bytes);
    EXPECT_EQ(routed.error().error.full(), c.chain);
  }
  // An escaped NUL is a character of a string like any other.
  EXPECT_THAT(decode_payload(json_payload(R"({"a":"\u0000"})")), IsOk());
}

// ---------------------------------------------------------------------------
// Protobuf bodies: the request and its root

TEST(DecodeProtobuf, EmptyBodyIsAnEmptyRequestOfItsSignal) {
  struct Case {
    sink::OtlpSignal signal;
    std::string_view expected;
  };
  // Signal values 3 and 255 are not named ones and decode as metrics, the header's rule for any
  // other value.
  const Case cases[] = {
      {sink::OtlpSignal::Traces, R"({"resourceSpans":[]})"},
      {sink::OtlpSignal::Logs, R"({"resourceLogs":[]})"},
      {sink::OtlpSignal::Metrics, R"({"resourceMetrics":[]})"},
      {static_cast<sink::OtlpSignal>(3), R"({"resourceMetrics":[]})"},
      {static_cast<sink::OtlpSignal>(255), R"({"resourceMetrics":[]})"},
  };
  for (const Case& c : cases) {
    auto result = decode_payload(protobuf_payload("", c.signal));
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->dump(), c.expected);
  }
}

TEST(DecodeProtobuf, SignalChoosesTheMessage) {
  // Field 1 of every request is its list of resource blocks; one empty block.
  const std::string body = len(1, "");
  // len(1, "") is one empty element of field 1. The unset resource comes out as null, while the
  // empty schemaUrl and the scope list are still written, only under the signal's own key names.
  auto as_metrics = decode_payload(protobuf_payload(body, static_cast<sink::OtlpSignal>(3)));
  ASSERT_THAT(as_metrics, IsOk());
  EXPECT_EQ(as_metrics->dump(), R"({"resourceMetrics":[{"resource":null,"schemaUrl":"","scopeMetrics":[]}]})");
  auto as_logs = decode_payload(protobuf_payload(body, sink::OtlpSignal::Logs));
  ASSERT_THAT(as_logs, IsOk());
  EXPECT_EQ(as_logs->dump(), R"({"resourceLogs":[{"resource":null,"schemaUrl":"","scopeLogs":[]}]})");
}

TEST(DecodeProtobuf, Spans) {
  // The first resource block has no resource set and the second has one, to show null against an
  // object.
  ExportTraceServiceRequest request;
  auto* bare = request.add_resource_spans();
  bare->set_schema_url("https://example.com/schema");
  auto* scope_spans = bare->add_scope_spans();
  scope_spans->mutable_scope()->set_name("lib");
  auto* span = scope_spans->add_spans();
  // The last byte 0xff checks that hex is lowercase with two digits per byte, giving ...0fff.
  span->set_trace_id(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\xff", 16));
  span->set_span_id(std::string("\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7", 8));
  span->set_name("op");
  // SPAN_KIND_SERVER is written as its enum number 2, not its name.
  span->set_kind(trace::Span::SPAN_KIND_SERVER);
  span->set_start_time_unix_nano(1700000000000000000);
  // The largest uint64, 18446744073709551615, must come out as that decimal string, not wrapped to
  // a signed value.
  span->set_end_time_unix_nano(18446744073709551615ULL);
  // 0x301 appears as the plain integer 769 in the output.
  span->set_flags(0x301);
  auto* attribute = span->add_attributes();
  attribute->set_key("k");
  attribute->mutable_value()->set_int_value(-7);
  auto* event = span->add_events();
  event->set_time_unix_nano(5);
  event->set_name("ev");
  auto* link = span->add_links();
  link->set_trace_id(std::string(16, '\x11'));
  link->set_span_id(std::string(8, '\x22'));
  link->set_trace_state("a=b");
  link->set_flags(1);
  link->set_dropped_attributes_count(3);

  // This resource is set with only a dropped count and an entity ref, so it appears as an object
  // whose unset attributes are []. The ref's unset descriptionKeys are also [].
  auto* full = request.add_resource_spans();
  auto* res = full->mutable_resource();
  res->set_dropped_attributes_count(4);
  auto* ref = res->add_entity_refs();
  ref->set_type("service");
  ref->add_id_keys("service.name");
  // Only the parent span id and the status are set. The unset spanId and traceId are empty
  // strings, while the set status is an object with code 2.
  auto* errored = full->add_scope_spans()->add_spans();
  errored->set_parent_span_id(std::string(8, '\x01'));
  errored->mutable_status()->set_code(trace::Status::STATUS_CODE_ERROR);
  errored->mutable_status()->set_message("boom");
  errored->set_dropped_links_count(2);

  EXPECT_EQ(decoded(request), parse(R"({"resourceSpans":[
    {"resource":null,"schemaUrl":"https://example.com/schema","scopeSpans":[
      {"schemaUrl":"","scope":{"attributes":[],"droppedAttributesCount":0,"name":"lib","version":""},"spans":[
        {"attributes":[{"key":"k","keyStrindex":0,"value":{"intValue":"-7"}}],"droppedAttributesCount":0,"droppedEventsCount":0,
         "droppedLinksCount":0,"endTimeUnixNano":"18446744073709551615",
         "events":[{"attributes":[],"droppedAttributesCount":0,"name":"ev","timeUnixNano":"5"}],
         "flags":769,"kind":2,
         "links":[{"attributes":[],"droppedAttributesCount":3,"flags":1,"spanId":"2222222222222222",
                   "traceId":"11111111111111111111111111111111","traceState":"a=b"}],
         "name":"op","parentSpanId":"","spanId":"a0a1a2a3a4a5a6a7","startTimeUnixNano":"1700000000000000000",
         "status":null,"traceId":"0102030405060708090a0b0c0d0e0fff","traceState":""}]}]},
    {"resource":{"attributes":[],"droppedAttributesCount":4,
                 "entityRefs":[{"descriptionKeys":[],"idKeys":["service.name"],"schemaUrl":"","type":"service"}]},
     "schemaUrl":"","scopeSpans":[
      {"schemaUrl":"","scope":null,"spans":[
        {"attributes":[],"droppedAttributesCount":0,"droppedEventsCount":0,"droppedLinksCount":2,
         "endTimeUnixNano":"0","events":[],"flags":0,"kind":0,"links":[],"name":"",
         "parentSpanId":"0101010101010101","spanId":"","startTimeUnixNano":"0",
         "status":{"code":2,"message":"boom"},"traceId":"","traceState":""}]}]}]})"));
}

TEST(DecodeProtobuf, LogRecords) {
  ExportLogsServiceRequest request;
  auto* scope_logs = request.add_resource_logs()->add_scope_logs();
  auto* record = scope_logs->add_log_records();
  record->set_time_unix_nano(1);
  // SEVERITY_NUMBER_WARN2 is written as 14. This first record has no body, so body is null.
  record->set_severity_number(logs::SEVERITY_NUMBER_WARN2);
  record->set_severity_text("WARN");
  record->set_event_name("user.login");
  record->set_flags(1);
  record->set_trace_id(std::string(16, '\xab'));
  auto* with_body = scope_logs->add_log_records();
  with_body->set_observed_time_unix_nano(9);
  // The second record's body is a kvlist whose entry holds a double, showing an AnyValue nested
  // under a KeyValue, with keyStrindex 0 written beside the key.
  auto* entry = with_body->mutable_body()->mutable_kvlist_value()->add_values();
  entry->set_key("n");
  entry->mutable_value()->set_double_value(0.5);

  EXPECT_EQ(decoded(request), parse(R"({"resourceLogs":[{"resource":null,"schemaUrl":"","scopeLogs":[
    {"schemaUrl":"","scope":null,"logRecords":[
      {"attributes":[],"body":null,"droppedAttributesCount":0,"eventName":"user.login","flags":1,
       "observedTimeUnixNano":"0","severityNumber":14,"severityText":"WARN","spanId":"",
       "timeUnixNano":"1","traceId":"abababababababababababababababab"},
      {"attributes":[],"body":{"kvlistValue":{"values":[{"key":"n","keyStrindex":0,"value":{"doubleValue":0.5}}]}},
       "droppedAttributesCount":0,"eventName":"","flags":0,"observedTimeUnixNano":"9","severityNumber":0,
       "severityText":"","spanId":"","timeUnixNano":"0","traceId":""}]}]}]})"));
}

TEST(DecodeProtobuf, EveryAttributeValueArm) {
  struct Case {
    std::string_view name;
    std::function<void(common::AnyValue&)> fill;
    std::string_view expected;
  };
  // Each case sets one arm of the value oneof. The expected object holds only that arm's key, and
  // no key at all when no arm is set. The smallest int64 is written as the string
  // -9223372036854775808, a NaN double becomes null and the three bytes come out as base64.
  const Case cases[] = {
      {"string", [](auto& v) { v.set_string_value("héllo"); }, R"({"stringValue":"héllo"})"},
      {"empty string", [](auto& v) { v.set_string_value(""); }, R"({"stringValue":""})"},
      {"bool", [](auto& v) { v.set_bool_value(false); }, R"({"boolValue":false})"},
      {"int", [](auto& v) { v.set_int_value(-9223372036854775807 - 1); }, R"({"intValue":"-9223372036854775808"})"},
      {"double", [](auto& v) { v.set_double_value(1.5); }, R"({"doubleValue":1.5})"},
      {"NaN double", [](auto& v) { v.set_double_value(kNaN); }, R"({"doubleValue":null})"},
      {"array",
       [](auto& v) {
         auto* values = v.mutable_array_value();
         values->add_values()->set_int_value(1);
         // An element with no arm set becomes {}, unlike the unset value of a KeyValue, which is
         // null.
         values->add_values();
       },
       R"({"arrayValue":{"values":[{"intValue":"1"},{}]}})"},
      {"kvlist",
       [](auto& v) {
         auto* kv = v.mutable_kvlist_value()->add_values();
         kv->set_key("a");
         kv->mutable_value()->set_bool_value(true);
         v.mutable_kvlist_value()->add_values()->set_key("unset");
       },
       R"({"kvlistValue":{"values":[{"key":"a","keyStrindex":0,"value":{"boolValue":true}},{"key":"unset","keyStrindex":0,"value":null}]}})"},
      {"bytes", [](auto& v) { v.set_bytes_value(std::string("\x00\xff\x10", 3)); }, R"({"bytesValue":"AP8Q"})"},
      {"string index", [](auto& v) { v.set_string_value_strindex(4); }, R"({"stringValueStrindex":4})"},
      {"no arm", [](auto&) {}, R"({})"},
  };
  for (const Case& c : cases) {
    ExportLogsServiceRequest request;
    auto* record = request.add_resource_logs()->add_scope_logs()->add_log_records();
    auto* attribute = record->add_attributes();
    attribute->set_key("k");
    c.fill(*attribute->mutable_value());
    Json json = decoded(request);
    EXPECT_EQ(json["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]["attributes"][0]["value"], parse(c.expected))
        << c.name;
  }
}

TEST(DecodeProtobuf, KeyIndexIsWrittenAlsoWhenZero) {
  ExportTraceServiceRequest request;
  auto* span = request.add_resource_spans()->add_scope_spans()->add_spans();
  // The first key is a plain string, so its index is 0 and is still written. The second sets only
  // the index, so key is "". Neither has a value, giving null.
  span->add_attributes()->set_key("plain");
  span->add_attributes()->set_key_strindex(3);
  Json attributes = decoded(request)["resourceSpans"][0]["scopeSpans"][0]["spans"][0]["attributes"];
  EXPECT_EQ(attributes, parse(R"([{"key":"plain","keyStrindex":0,"value":null},{"key":"","keyStrindex":3,"value":null}])"));
}

// The metric object of a metrics request holding only `metric`.
Json decoded_metric(const metrics::Metric& metric) {
  // One resource, one scope and one metric, so the helper can index [0] at every level.
  ExportMetricsServiceRequest request;
  *request.add_resource_metrics()->add_scope_metrics()->add_metrics() = metric;
  return decoded(request)["resourceMetrics"][0]["scopeMetrics"][0]["metrics"][0];
}

TEST(DecodeProtobuf, EveryMetricKind) {
  struct Case {
    std::string_view name;
    std::function<void(metrics::Metric&)> fill;
    std::string_view expected;
  };
  const Case cases[] = {
      {"gauge",
       [](metrics::Metric& m) {
         // The points hold a double, an int, no value (only flags, so neither asDouble nor asInt
         // appears) and negative infinity, which becomes null. asInt is expected as a JSON number,
         // unlike an attribute's intValue string.
         auto* points = m.mutable_gauge()->mutable_data_points();
         points->Add()->set_as_double(2.5);
         points->Add()->set_as_int(-3);
         points->Add()->set_flags(1);
         points->Add()->set_as_double(-kInf);
       },
       R"({"description":"","metadata":[],"name":"g","unit":"","gauge":{"dataPoints":[
         {"asDouble":2.5,"attributes":[],"exemplars":[],"flags":0,"startTimeUnixNano":"0","timeUnixNano":"0"},
         {"asInt":-3,"attributes":[],"exemplars":[],"flags":0,"startTimeUnixNano":"0","timeUnixNano":"0"},
         {"attributes":[],"exemplars":[],"flags":1,"startTimeUnixNano":"0","timeUnixNano":"0"},
         {"asDouble":null,"attributes":[],"exemplars":[],"flags":0,"startTimeUnixNano":"0","timeUnixNano":"0"}]}})"},
      {"sum",
       [](metrics::Metric& m) {
         auto* sum = m.mutable_sum();
         // CUMULATIVE is written as 2. The exemplar's eight 0x0f bytes give sixteen hex digits,
         // and its filtered attribute without a value shows value null.
         sum->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
         sum->set_is_monotonic(true);
         auto* point = sum->add_data_points();
         point->set_as_int(42);
         point->set_start_time_unix_nano(10);
         point->set_time_unix_nano(20);
         auto* exemplar = point->add_exemplars();
         exemplar->set_as_double(0.25);
         exemplar->set_time_unix_nano(15);
         exemplar->set_span_id(std::string(8, '\x0f'));
         exemplar->add_filtered_attributes()->set_key("f");
       },
       R"({"description":"","metadata":[],"name":"g","unit":"","sum":{"aggregationTemporality":2,
         "isMonotonic":true,"dataPoints":[{"asInt":42,"attributes":[],"exemplars":[
           {"asDouble":0.25,"filteredAttributes":[{"key":"f","keyStrindex":0,"value":null}],"spanId":"0f0f0f0f0f0f0f0f",
            "timeUnixNano":"15","traceId":""}],
         "flags":0,"startTimeUnixNano":"10","timeUnixNano":"20"}]}})"},
      {"histogram",
       [](metrics::Metric& m) {
         auto* histogram = m.mutable_histogram();
         // DELTA is written as 1. A NaN bound becomes null inside explicitBounds, while counts are
         // decimal strings. min is set and max is not, so only max is null. The second point sets
         // sum to 0, written 0.0, where the first point's unset sum is null.
         histogram->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_DELTA);
         auto* point = histogram->add_data_points();
         point->set_count(3);
         point->add_bucket_counts(1);
         point->add_bucket_counts(2);
         point->add_explicit_bounds(1.5);
         point->add_explicit_bounds(kNaN);
         point->set_min(0.5);
         point->add_exemplars()->set_as_int(-7);
         auto* unset = histogram->add_data_points();
         unset->set_sum(0);
       },
       R"({"description":"","metadata":[],"name":"g","unit":"","histogram":{"aggregationTemporality":1,
         "dataPoints":[
           {"attributes":[],"bucketCounts":["1","2"],"count":"3","exemplars":[
              {"asInt":-7,"filteredAttributes":[],"spanId":"","timeUnixNano":"0","traceId":""}],
            "explicitBounds":[1.5,null],"flags":0,"max":null,"min":0.5,"startTimeUnixNano":"0","sum":null,
            "timeUnixNano":"0"},
           {"attributes":[],"bucketCounts":[],"count":"0","exemplars":[],"explicitBounds":[],"flags":0,
            "max":null,"min":null,"startTimeUnixNano":"0","sum":0.0,"timeUnixNano":"0"}]}})"},
      {"exponential histogram",
       [](metrics::Metric& m) {
         auto* point = m.mutable_exponential_histogram()->add_data_points();
         // zeroCount holds the largest uint64 as a string. A max of infinity is null like an unset
         // max, the unset negative buckets are null, and scale -2 and offset -1 stay negative
         // integers.
         point->set_scale(-2);
         point->set_zero_count(18446744073709551615ULL);
         point->set_zero_threshold(1e-9);
         point->mutable_positive()->set_offset(-1);
         point->mutable_positive()->add_bucket_counts(7);
         point->set_max(kInf);
       },
       R"({"description":"","metadata":[],"name":"g","unit":"","exponentialHistogram":{
         "aggregationTemporality":0,"dataPoints":[
           {"attributes":[],"count":"0","exemplars":[],"flags":0,"max":null,"min":null,"negative":null,
            "positive":{"bucketCounts":["7"],"offset":-1},"scale":-2,"startTimeUnixNano":"0","sum":null,
            "timeUnixNano":"0","zeroCount":"18446744073709551615","zeroThreshold":1e-9}]}})"},
      {"summary",
       [](metrics::Metric& m) {
         auto* point = m.mutable_summary()->add_data_points();
         // Quantile values write NaN and the infinities as the strings "NaN", "-Infinity" and
         // "Infinity", while a sum of negative infinity becomes null. The third quantile sets only
         // its value, so its quantile reads 0.0.
         point->set_count(2);
         point->set_sum(-kInf);
         auto* median = point->add_quantile_values();
         median->set_quantile(0.5);
         median->set_value(kNaN);
         auto* top = point->add_quantile_values();
         top->set_quantile(1);
         top->set_value(-kInf);
         point->add_quantile_values()->set_value(kInf);
       },
       R"({"description":"","metadata":[],"name":"g","unit":"","summary":{"dataPoints":[
         {"attributes":[],"count":"2","flags":0,"quantileValues":[
            {"quantile":0.5,"value":"NaN"},{"quantile":1.0,"value":"-Infinity"},{"quantile":0.0,"value":"Infinity"}],
          "startTimeUnixNano":"0","sum":null,"timeUnixNano":"0"}]}})"},
      {"no data arm",
       [](metrics::Metric& m) {
         // No data arm is set, so no gauge, sum or histogram key appears at all. metadata is a
         // KeyValue list written like attributes.
         m.set_description("d");
         m.set_unit("ms");
         auto* entry = m.add_metadata();
         entry->set_key("origin");
         entry->mutable_value()->set_string_value("sdk");
       },
       R"({"description":"d","metadata":[{"key":"origin","keyStrindex":0,"value":{"stringValue":"sdk"}}],"name":"g","unit":"ms"})"},
  };
  for (const Case& c : cases) {
    metrics::Metric metric;
    metric.set_name("g");
    c.fill(metric);
    EXPECT_EQ(decoded_metric(metric), parse(c.expected)) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Protobuf bodies: what the wire may hold

TEST(DecodeProtobuf, SkipsUnknownFieldsOfEveryWireType) {
  trace::Span span;
  span.set_name("kept");
  span.set_span_id(std::string(8, '\x05'));
  const std::string known = span.SerializeAsString();
  // Unknown fields 100 to 104 cover every wire type: a varint, a fixed64, a length-delimited
  // field, a group (start tag 3, end tag 4) and a fixed32 of four bytes. The field numbered 1
  // inside the group must be skipped with the group, not read as a field of the span.
  const std::string unknown = tag(100, 0) + varint(300) + fixed64(101, 7) + len(102, "\xff\xfe") + tag(103, 3) +
                              tag(1, 0) + varint(1) + tag(103, 4) + tag(104, 5) + std::string(4, '\0');
  auto plain = decode_payload(protobuf_payload(in_span(known), sink::OtlpSignal::Traces));
  // Unknown bytes both before and after the known fields must leave the result identical to the
  // plain span.
  auto with_unknown = decode_payload(protobuf_payload(in_span(unknown + known + unknown), sink::OtlpSignal::Traces));
  ASSERT_THAT(plain, IsOk());
  ASSERT_THAT(with_unknown, IsOk());
  EXPECT_EQ(*plain, *with_unknown);
}

TEST(DecodeProtobuf, AcceptsPackedAndUnpackedRepeatedNumbers) {
  metrics::HistogramDataPoint point;
  point.add_bucket_counts(1);
  point.add_bucket_counts(300);
  point.add_explicit_bounds(2.5);
  metrics::ExponentialHistogramDataPoint exponential;
  exponential.mutable_positive()->add_bucket_counts(5);
  exponential.mutable_positive()->add_bucket_counts(1000);

  // Field 1 of a metric is its name, field 9 its histogram and field 10 its exponential histogram,
  // as the lookups below confirm. Field 1 inside those is the data point list.
  const auto histogram_request = [](std::string_view point_bytes) {
    return in_metric(len(1, "h") + len(9, len(1, point_bytes)));
  };
  const auto exponential_request = [](std::string_view point_bytes) {
    return in_metric(len(1, "e") + len(10, len(1, point_bytes)));
  };
  // explicit_bounds holds doubles, so its unpacked form is a wire-type-1 tag followed by the eight
  // bytes of 2.5 as memcpy lays them out in memory.
  std::string bounds(8, '\0');
  const double bound = 2.5;
  std::memcpy(bounds.data(), &bound, 8);
  // bucket_counts is field 6, written here as fixed64 values, so 1 and 300 each get their own tag
  // instead of one packed length-delimited field.
  const std::string unpacked_point = fixed64(6, 1) + fixed64(6, 300) + tag(7, 1) + bounds;
  // Field 8 of the exponential point holds the positive buckets. Inside it, field 2 carries 5 and
  // 1000 as separate varints, each with its own tag.
  const std::string unpacked_exponential = len(8, tag(2, 0) + varint(5) + tag(2, 0) + varint(1000));

  struct Case {
    std::string packed;
    std::string unpacked;
  };
  const Case cases[] = {
      {histogram_request(point.SerializeAsString()), histogram_request(unpacked_point)},
      {exponential_request(exponential.SerializeAsString()), exponential_request(unpacked_exponential)},
  };
  for (const Case& c : cases) {
    // Guards against the two encodings being the same bytes, which would make the equality below
    // prove nothing.
    ASSERT_NE(c.packed, c.unpacked);
    auto packed = decode_payload(protobuf_payload(c.packed, sink::OtlpSignal::Metrics));
    auto unpacked = decode_payload(protobuf_payload(c.unpacked, sink::OtlpSignal::Metrics));
    ASSERT_THAT(packed, IsOk());
    ASSERT_THAT(unpacked, IsOk());
    EXPECT_EQ(*packed, *unpacked);
  }
  // Checks the unpacked decode by value too, since equal output could also come from both sides
  // losing the numbers.
  auto unpacked = decode_payload(protobuf_payload(cases[0].unpacked, sink::OtlpSignal::Metrics));
  const Json& decoded_point =
      (*unpacked)["resourceMetrics"][0]["scopeMetrics"][0]["metrics"][0]["histogram"]["dataPoints"][0];
  EXPECT_EQ(decoded_point["bucketCounts"], parse(R"(["1","300"])"));
  EXPECT_EQ(decoded_point["explicitBounds"], parse("[2.5]"));
}

TEST(DecodeProtobuf, DescribesRefusedBytes) {
  // Offsets count from the body's start. in_span and in_metric add three tag-and-length prefixes
  // of two bytes each, so the innermost fields begin at byte 6. Each further len adds two, putting
  // the packed fields at bytes 10 and 12.
  struct Case {
    std::string_view name;
    sink::OtlpSignal signal;
    std::string body;
    std::string_view chain;
  };
  // The eleven-byte varint starts at byte 1 after its one-byte tag. After the empty block len(1,
  // "") a zero byte sits at byte 2. tag(9, 3) opens a group at byte 0, which an end tag of field 8
  // at byte 1 does not close. "12345" is five bytes, not a whole fixed64.
  const Case cases[] = {
      {"varint that never ends", sink::OtlpSignal::Traces, "\xff",
       "decode OTLP protobuf traces: truncated varint at byte 0"},
      {"varint that never ends", sink::OtlpSignal::Logs, "\xff",
       "decode OTLP protobuf logs: truncated varint at byte 0"},
      {"varint that never ends", sink::OtlpSignal::Metrics, "\xff",
       "decode OTLP protobuf metrics: truncated varint at byte 0"},
      {"varint of eleven bytes", sink::OtlpSignal::Traces, tag(2, 0) + std::string(10, '\x80') + "\x01",
       "decode OTLP protobuf traces: varint at byte 1 is longer than 10 bytes"},
      {"length past the end", sink::OtlpSignal::Traces, tag(1, 2) + varint(5) + "ab",
       "decode OTLP protobuf traces: truncated field "
       "opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest.resource_spans at byte 0: 5 bytes "
       "declared, 2 left"},
      {"fixed64 past the end of its message", sink::OtlpSignal::Traces, in_span(tag(7, 1) + "1234"),
       "decode OTLP protobuf traces: truncated field opentelemetry.proto.trace.v1.Span.start_time_unix_nano at "
       "byte 6: needs 8 bytes, 4 left"},
      {"string that is not UTF-8", sink::OtlpSignal::Traces, in_span(len(5, "\xc3\x28")),
       "decode OTLP protobuf traces: field opentelemetry.proto.trace.v1.Span.name at byte 6 is not valid UTF-8"},
      {"surrogate in a string", sink::OtlpSignal::Logs, len(1, len(2, len(2, len(3, "\xed\xa0\x80")))),
       "decode OTLP protobuf logs: field opentelemetry.proto.logs.v1.LogRecord.severity_text at byte 6 is not "
       "valid UTF-8"},
      {"declared field under another wire type", sink::OtlpSignal::Traces, in_span(tag(5, 0) + varint(1)),
       "decode OTLP protobuf traces: field opentelemetry.proto.trace.v1.Span.name at byte 6 has wire type 0, "
       "expected 2"},
      {"invalid wire type", sink::OtlpSignal::Traces, tag(1, 7),
       "decode OTLP protobuf traces: invalid wire type 7 at byte 0"},
      {"field number 0", sink::OtlpSignal::Logs, tag(0, 2) + varint(0),
       "decode OTLP protobuf logs: invalid field number 0 at byte 0"},
      {"zero tag after a message", sink::OtlpSignal::Traces, len(1, "") + std::string(1, '\0'),
       "decode OTLP protobuf traces: invalid field number 0 at byte 2"},
      {"zero tag inside a message", sink::OtlpSignal::Traces, in_span(std::string(1, '\0')),
       "decode OTLP protobuf traces: invalid field number 0 at byte 6"},
      {"end-group tag without its group", sink::OtlpSignal::Traces, tag(5, 4),
       "decode OTLP protobuf traces: end-group tag at byte 0 closes no open group"},
      {"group never closed", sink::OtlpSignal::Traces, tag(9, 3) + tag(1, 0) + varint(1),
       "decode OTLP protobuf traces: group opened at byte 0 is not closed"},
      {"group closed by another field's tag", sink::OtlpSignal::Traces, tag(9, 3) + tag(8, 4),
       "decode OTLP protobuf traces: end-group tag at byte 1 closes no open group"},
      {"packed fixed64 with a partial value", sink::OtlpSignal::Metrics, in_metric(len(9, len(1, len(6, "12345")))),
       "decode OTLP protobuf metrics: packed field opentelemetry.proto.metrics.v1.HistogramDataPoint.bucket_counts "
       "at byte 10 ends inside a value"},
      {"packed varint cut short", sink::OtlpSignal::Metrics, in_metric(len(10, len(1, len(8, len(2, "\x01\x80"))))),
       "decode OTLP protobuf metrics: packed field "
       "opentelemetry.proto.metrics.v1.ExponentialHistogramDataPoint.Buckets.bucket_counts at byte 12 ends inside "
       "a value"},
  };
  // Beyond the exact chain, a refusal must print nothing to stderr and must leave the payload
  // equal to the copy taken before the call.
  for (const Case& c : cases) {
    const sink::OtlpPayload p = protobuf_payload(c.body, c.signal);
    const sink::OtlpPayload before = p;
    ::testing::internal::CaptureStderr();
    // stderr is captured around this call only, so any text the decoder wrote while refusing lands
    // in `printed`.
    auto result = decode_payload(p);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(result, IsErrorWith(c.chain)) << c.name;
    EXPECT_EQ(printed, "") << c.name;
    EXPECT_EQ(p, before) << c.name;
  }
}

// A later arm of a oneof replaces an earlier one on the wire. The cases check that the replaced
// arm is still fully checked, so the same error comes back whether or not another arm follows it.
TEST(DecodeProtobuf, RefusesAMisencodedFieldInsideAReplacedOneofArm) {
  // A kvlist attribute value whose entry's key is a varint, then a metric
  // gauge whose point's time is a length-delimited field.
  const std::string bad_kvlist = len(6, len(1, tag(1, 0) + varint(1)));
  // Inside the kvlist entry, field 1 comes as a varint. Inside the gauge point, field 3 comes as a
  // zero-length field, and the chain names it NumberDataPoint.time_unix_nano, expected as wire
  // type 1.
  const std::string bad_gauge = len(5, len(1, tag(3, 2) + varint(0)));
  struct Case {
    std::string_view name;
    sink::OtlpSignal signal;
    std::string body;
    std::string_view chain;
  };
  // Byte 17: the span starts at 6, the attribute's prefix brings it to 8, key "k" takes three
  // bytes to 11, then the value, kvlist and entry prefixes give 13, 15 and 17. The gauge chain's
  // byte 10 is metric 6, gauge 8, point 10.
  const std::string kvlist_chain =
      "decode OTLP protobuf traces: field opentelemetry.proto.common.v1.KeyValue.key at byte 17 has wire type 0, "
      "expected 2";
  const std::string gauge_chain =
      "decode OTLP protobuf metrics: field opentelemetry.proto.metrics.v1.NumberDataPoint.time_unix_nano at byte "
      "10 has wire type 2, expected 1";
  const Case cases[] = {
      {"kvlist arm alone", sink::OtlpSignal::Traces, in_span(len(9, len(1, "k") + len(2, bad_kvlist))), kvlist_chain},
      {"kvlist arm replaced by a string arm", sink::OtlpSignal::Traces,
       in_span(len(9, len(1, "k") + len(2, bad_kvlist + len(1, "x")))), kvlist_chain},
      {"gauge arm alone", sink::OtlpSignal::Metrics, in_metric(bad_gauge), gauge_chain},
      {"gauge arm replaced by a sum arm", sink::OtlpSignal::Metrics, in_metric(bad_gauge + len(7, "")), gauge_chain},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(decode_payload(protobuf_payload(c.body, c.signal)), IsErrorWith(std::string(c.chain))) << c.name;
  }
}

// Log body nested through `levels` array values; the body itself is at depth 4
// below the request, each array level adds two.
ExportLogsServiceRequest nested_body(int array_levels, bool innermost_array) {
  ExportLogsServiceRequest request;
  common::AnyValue* value = request.add_resource_logs()->add_scope_logs()->add_log_records()->mutable_body();
  // Each step adds an ArrayValue and its first element, two message levels deeper.
  for (int i = 0; i < array_levels; ++i) value = value->mutable_array_value()->add_values();
  // An empty ArrayValue under the last value adds one level with no further AnyValue, the smallest
  // step past the limit.
  if (innermost_array) {
    value->mutable_array_value();
  } else {
    value->set_string_value("deep");
  }
  return request;
}

TEST(DecodeProtobuf, RefusesNestingDeeperThanOneHundred) {
  // 4 + 2 * 48 = 100: the deepest AnyValue is at the limit.
  auto at_limit = decode_payload(protobuf_payload(nested_body(48, false)));
  ASSERT_THAT(at_limit, IsOk());
  const Json* value = &(*at_limit)["resourceLogs"][0]["scopeLogs"][0]["logRecords"][0]["body"];
  // Walks the 48 array levels back down to check the innermost string arrived whole.
  for (int i = 0; i < 48; ++i) value = &(*value)["arrayValue"]["values"][0];
  EXPECT_EQ(*value, parse(R"({"stringValue":"deep"})"));

  // One empty ArrayValue below it is level 101.
  auto too_deep = decode_payload(protobuf_payload(nested_body(48, true)));
  // Only the context and the fixed end of the message are checked, leaving the named field and the
  // offset free.
  EXPECT_THAT(too_deep, FailsWithMessage("decode OTLP protobuf logs"));
  EXPECT_THAT(too_deep.error().full(), HasSubstr(" is nested deeper than 100 levels"));
}

// ---------------------------------------------------------------------------
// Every message of the three requests, found through reflection.

using FieldPath = std::vector<const pb::FieldDescriptor*>;

// Every message type reachable from `root`, each with the first path of fields
// that reaches it.
std::vector<std::pair<const pb::Descriptor*, FieldPath>> reachable_messages(const pb::Descriptor* root) {
  // Breadth-first. found grows while it is walked, so the loop goes by index, and the first path
  // found to each type has the fewest fields.
  std::vector<std::pair<const pb::Descriptor*, FieldPath>> found = {{root, {}}};
  std::set<const pb::Descriptor*> seen = {root};
  for (size_t i = 0; i < found.size(); ++i) {
    // Copied rather than bound by reference, because emplace_back below may reallocate found and
    // leave a reference dangling.
    const auto [message, path] = found[i];
    for (int f = 0; f < message->field_count(); ++f) {
      const pb::FieldDescriptor* field = message->field(f);
      // Scalar fields have no message type. `seen` skips types already queued, which also stops
      // recursive types, such as an AnyValue inside an array value, from being walked forever.
      if (field->message_type() == nullptr || !seen.insert(field->message_type()).second) continue;
      FieldPath next = path;
      next.push_back(field);
      found.emplace_back(field->message_type(), std::move(next));
    }
  }
  return found;
}

// The message at the end of `path`, created on the way.
pb::Message* create_along(pb::Message& root, const FieldPath& path) {
  pb::Message* message = &root;
  for (const pb::FieldDescriptor* field : path) {
    const pb::Reflection* reflection = message->GetReflection();
    // A repeated field gets a new element and a singular one is set. Every message on the path is
    // then present and serialized even when empty, so its JSON object appears.
    message =
        field->is_repeated() ? reflection->AddMessage(message, field) : reflection->MutableMessage(message, field);
  }
  return message;
}

// One of the three export requests: its default instance, from which fresh requests are made, the
// signal to decode it under and the context its errors start with.
struct RequestKind {
  const pb::Message* prototype;
  sink::OtlpSignal signal;
  std::string_view context;
};

std::vector<RequestKind> request_kinds() {
  return {
      {&ExportTraceServiceRequest::default_instance(), sink::OtlpSignal::Traces, "decode OTLP protobuf traces"},
      {&ExportLogsServiceRequest::default_instance(), sink::OtlpSignal::Logs, "decode OTLP protobuf logs"},
      {&ExportMetricsServiceRequest::default_instance(), sink::OtlpSignal::Metrics, "decode OTLP protobuf metrics"}};
}

TEST(DecodeProtobuf, WritesEveryFieldOfEveryMessageUnderItsJsonName) {
  for (const RequestKind& kind : request_kinds()) {
    for (const auto& [message, path] : reachable_messages(kind.prototype->GetDescriptor())) {
      std::unique_ptr<pb::Message> request(kind.prototype->New());
      create_along(*request, path);
      auto result = decode_payload(protobuf_payload(request->SerializeAsString(), kind.signal));
      ASSERT_THAT(result, IsOk()) << message->full_name();
      const Json* json = &*result;
      // Follows the path by JSON names, taking element 0 of each repeated field, to reach the
      // target message's object; each step must exist.
      for (const pb::FieldDescriptor* field : path) {
        ASSERT_TRUE(json->contains(field->json_name())) << message->full_name() << " " << field->json_name();
        json = &(*json)[field->json_name()];
        if (field->is_repeated()) json = &(*json)[0];
      }
      // A default message: every field but the arms of its oneofs (none set).
      std::set<std::string> expected;
      for (int f = 0; f < message->field_count(); ++f) {
        const pb::FieldDescriptor* field = message->field(f);
        // real_containing_oneof is null for plain fields and for proto3 optional fields, whose
        // synthetic oneof does not count. Those are expected as keys, while true oneof arms, none
        // being set, must be absent.
        if (field->real_containing_oneof() == nullptr) {
          expected.insert(field->json_name());
        }
      }
      std::set<std::string> written;
      // Comparing whole key sets catches both a missing field and any extra key.
      for (const auto& [key, value] : json->items()) written.insert(key);
      EXPECT_EQ(written, expected) << message->full_name();
    }
  }
}

TEST(DecodeProtobuf, RefusesADeclaredFieldUnderAnotherWireTypeInEveryMessage) {
  for (const RequestKind& kind : request_kinds()) {
    for (const auto& [message, path] : reachable_messages(kind.prototype->GetDescriptor())) {
      std::unique_ptr<pb::Message> request(kind.prototype->New());
      pb::Message* target = create_along(*request, path);
      // For each reachable message, its first declared field is sent again as an unknown field of
      // another wire type. The decoder must refuse it and name that field.
      const pb::FieldDescriptor* field = message->field(0);
      // These are the types whose declared wire type is 0. They get a fixed32 (wire type 5) and
      // every other type gets a varint (wire type 0), so the sent type never matches the declared
      // one.
      const bool declared_varint =
          field->cpp_type() == pb::FieldDescriptor::CPPTYPE_BOOL ||
          field->cpp_type() == pb::FieldDescriptor::CPPTYPE_ENUM || field->type() == pb::FieldDescriptor::TYPE_UINT32 ||
          field->type() == pb::FieldDescriptor::TYPE_UINT64 || field->type() == pb::FieldDescriptor::TYPE_INT32 ||
          field->type() == pb::FieldDescriptor::TYPE_INT64 || field->type() == pb::FieldDescriptor::TYPE_SINT32 ||
          field->type() == pb::FieldDescriptor::TYPE_SINT64;
      // An unknown field added to the target is serialized inside the target's own bytes under the
      // declared field's number, so the decoder meets it there as that field.
      pb::UnknownFieldSet* unknown = target->GetReflection()->MutableUnknownFields(target);
      if (declared_varint) {
        unknown->AddFixed32(field->number(), 1);
      } else {
        unknown->AddVarint(field->number(), 1);
      }
      auto result = decode_payload(protobuf_payload(request->SerializeAsString(), kind.signal));
      EXPECT_THAT(result, FailsWithMessage(std::string(kind.context))) << message->full_name();
      // The error is read only when the call failed. The chain must name the field's full name and
      // the wire type actually sent: 5 for the fixed32, 0 for the varint.
      if (!result) {
        EXPECT_THAT(result.error().full(), HasSubstr(fmt::format("field {} at byte ", field->full_name())));
        EXPECT_THAT(result.error().full(), HasSubstr(fmt::format(" has wire type {}", declared_varint ? 5 : 0)));
      }
    }
  }
}

}  // namespace
}  // namespace velun
