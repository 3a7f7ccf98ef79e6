/*
 * Keeps a text-to-text map on disk as a snapshot file plus an append-only journal of checksummed
 * batch records, and rebuilds the map from them on open. open() takes the folder's flock, read()
 * loads the snapshot and replays journal records up to the first bad one, and then a syncer thread
 * is started. apply() encodes a batch and queues it under mutex_; one thread at a time writes
 * every queued record in a single write, applies those batches to entries_, and may call compact()
 * while it is still the writer. The syncer thread fdatasyncs the journal at most once per
 * kSyncInterval and advances synced_count_. A failed write, cut or sync sets failed_, which every
 * later apply() returns.
 */
#include "testserver/state_store_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/sha256.h"

namespace testserver {
namespace fs = std::filesystem;

namespace {

// Eight bytes that open every snapshot, followed by the generation as a u64; read() refuses a
// snapshot that does not start with them.
constexpr std::string_view kSnapshotMagic = "VZSTATE1";
// The header is two u32 fields, so even a record with an empty body takes this many bytes.
constexpr size_t kRecordHead = 8;  // body length and check
// What a caller whose batch failed is told, before why.
constexpr std::string_view kNotStored = "the server's state could not be stored";
// How often the journal is synced while batches keep coming.
constexpr std::chrono::milliseconds kSyncInterval{20};

// err is passed in rather than read here, so callers can save errno before close() or another call
// changes it.
base::Error errno_error(std::string_view what, const fs::path& path, int err) {
  return base::Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// Appends value as four bytes, least significant first, and put_u64 does the same with eight.
// Example: 19 becomes the bytes 19, 0, 0, 0.
void put_u32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_u64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads width bytes little-endian into a u64. Nothing here checks the length, so the caller must
// ensure that bytes holds at least width bytes.
uint64_t get_le(std::string_view bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return value;
}

// Only the first four of the 32 digest bytes are kept, read little-endian, so the stored check is
// a u32.
uint32_t check_of(std::string_view body) {
  base::Sha256Digest digest = base::sha256(body);
  return static_cast<uint32_t>(get_le(std::string_view(reinterpret_cast<const char*>(digest.data()), 4), 4));
}

// Encodes the batch as one record appended to out. Example: a single put of "a" to "1" gives an
// 11-byte body (kind 1, length 1, "a", length 1, "1") and a 19-byte record.
void append_record(std::string& out, const std::vector<StateStore::Change>& changes) {
  std::string body;
  for (const auto& change : changes) {
    body.push_back(change.value ? 1 : 0);
    put_u32(body, static_cast<uint32_t>(change.key.size()));
    body += change.key;
    if (change.value) {
      put_u32(body, static_cast<uint32_t>(change.value->size()));
      body += *change.value;
    }
  }
  put_u32(out, static_cast<uint32_t>(body.size()));
  put_u32(out, check_of(body));
  out += body;
}

// The changes of the record at the start of `bytes` and its size; nullopt
// when it is cut short, fails its check or does not decode.
std::optional<std::pair<std::vector<StateStore::Change>, size_t>> read_record(std::string_view bytes) {
  // Fewer than eight bytes is a torn header, which read() treats as the journal's end.
  if (bytes.size() < kRecordHead) return std::nullopt;
  const uint64_t length = get_le(bytes, 4);
  // The size is known to be at least kRecordHead here, so subtracting from it avoids the overflow
  // that adding length to kRecordHead could give.
  if (bytes.size() - kRecordHead < length) return std::nullopt;
  std::string_view body = bytes.substr(kRecordHead, length);
  // The stored check is widened to u64 and compared with the computed u32, so the two match only
  // when all four bytes agree.
  if (check_of(body) != get_le(bytes.substr(4), 4)) return std::nullopt;
  std::vector<StateStore::Change> changes;
  // Takes one length-prefixed text off the front of body. It returns false when the length field
  // or the text runs past the end of the body.
  auto text = [&](std::string& into) {
    if (body.size() < 4) return false;
    const uint64_t size = get_le(body, 4);
    if (body.size() - 4 < size) return false;
    into.assign(body.substr(4, size));
    body.remove_prefix(4 + size);
    return true;
  };
  while (!body.empty()) {
    const char kind = body.front();
    body.remove_prefix(1);
    // A kind byte other than 0 or 1 means the body does not decode, even though its check held.
    if (kind != 0 && kind != 1) return std::nullopt;
    StateStore::Change change;
    if (!text(change.key)) return std::nullopt;
    // Only puts carry a value. emplace() engages the optional first, so an empty value still
    // decodes as a put of "".
    if (kind == 1 && !text(change.value.emplace())) return std::nullopt;
    changes.push_back(std::move(change));
  }
  // The returned size covers both the header and the body, so callers can step to the next record.
  return std::pair{std::move(changes), kRecordHead + length};
}

// Applies the batch in order and moves keys and values out of changes. A later change to the same
// key wins, and erasing a key that is not present does nothing.
void apply_changes(StateStore::Entries& entries, std::vector<StateStore::Change>& changes) {
  for (auto& change : changes) {
    if (change.value) {
      entries.insert_or_assign(std::move(change.key), std::move(*change.value));
    } else if (auto it = entries.find(change.key); it != entries.end()) {
      entries.erase(it);
    }
  }
}

// Reads the whole file. An absent file gives an empty optional, which callers can tell apart from
// an existing empty file. Other open errors and read errors fail, and reads interrupted by a
// signal are retried.
base::Result<std::optional<std::string>> read_file_if_present(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(errno_error("open", path, errno));
  }
  std::string bytes;
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(errno_error("read", path, err));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

// Fsyncs the directory itself, so that creating, renaming or unlinking a file in it holds after a
// crash; fsync on the files alone does not ensure this.
base::Status sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error("open", dir, errno));
  int synced = ::fsync(fd);
  // errno is saved before close() can change it.
  int err = errno;
  ::close(fd);
  if (synced != 0) return std::unexpected(errno_error("sync", dir, err));
  return {};
}

// Each generation has its own journal name, which lets read() tell the current journal from
// leftovers.
fs::path journal_path(const fs::path& dir, uint64_t generation) { return dir / fmt::format("journal-{}", generation); }

}  // namespace

