// OTLP protobuf decoding: bytes per second from request bytes to routed record
// batches, against the protobuf library's parse alone of the same bytes
// (timed in the same iterations), and the peak memory one decode adds. The
// decode reads plain bodies from their wire bytes; the same through the
// library's messages is measured beside it.
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "otlp/logs_service.pb.h"
#include "otlp/metrics_service.pb.h"
#include "otlp/trace_service.pb.h"
#include "bench/decode_bench_support.h"
#include "src/decode/decode.h"
#include "src/otlp/otlp.h"
#include "src/decode/protobuf.h"
#include "src/decode/protobuf_wire.h"

namespace {

namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace metrics = opentelemetry::proto::metrics::v1;
using opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

// Requests filled the way an agent's OTLP exporter fills them: four agents,
// twenty records per scope, GenAI attributes.
class ProtobufRequestGenerator {
 public:
  // Seeds the one generator all filling draws from, so a given seed and target always give the
  // same random sequence and so the same request contents; payload_of uses seed 42 for each
  // signal.
  explicit ProtobufRequestGenerator(uint64_t seed) : rng_(seed) {}

  // Adds whole blocks, each one resource, one scope and 20 spans, while the serialized size is
  // still below the target. The check runs before each block, so the body overshoots by at most
  // one block. A target of 0 adds no block and returns an empty string.
  std::string traces(size_t target_bytes) {
    ExportTraceServiceRequest request;
    // ByteSizeLong sizes the whole request on each check, so building grows slower as the request
    // grows; this runs once per signal, outside any timing.
    while (request.ByteSizeLong() < target_bytes) {
      auto* block = request.add_resource_spans();
      fill_resource(*block->mutable_resource(), block->mutable_schema_url());
      auto* scope = block->add_scope_spans();
      fill_scope(*scope->mutable_scope());
      for (int i = 0; i < 20; ++i) fill_span(*scope->add_spans());
    }
    return request.SerializeAsString();
  }

  // The same loop as traces, with 20 log records per scope.
  std::string logs(size_t target_bytes) {
    ExportLogsServiceRequest request;
    while (request.ByteSizeLong() < target_bytes) {
      auto* block = request.add_resource_logs();
      fill_resource(*block->mutable_resource(), block->mutable_schema_url());
      auto* scope = block->add_scope_logs();
      fill_scope(*scope->mutable_scope());
      for (int i = 0; i < 20; ++i) fill_log(*scope->add_log_records());
    }
    return request.SerializeAsString();
  }

  // The same loop as traces, with 20 metrics per scope, each of a kind picked at random by
  // fill_metric.
  std::string metrics(size_t target_bytes) {
    ExportMetricsServiceRequest request;
    while (request.ByteSizeLong() < target_bytes) {
      auto* block = request.add_resource_metrics();
      fill_resource(*block->mutable_resource(), block->mutable_schema_url());
      auto* scope = block->add_scope_metrics();
      fill_scope(*scope->mutable_scope());
      for (int i = 0; i < 20; ++i) fill_metric(*scope->add_metrics());
    }
    return request.SerializeAsString();
  }

 private:
  // One draw per byte, keeping its low 8 bits, so ids differ from record to record and the proto
  // bytes fields carry arbitrary values.
  std::string bytes(size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng_() & 0xFF);
    return out;
  }
  // The fixed base plus an offset below 3600000000000 ns, so every time falls within 3600 s after
  // the base and is never before it.
  uint64_t nanos() { return 1700000000000000000ULL + rng_() % 3600000000000ULL; }

  // Key and value are taken by value and moved into the message, so callers can pass temporaries
  // without a second copy.
  static void text(common::KeyValue& kv, std::string key, std::string value) {
    kv.set_key(std::move(key));
    kv.mutable_value()->set_string_value(std::move(value));
  }

