/*
 * Decodes an OTLP request body, protobuf or JSON, into JSON in OTLP/JSON form and hands it on for
 * routing. A protobuf body is parsed by the library into an arena. WireFaultFinder then walks the
 * same bytes again, either to name the first fault when the parse failed or to refuse any declared
 * field sent under a wire type not its own. OtlpJsonWriter then renders the parsed message. A JSON
 * body is first screened by check_one_json_text and then read by the JSON reader. decode_routed
 * tries a simdjson path first and falls back to the reader for every text that path declines.
 */
#include "src/decode.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include <malloc.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "otlp/logs_service.pb.h"
#include "otlp/metrics_service.pb.h"
#include "otlp/trace_service.pb.h"
#include "src/otlp_internal.h"

namespace velun {
namespace {

using Json = nlohmann::json;
using Object = Json::object_t;
using Array = Json::array_t;

namespace pb = google::protobuf;
namespace common = opentelemetry::proto::common::v1;
namespace resource = opentelemetry::proto::resource::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace metrics = opentelemetry::proto::metrics::v1;
using opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

// Messages nested deeper than this are refused, by the library's parser and
// by the fault finder alike.
constexpr int kMaxNesting = 100;

// ---------------------------------------------------------------------------
// JSON values, in the number kinds the JSON reader would give their text.

Json integer(int64_t value) { return value < 0 ? Json(value) : Json(static_cast<uint64_t>(value)); }
// Counts and flags stay unsigned; integer above also stores every non-negative value as unsigned,
// because the JSON reader gives unsigned for digits without a minus sign, so the two forms compare
// equal.
Json unsigned_integer(uint64_t value) { return Json(value); }
// 64-bit times and counts become decimal text, as OTLP/JSON writes them: 1700 becomes "1700".
Json decimal_text(uint64_t value) { return Json(std::to_string(value)); }
// Two hex characters per byte; an empty id gives an empty string.
Json hex(const std::string& bytes) { return Json(base::hex_encode(bytes)); }
// A JSON number cannot be NaN or infinite.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }
// A value that is not set is null, even though the protobuf still holds 0.
Json optional_double(bool has, double value) { return has ? finite_or_null(value) : Json(nullptr); }

// Quantiles keep non-finite values as the texts that OTLP/JSON readers accept.
Json number_or_text(double value) {
  if (std::isnan(value)) return Json("NaN");
  if (std::isinf(value)) return Json(value > 0 ? "Infinity" : "-Infinity");
  return Json(value);
}

// Each 64-bit count becomes decimal text, e.g. bucket counts {3, 0} become ["3", "0"].
Json decimal_texts(const pb::RepeatedField<uint64_t>& values) {
  Array out;
  out.reserve(values.size());
  for (uint64_t v : values) out.push_back(decimal_text(v));
  return Json(std::move(out));
}

Json finite_numbers(const pb::RepeatedField<double>& values) {
  Array out;
  out.reserve(values.size());
  for (double v : values) out.push_back(finite_or_null(v));
  return Json(std::move(out));
}

// Each string is copied into the array in order.
Json texts(const pb::RepeatedPtrField<std::string>& values) { return Json(Array(values.begin(), values.end())); }

// ---------------------------------------------------------------------------
// Decoded messages as OTLP/JSON.

class OtlpJsonWriter {
 public:
  // Each request is nested three deep: a resource block holds scope blocks, and each scope block
  // holds the items.
  Json request(const ExportTraceServiceRequest& r) {
    return root("resourceSpans", r.resource_spans(), [this](const trace::ResourceSpans& b) {
      return block(b, "resource", b.has_resource() ? resource(b.resource()) : Json(nullptr), "scopeSpans",
                   b.scope_spans(), [this](const trace::ScopeSpans& s) {
                     return block(s, "scope", s.has_scope() ? scope(s.scope()) : Json(nullptr), "spans", s.spans(),
                                  [this](const trace::Span& span) { return this->span(span); });
                   });
    });
  }

