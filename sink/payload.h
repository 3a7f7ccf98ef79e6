// The values that travel through the OTLP sink and across its seam with the
// warehouse tables: a received payload, the outcome of exporting it, why it
// was quarantined, and the interface of the exporter the sink drives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "sink/clock.h"

namespace sink {

enum class OtlpEncoding : uint8_t { Json = 0, Protobuf = 1 };

// Any value other than Traces and Logs is read as metrics by the decoder.
enum class OtlpSignal : uint8_t { Traces = 0, Logs = 1, Metrics = 2 };

// Bytes of allocated capacity that the readers of bodies (the receiver, the
// gzip decoder, the ingest and replay readers) leave after a body, so that a
// parser that reads ahead in blocks can read the body where it lies instead
// of copying it first. Their contents do not matter.
inline constexpr size_t kBodySpareBytes = 64;

// Makes room for a body of `size` bytes and the spare bytes after it,
// growing at least twofold so that a body read piece by piece is moved a
// bounded number of times.
inline void reserve_body(std::vector<uint8_t>& body, size_t size) {
  const size_t wanted = size + kBodySpareBytes;
  if (body.capacity() < wanted) body.reserve(std::max(wanted, 2 * body.capacity()));
}

// A copy of `bytes` as a body with the spare bytes after it.
inline std::vector<uint8_t> body_with_spare(std::string_view bytes) {
  std::vector<uint8_t> body;
  body.reserve(bytes.size() + kBodySpareBytes);
  body.assign(bytes.begin(), bytes.end());
  return body;
}

// One OTLP export request as the sink received it. Owns all its data; it moves
// from the receiver into the buffer and into an export batch without copying.
struct OtlpPayload {
  // The request body after gzip decoding.
  std::vector<uint8_t> body;
  // The Content-Encoding header with surrounding whitespace removed, case kept.
  std::optional<std::string> content_encoding;
  // Tables this payload still owes after an earlier attempt; empty on receipt.
  std::vector<std::string> owed_tables;
  OtlpEncoding encoding = OtlpEncoding::Json;
  OtlpSignal signal = OtlpSignal::Traces;

  std::string_view body_text() const {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
  }
  bool operator==(const OtlpPayload&) const = default;
};

// Why a payload was written to otel_quarantine. One byte on the wire and in
// ingest ids; its text is what the reason column and `--reason` hold.
class QuarantineReason {
 public:
  enum Value : uint8_t { DecodeFailed = 0, AttemptsExhausted = 1, RowBuildFailed = 2 };

  constexpr QuarantineReason(Value value) : value_(value) {}  // NOLINT: implicit by design

  // Exact, case-sensitive match of one of the three texts; anything else fails
  // with "unknown quarantine reason {:?}".
  static base::Result<QuarantineReason> from_str(std::string_view text);

  constexpr Value value() const { return value_; }
  // "decode_failed", "attempts_exhausted" or "row_build_failed".
  std::string_view as_str() const;

  friend constexpr bool operator==(QuarantineReason a, QuarantineReason b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

// What became of one payload after an export attempt.
struct PayloadOutcome {
  // Every owed table now holds the payload's rows; the payload leaves the sink.
  struct Committed {
    bool operator==(const Committed&) const = default;
  };
  // The tables still owed; the payload is exported again with these.
  struct Retry {
    std::vector<std::string> owed_tables;
    bool operator==(const Retry&) const = default;
  };
  // Written to otel_quarantine under the reason; the payload leaves the sink.
  struct Quarantined {
    QuarantineReason reason;
    bool operator==(const Quarantined&) const = default;
  };

  std::variant<Committed, Retry, Quarantined> value;

  PayloadOutcome(Committed v) : value(v) {}              // NOLINT
  PayloadOutcome(Retry v) : value(std::move(v)) {}       // NOLINT
  PayloadOutcome(Quarantined v) : value(v) {}            // NOLINT
  bool operator==(const PayloadOutcome&) const = default;
};

// The failure of a whole exporter call; says nothing about single payloads,
// so the sink keeps the whole batch. Its display form is the message alone.
struct ExportError {
  std::string message;

  // An exporter failure with all its causes on one line.
  static ExportError from_error(const base::Error& error) { return ExportError{error.full()}; }
  // A call that broke the one-outcome-per-payload rule.
  static ExportError outcome_count_mismatch(size_t outcomes, size_t payloads);

  bool operator==(const ExportError&) const = default;
};

using ExportResult = std::expected<std::vector<PayloadOutcome>, ExportError>;

// Holds a call's result to the outcome rule: exactly one outcome per payload,
// in payload order. A result of any other length becomes the mismatch error.
ExportResult check_outcome_count(ExportResult result, size_t payloads);

// The exporter the sink drives. The sink owns it, moves it onto its export
// thread and calls it only from there, one call at a time.
class BatchExporter {
 public:
  virtual ~BatchExporter() = default;

  // Stores the payloads; each payload's owed_tables is handed over as it is.
  // On success returns one outcome per payload, in order.
  virtual ExportResult export_payloads(std::span<const OtlpPayload> payloads) = 0;

  // Writes each payload to otel_quarantine under the reason. On success
  // returns one outcome per payload, in order.
  virtual ExportResult quarantine_payloads(std::span<const OtlpPayload> payloads,
                                           QuarantineReason reason) = 0;

  // Called on the export thread once, when the sink stops and before the
  // calls of its final flush: its owner stops waiting soon after `deadline`,
  // so no call should go on past it (waits between commit attempts included).
  virtual void finish_by(Clock::Instant /*deadline*/) {}

  // Called on the export thread once it has let go of a batch (its bodies
  // are freed or kept for reuse) and no flush is waiting: the moment to give
  // back memory that the batches since the last call used.
  virtual void on_idle() {}
};

}  // namespace sink

template <>
struct fmt::formatter<sink::ExportError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const sink::ExportError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};

template <>
struct fmt::formatter<sink::QuarantineReason> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(sink::QuarantineReason r, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(r.as_str(), ctx);
  }
};
