// Value and level encodings of Parquet pages (internal to parquet/).
//
// RLE/bit-packed hybrid (levels, dictionary indices, RLE booleans):
//   run       := rle-run | bit-packed-run
//   rle-run   := varint(count << 1), value in ceil(bit_width / 8) bytes LE
//   bit-packed-run := varint(groups << 1 | 1), groups * 8 values packed
//                     bit_width bits each, least significant bit first
// Data page v1 prefixes each level stream with its byte length (4 bytes LE);
// v2 gives the lengths in the page header. Dictionary indices are one byte of
// bit width followed by runs.
//
// PLAIN: fixed-width values little-endian back to back; BOOLEAN one bit per
// value, LSB first; BYTE_ARRAY a 4-byte LE length then the bytes;
// FIXED_LEN_BYTE_ARRAY the bytes alone.
//
// Decoders check every length against the bytes they are given and name the
// file offset of the stream in their errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace parquet::encoding {

// Bits needed for values 0..max_value.
int bit_width(uint64_t max_value);

// Appends the hybrid runs of `values` (each < 2^bit_width, bit_width <= 32):
// a run of eight or more equal values is an RLE run, anything else whole
// bit-packed groups, the last one padded with zeros.
template <class T>
void encode_rle(const T* values, int64_t count, int bit_width, std::string& out);

extern template void encode_rle<int16_t>(const int16_t*, int64_t, int, std::string&);
extern template void encode_rle<uint32_t>(const uint32_t*, int64_t, int, std::string&);

// Reads exactly `count` values of a hybrid stream into `out`; `*consumed`
// (when given) is the length of the runs read. Fails when the runs end early
// or a value is wider than `bit_width` allows.
template <class T>
base::Status decode_rle(std::string_view data, int bit_width, int64_t count, T* out, int64_t base_offset,
                  size_t* consumed = nullptr);

extern template base::Status decode_rle<int16_t>(std::string_view, int, int64_t, int16_t*, int64_t, size_t*);
extern template base::Status decode_rle<uint32_t>(std::string_view, int, int64_t, uint32_t*, int64_t, size_t*);
extern template base::Status decode_rle<uint8_t>(std::string_view, int, int64_t, uint8_t*, int64_t, size_t*);

// DELTA_BINARY_PACKED into int64 values; `*consumed` is the encoded length.
base::Status decode_delta_binary_packed(std::string_view data, int64_t count, int64_t* out, int64_t base_offset,
                                  size_t* consumed);

void append_le32(std::string& out, uint32_t v);
inline uint32_t load_le32(const char* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

}  // namespace parquet::encoding
