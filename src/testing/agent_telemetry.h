// Generated OTLP/JSON export requests of AI agents, for tests and benchmarks
// that need many megabytes of realistic input: several agents, each with
// sessions of chat spans carrying long prompt and completion attributes, their
// events and links, and optionally logs and metrics of every point kind.
//
// The text is written directly rather than through a JSON value, so that
// hundreds of megabytes are generated quickly; every generated text is plain
// ASCII without characters that need escaping.
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include <fmt/format.h>

namespace velun::testing {

// Settings for TelemetryGenerator. `agents` and `sessions_per_agent` are used as divisors for
// modulo, so both must be above zero. `spans_per_block` sets how many spans, log records and
// metric points each resource block gets.
struct TelemetryShape {
  int agents = 3;
  int sessions_per_agent = 4;
  // Spans per resource block; logs and metrics follow the same count.
  int spans_per_block = 20;
  // Lower bound on the prompt attribute's length. prose() stops at the first word that reaches it,
  // so the text runs a few characters over.
  size_t prompt_bytes = 1500;
  size_t completion_bytes = 900;
  bool logs = true;
  bool metrics = true;
  // Event times start here and advance by `block_step` per resource block.
  int64_t start_time = int64_t{1705276800} * 1000000000;  // 2024-01-15
  // Ten minutes in nanoseconds. With the defaults, block 2 starts at start_time plus 1200 seconds.
  int64_t block_step = int64_t{600} * 1000000000;
};

// What a generated request holds, row by row.
struct TelemetryCounts {
  // Every span adds exactly one event and one link. So spans, span_events and span_links always
  // stay equal.
  int64_t spans = 0;
  int64_t span_events = 0;
  int64_t span_links = 0;
  int64_t logs = 0;
  int64_t metric_points = 0;
  int64_t metric_exemplars = 0;

  // One generated span with logs and metrics on, at the default 20 per block, counts 1 span + 1
  // event + 1 link + 1 log + 1 point, plus 13/20 of an exemplar on average.
  int64_t total() const { return spans + span_events + span_links + logs + metric_points + metric_exemplars; }
};

class TelemetryGenerator {
 public:
  // The seed fixes the mt19937_64 sequence, so the same shape, seed and order of calls give the
  // same text byte for byte.
  explicit TelemetryGenerator(TelemetryShape shape, uint64_t seed = 1) : shape_(shape), rng_(seed) {}

  // One export request of at least `target_bytes` (a whole block past it).
  std::string request(size_t target_bytes) {
    std::string spans, logs, metrics;
    // Only the three inner lists are measured, without the wrapper text. A target of 0 adds no
    // block and yields empty arrays.
    while (spans.size() + logs.size() + metrics.size() < target_bytes) {
      // Agents take turns by block number, which keeps counting across calls. With 3 agents, block
      // 4 belongs to agent-1.
      const int agent = static_cast<int>(block_ % static_cast<uint64_t>(shape_.agents));
      const std::string agent_id = fmt::format("agent-{}", agent);
      // The session is drawn at random, so one session id can appear in several blocks of the same
      // agent.
      const std::string session =
          fmt::format("{}-session-{}", agent_id, rng_() % static_cast<uint64_t>(shape_.sessions_per_agent));
      // Times grow with the lifetime block count, so later requests never reuse earlier block
      // times.
      const int64_t block_time = shape_.start_time + static_cast<int64_t>(block_) * shape_.block_step;
      append_separated(spans, span_block(agent_id, session, block_time));
      if (shape_.logs) append_separated(logs, log_block(agent_id, session, block_time));
      if (shape_.metrics) append_separated(metrics, metric_block(agent_id, session, block_time));
      ++block_;
    }
    // The three lists are built separately and joined here, so the request holds one resourceSpans
    // array and, when enabled, one resourceLogs and one resourceMetrics array.
    std::string out = "{\"resourceSpans\":[" + spans + "]";
    if (shape_.logs) out += ",\"resourceLogs\":[" + logs + "]";
    if (shape_.metrics) out += ",\"resourceMetrics\":[" + metrics + "]";
    out += "}";
    return out;
  }

