// Immutable byte buffers shared between arrays, and bit helpers for
// validity and boolean bitmaps (bit i of a bitmap is byte i/8, bit i%8,
// least significant first, as in the Arrow format).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace columnar {

class Buffer {
 public:
  // A view of `size` bytes at `data`, kept alive by `owner`.
  Buffer(const uint8_t* data, int64_t size, std::shared_ptr<const void> owner)
      : data_(data), size_(size), owner_(std::move(owner)) {}

  // Takes a vector's storage without copying.
  template <class T>
  static std::shared_ptr<const Buffer> from_vector(std::vector<T> values) {
    auto holder = std::make_shared<const std::vector<T>>(std::move(values));
    const auto* data = reinterpret_cast<const uint8_t*>(holder->data());
    auto size = static_cast<int64_t>(holder->size() * sizeof(T));
    return std::make_shared<const Buffer>(data, size, std::move(holder));
  }
  static std::shared_ptr<const Buffer> copy(const void* data, int64_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    return from_vector(std::vector<uint8_t>(bytes, bytes + size));
  }

  const uint8_t* data() const { return data_; }
  int64_t size() const { return size_; }
  template <class T>
  const T* data_as() const {
    return reinterpret_cast<const T*>(data_);
  }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), static_cast<size_t>(size_)}; }

 private:
  const uint8_t* data_;
  int64_t size_;
  std::shared_ptr<const void> owner_;
};

using BufferPtr = std::shared_ptr<const Buffer>;

// Bytes appended to one growing allocation and handed to a Buffer without a
// copy. Grows with realloc, which can often extend a large block in place.
class BufferBuilder {
 public:
  BufferBuilder() = default;
  BufferBuilder(const BufferBuilder&) = delete;
  BufferBuilder& operator=(const BufferBuilder&) = delete;
  ~BufferBuilder() { std::free(data_); }

  void append(const void* bytes, size_t n) {
    if (capacity_ - size_ < n) grow(n);
    if (n != 0) std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  // Room for `additional` more bytes.
  void reserve(size_t additional) {
    if (capacity_ - size_ < additional) grow(additional);
  }
  // Appends `times` more copies of the last `length` bytes.
  void repeat_tail(size_t length, size_t times) {
    if (length == 0 || times == 0) return;
    reserve(length * times);
    // Each copy doubles the bytes to copy from, so that a long run of short
    // values costs a few copies.
    const size_t start = size_ - length;
    const size_t end = size_ + length * times;
    while (size_ < end) {
      const size_t n = std::min(size_ - start, end - size_);
      std::memcpy(data_ + size_, data_ + start, n);
      size_ += n;
    }
  }
  size_t size() const { return size_; }

  // The bytes appended so far; the builder is empty afterwards.
  std::shared_ptr<const Buffer> finish() {
    auto owner = std::shared_ptr<const void>(data_, std::free);
    auto buffer = std::make_shared<const Buffer>(data_, static_cast<int64_t>(size_), std::move(owner));
    data_ = nullptr;
    size_ = capacity_ = 0;
    return buffer;
  }

 private:
  void grow(size_t additional) {
    const size_t capacity = std::max({capacity_ * 2, size_ + additional, size_t{64}});
    auto* data = static_cast<uint8_t*>(std::realloc(data_, capacity));
    if (data == nullptr) throw std::bad_alloc();
    data_ = data;
    capacity_ = capacity;
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

namespace bits {

inline bool get(const uint8_t* bitmap, int64_t i) { return (bitmap[i >> 3] >> (i & 7)) & 1; }
inline void set(uint8_t* bitmap, int64_t i) { bitmap[i >> 3] |= static_cast<uint8_t>(1u << (i & 7)); }
inline void clear(uint8_t* bitmap, int64_t i) { bitmap[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7))); }
inline int64_t bytes_for(int64_t bit_count) { return (bit_count + 7) / 8; }

// Number of set bits in [offset, offset + length).
int64_t count_set(const uint8_t* bitmap, int64_t offset, int64_t length);
// Copies `length` bits from src[src_offset...] to dst[dst_offset...]; dst
// bits outside the range are kept.
void copy(const uint8_t* src, int64_t src_offset, uint8_t* dst, int64_t dst_offset, int64_t length);

}  // namespace bits

}  // namespace columnar
