// Runs SQL in DuckDB (node and the npm package @duckdb/node-api), for the
// interoperability tests and the benchmark; not part of the library.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

extern char** environ;

namespace parquet::testing {

// Whether node runs and `tools_dir` holds node_modules/@duckdb/node-api.
inline bool duckdb_available(const std::string& tools_dir) {
  return std::filesystem::exists(tools_dir + "/node_modules/@duckdb/node-api") &&
         std::system("command -v node >/dev/null 2>&1") == 0;
}

// Runs the statements in one in-memory DuckDB with
// `source_dir`/parquet/testdata/duckdb_interop.js; the rows of each, as JSON.
inline base::Result<nlohmann::json> run_duckdb(const std::string& tools_dir, const std::string& source_dir,
                                               const std::vector<std::string>& statements) {
  std::vector<std::string> args = {"node", source_dir + "/parquet/testdata/duckdb_interop.js", tools_dir};
  args.insert(args.end(), statements.begin(), statements.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string err_path = (std::filesystem::temp_directory_path() / "velun-duckdb-XXXXXX").string();
  const int err_fd = mkstemp(err_path.data());
  if (err_fd < 0) return base::fail("cannot create a file for DuckDB's standard error");
  int out[2];
  if (pipe(out) != 0) {
    close(err_fd);
    return base::fail("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err_fd);
  std::string text;
  if (rc == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  std::stringstream err;
  err << std::ifstream(err_path).rdbuf();
  std::filesystem::remove(err_path);
  if (rc != 0) return base::failf("cannot start node: {}", rc);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::failf("duckdb failed: {}", err.str());
  return nlohmann::json::parse(text);
}

}  // namespace parquet::testing
