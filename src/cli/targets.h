// The text rules that turn what the user typed into the names a command works
// on: the target of `create`, the tables `query` may scan, the legacy agent-…
// namespaces it may still read, and which namespace and table a query scans.
// Pure: no I/O, no state; every failure is one message without causes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velun::cli {

// A cortex names a whole segment of the request paths, so it must not be
// empty, "." or "..": normalising the path would then reach another resource.
base::Status check_cortex(std::string_view text);

struct Target {
  std::string_view cortex;
  std::string_view namespace_;
  std::string_view table;
};

// "<cortex>.<namespace>.<table>", three non-empty pieces; the views point into `text`.
base::Result<Target> parse_target(std::string_view text);

struct LsTarget {
  std::string_view cortex;
  std::optional<std::string_view> namespace_;
};

// "<cortex>" or "<cortex>.<namespace>", every piece non-empty.
base::Result<LsTarget> parse_ls_target(std::string_view text);

// One of the six OTEL tables or otel_quarantine, matched exactly; returns `text`.
base::Result<std::string_view> parse_query_table(std::string_view text);

// "agent-" followed by one or more bytes of [A-Za-z0-9_-].
base::Status check_legacy_namespace(std::string_view text);

struct QuerySelection {
  std::string namespace_;
  std::string table;
  bool legacy = false;  // the namespace came from --legacy-namespace
};

// Exactly one of `agent`, `deprecated_target` ("<agent-id>.<otel_table>") and
// `legacy_namespace` must be given; `table` defaults to otel_spans and may not
// accompany the deprecated target. Agent id errors are returned unchanged.
base::Result<QuerySelection> resolve_query_selection(const std::optional<std::string>& agent,
                                                     const std::optional<std::string>& table,
                                                     const std::optional<std::string>& deprecated_target,
                                                     const std::optional<std::string>& legacy_namespace);

}  // namespace velun::cli
