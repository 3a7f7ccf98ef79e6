// Arbitrary bytes as an OTLP/JSON body, decoded into record batches once with
// a given agent and once with agents named by the resources. Besides crashes
// and hangs, it stops where the decoding disagrees with its two steps done the
// old way (the JSON reader's value, then `Row`s, then batches from the rows):
// on accepting or refusing, on the error, or on any row; the body both copied
// and read in place.
#include <cstddef>
#include <cstdint>
#include <string>

#include "columnar/json_lines.h"
#include "sink/payload.h"
#include "src/decode/decode.h"
#include "src/otlp/otlp.h"

namespace {

// Every batch as "agent/table" and its rows as JSON lines; "error: ..." for a
// failure.
std::string shown(const base::Result<velun::RoutedBatches>& batches) {
  if (!batches) return "error: " + batches.error().full();
  std::string out;
  for (const auto& [agent, tables] : *batches) {
    for (const auto& [table, batch] : tables) {
      out += agent + "/" + table + "\n";
      if (!columnar::write_json_lines(*batch, out)) out += "(unwritable)\n";
    }
  }
  return out;
}

void compare(const sink::OtlpPayload& payload, std::string_view tenant, int64_t ingest_time,
             std::optional<std::string_view> session_key, const std::optional<velun::AgentId>& agent) {
  auto decoded = velun::decode_routed(payload, tenant, ingest_time, session_key, agent);
  base::Result<velun::RoutedBatches> fast =
      decoded ? base::Result<velun::RoutedBatches>(std::move(*decoded))
              : base::Result<velun::RoutedBatches>(std::unexpected(decoded.error().error));

  base::Result<velun::RoutedBatches> old = [&]() -> base::Result<velun::RoutedBatches> {
    velun::Json root = VELUN_TRY(velun::decode_payload(payload));
    velun::RoutedRows rows = VELUN_TRY(velun::parse_otlp_rows(root, tenant, ingest_time, session_key, agent));
    return velun::rows_to_batches(std::move(rows));
  }();
  if (shown(fast) != shown(old)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sink::OtlpPayload payload;
  payload.body.assign(data, data + size);
  payload.encoding = sink::OtlpEncoding::Json;
  static const std::optional<velun::AgentId> kAgent = velun::AgentId::try_from("fuzz-agent").value();
  compare(payload, "tenant", 1, "session.id", kAgent);
  compare(payload, "", 0, std::nullopt, std::nullopt);
  // The body as the readers leave it, with spare bytes that simdjson reads
  // into in place of copying the body.
  payload.body = sink::body_with_spare(payload.body_text());
  compare(payload, "tenant", 1, "session.id", kAgent);
  return 0;
}