  // Rows of everything generated so far.
  const TelemetryCounts& counts() const { return counts_; }

 private:
  static void append_separated(std::string& list, const std::string& item) {
    if (!list.empty()) list += ',';
    list += item;
  }

  // Each digit uses the low four bits of its own random draw, so an id of n digits costs n draws.
  std::string hex(size_t digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(digits, '0');
    for (char& c : out) c = kHex[rng_() & 15];
    return out;
  }

  // Words of an assistant conversation, about `bytes` long.
  std::string prose(size_t bytes) {
    static constexpr const char* kWords[] = {"the",   "customer", "asked",  "about", "order",   "status", "and",
                                             "refund", "policy",  "agent",  "tool",  "called",  "lookup", "result",
                                             "shipping", "delayed", "because", "of", "weather", "please", "confirm"};
    std::string out;
    out.reserve(bytes + 16);
    while (out.size() < bytes) {
      if (!out.empty()) out += ' ';
      out += kWords[rng_() % std::size(kWords)];
    }
    return out;
  }

  // The value is inserted as it is, with no escaping. It must not contain quotes or backslashes.
  static std::string text_attr(std::string_view key, std::string_view value) {
    return fmt::format(R"({{"key":"{}","value":{{"stringValue":"{}"}}}})", key, value);
  }
  // The integer is written inside quotes, the way OTLP/JSON encodes 64-bit integers.
  static std::string int_attr(std::string_view key, uint64_t value) {
    return fmt::format(R"({{"key":"{}","value":{{"intValue":"{}"}}}})", key, value);
  }

  std::string resource(const std::string& agent) {
    return "{\"attributes\":[" + text_attr("velun.agent.id", agent) + "," +
           text_attr("service.name", agent + "-service") + "," + text_attr("deployment.environment.name", "prod") +
           "," + text_attr("gen_ai.provider.name", "openai") + "," + text_attr("agent.framework", "langgraph") + "]}";
  }

  static std::string scope() { return R"({"name":"velun.instrumentation","version":"1.4.2"})"; }

  // All spans of a block share one trace id. Each span's parent id and its link target are fresh
  // random ids that do not refer to any generated span.
  std::string span_block(const std::string& agent, const std::string& session, int64_t time) {
    std::string spans;
    const std::string trace = hex(32);
    for (int i = 0; i < shape_.spans_per_block; ++i) {
      // Span i starts i seconds after the block time and ends 750 ms later. Its event falls 1000
      // ns after the start.
      const int64_t start = time + int64_t{i} * 1000000000;
      const std::string attrs =
          text_attr("session.id", session) + "," + text_attr("gen_ai.request.model", "gpt-4o-mini") + "," +
          text_attr("gen_ai.prompt", prose(shape_.prompt_bytes)) + "," +
          text_attr("gen_ai.completion", prose(shape_.completion_bytes)) + "," +
          int_attr("gen_ai.usage.input_tokens", rng_() % 4000) + "," +
          R"({"key":"gen_ai.request.temperature","value":{"doubleValue":0.7}})";
      const std::string event = fmt::format(R"({{"timeUnixNano":"{}","name":"gen_ai.content.prompt","attributes":[{}]}})",
                                            start + 1000, text_attr("gen_ai.event.id", hex(8)));
      const std::string link =
          fmt::format(R"({{"traceId":"{}","spanId":"{}","attributes":[{}]}})", hex(32), hex(16),
                      text_attr("link.kind", "follows"));
      append_separated(spans, fmt::format(R"({{"traceId":"{}","spanId":"{}","parentSpanId":"{}","name":"chat gpt-4o-mini",)"
                                          R"("kind":3,"startTimeUnixNano":"{}","endTimeUnixNano":"{}","attributes":[{}],)"
                                          R"("events":[{}],"links":[{}],"status":{{"code":1}}}})",
                                          trace, hex(16), hex(16), start, start + 750000000, attrs, event, link));
      ++counts_.spans;
      ++counts_.span_events;
      ++counts_.span_links;
    }
    return "{\"resource\":" + resource(agent) + ",\"scopeSpans\":[{\"scope\":" + scope() + ",\"spans\":[" + spans +
           "]}]}";
  }