// Example: {"ns", "t"} packs to "2:ns1:t". The length prefix lets texts contain ':' and NUL bytes.
std::string pack_texts(std::initializer_list<std::string_view> texts) {
  std::string out;
  for (std::string_view text : texts) fmt::format_to(std::back_inserter(out), "{}:{}", text.size(), text);
  return out;
}

std::string pack_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) fmt::format_to(std::back_inserter(out), "{}:{}", text.size(), text);
  return out;
}

// Parses a length, then ':', then that many bytes, and repeats until nothing is left; an empty
// input gives no texts. from_chars into a size_t refuses a sign, so "-1:" fails, as do a missing
// ':' and a length that runs past the end.
std::optional<std::vector<std::string>> unpack_texts(std::string_view packed) {
  std::vector<std::string> texts;
  while (!packed.empty()) {
    size_t size = 0;
    auto [end, ec] = std::from_chars(packed.data(), packed.data() + packed.size(), size);
    if (ec != std::errc() || end == packed.data() || end == packed.data() + packed.size() || *end != ':') {
      return std::nullopt;
    }
    packed.remove_prefix(static_cast<size_t>(end - packed.data()) + 1);
    if (packed.size() < size) return std::nullopt;
    texts.emplace_back(packed.substr(0, size));
    packed.remove_prefix(size);
  }
  return texts;
}

// Only open() constructs a store, so the lock, the read and the syncer thread are always set up
// before the store is used.
StateStore::StateStore(fs::path dir, uint64_t compact_after_bytes, WriteCall write)
    : dir_(std::move(dir)), compact_after_bytes_(compact_after_bytes), write_(std::move(write)) {}

