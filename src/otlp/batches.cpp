// Rows to Arrow record batches in the Arrow form of each table's schema.
#include <algorithm>
#include <bit>
#include <cmath>
#include <map>

#include "base/text.h"
#include "columnar/builder.h"
#include "iceberg/arrow_schema.h"
#include "src/otlp/otlp.h"
#include "src/otlp/internal.h"

namespace velun {

// ---------------------------------------------------------------------------
// Rows and cells

void Row::insert(std::string_view column, Cell cell) {
  // Keeps cells_ sorted by column name so find can use a binary search. A column already present
  // has its cell replaced, so a row holds at most one cell per name. The row stores the view
  // itself, not a copy of the text, so the column's characters must outlive the row.
  auto it = std::ranges::lower_bound(cells_, column, {}, &std::pair<std::string_view, Cell>::first);
  if (it != cells_.end() && it->first == column) {
    it->second = std::move(cell);
  } else {
    cells_.emplace(it, column, std::move(cell));
  }
}

// Binary search over the sorted cells; returns null when the row has no cell of that name.
const Cell* Row::find(std::string_view column) const {
  auto it = std::ranges::lower_bound(cells_, column, {}, &std::pair<std::string_view, Cell>::first);
  return it != cells_.end() && it->first == column ? &it->second : nullptr;
}

// Tries the index in hint first. Rows built the same way put a column at the same position, so one
// hint carried across rows, as fill does, usually hits with no search at all. On a miss it
// searches and moves the hint to the found index; a missing column leaves the hint where it was.
const Cell* Row::find(std::string_view column, size_t& hint) const {
  if (hint < cells_.size() && cells_[hint].first == column) return &cells_[hint].second;
  auto it = std::ranges::lower_bound(cells_, column, {}, &std::pair<std::string_view, Cell>::first);
  if (it == cells_.end() || it->first != column) return nullptr;
  hint = static_cast<size_t>(it - cells_.begin());
  return &it->second;
}

namespace {

// Shortest round-trip digits, ".0" on integral values, exponent form from
// 1e16 up and below 1e-4: 1.0, 0.5, 1e16, 1.5e-5, NaN, inf, -inf.
std::string debug_double(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  const double magnitude = std::fabs(x);
  const ShortestDigits d = shortest_digits(x);
  // Zero is kept out of the exponent branch, so 0.0 and -0.0 print positionally. The test is
  // strictly below 1e-4, so 0.0001 stays positional while 0.00001 becomes 1e-5.
  if (magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-4)) {
    std::string out = d.negative ? "-" : "";
    // Scientific form puts the first digit, then the remaining digits after a point. Digits "25"
    // with exponent 20 and a minus sign give -2.5e20; a single digit drops the point, giving 1e16.
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    return fmt::format("{}e{}", out, d.exponent);
  }
  std::string out = positional_decimal(d);
  // An integral value such as 1e15 prints with no point, so ".0" is added. This keeps Double(1.0)
  // apart from Long(1) in messages.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

// Renders a cell as its variant name around its value, for type-error messages. Strings, and the
// keys and values of attributes, pass through base::quote so quotes and newlines stay visible.
std::string debug_string(const Cell& cell) {
  struct Visitor {
    std::string operator()(const Cell::String& v) const { return fmt::format("String({})", base::quote(v.value)); }
    std::string operator()(const Cell::Long& v) const { return fmt::format("Long({})", v.value); }
    std::string operator()(const Cell::Double& v) const { return fmt::format("Double({})", debug_double(v.value)); }
    std::string operator()(const Cell::Boolean& v) const { return fmt::format("Boolean({})", v.value); }
    std::string operator()(const Cell::Timestamp& v) const { return fmt::format("Timestamp({})", v.nanos); }
    std::string operator()(const Cell::Attributes& v) const {
      std::string out = "Attributes({";
      // A null map prints the same as an empty one, "Attributes({})". Entries follow the map's own
      // iteration order.
      if (v.map) {
        bool first = true;
        for (const auto& [key, value] : *v.map) {
          if (!first) out += ", ";
          first = false;
          out += fmt::format("{}: {}", base::quote(key), base::quote(value));
        }
      }
      return out + "})";
    }
  };
  return std::visit(Visitor{}, cell.value);
}

// Gives messages such as "column span_kind expected string, found Long(2)". Both column_array and
// TableColumns build their type errors here, so the row path and the walk path report the same
// text.
base::Error cell_type_error(std::string_view column, std::string_view expected, const Cell& cell) {
  return base::Error(fmt::format("column {} expected {}, found {}", column, expected, debug_string(cell)));
}

// ---------------------------------------------------------------------------
// Columns

namespace {

// Fills one builder from the rows' cells of `column`: the accepted variant
// appends its value, a missing cell a null, any other variant fails.
template <class Variant, class Builder, class Append>
base::Status fill(const std::vector<Row>& rows, std::string_view column, std::string_view expected,
                  Builder& builder, Append append) {
  builder.reserve(static_cast<int64_t>(rows.size()));
  // One hint shared by all rows, because rows of one table usually list their cells in the same
  // order.
  size_t hint = 0;
  for (const Row& row : rows) {
    const Cell* cell = row.find(column, hint);
    if (cell == nullptr) {
      builder.append_null();
    } else if (const Variant* v = std::get_if<Variant>(&cell->value)) {
      append(builder, *v);
    } else {
      // Stops at the first cell of the wrong variant; the partly filled builder is dropped along
      // with the error.
      return std::unexpected(cell_type_error(column, expected, *cell));
    }
  }
  return {};
}

// Builds a map<string,string> column. Its three shape checks and their messages match those in the
// TableColumns constructor, so both paths fail alike on the same schema.
base::Result<columnar::ArrayPtr> map_column(const std::vector<Row>& rows, const columnar::Field& field) {
  const auto& type = static_cast<const columnar::MapType&>(*field.type());
  const columnar::DataTypePtr& entries = type.entries_field()->type();
  if (entries->id() != columnar::TypeId::Struct) return base::failf("map {} entries are not a struct", field.name());
  if (entries->num_fields() != 2) return base::failf("map {} must have key and value fields", field.name());
  if (entries->field(0)->type()->id() != columnar::TypeId::Utf8 ||
      entries->field(1)->type()->id() != columnar::TypeId::Utf8) {
    return base::failf("unsupported Arrow type for {}: {}", field.name(), type.to_string());
  }
  // The schema's own map type keeps its entries, key and value fields.
  auto keys = std::make_unique<columnar::StringBuilder>();
  auto values = std::make_unique<columnar::StringBuilder>();
  // References are taken before ownership moves into the MapBuilder. Moving a unique_ptr does not
  // move the builder it points to, so these stay valid while builder lives and let the lambda
  // append entries directly to the children.
  columnar::StringBuilder& key_builder = *keys;
  columnar::StringBuilder& value_builder = *values;
  columnar::MapBuilder builder(field.type(), std::move(keys), std::move(values));
  VELUN_TRY(fill<Cell::Attributes>(rows, field.name(), "map<string,string>", builder,
                                   [&](columnar::MapBuilder& b, const Cell::Attributes& v) {
                                     // The row's map is opened before any entry. A cell with a
                                     // null map therefore becomes an empty map rather than a null;
                                     // only a missing cell gives a null.
                                     b.append();
                                     if (!v.map) return;
                                     for (const auto& [key, value] : *v.map) {
                                       key_builder.append(std::string_view(key));
                                       value_builder.append(std::string_view(value));
                                     }
                                   }));
  return builder.finish();
}

}  // namespace

// Picks one builder and one accepted cell variant from the field's Arrow type. The word passed to
// fill is the one type errors print, e.g. "long" for Int64.
base::Result<columnar::ArrayPtr> column_array(const std::vector<Row>& rows, const columnar::Field& field) {
  using columnar::TypeId;
  const std::string& name = field.name();
  switch (field.type()->id()) {
    case TypeId::Utf8: {
      columnar::StringBuilder builder;
      VELUN_TRY(fill<Cell::String>(rows, name, "string", builder,
                                   [](auto& b, const Cell::String& v) { b.append(std::string_view(v.value)); }));
      return builder.finish();
    }
    case TypeId::Int64: {
      columnar::Int64Builder builder;
      VELUN_TRY(fill<Cell::Long>(rows, name, "long", builder, [](auto& b, const Cell::Long& v) { b.append(v.value); }));
      return builder.finish();
    }
    case TypeId::Float64: {
      columnar::DoubleBuilder builder;
      VELUN_TRY(fill<Cell::Double>(rows, name, "double", builder,
                                   [](auto& b, const Cell::Double& v) { b.append(v.value); }));
      return builder.finish();
    }
    case TypeId::Boolean: {
      columnar::BooleanBuilder builder;
      VELUN_TRY(fill<Cell::Boolean>(rows, name, "boolean", builder,
                                    [](auto& b, const Cell::Boolean& v) { b.append(v.value); }));
      return builder.finish();
    }
    case TypeId::Timestamp: {
      // Only nanosecond timestamps are filled. Other units break out of the switch into the
      // unsupported-type error, e.g. "unsupported Arrow type for t: timestamp[us, tz=+00:00]".
      if (static_cast<const columnar::TimestampType&>(*field.type()).unit() != columnar::TimeUnit::Nano) break;
      // The builder carries the field's own type, zone included.
      columnar::TimestampBuilder builder(field.type());
      VELUN_TRY(fill<Cell::Timestamp>(rows, name, "timestamp_ns", builder,
                                      [](auto& b, const Cell::Timestamp& v) { b.append(v.nanos); }));
      return builder.finish();
    }
    case TypeId::Map:
      return map_column(rows, field);
    default:
      break;
  }
  return base::failf("unsupported Arrow type for {}: {}", name, field.type()->to_string());
}

// ---------------------------------------------------------------------------
// Batches

base::Result<columnar::RecordBatchPtr> rows_to_batch(std::string_view table, const std::vector<Row>& rows) {
  // An unknown table name fails inside otel_table_schema before any column is built.
  return rows_to_batch_of_schema(table, VELUN_TRY(otel_table_schema(table)), rows);
}

base::Result<columnar::RecordBatchPtr> rows_to_batch_of_schema(std::string_view table, const iceberg::Schema& schema,
                                                               const std::vector<Row>& rows) {
  // The library's text is the whole chain, e.g. "field x (7): Iceberg type variant has no Arrow form".
  auto arrow_schema = iceberg::schema_to_arrow(schema);
  // The {:#} form prints the library's whole error chain, not just its outermost message.
  if (!arrow_schema) return base::failf("Iceberg -> Arrow schema for {}: {:#}", table, arrow_schema.error());

  std::vector<columnar::ArrayPtr> columns;
  columns.reserve(static_cast<size_t>((*arrow_schema)->num_fields()));
  // Columns are built in schema order, so the arrays line up with the schema field for field. With
  // no rows every column has zero length.
  for (const columnar::FieldPtr& field : (*arrow_schema)->fields()) {
    columnar::ArrayPtr column = VELUN_TRY(column_array(rows, *field));
    // The required check follows the build, so a wrong variant anywhere in the column is reported
    // before missing cells. The message counts nulls against all rows, e.g. "1 of 3 rows are
    // missing it".
    if (!field->nullable() && column->null_count() > 0) {
      return base::failf("{} column {} is required but {} of {} rows are missing it", table, field->name(),
                         column->null_count(), rows.size());
    }
    columns.push_back(std::move(column));
  }
  auto batch = columnar::RecordBatch::make(*arrow_schema, std::move(columns));
  if (!batch) return base::failf("assemble {} batch: {:#}", table, batch.error());
  return batch;
}

// ---------------------------------------------------------------------------
// Columns built as the walk goes

struct TableColumns::Column {
  const columnar::Field* field;
  std::string_view name;
  // The caller's constant of the same name, once seen: found by its address.
  std::string_view alias;
  columnar::TypeId id;
  // Null when the field's type has no builder here; error is then set, and no setter or finish
  // touches the builder.
  std::unique_ptr<columnar::ArrayBuilder> builder;
  // Map columns: the entries' key and value builders, owned by `builder`.
  columnar::StringBuilder* keys = nullptr;
  columnar::StringBuilder* values = nullptr;
  // What column_array would fail with: an unsupported type (before any row)
  // or the first cell of the wrong variant.
  std::optional<base::Error> error;
};

namespace {

// The expected-type word of a column kind, as column_array uses it.
std::string_view expected_word(columnar::TypeId id) {
  // The default arm is reached only by Map: a column of any other type has an error set before put
  // or put_run compare kinds.
  switch (id) {
    case columnar::TypeId::Utf8: return "string";
    case columnar::TypeId::Int64: return "long";
    case columnar::TypeId::Float64: return "double";
    case columnar::TypeId::Boolean: return "boolean";
    case columnar::TypeId::Timestamp: return "timestamp_ns";
    default: return "map<string,string>";
  }
}

base::Result<columnar::SchemaPtr> make_arrow_schema(std::string_view table) {
  const iceberg::Schema schema = VELUN_TRY(otel_table_schema(table));
  auto arrow_schema = iceberg::schema_to_arrow(schema);
  if (!arrow_schema) return base::failf("Iceberg -> Arrow schema for {}: {:#}", table, arrow_schema.error());
  return std::move(*arrow_schema);
}

// The Arrow schema of a table, made once for each OTEL table: a small
// request would otherwise spend much of its time building schemas.
base::Result<columnar::SchemaPtr> arrow_schema_of(std::string_view table) {
  // Built on the first call. A function-local static is initialised once even with concurrent
  // callers. Failed schemas are cached too, so such a table fails the same way each time; names
  // outside OTEL_TABLES are built anew on every call.
  static const std::map<std::string, base::Result<columnar::SchemaPtr>, std::less<>> kSchemas = [] {
    std::map<std::string, base::Result<columnar::SchemaPtr>, std::less<>> schemas;
    for (std::string_view name : OTEL_TABLES) schemas.emplace(name, make_arrow_schema(name));
    return schemas;
  }();
  if (auto found = kSchemas.find(table); found != kSchemas.end()) return found->second;
  return make_arrow_schema(table);
}

// The columns TableColumns::common fills, in the order of run_slots_.
constexpr std::array<std::string_view, 15> kRunColumns = {
    col::tenant_id,       col::ingest_time,         col::service_name,
    col::deployment_environment,                    col::provider_name,
    col::agent_framework, col::resource_schema_url, col::resource_dropped_attributes_count,
    col::resource_attributes,                       col::scope_name,
    col::scope_version,   col::scope_schema_url,    col::scope_dropped_attributes_count,
    col::scope_attributes,                          col::agent_id};

}  // namespace

// Creates every column's builder up front from the table's Arrow schema. If the schema cannot be
// made, its error is kept for finish and columns_ stays empty, so every setter finds no column and
// does nothing.
TableColumns::TableColumns(std::string_view table) : table_(table) {
  auto arrow_schema = arrow_schema_of(table);
  if (!arrow_schema) {
    schema_error_ = std::move(arrow_schema).error();
    return;
  }
  schema_ = std::move(*arrow_schema);
  columns_.reserve(static_cast<size_t>(schema_->num_fields()));
  for (const columnar::FieldPtr& field : schema_->fields()) {
    // Columns stay in schema order, so a column's index is also its bit in set_ and run_columns_.
    Column column{field.get(), field->name(), {}, field->type()->id(), nullptr, nullptr, nullptr, std::nullopt};
    switch (column.id) {
      case columnar::TypeId::Utf8: column.builder = std::make_unique<columnar::StringBuilder>(); break;
      case columnar::TypeId::Int64: column.builder = std::make_unique<columnar::Int64Builder>(); break;
      case columnar::TypeId::Float64: column.builder = std::make_unique<columnar::DoubleBuilder>(); break;
      case columnar::TypeId::Boolean: column.builder = std::make_unique<columnar::BooleanBuilder>(); break;
      case columnar::TypeId::Timestamp:
        // A timestamp of any other unit gets no builder and so falls to the unsupported-type error
        // below.
        if (static_cast<const columnar::TimestampType&>(*field->type()).unit() == columnar::TimeUnit::Nano) {
          column.builder = std::make_unique<columnar::TimestampBuilder>(field->type());
        }
        break;
      case columnar::TypeId::Map: {
        const auto& type = static_cast<const columnar::MapType&>(*field->type());
        const columnar::DataTypePtr& entries = type.entries_field()->type();
        // Same checks and messages as map_column, so this path and column_array reject the same
        // map shapes.
        if (entries->id() != columnar::TypeId::Struct) {
          column.error = base::Error(fmt::format("map {} entries are not a struct", field->name()));
        } else if (entries->num_fields() != 2) {
          column.error = base::Error(fmt::format("map {} must have key and value fields", field->name()));
        } else if (entries->field(0)->type()->id() == columnar::TypeId::Utf8 &&
                   entries->field(1)->type()->id() == columnar::TypeId::Utf8) {
          auto keys = std::make_unique<columnar::StringBuilder>();
          auto values = std::make_unique<columnar::StringBuilder>();
          // Raw pointers are kept before the builders move into the MapBuilder, which then owns
          // them; put and put_run append entries through them.
          column.keys = keys.get();
          column.values = values.get();
          column.builder = std::make_unique<columnar::MapBuilder>(field->type(), std::move(keys), std::move(values));
        }
        break;
      }
      default:
        break;
    }
    // Every column without a builder carries an error, which is what lets the setters and finish
    // test error before using builder.
    if (!column.builder && !column.error) {
      column.error =
          base::Error(fmt::format("unsupported Arrow type for {}: {}", field->name(), field->type()->to_string()));
    }
    columns_.push_back(std::move(column));
  }
  // For each run column, its index in columns_, or columns_.size() when the table lacks it, so
  // put_run can skip it. run_columns_ marks the columns end_run writes, so end_row does not pad
  // them with nulls.
  for (std::string_view name : kRunColumns) {
    size_t index = 0;
    while (index < columns_.size() && columns_[index].name != name) ++index;
    run_slots_.push_back(index);
    if (index < columns_.size()) run_columns_ |= uint64_t{1} << index;
  }
}

// Looks a column up by the address of the caller's name: a shared constant such as col::event_time
// has a fixed pointer and length, which identify the column with no text comparison. It tries
// hint_ first, then the by_address_ slot, then a scan by text.
TableColumns::Column* TableColumns::column(std::string_view name) {
  auto is_alias = [&](const Column& c) { return c.alias.data() == name.data() && c.alias.size() == name.size(); };
  // Rows of one table set their columns in one order: the column after the
  // last one set is almost always the next.
  if (hint_ < columns_.size() && is_alias(columns_[hint_])) return &columns_[hint_++];
  // by_address_ hashes the pointer, with its low two bits dropped, to a stored column index. A
  // collision just overwrites the slot and costs a later rescan; a stale or unset slot is checked
  // against size and alias before use.
  uint8_t& slot = by_address_[(reinterpret_cast<uintptr_t>(name.data()) >> 2) % by_address_.size()];
  size_t index = slot;
  if (index >= columns_.size() || !is_alias(columns_[index])) {
    index = 0;
    while (index < columns_.size() && columns_[index].name != name) ++index;
    // A name the schema lacks gives null, and the caller's value is dropped without error.
    if (index == columns_.size()) return nullptr;
    // Remembering this view makes later calls with the same constant hit. Another view with equal
    // text replaces it, so the earlier constant then takes the scan path again.
    columns_[index].alias = name;
    slot = static_cast<uint8_t>(index);
  }
  // The next lookup tries the column after this one, e.g. a hit at index 4 sets hint_ to 5.
  hint_ = index + 1;
  return &columns_[index];
}

template <class Value, class MakeCell>
void TableColumns::put(std::string_view name, columnar::TypeId id, Value value, MakeCell make_cell) {
  // Each call appends one value to the column, so a column is set at most once between end_row
  // calls or its length runs ahead of the others.
  Column* c = column(name);
  if (c == nullptr) return;
  const size_t index = static_cast<size_t>(c - columns_.data());
  // The bit is set even when the column has failed, so end_row adds no null for it; the recorded
  // error makes finish fail anyway.
  set_ |= uint64_t{1} << index;
  if (c->error) return;
  if (c->id != id) {
    // make_cell builds a Cell only on this error path, so the common path allocates nothing. Only
    // the first error is kept, because later calls return at the error check above.
    c->error = cell_type_error(c->name, expected_word(c->id), make_cell(value));
    return;
  }
  if constexpr (std::is_same_v<Value, std::string_view>) {
    static_cast<columnar::StringBuilder&>(*c->builder).append(value);
  } else if constexpr (std::is_same_v<Value, const SharedAttributes*>) {
    static_cast<columnar::MapBuilder&>(*c->builder).append();
    // A null shared map still yields an empty map entry, not a null.
    if (*value == nullptr) return;
    for (const auto& [key, text] : **value) {
      c->keys->append(std::string_view(key));
      c->values->append(std::string_view(text));
    }
  } else if constexpr (std::is_same_v<Value, const AttributeList*>) {
    static_cast<columnar::MapBuilder&>(*c->builder).append();
    for (const auto& [key, text] : value->entries()) {
      c->keys->append(key);
      c->values->append(text);
    }
  } else if constexpr (std::is_same_v<Value, bool>) {
    static_cast<columnar::BooleanBuilder&>(*c->builder).append(value);
  } else if constexpr (std::is_same_v<Value, double>) {
    static_cast<columnar::DoubleBuilder&>(*c->builder).append(value);
  } else if (id == columnar::TypeId::Timestamp) {
    static_cast<columnar::TimestampBuilder&>(*c->builder).append(value);
  } else {
    static_cast<columnar::Int64Builder&>(*c->builder).append(value);
  }
}

void TableColumns::text(std::string_view column, std::string_view value) {
  // Each lambda turns the value back into the Cell that column_array would have seen, only to
  // print it in a type error.
  put(column, columnar::TypeId::Utf8, value, [](std::string_view v) { return Cell(Cell::String{std::string(v)}); });
}
void TableColumns::integer(std::string_view column, int64_t value) {
  put(column, columnar::TypeId::Int64, value, [](int64_t v) { return Cell(Cell::Long{v}); });
}
void TableColumns::real(std::string_view column, double value) {
  put(column, columnar::TypeId::Float64, value, [](double v) { return Cell(Cell::Double{v}); });
}
void TableColumns::boolean(std::string_view column, bool value) {
  put(column, columnar::TypeId::Boolean, value, [](bool v) { return Cell(Cell::Boolean{v}); });
}
void TableColumns::timestamp(std::string_view column, int64_t nanos) {
  put(column, columnar::TypeId::Timestamp, nanos, [](int64_t v) { return Cell(Cell::Timestamp{v}); });
}
void TableColumns::attributes(std::string_view column, const SharedAttributes& map) {
  put(column, columnar::TypeId::Map, &map, [](const SharedAttributes* v) { return Cell(Cell::Attributes{*v}); });
}

void TableColumns::attributes(std::string_view column, const AttributeList& list) {
  put(column, columnar::TypeId::Map, &list, [](const AttributeList* v) {
    // The list becomes a map only when a type error needs it printed.
    return Cell(Cell::Attributes{std::make_shared<const AttributeMap>(v->to_map())});
  });
}

template <class Value, class MakeCell>
void TableColumns::put_run(size_t slot, columnar::TypeId id, const std::optional<Value>& value, MakeCell make_cell) {
  // Writes one run's value into all run_.rows rows of one column at once. An index equal to
  // columns_.size() means this table has no such column.
  const size_t index = run_slots_[slot];
  if (index == columns_.size()) return;
  Column& c = columns_[index];
  if (c.error) return;
  const int64_t n = run_.rows;
  if (!value) {
    // A value absent for the run gives n nulls.
    if (c.builder) c.builder->append_nulls(n);
    return;
  }
  if (c.id != id) {
    c.error = cell_type_error(c.name, expected_word(c.id), make_cell(*value));
    return;
  }
  if constexpr (std::is_same_v<Value, std::string_view>) {
    static_cast<columnar::StringBuilder&>(*c.builder).append_repeated(std::span(&*value, 1), n);
  } else if constexpr (std::is_same_v<Value, SharedAttributes>) {
    const AttributeMap* map = value->get();
    // A null map pointer gives n empty maps. For 3 rows and the map {a:1, b:2}, append_rows(3, 2)
    // opens three maps of two entries, and the key and text lists a,b and 1,2 follow three times.
    const int64_t entries = map ? static_cast<int64_t>(map->size()) : 0;
    static_cast<columnar::MapBuilder&>(*c.builder).append_rows(n, entries);
    if (entries == 0) return;
    std::vector<std::string_view> keys;
    std::vector<std::string_view> texts;
    for (const auto& [key, text] : *map) {
      keys.push_back(key);
      texts.push_back(text);
    }
    c.keys->append_repeated(keys, n);
    c.values->append_repeated(texts, n);
  } else if (id == columnar::TypeId::Timestamp) {
    static_cast<columnar::TimestampBuilder&>(*c.builder).append_repeated(*value, n);
  } else {
    static_cast<columnar::Int64Builder&>(*c.builder).append_repeated(*value, n);
  }
}

// Writes the pending run's shared values into every run column, then empties the run. It does
// nothing with no pending rows, so both common and finish can call it.
void TableColumns::end_run() {
  if (run_.rows == 0) return;
  using columnar::TypeId;
  auto text = [](std::string_view v) { return Cell(Cell::String{std::string(v)}); };
  auto view = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  auto timestamp = [](int64_t v) { return Cell(Cell::Timestamp{v}); };
  auto integer = [](int64_t v) { return Cell(Cell::Long{v}); };
  auto map = [](const SharedAttributes& v) { return Cell(Cell::Attributes{v}); };
  const ResourceContext& r = run_.resource;
  const ScopeContext& s = run_.scope;
  // Slot numbers are positions in kRunColumns, so the two lists must keep the same order.
  // tenant_id, ingest_time and agent_id are always given and both maps are always present,
  // possibly empty, so only the optional strings and counts become nulls.
  put_run(0, TypeId::Utf8, std::optional<std::string_view>(r.tenant_id), text);
  put_run(1, TypeId::Timestamp, std::optional<int64_t>(run_.ingest_time), timestamp);
  put_run(2, TypeId::Utf8, view(r.service_name), text);
  put_run(3, TypeId::Utf8, view(r.deployment_environment), text);
  put_run(4, TypeId::Utf8, view(r.provider_name), text);
  put_run(5, TypeId::Utf8, view(r.agent_framework), text);
  put_run(6, TypeId::Utf8, view(r.schema_url), text);
  put_run(7, TypeId::Int64, r.dropped_attributes_count, integer);
  put_run(8, TypeId::Map, std::optional<SharedAttributes>(r.attributes), map);
  put_run(9, TypeId::Utf8, view(s.name), text);
  put_run(10, TypeId::Utf8, view(s.version), text);
  put_run(11, TypeId::Utf8, view(s.schema_url), text);
  put_run(12, TypeId::Int64, s.dropped_attributes_count, integer);
  put_run(13, TypeId::Map, std::optional<SharedAttributes>(s.attributes), map);
  put_run(14, TypeId::Utf8, std::optional<std::string_view>(r.agent_id), text);
  run_.rows = 0;
}

void TableColumns::common(const RecordContext& context) {
  // Extends the current run when both attribute objects are the same non-null pointers and the
  // ingest time matches. Only these are compared, so two contexts sharing the pointers form one
  // run even if their other fields differ. A null attributes pointer always starts a new run.
  const bool same_run = run_.rows > 0 && context.resource.attributes && context.scope.attributes &&
                        context.resource.attributes == run_.resource.attributes &&
                        context.scope.attributes == run_.scope.attributes && context.ingest_time == run_.ingest_time;
  if (!same_run) {
    // The previous run is flushed before run_ is overwritten, or its rows would lose their
    // resource and scope values.
    end_run();
    run_.resource = context.resource;
    run_.scope = context.scope;
    run_.ingest_time = context.ingest_time;
  }
  // The row joins the run now; its run-column values are written later, by end_run.
  ++run_.rows;
}

// Ends a row by appending a null to every column neither set by a setter nor filled by the run, so
// all columns keep one entry per row. With five columns, set_ 0b00101 and run_columns_ 0b10000
// leave 0b01010: columns 1 and 3 get nulls.
void TableColumns::end_row() {
  // Only the columns left unset, one bit at a time.
  const uint64_t all = columns_.size() >= 64 ? ~uint64_t{0} : (uint64_t{1} << columns_.size()) - 1;
  for (uint64_t unset = all & ~(set_ | run_columns_); unset != 0; unset &= unset - 1) {
    Column& c = columns_[static_cast<size_t>(std::countr_zero(unset))];
    if (c.builder) c.builder->append_null();
  }
  set_ = 0;
  // The next row's first lookup then tries column 0.
  hint_ = 0;
  ++rows_;
}

// Reports the schema error first, then flushes the pending run, then finishes columns in schema
// order. The first column error or missing required value ends it. Each builder is released after
// use, so finish is called once; rows_, counted by end_row, is the row total in the message.
base::Result<columnar::RecordBatchPtr> TableColumns::finish() {
  if (schema_error_) return base::fail(*schema_error_);
  end_run();
  std::vector<columnar::ArrayPtr> arrays;
  arrays.reserve(columns_.size());
  for (Column& c : columns_) {
    if (c.error) return base::fail(*c.error);
    // Every column reaching this line has a builder, since a column without one carries an error.
    columnar::ArrayPtr array = VELUN_TRY(c.builder->finish());
    if (!c.field->nullable() && array->null_count() > 0) {
      return base::failf("{} column {} is required but {} of {} rows are missing it", table_, c.name,
                         array->null_count(), rows_);
    }
    // Frees the builder's memory as soon as its array exists.
    c.builder.reset();
    arrays.push_back(std::move(array));
  }
  auto batch = columnar::RecordBatch::make(schema_, std::move(arrays));
  if (!batch) return base::failf("assemble {} batch: {:#}", table_, batch.error());
  return batch;
}

ColumnsOut::ColumnsOut() = default;
ColumnsOut::~ColumnsOut() = default;

// Starts a row: picks the TableColumns of the record's agent and table, creating it on first use,
// registers the context, and sets event_time and session_id when given. The caller still sets the
// row's other columns and calls end_row.
void ColumnsOut::begin(const RecordContext& context, std::string_view table, std::optional<int64_t> event_time,
                       const std::optional<std::string>& session_id) {
  const ResourceContext& resource = context.resource;
  // Rows come in runs of one agent and table.
  if (table_ == nullptr || table != last_table_ || resource.agent_id != last_agent_) {
    auto agent = tables_.find(resource.agent_id);
    if (agent == tables_.end()) agent = tables_.emplace(resource.agent_id, decltype(agent->second)()).first;
    auto found = agent->second.find(table);
    if (found == agent->second.end()) {
      found = agent->second.emplace(std::string(table), std::make_unique<TableColumns>(table)).first;
    }
    table_ = found->second.get();
    last_agent_ = agent->first;
    last_table_ = found->first;
  }

  TableColumns& t = *table_;
  t.common(context);
  if (event_time) t.timestamp(col::event_time, *event_time);
  if (session_id) t.text(col::session_id, *session_id);
}

// Consumes the object. Batches follow the order in which tables_ iterates, and the first table
// that fails fails the whole call. Each TableColumns is freed right after its batch is made.
base::Result<RoutedBatches> ColumnsOut::finish() && {
  RoutedBatches batches;
  for (auto& [agent, tables] : tables_) {
    TableBatches& agent_batches = batches[agent];
    for (auto& [table, columns] : tables) {
      agent_batches.emplace(table, VELUN_TRY(columns->finish()));
      columns.reset();
    }
  }
  return batches;
}

// Turns routed row lists into routed batches of the same agents and tables. The first table that
// fails fails the whole call, as the tests show.
base::Result<RoutedBatches> rows_to_batches(RoutedRows rows) {
  RoutedBatches batches;
  for (auto& [agent, tables] : rows) {
    TableBatches& agent_batches = batches[agent];
    for (auto& [table, table_rows] : tables) {
      agent_batches.emplace(table, VELUN_TRY(rows_to_batch(table, table_rows)));
      // Swapping with an empty vector frees this table's rows right after its batch is made,
      // lowering peak memory.
      std::vector<Row>().swap(table_rows);
    }
  }
  return batches;
}

}  // namespace velun
