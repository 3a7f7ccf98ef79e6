// The state store: what it holds after a reopen, after a crash cut its
// journal anywhere, after compaction, and that one folder has one store.
#include "testserver/state_store_internal.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/testing.h"

namespace testserver {
namespace {

using base::testing::IsOk;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Changes = std::vector<StateStore::Change>;

// Reads the whole file in binary mode; a missing file gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Replaces the file's content with exactly these bytes, creating the file when it is missing.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The names are sorted so tests can compare the folder's files with a fixed list.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Batches that put, replace and erase keys, with bytes no text format would carry.
const std::vector<Changes>& batches() {
  // The batches cover a NUL inside a key, non-text bytes in a value, an empty value, an erase
  // followed by a put of the same key within one batch, and an erase of a key that was never put.
  static const std::vector<Changes> all = {
      {{"a", "1"}, {"b", "2"}},
      {{std::string("nul\0key", 7), std::string("\xff\xfe\0", 3)}},
      {{"a", std::nullopt}, {"b", "two"}, {"c", ""}},
      {{"b", std::nullopt}, {"b", "again"}},
      {{"missing", std::nullopt}},
  };
  return all;
}

// Round-trips texts that hold ':', digits, empty texts and a NUL. It also checks that inputs are
// refused when a text is too short, the length is not a number, a ':' is missing or leading, or
// the length has a sign.
TEST(PackedTexts, RoundTripAndRefuseWhatIsNotAPacking) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"", ""}, {"table", "3:x", "10:long text"}, {std::string("a\0b", 3), ":"}};
  for (const auto& texts : cases) {
    SCOPED_TRACE(testing::PrintToString(texts));
    EXPECT_EQ(unpack_texts(pack_texts(texts)), texts);
  }
  EXPECT_EQ(pack_texts({"ns", "t"}), "2:ns1:t");
  for (std::string_view bad : {"3:ab", "x:", "1a", "2", ":a", "-1:"}) {
    EXPECT_EQ(unpack_texts(bad), std::nullopt) << bad;
  }
}

// Applied in order, the batches leave b as "again" (erased, then put), c as "" and the NUL key. a,
// erased in the third batch, and missing, never put, are absent.
TEST(StateStore, AReopenedStoreHoldsEveryAppliedBatch) {
  base::testing::TempDir dir;
  StateStore::Entries live;
  {
    auto store = StateStore::open(dir.path());
    ASSERT_THAT(store, IsOk());
    EXPECT_TRUE((*store)->entries().empty());
    for (const Changes& batch : batches()) ASSERT_THAT((*store)->apply(batch), IsOk());
    live = (*store)->entries();
  }
  const StateStore::Entries expected = {
      {"b", "again"}, {"c", ""}, {std::string("nul\0key", 7), std::string("\xff\xfe\0", 3)}};
  EXPECT_EQ(live, expected);
  auto reopened = StateStore::open(dir.path());
  ASSERT_THAT(reopened, IsOk());
  EXPECT_EQ((*reopened)->entries(), expected);
}

// What a kill leaves: the folder as it is while the store is open.
TEST(StateStore, ABatchIsInTheJournalWhenApplyReturns) {
  base::testing::TempDir dir;
  auto store = StateStore::open(dir.path()).value();
  for (const Changes& batch : batches()) ASSERT_THAT(store->apply(batch), IsOk());
  base::testing::TempDir killed;
  // Only the journal is copied, without lock or snapshot, as a killed process would leave it. The
  // default compaction size keeps everything in journal-0.
  fs::copy_file(dir.path() / "journal-0", killed.path() / "journal-0");
  auto found = StateStore::open(killed.path());
  ASSERT_THAT(found, IsOk());
  EXPECT_EQ((*found)->entries(), store->entries());
}

TEST(StateStore, AJournalCutAnywhereKeepsTheWholeBatchesBeforeTheCut) {
  base::testing::TempDir dir;
  std::vector<StateStore::Entries> after;  // the store's entries after 0, 1, ... batches
  std::vector<uint64_t> journal_size;      // and its journal's size then
  {
    auto store = StateStore::open(dir.path()).value();
    after.push_back(store->entries());
    journal_size.push_back(fs::file_size(dir.path() / "journal-0"));
    for (const Changes& batch : batches()) {
      ASSERT_THAT(store->apply(batch), IsOk());
      after.push_back(store->entries());
      journal_size.push_back(fs::file_size(dir.path() / "journal-0"));
    }
  }
  const std::string journal = read_file(dir.path() / "journal-0");
  ASSERT_EQ(journal.size(), journal_size.back());
  // Every prefix length is tried, from an empty journal to the whole one.
  for (size_t cut = 0; cut <= journal.size(); ++cut) {
    SCOPED_TRACE(cut);
    size_t whole = 0;
    while (whole + 1 < journal_size.size() && journal_size[whole + 1] <= cut) ++whole;
    base::testing::TempDir crashed;
    write_file(crashed.path() / "journal-0", journal.substr(0, cut));
    {
      auto store = StateStore::open(crashed.path());
      ASSERT_THAT(store, IsOk());
      EXPECT_EQ((*store)->entries(), after[whole]);
      // The torn tail is gone, so what follows is read back too.
      EXPECT_EQ(fs::file_size(crashed.path() / "journal-0"), journal_size[whole]);
      // Appending after the cut checks that the next record follows the last whole one and is read
      // back on reopen.
      ASSERT_THAT((*store)->apply({{"later", "x"}}), IsOk());
    }
    auto reopened = StateStore::open(crashed.path()).value();
    StateStore::Entries expected = after[whole];
    expected["later"] = "x";
    EXPECT_EQ(reopened->entries(), expected);
  }
}

