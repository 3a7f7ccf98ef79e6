// The server's own state (its registry and its catalog's entries) as a map
// from text keys to text values, kept in a folder under the root, so that a
// server started again on the same root serves what the last one answered.
//
// Files of the folder:
//   lock         held (flock) for the store's life: one store per folder
//   snapshot     the whole map as of generation G (absent: generation 0, empty)
//   journal-G    the batches applied since the snapshot, one record each
//
// A record is [body length u32][check u32][body], little-endian, where the
// check is the first four bytes of the body's SHA-256 and the body is the
// batch's changes, each [1 u8][key length u32][key][value length u32][value]
// for a put or [0 u8][key length u32][key] for an erase. A snapshot is
// "VZSTATE1", the generation as a u64, and one record of puts.
//
// apply() returns once the batch's record is written to the journal, where
// it outlives the process: a kill at any moment keeps every batch that was
// acknowledged. Batches applied at the same time from several threads share
// one write; when it fails, the journal is cut back to where it ended
// before, so that no batch whose caller was told it failed comes back. A
// thread of the store syncs the journal after writes, at most every 20 ms,
// without a commit waiting for the disk. That does not make a batch outlive
// the machine: a power loss can lose the last batches, and the objects a
// kept batch names (files written and renamed by the object store, never
// synced) can be empty or gone after one; a server still starts on the root
// then. Reading stops at the first record that is cut short or fails its
// check (the tail a crash left) and cuts it off, so a crash at any moment
// leaves each batch whole or absent. When the journal outgrows the snapshot,
// the map goes to a new snapshot (temporary file, sync, rename, sync of the
// folder) and a new journal begins.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/error.h"

namespace testserver {

// Texts packed into one text and back: each as its length in decimal, ":"
// and its bytes. The store's keys are packed texts whose first text names
// the kind of entry.
std::string pack_texts(std::initializer_list<std::string_view> texts);
std::string pack_texts(const std::vector<std::string>& texts);
// nullopt when `packed` is not a packing of texts.
std::optional<std::vector<std::string>> unpack_texts(std::string_view packed);

class StateStore {
 public:
  using Entries = std::map<std::string, std::string, std::less<>>;
  struct Change {
    std::string key;
    std::optional<std::string> value;  // nullopt: the key is erased
  };

  // A journal this much larger than the snapshot (and at least this large) is folded into a new snapshot.
  static constexpr uint64_t kCompactAfterBytes = 1 << 20;
  // The call the store writes its files with, as write(2); tests put in one that fails.
  using WriteCall = std::function<ssize_t(int fd, const void* bytes, size_t size)>;

  // Opens the store in `dir` (created when missing) and reads what it
  // holds. Fails when another store holds the folder's lock, when the
  // snapshot is damaged, and on I/O errors.
  static base::Result<std::unique_ptr<StateStore>> open(const std::filesystem::path& dir,
                                                        uint64_t compact_after_bytes = kCompactAfterBytes,
                                                        WriteCall write = ::write);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // Applies the changes, in order, as one batch and returns once it is in
  // the journal. The records of batches refused by a failed write are cut
  // off the journal again; the error says so when even that failed. After a
  // failed write or sync every later call fails with that error: what the
  // disk holds is no longer known until the store is opened again.
  base::Status apply(std::vector<Change> changes);

  // Every batch applied so far.
  Entries entries() const;
  // Batches handed to apply() so far, written or still waiting for a write.
  uint64_t batches_queued() const;
  // The generation of the snapshot the journal follows.
  uint64_t generation() const;

 private:
  StateStore(std::filesystem::path dir, uint64_t compact_after_bytes, WriteCall write);
  base::Status write_all(int fd, std::string_view bytes, const std::filesystem::path& path) const;
  base::Status read();
  base::Status open_journal();
  // Writes the map to a new snapshot and starts the journal of its
  // generation. A failure before the new snapshot is in place leaves the
  // old one in use and is not reported; one after it means later appends
  // may be lost, and is. REQUIRES: `lock` holds mutex_, and no other thread
  // writes (writing_ set, or still opening).
  base::Status compact(std::unique_lock<std::mutex>& lock);
  bool journal_too_large() const;
  // The syncing thread's loop: a sync of the journal after each write.
  void sync_written();

  const std::filesystem::path dir_;
  const uint64_t compact_after_bytes_;
  const WriteCall write_;
  int lock_fd_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable written_;  // a write or a sync ended
  std::condition_variable to_sync_;  // a write ended, or the store closes
  // Guarded by mutex_.
  Entries entries_;
  std::string pending_;  // records queued, not yet written
  std::vector<std::vector<Change>> pending_batches_;
  uint64_t queued_ = 0;   // batches queued so far
  uint64_t written_count_ = 0;  // of them, batches written
  uint64_t synced_count_ = 0;   // of them, batches synced
  bool writing_ = false;  // one thread writes at a time; the others wait for it
  bool closing_ = false;
  std::optional<base::Error> failed_;
  int journal_fd_ = -1;
  uint64_t generation_ = 0;
  uint64_t journal_bytes_ = 0;
  uint64_t snapshot_bytes_ = 0;
  std::thread syncer_;
};

}  // namespace testserver
