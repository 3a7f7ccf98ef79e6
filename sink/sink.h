// One running OTLP sink: a loopback OTLP/HTTP receiver, its buffer, the
// export thread and the endpoint file. Releasing the handle is the shutdown:
// the endpoint file is withdrawn if it is still this sink's, the receiver is
// stopped, the export thread makes a final flush, both are waited for within
// the shutdown timeout (detached with a warning if they do not stop), and one
// delivery summary line goes to standard error.
//
// Thread safety: start and release run on the owner's thread; the owner may
// poll export_stopped() at any time.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "sink/buffer.h"
#include "sink/endpoint_file.h"
#include "sink/export_thread.h"
#include "sink/payload.h"
#include "sink/settings.h"
#include "sink/threads.h"

namespace sink {

class OtlpSink {
 public:
  // Refuses an endpoint file path that names anything but a regular file,
  // creates the endpoint file's directory (0700), sweeps stale temporaries,
  // binds 127.0.0.1 on a free port, starts the export and receiver threads
  // and publishes the endpoint file. On failure whatever started is stopped
  // and the failing step's error is returned.
  static base::Result<std::unique_ptr<OtlpSink>> start(OtlpSinkConfig config, std::unique_ptr<BatchExporter> exporter);

  OtlpSink(const OtlpSink&) = delete;
  OtlpSink& operator=(const OtlpSink&) = delete;
  ~OtlpSink();

  // "http://127.0.0.1:<port>".
  const std::string& endpoint() const { return endpoint_; }
  const std::filesystem::path& endpoint_file() const { return endpoint_file_; }
  // Set once the export has ended on its own (abandoned); the owner should
  // then release the sink.
  bool export_stopped() const { return export_stop_->load(std::memory_order_acquire); }

 private:
  OtlpSink() = default;
  void join_export_thread();

  std::string endpoint_;
  std::filesystem::path endpoint_file_;
  PublishedEndpoint published_endpoint_;
  Duration shutdown_timeout_{};
  std::shared_ptr<std::atomic<bool>> receiver_stop_;
  std::shared_ptr<std::atomic<bool>> export_stop_;
  std::shared_ptr<Shared> shared_;
  std::optional<ThreadHandle> receiver_thread_;
  std::optional<ThreadHandle> export_thread_;
  std::shared_ptr<CompletionChannel> export_done_;
};

}  // namespace sink
