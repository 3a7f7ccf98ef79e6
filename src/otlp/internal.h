// Pieces shared by the otlp sources; not for other modules.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "columnar/builder.h"
#include "src/otlp/otlp.h"

namespace simdjson::dom {
class parser;
}  // namespace simdjson::dom

namespace velun {

// ---------------------------------------------------------------------------
// Numbers and texts

// A decimal integer with an optional sign, or the standard parse failure text.
std::expected<int64_t, std::string_view> parse_decimal_i64(std::string_view text);
// A decimal floating-point literal with an optional sign, or inf, infinity,
// nan in any case; or the standard parse failure text.
std::expected<double, std::string_view> parse_decimal_f64(std::string_view text);

// The stored texts of an enum, its name lookup, and what its error calls it.
struct EnumTexts {
  EnumLookup lookup;
  std::span<const std::string_view> stored;
  std::string_view what;  // "span kind": "unknown span kind 7"
};
extern const EnumTexts kSpanKinds;
extern const EnumTexts kStatusCodes;
extern const EnumTexts kAggregationTemporalities;

// A trace or span id as lowercase hex, held in place.
class HexId {
 public:
  // REQUIRES: at most 32 hex digits.
  explicit HexId(std::string_view hex);
  std::string_view view() const { return {digits_.data(), size_}; }

 private:
  std::array<char, 32> digits_;
  size_t size_;
};

// An id's text as id_field gives it: none when empty or all zeros, lowercase
// hex when it has `hex_length` (at most 32) hex digits, else the "must
// contain" error.
base::Result<std::optional<HexId>> id_text(std::string_view text, std::string_view label, size_t hex_length);
// The "must contain" error of id_text.
base::Error id_length_error(std::string_view label, size_t hex_length);

// The recognized arms of an OTLP AnyValue, in key order.
enum class AnyValueKind { Array, Bool, Bytes, Double, Int, Kvlist, String };
inline constexpr std::array<std::string_view, 7> kAnyValueArms = {
    "arrayValue", "boolValue", "bytesValue", "doubleValue", "intValue", "kvlistValue", "stringValue"};
// The arm of a member key, or none for any other key.
inline std::optional<AnyValueKind> any_value_arm_kind(std::string_view key) {
  // The arms differ in length or first letter: one comparison decides.
  size_t index = 0;
  switch (key.size()) {
    case 8: index = 4; break;                                             // intValue
    case 9: index = 1; break;                                             // boolValue
    case 10: index = key[0] == 'a' ? 0 : 2; break;                        // arrayValue, bytesValue
    case 11: index = key[0] == 'd' ? 3 : key[0] == 'k' ? 5 : 6; break;  // doubleValue, kvlistValue, stringValue
    default: return std::nullopt;
  }
  if (key != kAnyValueArms[index]) return std::nullopt;
  return static_cast<AnyValueKind>(index);
}
// "string", "bool", "int", "double", "array", "kvlist", "bytes".
std::string_view any_value_kind_name(AnyValueKind kind);

// Pieces of compact_json's text.
void write_json_string(std::string& out, std::string_view text);
void write_json_double(std::string& out, double x);
// How many bytes the text of any JSON number takes at most.
inline constexpr size_t kJsonNumberRoom = 32;
// write_json_double into `out`, which has kJsonNumberRoom bytes of room;
// returns the end of the text.
char* json_double_chars(char* out, double x);
// The length of the longest prefix of `text` that a JSON string holds as it
// is, without escapes.
size_t plain_json_prefix(std::string_view text);
void write_decimal(std::string& out, int64_t value);
void write_decimal(std::string& out, uint64_t value);

// The shortest round-trip decimal digits of a finite double: value is
// 0.digits x 10^(exponent + 1), digits without leading zeros ("0" for zero).
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
ShortestDigits shortest_digits(double x);
std::string positional_decimal(const ShortestDigits& digits);
// How many bytes a double's positional text takes at most: "-0.", 323 zeros
// and 17 digits.
inline constexpr size_t kCanonicalDoubleRoom = 352;
// canonical_double into `out`, which has kCanonicalDoubleRoom bytes of room;
// returns the end of the text.
char* canonical_double_chars(char* out, double x);

// One record's attributes as the walk reads them: what `attributes` makes of
// the list (sorted by key, each key once, the last), borrowing the keys from
// the document and keeping the value texts in a buffer of its own, so that a
// record costs no allocation per attribute.
class AttributeList {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;

