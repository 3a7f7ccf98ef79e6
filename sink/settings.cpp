/*
 * Builds an OtlpSinkConfig from VELUN_OTLP_* environment variables. Each variable goes through
 * read_setting, which parses it with parse_u64_decimal, maps zero to a per-variable value and
 * clamps to a cap. Bad input never fails and gives the default instead. The two retry delays are
 * fixed in code.
 */
#include "sink/settings.h"

#include <cstdlib>

#include "base/text.h"

namespace sink {
namespace {

// One variable: unset, non-UTF-8 or malformed gives `fallback`; 0 gives `zero`;
// above `cap` gives `cap`.
uint64_t read_setting(const char* name, uint64_t fallback, uint64_t zero, uint64_t cap) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !base::is_valid_utf8(raw)) return fallback;
  std::optional<uint64_t> value = parse_u64_decimal(raw);
  if (!value) return fallback;
  // Zero is checked before the cap, so a zero never reaches the clamp.
  if (*value == 0) return zero;
  return *value > cap ? cap : *value;
}

}  // namespace

std::optional<uint64_t> parse_u64_decimal(std::string_view text) {
  // Only one '+' is stripped: "++64" then fails the digit check, and a lone "+" becomes empty and
  // is rejected.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks for overflow before multiplying. For "18446744073709551616", value
    // 1844674407370955161 exceeds (UINT64_MAX - 6) / 10 = 1844674407370955160 and is rejected.
    // With final digit 5 it is equal, so UINT64_MAX itself parses.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

OtlpSinkConfig OtlpSinkConfig::from_env(std::filesystem::path endpoint_file) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  constexpr uint64_t kMiB = 1024 * 1024;
  constexpr uint64_t kGiB = 1024 * kMiB;
  OtlpSinkConfig config{};
  config.endpoint_file = std::move(endpoint_file);
  config.max_buffer_bytes = read_setting("VELUN_OTLP_MAX_BUFFER_BYTES", 32 * kMiB, 32 * kMiB, kGiB);
  config.max_buffer_count = read_setting("VELUN_OTLP_MAX_BUFFER_COUNT", 512, 512, 1000000);
  // For durations a zero maps to the smallest unit, 1 ms here. For sizes and the count it maps
  // back to the default.
  config.flush_interval =
      milliseconds(read_setting("VELUN_OTLP_FLUSH_INTERVAL_MS", 10000, 1, 300000));
  config.flush_bytes = read_setting("VELUN_OTLP_FLUSH_BYTES", 8 * kMiB, 8 * kMiB, kGiB);
  config.retry_window = seconds(read_setting("VELUN_OTLP_RETRY_WINDOW_SECS", 300, 1, 86400));
  config.shutdown_timeout = seconds(read_setting("VELUN_OTLP_SHUTDOWN_TIMEOUT_SECS", 5, 1, 300));
  config.retry_initial_delay = milliseconds(200);
  config.retry_max_delay = seconds(30);
  return config;
}

}  // namespace sink
