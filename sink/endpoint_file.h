// The endpoint file through which emitters on this machine find the sink:
// one line, the base URL and a line feed, mode 0644, replaced atomically by
// renaming a temporary ".otlp-endpoint.tmp-<pid>-<n>" over it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace sink {

// The sequence number of the next endpoint temporary of this process.
extern std::atomic<uint64_t> NEXT_TEMP_FILE;

// The directory of an endpoint file: empty for a bare file name. Fails with
// "OTLP endpoint publication path has no parent" for the empty path and the
// root, and with "OTLP endpoint file path {} does not end in a file name"
// when its last part is empty, "." or "..", which would name the directory
// itself.
base::Result<std::filesystem::path> endpoint_directory(const std::filesystem::path& endpoint_file);

// Creates the directory and missing parents, each new one with mode 0700
// whatever the umask; an existing directory is left as it is. Fails with
// "{} is not a directory" when the path names something else, else with the
// system's error.
base::Status create_directory_path(const std::filesystem::path& directory);

// Removes endpoint temporaries whose process no longer exists; every error
// is ignored.
void sweep_stale_endpoint_temporaries(const std::filesystem::path& directory);

// Fails with "OTLP endpoint file path {} exists and is not a regular file"
// when `path` names a directory, device, FIFO or socket, which publishing
// would replace and the shutdown remove. A path that cannot be looked at
// passes; publishing reports what is wrong with it.
base::Status require_regular_endpoint_file(const std::filesystem::path& path);

// The file one publication created.
struct PublishedEndpoint {
  dev_t device = 0;
  ino_t inode = 0;
};

// Writes "<url>\n" to a fresh temporary beside `path` and renames it over
// `path`, mode 0644. Fails as endpoint_directory() does, or with the failing
// step's system error; no temporary is left behind.
base::Result<PublishedEndpoint> publish_endpoint(const std::filesystem::path& path, std::string_view url);

// Removes `path` only if it is still the file `published`, holding exactly
// "<url>\n", so whatever was put there since stays. Errors are ignored.
void withdraw_endpoint(const std::filesystem::path& path, std::string_view url, const PublishedEndpoint& published);

}  // namespace sink