  Json request(const ExportLogsServiceRequest& r) {
    return root("resourceLogs", r.resource_logs(), [this](const logs::ResourceLogs& b) {
      return block(b, "resource", b.has_resource() ? resource(b.resource()) : Json(nullptr), "scopeLogs",
                   b.scope_logs(), [this](const logs::ScopeLogs& s) {
                     return block(s, "scope", s.has_scope() ? scope(s.scope()) : Json(nullptr), "logRecords",
                                  s.log_records(), [this](const logs::LogRecord& l) { return log_record(l); });
                   });
    });
  }

  Json request(const ExportMetricsServiceRequest& r) {
    return root("resourceMetrics", r.resource_metrics(), [this](const metrics::ResourceMetrics& b) {
      return block(b, "resource", b.has_resource() ? resource(b.resource()) : Json(nullptr), "scopeMetrics",
                   b.scope_metrics(), [this](const metrics::ScopeMetrics& s) {
                     return block(s, "scope", s.has_scope() ? scope(s.scope()) : Json(nullptr), "metrics", s.metrics(),
                                  [this](const metrics::Metric& m) { return metric(m); });
                   });
    });
  }

 private:
  // Keeps the order of the repeated field; an empty field gives [].
  template <class Item, class ItemJson>
  static Json array(const pb::RepeatedPtrField<Item>& items, ItemJson item_json) {
    Array out;
    out.reserve(items.size());
    for (const Item& item : items) out.push_back(item_json(item));
    return Json(std::move(out));
  }

  template <class Item, class ItemJson>
  static Json root(const char* key, const pb::RepeatedPtrField<Item>& blocks, ItemJson block_json) {
    Object out;
    out.emplace(key, array(blocks, block_json));
    return Json(std::move(out));
  }

  // A resource block or a scope block: its context message, its list, its schema URL.
  template <class Block, class Item, class ItemJson>
  Json block(const Block& b, const char* context_key, Json context, const char* list_key,
             const pb::RepeatedPtrField<Item>& items, ItemJson item_json) {
    Object out;
    out.emplace(context_key, std::move(context));
    out.emplace(list_key, array(items, item_json));
    // schemaUrl is always written, and is empty when the sender left it out.
    out.emplace("schemaUrl", b.schema_url());
    return Json(std::move(out));
  }

  Json any_value(const common::AnyValue& v) {
    Object out;
    switch (v.value_case()) {
      case common::AnyValue::kStringValue:
        out.emplace("stringValue", v.string_value());
        break;
      case common::AnyValue::kBoolValue:
        out.emplace("boolValue", v.bool_value());
        break;
      case common::AnyValue::kIntValue:
        // Written as decimal text, like other 64-bit integers in OTLP/JSON.
        out.emplace("intValue", std::to_string(v.int_value()));
        break;
      case common::AnyValue::kDoubleValue:
        out.emplace("doubleValue", finite_or_null(v.double_value()));
        break;
      case common::AnyValue::kArrayValue:
        out.emplace("arrayValue",
                    values(v.array_value().values(), [this](const common::AnyValue& item) { return any_value(item); }));
        break;
      case common::AnyValue::kKvlistValue:
        out.emplace("kvlistValue", values(v.kvlist_value().values(),
                                          [this](const common::KeyValue& item) { return key_value(item); }));
        break;
      case common::AnyValue::kBytesValue:
        out.emplace("bytesValue", base::base64_encode(v.bytes_value()));
        break;
      case common::AnyValue::kStringValueStrindex:
        out.emplace("stringValueStrindex", integer(v.string_value_strindex()));
        break;
      // A value with no arm set becomes {}.
      case common::AnyValue::VALUE_NOT_SET:
        break;
    }
    return Json(std::move(out));
  }

  // ArrayValue and KeyValueList: {"values": [...]}.
  template <class Item, class ItemJson>
  static Json values(const pb::RepeatedPtrField<Item>& items, ItemJson item_json) {
    Object out;
    out.emplace("values", array(items, item_json));
    return Json(std::move(out));
  }

  Json key_value(const common::KeyValue& kv) {
    Object out;
    out.emplace("key", kv.key());
    // A missing value is null; keyStrindex is always written, and is 0 when it is not used.
    out.emplace("value", kv.has_value() ? any_value(kv.value()) : Json(nullptr));
    out.emplace("keyStrindex", integer(kv.key_strindex()));
    return Json(std::move(out));
  }

