// The settings of one OTLP sink: where its endpoint file goes, the bounds of
// its buffer, when it flushes, how it retries and how long its shutdown waits.
// Read once from VELUN_OTLP_* environment variables; nothing is re-read later.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace sink {

using Duration = std::chrono::nanoseconds;

struct OtlpSinkConfig {
  std::filesystem::path endpoint_file;
  Duration flush_interval;
  Duration retry_initial_delay;
  Duration retry_max_delay;
  Duration retry_window;
  Duration shutdown_timeout;
  uint64_t max_buffer_bytes;
  uint64_t max_buffer_count;
  uint64_t flush_bytes;

  // Reads the six variables; an unset, non-UTF-8 or malformed value gives
  // the default silently, 0 gives the default (sizes) or the smallest unit
  // (times), and values above a cap become the cap. Never fails.
  static OtlpSinkConfig from_env(std::filesystem::path endpoint_file);
};

// An unsigned 64-bit decimal: an optional single "+", then one or more ASCII
// digits and nothing else; nullopt when malformed or above u64.
std::optional<uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace sink
