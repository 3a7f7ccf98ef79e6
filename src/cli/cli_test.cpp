/*
 * Tests the option-value checks declared with the command line and the failure report built in
 * dispatch: the range and refusal messages of the limit parser, the UTF-8 check every text parser
 * runs first, that accepted text comes back unchanged, and how a report is laid out for zero, one
 * and many causes, including causes that span several lines.
 */
#include <string>

#include "base/testing.h"
#include "src/cli/cli.h"
#include "src/cli/dispatch.h"

namespace velun::cli {
namespace {

using base::testing::FailsWithMessage;

// Accepting 18446744073709551615 (2^64-1) shows a 64-bit size_t, and one more must overflow.
TEST(ParseLimitArg, DecimalUnsignedOnly) {
  EXPECT_EQ(parse_limit_arg("0"), 0u);
  EXPECT_EQ(parse_limit_arg("100"), 100u);
  EXPECT_EQ(parse_limit_arg("18446744073709551615"), 18446744073709551615u);
  EXPECT_THAT(parse_limit_arg("18446744073709551616"), FailsWithMessage("number too large to fit in target type"));
  EXPECT_THAT(parse_limit_arg(""), FailsWithMessage("cannot parse integer from empty string"));
  // A sign, a fraction, a hex prefix or a blank at either end all get the invalid-digit message,
  // not the empty or overflow one.
  for (std::string_view text : {"-1", "+1", "ten", "1.5", "0x10", " 1", "1 "}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(parse_limit_arg(text), FailsWithMessage("invalid digit found in string"));
  }
}

// Byte 0xff never occurs in UTF-8, so each parser must refuse the value before any check of its
// own.
TEST(ValueParsers, RefuseInvalidUtf8BeforeTheirOwnCheck) {
  const std::string bad = "a\xff";
  EXPECT_THAT(parse_cortex_arg(bad), FailsWithMessage("invalid UTF-8 was detected"));
  EXPECT_THAT(parse_agent_arg(bad), FailsWithMessage("invalid UTF-8 was detected"));
  EXPECT_THAT(parse_query_table_arg(bad), FailsWithMessage("invalid UTF-8 was detected"));
  EXPECT_THAT(parse_legacy_namespace_arg(bad), FailsWithMessage("invalid UTF-8 was detected"));
  EXPECT_THAT(parse_quarantine_reason_arg(bad), FailsWithMessage("invalid UTF-8 was detected"));
  EXPECT_THAT(parse_where_expression(bad), FailsWithMessage("invalid UTF-8 was detected"));
}

TEST(ValueParsers, KeepTheTextAsTyped) {
  EXPECT_EQ(parse_cortex_arg("c.1"), "c.1");
  EXPECT_THAT(parse_cortex_arg(".."), FailsWithMessage("cortex must not be empty, \".\" or \"..\""));
  EXPECT_EQ(parse_agent_arg("Agent-7"), "Agent-7");
  EXPECT_EQ(parse_query_table_arg("otel_logs"), "otel_logs");
  EXPECT_EQ(parse_legacy_namespace_arg("agent-X_1"), "agent-X_1");
  // Leading and trailing blanks, the WHERE keyword and an '=' inside the quoted value are all
  // accepted and returned as typed.
  EXPECT_EQ(parse_where_expression(" WHERE session_id = 'a=b' "), " WHERE session_id = 'a=b' ");
  EXPECT_THAT(parse_where_expression("tenant_id = x"), FailsWithMessage("only `session_id = <value>` is supported"));
  EXPECT_EQ(parse_quarantine_reason_arg("row_build_failed"), sink::QuarantineReason::RowBuildFailed);
  EXPECT_THAT(parse_quarantine_reason_arg("bogus"), FailsWithMessage("unknown quarantine reason \"bogus\""));
}

TEST(ErrorReport, MessageAloneThenOneCauseThenSeveral) {
  EXPECT_EQ(error_report(base::Error("boom")), "Error: boom\n");
  EXPECT_EQ(error_report(base::Error("inner").context("outer")), "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(error_report(base::Error("root").context("middle").context("outer")),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n");
}

TEST(ErrorReport, ContinuationLinesOfACauseAreIndented) {
  EXPECT_EQ(error_report(base::Error("line one\nline two").context("outer")),
            "Error: outer\n\nCaused by:\n    line one\n    line two\n");
  EXPECT_EQ(error_report(base::Error("root").context("a\nb").context("outer")),
            "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: root\n");
  // Twelve messages give eleven causes numbered 0 to 10; right-aligned, "9:" and "10:" end in the
  // same column.
  base::Error deep("e0");
  for (int i = 1; i <= 11; ++i) deep = deep.context("e" + std::to_string(i));
  std::string report = error_report(deep);
  EXPECT_NE(report.find("\n    9: e1\n   10: e0\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace velun::cli
