#include "testserver/object_store_internal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace testserver {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxKeyBytes = 1024;
constexpr size_t kMaxSegmentBytes = 255;  // NAME_MAX of the file systems we run on
constexpr std::string_view kTempFolder = ".tmp";

std::atomic<uint64_t> NEXT_TEMP_FILE{0};

// The extended attribute that keeps an object's ETag with its file:
// "{size} {mtime seconds}.{nanoseconds} {etag}". The ETag holds only while
// the file still has that size and time: an edit in place by hand changes
// them, a rename of the file does not.
constexpr const char* kEtagAttribute = "user.velun.etag";
constexpr size_t kHashChunkBytes = size_t{1} << 20;

// Fetched once: EVP_md5() looks the implementation up again on every use.
const EVP_MD* md5() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return fetched != nullptr ? fetched : EVP_md5();
}

// S3's ETag of an object written in one PUT: the quoted hex MD5 of its bytes.
std::string etag_of_digest(const unsigned char* digest, unsigned int length) {
  return "\"" + base::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length)) + "\"";
}

std::string etag_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, md5(), nullptr);
  return etag_of_digest(digest, length);
}

std::string etag_attribute(uint64_t size, const struct timespec& modified, std::string_view etag) {
  return fmt::format("{} {}.{:09} {}", size, modified.tv_sec, modified.tv_nsec, etag);
}

// Keeps the ETag with the open file. A file system without extended
// attributes keeps none; reads then compute it each time.
void keep_etag(int fd, uint64_t size, const struct timespec& modified, std::string_view etag) {
  const std::string value = etag_attribute(size, modified, etag);
  ::fsetxattr(fd, kEtagAttribute, value.data(), value.size(), 0);
}

base::Error errno_error(std::string_view what, const fs::path& path, int err) {
  return store_error(StoreErrorKind::Io, fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

// Unlike fs::create_directories, tells a file in the way apart from other failures.
base::Status make_parent_folders(const fs::path& bucket_dir, const fs::path& file) {
  fs::path dir = bucket_dir;
  for (const fs::path& part : file.parent_path().lexically_relative(bucket_dir)) {
    dir /= part;
    if (::mkdir(dir.c_str(), 0755) == 0) continue;
    if (errno == EEXIST) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno_error("stat", dir, errno));
      if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(
            store_error(StoreErrorKind::KeyConflict,
                        fmt::format("an object exists where a key prefix is needed: {}", dir.string())));
      }
      continue;
    }
    return std::unexpected(errno_error("create folder", dir, errno));
  }
  return {};
}

base::Status write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Removes the folders a deleted key leaves empty, up to the bucket's folder.
void remove_empty_parents(const fs::path& bucket_dir, fs::path dir) {
  while (dir != bucket_dir && dir.string().size() > bucket_dir.string().size()) {
    if (::rmdir(dir.c_str()) != 0) return;
    dir = dir.parent_path();
  }
}

}  // namespace

base::Error store_error(StoreErrorKind kind, std::string message) {
  return base::Error::with_payload(kind, std::move(message));
}

bool is_valid_bucket_name(std::string_view bucket) {
  if (bucket.empty() || bucket.size() > kMaxSegmentBytes || bucket.front() == '.') return false;
  return bucket.find('/') == std::string_view::npos && bucket.find('\0') == std::string_view::npos;
}

bool is_valid_object_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes || key.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t end = key.find('/', start);
    std::string_view segment = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty() || segment == "." || segment == ".." || segment.size() > kMaxSegmentBytes) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

ObjectStore::ObjectStore(fs::path root) : root_(std::move(root)) {}

base::Result<fs::path> ObjectStore::bucket_path(std::string_view bucket) const {
  if (!is_valid_bucket_name(bucket)) {
    return std::unexpected(store_error(StoreErrorKind::InvalidName, fmt::format("invalid bucket name {:?}", bucket)));
  }
  return root_ / fs::path(std::string(bucket));
}

base::Result<fs::path> ObjectStore::object_path(std::string_view bucket, std::string_view key) const {
  fs::path dir = VELUN_TRY(bucket_path(bucket));
  if (!is_valid_object_key(key)) {
    return std::unexpected(store_error(StoreErrorKind::InvalidName, fmt::format("invalid object key {:?}", key)));
  }
  if (!bucket_exists(bucket)) {
    return std::unexpected(
        store_error(StoreErrorKind::NoSuchBucket, fmt::format("bucket {:?} does not exist", bucket)));
  }
  return dir / fs::path(std::string(key));
}

base::Status ObjectStore::create_bucket(std::string_view bucket) {
  fs::path dir = VELUN_TRY(bucket_path(bucket));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        store_error(StoreErrorKind::Io, fmt::format("create bucket {}: {}", dir.string(), ec.message())));
  return {};
}

