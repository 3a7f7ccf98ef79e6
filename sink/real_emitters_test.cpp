// The OpenTelemetry JS SDK's OTLP exporters, unchanged, against a running
// sink: http/json and http/protobuf, with gzip on and off. They frame every
// request with Transfer-Encoding: chunked, and a protobuf exporter parses the
// reply as an export response message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/testing.h"
#include "base/text.h"
#include "sink/sink.h"

namespace sink {
namespace {

using namespace std::chrono_literals;

struct Received {
  std::mutex mutex;
  std::vector<OtlpPayload> payloads;
};

class RecordingExporter final : public BatchExporter {
 public:
  explicit RecordingExporter(std::shared_ptr<Received> received) : received_(std::move(received)) {}
  ExportResult export_payloads(std::span<const OtlpPayload> payloads) override {
    std::lock_guard lock(received_->mutex);
    received_->payloads.insert(received_->payloads.end(), payloads.begin(), payloads.end());
    return std::vector<PayloadOutcome>(payloads.size(), PayloadOutcome::Committed{});
  }
  ExportResult quarantine_payloads(std::span<const OtlpPayload> payloads, QuarantineReason) override {
    return std::vector<PayloadOutcome>(payloads.size(), PayloadOutcome::Quarantined{QuarantineReason::AttemptsExhausted});
  }

 private:
  std::shared_ptr<Received> received_;
};

const std::filesystem::path kNodeModules = std::filesystem::path(VELUN_TOOLS_DIR) / "node_modules";

// Runs the emitter script and gives its JSON report.
nlohmann::json emit(const std::string& url, const std::string& protocol, const std::string& compression,
                    const std::string& run) {
  const std::string command = fmt::format("NODE_PATH='{}' node '{}/sink/testdata/otel_emit.cjs' '{}' {} {} {} 2>&1",
                                          kNodeModules.string(), VELUN_SOURCE_DIR, url, protocol, compression, run);
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << out;
  return nlohmann::json::parse(out, nullptr, false);
}

size_t occurrences(std::string_view haystack, std::string_view needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++count;
  return count;
}

TEST(RealEmittersTest, EveryExportOfTheJsSdkIsAcceptedAndBuffered) {
  if (!std::filesystem::exists(kNodeModules / "@opentelemetry/exporter-trace-otlp-proto")) {
    GTEST_SKIP() << "the OpenTelemetry JS SDK is not installed under " << kNodeModules << " (scripts/install-deps)";
  }
  base::testing::TempDir dir;
  OtlpSinkConfig config = OtlpSinkConfig::from_env(dir.path() / "endpoint");
  config.flush_interval = 20ms;
  auto received = std::make_shared<Received>();
  ::testing::internal::CaptureStderr();
  auto sink = OtlpSink::start(config, std::make_unique<RecordingExporter>(received));
  ASSERT_THAT(sink, base::testing::IsOk());

  struct Run {
    std::string protocol, compression, id;
    nlohmann::json report = {};
  };
  std::vector<Run> runs = {{"json", "none", "jn"}, {"json", "gzip", "jg"}, {"proto", "none", "pn"}, {"proto", "gzip", "pg"}};
  for (Run& run : runs) {
    run.report = emit((*sink)->endpoint(), run.protocol, run.compression, run.id);
    ASSERT_TRUE(run.report.is_object()) << run.id;
    ASSERT_FALSE(run.report.contains("fatal")) << run.report.dump();
    // Every export succeeded, and no reply failed to parse.
    EXPECT_EQ(run.report["warnings"], nlohmann::json::array()) << run.id;
    ASSERT_GE(run.report["results"].size(), 3u) << run.id;
    for (const auto& result : run.report["results"]) EXPECT_EQ(result["code"], 0) << run.report.dump();
  }
  sink->reset();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, ::testing::HasSubstr("info: OTLP sink delivery summary: dropped_payloads=0"));
  EXPECT_THAT(log, ::testing::HasSubstr("refused_payloads=0 refused_bytes=0"));

  std::lock_guard lock(received->mutex);
  for (const Run& run : runs) {
    SCOPED_TRACE(run.id);
    const OtlpEncoding encoding = run.protocol == "proto" ? OtlpEncoding::Protobuf : OtlpEncoding::Json;
    size_t requests = 0;
    std::string traces, logs, metrics;
    for (const OtlpPayload& p : received->payloads) {
      if (p.body_text().find("emitter-" + run.id) == std::string_view::npos) continue;
      ++requests;
      EXPECT_EQ(p.encoding, encoding);
      EXPECT_EQ(p.content_encoding, run.compression == "gzip" ? std::optional<std::string>("gzip") : std::nullopt);
      (p.signal == OtlpSignal::Traces ? traces : p.signal == OtlpSignal::Logs ? logs : metrics) += p.body_text();
    }
    EXPECT_EQ(requests, run.report["results"].size());
    for (const auto& span : run.report["spans"]) {
      const std::string trace_id = span["traceId"];
      const std::string id = encoding == OtlpEncoding::Json ? trace_id : *base::hex_decode(trace_id);
      EXPECT_EQ(occurrences(traces, span["name"].get<std::string>()), 1u) << span.dump();
      EXPECT_EQ(occurrences(traces, id), 1u) << span.dump();
    }
    for (const auto& record : run.report["logs"]) {
      EXPECT_EQ(occurrences(logs, record["body"].get<std::string>()), 1u) << record.dump();
    }
    EXPECT_EQ(occurrences(metrics, "requests_" + run.id), 1u);
  }
}

}  // namespace
}  // namespace sink