  // Building: clear, then per attribute its value text appended to texts()
  // and add() with the key and where the text began; then seal.
  void clear();
  std::string& texts() { return texts_; }
  void add(std::string_view key, size_t text_start) {
    pending_.push_back({key, text_start, texts_.size() - text_start});
  }
  void seal();

  // REQUIRES: sealed, and the document of the keys still alive.
  const std::vector<Entry>& entries() const { return entries_; }
  const std::string_view* find(std::string_view key) const;
  AttributeMap to_map() const;

 private:
  struct Pending {
    std::string_view key;
    size_t start;
    size_t size;
  };
  std::vector<Pending> pending_;
  std::vector<Entry> entries_;
  std::string texts_;
};

// ---------------------------------------------------------------------------
// Routing

// A non-empty attribute text, or none.
std::optional<std::string> non_empty_attribute(const AttributeMap& attrs, std::string_view key);
std::optional<std::string> owned(std::optional<std::string_view> text);

// What a record's rows share.
struct RecordContext {
  const ResourceContext& resource;
  const ScopeContext& scope;
  int64_t ingest_time;
  std::optional<std::string_view> session_key;
};

// The data arms of a metric, in the order they are searched.
struct MetricArm {
  std::string_view member;
  std::string_view metric_type;
  bool has_temporality;
  bool has_monotonic;
  bool has_number;
};
extern const std::array<MetricArm, 5> kMetricArms;

// session_id_in_scope with the record's attributes as the walk read them.
std::optional<std::string> session_id_in_scope(const AttributeList& record, const AttributeMap& scope,
                                               const AttributeMap& resource,
                                               std::optional<std::string_view> key);

// The metric's name in debug quotes, or "<unnamed>".
std::string metric_label(std::optional<std::string_view> name);

// One warning line on standard error: "warning: " and the message.
void print_warning(std::string_view message);

// Whether the row budget of this thread (RowBudget) takes one more row after
// `rows_so_far`; always, when none is set.
base::Status room_for_row(uint64_t rows_so_far);

// The walk's rows as `Row`s in RoutedRows (parse_otlp_rows). One row at a
// time: begin (the common columns), the record's columns, end.
class RowsOut {
 public:
  void begin(const RecordContext& context, std::string_view table, std::optional<int64_t> event_time,
             const std::optional<std::string>& session_id);
  void text(std::string_view column, std::string_view value) { row_.insert(column, Cell::String{std::string(value)}); }
  void integer(std::string_view column, int64_t value) { row_.insert(column, Cell::Long{value}); }
  void real(std::string_view column, double value) { row_.insert(column, Cell::Double{value}); }
  void boolean(std::string_view column, bool value) { row_.insert(column, Cell::Boolean{value}); }
  void timestamp(std::string_view column, int64_t nanos) { row_.insert(column, Cell::Timestamp{nanos}); }
  void attributes(std::string_view column, SharedAttributes map) { put_attributes(row_, column, std::move(map)); }
  void attributes(std::string_view column, const AttributeList& list) {
    put_attributes(row_, column, std::make_shared<const AttributeMap>(list.to_map()));
  }
  void end() {
    push_row(rows_, agent_, table_, std::move(row_));
    ++pushed_;
  }
  // Checked before a row is begun.
  base::Status room() const { return room_for_row(pushed_); }

  RoutedRows take() && { return std::move(rows_); }

 private:
  uint64_t pushed_ = 0;
  RoutedRows rows_;
  Row row_;
  std::string_view agent_;
  std::string_view table_;
};

// One OTEL table of one agent built column by column, in the Arrow form of
// its schema: what rows_to_batch makes of the same rows, with its errors.
class TableColumns {
 public:
  explicit TableColumns(std::string_view table);
  TableColumns(const TableColumns&) = delete;
  TableColumns& operator=(const TableColumns&) = delete;

