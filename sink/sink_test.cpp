// The sink's life cycle: start, the endpoint file, shutdown and its summary.
#include "sink/sink.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/testing.h"
#include "sink/endpoint_file.h"
#include "sink/receiver_test_support.h"

namespace sink {
namespace {

using namespace std::chrono_literals;
using base::testing::FailsWithMessage;
using base::testing::IsOk;
using base::testing::TempDir;
using ::testing::HasSubstr;

// This is the exact reply the receiver gives to an accepted POST that asked for Connection: close.
// post() compares everything read until the peer closes against it, so any change to the reply's
// headers or body fails every test that posts.
constexpr std::string_view kOkClose =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";

// A BatchExporter whose behaviour is supplied per test as functions, so each test decides what
// export and quarantine return for a batch.
class FnExporter final : public BatchExporter {
 public:
  using Fn = std::function<ExportResult(std::span<const OtlpPayload>)>;
  // on_quarantine may be left null; quarantine_payloads then reports every payload as quarantined
  // with AttemptsExhausted.
  explicit FnExporter(Fn on_export, Fn on_quarantine = nullptr)
      : on_export_(std::move(on_export)), on_quarantine_(std::move(on_quarantine)) {}
  ExportResult export_payloads(std::span<const OtlpPayload> payloads) override { return on_export_(payloads); }
  ExportResult quarantine_payloads(std::span<const OtlpPayload> payloads, QuarantineReason) override {
    if (on_quarantine_) return on_quarantine_(payloads);
    return std::vector<PayloadOutcome>(payloads.size(), PayloadOutcome::Quarantined{QuarantineReason::AttemptsExhausted});
  }

