#include "parquet/encoding.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace parquet::encoding {
namespace {

// A bounded cursor over encoded bytes that names file offsets in its errors.
class Cursor {
 public:
  Cursor(std::string_view data, int64_t base_offset) : data_(data), base_(base_offset) {}
  size_t pos() const { return pos_; }
  size_t left() const { return data_.size() - pos_; }
  const uint8_t* here() const { return reinterpret_cast<const uint8_t*>(data_.data()) + pos_; }
  void advance(size_t n) { pos_ += n; }

  base::Error error(std::string_view what) const {
    return base::Error(fmt::format("{} at file offset {}", what, base_ + static_cast<int64_t>(pos_)));
  }

  base::Result<uint64_t> varint() {
    uint64_t result = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return std::unexpected(error("truncated varint"));
      auto byte = static_cast<uint8_t>(data_[pos_++]);
      result |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return result;
    }
    return std::unexpected(error("varint longer than 10 bytes"));
  }

 private:
  std::string_view data_;
  int64_t base_;
  size_t pos_ = 0;
};

// Value `index` of a run packed `bw` bits each (bw <= 64) starting at `p`,
// which holds at least ceil((index + 1) * bw / 8) bytes.
inline uint64_t unpack(const uint8_t* p, int64_t index, int bw) {
  uint64_t bit = static_cast<uint64_t>(index) * static_cast<uint64_t>(bw);
  const uint8_t* q = p + (bit >> 3);
  int shift = static_cast<int>(bit & 7);
  int needed = (shift + bw + 7) / 8;
  uint64_t lo = 0;
  std::memcpy(&lo, q, static_cast<size_t>(std::min(needed, 8)));
  uint64_t v = lo >> shift;
  if (needed > 8) v |= static_cast<uint64_t>(q[8]) << (64 - shift);
  return bw == 64 ? v : v & ((uint64_t{1} << bw) - 1);
}

}  // namespace

int bit_width(uint64_t max_value) { return std::bit_width(max_value); }

void append_le32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

namespace {

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void put_rle_run(std::string& out, uint32_t value, int64_t count, int bw) {
  put_varint(out, static_cast<uint64_t>(count) << 1);
  for (int b = 0; b < (bw + 7) / 8; ++b) out.push_back(static_cast<char>(value >> (8 * b)));
}

// One bit-packed run of `n` values, the last group padded with zeros.
template <class T>
void put_bit_packed(std::string& out, const T* values, int64_t n, int bw) {
  const int64_t groups = (n + 7) / 8;
  put_varint(out, (static_cast<uint64_t>(groups) << 1) | 1);
  const size_t at = out.size();
  // 8 spare bytes take the accumulator's last whole-word store.
  out.resize(at + static_cast<size_t>(groups * bw) + 8);
  auto* p = reinterpret_cast<uint8_t*>(out.data() + at);
  // Values enter an accumulator least significant bit first; whole 32-bit
  // words leave it, and groups of eight end on a byte boundary.
  uint64_t acc = 0;
  int bits = 0;
  for (int64_t k = 0; k < groups * 8; ++k) {
    const uint64_t v = k < n ? static_cast<uint32_t>(values[k]) : 0;
    acc |= v << bits;
    bits += bw;
    if (bits >= 32) {
      const auto word = static_cast<uint32_t>(acc);
      std::memcpy(p, &word, 4);
      p += 4;
      acc >>= 32;
      bits -= 32;
    }
  }
  std::memcpy(p, &acc, 8);
  out.resize(at + static_cast<size_t>(groups * bw));
}

// `n` values of `bw` bits (0..64) each, least significant bit first, padded
// to whole bytes.
void put_packed64(std::string& out, const uint64_t* values, int n, int bw) {
  if (bw == 0) return;
  const size_t at = out.size();
  const size_t bytes = (static_cast<size_t>(n) * static_cast<size_t>(bw) + 7) / 8;
  // 8 spare bytes take the accumulator's last whole-word store.
  out.resize(at + bytes + 8);
  auto* p = reinterpret_cast<uint8_t*>(out.data() + at);
  uint64_t acc = 0;
  int bits = 0;
  for (int k = 0; k < n; ++k) {
    const uint64_t v = values[k];
    acc |= v << bits;
    if (bits + bw >= 64) {
      std::memcpy(p, &acc, 8);
      p += 8;
      acc = bits == 0 ? 0 : v >> (64 - bits);
      bits += bw - 64;
    } else {
      bits += bw;
    }
  }
  std::memcpy(p, &acc, 8);
  out.resize(at + bytes);
}

}  // namespace

