// Decoding outcomes as text, for comparing two ways of decoding a payload in
// tests and fuzz targets: every batch as "agent/table" and its rows as JSON
// lines, or the refusing step and its error.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "columnar/json_lines.h"
#include "src/decode.h"
#include "src/otlp.h"

namespace velun::testing {

inline std::string routed_text(const std::expected<RoutedBatches, RoutedDecodeError>& routed) {
  if (!routed) return (routed.error().step == DecodeStep::Bytes ? "bytes: " : "rows: ") + routed.error().error.full();
  std::string out;
  for (const auto& [agent, tables] : *routed) {
    for (const auto& [table, batch] : tables) {
      out += agent + "/" + table + "\n";
      if (!columnar::write_json_lines(*batch, out)) out += "(unwritable)\n";
    }
  }
  return out;
}

// What decode_routed replaces: decode_payload's value, then parse_otlp_routed of it.
inline std::string routed_text_in_two_steps(const sink::OtlpPayload& payload, std::string_view tenant,
                                            int64_t ingest_time, std::optional<std::string_view> session_key,
                                            const std::optional<AgentId>& agent) {
  base::Result<Json> root = decode_payload(payload);
  if (!root) return routed_text(std::unexpected(RoutedDecodeError{DecodeStep::Bytes, root.error()}));
  base::Result<RoutedBatches> batches = parse_otlp_routed(*root, tenant, ingest_time, session_key, agent);
  if (!batches) return routed_text(std::unexpected(RoutedDecodeError{DecodeStep::Rows, batches.error()}));
  return routed_text(std::move(*batches));
}

}  // namespace velun::testing