 private:
  Fn on_export_;
  Fn on_quarantine_;
};

// An exporter that commits every payload it is given. It is used where a test cares only about the
// sink's life cycle.
std::unique_ptr<BatchExporter> committing() {
  return std::make_unique<FnExporter>(
      [](std::span<const OtlpPayload> p) { return ExportResult(std::vector<PayloadOutcome>(p.size(), PayloadOutcome::Committed{})); });
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file leaves the stream failed, so the result is an empty string rather than an
  // error.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Only the permission bits, including setuid, setgid and sticky, are kept, so modes compare
  // directly with 0644 or 0700. A failed stat is recorded as a test failure and the zeroed mode 0
  // is returned.
  return st.st_mode & 07777;
}

uint16_t port_of(const std::string& endpoint) {
  return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

void post(uint16_t port, std::string_view body) {
  testing::RawClient client(port);
  // One complete request with Connection: close; the reply must be exactly kOkClose before the
  // peer closes.
  client.send(fmt::format("POST /v1/traces HTTP/1.1\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
  EXPECT_EQ(client.read_to_close(), kOkClose);
}

class SinkTest : public ::testing::Test {
 protected:
  OtlpSinkConfig config(const std::filesystem::path& endpoint_file) {
    // The flush interval and shutdown timeout are shortened from the environment defaults. A stuck
    // exporter is then detached after 1s, which AnExporterThatDoesNotStopIsDetached relies on for
    // its 1000ms message and its 2500ms bound.
    OtlpSinkConfig c = OtlpSinkConfig::from_env(endpoint_file);
    c.flush_interval = 20ms;
    c.shutdown_timeout = 1s;
    return c;
  }
  // Each test gets its own temporary directory, so directory counts and paths are not affected by
  // other tests.
  TempDir dir_;
};

TEST_F(SinkTest, StartFailuresNameTheirCause) {
  // "/" has no parent directory, so start refuses it before touching the filesystem.
  EXPECT_THAT(OtlpSink::start(config("/"), committing()),
              FailsWithMessage("OTLP endpoint publication path has no parent"));
  // A regular file stands where a directory is needed, once as the direct parent and once as a
  // grandparent. Both errors name the file itself.
  const std::filesystem::path file = dir_.path() / "plain";
  std::ofstream(file) << "x";
  EXPECT_THAT(OtlpSink::start(config(file / "endpoint"), committing()),
              FailsWithMessage(file.string() + " is not a directory"));
  EXPECT_THAT(OtlpSink::start(config(file / "run" / "endpoint"), committing()),
              FailsWithMessage(file.string() + " is not a directory"));

  // The system's own error, which the owner puts in its context.
  const auto whole_error = [](const base::Result<std::unique_ptr<OtlpSink>>& started) {
    return started ? std::string("started") : started.error().full();
  };
  // A 300-byte path component is longer than the file system allows, so creating the directory
  // fails with the system's own text and no prefix from the sink.
  EXPECT_EQ(whole_error(OtlpSink::start(config(dir_.path() / std::string(300, 'd') / "endpoint"), committing())),
            "File name too long");
  // Afterwards the test directory must hold only "plain" and "occupied": nothing from the
  // long-name attempt and no temporary from the failed publication.
  const std::filesystem::path occupied = dir_.path() / "occupied";
  std::filesystem::create_directory(occupied);
  // publish_endpoint is called directly on an existing directory, so the final step fails with the
  // system's "Is a directory".
  const auto published = publish_endpoint(occupied, "http://127.0.0.1:1");
  EXPECT_EQ(published ? std::string("published") : published.error().full(), "Is a directory");
  // The temporary goes with the failure.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator()), 2);
}

// A path whose last part is empty, "." or ".." names its directory, where
// the endpoint file cannot be.
TEST_F(SinkTest, AnEndpointFilePathMustEndInAFileName) {
  // Each tail makes the last component empty, "." or "..". start and publish_endpoint must both
  // refuse it before creating "d", which the emptiness check below proves.
  for (const std::string tail : {"ep/", "ep//", "ep/.", "ep/..", "."}) {
    SCOPED_TRACE(tail);
    const std::filesystem::path endpoint_file = (dir_.path() / "d").string() + "/" + tail;
    EXPECT_THAT(OtlpSink::start(config(endpoint_file), committing()),
                FailsWithMessage("OTLP endpoint file path " + endpoint_file.string() + " does not end in a file name"));
    EXPECT_THAT(publish_endpoint(endpoint_file, "http://127.0.0.1:1"),
                FailsWithMessage("OTLP endpoint file path " + endpoint_file.string() + " does not end in a file name"));
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  }
  // A bare file name has an empty parent, which endpoint_directory returns as an empty path rather
  // than as no value.
  EXPECT_THAT(endpoint_directory("endpoint"), ::testing::Optional(std::filesystem::path()));
}

TEST_F(SinkTest, PublishesTheEndpointAndWithdrawsItAtShutdown) {
  // Under umask 0077 a plainly created file would be 0600. The expected 0644 file and 0700
  // directories therefore show the sink sets these modes itself. The old umask is restored right
  // after start.
  const mode_t old_umask = ::umask(0077);
  const std::filesystem::path endpoint_file = dir_.path() / "a" / "b" / "endpoint";
  ::testing::internal::CaptureStderr();
  auto sink = OtlpSink::start(config(endpoint_file), committing());
  ::umask(old_umask);
  ASSERT_THAT(sink, IsOk());
  const std::string endpoint = (*sink)->endpoint();
  EXPECT_THAT(endpoint, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
  // The file holds exactly the endpoint followed by one newline.
  EXPECT_EQ(read_file(endpoint_file), endpoint + "\n");
  EXPECT_EQ(mode_of(endpoint_file), 0644u);
  EXPECT_EQ(mode_of(dir_.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_.path() / "a" / "b"), 0700u);
  // No temporary is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(endpoint_file.parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  // One request is accepted before shutdown; with the committing exporter the summary must still
  // report no loss.
  post(port_of(endpoint), "{}");
  // Destroying the sink through its unique_ptr is the shutdown; the endpoint file's withdrawal and
  // the summary line are checked after it.
  sink->reset();
  EXPECT_FALSE(std::filesystem::exists(endpoint_file));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "info: OTLP sink delivery summary: dropped_payloads=0 dropped_bytes=0 "
            "unconfirmed_at_shutdown_deadline_payloads=0 unconfirmed_at_shutdown_deadline_bytes=0 "
            "quarantined_payloads=0 quarantined_bytes=0 refused_payloads=0 refused_bytes=0\n");
}

// A directory that already exists is used as it is: its 0755 mode is not narrowed to 0700.
TEST_F(SinkTest, AnExistingDirectoryKeepsItsMode) {
  const std::filesystem::path run = dir_.path() / "run";
  std::filesystem::create_directory(run);
  ::chmod(run.c_str(), 0755);
  ::testing::internal::CaptureStderr();
  auto sink = OtlpSink::start(config(run / "endpoint"), committing());
  ASSERT_THAT(sink, IsOk());
  EXPECT_EQ(mode_of(run), 0755u);
  sink->reset();
  ::testing::internal::GetCapturedStderr();
}

TEST_F(SinkTest, AReplacedEndpointFileIsLeftAlone) {
  const std::filesystem::path endpoint_file = dir_.path() / "endpoint";
  ::testing::internal::CaptureStderr();
  auto sink = OtlpSink::start(config(endpoint_file), committing());
  ASSERT_THAT(sink, IsOk());
  // Another publisher overwrites the file while the sink runs; shutdown must leave that file and
  // its content in place.
  ASSERT_THAT(publish_endpoint(endpoint_file, "http://127.0.0.1:1"), IsOk());
  sink->reset();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(endpoint_file), "http://127.0.0.1:1\n");
}

// A FIFO, directory, socket or device there is someone else's: publishing
// would replace it and the shutdown remove it.
TEST_F(SinkTest, AnEndpointPathNamingAnythingButARegularFileIsRefusedUntouched) {
  const std::filesystem::path d = dir_.path();
  // The four kinds of entry tested are a FIFO, a directory, a symlink to the FIFO, and a Unix
  // socket node, which stays on disk after the socket is closed.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(d / "dir");
  std::filesystem::create_symlink(d / "fifo", d / "link");
  const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (d / "socket").string();
  // sun_path must also hold the terminating NUL, which the zeroed address provides, hence the
  // strict less-than.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(listening);

  // lstat gives the entry's own inode and mode, so a symlink is compared as itself rather than its
  // target. An equal pair afterwards means the entry was neither replaced nor changed.
  const auto identity = [](const std::filesystem::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return std::pair(st.st_ino, st.st_mode);
  };
  for (const std::string name : {"fifo", "dir", "link", "socket"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path path = d / name;
    const auto before = identity(path);
    EXPECT_THAT(OtlpSink::start(config(path), committing()),
                FailsWithMessage("OTLP endpoint file path " + path.string() + " exists and is not a regular file"));
    EXPECT_EQ(identity(path), before);
  }
  // Exactly the four entries remain: no endpoint file and no temporary were left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d), std::filesystem::directory_iterator()), 4);
}

TEST_F(SinkTest, OnlyTheFileTheSinkPublishedIsWithdrawn) {
  const std::filesystem::path endpoint_file = dir_.path() / "endpoint";
  // The published file is replaced in two ways while the sink runs. One is a byte-identical copy
  // renamed over it, with the same content but a new inode. The other is a FIFO. In neither case
  // may shutdown remove what is there now.
  const std::vector<std::pair<std::string, std::function<void()>>> replacements = {
      {"a copy of it", [&] {
         std::filesystem::copy_file(endpoint_file, dir_.path() / "copy");
         std::filesystem::rename(dir_.path() / "copy", endpoint_file);
       }},
      {"a FIFO", [&] {
         std::filesystem::remove(endpoint_file);
         ASSERT_EQ(::mkfifo(endpoint_file.c_str(), 0600), 0);
       }},
  };
  for (const auto& [name, replace] : replacements) {
    SCOPED_TRACE(name);
    ::testing::internal::CaptureStderr();
    auto sink = OtlpSink::start(config(endpoint_file), committing());
    ASSERT_THAT(sink, IsOk());
    replace();
    struct stat before{};
    ::lstat(endpoint_file.c_str(), &before);
    sink->reset();
    ::testing::internal::GetCapturedStderr();
    struct stat after{};
    EXPECT_EQ(::lstat(endpoint_file.c_str(), &after), 0);
    // The same inode after shutdown means the replacement survived.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // Removing the file lets the next iteration's start publish afresh.
    std::filesystem::remove(endpoint_file);
  }
}

TEST_F(SinkTest, StaleTemporariesOfDeadProcessesAreSwept) {
  // A child that exits at once and is then reaped gives a process id known to have no running
  // process.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const std::filesystem::path d = dir_.path();
  // These names must be swept: the dead child's id, the same id written with a leading plus, and a
  // numeric id that the sweep treats as dead.
  const std::vector<std::string> removed = {fmt::format(".otlp-endpoint.tmp-{}-0", child),
                                            fmt::format(".otlp-endpoint.tmp-+{}-3", child),
                                            ".otlp-endpoint.tmp-3000000000-1"};
  // These names must survive: this live process, process 1, non-numeric ids, an empty id, a
  // numeric id the sweep leaves alone, and a name without the ".otlp-endpoint" prefix.
  const std::vector<std::string> kept = {fmt::format(".otlp-endpoint.tmp-{}-0", ::getpid()),
                                         ".otlp-endpoint.tmp-1-0",  // init always runs
                                         ".otlp-endpoint.tmp-abc-1", ".otlp-endpoint.tmp--1",
                                         ".otlp-endpoint.tmp-5000000000-1",
                                         fmt::format("endpoint.tmp-{}-0", child)};
  for (const auto& name : removed) std::ofstream(d / name) << "x";
  for (const auto& name : kept) std::ofstream(d / name) << "x";
  ::testing::internal::CaptureStderr();
  auto sink = OtlpSink::start(config(d / "endpoint"), committing());
  ASSERT_THAT(sink, IsOk());
  sink->reset();
  ::testing::internal::GetCapturedStderr();
  for (const auto& name : removed) EXPECT_FALSE(std::filesystem::exists(d / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(d / name)) << name;
}

TEST_F(SinkTest, SummaryLevelFollowsLossesNotRefusals) {
  ::testing::internal::CaptureStderr();
  auto sink = OtlpSink::start(config(dir_.path() / "endpoint"), committing());
  ASSERT_THAT(sink, IsOk());
  testing::RawClient client(port_of((*sink)->endpoint()));
  // A GET is refused. Its 3-byte body is still counted in refused_bytes, but the summary stays at
  // info level.
  client.send("GET /v1/traces HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  client.read_to_close();
  sink->reset();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("info: OTLP sink delivery summary: dropped_payloads=0 dropped_bytes=0 "
                        "unconfirmed_at_shutdown_deadline_payloads=0 unconfirmed_at_shutdown_deadline_bytes=0 "
                        "quarantined_payloads=0 quarantined_bytes=0 refused_payloads=1 refused_bytes=3\n"));

  ::testing::internal::CaptureStderr();
  auto quarantining = OtlpSink::start(config(dir_.path() / "endpoint"), std::make_unique<FnExporter>([](auto p) {
    return ExportResult(std::vector<PayloadOutcome>(p.size(), PayloadOutcome::Quarantined{QuarantineReason::DecodeFailed}));
  }));
  ASSERT_THAT(quarantining, IsOk());
  // The exporter quarantines this 7-byte body, which makes quarantined_bytes=7 and raises the
  // summary to warning.
  post(port_of((*quarantining)->endpoint()), "{\"x\":1}");
  quarantining->reset();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("warning: OTLP sink delivery summary: dropped_payloads=0 dropped_bytes=0 "
                        "unconfirmed_at_shutdown_deadline_payloads=0 unconfirmed_at_shutdown_deadline_bytes=0 "
                        "quarantined_payloads=1 quarantined_bytes=7 refused_payloads=0 refused_bytes=0\n"));
}

TEST_F(SinkTest, AnExporterThatDoesNotStopIsDetached) {
  // The gate lets the test know the exporter is inside export_payloads, and holds it there past
  // the shutdown timeout.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  // The gate is shared with the exporter's function, so it outlives this test's stack frame while
  // the detached thread still waits on it.
  auto gate = std::make_shared<Gate>();
  ::testing::internal::CaptureStderr();
  auto sink = OtlpSink::start(config(dir_.path() / "endpoint"), std::make_unique<FnExporter>([gate](auto p) {
    std::unique_lock lock(gate->mutex);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
    return ExportResult(std::vector<PayloadOutcome>(p.size(), PayloadOutcome::Committed{}));
  }));
  ASSERT_THAT(sink, IsOk());
  post(port_of((*sink)->endpoint()), "{}");
  {
    std::unique_lock lock(gate->mutex);
    // The test waits until the payload is inside the exporter, so at shutdown it counts as
    // unconfirmed rather than dropped.
    ASSERT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->entered; }));
  }
  const auto start = std::chrono::steady_clock::now();
  sink->reset();
  // With a 1s shutdown timeout, reset must return while the exporter is still blocked. The bound
  // leaves 1.5s for the remaining joins and polling.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: OTLP exporter did not stop within 1000ms; detaching with 1 payload(s) (2 bytes) unconfirmed\n"
            "warning: OTLP sink delivery summary: dropped_payloads=0 dropped_bytes=0 "
            "unconfirmed_at_shutdown_deadline_payloads=1 unconfirmed_at_shutdown_deadline_bytes=2 "
            "quarantined_payloads=0 quarantined_bytes=0 refused_payloads=0 refused_bytes=0\n");
  {
    // The gate is opened only after shutdown, so the detached thread can then finish its call.
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
}

TEST_F(SinkTest, AnExporterThatThrowsClosesIntakeAndStopsTheExport) {
  ::testing::internal::CaptureStderr();
  auto sink = OtlpSink::start(config(dir_.path() / "endpoint"), std::make_unique<FnExporter>([](auto) -> ExportResult {
    throw std::runtime_error("exporter bug");
  }));
  ASSERT_THAT(sink, IsOk());
  post(port_of((*sink)->endpoint()), "{}");
  // The export ends on its own, so the test polls export_stopped() as an owner would, in 5ms steps
  // for at most 10s.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(*sink)->export_stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE((*sink)->export_stopped());
  // Printed as it happens, not only once the owner stops the sink.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error: OTLP export has failed for 0s and is being abandoned; the sink is stopping so its supervisor can "
            "restart it with working credentials. 1 buffered payload(s) (2 bytes) are lost. Last error: the export "
            "thread failed: exporter bug\n");
  ::testing::internal::CaptureStderr();
  sink->reset();
  // The payload was counted as lost when the export was abandoned, so the summary reports it as
  // dropped, not unconfirmed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: OTLP sink delivery summary: dropped_payloads=1 dropped_bytes=2 "
            "unconfirmed_at_shutdown_deadline_payloads=0 unconfirmed_at_shutdown_deadline_bytes=0 "
            "quarantined_payloads=0 quarantined_bytes=0 refused_payloads=0 refused_bytes=0\n");
}

