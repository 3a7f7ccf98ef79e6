// Sample batches for the tests and the benchmark (not part of the library).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"

namespace parquet::sample {

inline columnar::KeyValueMetadata id(int field_id) {
  return columnar::KeyValueMetadata{{"PARQUET:field_id", std::to_string(field_id)}};
}

// A map<string, string> in the table column model's Arrow form.
inline columnar::DataTypePtr attributes_type(int key_id, int value_id) {
  auto key = columnar::field("key", columnar::utf8(), false, id(key_id));
  auto value = columnar::field("value", columnar::utf8(), true, id(value_id));
  return columnar::map(columnar::field("key_value", columnar::struct_({key, value}), false), false);
}

inline columnar::DataTypePtr timestamptz_ns() { return columnar::timestamp(columnar::TimeUnit::Nano, "+00:00"); }

// Every column type the writer supports, nullable and not.
inline columnar::SchemaPtr all_types_schema() {
  using columnar::field;
  return columnar::schema({
      field("name", columnar::utf8(), false, id(1)),
      field("at", timestamptz_ns(), true, id(2)),
      field("count", columnar::int64(), true, id(3)),
      field("ratio", columnar::float64(), true, id(4)),
      field("flag", columnar::boolean(), true, id(5)),
      field("attrs", attributes_type(7, 8), true, id(6)),
      field("body", columnar::large_binary(), true, id(9)),
      field("seq", columnar::int64(), false, id(10)),
  });
}

// Deterministic pseudo-random numbers.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  uint64_t below(uint64_t n) { return next() % n; }

 private:
  uint64_t state_;
};

template <class B>
B& as(columnar::ArrayBuilder* builder) {
  return *static_cast<B*>(builder);
}

// Rows of all_types_schema() with nulls, empty and null maps, empty and
// large strings, NaN and extreme numbers. `first` numbers the rows (seq).
inline columnar::RecordBatchPtr all_types_batch(int64_t rows, uint64_t seed, int64_t first = 0) {
  Rng rng(seed);
  auto schema = all_types_schema();
  columnar::StringBuilder name;
  columnar::TimestampBuilder at(timestamptz_ns());
  columnar::Int64Builder count;
  columnar::DoubleBuilder ratio;
  columnar::BooleanBuilder flag;
  columnar::MapBuilder attrs(schema->field(5)->type());
  columnar::LargeBinaryBuilder body;
  columnar::Int64Builder seq;
  auto& keys = as<columnar::StringBuilder>(attrs.key_builder());
  auto& values = as<columnar::StringBuilder>(attrs.item_builder());
  for (int64_t i = 0; i < rows; ++i) {
    const uint64_t r = rng.next();
    if (r % 7 == 0) {
      name.append(std::string_view());
    } else if (r % 97 == 1) {
      name.append(std::string(70000 + r % 1000, static_cast<char>('a' + r % 26)));
    } else {
      name.append("span-" + std::to_string(r % 1000));
    }
    if (r % 5 == 0) at.append_null(); else at.append(static_cast<int64_t>(1700000000000000000ll + static_cast<int64_t>(r % 1000000007)));
    switch (r % 6) {
      case 0: count.append_null(); break;
      case 1: count.append(std::numeric_limits<int64_t>::min()); break;
      case 2: count.append(std::numeric_limits<int64_t>::max()); break;
      default: count.append(static_cast<int64_t>(r % 2001) - 1000); break;
    }
    switch (r % 9) {
      case 0: ratio.append_null(); break;
      case 1: ratio.append(std::nan("")); break;
      case 2: ratio.append(-0.0); break;
      default: ratio.append(static_cast<double>(r % 10000) / 7.0 - 500); break;
    }
    if (r % 4 == 0) flag.append_null(); else flag.append((r >> 8) % 2 == 0);
    switch ((r >> 4) % 5) {
      case 0: attrs.append_null(); break;
      case 1: attrs.append(); break;  // empty map
      default: {
        attrs.append();
        const uint64_t n = 1 + rng.below(4);
        for (uint64_t k = 0; k < n; ++k) {
          keys.append("k" + std::to_string(k));
          if ((r >> (k + 10)) % 3 == 0) values.append_null(); else values.append("v" + std::to_string(rng.below(50)));
        }
      }
    }
    if (r % 3 == 0) body.append_null(); else body.append(std::string("\0\xff\x01", 3) + std::to_string(r));
    seq.append(first + i);
  }
  std::vector<columnar::ArrayPtr> columns;
  for (columnar::ArrayBuilder* b : std::initializer_list<columnar::ArrayBuilder*>{&name, &at, &count, &ratio, &flag, &attrs, &body, &seq}) {
    auto array = b->finish();
    if (!array) std::abort();
    columns.push_back(*array);
  }
  auto batch = columnar::RecordBatch::make(schema, std::move(columns));
  if (!batch) std::abort();
  return *batch;
}

