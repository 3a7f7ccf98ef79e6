// One received or quarantined OTLP export request as the single OTLP/JSON
// value that the routing reads, whatever encoding it arrived in.
//
// Pure: no I/O and no state; safe to call from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>

#include "base/error.h"
#include "sink/payload.h"
#include "src/otlp/otlp.h"

namespace velun {

// A JSON body is parsed as it is, whatever its shape or signal. A protobuf
// body is decoded as the export request of its signal (traces, logs, any
// other value metrics) and written in OTLP/JSON form: every field present,
// ids as lowercase hex, 64-bit counts and times as decimal strings, enums as
// integers, oneof arms flattened into their message, unset messages and
// unset optional numbers as null.
//
// Fails with "parse OTLP JSON" or "decode OTLP protobuf traces" / "... logs" /
// "... metrics", caused by the reader's or decoder's description of the fault.
// The payload is not changed.
base::Result<nlohmann::json> decode_payload(const sink::OtlpPayload& payload);

// Which step refused a payload: its bytes (decode_payload's errors) or its
// rows (parse_otlp_routed's errors).
enum class DecodeStep { Bytes, Rows };
struct RoutedDecodeError {
  DecodeStep step;
  base::Error error;
};

// decode_payload, then parse_otlp_routed of the value, with the same rows and
// errors, without building the intermediate value.
std::expected<RoutedBatches, RoutedDecodeError> decode_routed(const sink::OtlpPayload& payload,
                                                              std::string_view default_tenant, int64_t ingest_time,
                                                              std::optional<std::string_view> session_key,
                                                              const std::optional<AgentId>& agent);

// decode_routed of a payload whose body nothing reads once it returns: the
// body's memory goes back to the system as soon as `before_dropping` has
// returned (for what still reads the body beside the decode, such as its
// digest), a large JSON body's block by block as they are parsed. The body
// is left empty.
std::expected<RoutedBatches, RoutedDecodeError> decode_routed_dropping_body(
    sink::OtlpPayload& payload, std::string_view default_tenant, int64_t ingest_time,
    std::optional<std::string_view> session_key, const std::optional<AgentId>& agent,
    const std::function<void()>& before_dropping);

// Keeps freed heap memory for reuse instead of handing it back to the system:
// by default glibc maps every large column buffer afresh and unmaps it when
// freed, so each large decode faults all its pages in again (twice the time
// of the decode itself at 16 MiB). Buffers of 32 MiB and more are still
// mapped on their own, and 256 MiB or more left free at the top of the heap
// is still returned.
// Process-wide; call once at program start, before threads exist.
void keep_freed_heap_for_reuse();

// Makes every thread allocate from one heap, so that malloc_trim can return
// all that is free: a long-lived sidecar gives a burst's memory back once it
// is idle. Threads that allocate at once then share one lock (ingest spends a
// tenth more CPU), so only serve asks for it.
// Process-wide; call before threads exist.
void share_one_heap_for_trimming();

}  // namespace velun
