// OTLP/JSON export requests to rows of the OTEL tables, routed by agent and
// table, and those rows to Arrow record batches in the tables' column model.
//
// Everything here is a pure function of its arguments and may run on any
// thread; the only side effect is the metric warnings written to standard
// error by the walk (one line each, "warning: ...").
//
// OTLP fields are read leniently where the column is optional (missing, null,
// empty or mistyped texts are absent; timestamps of 0 or below are absent) and
// strictly where a value is given but unusable (a malformed number, enum, id,
// count or AnyValue fails the whole request).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "columnar/record_batch.h"
#include "src/zuk/zuk.h"

namespace velun {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// Rows

// An attribute map: text to text, sorted by key, each key once.
class AttributeMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  AttributeMap() = default;
  // Entries in any order; of a repeated key the last one stays.
  explicit AttributeMap(std::vector<Entry> entries);

  // The value under `key`, or null.
  const std::string* find(std::string_view key) const;
  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool operator==(const AttributeMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

// Resource and scope maps are shared by every row of their block.
using SharedAttributes = std::shared_ptr<const AttributeMap>;

// One value of a row.
struct Cell {
  struct String {
    std::string value;
    bool operator==(const String&) const = default;
  };
  struct Long {
    int64_t value;
    bool operator==(const Long&) const = default;
  };
  struct Double {
    double value;
    bool operator==(const Double&) const = default;
  };
  struct Boolean {
    bool value;
    bool operator==(const Boolean&) const = default;
  };
  // Nanoseconds since the Unix epoch.
  struct Timestamp {
    int64_t nanos;
    bool operator==(const Timestamp&) const = default;
  };
  struct Attributes {
    SharedAttributes map;
    bool operator==(const Attributes& o) const { return map == o.map || (map && o.map && *map == *o.map); }
  };

  std::variant<String, Long, Double, Boolean, Timestamp, Attributes> value;

  Cell(String v) : value(std::move(v)) {}      // NOLINT: implicit by design
  Cell(Long v) : value(v) {}                   // NOLINT
  Cell(Double v) : value(v) {}                 // NOLINT
  Cell(Boolean v) : value(v) {}                // NOLINT
  Cell(Timestamp v) : value(v) {}              // NOLINT
  Cell(Attributes v) : value(std::move(v)) {}  // NOLINT
  bool operator==(const Cell&) const = default;
};

// The debug form used in type errors: String("a"), Long(2), Double(1.0),
// Boolean(true), Timestamp(5), Attributes({"k": "v"}).
std::string debug_string(const Cell& cell);

// A row of an OTEL table: column name to cell; a column not present is null.
class Row {
 public:
  // REQUIRES: `column` outlives the row (a column name constant or literal).
  // Replaces the cell of a column already present.
  void insert(std::string_view column, Cell cell);
  const Cell* find(std::string_view column) const;
  // Like find; tries the slot `hint` first and leaves it at the slot found,
  // so that a walk over rows of one shape seldom searches.
  const Cell* find(std::string_view column, size_t& hint) const;
  void reserve(size_t columns) { cells_.reserve(columns); }
  size_t size() const { return cells_.size(); }
  auto begin() const { return cells_.begin(); }
  auto end() const { return cells_.end(); }

 private:
  std::vector<std::pair<std::string_view, Cell>> cells_;  // sorted by column
};

using TableRows = std::map<std::string, std::vector<Row>, std::less<>>;
// Agent id to table name to that table's rows in push order; an agent or table
// is present only once it has received a row.
using RoutedRows = std::map<std::string, TableRows, std::less<>>;

using TableBatches = std::map<std::string, columnar::RecordBatchPtr, std::less<>>;
// Agent id to table name to one record batch holding all that table's rows.
using RoutedBatches = std::map<std::string, TableBatches, std::less<>>;

// While one lives, the walk's warnings on its thread are kept instead of
// written, so that a request read ahead of its turn can write them in turn.
class HeldWarnings {
 public:
  HeldWarnings();
  ~HeldWarnings();
  HeldWarnings(const HeldWarnings&) = delete;
  HeldWarnings& operator=(const HeldWarnings&) = delete;

  // The lines held so far, each without its line feed.
  std::vector<std::string> take() { return std::exchange(lines_, {}); }

 private:
  friend void print_warning(std::string_view message);
  std::vector<std::string> lines_;
  HeldWarnings* outer_;
};

// While one lives, the walk on its thread refuses a request as soon as it
// would yield more than `rows` rows, before building the one past them, so
// that a small request of millions of empty records cannot take the machine's
// memory. The refusal is "OTLP payload yields more than {} rows" and carries
// a RowBudgetExceeded.
struct RowBudgetExceeded {
  uint64_t rows;
};
class RowBudget {
 public:
  explicit RowBudget(uint64_t rows);
  ~RowBudget();
  RowBudget(const RowBudget&) = delete;
  RowBudget& operator=(const RowBudget&) = delete;

 private:
  friend base::Status room_for_row(uint64_t rows_so_far);
  uint64_t rows_;
  RowBudget* outer_;
};

// ---------------------------------------------------------------------------
// Value conversions of single OTLP/JSON fields

// A JSON unsigned number up to i64::MAX, a signed number, or a decimal string
// with an optional sign.
base::Result<int64_t> parse_i64(const Json& value);
// Null is none; a number; a decimal or inf/infinity/nan string.
base::Result<std::optional<double>> parse_f64(const Json& value);

// Symbolic enum names to their codes; none for any other text.
using EnumLookup = std::optional<int64_t> (*)(std::string_view name);
std::optional<int64_t> lookup_span_kind(std::string_view name);
std::optional<int64_t> lookup_status_code(std::string_view name);
std::optional<int64_t> lookup_aggregation_temporality(std::string_view name);
std::optional<int64_t> lookup_severity_number(std::string_view name);

// The code of an enum member given as a number, a numeric string or a name;
// a missing member (null pointer) is none. No range check.
base::Result<std::optional<int64_t>> enum_integer_field(const Json* value, EnumLookup lookup);

// The stored texts of the enums ("SERVER", "ERROR", "CUMULATIVE", ...); a
// missing member is code 0.
base::Result<std::string_view> span_kind(const Json* value);
base::Result<std::string_view> status_code(const Json* value);
base::Result<std::string_view> aggregation_temporality(const Json* value);

// A trace id (hex_length 32) or span id (16) member as lowercase hex; missing,
// non-string, empty and all-zero ids are none.
base::Result<std::optional<std::string>> id_field(const Json& record, std::string_view key,
                                                  std::string_view label, size_t hex_length);

// An OTLP KeyValue list; a missing member (null pointer) or null is empty.
base::Result<AttributeMap> attributes(const Json* value);

// The text of one OTLP AnyValue; none when no recognized arm is set or the
// arm holds null.
base::Result<std::optional<std::string>> any_value_string(const Json& value);

// Plain positional decimal, fewest digits that read back, no exponent:
// 1.0 -> "1", 2.5e-7 -> "0.00000025"; "NaN", "Infinity", "-Infinity".
std::string canonical_double(double x);

// The compact JSON text of a value (members in key order, doubles shortest
// with a fraction or exponent).
base::Result<std::string> compact_json(const Json& value);

struct NumericValue {
  std::optional<double> double_value;
  // "double", "int", "no_recorded_value", or for histograms and summaries
  // their metric type.
  std::string_view point_type;
  std::optional<int64_t> int_value;
  bool operator==(const NumericValue&) const = default;
};

// The number of a metric data point or exemplar.
base::Result<NumericValue> numeric_point_value(const Json& value, bool no_recorded_value,
                                               std::string_view label);

// Member rules of the row builders. A record that is not an object has no
// members.
//   text: a non-empty string, else none.
//   timestamp: parse_i64; missing or null, 0 and below are none.
//   count: parse_i64 within 0..=4294967295, else "{key} must be an unsigned
//   32-bit integer"; missing or null is none.
const Json* member(const Json& record, std::string_view key);
std::optional<std::string_view> text_member(const Json& record, std::string_view key);
base::Result<std::optional<int64_t>> timestamp_member(const Json& record, std::string_view key);
base::Result<std::optional<int64_t>> count_member(const Json& record, std::string_view key);

// ---------------------------------------------------------------------------
// Routing

// What a resource block gives every row of the block.
struct ResourceContext {
  std::string tenant_id;
  std::string agent_id;
  std::optional<std::string> service_name;
  std::optional<std::string> deployment_environment;
  std::optional<std::string> provider_name;
  std::optional<std::string> agent_framework;
  std::optional<std::string> schema_url;
  std::optional<int64_t> dropped_attributes_count;
  SharedAttributes attributes;

  // With `agent`, every row goes to it and "velun.agent.id" is not read;
  // otherwise the resource must carry a non-empty "velun.agent.id".
  static base::Result<ResourceContext> from_block(const Json& block, std::string_view default_tenant,
                                                  const AgentId* agent);
};

// What a scope block gives every row of the block.
struct ScopeContext {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> schema_url;
  std::optional<int64_t> dropped_attributes_count;
  SharedAttributes attributes;

  static base::Result<ScopeContext> from_block(const Json& block);
};

// The first non-empty value under `key` in the record, scope, then resource
// attributes; none without a key or with an empty one.
std::optional<std::string> session_id_in_scope(const AttributeMap& record, const AttributeMap& scope,
                                               const AttributeMap& resource,
                                               std::optional<std::string_view> key);

// A new row holding the common columns of every OTEL table.
Row common_row(const ResourceContext& resource, const ScopeContext& scope, std::optional<int64_t> event_time,
               int64_t ingest_time, std::optional<std::string> session_id);

void put_attributes(Row& row, std::string_view column, SharedAttributes map);
void push_row(RoutedRows& rows, std::string_view agent_id, std::string_view table, Row row);

// The rows of one export request (traces, logs, metrics, or several), routed
// by agent and table. `session_key` none or empty: no row gets a session id.
base::Result<RoutedRows> parse_otlp_rows(const Json& root, std::string_view default_tenant, int64_t ingest_time,
                                         std::optional<std::string_view> session_key,
                                         const std::optional<AgentId>& agent);

// parse_otlp_rows, then rows_to_batches.
base::Result<RoutedBatches> parse_otlp_routed(const Json& root, std::string_view default_tenant,
                                              int64_t ingest_time, std::optional<std::string_view> session_key,
                                              const std::optional<AgentId>& agent);

// ---------------------------------------------------------------------------
// Rows to record batches

// "column {} expected {}, found {}" with the cell's debug form.
base::Error cell_type_error(std::string_view column, std::string_view expected, const Cell& cell);

// One array of `field`'s type with one entry per row.
base::Result<columnar::ArrayPtr> column_array(const std::vector<Row>& rows, const columnar::Field& field);

// The record batch of an OTEL table in the Arrow form of its schema.
base::Result<columnar::RecordBatchPtr> rows_to_batch(std::string_view table, const std::vector<Row>& rows);

// Every agent's tables, in order; the first error fails the whole conversion.
// Rows are released table by table.
base::Result<RoutedBatches> rows_to_batches(RoutedRows rows);

}  // namespace velun
