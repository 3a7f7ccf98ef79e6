// Avro binary encoding of a Value against a Schema (Avro 1.11,
// "Binary Encoding"): zig-zag varints for int and long, little-endian IEEE
// floats, length-prefixed bytes and strings, blocked arrays and maps, unions
// as branch index + value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "avro/schema.h"
#include "avro/value.h"
#include "base/error.h"

namespace avro {

// Primitives of the binary encoding, for encoders written for one fixed
// schema (see ContainerWriter::append_encoded): a zig-zag varint int or long
// (also a union's branch index and a block count), a boolean, and bytes or a
// string behind their length (a string's UTF-8 is the caller's to check).
inline void encode_long(int64_t value, std::string& out) {
  uint64_t zigzag = (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
  while (zigzag >= 0x80) {
    out.push_back(static_cast<char>((zigzag & 0x7f) | 0x80));
    zigzag >>= 7;
  }
  out.push_back(static_cast<char>(zigzag));
}
inline void encode_boolean(bool value, std::string& out) { out.push_back(value ? 1 : 0); }
inline void encode_bytes(std::string_view bytes, std::string& out) {
  encode_long(static_cast<int64_t>(bytes.size()), out);
  out.append(bytes);
}

// Appends the encoding of `value` to `out`. A value that does not match the
// schema fails with the path of the fault, e.g.
// "field \"data_file\": field \"record_count\": expected long, found string";
// `out` may then hold a partial encoding. A record field missing from `value`
// is written from the field's default, and fails when it has none.
base::Status encode(const Node& schema, const Value& value, std::string& out);
inline base::Status encode(const Schema& schema, const Value& value, std::string& out) {
  return encode(schema.root(), value, out);
}

// Decodes one value from the front of `input` and advances `input` past it.
// Truncated or malformed input fails; lengths and counts are checked against
// the bytes left before anything is allocated.
base::Result<Value> decode(const Node& schema, std::string_view& input);
inline base::Result<Value> decode(const Schema& schema, std::string_view& input) {
  return decode(schema.root(), input);
}

}  // namespace avro
