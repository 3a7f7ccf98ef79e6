// Buffers that outlive the writer that filled them (internal to parquet/).
//
// A writer's page buffers reach megabytes. Freed with the writer, glibc
// trims them or unmaps them, and the next file faults every page in again:
// on a loaded virtual machine that costs more than encoding the rows. A
// process writes file after file, so writers take their buffers from a pool
// and give them back, emptied with their capacity kept, up to a limit of
// retained bytes; past it a buffer is freed. So is a buffer larger than a
// second limit: one grown for a rare large value would hold its memory for
// the life of the process. Thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace parquet {

// T: default-constructible, with `void clear()` (empties, keeps capacity)
// and `size_t capacity_bytes() const`.
template <class T>
class BufferPool {
 public:
  BufferPool(size_t limit_bytes, size_t largest_bytes) : limit_(limit_bytes), largest_(largest_bytes) {}

  struct GiveBack {
    BufferPool* pool;
    std::string key;
    void operator()(T* item) const { pool->give(std::unique_ptr<T>(item), key); }
  };
  using Handle = std::unique_ptr<T, GiveBack>;

  // An empty T: the one given back first under `key` if any, else the one
  // given back first. A writer that takes one per column under the
  // column's name gets the buffers that column had in the last file that
  // had it, grown to its values' size, whatever the other columns were.
  Handle take(std::string_view key = {}) {
    std::unique_ptr<T> item;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto kept = std::find_if(free_.begin(), free_.end(), [&](const Kept& k) { return k.key == key; });
        if (kept == free_.end()) kept = free_.begin();
        item = std::move(kept->item);
        bytes_ -= kept->bytes;
        free_.erase(kept);
      }
    }
    if (!item) item = std::make_unique<T>();
    return Handle(item.release(), GiveBack{this, std::string(key)});
  }

  size_t retained_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  struct Kept {
    std::unique_ptr<T> item;
    size_t bytes;
    std::string key;
  };

  void give(std::unique_ptr<T> item, const std::string& key) {
    item->clear();
    const size_t bytes = item->capacity_bytes();
    std::lock_guard lock(mutex_);
    if (bytes > largest_ || bytes_ + bytes > limit_) return;  // `item` is freed by the caller, outside the lock
    bytes_ += bytes;
    free_.push_back(Kept{std::move(item), bytes, key});
  }

  const size_t limit_;
  const size_t largest_;
  mutable std::mutex mutex_;
  std::deque<Kept> free_;
  size_t bytes_ = 0;
};

}  // namespace parquet
