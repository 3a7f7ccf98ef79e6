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

// Encodes the hybrid as values arrive, so that a page's levels are never
// held one by one: a run of eight or more equal values is an RLE run (one
// that starts inside a bit-packed group completes the group first); other
// values gather into bit-packed runs of at most 63 groups, one header byte,
// the last group padded with zeros. The runs are appended to the string
// each call is given: the same one from the first put to finish.
class RleEncoder {
 public:
  // REQUIRES: 0 <= bit_width <= 32.
  explicit RleEncoder(int bit_width) : bit_width_(bit_width) {}

  // `count` copies of `value`, which is below 2^bit_width.
  void put(uint32_t value, int64_t count, std::string& out) {
    if (count <= 0) return;
    if (run_count_ > 0 && value != run_value_) {
      // A short run joins the open bit-packed run.
      if (run_count_ < 8 && literal_count_ + run_count_ < kMaxLiterals) {
        for (int64_t k = 0; k < run_count_; ++k) literals_[literal_count_++] = run_value_;
        run_count_ = 0;
      } else {
        commit_run(out);
      }
    }
    run_value_ = value;
    run_count_ += count;
  }
  // Encodes what is still held, and starts over.
  void finish(std::string& out);
  // Bytes that finish would still append, or a little more.
  int64_t pending_size() const;

 private:
  static constexpr int kMaxLiterals = 63 * 8;
  void commit_run(std::string& out);
  void add_literals(uint32_t value, int64_t count, std::string& out);
  void emit_literals(std::string& out);

  int bit_width_;
  uint32_t run_value_ = 0;  // the trailing run, not yet encoded
  int64_t run_count_ = 0;
  uint32_t literals_[kMaxLiterals];  // values of the open bit-packed run
  int literal_count_ = 0;
};

// Appends the hybrid runs of `values` (each < 2^bit_width) at once: a run
// of eight or more equal values is an RLE run where it starts at a run
// boundary (among bit-packed values, at a group of eight); the rest are
// whole bit-packed groups, the last padded with zeros.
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

// DELTA_BINARY_PACKED:
//   header := varint(block size) varint(miniblocks per block) varint(total count) zigzag-varint(first value)
//   block  := zigzag-varint(min delta) [one bit width byte per miniblock] miniblocks
// Each miniblock packs its deltas less the block's min delta (wrapping
// arithmetic) least significant bit first; the last block's unused
// miniblocks have width 0 and no bytes. Written with blocks of 128 values
// in 4 miniblocks of 32, as the common writers do.
//
// Appends the stream of the int64 values whose PLAIN bytes are `plain`.
void encode_delta_binary_packed(std::string_view plain, std::string& out);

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
