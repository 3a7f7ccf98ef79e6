#include "iceberg/snapshot.h"

#include <gtest/gtest.h>

#include <functional>

namespace iceberg {
namespace {

// A copy shares its original's entries until one of the two is changed,
// and a change never shows in the other.
TEST(SummaryProperties, ChangingACopyLeavesTheOriginalAlone) {
  const SummaryProperties::Map entries = {{"added-records", "3"}, {"velun.ingest-id", "a"}};
  const std::vector<std::pair<const char*, std::function<void(SummaryProperties&)>>> changes = {
      {"assign", [](SummaryProperties& p) { p["added-records"] = "4"; }},
      {"add", [](SummaryProperties& p) { p["total-records"] = "9"; }},
      {"emplace", [](SummaryProperties& p) { p.emplace("total-records", "9"); }},
      {"erase", [](SummaryProperties& p) { p.erase("velun.ingest-id"); }},
      {"edit", [](SummaryProperties& p) { p.edit().clear(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const SummaryProperties original(entries);
    SummaryProperties copy = original;
    EXPECT_TRUE(copy.shares_with(original));

    change(copy);
    EXPECT_EQ(original, entries);
    EXPECT_FALSE(copy == entries);
    EXPECT_FALSE(copy.shares_with(original));

    // The other way round: the original changes, the copy keeps what it had.
    SummaryProperties changed = original;
    const SummaryProperties kept = changed;
    change(changed);
    EXPECT_EQ(kept, entries);
  }
}

}  // namespace
}  // namespace iceberg