  // Always adds the same five typed attributes (two strings, an int, a double, a bool), then pads
  // with string attributes up to n. For n = 10 the padding is app.attribute.5 to app.attribute.9.
  // For n of 5 or less, as with events (3) and links (1), exactly five are added.
  void attributes(google::protobuf::RepeatedPtrField<common::KeyValue>& list, size_t n) {
    text(*list.Add(), "session.id", "session-" + std::to_string(rng_() % 50));
    text(*list.Add(), "gen_ai.request.model", "gpt-4o-mini");
    auto* tokens = list.Add();
    tokens->set_key("gen_ai.usage.input_tokens");
    tokens->mutable_value()->set_int_value(static_cast<int64_t>(rng_() % 4000));
    auto* temperature = list.Add();
    temperature->set_key("gen_ai.request.temperature");
    temperature->mutable_value()->set_double_value(0.7);
    auto* stream = list.Add();
    stream->set_key("gen_ai.stream");
    stream->mutable_value()->set_bool_value((rng_() & 1) != 0);
    // The count starts from the list's size after the fixed five, so padding keys are numbered by
    // their position in the list.
    for (size_t i = static_cast<size_t>(list.size()); i < n; ++i) {
      text(*list.Add(), "app.attribute." + std::to_string(i), "value-" + std::to_string(rng_()));
    }
  }

  // block_ counts blocks across all calls on this generator, so resource ids cycle through agent-0
  // to agent-3. Consecutive blocks therefore spread over four agent values.
  void fill_resource(opentelemetry::proto::resource::v1::Resource& resource, std::string* schema_url) {
    auto& list = *resource.mutable_attributes();
    text(*list.Add(), "velun.agent.id", "agent-" + std::to_string(block_++ % 4));
    text(*list.Add(), "service.name", "checkout-agent");
    text(*list.Add(), "deployment.environment.name", "prod");
    text(*list.Add(), "gen_ai.provider.name", "openai");
    text(*list.Add(), "agent.framework", "langgraph");
    *schema_url = "https://opentelemetry.io/schemas/1.26.0";
  }

  // Static and fixed, so every scope in a request is identical.
  static void fill_scope(common::InstrumentationScope& scope) {
    scope.set_name("velun.instrumentation");
    scope.set_version("1.4.2");
  }

  // Start time is the fixed base while the end comes from nanos, so end is never before start.
  // Each span carries 10 attributes, two events and one link of five attributes each, and an OK
  // status.
  void fill_span(trace::Span& span) {
    span.set_trace_id(bytes(16));
    span.set_span_id(bytes(8));
    span.set_parent_span_id(bytes(8));
    span.set_name("chat gpt-4o-mini");
    span.set_kind(trace::Span::SPAN_KIND_CLIENT);
    span.set_start_time_unix_nano(1700000000000000000ULL);
    span.set_end_time_unix_nano(nanos());
    span.set_flags(0x301);
    attributes(*span.mutable_attributes(), 10);
    for (int i = 0; i < 2; ++i) {
      auto* event = span.add_events();
      event->set_time_unix_nano(nanos());
      event->set_name("gen_ai.content.prompt");
      attributes(*event->mutable_attributes(), 3);
    }
    auto* link = span.add_links();
    link->set_trace_id(bytes(16));
    link->set_span_id(bytes(8));
    attributes(*link->mutable_attributes(), 1);
    span.mutable_status()->set_code(trace::Status::STATUS_CODE_OK);
  }

  // Eight attributes means the fixed five plus three padded ones. The body's random order number
  // varies the string's length from record to record.
  void fill_log(logs::LogRecord& record) {
    record.set_time_unix_nano(nanos());
    record.set_observed_time_unix_nano(nanos());
    record.set_severity_number(logs::SEVERITY_NUMBER_INFO);
    record.set_severity_text("INFO");
    record.set_trace_id(bytes(16));
    record.set_span_id(bytes(8));
    record.set_event_name("gen_ai.choice");
    record.mutable_body()->set_string_value("The assistant answered the user's question about order " +
                                            std::to_string(rng_() % 1000000));
    attributes(*record.mutable_attributes(), 8);
  }

  // Gives the gauge and histogram points one exemplar each, with random trace and span ids.
  void fill_exemplar(metrics::Exemplar& exemplar) {
    exemplar.set_time_unix_nano(nanos());
    exemplar.set_as_double(0.25);
    exemplar.set_trace_id(bytes(16));
    exemplar.set_span_id(bytes(8));
  }