// Rows shaped like the spans table: ids, names, times, attribute maps.
// Timestamps are in nanoseconds, with the UTC zone unless `zoned` is false.
inline columnar::SchemaPtr span_schema(bool zoned = true) {
  using columnar::field;
  const columnar::DataTypePtr time = zoned ? timestamptz_ns() : columnar::timestamp(columnar::TimeUnit::Nano, "");
  return columnar::schema({
      field("tenant_id", columnar::utf8(), false, id(1)),
      field("event_time", time, true, id(2)),
      field("service_name", columnar::utf8(), true, id(3)),
      field("resource_attributes", attributes_type(5, 6), true, id(4)),
      field("session_id", columnar::utf8(), true, id(7)),
      field("trace_id", columnar::utf8(), true, id(8)),
      field("span_id", columnar::utf8(), true, id(9)),
      field("span_name", columnar::utf8(), true, id(10)),
      field("start_time", time, true, id(11)),
      field("end_time", time, true, id(12)),
      field("duration_ms", columnar::float64(), true, id(13)),
      field("status_code", columnar::utf8(), true, id(14)),
      field("dropped_events_count", columnar::int64(), true, id(15)),
      field("span_attributes", attributes_type(17, 18), true, id(16)),
  });
}

inline std::string hex_id(Rng& rng, int bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    uint64_t v = rng.next();
    out.push_back(digits[v & 15]);
    out.push_back(digits[(v >> 4) & 15]);
  }
  return out;
}

inline columnar::RecordBatchPtr span_batch(int64_t rows, uint64_t seed, bool zoned = true) {
  Rng rng(seed);
  auto schema = span_schema(zoned);
  const columnar::DataTypePtr time = schema->field(1)->type();
  columnar::StringBuilder tenant, service, session, trace, span, name, status;
  columnar::TimestampBuilder event(time), start(time), end(time);
  columnar::DoubleBuilder duration;
  columnar::Int64Builder dropped;
  columnar::MapBuilder resource(schema->field(3)->type()), attributes(schema->field(13)->type());
  static const char* services[] = {"checkout", "planner-agent", "retriever", "llm-gateway"};
  static const char* names[] = {"chat gpt-4o", "execute_tool search", "invoke_agent planner", "embeddings"};
  std::string trace_id;
  for (int64_t i = 0; i < rows; ++i) {
    if (i % 8 == 0) trace_id = hex_id(rng, 16);
    const int64_t t0 = 1736935200000000000ll + i * 1000003;
    const int64_t d = static_cast<int64_t>(rng.below(5000000000ull));
    tenant.append("tenant-acme");
    event.append(t0);
    service.append(services[(i / 64) % 4]);
    resource.append();
    as<columnar::StringBuilder>(resource.key_builder()).append("host.name");
    as<columnar::StringBuilder>(resource.item_builder()).append("ip-10-0-0-" + std::to_string((i / 256) % 16));
    as<columnar::StringBuilder>(resource.key_builder()).append("service.name");
    as<columnar::StringBuilder>(resource.item_builder()).append(services[(i / 64) % 4]);
    session.append("sess-" + std::to_string(i / 100));
    trace.append(trace_id);
    span.append(hex_id(rng, 8));
    name.append(names[rng.below(4)]);
    start.append(t0);
    end.append(t0 + d);
    duration.append(static_cast<double>(d) / 1e6);
    status.append(rng.below(20) == 0 ? "ERROR" : "OK");
    dropped.append(0);
    attributes.append();
    auto& keys = as<columnar::StringBuilder>(attributes.key_builder());
    auto& values = as<columnar::StringBuilder>(attributes.item_builder());
    keys.append("gen_ai.operation.name");
    values.append("chat");
    keys.append("gen_ai.request.model");
    values.append("gpt-4o-2024-08-06");
    keys.append("gen_ai.usage.input_tokens");
    values.append(std::to_string(rng.below(4000)));
    keys.append("gen_ai.usage.output_tokens");
    values.append(std::to_string(rng.below(1000)));
  }
  std::vector<columnar::ArrayPtr> columns;
  for (columnar::ArrayBuilder* b : std::initializer_list<columnar::ArrayBuilder*>{
           &tenant, &event, &service, &resource, &session, &trace, &span, &name, &start, &end, &duration, &status,
           &dropped, &attributes}) {
    auto array = b->finish();
    if (!array) std::abort();
    columns.push_back(*array);
  }
  auto batch = columnar::RecordBatch::make(schema, std::move(columns));
  if (!batch) std::abort();
  return *batch;
}

}  // namespace parquet::sample
