// S3 objects kept as plain files under a root folder: <root>/<bucket>/<key>.
//
// Keys map one to one onto relative file paths, so a person can look at what
// a test wrote. A key that could leave its bucket's folder (an empty, "." or
// ".." segment, a leading "/", a NUL byte) is refused. Writes go to a
// temporary file under <root>/.tmp and are renamed into place, so a reader
// sees either the old object or the whole new one. An object put through S3
// has its ETag computed as it is written and kept with its file (an extended
// attribute set before the rename), so that reads do not hash the object. A
// file without one (written by the catalog, which S3 seldom reads, stored
// before ETags were kept, edited by hand) has it computed at its first read
// and kept then; on a file system without extended attributes, at each.
//
// Thread safety: every method may be called from any thread; concurrent
// writes of one key leave one of the written objects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <time.h>

#include "base/error.h"

namespace testserver {

enum class StoreErrorKind { InvalidName, NoSuchBucket, NoSuchKey, KeyConflict, Io };

// Payload of the errors the store returns, findable with Error::find<StoreErrorKind>().
base::Error store_error(StoreErrorKind kind, std::string message);

struct ObjectInfo {
  std::string key{};
  uint64_t size = 0;
  int64_t modified_unix_seconds = 0;
};

// An object's file, open: its size, time, ETag and bytes are those of the
// version that was in place when it was opened, whatever puts replace it
// meanwhile (a put renames a new file into place; this one stays readable).
class ObjectFile {
 public:
  ObjectFile(ObjectFile&& other) noexcept;
  ~ObjectFile();

  const ObjectInfo& info() const { return info_; }
  // S3's ETag of this version, quoted; empty unless the file was opened by ObjectStore::open().
  const std::string& etag() const { return etag_; }
  // The bytes [offset, offset + length) of the object, cut at its end. Fails with Io.
  base::Result<std::string> read(uint64_t offset = 0, std::optional<uint64_t> length = std::nullopt) const;

 private:
  friend class ObjectStore;
  ObjectFile(int fd, std::filesystem::path path, ObjectInfo info, struct timespec modified);
  // Takes the ETag kept with the file, or computes it from the whole file
  // and keeps it (a file stored before ETags were kept, or changed in place
  // since its ETag was). Fails with Io.
  base::Status find_etag();

  int fd_ = -1;
  std::filesystem::path path_;
  ObjectInfo info_;
  struct timespec modified_ {};
  std::string etag_;
};

struct ListRequest {
  std::string prefix{};
  std::string delimiter{};
  std::string start_after{};  // also carries the continuation token: the last key returned
  size_t max_keys = 1000;
};

struct ListResult {
  std::vector<ObjectInfo> objects{};
  std::vector<std::string> common_prefixes{};
  bool truncated = false;
  std::string next_start_after{};  // the last key or prefix returned when truncated
};

class ObjectStore {
 public:
  explicit ObjectStore(std::filesystem::path root);

  const std::filesystem::path& root() const { return root_; }

  // Creates the bucket's folder; an existing bucket is kept as it is.
  // Fails with InvalidName, Io.
  base::Status create_bucket(std::string_view bucket);
  bool bucket_exists(std::string_view bucket) const;

  // Fails with InvalidName, NoSuchBucket, KeyConflict (the key or one of its
  // parents is a folder where a file is needed, or the reverse), Io.
  base::Status put(std::string_view bucket, std::string_view key, std::string_view bytes);
  // put(), with the object's ETag computed now and kept with it; the ETag.
  base::Result<std::string> put_with_etag(std::string_view bucket, std::string_view key, std::string_view bytes);
  // The bytes [offset, offset + length) of the object, or all of it.
  // Fails with InvalidName, NoSuchBucket, NoSuchKey, Io.
  base::Result<std::string> get(std::string_view bucket, std::string_view key, uint64_t offset = 0,
                                std::optional<uint64_t> length = std::nullopt) const;
  base::Result<ObjectInfo> head(std::string_view bucket, std::string_view key) const;
  // The object's file, open, with its ETag. Fails as get() does.
  base::Result<ObjectFile> open(std::string_view bucket, std::string_view key) const;
  // Deleting a missing key succeeds, as in S3. Fails with InvalidName, NoSuchBucket, Io.
  base::Status remove(std::string_view bucket, std::string_view key);
  // Keys in byte order. Fails with InvalidName, NoSuchBucket, Io.
  base::Result<ListResult> list(std::string_view bucket, const ListRequest& request) const;
  // Removes the temporary files of writes that never finished, as a killed
  // server leaves them. REQUIRES: no write in progress.
  void clear_temporary_files();

  // Runs each time the store has found an object's file (head(), or a read
  // that opened it), before it reads from it. REQUIRES: no read in progress.
  void on_open_for_testing(std::function<void()> hook) { opened_hook_ = std::move(hook); }

 private:
  base::Result<std::filesystem::path> bucket_path(std::string_view bucket) const;
  base::Result<std::filesystem::path> object_path(std::string_view bucket, std::string_view key) const;
  base::Status write(std::string_view bucket, std::string_view key, std::string_view bytes,
                     std::optional<std::string_view> etag);
  // Writes the bytes, with their ETag if given, to a new file under root/.tmp; its path.
  base::Result<std::filesystem::path> write_temporary(std::string_view bytes,
                                                      std::optional<std::string_view> etag) const;
  // The object's file, open, without its ETag.
  base::Result<ObjectFile> open_file(std::string_view bucket, std::string_view key) const;

  std::filesystem::path root_;
  std::function<void()> opened_hook_;
};

// The checks put() and get() apply, exposed for the routing code and tests.
bool is_valid_bucket_name(std::string_view bucket);
bool is_valid_object_key(std::string_view key);

}  // namespace testserver
