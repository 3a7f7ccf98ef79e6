// Object storage as the table layer sees it: whole-object writes, whole and
// ranged reads, sizes and deletes, addressed by location URIs such as
// "s3://bucket/key".
//
// Implementations: S3 (s3_file_io.h), a local folder, memory, and a wrapper
// that injects faults for tests. All are safe to use from several threads.
//
// Writes may also overlap on one thread: start_write begins a write and
// returns, and its PendingWrite gives the result when waited for. S3
// uploads run at once this way; the other implementations write in
// start_write itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace iceberg {

// A write under way: wait() gives what write_file would have given. Dropped
// before that, the write is abandoned: the object may or may not be written.
class PendingWrite {
 public:
  // A write that has ended with `status`.
  explicit PendingWrite(base::Status status) : status_(std::move(status)) {}
  // A write that `finish` completes.
  explicit PendingWrite(std::move_only_function<base::Status()> finish)
      : status_(base::Status()), finish_(std::move(finish)) {}

  // REQUIRES: not waited for before.
  base::Status wait() {
    if (finish_) status_ = std::exchange(finish_, nullptr)();
    return std::move(status_);
  }

 private:
  base::Status status_;
  std::move_only_function<base::Status()> finish_;
};

class FileIO {
 public:
  virtual ~FileIO() = default;

  // Returns the whole object; IoError (NotFound kind for a missing object).
  virtual base::Result<std::string> read_file(const std::string& location) = 0;
  // Up to `length` bytes from `offset`; fewer only at the end of the object.
  virtual base::Result<std::string> read_range(const std::string& location, int64_t offset, int64_t length) = 0;
  virtual base::Result<int64_t> file_size(const std::string& location) = 0;
  // Creates or replaces the object with `content`, all or nothing.
  virtual base::Status write_file(const std::string& location, std::string_view content) = 0;
  virtual base::Status delete_file(const std::string& location) = 0;
  // write_file, begun here and ended by wait(); writes started one after
  // another may run at once. REQUIRES: `content` outlives the PendingWrite.
  // By default the whole write happens here.
  virtual PendingWrite start_write(const std::string& location, std::string_view content) {
    return PendingWrite(write_file(location, content));
  }
};

using FileIOPtr = std::shared_ptr<FileIO>;

// A location split into its scheme, bucket and key: "s3://b/k/x" -> {"s3", "b", "k/x"}.
struct ObjectLocation {
  std::string scheme;
  std::string bucket;
  std::string key;
};
// Accepts "<scheme>://<bucket>/<key>" with a non-empty bucket and key; keys
// holding "." or ".." segments are refused so no location escapes its bucket.
base::Result<ObjectLocation> parse_object_location(std::string_view location);

// Objects kept in memory, keyed by the location text.
class MemoryFileIO : public FileIO {
 public:
  base::Result<std::string> read_file(const std::string& location) override;
  base::Result<std::string> read_range(const std::string& location, int64_t offset, int64_t length) override;
  base::Result<int64_t> file_size(const std::string& location) override;
  base::Status write_file(const std::string& location, std::string_view content) override;
  base::Status delete_file(const std::string& location) override;

  std::map<std::string, std::string> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> objects_;
};

// Objects as files under a root folder: "s3://b/k" is <root>/b/k.
class LocalFileIO : public FileIO {
 public:
  explicit LocalFileIO(std::string root) : root_(std::move(root)) {}

  base::Result<std::string> read_file(const std::string& location) override;
  base::Result<std::string> read_range(const std::string& location, int64_t offset, int64_t length) override;
  base::Result<int64_t> file_size(const std::string& location) override;
  base::Status write_file(const std::string& location, std::string_view content) override;
  base::Status delete_file(const std::string& location) override;

 private:
  base::Result<std::string> path_of(const std::string& location) const;
  std::string root_;
};

// Wraps another FileIO; a test decides per call whether it fails, and counts calls.
class FaultInjectingFileIO : public FileIO {
 public:
  enum class Op { Read, ReadRange, Size, Write, Delete };
  // Returns an error to fail the call with, or nullopt to let it through.
  using Rule = std::function<std::optional<base::Error>(Op, const std::string& location)>;

  explicit FaultInjectingFileIO(FileIOPtr inner) : inner_(std::move(inner)) {}

  void set_rule(Rule rule);
  // Calls of `op` so far (failed ones included).
  int64_t count(Op op) const;

  base::Result<std::string> read_file(const std::string& location) override;
  base::Result<std::string> read_range(const std::string& location, int64_t offset, int64_t length) override;
  base::Result<int64_t> file_size(const std::string& location) override;
  base::Status write_file(const std::string& location, std::string_view content) override;
  base::Status delete_file(const std::string& location) override;
  // A write the rule fails ends at once; any other is started on the inner FileIO.
  PendingWrite start_write(const std::string& location, std::string_view content) override;

 private:
  std::optional<base::Error> check(Op op, const std::string& location);

  FileIOPtr inner_;
  mutable std::mutex mutex_;
  Rule rule_;
  std::map<Op, int64_t> counts_;
};

}  // namespace iceberg