TEST(StateStore, ARecordThatFailsItsCheckEndsTheJournal) {
  base::testing::TempDir dir;
  uint64_t two_batches = 0;
  {
    auto store = StateStore::open(dir.path()).value();
    ASSERT_THAT(store->apply(batches()[0]), IsOk());
    ASSERT_THAT(store->apply(batches()[1]), IsOk());
    two_batches = fs::file_size(dir.path() / "journal-0");
    ASSERT_THAT(store->apply({{"a", "changed"}}), IsOk());
  }
  std::string journal = read_file(dir.path() / "journal-0");
  journal.back() ^= 0x01;  // the last record's value: its check no longer holds
  write_file(dir.path() / "journal-0", journal);
  auto store = StateStore::open(dir.path()).value();
  // a is still "1". The third batch, which changed it, is dropped, and the journal is cut back to
  // the first two records.
  EXPECT_EQ(store->entries().at("a"), "1");
  EXPECT_EQ(fs::file_size(dir.path() / "journal-0"), two_batches);
}

TEST(StateStore, OneFolderHasOneOpenStore) {
  base::testing::TempDir dir;
  auto first = StateStore::open(dir.path());
  ASSERT_THAT(first, IsOk());
  auto second = StateStore::open(dir.path());
  // The second open fails on the flock while the first store holds it.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().full(), (dir.path() / "lock").string() + " is held by another process");
  // Destroying the first store closes its lock descriptor, which releases the lock for the next
  // open.
  first->reset();
  EXPECT_THAT(StateStore::open(dir.path()), IsOk());
}

TEST(StateStore, AGrownJournalIsFoldedIntoANewSnapshot) {
  base::testing::TempDir dir;
  StateStore::Entries live;
  {
    // A 256-byte threshold forces several compactions among 201 small batches.
    auto store = StateStore::open(dir.path(), 256).value();
    for (int i = 0; i < 200; ++i) {
      ASSERT_THAT(store->apply({{"key-" + std::to_string(i % 7), std::to_string(i)}}), IsOk());
    }
    ASSERT_THAT(store->apply({{"key-3", std::nullopt}}), IsOk());
    live = store->entries();
    // More than one compaction has happened, and only the current journal, the lock and the
    // snapshot remain.
    EXPECT_GT(store->generation(), 1u);
    EXPECT_EQ(files_in(dir.path()),
              (std::vector<std::string>{fmt::format("journal-{}", store->generation()), "lock", "snapshot"}));
  }
  // The seven keys key-0 to key-6, minus the erased key-3, leave six. key-6 last held 195, the
  // largest i below 200 with i % 7 == 6.
  EXPECT_EQ(live.size(), 6u);
  EXPECT_EQ(live.at("key-6"), "195");
  auto reopened = StateStore::open(dir.path(), 256).value();
  EXPECT_EQ(reopened->entries(), live);
}

TEST(StateStore, WhatACompactionCutShortLeftIsSetAside) {
  base::testing::TempDir dir;
  StateStore::Entries live;
  uint64_t generation = 0;
  {
    // A 64-byte threshold forces at least one compaction, so the generation is above 0.
    auto store = StateStore::open(dir.path(), 64).value();
    for (int i = 0; i < 20; ++i) ASSERT_THAT(store->apply({{"k", std::to_string(i)}}), IsOk());
    ASSERT_THAT(store->apply({{"last", "1"}}), IsOk());
    live = store->entries();
    generation = store->generation();
  }
  ASSERT_GT(generation, 0u);
  // A crash before the next snapshot was renamed into place: a temporary
  // snapshot and the next generation's journal, neither yet in use.
  write_file(dir.path() / "snapshot.tmp", "VZSTATE1 partial");
  write_file(dir.path() / fmt::format("journal-{}", generation + 1), "");
  // Both leftovers are removed on open. The generation comes from the snapshot, not from the
  // highest journal name.
  auto store = StateStore::open(dir.path()).value();
  EXPECT_EQ(store->entries(), live);
  EXPECT_EQ(store->generation(), generation);
  EXPECT_EQ(files_in(dir.path()),
            (std::vector<std::string>{fmt::format("journal-{}", generation), "lock", "snapshot"}));
}