  Json attributes(const pb::RepeatedPtrField<common::KeyValue>& list) {
    return array(list, [this](const common::KeyValue& kv) { return key_value(kv); });
  }

  Json resource(const resource::Resource& r) {
    Object out;
    out.emplace("attributes", attributes(r.attributes()));
    out.emplace("droppedAttributesCount", unsigned_integer(r.dropped_attributes_count()));
    out.emplace("entityRefs", array(r.entity_refs(), [this](const common::EntityRef& e) { return entity_ref(e); }));
    return Json(std::move(out));
  }

  Json entity_ref(const common::EntityRef& e) {
    Object out;
    out.emplace("schemaUrl", e.schema_url());
    out.emplace("type", e.type());
    out.emplace("idKeys", texts(e.id_keys()));
    out.emplace("descriptionKeys", texts(e.description_keys()));
    return Json(std::move(out));
  }

  Json scope(const common::InstrumentationScope& s) {
    Object out;
    out.emplace("name", s.name());
    out.emplace("version", s.version());
    out.emplace("attributes", attributes(s.attributes()));
    out.emplace("droppedAttributesCount", unsigned_integer(s.dropped_attributes_count()));
    return Json(std::move(out));
  }

  Json span(const trace::Span& s) {
    Object out;
    out.emplace("traceId", hex(s.trace_id()));
    out.emplace("spanId", hex(s.span_id()));
    out.emplace("traceState", s.trace_state());
    out.emplace("parentSpanId", hex(s.parent_span_id()));
    out.emplace("flags", unsigned_integer(s.flags()));
    out.emplace("name", s.name());
    // Enums are written as their numbers, not as their names.
    out.emplace("kind", integer(s.kind()));
    out.emplace("startTimeUnixNano", decimal_text(s.start_time_unix_nano()));
    out.emplace("endTimeUnixNano", decimal_text(s.end_time_unix_nano()));
    out.emplace("attributes", attributes(s.attributes()));
    out.emplace("droppedAttributesCount", unsigned_integer(s.dropped_attributes_count()));
    out.emplace("events", array(s.events(), [this](const trace::Span::Event& e) { return event(e); }));
    out.emplace("droppedEventsCount", unsigned_integer(s.dropped_events_count()));
    out.emplace("links", array(s.links(), [this](const trace::Span::Link& l) { return link(l); }));
    out.emplace("droppedLinksCount", unsigned_integer(s.dropped_links_count()));
    // A span without a status gets null, not an empty object.
    out.emplace("status", s.has_status() ? status(s.status()) : Json(nullptr));
    return Json(std::move(out));
  }

  Json event(const trace::Span::Event& e) {
    Object out;
    out.emplace("timeUnixNano", decimal_text(e.time_unix_nano()));
    out.emplace("name", e.name());
    out.emplace("attributes", attributes(e.attributes()));
    out.emplace("droppedAttributesCount", unsigned_integer(e.dropped_attributes_count()));
    return Json(std::move(out));
  }

  Json link(const trace::Span::Link& l) {
    Object out;
    out.emplace("traceId", hex(l.trace_id()));
    out.emplace("spanId", hex(l.span_id()));
    out.emplace("traceState", l.trace_state());
    out.emplace("attributes", attributes(l.attributes()));
    out.emplace("droppedAttributesCount", unsigned_integer(l.dropped_attributes_count()));
    out.emplace("flags", unsigned_integer(l.flags()));
    return Json(std::move(out));
  }

  Json status(const trace::Status& s) {
    Object out;
    out.emplace("message", s.message());
    out.emplace("code", integer(s.code()));
    return Json(std::move(out));
  }