void encode_delta_binary_packed(std::string_view plain, std::string& out) {
  constexpr int kBlock = 128, kMiniblocks = 4, kPerMini = kBlock / kMiniblocks;
  const size_t count = plain.size() / 8;
  auto load = [&](size_t i) {
    uint64_t v;
    std::memcpy(&v, plain.data() + 8 * i, 8);
    return v;
  };
  auto zigzag = [](uint64_t v) { return (v << 1) ^ static_cast<uint64_t>(static_cast<int64_t>(v) >> 63); };
  put_varint(out, kBlock);
  put_varint(out, kMiniblocks);
  put_varint(out, count);
  put_varint(out, count == 0 ? 0 : zigzag(load(0)));
  uint64_t deltas[kBlock];
  uint64_t previous = count == 0 ? 0 : load(0);
  for (size_t i = 1; i < count; i += kBlock) {
    const int n = static_cast<int>(std::min<size_t>(kBlock, count - i));
    int64_t min_delta = std::numeric_limits<int64_t>::max();
    for (int k = 0; k < n; ++k) {
      const uint64_t v = load(i + static_cast<size_t>(k));
      deltas[k] = v - previous;
      previous = v;
      min_delta = std::min(min_delta, static_cast<int64_t>(deltas[k]));
    }
    // Padding deltas of the last miniblock pack as zeros.
    std::fill(deltas + n, deltas + kBlock, static_cast<uint64_t>(min_delta));
    put_varint(out, zigzag(static_cast<uint64_t>(min_delta)));
    uint8_t widths[kMiniblocks] = {};
    for (int m = 0; m * kPerMini < n; ++m) {
      uint64_t all = 0;
      for (int k = m * kPerMini; k < (m + 1) * kPerMini; ++k) {
        deltas[k] -= static_cast<uint64_t>(min_delta);
        all |= deltas[k];
      }
      widths[m] = static_cast<uint8_t>(std::bit_width(all));
    }
    out.append(reinterpret_cast<const char*>(widths), kMiniblocks);
    for (int m = 0; m * kPerMini < n; ++m) put_packed64(out, deltas + m * kPerMini, kPerMini, widths[m]);
  }
}

void RleEncoder::emit_literals(std::string& out) {
  if (literal_count_ == 0) return;
  put_bit_packed(out, literals_, literal_count_, bit_width_);
  literal_count_ = 0;
}

void RleEncoder::add_literals(uint32_t value, int64_t count, std::string& out) {
  while (count > 0) {
    const int take = static_cast<int>(std::min<int64_t>(count, kMaxLiterals - literal_count_));
    std::fill(literals_ + literal_count_, literals_ + literal_count_ + take, value);
    literal_count_ += take;
    count -= take;
    if (literal_count_ == kMaxLiterals) emit_literals(out);
  }
}

void RleEncoder::commit_run(std::string& out) {
  int64_t count = run_count_;
  if (count == 0) return;
  run_count_ = 0;
  if (literal_count_ % 8 != 0) {
    // A long run first completes the open group.
    const int64_t fill = std::min<int64_t>(count, 8 - literal_count_ % 8);
    add_literals(run_value_, fill, out);
    count -= fill;
  }
  if (count < 8) {
    add_literals(run_value_, count, out);
    return;
  }
  emit_literals(out);
  put_rle_run(out, run_value_, count, bit_width_);
}

int64_t RleEncoder::pending_size() const {
  const int64_t literal_bytes = literal_count_ == 0 ? 0 : 1 + (literal_count_ + 7) / 8 * bit_width_;
  return literal_bytes + std::min<int64_t>(run_count_ * bit_width_ / 8 + 1, 9);
}

void RleEncoder::finish(std::string& out) {
  commit_run(out);
  emit_literals(out);
}

template <class T>
void encode_rle(const T* values, int64_t count, int bw, std::string& out) {
  auto long_run_at = [&](int64_t j) {
    if (j + 8 > count) return false;
    for (int64_t k = j + 1; k < j + 8; ++k) {
      if (values[k] != values[j]) return false;
    }
    return true;
  };
  int64_t i = 0;
  while (i < count) {
    if (long_run_at(i)) {
      int64_t j = i + 8;
      while (j < count && values[j] == values[i]) ++j;
      put_rle_run(out, static_cast<uint32_t>(values[i]), j - i, bw);
      i = j;
      continue;
    }
    // Whole groups of eight, until a group would start a long run.
    int64_t end = i;
    do {
      end += 8;
    } while (end < count && !long_run_at(end));
    end = std::min(end, count);
    put_bit_packed(out, values + i, end - i, bw);
    i = end;
  }
}

template void encode_rle<int16_t>(const int16_t*, int64_t, int, std::string&);
template void encode_rle<uint32_t>(const uint32_t*, int64_t, int, std::string&);

