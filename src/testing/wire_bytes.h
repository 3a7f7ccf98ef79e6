// Hand-written protobuf wire bytes for tests of the decoders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velun::testing {

inline std::string varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}
inline std::string tag(uint32_t number, uint32_t wire) { return varint((uint64_t{number} << 3) | wire); }
// A length-delimited field.
inline std::string len(uint32_t number, std::string_view content) {
  return tag(number, 2) + varint(content.size()) + std::string(content);
}
// A field of wire type 1 (eight bytes) or 5 (four), little-endian.
inline std::string fixed(uint32_t number, uint32_t wire, uint64_t value) {
  std::string out = tag(number, wire);
  for (int i = 0; i < (wire == 1 ? 8 : 4); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}
inline std::string fixed64(uint32_t number, uint64_t value) { return fixed(number, 1, value); }

}  // namespace velun::testing
