// `serve`'s start failures that come before it reaches any service.
#include "src/cli/serve.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testing.h"

namespace velun::cli {
namespace {

using base::testing::FailsWithMessage;
using base::testing::TempDir;

Serve serve_command(const std::filesystem::path& endpoint_file) {
  Serve command;
  command.cortex = "demo";
  command.agent = "support-bot";
  command.endpoint_file = endpoint_file;
  // Nothing listens there: a start that got as far as the preflight fails at once.
  command.conn.endpoint_url = "http://127.0.0.1:9";
  return command;
}

// Such a path names its directory, which can hold neither the endpoint file
// nor a lock beside it.
TEST(ServeStart, AnEndpointFilePathMustEndInAFileName) {
  TempDir dir;
  for (const std::string tail : {"ep/", "ep//", "ep/.", "ep/.."}) {
    SCOPED_TRACE(tail);
    const std::filesystem::path endpoint_file = (dir.path() / "d").string() + "/" + tail;
    EXPECT_THAT(serve(serve_command(endpoint_file)),
                FailsWithMessage("OTLP endpoint file path " + endpoint_file.string() + " does not end in a file name"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST(ServeStart, AnEndpointDirectoryThatCannotBeMadeIsNamedOverTheSystemError) {
  TempDir dir;
  const std::filesystem::path directory = dir.path() / std::string(300, 'd');
  const base::Status started = serve(serve_command(directory / "endpoint"));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().full(), "create endpoint directory " + directory.string() + ": File name too long");
}

// Whatever is there stays as it was, and no lock file is made beside it.
TEST(ServeStart, AnEndpointFileThatIsNotARegularFileIsRefusedUntouched) {
  TempDir dir;
  const std::filesystem::path fifo = dir.path() / "endpoint";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THAT(serve(serve_command(fifo)),
              FailsWithMessage("OTLP endpoint file path " + fifo.string() + " exists and is not a regular file"));
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace velun::cli