  // rng_ % 3 picks a sum, a gauge or a histogram, each with a single data point of six attributes.
  // Over a request the three kinds come out in roughly equal shares.
  void fill_metric(metrics::Metric& metric) {
    switch (rng_() % 3) {
      case 0: {
        metric.set_name("gen_ai.client.token.usage");
        metric.set_unit("{token}");
        auto* sum = metric.mutable_sum();
        sum->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
        sum->set_is_monotonic(true);
        auto* point = sum->add_data_points();
        point->set_as_int(static_cast<int64_t>(rng_() % 100000));
        point->set_time_unix_nano(nanos());
        point->set_start_time_unix_nano(nanos());
        attributes(*point->mutable_attributes(), 6);
        break;
      }
      case 1: {
        metric.set_name("gen_ai.server.time_to_first_token");
        metric.set_unit("s");
        auto* point = metric.mutable_gauge()->add_data_points();
        point->set_as_double(0.125);
        point->set_time_unix_nano(nanos());
        attributes(*point->mutable_attributes(), 6);
        fill_exemplar(*point->add_exemplars());
        break;
      }
      default: {
        metric.set_name("gen_ai.client.operation.duration");
        metric.set_unit("s");
        auto* histogram = metric.mutable_histogram();
        histogram->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
        auto* point = histogram->add_data_points();
        // The count 12 equals the sum of the bucket counts below, 1 + 4 + 5 + 2. The three bounds
        // give the four buckets.
        point->set_count(12);
        point->set_sum(3.5);
        for (uint64_t c : {1, 4, 5, 2}) point->add_bucket_counts(c);
        for (double b : {0.1, 0.5, 1.0}) point->add_explicit_bounds(b);
        point->set_time_unix_nano(nanos());
        attributes(*point->mutable_attributes(), 6);
        fill_exemplar(*point->add_exemplars());
        break;
      }
    }
  }

  // Every random value comes from this engine in call order. Reordering or adding a draw in any
  // fill method changes every body built after it.
  std::mt19937_64 rng_;
  // Starts at 0 per generator, and payload_of makes a new generator per signal, so each signal's
  // first block is agent-0.
  uint64_t block_ = 0;
};

// 1 << 20 = 1048576 bytes, the least size of each generated body; the real body is slightly
// larger.
constexpr size_t kRequestBytes = 1 << 20;

// Builds each signal's body on first use and keeps it in a function-local map. Later calls return
// a reference to the same payload, so all benchmarks of a signal share identical bytes. std::map
// references stay valid when other signals are added later.
const sink::OtlpPayload& payload_of(sink::OtlpSignal signal) {
  static std::map<sink::OtlpSignal, sink::OtlpPayload> cache;
  auto it = cache.find(signal);
  if (it == cache.end()) {
    ProtobufRequestGenerator generator(42);
    // Anything other than traces or logs falls to metrics, as the other dispatchers here do.
    const std::string body = signal == sink::OtlpSignal::Traces ? generator.traces(kRequestBytes)
                             : signal == sink::OtlpSignal::Logs ? generator.logs(kRequestBytes)
                                                                : generator.metrics(kRequestBytes);
    sink::OtlpPayload payload;
    payload.body.assign(body.begin(), body.end());
    payload.encoding = sink::OtlpEncoding::Protobuf;
    payload.signal = signal;
    it = cache.emplace(signal, std::move(payload)).first;
  }
  return it->second;
}

// The arena owns the message and frees it when the function returns, so each call pays for
// allocation and release like a real request would. It returns false when the bytes do not parse.
template <class Request>
bool parse_into_arena(const sink::OtlpPayload& payload) {
  google::protobuf::Arena arena;
  auto* request = google::protobuf::Arena::CreateMessage<Request>(&arena);
  google::protobuf::io::CodedInputStream input(payload.body.data(), static_cast<int>(payload.body.size()));
  // Caps nesting depth at 100 so deeply nested input fails the parse instead of recursing further.
  input.SetRecursionLimit(100);
  // A parse only counts when it also ran to the end of the input, not when it stopped early at an
  // end-group tag.
  const bool parsed = request->ParseFromCodedStream(&input) && input.ConsumedEntireMessage();
  // Keeps the compiler from dropping the parse as unused work.
  benchmark::DoNotOptimize(request);
  return parsed;
}

// Dispatches on the payload's signal to the matching request type; unknown signals parse as
// metrics.
bool parse_only(const sink::OtlpPayload& payload) {
  switch (payload.signal) {
    case sink::OtlpSignal::Traces: return parse_into_arena<ExportTraceServiceRequest>(payload);
    case sink::OtlpSignal::Logs: return parse_into_arena<ExportLogsServiceRequest>(payload);
    default: return parse_into_arena<ExportMetricsServiceRequest>(payload);
  }
}

