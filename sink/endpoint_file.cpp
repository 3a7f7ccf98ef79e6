#include "sink/endpoint_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "sink/settings.h"
#include "sink/stream.h"

namespace sink {

std::atomic<uint64_t> NEXT_TEMP_FILE{0};

namespace {

constexpr std::string_view kTemporaryPrefix = ".otlp-endpoint.tmp-";

// The owner names the step and the path in its own context.
std::unexpected<base::Error> os_error(int err) { return base::fail(std::strerror(err)); }

// The process id an endpoint temporary's name carries, if it has one.
std::optional<uint64_t> temporary_pid(std::string_view name) {
  if (!name.starts_with(".otlp-")) return std::nullopt;
  const size_t tmp = name.find(".tmp-");
  if (tmp == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(tmp + 5);
  std::optional<uint64_t> pid = parse_u64_decimal(rest.substr(0, rest.find('-')));
  if (!pid || *pid > UINT32_MAX) return std::nullopt;
  return pid;
}

bool process_exists(uint64_t pid) {
  if (pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

base::Result<std::filesystem::path> endpoint_directory(const std::filesystem::path& endpoint_file) {
  // Only the empty path and the root have no parent.
  if (!endpoint_file.has_relative_path()) return base::fail("OTLP endpoint publication path has no parent");
  const std::filesystem::path name = endpoint_file.filename();
  if (name.empty() || name == "." || name == "..") {
    return base::failf("OTLP endpoint file path {} does not end in a file name", endpoint_file.string());
  }
  return endpoint_file.parent_path();
}

base::Status create_directory_path(const std::filesystem::path& directory) {
  if (directory.empty()) return {};
  struct stat st{};
  if (::stat(directory.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::failf("{} is not a directory", directory.string());
  }
  // Below a regular file nothing exists; its parent reports it.
  if (errno != ENOENT && errno != ENOTDIR) return os_error(errno);
  const std::filesystem::path parent = directory.parent_path();
  if (parent != directory) {
    if (auto made = create_directory_path(parent); !made) return made;
  }
  if (::mkdir(directory.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return os_error(errno);
  }
  if (::chmod(directory.c_str(), 0700) != 0) return os_error(errno);
  return {};
}

void sweep_stale_endpoint_temporaries(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!base::is_valid_utf8(name)) continue;
    const std::optional<uint64_t> pid = temporary_pid(name);
    if (!pid || process_exists(*pid)) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

base::Status require_regular_endpoint_file(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return base::failf("OTLP endpoint file path {} exists and is not a regular file", path.string());
  }
  return {};
}

base::Result<PublishedEndpoint> publish_endpoint(const std::filesystem::path& path, std::string_view url) {
  const std::filesystem::path directory = VELUN_TRY(endpoint_directory(path));
  const std::filesystem::path temporary =
      directory / fmt::format("{}{}-{}", kTemporaryPrefix, ::getpid(), NEXT_TEMP_FILE.fetch_add(1, std::memory_order_relaxed));
  const auto failed = [&] {
    const int err = errno;
    ::unlink(temporary.c_str());
    return os_error(err);
  };
  struct stat st{};
  {
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid()) return os_error(errno);
    const std::string line = fmt::format("{}\n", url);
    std::string_view left = line;
    while (!left.empty()) {
      const ssize_t n = ::write(fd.get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failed();
      left.remove_prefix(static_cast<size_t>(n));
    }
    if (::fstat(fd.get(), &st) != 0) return failed();
    if (::close(fd.release()) != 0) return failed();
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed();
  if (::chmod(path.c_str(), 0644) != 0) return failed();
  return PublishedEndpoint{st.st_dev, st.st_ino};
}

void withdraw_endpoint(const std::filesystem::path& path, std::string_view url, const PublishedEndpoint& published) {
  const auto is_published = [&](const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_dev == published.device && st.st_ino == published.inode;
  };
  // Looked at before it is opened, as opening a device can act on it; opened
  // without following a link or waiting for a FIFO's writer, in case it was
  // replaced in between.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !is_published(st)) return;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !is_published(st)) return;
  const std::string expected = fmt::format("{}\n", url);
  // One byte more than expected shows a longer content.
  std::string content(expected.size() + 1, '\0');
  size_t have = 0;
  while (have < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + have, content.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  content.resize(have);
  if (content == expected) ::unlink(path.c_str());
}

}  // namespace sink
