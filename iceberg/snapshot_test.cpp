#include "iceberg/snapshot.h"

#include <gtest/gtest.h>

#include <functional>

namespace iceberg {
namespace {

using Map = SummaryProperties::Map;

// A copy shares its original's entries until one of the two is changed,
// and a change never shows in the other.
TEST(SummaryProperties, ChangingACopyLeavesTheOriginalAlone) {
  const Map entries = {{"added-records", "3"}, {"velun.ingest-id", "a"}};
  const std::vector<std::tuple<const char*, std::function<void(SummaryProperties&)>, Map>> changes = {
      {"change", [](SummaryProperties& p) { p.set("added-records", "4"); },
       {{"added-records", "4"}, {"velun.ingest-id", "a"}}},
      {"add first", [](SummaryProperties& p) { p.set("added-files-size", "9"); },
       {{"added-files-size", "9"}, {"added-records", "3"}, {"velun.ingest-id", "a"}}},
      {"add last", [](SummaryProperties& p) { p.set("x", ""); },
       {{"added-records", "3"}, {"velun.ingest-id", "a"}, {"x", ""}}},
      {"erase", [](SummaryProperties& p) { EXPECT_EQ(p.erase("velun.ingest-id"), 1u); }, {{"added-records", "3"}}},
      {"erase absent", [](SummaryProperties& p) { EXPECT_EQ(p.erase("total-records"), 0u); }, entries},
  };
  for (const auto& [name, change, expected] : changes) {
    SCOPED_TRACE(name);
    const SummaryProperties original(entries);
    SummaryProperties copy = original;
    EXPECT_TRUE(copy.shares_with(original));
    change(copy);
    EXPECT_EQ(copy, expected);
    EXPECT_EQ(copy.to_map(), expected);
    EXPECT_EQ(original, entries);

    // The other way round: the original changes, the copy keeps what it had.
    SummaryProperties changed = original;
    const SummaryProperties kept = changed;
    change(changed);
    EXPECT_EQ(kept, entries);
  }
}

// Entries read from a text in any order: of two with one key the later
// holds, as for the JSON reader.
TEST(SummaryProperties, KeepsTheLastEntryOfAKeyInKeyOrder) {
  const SummaryProperties read(std::vector<SummaryProperties::Entry>{{"b", "1"}, {"a", "2"}, {"c", ""}, {"b", "3"}});
  EXPECT_EQ(read, (Map{{"a", "2"}, {"b", "3"}, {"c", ""}}));
  EXPECT_EQ(read.at("b"), "3");
  EXPECT_EQ(read.find("d"), read.end());
  EXPECT_EQ(read.count("c"), 1u);
  EXPECT_THROW(read.at("d"), std::out_of_range);
  EXPECT_TRUE(SummaryProperties(std::vector<SummaryProperties::Entry>{}).empty());
}

}  // namespace
}  // namespace iceberg