// The reference: the library's parse of the request, alone. peak_x_body: the
// memory the parsed messages take at the peak, over the body size, a floor
// for any decode that reads them.
void BM_ProtobufParseOnly(benchmark::State& state, sink::OtlpSignal signal) {
  // The payload is built before the loop, so generation never enters the timed iterations.
  const sink::OtlpPayload& payload = payload_of(signal);
  for (auto _ : state) {
    // A failed parse marks the run as errored but does not leave the loop.
    if (!parse_only(payload)) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.body.size()));
  // Measured once after timing, in a forked child. A -1 from peak_memory_added shows up as a
  // negative ratio. For example, a 1 MiB body whose parse peaks 3 MiB above the start gives 3.0.
  state.counters["peak_x_body"] =
      static_cast<double>(bench_support::peak_memory_added([&] { parse_only(payload); })) /
      static_cast<double>(payload.body.size());
}

// Dispatches like parse_only, returning the plan for the signal's request descriptor from plan_of.
const velun::protobuf_form::MessagePlan& request_plan(sink::OtlpSignal signal) {
  switch (signal) {
    case sink::OtlpSignal::Traces: return velun::protobuf_form::plan_of(*ExportTraceServiceRequest::descriptor());
    case sink::OtlpSignal::Logs: return velun::protobuf_form::plan_of(*ExportLogsServiceRequest::descriptor());
    default: return velun::protobuf_form::plan_of(*ExportMetricsServiceRequest::descriptor());
  }
}

// The wire path's check that a body is plain, alone: its share of a decode.
void BM_ProtobufWirePlainCheck(benchmark::State& state, sink::OtlpSignal signal) {
  const sink::OtlpPayload& payload = payload_of(signal);
  // The plan is fetched before the loop, so only is_plain itself is timed.
  const velun::protobuf_form::MessagePlan& plan = request_plan(signal);
  for (auto _ : state) {
    if (!velun::protobuf_wire::is_plain(plan, payload.body_text())) state.SkipWithError("not plain");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.body.size()));
}

using Clock = std::chrono::steady_clock;
// Converts a clock duration to fractional seconds, the unit SetIterationTime and the totals below
// use.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Routes with the same agent id, time, key and last argument as the other paths, so their outputs
// and timings are comparable. On failure it skips with the decoder's message and returns false.
bool decode(const sink::OtlpPayload& payload, benchmark::State& state) {
  auto batches = velun::decode_routed(payload, "cortex", 1700000000000000000, "session.id", std::nullopt);
  if (!batches) state.SkipWithError(batches.error().error.full().c_str());
  benchmark::DoNotOptimize(batches);
  return batches.has_value();
}

// Through the library's messages, as bodies that are not plain go: the parse,
// then the walk of the messages.
bool decode_through_messages(const sink::OtlpPayload& payload, benchmark::State& state) {
  // The arena, and with it the parsed message, lives until the function returns, so it spans both
  // the parse and the routing.
  google::protobuf::Arena arena;
  google::protobuf::Message* request = nullptr;
  switch (payload.signal) {
    case sink::OtlpSignal::Traces:
      request = google::protobuf::Arena::CreateMessage<ExportTraceServiceRequest>(&arena);
      break;
    case sink::OtlpSignal::Logs:
      request = google::protobuf::Arena::CreateMessage<ExportLogsServiceRequest>(&arena);
      break;
    default:
      request = google::protobuf::Arena::CreateMessage<ExportMetricsServiceRequest>(&arena);
      break;
  }
  // Parses through the base Message interface, whatever request type was created above.
  if (!request->ParseFromArray(payload.body.data(), static_cast<int>(payload.body.size()))) {
    state.SkipWithError("parse failed");
    return false;
  }
  // Routes the parsed message with the same arguments as decode, passing {} as the last one.
  auto batches = velun::parse_otlp_routed_protobuf(*request, "cortex", 1700000000000000000, "session.id", {});
  if (!batches) state.SkipWithError(batches.error().full().c_str());
  benchmark::DoNotOptimize(batches);
  return batches.has_value();
}

