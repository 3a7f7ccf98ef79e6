#include "base/loopback.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(LoopbackRequestTest, OnlyLoopbackHostsAndOriginsOrNonePass) {
  struct Case {
    std::optional<std::string_view> host, origin;
    bool passes;
  } cases[] = {
      {std::nullopt, std::nullopt, true},
      {"127.0.0.1", std::nullopt, true},
      {"127.0.0.1:4318", std::nullopt, true},
      {"LocalHost:80", std::nullopt, true},
      {"[::1]", std::nullopt, true},
      {"[::1]:4318", std::nullopt, true},
      {std::nullopt, "http://127.0.0.1:3000", true},
      {std::nullopt, "HTTP://localhost", true},
      {"localhost:4318", "http://[::1]:8080", true},
      {"rebound.example:4318", std::nullopt, false},
      {"127.0.0.1.nip.io", std::nullopt, false},
      {"sub.localhost", std::nullopt, false},
      {"127.0.0.2", std::nullopt, false},
      {"localhost:", std::nullopt, false},
      {"localhost:http", std::nullopt, false},
      {"[::1", std::nullopt, false},
      {"[::1]x", std::nullopt, false},
      {"", std::nullopt, false},
      {"localhost,rebound.example", std::nullopt, false},  // a repeated Host
      {"127.0.0.1", "http://evil.example", false},
      {std::nullopt, "null", false},
      {std::nullopt, "https://evil.example", false},
      {std::nullopt, "http://localhost.evil.example", false},
      {std::nullopt, "http://127.0.0.1:3000/", false},
      {std::nullopt, "127.0.0.1", false},
      {std::nullopt, "http://", false},
      {std::nullopt, "http://localhost,http://evil.example", false},  // a repeated Origin
      {std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_loopback_request(c.host, c.origin), c.passes)
        << c.host.value_or("(no Host)") << " " << c.origin.value_or("(no Origin)");
  }
}

}  // namespace
}  // namespace base