  Json log_record(const logs::LogRecord& l) {
    Object out;
    out.emplace("timeUnixNano", decimal_text(l.time_unix_nano()));
    out.emplace("observedTimeUnixNano", decimal_text(l.observed_time_unix_nano()));
    out.emplace("severityNumber", integer(l.severity_number()));
    out.emplace("severityText", l.severity_text());
    out.emplace("body", l.has_body() ? any_value(l.body()) : Json(nullptr));
    out.emplace("attributes", attributes(l.attributes()));
    out.emplace("droppedAttributesCount", unsigned_integer(l.dropped_attributes_count()));
    out.emplace("flags", unsigned_integer(l.flags()));
    out.emplace("traceId", hex(l.trace_id()));
    out.emplace("spanId", hex(l.span_id()));
    out.emplace("eventName", l.event_name());
    return Json(std::move(out));
  }

  Json metric(const metrics::Metric& m) {
    Object out;
    out.emplace("name", m.name());
    out.emplace("description", m.description());
    out.emplace("unit", m.unit());
    out.emplace("metadata", attributes(m.metadata()));
    // At most one data key is written; a metric with no data arm set gets only its name,
    // description, unit and metadata.
    switch (m.data_case()) {
      case metrics::Metric::kGauge:
        out.emplace("gauge", data_arm(m.gauge().data_points(), [this](auto& p) { return number_point(p); }));
        break;
      case metrics::Metric::kSum: {
        // Sum and the histograms add their own members beside dataPoints, which is why data_arm
        // returns an Object.
        Object sum = data_arm(m.sum().data_points(), [this](auto& p) { return number_point(p); });
        sum.emplace("aggregationTemporality", integer(m.sum().aggregation_temporality()));
        sum.emplace("isMonotonic", m.sum().is_monotonic());
        out.emplace("sum", Json(std::move(sum)));
        break;
      }
      case metrics::Metric::kHistogram: {
        Object histogram = data_arm(m.histogram().data_points(), [this](auto& p) { return histogram_point(p); });
        histogram.emplace("aggregationTemporality", integer(m.histogram().aggregation_temporality()));
        out.emplace("histogram", Json(std::move(histogram)));
        break;
      }
      case metrics::Metric::kExponentialHistogram: {
        const metrics::ExponentialHistogram& arm = m.exponential_histogram();
        Object histogram = data_arm(arm.data_points(), [this](auto& p) { return exponential_histogram_point(p); });
        histogram.emplace("aggregationTemporality", integer(arm.aggregation_temporality()));
        out.emplace("exponentialHistogram", Json(std::move(histogram)));
        break;
      }
      case metrics::Metric::kSummary:
        out.emplace("summary", data_arm(m.summary().data_points(), [this](auto& p) { return summary_point(p); }));
        break;
      case metrics::Metric::DATA_NOT_SET:
        break;
    }
    return Json(std::move(out));
  }

  template <class Point, class PointJson>
  static Object data_arm(const pb::RepeatedPtrField<Point>& points, PointJson point_json) {
    Object out;
    out.emplace("dataPoints", array(points, point_json));
    return out;
  }

  // The members every kind of data point has.
  template <class Point>
  Object point_common(const Point& p) {
    Object out;
    out.emplace("attributes", attributes(p.attributes()));
    out.emplace("startTimeUnixNano", decimal_text(p.start_time_unix_nano()));
    out.emplace("timeUnixNano", decimal_text(p.time_unix_nano()));
    out.emplace("flags", unsigned_integer(p.flags()));
    return out;
  }

  Json exemplars(const pb::RepeatedPtrField<metrics::Exemplar>& list) {
    return array(list, [this](const metrics::Exemplar& e) { return exemplar(e); });
  }

  Json number_point(const metrics::NumberDataPoint& p) {
    Object out = point_common(p);
    out.emplace("exemplars", exemplars(p.exemplars()));
    // At most one of asDouble and asInt is written, and neither when the value is not set.
    if (p.value_case() == metrics::NumberDataPoint::kAsDouble) out.emplace("asDouble", finite_or_null(p.as_double()));
    if (p.value_case() == metrics::NumberDataPoint::kAsInt) out.emplace("asInt", integer(p.as_int()));
    return Json(std::move(out));
  }

