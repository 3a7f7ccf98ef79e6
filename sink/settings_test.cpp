/*
 * Checks OtlpSinkConfig::from_env against the process environment. It covers the defaults with
 * nothing set, a table of parsing, zero and cap cases per variable, and the fact that flush bytes
 * is not bounded by the buffer size. The fixture unsets all six variables before and after each
 * test, because the environment is process-wide and values would otherwise leak between tests.
 */
#include "sink/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace sink {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Must list every variable from_env reads. A missing name would let one test's value change
// another test's defaults.
constexpr const char* kVariables[] = {"VELUN_OTLP_MAX_BUFFER_BYTES", "VELUN_OTLP_MAX_BUFFER_COUNT",
                                      "VELUN_OTLP_FLUSH_INTERVAL_MS", "VELUN_OTLP_FLUSH_BYTES",
                                      "VELUN_OTLP_RETRY_WINDOW_SECS", "VELUN_OTLP_SHUTDOWN_TIMEOUT_SECS"};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) unsetenv(name);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(SettingsTest, DefaultsWithNothingSet) {
  const OtlpSinkConfig c = OtlpSinkConfig::from_env("/run/x/endpoint");
  EXPECT_EQ(c.endpoint_file, "/run/x/endpoint");
  // 33554432 is 32 MiB and 8388608 is 8 MiB, matching the defaults in from_env.
  EXPECT_EQ(c.max_buffer_bytes, 33554432u);
  EXPECT_EQ(c.max_buffer_count, 512u);
  EXPECT_EQ(c.flush_interval, seconds(10));
  EXPECT_EQ(c.flush_bytes, 8388608u);
  EXPECT_EQ(c.retry_window, seconds(300));
  EXPECT_EQ(c.shutdown_timeout, seconds(5));
  EXPECT_EQ(c.retry_initial_delay, milliseconds(200));
  EXPECT_EQ(c.retry_max_delay, seconds(30));
}

TEST_F(SettingsTest, ParsingZeroRuleAndCapPerVariable) {
  struct Case {
    const char* variable;
    std::string value;
    uint64_t expected;  // in the variable's unit
  };
  // Leading zeros and one '+' are accepted. Signs, spaces, separators, a doubled '+' and an empty
  // value fall back to the default. 18446744073709551615 fits in u64 and is capped to 1 GiB, while
  // one more overflows and gives the 32 MiB default.
  const Case cases[] = {
      {"VELUN_OTLP_FLUSH_INTERVAL_MS", "0", 1},
      {"VELUN_OTLP_FLUSH_INTERVAL_MS", "1500", 1500},
      {"VELUN_OTLP_FLUSH_INTERVAL_MS", "999999", 300000},
      {"VELUN_OTLP_MAX_BUFFER_COUNT", "+64", 64},
      {"VELUN_OTLP_MAX_BUFFER_COUNT", "0064", 64},
      {"VELUN_OTLP_MAX_BUFFER_COUNT", "-64", 512},
      {"VELUN_OTLP_MAX_BUFFER_COUNT", " 64", 512},
      {"VELUN_OTLP_MAX_BUFFER_COUNT", "64 ", 512},
      {"VELUN_OTLP_MAX_BUFFER_COUNT", "6_4", 512},
      {"VELUN_OTLP_MAX_BUFFER_COUNT", "++64", 512},
      {"VELUN_OTLP_MAX_BUFFER_COUNT", "+", 512},
      {"VELUN_OTLP_MAX_BUFFER_COUNT", "0", 512},
      {"VELUN_OTLP_MAX_BUFFER_COUNT", "2000000", 1000000},
      {"VELUN_OTLP_RETRY_WINDOW_SECS", "0", 1},
      {"VELUN_OTLP_RETRY_WINDOW_SECS", "86400", 86400},
      {"VELUN_OTLP_RETRY_WINDOW_SECS", "86401", 86400},
      {"VELUN_OTLP_MAX_BUFFER_BYTES", "18446744073709551615", 1073741824},
      {"VELUN_OTLP_MAX_BUFFER_BYTES", "18446744073709551616", 33554432},
      {"VELUN_OTLP_MAX_BUFFER_BYTES", "1073741824", 1073741824},
      {"VELUN_OTLP_FLUSH_BYTES", "0", 8388608},
      {"VELUN_OTLP_FLUSH_BYTES", "4096", 4096},
      {"VELUN_OTLP_SHUTDOWN_TIMEOUT_SECS", "\xff\xfe", 5},
      {"VELUN_OTLP_SHUTDOWN_TIMEOUT_SECS", "", 5},
      {"VELUN_OTLP_SHUTDOWN_TIMEOUT_SECS", "301", 300},
  };
  for (const Case& c : cases) {
    // Clears the environment before each case, so only the one variable under test differs from
    // its default.
    SetUp();
    setenv(c.variable, c.value.c_str(), 1);
    const OtlpSinkConfig config = OtlpSinkConfig::from_env("e");
    const std::string variable = c.variable;
    uint64_t got = 0;
    if (variable == "VELUN_OTLP_MAX_BUFFER_BYTES") got = config.max_buffer_bytes;
    if (variable == "VELUN_OTLP_MAX_BUFFER_COUNT") got = config.max_buffer_count;
    if (variable == "VELUN_OTLP_FLUSH_BYTES") got = config.flush_bytes;
    // Durations are stored as nanoseconds, so they are converted back to the variable's own unit
    // before comparing.
    if (variable == "VELUN_OTLP_FLUSH_INTERVAL_MS") got = std::chrono::duration_cast<milliseconds>(config.flush_interval).count();
    if (variable == "VELUN_OTLP_RETRY_WINDOW_SECS") got = std::chrono::duration_cast<seconds>(config.retry_window).count();
    if (variable == "VELUN_OTLP_SHUTDOWN_TIMEOUT_SECS") got = std::chrono::duration_cast<seconds>(config.shutdown_timeout).count();
    // The failure message names the variable and the value, because every case runs inside one
    // test.
    EXPECT_EQ(got, c.expected) << c.variable << "=" << c.value;
  }
}

// The settings are read independently: a flush threshold above the buffer bound is kept as set,
// not clamped.
TEST_F(SettingsTest, FlushBytesAboveTheBufferBoundIsKeptAsSet) {
  setenv("VELUN_OTLP_MAX_BUFFER_BYTES", "1000", 1);
  setenv("VELUN_OTLP_FLUSH_BYTES", "5000", 1);
  const OtlpSinkConfig c = OtlpSinkConfig::from_env("e");
  EXPECT_EQ(c.max_buffer_bytes, 1000u);
  EXPECT_EQ(c.flush_bytes, 5000u);
}

}  // namespace
}  // namespace sink