// closing_ is set under mutex_ so that the syncer's wait predicate sees it. The syncer does one
// last sync of written batches before it returns, and it is joined before the journal descriptor
// it duplicates from is closed.
StateStore::~StateStore() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  to_sync_.notify_all();
  if (syncer_.joinable()) syncer_.join();
  if (journal_fd_ >= 0) ::close(journal_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

// Loops until every byte is written, because write_ may write fewer bytes than asked. Calls
// interrupted by a signal are retried.
base::Status StateStore::write_all(int fd, std::string_view bytes, const fs::path& path) const {
  while (!bytes.empty()) {
    ssize_t n = write_(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error("write", path, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Result<std::unique_ptr<StateStore>> StateStore::open(const fs::path& dir, uint64_t compact_after_bytes,
                                                           WriteCall write) {
  // The store object exists before any file is opened, so an early return destroys it and closes
  // whatever descriptors were opened so far.
  std::unique_ptr<StateStore> store(new StateStore(dir, compact_after_bytes, std::move(write)));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::failf("create {}: {}", dir.string(), ec.message());

  const fs::path lock = dir / "lock";
  store->lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (store->lock_fd_ < 0) return std::unexpected(errno_error("open", lock, errno));
  // LOCK_NB makes a second store on the same folder fail at once instead of waiting. The lock is
  // taken before read(), so only one store reads, truncates or removes the folder's files.
  if (::flock(store->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return base::failf("{} is held by another process", lock.string());
    return std::unexpected(errno_error("lock", lock, errno));
  }
  VELUN_TRY(store->read());
  // A journal that is already past the threshold when it is replayed at open is folded into a
  // snapshot before any batch is accepted.
  if (store->journal_too_large()) {
    std::unique_lock guard(store->mutex_);
    VELUN_TRY(store->compact(guard));
  }
  // The thread is started last. The raw pointer stays valid because the destructor joins this
  // thread before the store goes away.
  store->syncer_ = std::thread([raw = store.get()] { raw->sync_written(); });
  return store;
}

base::Status StateStore::read() {
  const fs::path snapshot = dir_ / "snapshot";
  auto bytes = VELUN_TRY(read_file_if_present(snapshot));
  if (bytes) {
    std::string_view view = *bytes;
    auto damaged = [&] { return base::failf("{} is damaged: it is not a whole snapshot", snapshot.string()); };
    // The file must hold the magic and the eight generation bytes before the record is looked at.
    if (!view.starts_with(kSnapshotMagic) || view.size() < kSnapshotMagic.size() + 8) return damaged();
    generation_ = get_le(view.substr(kSnapshotMagic.size()), 8);
    view.remove_prefix(kSnapshotMagic.size() + 8);
    auto record = read_record(view);
    // The one record must fill the rest of the file exactly. A missing or extra byte makes the
    // snapshot damaged, and there is no fallback.
    if (!record || record->second != view.size()) return damaged();
    apply_changes(entries_, record->first);
    snapshot_bytes_ = bytes->size();
  }

  // Left by a crash: a snapshot never renamed into place, journals of other generations.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    // Only the journal of the snapshot's generation is kept; with no snapshot, that is journal-0.
    if (name == "snapshot.tmp" || (name.starts_with("journal-") && entry.path() != journal_path(dir_, generation_))) {
      fs::remove(entry.path(), ec);
    }
  }

  const fs::path journal = journal_path(dir_, generation_);
  auto logged = VELUN_TRY(read_file_if_present(journal));
  std::string_view rest = logged ? std::string_view(*logged) : std::string_view();
  uint64_t whole = 0;
  // Replay stops at the first record that is short, fails its check or does not decode, and
  // nothing after it is read.
  while (auto record = read_record(rest)) {
    apply_changes(entries_, record->first);
    rest.remove_prefix(record->second);
    whole += record->second;
  }
  // Opening the journal creates it when it is absent, which is why the folder is synced below in
  // that case.
  VELUN_TRY(open_journal());
  // Example: a 40-byte journal whose first 19 bytes form one whole record is cut to 19 bytes. The
  // next append then lands right after the last whole record instead of after the torn tail.
  if (logged && whole < logged->size()) {
    if (::ftruncate(journal_fd_, static_cast<off_t>(whole)) != 0 || ::fdatasync(journal_fd_) != 0) {
      return std::unexpected(errno_error("cut the damaged tail of", journal, errno));
    }
  }
  if (!logged) VELUN_TRY(sync_folder(dir_));
  // journal_bytes_ tracks where the file ends; apply() uses it as the point to cut back to after a
  // failed write.
  journal_bytes_ = whole;
  return {};
}

base::Status StateStore::open_journal() {
  const fs::path journal = journal_path(dir_, generation_);
  // O_APPEND puts every write at the file's end, which matches journal_bytes_ as long as one
  // thread writes at a time.
  int fd = ::open(journal.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_error("open", journal, errno));
  // The new descriptor is opened before the old one is closed, so a failed open leaves journal_fd_
  // as it was.
  if (journal_fd_ >= 0) ::close(journal_fd_);
  journal_fd_ = fd;
  return {};
}

bool StateStore::journal_too_large() const {
  // Example: with compact_after_bytes_ 256 and a 300-byte snapshot, compaction starts once the
  // journal passes 300 bytes. With the default 1 MiB and a small snapshot, the threshold stays at
  // 1 MiB.
  return journal_bytes_ > std::max(compact_after_bytes_, snapshot_bytes_);
}

base::Status StateStore::compact(std::unique_lock<std::mutex>& lock) {
  const uint64_t next = generation_ + 1;
  std::vector<Change> puts;
  // The entries are copied while the lock is held, then the lock is released for encoding and disk
  // work; entries_ does not change meanwhile, because only the writing thread applies batches.
  for (const auto& [key, value] : entries_) puts.push_back({key, value});
  lock.unlock();
  std::string bytes(kSnapshotMagic);
  // The snapshot names the generation of the journal that will follow it.
  put_u64(bytes, next);
  append_record(bytes, puts);

  const fs::path temp = dir_ / "snapshot.tmp";
  const fs::path old_journal = journal_path(dir_, generation_);
  auto write_snapshot = [&]() -> base::Status {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_error("create", temp, errno));
    base::Status written = write_all(fd, bytes, temp);
    // The snapshot is fsynced before the rename, so the name "snapshot" never points at bytes that
    // are not yet on disk.
    if (written && ::fsync(fd) != 0) written = std::unexpected(errno_error("sync", temp, errno));
    ::close(fd);
    if (written) {
      // The new journal exists before the snapshot that names its generation does.
      int journal = ::open(journal_path(dir_, next).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (journal < 0) return std::unexpected(errno_error("create", journal_path(dir_, next), errno));
      ::close(journal);
    }
    return written;
  };
  base::Status prepared = write_snapshot();
  // rename replaces the old snapshot in one step, so a crash leaves either the old snapshot or the
  // new one in place.
  if (prepared && ::rename(temp.c_str(), (dir_ / "snapshot").c_str()) != 0) {
    prepared = std::unexpected(errno_error("rename into place", temp, errno));
  }
  if (!prepared) {
    // The old snapshot and journal still hold everything: go on with them,
    // and try again once the journal has grown as much again.
    std::error_code ec;
    fs::remove(temp, ec);
    fs::remove(journal_path(dir_, next), ec);
    lock.lock();
    // Example: with a 300-byte journal the threshold becomes 600 bytes. The next attempt then
    // waits until the journal has doubled instead of running after every write.
    snapshot_bytes_ = journal_bytes_ * 2;
    return {};
  }
  // A restart now reads the new snapshot: every later append goes to its journal.
  lock.lock();
  generation_ = next;
  journal_bytes_ = 0;
  snapshot_bytes_ = bytes.size();
  // journal_fd_ is switched under the lock, so the syncer's dup() sees either the old descriptor
  // or the new one.
  base::Status reopened = open_journal();
  lock.unlock();
  // The folder sync makes the rename and the new journal's entry hold after a crash. Only after it
  // succeeds is the old journal unlinked.
  base::Status synced = reopened ? sync_folder(dir_) : reopened;
  if (synced) ::unlink(old_journal.c_str());
  lock.lock();
  // What the old journal held is in the synced snapshot now.
  if (synced) synced_count_ = written_count_;
  return synced;
}

void StateStore::sync_written() {
  std::unique_lock lock(mutex_);
  // Starting one interval in the past lets the first sync run without waiting.
  auto last_sync = std::chrono::steady_clock::now() - kSyncInterval;
  while (true) {
    to_sync_.wait(lock, [&] { return closing_ || failed_ || synced_count_ < written_count_; });
    // On a spurious wake, or when closing with nothing left to sync, this loops or returns. A
    // closing store that still has unsynced writes goes on to sync them once more.
    if (failed_ || synced_count_ == written_count_) {
      if (closing_ || failed_) return;
      continue;
    }
    // Writes that follow soon after share the sync.
    to_sync_.wait_until(lock, last_sync + kSyncInterval, [&] { return closing_ || failed_; });
    if (failed_) return;
    // Only batches written by now are counted as synced; later ones wait for the next round.
    const uint64_t upto = written_count_;
    // Its own descriptor: a compaction may close the journal's meanwhile.
    const int fd = ::dup(journal_fd_);
    const fs::path journal = journal_path(dir_, generation_);
    lock.unlock();
    base::Status synced;
    if (fd < 0 || ::fdatasync(fd) != 0) synced = std::unexpected(errno_error("sync", journal, errno));
    if (fd >= 0) ::close(fd);
    last_sync = std::chrono::steady_clock::now();
    lock.lock();
    if (!synced) {
      failed_ = synced.error().context(std::string(kNotStored));
    } else {
      // max keeps synced_count_ from moving back when a compaction has raised it meanwhile.
      synced_count_ = std::max(synced_count_, upto);
    }
    // Waking written_ lets callers waiting in apply() see failed_.
    written_.notify_all();
  }
}

base::Status StateStore::apply(std::vector<Change> changes) {
  std::string record;
  // The record is encoded before mutex_ is taken, so encoding does not hold up other threads.
  append_record(record, changes);
  std::unique_lock lock(mutex_);
  // Once a failure has been recorded, nothing more is queued.
  if (failed_) return std::unexpected(*failed_);
  pending_ += record;
  pending_batches_.push_back(std::move(changes));
  // mine is this batch's position in the queue; the call returns once written_count_ reaches it.
  const uint64_t mine = ++queued_;
  while (written_count_ < mine) {
    if (failed_) return std::unexpected(*failed_);
    if (writing_) {
      // A write is under way. Batches queued now are left for the next writer, which may be this
      // thread or another waiter.
      written_.wait(lock);
      continue;
    }
    // This thread writes every batch queued so far, its own among them.
    writing_ = true;
    std::string bytes = std::exchange(pending_, {});
    std::vector<std::vector<Change>> batches = std::exchange(pending_batches_, {});
    // upto counts every batch contained in bytes, so one successful write acknowledges all of
    // them.
    const uint64_t upto = queued_;
    const int fd = journal_fd_;
    // end is where the file ended before this write; a failed write is cut back to it.
    const uint64_t end = journal_bytes_;
    const fs::path journal = journal_path(dir_, generation_);
    lock.unlock();
    base::Status written = write_all(fd, bytes, journal);
    // The records before a failure may be whole in the file, and every one
    // of these batches is refused: a restart must find none of them.
    int cut_error = 0;
    // errno is read right after whichever of the two calls failed, before lock() or any formatting
    // runs.
    if (!written && (::ftruncate(fd, static_cast<off_t>(end)) != 0 || ::fdatasync(fd) != 0)) cut_error = errno;
    lock.lock();
    if (!written) {
      failed_ = written.error().context(
          cut_error == 0 ? std::string(kNotStored)
                         : fmt::format("{}, and cutting {} back to {} bytes failed ({}): a restart may find the change",
                                       kNotStored, journal.string(), end, std::strerror(cut_error)));
    } else {
      // Batches reach entries_ only after their records are written, and in the order they were
      // queued.
      for (auto& batch : batches) apply_changes(entries_, batch);
      journal_bytes_ += bytes.size();
      written_count_ = upto;
      written_.notify_all();
      // There is one syncer thread, so notify_one is enough.
      to_sync_.notify_one();
      if (journal_too_large()) {
        // Compaction runs here with writing_ still set, so no other thread writes the journal
        // while it switches generations. A failure it reports happened after the rename, and it
        // stops every later apply().
        if (auto compacted = compact(lock); !compacted) {
          failed_ = compacted.error().context(std::string(kNotStored));
        }
      }
    }
    // writing_ is cleared after both outcomes and the waiters are woken. This thread's loop ends
    // once its batch is written or failed_ is set.
    writing_ = false;
    written_.notify_all();
  }
  return {};
}

StateStore::Entries StateStore::entries() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller's map does not change with later batches.
  return entries_;
}

// Counts batches handed to apply(), including those not yet written; tests poll it to know that
// other threads have queued their batches.
uint64_t StateStore::batches_queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

uint64_t StateStore::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

}  // namespace testserver