  Json histogram_point(const metrics::HistogramDataPoint& p) {
    Object out = point_common(p);
    out.emplace("count", decimal_text(p.count()));
    out.emplace("sum", optional_double(p.has_sum(), p.sum()));
    out.emplace("bucketCounts", decimal_texts(p.bucket_counts()));
    out.emplace("explicitBounds", finite_numbers(p.explicit_bounds()));
    out.emplace("exemplars", exemplars(p.exemplars()));
    out.emplace("min", optional_double(p.has_min(), p.min()));
    out.emplace("max", optional_double(p.has_max(), p.max()));
    return Json(std::move(out));
  }

  Json exponential_histogram_point(const metrics::ExponentialHistogramDataPoint& p) {
    Object out = point_common(p);
    out.emplace("count", decimal_text(p.count()));
    out.emplace("sum", optional_double(p.has_sum(), p.sum()));
    out.emplace("scale", integer(p.scale()));
    out.emplace("zeroCount", decimal_text(p.zero_count()));
    out.emplace("positive", p.has_positive() ? buckets(p.positive()) : Json(nullptr));
    out.emplace("negative", p.has_negative() ? buckets(p.negative()) : Json(nullptr));
    out.emplace("exemplars", exemplars(p.exemplars()));
    out.emplace("min", optional_double(p.has_min(), p.min()));
    out.emplace("max", optional_double(p.has_max(), p.max()));
    // zeroThreshold has no presence bit, so it is always written.
    out.emplace("zeroThreshold", finite_or_null(p.zero_threshold()));
    return Json(std::move(out));
  }

  Json buckets(const metrics::ExponentialHistogramDataPoint::Buckets& b) {
    Object out;
    out.emplace("offset", integer(b.offset()));
    out.emplace("bucketCounts", decimal_texts(b.bucket_counts()));
    return Json(std::move(out));
  }

  Json summary_point(const metrics::SummaryDataPoint& p) {
    Object out = point_common(p);
    out.emplace("count", decimal_text(p.count()));
    // A summary's sum is always present; a non-finite sum becomes null, while its quantiles below
    // keep non-finite values as text.
    out.emplace("sum", finite_or_null(p.sum()));
    out.emplace("quantileValues",
                array(p.quantile_values(), [this](const metrics::SummaryDataPoint::ValueAtQuantile& q) {
                  Object value;
                  value.emplace("quantile", number_or_text(q.quantile()));
                  value.emplace("value", number_or_text(q.value()));
                  return Json(std::move(value));
                }));
    return Json(std::move(out));
  }

  Json exemplar(const metrics::Exemplar& e) {
    Object out;
    out.emplace("filteredAttributes", attributes(e.filtered_attributes()));
    out.emplace("timeUnixNano", decimal_text(e.time_unix_nano()));
    if (e.value_case() == metrics::Exemplar::kAsDouble) out.emplace("asDouble", finite_or_null(e.as_double()));
    if (e.value_case() == metrics::Exemplar::kAsInt) out.emplace("asInt", integer(e.as_int()));
    out.emplace("spanId", hex(e.span_id()));
    out.emplace("traceId", hex(e.trace_id()));
    return Json(std::move(out));
  }
};

// ---------------------------------------------------------------------------
// Describing refused bytes.

enum WireType : uint32_t {
  // The wire type numbers of the protobuf encoding, as carried in the low three bits of every tag.
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5
};

uint32_t wire_type_of(const pb::FieldDescriptor& field) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case pb::FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    // Every integer, bool and enum type falls here.
    default:
      return kVarint;
  }
}

// The library's parser only answers yes or no. This walks the same bytes the
// way it does and names the first fault in wire order: what it is and at which
// byte. With `wire_types_must_match`, a declared field under a wire type not
// its own is a fault too (the library keeps it as an unknown field).
class WireFaultFinder {
 public:
  WireFaultFinder(std::string_view bytes, bool wire_types_must_match)
      : bytes_(bytes), wire_types_must_match_(wire_types_must_match) {}

  base::Status check(const pb::Descriptor& root) {
    size_t pos = 0;
    // The whole body is scanned, starting at depth 0 with no group open.
    return fields(&root, pos, bytes_.size(), 0, 0, 0);
  }

