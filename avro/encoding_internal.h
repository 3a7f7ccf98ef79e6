// Decoding with a shared budget of values, for the container reader.
#pragma once

#include <cstdint>
#include <string_view>

#include "avro/encoding.h"
#include "avro/schema.h"
#include "avro/value.h"
#include "base/error.h"

namespace avro::internal {

// Values a decoder may still create. Types that encode to no bytes at all
// (null, empty records) would otherwise let a few input bytes stand for
// unboundedly many values.
struct DecodeBudget {
  int64_t values_left = 0;
};

// The budget for decoding `input_bytes` bytes.
DecodeBudget budget_for(size_t input_bytes);

base::Result<Value> decode(const Node& schema, std::string_view& input, DecodeBudget& budget);

// Primitives of the binary encoding, shared with the container header: a
// zig-zag varint long, and bytes with their length in front.
base::Result<int64_t> read_long(std::string_view& input);
inline void write_long(int64_t value, std::string& out) { encode_long(value, out); }
// The bytes read point into `input`; the length is checked against what is left.
base::Result<std::string_view> read_bytes(std::string_view& input);
inline void write_bytes(std::string_view bytes, std::string& out) { encode_bytes(bytes, out); }

}  // namespace avro::internal
