/*
 * Turns what the user typed into the names commands work on. Dotted texts are cut by split_dots,
 * and each parser then checks the piece count and that no piece is empty; resolve_query_selection
 * picks which one of three sources names the query's namespace and settles its table. parse_target
 * and parse_ls_target return views into their input, so the caller's text must outlive the result.
 */
#include "src/cli/targets.h"

#include <algorithm>
#include <vector>

#include <fmt/ranges.h>

#include "base/text.h"
#include "src/zuk/zuk.h"

namespace velun::cli {
namespace {

// Every piece between dots; empty pieces count.
std::vector<std::string_view> split_dots(std::string_view text) {
  // Always at least one piece: "" gives {""}, "c." gives {"c", ""} and "a..b" gives {"a", "",
  // "b"}.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, dot - start));
    // When the dot was the last byte, start equals the size and the next pass adds an empty last
    // piece, which all_non_empty then refuses.
    start = dot + 1;
  }
}

bool all_non_empty(const std::vector<std::string_view>& pieces) {
  return std::ranges::none_of(pieces, &std::string_view::empty);
}

bool is_legacy_byte(char c) {
  // ASCII only: every byte of 0x80 or above, as in any UTF-8 sequence, is refused.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

base::Result<std::string> query_table_or_default(const std::optional<std::string>& table) {
  if (!table) return std::string(OTEL_SPANS);
  return std::string(VELUN_TRY(parse_query_table(*table)));
}

}  // namespace

base::Status check_cortex(std::string_view text) {
  // Only these three exact texts are refused; ".c", "..." and " " pass.
  if (text.empty() || text == "." || text == "..") return base::fail("cortex must not be empty, \".\" or \"..\"");
  return {};
}

base::Result<Target> parse_target(std::string_view text) {
  std::vector<std::string_view> pieces = split_dots(text);
  // "c..t" has three pieces but an empty middle one, and "c.ns" has two; both are refused with the
  // input quoted.
  if (pieces.size() != 3 || !all_non_empty(pieces)) {
    return base::failf("target must be `<cortex>.<namespace>.<table>` (three non-empty parts), got {}",
                       base::quote(text));
  }
  return Target{pieces[0], pieces[1], pieces[2]};
}

base::Result<LsTarget> parse_ls_target(std::string_view text) {
  std::vector<std::string_view> pieces = split_dots(text);
  // A size of zero cannot occur, since split_dots yields at least one piece; "" yields one empty
  // piece, which all_non_empty refuses.
  if (pieces.size() > 2 || !all_non_empty(pieces)) {
    return base::failf("ls target must be `<cortex>` or `<cortex>.<namespace>`, got {}", base::quote(text));
  }
  if (pieces.size() == 1) return LsTarget{pieces[0], std::nullopt};
  return LsTarget{pieces[0], pieces[1]};
}

base::Result<std::string_view> parse_query_table(std::string_view text) {
  // Case and spaces count: "OTEL_SPANS" and "otel_spans " are refused. otel_quarantine is checked
  // apart from OTEL_TABLES.
  if (std::ranges::find(OTEL_TABLES, text) != OTEL_TABLES.end() || text == OTEL_QUARANTINE) return text;
  return base::failf("query table must be one of {} or {}, got {}", fmt::join(OTEL_TABLES, ", "), OTEL_QUARANTINE,
                     base::quote(text));
}

base::Status check_legacy_namespace(std::string_view text) {
  constexpr std::string_view prefix = "agent-";
  // The size test refuses a bare "agent-"; then every byte after the prefix must be a legacy byte.
  if (text.size() <= prefix.size() || !text.starts_with(prefix) ||
      !std::ranges::all_of(text.substr(prefix.size()), is_legacy_byte)) {
    return base::fail("legacy namespace must use the pre-unification `agent-\u2026` form");
  }
  return {};
}

base::Result<QuerySelection> resolve_query_selection(const std::optional<std::string>& agent,
                                                     const std::optional<std::string>& table,
                                                     const std::optional<std::string>& deprecated_target,
                                                     const std::optional<std::string>& legacy_namespace) {
  // The table does not count as a source, so a lone table is refused too.
  int sources = int(agent.has_value()) + int(deprecated_target.has_value()) + int(legacy_namespace.has_value());
  if (sources != 1) {
    return base::fail(
        "query requires exactly one of `--agent <id>`, `--legacy-namespace <namespace>`, or the deprecated "
        "`<agent-id>.<otel_table>` positional target");
  }
  if (agent) {
    std::string namespace_ = VELUN_TRY(agent_namespace(*agent));
    return QuerySelection{std::move(namespace_), VELUN_TRY(query_table_or_default(table)), false};
  }
  if (legacy_namespace) {
    VELUN_TRY(check_legacy_namespace(*legacy_namespace));
    return QuerySelection{*legacy_namespace, VELUN_TRY(query_table_or_default(table)), true};
  }
  // Checked before the target's shape, so "malformed" with a table also gets this message.
  if (table) return base::fail("the deprecated positional query target already includes its table");
  std::vector<std::string_view> pieces = split_dots(*deprecated_target);
  if (pieces.size() != 2 || !all_non_empty(pieces)) {
    return base::failf("deprecated query target must be `<agent-id>.<otel_table>` (two non-empty parts), got {}",
                       base::quote(*deprecated_target));
  }
  // The agent id is checked before the table, so "_a.spans" reports the agent error, not the table
  // error.
  std::string namespace_ = VELUN_TRY(agent_namespace(pieces[0]));
  std::string_view table_name = VELUN_TRY(parse_query_table(pieces[1]));
  return QuerySelection{std::move(namespace_), std::string(table_name), false};
}

}  // namespace velun::cli