 private:
  // The fields of `message` (null inside an unknown group) from `pos` up to
  // `end`, or up to the end-group tag of `open_group` (0: none).
  base::Status fields(const pb::Descriptor* message, size_t& pos, size_t end, int depth, uint32_t open_group,
                      size_t group_start) {
    while (pos < end) {
      const size_t at = pos;
      // Tags are read as 32 bits, as the library reads them.
      const auto tag = static_cast<uint32_t>(VELUN_TRY(varint(pos, end, 5)));
      // Tag 0x0A gives field 1 with wire type 2.
      const uint32_t number = tag >> 3;
      const uint32_t wire = tag & 7;
      if (wire == kEndGroup) {
        // pos is now just after the end-group tag, so the caller carries on from there.
        if (open_group != 0 && number == open_group) return {};
        return base::failf("end-group tag at byte {} closes no open group", at);
      }
      if (number == 0) return base::failf("invalid field number 0 at byte {}", at);
      // Only wire types 6 and 7 get here; 4 was handled above.
      if (wire > kFixed32) return base::failf("invalid wire type {} at byte {}", wire, at);
      // Inside an unknown group no field is declared, so every field there is walked as unknown.
      const pb::FieldDescriptor* field = message ? message->FindFieldByNumber(number) : nullptr;
      if (field != nullptr) {
        const uint32_t expected = wire_type_of(*field);
        // A packable repeated scalar may come either one value at a time or packed under a
        // length-delimited wire type.
        if (wire == expected || (wire == kLengthDelimited && field->is_packable())) {
          VELUN_TRY(declared_field(*field, wire, pos, end, depth, at));
          continue;
        }
        // Without the flag the field is skipped as unknown, as the library does.
        if (wire_types_must_match_) {
          return base::failf("field {} at byte {} has wire type {}, expected {}", field->full_name(), at, wire,
                             expected);
        }
      }
      VELUN_TRY(unknown_field(number, wire, pos, end, depth, at));
    }
    // The end of the range came while the group was still open.
    if (open_group != 0) return base::failf("group opened at byte {} is not closed", group_start);
    return {};
  }

  base::Status declared_field(const pb::FieldDescriptor& field, uint32_t wire, size_t& pos, size_t end, int depth,
                              size_t at) {
    if (wire != kLengthDelimited) return skip_scalar(wire, pos, end, field.full_name(), at);
    const size_t size = VELUN_TRY(length(pos, end, field.full_name(), at));
    const size_t content = pos;
    // pos passes the content before any nested walk, so the nested fields are bounded by it.
    pos += size;
    if (field.is_packable()) return packed(field, content, pos, at);
    if (field.type() == pb::FieldDescriptor::TYPE_STRING && !base::is_valid_utf8(bytes_.substr(content, size))) {
      return base::failf("field {} at byte {} is not valid UTF-8", field.full_name(), at);
    }
    if (field.type() == pb::FieldDescriptor::TYPE_MESSAGE) {
      if (depth + 1 > kMaxNesting) return nesting_fault(at);
      size_t inner = content;
      // The nested walk works on its own cursor, so the outer pos stays just after the content.
      return fields(field.message_type(), inner, pos, depth + 1, 0, 0);
    }
    return {};
  }

  base::Status unknown_field(uint32_t number, uint32_t wire, size_t& pos, size_t end, int depth, size_t at) {
    // An unknown field is named in messages by its number alone.
    const std::string name = fmt::format("{}", number);
    switch (wire) {
      case kLengthDelimited:
        // The content of an unknown length-delimited field is skipped without being read.
        pos += VELUN_TRY(length(pos, end, name, at));
        return {};
      case kStartGroup:
        if (depth + 1 > kMaxNesting) return nesting_fault(at);
        // Walks until the end-group tag with this number; the tag's offset is kept so a group left
        // open can be named.
        return fields(nullptr, pos, end, depth + 1, number, at);
      default:
        return skip_scalar(wire, pos, end, name, at);
    }
  }