// The same in the earlier way: the OTLP/JSON value, its `Row`s, then batches
// from the rows.
bool decode_in_two_steps(const sink::OtlpPayload& payload, benchmark::State& state) {
  // Each step stops the path at its first failure, after reporting that step's error.
  auto root = velun::decode_payload(payload);
  if (!root) state.SkipWithError(root.error().full().c_str());
  if (!root) return false;
  auto rows = velun::parse_otlp_rows(*root, "cortex", 1700000000000000000, "session.id", std::nullopt);
  if (!rows) state.SkipWithError(rows.error().full().c_str());
  if (!rows) return false;
  // The rows are moved in, so the conversion can take over their storage.
  auto batches = velun::rows_to_batches(std::move(*rows));
  benchmark::DoNotOptimize(batches);
  return batches.has_value();
}

// Each iteration parses the bytes with the library (the anchor) and then
// decodes them into record batches; only the decode is the iteration's time.
// vs_protobuf_parse: the anchor's time over the decode's; peak_x_body: the
// memory one decode adds at its peak, over the body size, on a thread of its
// own; warm_peak_x_body: the same on a thread that decoded before, whose
// buffers earlier requests have grown: what one more request of a long run
// adds; batches_x_body: the bytes of the batches' columns alone, over the body
// size.
template <class Decode>
void protobuf_to_batches(benchmark::State& state, sink::OtlpSignal signal, Decode decode) {
  // Order matters: the cold peak is taken first, on a new thread inside a forked child, before
  // this thread has decoded anything. A check decode follows; a failure returns early and sets no
  // counters. Then comes the timed loop, and last the warm peak, forked from this thread after all
  // its decodes.
  const sink::OtlpPayload& payload = payload_of(signal);
  const double peak = static_cast<double>(bench_support::peak_memory_added([&] {
    // The thread is created and joined inside the child, so its buffers start empty and leave
    // nothing behind in the benchmark's process.
    std::thread([&] { benchmark::DoNotOptimize(decode(payload, state)); }).join();
  }));
  // Also warms this thread's buffers before the first timed iteration.
  if (!decode(payload, state)) return;
  double anchor = 0;
  double decoding = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    // The anchor parse is timed on the wall clock but not reported as iteration time; its failure
    // does not stop the loop.
    if (!parse_only(payload)) state.SkipWithError("parse failed");
    const Clock::time_point parsed = Clock::now();
    // A failed decode has already skipped the run, so the loop ends without recording that
    // iteration's time.
    if (!decode(payload, state)) break;
    const Clock::time_point decoded = Clock::now();
    state.SetIterationTime(seconds(decoded - parsed));
    anchor += seconds(parsed - start);
    decoding += seconds(decoded - parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.body.size()));
  // The total anchor time over the total decode time. For example, 2.0 s of parsing against 1.0 s
  // of decoding gives 2.0: the decode took half the parse's time.
  state.counters["vs_protobuf_parse"] = anchor / decoding;
  state.counters["peak_x_body"] = peak / static_cast<double>(payload.body.size());
  // Forked after the loop, the child inherits this thread's grown buffers, so the peak counts only
  // what one more request adds.
  state.counters["warm_peak_x_body"] =
      static_cast<double>(bench_support::peak_memory_added([&] { decode(payload, state); })) /
      static_cast<double>(payload.body.size());
  // Always sized from decode_routed's output, whatever decode path this benchmark times. The
  // counter appears only when that decode succeeds.
  if (auto batches = velun::decode_routed(payload, "cortex", 1700000000000000000, "session.id", std::nullopt)) {
    state.counters["batches_x_body"] =
        static_cast<double>(bench_support::batches_bytes(*batches)) / static_cast<double>(payload.body.size());
  }
}

// The wire decode; only its time is the iteration time.
void BM_OtlpProtobufToBatches(benchmark::State& state, sink::OtlpSignal signal) {
  protobuf_to_batches(state, signal, decode);
}
// Parse into messages, then route them, all inside the timed decode.
void BM_OtlpProtobufToBatchesThroughMessages(benchmark::State& state, sink::OtlpSignal signal) {
  protobuf_to_batches(state, signal, decode_through_messages);
}
// Through the OTLP/JSON value and rows; the slowest path shown, kept for comparison.
void BM_OtlpProtobufToBatchesInTwoSteps(benchmark::State& state, sink::OtlpSignal signal) {
  protobuf_to_batches(state, signal, decode_in_two_steps);
}

