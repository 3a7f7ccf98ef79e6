// Arbitrary bytes as the protobuf body of one signal (VELUN_FUZZ_SIGNAL:
// traces, logs or metrics), decoded into record batches once with a given
// agent and once with agents named by the resources. Besides crashes and
// hangs, it stops where decode_routed disagrees with the two steps it
// replaces (decode_payload's value, then parse_otlp_routed of it): on the step
// that refuses, on the error, or on any row; and, for bytes that the wire path
// reads, where it disagrees with the library's messages walked the same way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/decode/decode.h"
#include "src/testing/routed_text.h"

namespace {

#define VELUN_SIGNAL_traces sink::OtlpSignal::Traces
#define VELUN_SIGNAL_logs sink::OtlpSignal::Logs
#define VELUN_SIGNAL_metrics sink::OtlpSignal::Metrics
#define VELUN_SIGNAL_OF(name) VELUN_SIGNAL_##name
#define VELUN_SIGNAL(name) VELUN_SIGNAL_OF(name)

constexpr sink::OtlpSignal kSignal = VELUN_SIGNAL(VELUN_FUZZ_SIGNAL);

void compare(const sink::OtlpPayload& payload, std::string_view tenant, int64_t ingest_time,
             std::optional<std::string_view> session_key, const std::optional<velun::AgentId>& agent) {
  const std::string fast =
      velun::testing::routed_text(velun::decode_routed(payload, tenant, ingest_time, session_key, agent));
  if (fast != velun::testing::routed_text_in_two_steps(payload, tenant, ingest_time, session_key, agent)) {
    __builtin_trap();
  }
  const std::optional<std::string> wire =
      velun::testing::routed_text_from_wire(payload, tenant, ingest_time, session_key, agent);
  if (wire && *wire != velun::testing::routed_text_through_messages(payload, tenant, ingest_time, session_key, agent)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sink::OtlpPayload payload;
  payload.body.assign(data, data + size);
  payload.encoding = sink::OtlpEncoding::Protobuf;
  payload.signal = kSignal;
  static const std::optional<velun::AgentId> kAgent = velun::AgentId::try_from("fuzz-agent").value();
  compare(payload, "tenant", 1, "session.id", kAgent);
  compare(payload, "", 0, std::nullopt, std::nullopt);
  return 0;
}