  base::Status skip_scalar(uint32_t wire, size_t& pos, size_t end, const std::string& name, size_t at) {
    if (wire == kVarint) {
      // Ten bytes hold any 64-bit value.
      VELUN_TRY(varint(pos, end, 10));
      return {};
    }
    const size_t width = wire == kFixed64 ? 8 : 4;
    // pos never passes end, so end - pos cannot wrap.
    if (end - pos < width) {
      return base::failf("truncated field {} at byte {}: needs {} bytes, {} left", name, at, width, end - pos);
    }
    pos += width;
    return {};
  }

  base::Status packed(const pb::FieldDescriptor& field, size_t pos, size_t end, size_t at) {
    const uint32_t wire = wire_type_of(field);
    if (wire != kVarint) {
      const size_t width = wire == kFixed64 ? 8 : 4;
      // 12 bytes of fixed32 values are 3 values; 10 bytes would end inside the third one.
      if ((end - pos) % width == 0) return {};
    } else {
      bool whole = true;
      while (whole && pos < end) whole = varint(pos, end, 10).has_value();
      if (whole) return {};
    }
    return base::failf("packed field {} at byte {} ends inside a value", field.full_name(), at);
  }

  base::Result<size_t> length(size_t& pos, size_t end, const std::string& name, size_t at) {
    const uint64_t size = VELUN_TRY(varint(pos, end, 5));
    // Compared against the bytes left before anything is added to pos, so a huge declared size
    // cannot overflow.
    if (size > end - pos) {
      return base::failf("truncated field {} at byte {}: {} bytes declared, {} left", name, at, size, end - pos);
    }
    return static_cast<size_t>(size);
  }

  // A varint of at most `max_bytes`; bits past 64 are dropped, as the library does.
  base::Result<uint64_t> varint(size_t& pos, size_t end, size_t max_bytes) {
    const size_t at = pos;
    uint64_t value = 0;
    for (size_t i = 0; i < max_bytes; ++i) {
      if (pos == end) return base::failf("truncated varint at byte {}", at);
      const auto byte = static_cast<uint8_t>(bytes_[pos++]);
      // Seven bits per byte, low group first: bytes 0x96 0x01 give 0x16 | 1 << 7 = 150.
      if (i < 10) value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    // The high bit was still set in the last allowed byte.
    return base::failf("varint at byte {} is longer than {} bytes", at, max_bytes);
  }

  static base::Status nesting_fault(size_t at) {
    return base::failf("message at byte {} is nested deeper than {} levels", at, kMaxNesting);
  }

  std::string_view bytes_;
  bool wire_types_must_match_;
};

// Run after a failed parse, to say what failed and where.
base::Error wire_fault(const pb::Descriptor& message, std::string_view bytes, bool wire_types_must_match) {
  base::Status found = WireFaultFinder(bytes, wire_types_must_match).check(message);
  // Not expected: the finder follows the library's rules.
  if (found) return base::Error(fmt::format("malformed {}", message.full_name()));
  return std::move(found).error();
}

template <class Request>
base::Result<Json> decode_request(std::string_view bytes) {
  // The library logs some refusals (invalid UTF-8) itself; here they reach
  // the caller as errors instead, and nothing is printed.
  const pb::LogSilencer silence;
  // CodedInputStream takes the size as an int.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    return base::failf("a body of {} bytes exceeds the protobuf limit of 2 GiB", bytes.size());
  }
  // The request lives in the arena and is freed with it when this returns, after the JSON has been
  // built.
  pb::Arena arena;
  auto* request = pb::Arena::CreateMessage<Request>(&arena);
  pb::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  // The same limit as the finder's, so both refuse the same nesting.
  input.SetRecursionLimit(kMaxNesting);
  // A stream may end a message early at a zero tag or an end-group tag; a
  // body must be one whole message.
  if (!request->ParseFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
    // Matching wire types are not required here, since the library itself does not require them.
    return base::fail(wire_fault(*Request::descriptor(), bytes, false));
  }
  // The library keeps a declared field sent under another wire type as an
  // unknown field, silently losing its value, or drops it unseen with a oneof
  // arm that a later arm replaces; either way the body is refused.
  if (base::Status types = WireFaultFinder(bytes, true).check(*Request::descriptor()); !types) {
    return base::fail(std::move(types).error());
  }
  // The JSON is built while the arena, and with it the request, is still alive.
  return OtlpJsonWriter().request(*request);
}

