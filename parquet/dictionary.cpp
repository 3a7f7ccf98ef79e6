#include "parquet/dictionary.h"

#include <algorithm>
#include <bit>

namespace parquet {

std::string_view Dictionary::plain_value(uint32_t index) const {
  if (width_ != 0) return std::string_view(plain_).substr(width_ * index, width_);
  const size_t at = starts_[index];
  return std::string_view(plain_).substr(at, 4 + size_t{load32(plain_.data() + at)});
}

void Dictionary::clear() {
  count_ = 0;
  plain_.clear();
  starts_.clear();
  std::fill(slots_.begin(), slots_.end(), 0);
}

uint64_t Dictionary::hash_of(uint32_t index) const {
  if (width_ != 0) return hash_fixed(load64(plain_.data() + size_t{8} * index));
  return hash_bytes(plain_value(index).substr(4));
}

void Dictionary::grow() {
  const size_t capacity = std::max<size_t>(64, slots_.size() * 2);
  shift_ = 64 - std::countr_zero(capacity);
  slots_.assign(capacity, 0);
  for (uint32_t i = 0; i < count_; ++i) {
    const uint64_t hash = hash_of(i);
    size_t s = hash >> shift_;
    while (slots_[s] != 0) s = (s + 1) & (capacity - 1);
    slots_[s] = (hash << 32) | (i + 1);
  }
}

}  // namespace parquet