  // Each column at most once per row; a column outside the table is ignored.
  // REQUIRES: `column` is a constant (col::...): it is looked up by address.
  void text(std::string_view column, std::string_view value);
  void integer(std::string_view column, int64_t value);
  void real(std::string_view column, double value);
  void boolean(std::string_view column, bool value);
  void timestamp(std::string_view column, int64_t nanos);
  void attributes(std::string_view column, const SharedAttributes& map);
  void attributes(std::string_view column, const AttributeList& list);
  // The columns of the row's resource and scope (the common columns but the
  // event time and the session id). Rows of one context after one another
  // are appended as one run, told apart by the address of the context's
  // attribute maps, which each context makes for itself.
  void common(const RecordContext& context);
  // Nulls in the columns the row did not set.
  void end_row();

  base::Result<columnar::RecordBatchPtr> finish();

 private:
  struct Column;
  // The resource and scope of a run of rows, and how many rows it holds.
  struct Run {
    ResourceContext resource;
    ScopeContext scope;
    int64_t ingest_time = 0;
    int64_t rows = 0;
  };
  Column* column(std::string_view name);
  template <class Value, class MakeCell>
  void put(std::string_view name, columnar::TypeId id, Value value, MakeCell make_cell);
  template <class Value, class MakeCell>
  void put_run(size_t slot, columnar::TypeId id, const std::optional<Value>& value, MakeCell make_cell);
  void end_run();

  std::string table_;
  columnar::SchemaPtr schema_;
  std::vector<Column> columns_;
  std::optional<base::Error> schema_error_;
  uint64_t set_ = 0;  // bit i: column i was set in this row
  size_t hint_ = 0;   // the column after the last one set
  // Column indexes by the address of the name last looked up in each slot.
  std::array<uint8_t, 128> by_address_{};
  // Per column that common() fills, its index in columns_, or columns_.size()
  // when the table has no such column.
  std::vector<size_t> run_slots_;
  uint64_t run_columns_ = 0;  // bit i: column i is filled by runs
  Run run_;
  int64_t rows_ = 0;
};

// The walk's rows straight into record batches (parse_otlp_routed).
class ColumnsOut {
 public:
  ColumnsOut();
  ~ColumnsOut();
  void begin(const RecordContext& context, std::string_view table, std::optional<int64_t> event_time,
             const std::optional<std::string>& session_id);
  void text(std::string_view column, std::string_view value) { table_->text(column, value); }
  void integer(std::string_view column, int64_t value) { table_->integer(column, value); }
  void real(std::string_view column, double value) { table_->real(column, value); }
  void boolean(std::string_view column, bool value) { table_->boolean(column, value); }
  void timestamp(std::string_view column, int64_t nanos) { table_->timestamp(column, nanos); }
  void attributes(std::string_view column, const SharedAttributes& map) { table_->attributes(column, map); }
  void attributes(std::string_view column, const AttributeList& list) { table_->attributes(column, list); }
  void end() {
    table_->end_row();
    ++pushed_;
  }
  // Checked before a row is begun.
  base::Status room() const { return room_for_row(pushed_); }

  // Agents and tables in order; the first error fails the whole conversion.
  base::Result<RoutedBatches> finish() &&;

 private:
  std::map<std::string, std::map<std::string, std::unique_ptr<TableColumns>, std::less<>>, std::less<>> tables_;
  TableColumns* table_ = nullptr;
  uint64_t pushed_ = 0;
  // The keys of table_ in tables_.
  std::string_view last_agent_;
  std::string_view last_table_;
};

// rows_to_batch for a table of the given schema.
base::Result<columnar::RecordBatchPtr> rows_to_batch_of_schema(std::string_view table, const iceberg::Schema& schema,
                                                               const std::vector<Row>& rows);

// parse_otlp_routed of a JSON text read by simdjson; none when simdjson
// refuses the text. `readable_after`: how many bytes after the text may be
// read (enough of them spare simdjson a copy of the text).
std::optional<base::Result<RoutedBatches>> parse_otlp_routed_simdjson(std::string_view text,
                                                                      std::string_view default_tenant,
                                                                      int64_t ingest_time,
                                                                      std::optional<std::string_view> session_key,
                                                                      const std::optional<AgentId>& agent,
                                                                      size_t readable_after = 0);
// The same with `parser` in place of the thread's kept one.
std::optional<base::Result<RoutedBatches>> parse_otlp_routed_simdjson_with(
    simdjson::dom::parser& parser, std::string_view text, std::string_view default_tenant, int64_t ingest_time,
    std::optional<std::string_view> session_key, const std::optional<AgentId>& agent, size_t readable_after);

}  // namespace velun