TEST_F(SinkTest, AbandonedExportIsVisibleToTheOwner) {
  OtlpSinkConfig c = config(dir_.path() / "endpoint");
  // A zero retry window makes the first failure final, hence "failed for 0s" in the message.
  c.retry_window = 0s;
  // Export and quarantine both fail, so the payload can be neither delivered nor set aside, and
  // the error names both failures.
  const auto denied = [](auto) -> ExportResult { return std::unexpected(ExportError{"denied"}); };
  ::testing::internal::CaptureStderr();
  auto sink = OtlpSink::start(c, std::make_unique<FnExporter>(denied, denied));
  ASSERT_THAT(sink, IsOk());
  // The export has not stopped before any payload arrives.
  EXPECT_FALSE((*sink)->export_stopped());
  post(port_of((*sink)->endpoint()), "{}");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(*sink)->export_stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE((*sink)->export_stopped());
  sink->reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error: OTLP export has failed for 0s and is being abandoned; the sink is stopping so its supervisor can "
            "restart it with working credentials. 1 buffered payload(s) (2 bytes) are lost. Last error: denied; "
            "quarantine failed: denied\n"
            "warning: OTLP sink delivery summary: dropped_payloads=1 dropped_bytes=2 "
            "unconfirmed_at_shutdown_deadline_payloads=0 unconfirmed_at_shutdown_deadline_bytes=0 "
            "quarantined_payloads=0 quarantined_bytes=0 refused_payloads=0 refused_bytes=0\n");
}

}  // namespace
}  // namespace sink
