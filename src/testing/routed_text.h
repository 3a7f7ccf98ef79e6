// Decoding outcomes as text, for comparing ways of decoding a payload in
// tests and fuzz targets: every batch as "agent/table" and its rows as JSON
// lines, or the refusing step and its error.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/stubs/logging.h>

#include "columnar/json_lines.h"
#include "otlp/logs_service.pb.h"
#include "otlp/metrics_service.pb.h"
#include "otlp/trace_service.pb.h"
#include "src/decode/decode.h"
#include "src/otlp/otlp.h"
#include "src/decode/protobuf.h"
#include "src/decode/protobuf_wire.h"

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

// Of routing that refuses at the rows step only.
inline std::string rows_text(base::Result<RoutedBatches> rows) {
  if (!rows) return routed_text(std::unexpected(RoutedDecodeError{DecodeStep::Rows, std::move(rows).error()}));
  return routed_text(std::move(*rows));
}

// The export request message of a protobuf payload's signal.
inline const google::protobuf::Message& request_prototype(sink::OtlpSignal signal) {
  using namespace opentelemetry::proto::collector;
  switch (signal) {
    case sink::OtlpSignal::Traces: return trace::v1::ExportTraceServiceRequest::default_instance();
    case sink::OtlpSignal::Logs: return logs::v1::ExportLogsServiceRequest::default_instance();
    default: return metrics::v1::ExportMetricsServiceRequest::default_instance();
  }
}

// The wire path alone; none when the bytes are not plain.
inline std::optional<std::string> routed_text_from_wire(const sink::OtlpPayload& payload, std::string_view tenant,
                                                        int64_t ingest_time,
                                                        std::optional<std::string_view> session_key,
                                                        const std::optional<AgentId>& agent) {
  auto rows = parse_otlp_routed_wire(*request_prototype(payload.signal).GetDescriptor(), payload.body_text(), tenant,
                                     ingest_time, session_key, agent);
  if (!rows) return std::nullopt;
  return rows_text(std::move(*rows));
}

// The message path alone: the library's messages of the bytes walked through
// ProtobufView, or "bytes: " and a fixed text when the library refuses them.
inline std::string routed_text_through_messages(const sink::OtlpPayload& payload, std::string_view tenant,
                                                int64_t ingest_time, std::optional<std::string_view> session_key,
                                                const std::optional<AgentId>& agent) {
  const google::protobuf::LogSilencer silence;  // of refused UTF-8
  std::unique_ptr<google::protobuf::Message> request(request_prototype(payload.signal).New());
  if (!request->ParseFromString(std::string(payload.body_text()))) return "bytes: the library refuses them";
  return rows_text(parse_otlp_routed_protobuf(*request, tenant, ingest_time, session_key, agent));
}

}  // namespace velun::testing
