#include "testserver/faults_internal.h"

#include "base/testing.h"

namespace testserver {
namespace {

Fault make_fault(FaultKind kind, std::string method, std::string path, int times, int status = 503) {
  Fault fault;
  fault.kind = kind;
  fault.method = std::move(method);
  fault.path = std::move(path);
  fault.times = times;
  fault.status = status;
  return fault;
}

using base::testing::FailsWithMessage;

TEST(GlobMatch, StarMatchesAnyRunIncludingSlashes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"*", "", true},
      {"*", "/any/thing", true},
      {"/_iceberg/v1/*/tables/t", "/_iceberg/v1/c/namespaces/a/tables/t", true},
      {"/_iceberg/v1/*/tables/t", "/_iceberg/v1/c/namespaces/a/tables/t2", false},
      {"*/otel_spans", "/_iceberg/v1/c/namespaces/a/tables/otel_spans", true},
      {"/demo/*.parquet", "/demo/a/b/f.parquet", true},
      {"/demo/*.parquet", "/demo/a/b/f.parquet.tmp", false},
      {"/a*b*c", "/aXbYbZc", true},
      {"/a*b*c", "/aXbYbZ", false},
      {"/exact", "/exact", true},
      {"/exact", "/exactly", false},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

TEST(FaultTable, TakesAFaultAsManyTimesAsArmedAndOnlyForMatchingRequests) {
  FaultTable table;
  table.add(make_fault(FaultKind::Respond, "PUT", "/demo/*", 2, 500));
  table.add(make_fault(FaultKind::CommitConflict, "", "*", 1));

  EXPECT_FALSE(table.take({FaultKind::Respond}, "GET", "/demo/k"));   // another method
  EXPECT_FALSE(table.take({FaultKind::Respond}, "PUT", "/other/k"));  // another path
  auto first = table.take({FaultKind::Respond, FaultKind::Delay}, "PUT", "/demo/k");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 500);
  EXPECT_TRUE(table.take({FaultKind::Respond}, "PUT", "/demo/k2"));
  EXPECT_FALSE(table.take({FaultKind::Respond}, "PUT", "/demo/k3"));  // used up

  // The commit fault was never taken by the requests above.
  ASSERT_EQ(table.armed().size(), 1u);
  EXPECT_TRUE(table.take({FaultKind::CommitConflict}, "POST", "/x"));
  EXPECT_TRUE(table.armed().empty());
}

TEST(FaultTable, ClearDisarmsEverything) {
  FaultTable table;
  table.add(make_fault(FaultKind::Respond, "", "*", 5));
  table.clear();
  EXPECT_FALSE(table.take({FaultKind::Respond}, "GET", "/x"));
}

TEST(FaultJson, RoundTripsAndFillsDefaults) {
  Fault fault = make_fault(FaultKind::Delay, "GET", "/a/*", 3, 429);
  fault.body = "slow down";
  fault.content_type = "text/plain";
  fault.delay_ms = 250;
  fault.skip = 4;
  auto back = fault_from_json(fault_to_json(fault)).value();
  EXPECT_EQ(fault_to_json(back), fault_to_json(fault));

  auto defaults = fault_from_json(nlohmann::json::parse(R"({"kind": "refuse_format_version"})")).value();
  EXPECT_EQ(defaults.kind, FaultKind::RefuseFormatVersion);
  EXPECT_EQ(defaults.path, "*");
  EXPECT_EQ(defaults.times, 1);
  EXPECT_EQ(defaults.skip, 0);

  for (const char* kind : {"apply_then_respond", "cut", "apply_then_cut", "apply_then_delay"}) {
    auto parsed = fault_from_json({{"kind", kind}});
    ASSERT_THAT(parsed, base::testing::IsOk());
    EXPECT_EQ(fault_to_json(*parsed)["kind"], kind);
  }
}

TEST(FaultJson, RefusesWhatCannotBeArmed) {
  EXPECT_THAT(fault_from_json(nlohmann::json::parse(R"({"kind": "explode"})")),
              FailsWithMessage("unknown fault kind \"explode\""));
  EXPECT_THAT(fault_from_json(nlohmann::json::parse(R"({"times": 0})")),
              FailsWithMessage("fault \"times\" must be at least 1, not 0"));
  EXPECT_THAT(fault_from_json(nlohmann::json::parse(R"({"status": 42})")),
              FailsWithMessage("fault \"status\" 42 is not an HTTP status"));
  EXPECT_THAT(fault_from_json(nlohmann::json::parse(R"({"delay_ms": -1})")),
              FailsWithMessage("fault \"delay_ms\" must not be negative, not -1"));
  EXPECT_THAT(fault_from_json(nlohmann::json::parse(R"({"skip": -1})")),
              FailsWithMessage("fault \"skip\" must not be negative, not -1"));
  EXPECT_THAT(fault_from_json(nlohmann::json::parse(R"({"times": "two"})")),
              FailsWithMessage("member \"times\" has the wrong type"));
  EXPECT_THAT(fault_from_json(nlohmann::json::parse("[]")), FailsWithMessage("a fault is a JSON object"));
}

}  // namespace
}  // namespace testserver