// The reader would end the text at a NUL byte and skip a leading byte-order
// mark; a body must be exactly one JSON text, so both are refused first.
base::Status check_one_json_text(std::string_view text) {
  // The three bytes of a UTF-8 byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) return base::fail("a byte-order mark is not part of a JSON text");
  // In "{}\0x" the NUL is reported at byte 2.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return base::failf("NUL byte at byte {} is not part of a JSON text", nul);
  }
  return {};
}

base::Result<Json> parse_json(std::string_view text) {
  if (base::Status one = check_one_json_text(text); !one) {
    return base::fail(base::Error("parse OTLP JSON", std::move(one).error()));
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // The reader's text without its "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ..."; any
    // other text is kept whole.
    if (const size_t tag_end = what.find("] "); what.starts_with("[json.exception.") && tag_end != what.npos) {
      what.remove_prefix(tag_end + 2);
    }
    return base::fail(base::Error("parse OTLP JSON", base::Error(std::string(what))));
  }
}

}  // namespace

base::Result<Json> decode_payload(const sink::OtlpPayload& payload) {
  const std::string_view body = payload.body_text();
  // Every encoding other than protobuf is read as JSON.
  if (payload.encoding != sink::OtlpEncoding::Protobuf) return parse_json(body);
  switch (payload.signal) {
    case sink::OtlpSignal::Traces:
      return base::with_context(decode_request<ExportTraceServiceRequest>(body), "decode OTLP protobuf traces");
    case sink::OtlpSignal::Logs:
      return base::with_context(decode_request<ExportLogsServiceRequest>(body), "decode OTLP protobuf logs");
    // Every signal other than traces and logs is decoded as metrics.
    default:
      return base::with_context(decode_request<ExportMetricsServiceRequest>(body), "decode OTLP protobuf metrics");
  }
}

std::expected<RoutedBatches, RoutedDecodeError> decode_routed(const sink::OtlpPayload& payload,
                                                              std::string_view default_tenant, int64_t ingest_time,
                                                              std::optional<std::string_view> session_key,
                                                              const std::optional<AgentId>& agent) {
  if (payload.encoding != sink::OtlpEncoding::Protobuf) {
    // simdjson reads what the JSON reader reads, to the same values, except
    // that it refuses some texts the reader takes (numbers beyond 64-bit
    // integers and doubles, nesting past 1024 levels); those, and every
    // refusal with its message, go the reader's way.
    const std::string_view text = payload.body_text();
    // A body with a byte-order mark or a NUL skips simdjson, so the reader's path gives the
    // message.
    if (check_one_json_text(text)) {
      // An empty outer result means simdjson declined the text, and it then goes the reader's way;
      // a present one holds either the batches or a refusal of the rows.
      if (auto batches = parse_otlp_routed_simdjson(text, default_tenant, ingest_time, session_key, agent)) {
        if (!*batches) return std::unexpected(RoutedDecodeError{DecodeStep::Rows, std::move(*batches).error()});
        return std::move(**batches);
      }
    }
  }
  // Protobuf bodies, and JSON texts the simdjson path declined, are decoded here.
  base::Result<Json> root = decode_payload(payload);
  // A fault in the body itself is reported as the Bytes step, a fault in its content below as the
  // Rows step.
  if (!root) return std::unexpected(RoutedDecodeError{DecodeStep::Bytes, std::move(root).error()});
  base::Result<RoutedBatches> batches = parse_otlp_routed(*root, default_tenant, ingest_time, session_key, agent);
  if (!batches) return std::unexpected(RoutedDecodeError{DecodeStep::Rows, std::move(batches).error()});
  return std::move(*batches);
}

void keep_freed_heap_for_reuse() {
  // No block is served by mmap, so even large blocks come from the heap and are kept there after
  // they are freed.
  mallopt(M_MMAP_MAX, 0);
  // 256 << 20 is 256 MiB: free memory at the top of the heap is handed back to the system only
  // once it exceeds this.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace velun
