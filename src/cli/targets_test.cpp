/*
 * Pins the exact messages of the target parsers, comparing whole error texts as strings. Each
 * check runs over a list of inputs under SCOPED_TRACE, so a failure names the input that caused
 * it. resolve_query_selection is driven by one table of cases, each giving the four optional
 * arguments and either the expected selection written as "namespace table legacy" or the expected
 * message.
 */
#include "src/cli/targets.h"

#include <string>

#include "base/testing.h"

namespace velun::cli {
namespace {

using base::testing::FailsWithMessage;
using base::testing::IsOk;

// The messages are written out in full here, so any change to a message's wording fails these
// tests.
constexpr std::string_view kExactlyOne =
    "query requires exactly one of `--agent <id>`, `--legacy-namespace <namespace>`, or the deprecated "
    "`<agent-id>.<otel_table>` positional target";
constexpr std::string_view kLegacy = "legacy namespace must use the pre-unification `agent-\u2026` form";
// This also pins the order of OTEL_TABLES as joined with ", ", with otel_quarantine added after "
// or "; the quoted input is appended to it.
constexpr std::string_view kQueryTables =
    "query table must be one of otel_spans, otel_span_events, otel_span_links, otel_logs, otel_metric_points, "
    "otel_metric_exemplars or otel_quarantine, got ";

// The agent id refusal as it comes unchanged from agent_namespace, followed by the quoted id.
std::string agent_error(std::string_view quoted) {
  return "velun.agent.id must be 1..=250 ASCII bytes from [A-Za-z0-9_-], may not start or end with '_' or '-', "
         "and may not use a reserved namespace name, got " +
         std::string(quoted);
}

TEST(CheckCortex, RefusesOnlyTheTextsThatAreNoPathSegmentOfTheirOwn) {
  // Dots anywhere, and even a blank, are allowed as long as the whole text is not empty, "." or
  // "..".
  for (std::string_view text : {"c", "a.b", ".c", "c.", "...", "..c", " "}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(check_cortex(text), IsOk());
  }
  for (std::string_view text : {"", ".", ".."}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(check_cortex(text), FailsWithMessage("cortex must not be empty, \".\" or \"..\""));
  }
}

TEST(ParseTarget, SplitsThreeNonEmptyPieces) {
  auto target = parse_target("c.ns.t");
  ASSERT_THAT(target, IsOk());
  EXPECT_EQ(target->cortex, "c");
  EXPECT_EQ(target->namespace_, "ns");
  EXPECT_EQ(target->table, "t");
}

TEST(ParseTarget, RefusesEveryOtherShapeNamingTheInput) {
  struct Case {
    std::string_view text, quoted;
  };
  for (Case c : {Case{"c.ns", R"("c.ns")"}, Case{"c.ns.t.x", R"("c.ns.t.x")"}, Case{"c..t", R"("c..t")"},
                 Case{".ns.t", R"(".ns.t")"}, Case{"c.ns.", R"("c.ns.")"}, Case{"", R"("")"},
                 Case{"a\"b.c", R"("a\"b.c")"},
                 // A space that looks like a blank, or a separator that looks like a line break, is shown.
                 Case{"c.ns\u00a0t", R"("c.ns\u{a0}t")"}, Case{"c\u3000ns\u2028t", R"("c\u{3000}ns\u{2028}t")"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(parse_target(c.text),
                FailsWithMessage("target must be `<cortex>.<namespace>.<table>` (three non-empty parts), got " +
                                 std::string(c.quoted)));
  }
}

TEST(ParseLsTarget, ACortexOrACortexAndNamespace) {
  auto cortex = parse_ls_target("c");
  ASSERT_THAT(cortex, IsOk());
  EXPECT_EQ(cortex->cortex, "c");
  EXPECT_EQ(cortex->namespace_, std::nullopt);
  auto namespace_ = parse_ls_target("c.ns");
  ASSERT_THAT(namespace_, IsOk());
  EXPECT_EQ(namespace_->cortex, "c");
  EXPECT_EQ(namespace_->namespace_, "ns");
  // These inputs are plain ASCII without quotes, so quoting them only adds the two quote marks.
  for (std::string_view text : {"", "c.", ".ns", "c..x", "c.ns.t"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(parse_ls_target(text),
                FailsWithMessage("ls target must be `<cortex>` or `<cortex>.<namespace>`, got \"" + std::string(text) +
                                 "\""));
  }
}

TEST(ParseQueryTable, AcceptsTheSevenNamesExactly) {
  for (std::string_view name : {"otel_spans", "otel_span_events", "otel_span_links", "otel_logs",
                                "otel_metric_points", "otel_metric_exemplars", "otel_quarantine"}) {
    // A valid name comes back as the same text it was given.
    EXPECT_EQ(parse_query_table(name), name);
  }
  EXPECT_THAT(parse_query_table("OTEL_SPANS"), FailsWithMessage(std::string(kQueryTables) + "\"OTEL_SPANS\""));
  EXPECT_THAT(parse_query_table("otel_spans "), FailsWithMessage(std::string(kQueryTables) + "\"otel_spans \""));
  EXPECT_THAT(parse_query_table(""), FailsWithMessage(std::string(kQueryTables) + "\"\""));
}

TEST(CheckLegacyNamespace, AcceptsOnlyTheAgentDashForm) {
  // 62 bytes: the ellipsis is stored as its three UTF-8 bytes, not as a single char.
  EXPECT_EQ(kLegacy.size(), 62u);
  EXPECT_THAT(check_legacy_namespace("agent-a"), IsOk());
  EXPECT_THAT(check_legacy_namespace("agent-A_9-x"), IsOk());
  // The last two cases are two bytes above 0x7F after the prefix, and the empty text; both fail
  // the byte and size tests.
  for (std::string_view text : {"agent-", "Agent-a", "agent_a", "agent-a.b", "agent-a b", "agent-\xc3\xa9", ""}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(check_legacy_namespace(text), FailsWithMessage(std::string(kLegacy)));
  }
}

struct SelectionCase {
  std::optional<std::string> agent, table, deprecated, legacy;
  std::string expected;  // "namespace table legacy" or the error message
};

TEST(ResolveQuerySelection, Cases) {
  const std::string two_part =
      "deprecated query target must be `<agent-id>.<otel_table>` (two non-empty parts), got ";
  const std::string includes_table = "the deprecated positional query target already includes its table";
  // The three groups below check first the accepted selections, then the count of sources, then
  // each source's own checks, in that order.
  const std::vector<SelectionCase> cases = {
      {"a1", {}, {}, {}, "a1 otel_spans false"},
      {"a1", "otel_logs", {}, {}, "a1 otel_logs false"},
      {"Agent-7", "otel_quarantine", {}, {}, "Agent-7 otel_quarantine false"},
      {{}, {}, {}, "agent-x7", "agent-x7 otel_spans true"},
      {{}, "otel_metric_points", {}, "agent-x7", "agent-x7 otel_metric_points true"},
      {{}, {}, "a1.otel_logs", {}, "a1 otel_logs false"},
      // none, two or three sources, whatever the table
      {{}, {}, {}, {}, std::string(kExactlyOne)},
      {{}, "otel_logs", {}, {}, std::string(kExactlyOne)},
      {"a1", {}, {}, "agent-x", std::string(kExactlyOne)},
      {"a1", {}, "a1.otel_logs", {}, std::string(kExactlyOne)},
      {"a1", "otel_logs", "a1.otel_logs", "agent-x", std::string(kExactlyOne)},
      // each source's own checks
      {"sys", {}, {}, {}, agent_error("\"sys\"")},
      {"a1", "spans", {}, {}, std::string(kQueryTables) + "\"spans\""},
      {{}, {}, {}, "agent-", std::string(kLegacy)},
      {{}, "spans", {}, "agent-x", std::string(kQueryTables) + "\"spans\""},
      // the deprecated target: a table argument is refused before the target is looked at
      {{}, "otel_logs", "a1.otel_logs", {}, includes_table},
      {{}, "otel_logs", "malformed", {}, includes_table},
      {{}, {}, "a1", {}, two_part + "\"a1\""},
      {{}, {}, "a1.otel_logs.x", {}, two_part + "\"a1.otel_logs.x\""},
      {{}, {}, ".otel_logs", {}, two_part + "\".otel_logs\""},
      {{}, {}, "a1.spans", {}, std::string(kQueryTables) + "\"spans\""},
      {{}, {}, "_a.spans", {}, agent_error("\"_a\"")},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.expected);
    auto selection = resolve_query_selection(c.agent, c.table, c.deprecated, c.legacy);
    // A success is printed in the same "namespace table legacy" form as the expected text; a
    // failure becomes its full message.
    std::string got = selection ? selection->namespace_ + " " + selection->table + " " +
                                      (selection->legacy ? "true" : "false")
                                : selection.error().full();
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace velun::cli
