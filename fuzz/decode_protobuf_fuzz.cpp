// Arbitrary bytes as the protobuf body of one signal (VELUN_FUZZ_SIGNAL:
// traces, logs or metrics). Besides crashes and hangs, it stops on a refusal
// the fault finder cannot explain, on a refusal of bytes the wire path would
// read as plain, and on decoded text that is not UTF-8.
#include <cstddef>
#include <cstdint>

#include "src/decode/decode.h"
#include "src/decode/protobuf_wire.h"
#include "src/testing/routed_text.h"

namespace {

#define VELUN_SIGNAL_traces sink::OtlpSignal::Traces
#define VELUN_SIGNAL_logs sink::OtlpSignal::Logs
#define VELUN_SIGNAL_metrics sink::OtlpSignal::Metrics
#define VELUN_SIGNAL_OF(name) VELUN_SIGNAL_##name
#define VELUN_SIGNAL(name) VELUN_SIGNAL_OF(name)

constexpr sink::OtlpSignal kSignal = VELUN_SIGNAL(VELUN_FUZZ_SIGNAL);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sink::OtlpPayload payload;
  payload.body.assign(data, data + size);
  payload.encoding = sink::OtlpEncoding::Protobuf;
  payload.signal = kSignal;
  auto result = velun::decode_payload(payload);
  const velun::protobuf_form::MessagePlan& plan =
      velun::protobuf_form::plan_of(*velun::testing::request_prototype(kSignal).GetDescriptor());
  if (!result && velun::protobuf_wire::is_plain(plan, payload.body_text())) __builtin_trap();
  if (!result) {
    const base::Error* cause = result.error().cause();
    if (cause == nullptr || cause->message().starts_with("malformed ")) __builtin_trap();
    return 0;
  }
  // The strict writer throws on text that is not UTF-8.
  (void)result->dump();
  return 0;
}
