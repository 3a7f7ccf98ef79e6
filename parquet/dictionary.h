// The dictionary of a column chunk as the writer builds it (internal to
// parquet/): the distinct values in the order first seen, held as the PLAIN
// bytes of the dictionary page, and an open-addressing table from value to
// index (linear probing, at most half full; a slot holds 32 bits of the
// value's hash beside its index, so most mismatches cost no value compare).
// INT64 and DOUBLE values are keyed by their bits, so -0.0 and 0.0 stay
// apart and every NaN payload reads back as written. A value equal to the
// entry of a caller's hint (the previous value, or the previous row's value
// at the same place in a map: common in telemetry) is found without hashing.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace parquet {

class Dictionary {
 public:
  // `width` is the byte size of a fixed-width value (8), 0 for BYTE_ARRAY.
  explicit Dictionary(size_t width) : width_(width) {}

  struct Entry {
    uint32_t index;
    bool added;
  };

  // The entry of `bits`, tried first at `hint`, which becomes that entry.
  // REQUIRES: width 8.
  Entry insert(uint64_t bits, uint32_t& hint) {
    auto equal = [&](uint32_t i) { return load64(plain_.data() + size_t{8} * i) == bits; };
    if (hint < count_ && equal(hint)) return {hint, false};
    return insert(
        hash_fixed(bits), equal, [&] { plain_.append(reinterpret_cast<const char*>(&bits), 8); }, hint);
  }
  // REQUIRES: width 0.
  // The hint's test is inlined at the caller; the table's is not.
  [[gnu::always_inline]] Entry insert(std::string_view v, uint32_t& hint) {
    if (hint < count_ && held_equals(hint, v)) return {hint, false};
    return insert_hashed(v, hint);
  }

  uint32_t size() const { return count_; }
  // The dictionary page's values.
  const std::string& plain() const { return plain_; }
  // The PLAIN bytes of entry `index` (with the length prefix of a BYTE_ARRAY).
  std::string_view plain_value(uint32_t index) const;
  // Empties the dictionary and keeps its memory for the next column chunk.
  void clear();
  // Empties it for values of `width` bytes (as the constructor's).
  void reset(size_t width) {
    clear();
    width_ = width;
  }
  size_t capacity_bytes() const {
    return plain_.capacity() + starts_.capacity() * sizeof(size_t) + slots_.capacity() * sizeof(uint64_t);
  }

 private:
  static uint64_t load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint32_t load32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  // The last n < 8 bytes at p as one word, without reading past them; equal
  // bytes give equal words.
  static uint64_t load_tail(const char* p, size_t n) {
    if (n >= 4) return load32(p) | (uint64_t{load32(p + n - 4)} << 32);
    if (n == 0) return 0;
    const auto* u = reinterpret_cast<const uint8_t*>(p);
    return u[0] | (uint64_t{u[n / 2]} << 8) | (uint64_t{u[n - 1]} << 16);
  }
  static bool equal_bytes(const char* a, const char* b, size_t n) {
    if (n < 8) return load_tail(a, n) == load_tail(b, n);
    if (n > 32) return std::memcmp(a, b, n) == 0;
    // Whole words, the last one overlapping its neighbour.
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (load64(a + i) != load64(b + i)) return false;
    }
    return load64(a + n - 8) == load64(b + n - 8);
  }
  static uint64_t mix64(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
  }
  static uint64_t hash_fixed(uint64_t bits) { return mix64(bits); }
  static uint64_t hash_bytes(std::string_view v) {
    uint64_t h = v.size() * 0x9e3779b97f4a7c15ull;
    size_t i = 0;
    for (; i + 8 <= v.size(); i += 8) {
      h = (h ^ load64(v.data() + i)) * 0xbf58476d1ce4e5b9ull;
      h ^= h >> 31;
    }
    return mix64(h ^ load_tail(v.data() + i, v.size() - i));
  }
  uint64_t hash_of(uint32_t index) const;
  bool held_equals(uint32_t index, std::string_view v) const {
    const char* held = plain_.data() + starts_[index];
    return load32(held) == v.size() && equal_bytes(held + 4, v.data(), v.size());
  }
  [[gnu::noinline]] Entry insert_hashed(std::string_view v, uint32_t& hint) {
    return insert(
        hash_bytes(v), [&](uint32_t i) { return held_equals(i, v); },
        [&] {
          starts_.push_back(plain_.size());
          const auto length = static_cast<uint32_t>(v.size());
          plain_.append(reinterpret_cast<const char*>(&length), 4);
          plain_.append(v);
        },
        hint);
  }

  // A slot: the low 32 bits of the hash, then index + 1 (0 is a free slot);
  // the hash's top bits choose the first slot tried.
  template <class Equal, class Append>
  [[gnu::always_inline]] Entry insert(uint64_t hash, Equal&& equal, Append&& append, uint32_t& hint) {
    if ((size_t{count_} + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = hash << 32;
    for (size_t s = hash >> shift_;; s = (s + 1) & mask) {
      const uint64_t held = slots_[s];
      if (held == 0) {
        slots_[s] = tag | (count_ + 1);
        append();
        hint = count_;
        return {count_++, true};
      }
      if ((held & ~uint64_t{0xffffffff}) == tag && equal(static_cast<uint32_t>(held) - 1)) {
        hint = static_cast<uint32_t>(held) - 1;
        return {hint, false};
      }
    }
  }
  void grow();

  size_t width_;
  uint32_t count_ = 0;
  std::string plain_;
  std::vector<size_t> starts_;  // BYTE_ARRAY: where each value's length prefix lies in plain_
  std::vector<uint64_t> slots_;
  int shift_ = 64;
};

}  // namespace parquet