// The static is per request type and is parsed on the first call only; later calls return it and
// ignore their payload. Because each type is used with one signal's cached payload, the message
// always matches that payload. The parse result is not checked.
template <class Request>
const google::protobuf::Message& parsed_once(const sink::OtlpPayload& payload) {
  static const Request request = [&] {
    Request r;
    r.ParseFromArray(payload.body.data(), static_cast<int>(payload.body.size()));
    return r;
  }();
  return request;
}

// Maps each signal to its once-parsed request, with metrics as the default.
const google::protobuf::Message& parsed_request(const sink::OtlpPayload& payload) {
  switch (payload.signal) {
    case sink::OtlpSignal::Traces: return parsed_once<ExportTraceServiceRequest>(payload);
    case sink::OtlpSignal::Logs: return parsed_once<ExportLogsServiceRequest>(payload);
    default: return parsed_once<ExportMetricsServiceRequest>(payload);
  }
}

// The routing alone, of messages parsed once beforehand: what decode_routed
// spends beyond the parse, against the parse of the same bytes.
void BM_OtlpProtobufRouteParsed(benchmark::State& state, sink::OtlpSignal signal) {
  // Parsed before protobuf_to_batches, so neither the timings nor the peaks include the parse,
  // only the routing.
  const google::protobuf::Message& request = parsed_request(payload_of(signal));
  // The lambda ignores the payload it is given and routes the shared parsed message, which the
  // forked children and the extra thread read but never change.
  protobuf_to_batches(state, signal, [&](const sink::OtlpPayload&, benchmark::State& s) {
    auto batches = velun::parse_otlp_routed_protobuf(request, "cortex", 1700000000000000000, "session.id", {});
    if (!batches) s.SkipWithError(batches.error().full().c_str());
    benchmark::DoNotOptimize(batches);
    return batches.has_value();
  });
}

// Parse-only and plain-check runs use the framework's own clock. The others use manual time, so
// only the decode counts. Each signal registers the same six benchmarks, in milliseconds.
BENCHMARK_CAPTURE(BM_ProtobufParseOnly, traces, sink::OtlpSignal::Traces)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OtlpProtobufToBatches, traces, sink::OtlpSignal::Traces)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OtlpProtobufToBatchesThroughMessages, traces, sink::OtlpSignal::Traces)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OtlpProtobufToBatchesInTwoSteps, traces, sink::OtlpSignal::Traces)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProtobufWirePlainCheck, traces, sink::OtlpSignal::Traces)->Unit(benchmark::kMillisecond);
// Measures routing alone, against the parse of the same trace bytes.
BENCHMARK_CAPTURE(BM_OtlpProtobufRouteParsed, traces, sink::OtlpSignal::Traces)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProtobufParseOnly, logs, sink::OtlpSignal::Logs)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OtlpProtobufToBatches, logs, sink::OtlpSignal::Logs)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OtlpProtobufToBatchesThroughMessages, logs, sink::OtlpSignal::Logs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OtlpProtobufToBatchesInTwoSteps, logs, sink::OtlpSignal::Logs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProtobufWirePlainCheck, logs, sink::OtlpSignal::Logs)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OtlpProtobufRouteParsed, logs, sink::OtlpSignal::Logs)->UseManualTime()->Unit(benchmark::kMillisecond);
// The metrics body mixes sums, gauges and histograms, so these runs cover all three point kinds.
BENCHMARK_CAPTURE(BM_ProtobufParseOnly, metrics, sink::OtlpSignal::Metrics)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OtlpProtobufToBatches, metrics, sink::OtlpSignal::Metrics)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OtlpProtobufToBatchesThroughMessages, metrics, sink::OtlpSignal::Metrics)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OtlpProtobufToBatchesInTwoSteps, metrics, sink::OtlpSignal::Metrics)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProtobufWirePlainCheck, metrics, sink::OtlpSignal::Metrics)->Unit(benchmark::kMillisecond);
// The last registration. The payload and parsed-request statics fill on first use by these
// benchmarks, not at registration.
BENCHMARK_CAPTURE(BM_OtlpProtobufRouteParsed, metrics, sink::OtlpSignal::Metrics)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