bool ObjectStore::bucket_exists(std::string_view bucket) const {
  if (!is_valid_bucket_name(bucket)) return false;
  std::error_code ec;
  return fs::is_directory(root_ / fs::path(std::string(bucket)), ec);
}

base::Status ObjectStore::put(std::string_view bucket, std::string_view key, std::string_view bytes) {
  return write(bucket, key, bytes, std::nullopt);
}

base::Result<std::string> ObjectStore::put_with_etag(std::string_view bucket, std::string_view key,
                                                     std::string_view bytes) {
  std::string etag = etag_of(bytes);
  VELUN_TRY(write(bucket, key, bytes, etag));
  return etag;
}

base::Status ObjectStore::write(std::string_view bucket, std::string_view key, std::string_view bytes,
                                std::optional<std::string_view> etag) {
  fs::path bucket_dir = VELUN_TRY(bucket_path(bucket));
  if (!is_valid_object_key(key)) {
    return std::unexpected(store_error(StoreErrorKind::InvalidName, fmt::format("invalid object key {:?}", key)));
  }
  const fs::path target = bucket_dir / fs::path(std::string(key));
  const fs::path temp = VELUN_TRY(write_temporary(bytes, etag));
  auto refuse = [&](base::Error error) -> base::Status {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };

  // Most keys land in folders that earlier writes made, so the rename comes
  // first; the bucket and the folders are looked at only when it fails. A
  // concurrent delete may remove a parent folder that became empty between
  // creating it and the rename; it is created again then.
  for (int attempt = 0;; ++attempt) {
    if (::rename(temp.c_str(), target.c_str()) == 0) return {};
    const int err = errno;
    if ((err == ENOENT || err == ENOTDIR) && attempt < 4) {
      if (!bucket_exists(bucket)) {
        return refuse(store_error(StoreErrorKind::NoSuchBucket, fmt::format("bucket {:?} does not exist", bucket)));
      }
      // Also names an object that is where a folder is needed.
      if (base::Status parents = make_parent_folders(bucket_dir, target); !parents) return refuse(parents.error());
      continue;
    }
    if (err == EISDIR || err == ENOTEMPTY || err == EEXIST || err == ENOTDIR) {
      return refuse(
          store_error(StoreErrorKind::KeyConflict, fmt::format("key {:?} is a prefix of other objects", key)));
    }
    return refuse(errno_error("rename into", target, err));
  }
}

base::Result<fs::path> ObjectStore::write_temporary(std::string_view bytes,
                                                   std::optional<std::string_view> etag) const {
  const fs::path temp_dir = root_ / kTempFolder;
  const fs::path temp = temp_dir / fmt::format("put-{}-{}", ::getpid(), NEXT_TEMP_FILE.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT) {
    // The first write on this root, or someone removed the folder.
    std::error_code ec;
    fs::create_directories(temp_dir, ec);
    if (ec)
      return std::unexpected(
          store_error(StoreErrorKind::Io, fmt::format("create {}: {}", temp_dir.string(), ec.message())));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  }
  if (fd < 0) return std::unexpected(errno_error("create", temp, errno));
  base::Status written = write_all(fd, bytes, temp);
  // Set before the rename, so that the object is never in place without it.
  if (struct stat st {}; etag && written && ::fstat(fd, &st) == 0) {
    keep_etag(fd, static_cast<uint64_t>(st.st_size), st.st_mtim, *etag);
  }
  if (::close(fd) != 0 && written) written = std::unexpected(errno_error("close", temp, errno));
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(written.error());
  }
  return temp;
}

void ObjectStore::clear_temporary_files() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root_ / kTempFolder, ec)) fs::remove(entry.path(), ec);
}

ObjectFile::ObjectFile(int fd, fs::path path, ObjectInfo info, struct timespec modified)
    : fd_(fd), path_(std::move(path)), info_(std::move(info)), modified_(modified) {}