template <class T>
base::Status decode_rle(std::string_view data, int bw, int64_t count, T* out, int64_t base_offset, size_t* consumed) {
  Cursor c(data, base_offset);
  if (bw < 0 || bw > 32) return std::unexpected(c.error(fmt::format("invalid bit width {}", bw)));
  const uint64_t max_value = std::numeric_limits<T>::max();
  const size_t value_bytes = static_cast<size_t>((bw + 7) / 8);
  int64_t n = 0;
  while (n < count) {
    uint64_t header = VELUN_TRY(c.varint());
    if ((header & 1) == 0) {
      uint64_t run = header >> 1;
      if (run == 0) return std::unexpected(c.error("empty RLE run"));
      if (c.left() < value_bytes) return std::unexpected(c.error("truncated RLE run"));
      uint64_t v = 0;
      for (size_t b = 0; b < value_bytes; ++b) v |= static_cast<uint64_t>(c.here()[b]) << (8 * b);
      c.advance(value_bytes);
      if (v > max_value || (bw < 32 && v >> bw != 0)) return std::unexpected(c.error("RLE value wider than its bit width"));
      int64_t take = static_cast<int64_t>(std::min<uint64_t>(run, static_cast<uint64_t>(count - n)));
      std::fill(out + n, out + n + take, static_cast<T>(v));
      n += take;
    } else {
      uint64_t groups = header >> 1;
      // Bounds the product below; a width of 0 packs any number of groups in no bytes.
      if (bw > 0 && groups > c.left()) return std::unexpected(c.error("bit-packed run overruns the data"));
      uint64_t bytes = groups * static_cast<uint64_t>(bw);
      if (bytes > c.left()) return std::unexpected(c.error("bit-packed run overruns the data"));
      int64_t values = static_cast<int64_t>(groups * 8);
      int64_t take = std::min(values, count - n);
      const uint8_t* p = c.here();
      if (bw == 0) {
        std::fill(out + n, out + n + take, T{});
      } else if (bw <= 8) {
        // A group of eight narrow values fits one 64-bit word.
        const uint64_t mask = (uint64_t{1} << bw) - 1;
        for (int64_t g = 0; g * 8 < take; ++g) {
          uint64_t word = 0;
          std::memcpy(&word, p + g * bw, static_cast<size_t>(bw));
          const int64_t in_group = std::min<int64_t>(8, take - g * 8);
          for (int64_t k = 0; k < in_group; ++k) out[n + g * 8 + k] = static_cast<T>((word >> (k * bw)) & mask);
        }
      } else {
        for (int64_t k = 0; k < take; ++k) {
          uint64_t v = unpack(p, k, bw);
          if (v > max_value) return std::unexpected(c.error("bit-packed value does not fit"));
          out[n + k] = static_cast<T>(v);
        }
      }
      n += take;
      c.advance(bytes);
    }
  }
  if (consumed) *consumed = c.pos();
  return {};
}

template base::Status decode_rle<int16_t>(std::string_view, int, int64_t, int16_t*, int64_t, size_t*);
template base::Status decode_rle<uint32_t>(std::string_view, int, int64_t, uint32_t*, int64_t, size_t*);
template base::Status decode_rle<uint8_t>(std::string_view, int, int64_t, uint8_t*, int64_t, size_t*);

base::Status decode_delta_binary_packed(std::string_view data, int64_t count, int64_t* out, int64_t base_offset,
                                  size_t* consumed) {
  Cursor c(data, base_offset);
  uint64_t block_size = VELUN_TRY(c.varint());
  uint64_t miniblocks = VELUN_TRY(c.varint());
  uint64_t total = VELUN_TRY(c.varint());
  uint64_t first_zz = VELUN_TRY(c.varint());
  if (block_size == 0 || block_size % 128 != 0 || block_size > (1u << 20) || miniblocks == 0 ||
      block_size % miniblocks != 0 || (block_size / miniblocks) % 32 != 0) {
    return std::unexpected(c.error("invalid delta block layout"));
  }
  if (total < static_cast<uint64_t>(count)) {
    return std::unexpected(c.error(fmt::format("delta stream holds {} values, {} expected", total, count)));
  }
  const uint64_t per_mini = block_size / miniblocks;
  auto unzigzag = [](uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); };
  uint64_t value = static_cast<uint64_t>(unzigzag(first_zz));
  int64_t n = 0;
  if (count > 0) out[n++] = static_cast<int64_t>(value);
  // Values beyond `count` still shape the layout, so the whole stream of
  // `total` values is walked (without decoding) to report its length.
  uint64_t remaining = total > 0 ? total - 1 : 0;
  while (remaining > 0) {
    uint64_t min_delta = static_cast<uint64_t>(unzigzag(VELUN_TRY(c.varint())));
    if (c.left() < miniblocks) return std::unexpected(c.error("truncated delta block"));
    const uint8_t* widths = c.here();
    c.advance(miniblocks);
    for (uint64_t m = 0; m < miniblocks && remaining > 0; ++m) {
      int bw = widths[m];
      if (bw > 64) return std::unexpected(c.error("delta bit width above 64"));
      uint64_t bytes = per_mini * static_cast<uint64_t>(bw) / 8;
      if (bytes > c.left()) return std::unexpected(c.error("truncated delta miniblock"));
      uint64_t here = std::min(per_mini, remaining);
      uint64_t wanted = std::min(here, static_cast<uint64_t>(count - n));
      for (uint64_t k = 0; k < wanted; ++k) {
        uint64_t delta = bw == 0 ? 0 : unpack(c.here(), static_cast<int64_t>(k), bw);
        value += min_delta + delta;
        out[n++] = static_cast<int64_t>(value);
      }
      remaining -= here;
      c.advance(bytes);
    }
  }
  if (consumed) *consumed = c.pos();
  return {};
}

}  // namespace parquet::encoding
