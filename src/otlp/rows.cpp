// The walk of an OTLP/JSON export request: resource and scope contexts, the
// common columns of every row, and routing rows by agent and table.
#include <algorithm>
#include <utility>

#include "base/console.h"
#include "sink/payload.h"
#include "src/otlp/otlp.h"
#include "src/otlp/internal.h"
#include "src/otlp/walk.h"

namespace velun {

// Looks the key up and treats a present but empty value the same as a missing one, so callers
// never get an empty string back; the found value is copied into the result.
std::optional<std::string> non_empty_attribute(const AttributeMap& attrs, std::string_view key) {
  const std::string* value = attrs.find(key);
  if (value == nullptr || value->empty()) return std::nullopt;
  return *value;
}

// Turns an optional view into an owned string and keeps nullopt as nullopt, so the result no
// longer depends on the text it was read from.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The first column is the JSON key of the metric's data arm and the second is the metric_type text
// written for it, so exponentialHistogram becomes exponential_histogram. Sum, histogram and
// exponentialHistogram set the first flag, only sum sets the second, and only gauge and sum set
// the third. These are the same arms that get aggregation_temporality, is_monotonic and a numeric
// value in the tests.
const std::array<MetricArm, 5> kMetricArms = {{
    {"gauge", "gauge", false, false, true},
    {"sum", "sum", true, true, true},
    {"histogram", "histogram", true, false, false},
    {"exponentialHistogram", "exponential_histogram", true, false, false},
    {"summary", "summary", false, false, false},
}};

// Quotes the metric name for warnings and uses <unnamed> when the metric has no name; quoting
// escapes characters such as a quote inside the name.
std::string metric_label(std::optional<std::string_view> name) { return base::quote(name.value_or("<unnamed>")); }

namespace {
// These hold the innermost live RowBudget and HeldWarnings of the current thread, or null when
// none is live. Each object installs itself on construction and puts back the one it replaced on
// destruction, so scopes nest, and one thread's scopes never affect another thread's walk.
thread_local HeldWarnings* held_warnings = nullptr;
thread_local RowBudget* row_budget = nullptr;
}  // namespace

// Saves the budget that was current, possibly null, in outer_ and makes this one current. The
// destructor restores it, so budgets must end in the reverse order of their creation, which
// automatic objects do.
RowBudget::RowBudget(uint64_t rows) : rows_(rows), outer_(std::exchange(row_budget, this)) {}
RowBudget::~RowBudget() { row_budget = outer_; }

// Takes the number of rows already produced, before one more is added. With a budget of 3, the
// calls with 0, 1 and 2 pass and the fourth call, with 3, fails, carrying RowBudgetExceeded{3} as
// its payload. When the thread has no budget, every row is allowed.
base::Status room_for_row(uint64_t rows_so_far) {
  if (row_budget == nullptr || rows_so_far < row_budget->rows_) return {};
  return std::unexpected(base::Error::with_payload(
      RowBudgetExceeded{row_budget->rows_}, fmt::format("OTLP payload yields more than {} rows", row_budget->rows_)));
}

// Works like RowBudget: it becomes the thread's current holder and restores the previous one when
// destroyed, so a warning goes to the innermost live holder.
HeldWarnings::HeldWarnings() : outer_(std::exchange(held_warnings, this)) {}
HeldWarnings::~HeldWarnings() { held_warnings = outer_; }

// Prefixes the message with "warning: ". The line is either kept in the thread's innermost
// HeldWarnings for its owner, or written straight to stderr when none is live.
void print_warning(std::string_view message) {
  std::string line = fmt::format("warning: {}", message);
  if (held_warnings != nullptr) {
    held_warnings->lines_.push_back(std::move(line));
  } else {
    // One write per line so that concurrent walks do not interleave.
    base::write_stderr_line(line);
  }
}

// Wraps the nlohmann document in a view for the shared walk, which also reads simdjson documents.
// The agent pointer may be null; when it is set, the tests show that it replaces the resource's
// velun.agent.id attribute.
base::Result<ResourceContext> ResourceContext::from_block(const Json& block, std::string_view default_tenant,
                                                          const AgentId* agent) {
  return walk::resource_context(NlohmannView(block), default_tenant, agent);
}

base::Result<ScopeContext> ScopeContext::from_block(const Json& block) {
  return walk::scope_context(NlohmannView(block));
}

// Returns the first non-empty value of the key, searching the record, then the scope, then the
// resource, so an empty record value falls through to the scope. A missing or empty key yields
// nullopt without any lookup.
std::optional<std::string> session_id_in_scope(const AttributeMap& record, const AttributeMap& scope,
                                               const AttributeMap& resource,
                                               std::optional<std::string_view> key) {
  if (!key || key->empty()) return std::nullopt;
  for (const AttributeMap* attrs : {&record, &scope, &resource}) {
    if (auto value = non_empty_attribute(*attrs, *key)) return value;
  }
  return std::nullopt;
}

// Runs the same search for a record whose attributes are an AttributeList. The list is checked
// here; when it has no non-empty value, the map overload runs with an empty record map, so only
// the scope and the resource are searched.
std::optional<std::string> session_id_in_scope(const AttributeList& record, const AttributeMap& scope,
                                               const AttributeMap& resource,
                                               std::optional<std::string_view> key) {
  if (!key || key->empty()) return std::nullopt;
  if (const std::string_view* value = record.find(*key); value != nullptr && !value->empty()) {
    return std::string(*value);
  }
  return session_id_in_scope(AttributeMap(), scope, resource, key);
}

// Builds the columns that every row shares. tenant_id, ingest_time and agent_id are always set.
// event_time and each optional resource or scope field are set only when present, so a missing
// value leaves its column out of the row rather than writing a cell for it.
Row common_row(const ResourceContext& resource, const ScopeContext& scope, std::optional<int64_t> event_time,
               int64_t ingest_time, std::optional<std::string> session_id) {
  Row row;
  // Reserves space up front; the shared columns inserted here number 17, which leaves the rest of
  // the 40 for the record's own columns.
  row.reserve(40);
  auto put_text = [&row](std::string_view column, const std::optional<std::string>& text) {
    if (text) row.insert(column, Cell::String{*text});
  };
  auto put_long = [&row](std::string_view column, std::optional<int64_t> value) {
    if (value) row.insert(column, Cell::Long{*value});
  };
  row.insert(col::tenant_id, Cell::String{resource.tenant_id});
  if (event_time) row.insert(col::event_time, Cell::Timestamp{*event_time});
  row.insert(col::ingest_time, Cell::Timestamp{ingest_time});
  put_text(col::service_name, resource.service_name);
  put_text(col::deployment_environment, resource.deployment_environment);
  put_text(col::provider_name, resource.provider_name);
  put_text(col::agent_framework, resource.agent_framework);
  put_text(col::resource_schema_url, resource.schema_url);
  put_long(col::resource_dropped_attributes_count, resource.dropped_attributes_count);
  put_attributes(row, col::resource_attributes, resource.attributes);
  put_text(col::scope_name, scope.name);
  put_text(col::scope_version, scope.version);
  put_text(col::scope_schema_url, scope.schema_url);
  put_long(col::scope_dropped_attributes_count, scope.dropped_attributes_count);
  put_attributes(row, col::scope_attributes, scope.attributes);
  // Moves the id in, since the caller handed over its own copy by value.
  if (session_id) row.insert(col::session_id, Cell::String{std::move(*session_id)});
  row.insert(col::agent_id, Cell::String{resource.agent_id});
  return row;
}

// Moves the shared map into the cell instead of copying it; the tests show that all rows of one
// block hold the same map object.
void put_attributes(Row& row, std::string_view column, SharedAttributes map) {
  row.insert(column, Cell::Attributes{std::move(map)});
}

// Finds or creates the agent's set of tables, then the table's list, then appends. Rows of one
// agent and table therefore keep the order in which they were pushed, whichever blocks they came
// from.
void push_row(RoutedRows& rows, std::string_view agent_id, std::string_view table, Row row) {
  auto agent = rows.find(agent_id);
  if (agent == rows.end()) agent = rows.emplace(std::string(agent_id), TableRows()).first;
  auto list = agent->second.find(table);
  if (list == agent->second.end()) list = agent->second.emplace(std::string(table), std::vector<Row>()).first;
  list->second.push_back(std::move(row));
}

// Starts row_ from the record's shared columns and records the agent and table the row will be
// routed to.
void RowsOut::begin(const RecordContext& context, std::string_view table, std::optional<int64_t> event_time,
                    const std::optional<std::string>& session_id) {
  row_ = common_row(context.resource, context.scope, event_time, context.ingest_time, session_id);
  agent_ = context.resource.agent_id;
  table_ = table;
}

// Runs the walk into RowsOut, which groups rows by agent and then by table. Any walk error is
// returned in place of the rows.
base::Result<RoutedRows> parse_otlp_rows(const Json& root, std::string_view default_tenant, int64_t ingest_time,
                                         std::optional<std::string_view> session_key,
                                         const std::optional<AgentId>& agent) {
  RowsOut out;
  VELUN_TRY(walk::push_rows(out, NlohmannView(root), default_tenant, ingest_time, session_key, agent));
  return std::move(out).take();
}

// Runs the same walk into ColumnsOut, whose finish() yields RoutedBatches instead of rows.
base::Result<RoutedBatches> parse_otlp_routed(const Json& root, std::string_view default_tenant,
                                              int64_t ingest_time, std::optional<std::string_view> session_key,
                                              const std::optional<AgentId>& agent) {
  ColumnsOut out;
  VELUN_TRY(walk::push_rows(out, NlohmannView(root), default_tenant, ingest_time, session_key, agent));
  return std::move(out).finish();
}

// Parsing in place reads padding bytes past the end of the text, so the spare bytes kept after a
// received body must cover simdjson's padding.
static_assert(sink::kBodySpareBytes >= simdjson::SIMDJSON_PADDING, "a received body must be parsable in place");

// Returns nullopt when simdjson does not take the text, because it is empty or not valid JSON;
// otherwise it returns the walk's result. A walk error comes back as a failed Result, not as
// nullopt, so a caller can tell the two cases apart. readable_after counts the readable bytes that
// follow the text.
std::optional<base::Result<RoutedBatches>> parse_otlp_routed_simdjson_with(
    simdjson::dom::parser& parser, std::string_view text, std::string_view default_tenant, int64_t ingest_time,
    std::optional<std::string_view> session_key, const std::optional<AgentId>& agent, size_t readable_after) {
  // simdjson refuses an empty text too, but only after copying it from its
  // data pointer, which an empty body leaves null.
  if (text.empty()) return std::nullopt;
  // simdjson reads up to SIMDJSON_PADDING bytes past the text, whatever they
  // hold; a text with that many readable bytes after it is read where it
  // lies, any other is first copied into a padded buffer of the parser's.
  const bool copy = readable_after < simdjson::SIMDJSON_PADDING;
  simdjson::dom::element root;
  // get(root) both fills root and reports the parse error; any error code becomes nullopt.
  if (parser.parse(text.data(), text.size(), copy).get(root) != simdjson::SUCCESS) return std::nullopt;
  ColumnsOut out;
  // Moves the walk's error into a failed Result, keeping its message chain and payload.
  if (base::Status pushed = walk::push_rows(out, SimdjsonView(root), default_tenant, ingest_time, session_key, agent);
      !pushed) {
    return base::fail(std::move(pushed).error());
  }
  return std::move(out).finish();
}

std::optional<base::Result<RoutedBatches>> parse_otlp_routed_simdjson(std::string_view text,
                                                                      std::string_view default_tenant,
                                                                      int64_t ingest_time,
                                                                      std::optional<std::string_view> session_key,
                                                                      const std::optional<AgentId>& agent,
                                                                      size_t readable_after) {
  // A parser per thread, kept between requests: a fresh one faults in its
  // tape and string buffers anew, which costs more than the parse itself. One
  // grown past kKeptCapacity for a rare large request is let go after it.
  static constexpr size_t kKeptCapacity = size_t{32} << 20;
  // Gives each thread its own parser, reused from call to call, so no parser is ever shared
  // between threads.
  thread_local simdjson::dom::parser parser;
  // Its destructor runs when this function returns, after the parse and walk have produced the
  // result. It swaps a parser grown past 32 MiB (32 << 20 bytes) for a fresh, empty one.
  struct LetGoLarge {
    ~LetGoLarge() {
      if (parser.capacity() > kKeptCapacity) parser = simdjson::dom::parser();
    }
  } let_go_large;
  return parse_otlp_routed_simdjson_with(parser, text, default_tenant, ingest_time, session_key, agent,
                                         readable_after);
}

}  // namespace velun
