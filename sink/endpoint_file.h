// The endpoint file through which emitters on this machine find the sink:
// one line, the base URL and a line feed, mode 0644, replaced atomically by
// renaming a temporary ".otlp-endpoint.tmp-<pid>-<n>" over it.
#pragma once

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

// Writes "<url>\n" to a fresh temporary beside `path` and renames it over
// `path`, mode 0644. Fails as endpoint_directory() does, or with the failing
// step's system error; no temporary is left behind.
base::Status publish_endpoint(const std::filesystem::path& path, std::string_view url);

// Removes `path` only if it still holds exactly "<url>\n", so a file another
// sink has since published stays. Errors are ignored.
void withdraw_endpoint(const std::filesystem::path& path, std::string_view url);

}  // namespace sink