TEST(StateStore, ADamagedSnapshotIsReportedNotIgnored) {
  base::testing::TempDir dir;
  {
    // A 16-byte threshold makes sure a snapshot file exists.
    auto store = StateStore::open(dir.path(), 16).value();
    for (int i = 0; i < 10; ++i) ASSERT_THAT(store->apply({{"k", std::to_string(i)}}), IsOk());
  }
  std::string snapshot = read_file(dir.path() / "snapshot");
  // Dropping the last byte leaves the snapshot's record one byte short, so open fails instead of
  // starting with a partial map.
  write_file(dir.path() / "snapshot", snapshot.substr(0, snapshot.size() - 1));
  auto store = StateStore::open(dir.path());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().full(), (dir.path() / "snapshot").string() + " is damaged: it is not a whole snapshot");
}

// One write carries the records of every batch queued while the last write
// ran. When it fails partway, none of them is acknowledged, so none may be
// found after a restart, however many of its records reached the file.
TEST(StateStore, AWriteThatFailsPartwayLeavesOnlyTheAcknowledgedBatches) {
  base::testing::TempDir dir;
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool first_may_go = false;
  // The first write waits for the test; the second carries two records and
  // writes the first whole; the third, the rest, finds the disk full.
  auto write = [&](int fd, const void* bytes, size_t size) -> ssize_t {
    std::unique_lock lock(mutex);
    const int call = calls++;
    if (call == 0) {
      changed.notify_all();
      changed.wait(lock, [&] { return first_may_go; });
    }
    if (call == 1) {
      uint32_t first_body = 0;
      std::memcpy(&first_body, bytes, 4);  // little-endian, as the record is
      // The write must carry more than one record, so that part of it reaches the file before the
      // failure.
      EXPECT_LT(8 + first_body, size) << "the write carries one record only";
      return ::write(fd, bytes, std::min<size_t>(8 + first_body, size));
    }
    if (call == 2) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, bytes, size);
  };
  {
    // The default threshold keeps compaction out of this test.
    auto store = StateStore::open(dir.path(), StateStore::kCompactAfterBytes, write).value();
    std::thread first([&] { EXPECT_THAT(store->apply({{"first", "1"}}), IsOk()); });
    {
      std::unique_lock lock(mutex);
      // Waits until the first write has started and holds writing_, so that b and c queue behind
      // it.
      changed.wait(lock, [&] { return calls == 1; });
    }
    std::vector<std::thread> grouped;
    for (const char* key : {"b", "c"}) {
      grouped.emplace_back([&, key] {
        auto applied = store->apply({{key, "1"}});
        ASSERT_FALSE(applied.has_value()) << key;
        EXPECT_THAT(applied.error().full(), HasSubstr("No space left on device"));
      });
    }
    while (store->batches_queued() < 3) std::this_thread::yield();
    {
      std::lock_guard lock(mutex);
      first_may_go = true;
    }
    changed.notify_all();
    first.join();
    for (auto& thread : grouped) thread.join();
    // Three calls: the first batch's write, then the grouped write and its failing retry.
    EXPECT_EQ(calls, 3);
    // Neither b nor c is in the map, although the first grouped record reached the file before the
    // cut.
    EXPECT_EQ(store->entries(), (StateStore::Entries{{"first", "1"}}));
  }
  auto reopened = StateStore::open(dir.path()).value();
  // Reopening shows that the cut removed the partly written group from the journal.
  EXPECT_EQ(reopened->entries(), (StateStore::Entries{{"first", "1"}}));
}

TEST(StateStore, BatchesAppliedFromManyThreadsAreAllKept) {
  base::testing::TempDir dir;
  constexpr int kThreads = 8, kEach = 50;
  {
    // A 4096-byte threshold makes compactions happen while threads are writing concurrently.
    auto store = StateStore::open(dir.path(), 4096).value();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_THAT(store->apply({{fmt::format("t{}-{}", t, i), std::to_string(i)},
                                    {fmt::format("last-{}", t), std::to_string(i)}}),
                      IsOk());
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  auto store = StateStore::open(dir.path()).value();
  const StateStore::Entries entries = store->entries();
  // Each thread puts kEach keys of its own plus one last-t key, so 8 * (50 + 1) = 408 entries in
  // all.
  EXPECT_EQ(entries.size(), static_cast<size_t>(kThreads * (kEach + 1)));
  for (int t = 0; t < kThreads; ++t) {
    // last-t holds the final i, 49, because each thread's batches are applied in the order that
    // thread called apply().
    EXPECT_EQ(entries.at(fmt::format("last-{}", t)), std::to_string(kEach - 1));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(entries.at(fmt::format("t{}-{}", t, i)), std::to_string(i));
  }
}

}  // namespace
}  // namespace testserver