ObjectFile::ObjectFile(ObjectFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      info_(std::move(other.info_)),
      modified_(other.modified_),
      etag_(std::move(other.etag_)) {}

ObjectFile::~ObjectFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::string> ObjectFile::read(uint64_t offset, std::optional<uint64_t> length) const {
  const uint64_t begin = std::min(offset, info_.size);
  const uint64_t count = std::min(length.value_or(info_.size), info_.size - begin);
  std::string bytes(count, '\0');
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd_, bytes.data() + done, count - done, static_cast<off_t>(begin + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errno_error("read", path_, n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  return bytes;
}

base::Status ObjectFile::find_etag() {
  const std::string prefix = etag_attribute(info_.size, modified_, "");
  char value[256];
  const ssize_t n = ::fgetxattr(fd_, kEtagAttribute, value, sizeof value);
  if (n > 0 && std::string_view(value, static_cast<size_t>(n)).starts_with(prefix)) {
    etag_.assign(value + prefix.size(), static_cast<size_t>(n) - prefix.size());
    return {};
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestInit_ex(context, md5(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    return std::unexpected(store_error(StoreErrorKind::Io, "cannot start an MD5 digest"));
  }
  base::Status hashed;
  for (uint64_t offset = 0; offset < info_.size && hashed; offset += kHashChunkBytes) {
    auto chunk = read(offset, kHashChunkBytes);
    if (!chunk) {
      hashed = std::unexpected(chunk.error());
    } else {
      EVP_DigestUpdate(context, chunk->data(), chunk->size());
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (hashed) EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  if (!hashed) return hashed;
  etag_ = etag_of_digest(digest, length);
  // On this version's file: the ETag cannot land on a newer object put meanwhile.
  keep_etag(fd_, info_.size, modified_, etag_);
  return {};
}

base::Result<std::string> ObjectStore::get(std::string_view bucket, std::string_view key, uint64_t offset,
                                           std::optional<uint64_t> length) const {
  ObjectFile file = VELUN_TRY(open_file(bucket, key));
  return file.read(offset, length);
}

base::Result<ObjectFile> ObjectStore::open(std::string_view bucket, std::string_view key) const {
  ObjectFile file = VELUN_TRY(open_file(bucket, key));
  VELUN_TRY(file.find_etag());
  return file;
}

base::Result<ObjectFile> ObjectStore::open_file(std::string_view bucket, std::string_view key) const {
  fs::path path = VELUN_TRY(object_path(bucket, key));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return std::unexpected(
          store_error(StoreErrorKind::NoSuchKey, fmt::format("no object {:?} in bucket {:?}", key, bucket)));
    }
    return std::unexpected(errno_error("open", path, errno));
  }
  if (opened_hook_) opened_hook_();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(
        store_error(StoreErrorKind::NoSuchKey, fmt::format("no object {:?} in bucket {:?}", key, bucket)));
  }
  return ObjectFile(fd, std::move(path),
                    {std::string(key), static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)},
                    st.st_mtim);
}

base::Result<ObjectInfo> ObjectStore::head(std::string_view bucket, std::string_view key) const {
  fs::path path = VELUN_TRY(object_path(bucket, key));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (errno == ENOENT || errno == ENOTDIR || S_ISDIR(st.st_mode)) {
      return std::unexpected(
          store_error(StoreErrorKind::NoSuchKey, fmt::format("no object {:?} in bucket {:?}", key, bucket)));
    }
    return std::unexpected(errno_error("stat", path, errno));
  }
  if (opened_hook_) opened_hook_();
  return ObjectInfo{std::string(key), static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)};
}

base::Status ObjectStore::remove(std::string_view bucket, std::string_view key) {
  fs::path path = VELUN_TRY(object_path(bucket, key));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error("delete", path, errno));
  remove_empty_parents(VELUN_TRY(bucket_path(bucket)), path.parent_path());
  return {};
}

base::Result<ListResult> ObjectStore::list(std::string_view bucket, const ListRequest& request) const {
  fs::path dir = VELUN_TRY(bucket_path(bucket));
  if (!bucket_exists(bucket)) {
    return std::unexpected(
        store_error(StoreErrorKind::NoSuchBucket, fmt::format("bucket {:?} does not exist", bucket)));
  }
  std::vector<ObjectInfo> all;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string key = it->path().lexically_relative(dir).generic_string();
    if (!key.starts_with(request.prefix)) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;  // deleted while we walked
    all.push_back({std::move(key), static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)});
  }
  if (ec)
    return std::unexpected(store_error(StoreErrorKind::Io, fmt::format("list {}: {}", dir.string(), ec.message())));
  std::sort(all.begin(), all.end(), [](const ObjectInfo& a, const ObjectInfo& b) { return a.key < b.key; });

  ListResult result;
  size_t returned = 0;
  for (ObjectInfo& object : all) {
    if (!request.start_after.empty() && object.key <= request.start_after) continue;
    std::optional<std::string> common;
    if (!request.delimiter.empty()) {
      size_t at = object.key.find(request.delimiter, request.prefix.size());
      if (at != std::string::npos) common = object.key.substr(0, at + request.delimiter.size());
    }
    // A common prefix counts once, however many keys it rolls up.
    if (common && !result.common_prefixes.empty() && result.common_prefixes.back() == *common) continue;
    // After a page that ended on a common prefix, its keys come after the token but belong to it.
    if (common && !request.start_after.empty() && *common <= request.start_after) continue;
    if (returned == request.max_keys) {
      result.truncated = true;
      break;
    }
    ++returned;
    if (common) {
      result.next_start_after = *common;
      result.common_prefixes.push_back(std::move(*common));
    } else {
      result.next_start_after = object.key;
      result.objects.push_back(std::move(object));
    }
  }
  if (!result.truncated) result.next_start_after.clear();
  return result;
}

}  // namespace testserver
