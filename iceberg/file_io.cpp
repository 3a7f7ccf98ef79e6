#include "iceberg/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "iceberg/error.h"

namespace iceberg {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// A missing file is NotFound, so callers can tell it from a failing disk.
std::unexpected<base::Error> os_error(std::string_view op, const std::string& location, int err) {
  return failf(err == ENOENT ? ErrorKind::NotFound : ErrorKind::IoError, "{} {}: {}", op, location, errno_text(err));
}

base::Result<std::string> slice_of(const std::string& data, const std::string& location, int64_t offset,
                                   int64_t length) {
  if (offset < 0 || length < 0) return base::failf("read {}: bad range {}+{}", location, offset, length);
  const auto size = static_cast<int64_t>(data.size());
  if (offset > size) return base::failf("read {}: offset {} past the end ({} bytes)", location, offset, size);
  return data.substr(static_cast<size_t>(offset), static_cast<size_t>(std::min(length, size - offset)));
}

}  // namespace

base::Result<ObjectLocation> parse_object_location(std::string_view location) {
  const size_t sep = location.find("://");
  if (sep == std::string_view::npos || sep == 0) return base::failf("invalid object location {}", base::quote(location));
  ObjectLocation out;
  out.scheme = std::string(location.substr(0, sep));
  const std::string_view rest = location.substr(sep + 3);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
    return base::failf("invalid object location {}: needs a bucket and a key", location);
  }
  out.bucket = std::string(rest.substr(0, slash));
  if (out.bucket == "." || out.bucket == "..") return base::failf("invalid object location {}", location);
  out.key = std::string(rest.substr(slash + 1));
  size_t start = 0;
  while (start <= out.key.size()) {
    size_t end = out.key.find('/', start);
    if (end == std::string::npos) end = out.key.size();
    const std::string_view segment = std::string_view(out.key).substr(start, end - start);
    if (segment == "." || segment == "..") {
      return base::failf("invalid object location {}: dot segments are not allowed", location);
    }
    start = end + 1;
  }
  return out;
}

// ---- memory ----

base::Result<std::string> MemoryFileIO::read_file(const std::string& location) {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(location);
  if (it == objects_.end()) return failf(ErrorKind::NotFound, "read {}: no such object", location);
  return it->second;
}

base::Result<std::string> MemoryFileIO::read_range(const std::string& location, int64_t offset, int64_t length) {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(location);
  if (it == objects_.end()) return failf(ErrorKind::NotFound, "read {}: no such object", location);
  return slice_of(it->second, location, offset, length);
}

base::Result<int64_t> MemoryFileIO::file_size(const std::string& location) {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(location);
  if (it == objects_.end()) return failf(ErrorKind::NotFound, "stat {}: no such object", location);
  return static_cast<int64_t>(it->second.size());
}

base::Status MemoryFileIO::write_file(const std::string& location, std::string_view content) {
  std::lock_guard lock(mutex_);
  objects_[location] = std::string(content);
  return {};
}

base::Status MemoryFileIO::delete_file(const std::string& location) {
  std::lock_guard lock(mutex_);
  objects_.erase(location);
  return {};
}

std::map<std::string, std::string> MemoryFileIO::snapshot() const {
  std::lock_guard lock(mutex_);
  return objects_;
}

// ---- local folder ----

base::Result<std::string> LocalFileIO::path_of(const std::string& location) const {
  const ObjectLocation loc = VELUN_TRY(parse_object_location(location));
  return root_ + "/" + loc.bucket + "/" + loc.key;
}

base::Result<std::string> LocalFileIO::read_file(const std::string& location) {
  const std::string path = VELUN_TRY(path_of(location));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("read", location, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return os_error("read", location, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Result<std::string> LocalFileIO::read_range(const std::string& location, int64_t offset, int64_t length) {
  const std::string path = VELUN_TRY(path_of(location));
  const int64_t size = VELUN_TRY(file_size(location));
  if (offset < 0 || length < 0 || offset > size) {
    return base::failf("read {}: bad range {}+{} of {} bytes", location, offset, length, size);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("read", location, errno);
  std::string out(static_cast<size_t>(std::min(length, size - offset)), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return os_error("read", location, err);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return out;
}

base::Result<int64_t> LocalFileIO::file_size(const std::string& location) {
  const std::string path = VELUN_TRY(path_of(location));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error("stat", location, errno);
  return static_cast<int64_t>(st.st_size);
}

base::Status LocalFileIO::write_file(const std::string& location, std::string_view content) {
  const std::string path = VELUN_TRY(path_of(location));
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return failf(ErrorKind::IoError, "write {}: {}", location, ec.message());
  // Write beside the target and rename, so readers never see half an object.
  static std::atomic<uint64_t> next_temp{0};
  const std::string temp = fmt::format("{}.tmp-{}-{}", path, ::getpid(), next_temp.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return os_error("write", location, errno);
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return os_error("write", location, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return os_error("write", location, err);
  }
  return {};
}

base::Status LocalFileIO::delete_file(const std::string& location) {
  const std::string path = VELUN_TRY(path_of(location));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return os_error("delete", location, errno);
  }
  return {};
}

// ---- fault injection ----

void FaultInjectingFileIO::set_rule(Rule rule) {
  std::lock_guard lock(mutex_);
  rule_ = std::move(rule);
}

int64_t FaultInjectingFileIO::count(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

std::optional<base::Error> FaultInjectingFileIO::check(Op op, const std::string& location) {
  Rule rule;
  {
    std::lock_guard lock(mutex_);
    ++counts_[op];
    rule = rule_;
  }
  return rule ? rule(op, location) : std::nullopt;
}

base::Result<std::string> FaultInjectingFileIO::read_file(const std::string& location) {
  if (auto e = check(Op::Read, location)) return base::fail(std::move(*e));
  return inner_->read_file(location);
}

base::Result<std::string> FaultInjectingFileIO::read_range(const std::string& location, int64_t offset,
                                                           int64_t length) {
  if (auto e = check(Op::ReadRange, location)) return base::fail(std::move(*e));
  return inner_->read_range(location, offset, length);
}

base::Result<int64_t> FaultInjectingFileIO::file_size(const std::string& location) {
  if (auto e = check(Op::Size, location)) return base::fail(std::move(*e));
  return inner_->file_size(location);
}

base::Status FaultInjectingFileIO::write_file(const std::string& location, std::string_view content) {
  if (auto e = check(Op::Write, location)) return base::fail(std::move(*e));
  return inner_->write_file(location, content);
}

PendingWrite FaultInjectingFileIO::start_write(const std::string& location, std::string_view content) {
  if (auto e = check(Op::Write, location)) return PendingWrite(base::fail(std::move(*e)));
  return inner_->start_write(location, content);
}

base::Status FaultInjectingFileIO::delete_file(const std::string& location) {
  if (auto e = check(Op::Delete, location)) return base::fail(std::move(*e));
  return inner_->delete_file(location);
}

}  // namespace iceberg
