#include "parquet/buffer_pool.h"

#include <gtest/gtest.h>

#include <string>

namespace parquet {
namespace {

struct Buffer {
  std::string bytes;
  void clear() { bytes.clear(); }
  size_t capacity_bytes() const { return bytes.capacity(); }
};

TEST(BufferPool, HandsBackEmptiedBuffersInTheOrderGivenWithinItsLimit) {
  BufferPool<Buffer> pool(3000, 2000);
  auto a = pool.take();
  auto b = pool.take();
  auto c = pool.take();
  a->bytes.assign(1000, 'a');
  b->bytes.assign(1500, 'b');
  c->bytes.assign(1000, 'c');
  const char* first = a->bytes.data();
  a.reset();
  b.reset();
  c.reset();  // past the limit once a and b are kept: freed
  EXPECT_GE(pool.retained_bytes(), 2500u);
  EXPECT_LE(pool.retained_bytes(), 3000u);
  auto again = pool.take();
  EXPECT_TRUE(again->bytes.empty());
  EXPECT_GE(again->bytes.capacity(), 1000u);
  EXPECT_EQ(again->bytes.data(), first);
  auto second = pool.take();
  EXPECT_GE(second->bytes.capacity(), 1500u);
  EXPECT_EQ(pool.retained_bytes(), 0u);
  auto fresh = pool.take();
  EXPECT_EQ(fresh->bytes.capacity(), std::string().capacity());
}

// Each column of a file takes back what it had in the last file that had
// it, whatever columns came before it.
TEST(BufferPool, HandsABufferBackToItsKeyFirst) {
  BufferPool<Buffer> pool(10000, 5000);
  auto small = pool.take("id");
  auto large = pool.take("prompt");
  small->bytes.assign(100, 's');
  large->bytes.assign(4000, 'l');
  const char* prompt_bytes = large->bytes.data();
  small.reset();
  large.reset();

  auto prompt = pool.take("prompt");
  EXPECT_EQ(prompt->bytes.data(), prompt_bytes);
  EXPECT_TRUE(prompt->bytes.empty());
  // No buffer under this key: the one given back first.
  auto other = pool.take("completion");
  EXPECT_GE(other->bytes.capacity(), 100u);
  EXPECT_LT(other->bytes.capacity(), 4000u);
  EXPECT_EQ(pool.retained_bytes(), 0u);
}

TEST(BufferPool, FreesABufferLargerThanItsLargestAtOnce) {
  BufferPool<Buffer> pool(10000, 2000);
  auto large = pool.take();
  auto small = pool.take();
  large->bytes.assign(2500, 'l');
  small->bytes.assign(500, 's');
  large.reset();
  small.reset();
  EXPECT_GE(pool.retained_bytes(), 500u);
  EXPECT_LT(pool.retained_bytes(), 2000u);
  EXPECT_LT(pool.take()->bytes.capacity(), 2000u);
}

}  // namespace
}  // namespace parquet