  // Log record i falls 500 ns after span i's start and is observed 10 ns later. Its trace and span
  // ids are freshly drawn, not copied from the spans.
  std::string log_block(const std::string& agent, const std::string& session, int64_t time) {
    std::string records;
    for (int i = 0; i < shape_.spans_per_block; ++i) {
      const int64_t at = time + int64_t{i} * 1000000000 + 500;
      append_separated(records,
                       fmt::format(R"({{"timeUnixNano":"{}","observedTimeUnixNano":"{}","severityNumber":9,)"
                                   R"("severityText":"INFO","traceId":"{}","spanId":"{}","body":{{"stringValue":"{}"}},)"
                                   R"("attributes":[{}]}})",
                                   at, at + 10, hex(32), hex(16), prose(200), text_attr("session.id", session)));
      ++counts_.logs;
    }
    return "{\"resource\":" + resource(agent) + ",\"scopeLogs\":[{\"scope\":" + scope() + ",\"logRecords\":[" +
           records + "]}]}";
  }

  // Metric kinds cycle by index: sum, then gauge, then histogram. For 20 points that makes 7 sums,
  // 7 gauges and 6 histograms.
  std::string metric_block(const std::string& agent, const std::string& session, int64_t time) {
    const std::string attrs = text_attr("session.id", session);
    std::string metrics;
    for (int i = 0; i < shape_.spans_per_block; ++i) {
      const int64_t at = time + int64_t{i} * 1000000000 + 900;
      const std::string exemplar = fmt::format(R"({{"timeUnixNano":"{}","asDouble":0.25,"traceId":"{}","spanId":"{}"}})",
                                               at, hex(32), hex(16));
      // Only gauges and histograms carry the exemplar. Each block therefore adds 13 exemplars when
      // spans_per_block is 20.
      switch (i % 3) {
        case 0:
          // The sum is cumulative (aggregationTemporality 2), and its start time lies 1000 ns
          // before the point.
          append_separated(metrics, fmt::format(R"({{"name":"gen_ai.client.token.usage","unit":"{{token}}","sum":{{)"
                                                R"("aggregationTemporality":2,"isMonotonic":true,"dataPoints":[{{)"
                                                R"("asInt":"{}","startTimeUnixNano":"{}","timeUnixNano":"{}","attributes":[{}]}}]}}}})",
                                                rng_() % 100000, at - 1000, at, attrs));
          break;
        case 1:
          append_separated(metrics, fmt::format(R"({{"name":"gen_ai.server.time_to_first_token","unit":"s","gauge":{{)"
                                                R"("dataPoints":[{{"asDouble":0.125,"timeUnixNano":"{}","attributes":[{}],)"
                                                R"("exemplars":[{}]}}]}}}})",
                                                at, attrs, exemplar));
          ++counts_.metric_exemplars;
          break;
        default:
          // The four bucket counts match three bounds plus the overflow bucket, and they add up to
          // the stated count of 12.
          append_separated(metrics, fmt::format(R"({{"name":"gen_ai.client.operation.duration","unit":"s","histogram":{{)"
                                                R"("aggregationTemporality":2,"dataPoints":[{{"count":"12","sum":3.5,)"
                                                R"("bucketCounts":["1","4","5","2"],"explicitBounds":[0.1,0.5,1.0],)"
                                                R"("timeUnixNano":"{}","attributes":[{}],"exemplars":[{}]}}]}}}})",
                                                at, attrs, exemplar));
          ++counts_.metric_exemplars;
          break;
      }
      ++counts_.metric_points;
    }
    return "{\"resource\":" + resource(agent) + ",\"scopeMetrics\":[{\"scope\":" + scope() + ",\"metrics\":[" +
           metrics + "]}]}";
  }

  TelemetryShape shape_;
  std::mt19937_64 rng_;
  // This count survives across request() calls. It drives both the agent rotation and the block
  // times.
  uint64_t block_ = 0;
  // The totals accumulate over every request() call and are never reset.
  TelemetryCounts counts_;
};

}  // namespace velun::testing
