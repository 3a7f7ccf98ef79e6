/*
 * Builds the Iceberg schemas of the seven agent tables, validates agent ids, and guards JSON texts
 * before parsing. Schemas come from SchemaFields, which hands out field ids in the order columns
 * are added. common_fields lays down the shared leading columns, and table_columns lists each OTEL
 * table's extra columns, where a null type pointer stands for an attribute map. AgentId::try_from
 * checks every byte, both edges and the reserved names before agent_namespace turns the text into
 * a namespace name. JSON text passes check_one_json_text before nlohmann parses it, and the
 * reader's tag prefix is stripped from its error message.
 */
#include "src/zuk/zuk.h"

#include <algorithm>

#include "base/text.h"

namespace velun {

// ---------------------------------------------------------------------------
// Table names

std::optional<std::string_view> table_name_text(std::string_view name) {
  // otel_quarantine is not in OTEL_TABLES, so it is matched on its own. Returning the constant
  // rather than `name` yields a view with static storage that outlives the caller's string.
  if (name == OTEL_QUARANTINE) return OTEL_QUARANTINE;
  // `*known` points into the constant array, so the view returned below never refers to the
  // argument's buffer.
  const auto known = std::find(OTEL_TABLES.begin(), OTEL_TABLES.end(), name);
  if (known == OTEL_TABLES.end()) return std::nullopt;
  return *known;
}

// ---------------------------------------------------------------------------
// Column model

SchemaFields& SchemaFields::required(std::string name, iceberg::TypePtr type) {
  // The field takes the current counter, then the counter advances. Because ids follow call order,
  // reordering or inserting a call renumbers every later field.
  fields_.push_back(iceberg::NestedField::make_required(next_id_, std::move(name), std::move(type)));
  next_id_ += 1;
  return *this;
}

SchemaFields& SchemaFields::optional(std::string name, iceberg::TypePtr type) {
  fields_.push_back(iceberg::NestedField::make_optional(next_id_, std::move(name), std::move(type)));
  next_id_ += 1;
  return *this;
}

SchemaFields& SchemaFields::attributes(std::string name) {
  // Worked example: with next_id_ at 10, the map column gets 10, its key 11 and its value 12, and
  // next_id_ becomes 13.
  iceberg::TypePtr map = iceberg::map_type(iceberg::NestedField::make_required(next_id_ + 1, "key", iceberg::string_type()),
                                           iceberg::NestedField::make_optional(next_id_ + 2, "value", iceberg::string_type()));
  fields_.push_back(iceberg::NestedField::make_optional(next_id_, std::move(name), std::move(map)));
  next_id_ += 3;
  return *this;
}

// Copies fields_ into the builder and leaves this object unchanged, so build can be called again
// or after more columns are added.
base::Result<iceberg::Schema> SchemaFields::build() const {
  return iceberg::Schema::builder().with_schema_id(0).with_fields(fields_).build();
}

namespace {

// Ids 1 to 21, shared by the six OTEL tables.
SchemaFields common_fields() {
  using namespace iceberg;
  SchemaFields f;
  // Call order fixes the ids. resource_attributes takes 10–12, scope_attributes takes 17–19, and
  // agent_id ends at 21, so every table's own columns start at id 22.
  f.required(std::string(col::tenant_id), string_type())
      .optional(std::string(col::event_time), timestamptz_ns_type())
      .required(std::string(col::ingest_time), timestamptz_ns_type())
      .optional(std::string(col::service_name), string_type())
      .optional(std::string(col::deployment_environment), string_type())
      .optional(std::string(col::provider_name), string_type())
      .optional(std::string(col::agent_framework), string_type())
      .optional(std::string(col::resource_schema_url), string_type())
      .optional(std::string(col::resource_dropped_attributes_count), long_type())
      .attributes(std::string(col::resource_attributes))
      .optional(std::string(col::scope_name), string_type())
      .optional(std::string(col::scope_version), string_type())
      .optional(std::string(col::scope_schema_url), string_type())
      .optional(std::string(col::scope_dropped_attributes_count), long_type())
      .attributes(std::string(col::scope_attributes))
      .optional(std::string(col::session_id), string_type())
      .required(std::string(col::agent_id), string_type());
  return f;
}

// The columns each OTEL table adds after the common ones, all optional; a
// null type marks an attribute map.
struct Column {
  std::string_view name;
  // A factory rather than a TypePtr, so each schema build calls it for a fresh type. nullptr marks
  // an attribute map.
  iceberg::TypePtr (*type)();
};

std::vector<Column> table_columns(std::string_view table) {
  using namespace iceberg;
  // A nullptr_t constant that converts to a null function pointer in the brace lists below.
  constexpr auto kMap = nullptr;
  if (table == OTEL_SPANS) {
    return {{col::trace_id, string_type},
            {col::span_id, string_type},
            {col::parent_span_id, string_type},
            {col::trace_state, string_type},
            {col::span_name, string_type},
            {col::span_kind, string_type},
            {col::start_time, timestamptz_ns_type},
            {col::end_time, timestamptz_ns_type},
            {col::duration_ms, double_type},
            {col::status_code, string_type},
            {col::status_message, string_type},
            {col::flags, long_type},
            {col::dropped_attributes_count, long_type},
            {col::dropped_events_count, long_type},
            {col::dropped_links_count, long_type},
            {col::span_attributes, kMap}};
  }
  if (table == OTEL_SPAN_EVENTS) {
    return {{col::trace_id, string_type},
            {col::span_id, string_type},
            {col::event_name, string_type},
            {col::dropped_attributes_count, long_type},
            {col::event_attributes, kMap}};
  }
  if (table == OTEL_SPAN_LINKS) {
    return {{col::trace_id, string_type},
            {col::span_id, string_type},
            {col::linked_trace_id, string_type},
            {col::linked_span_id, string_type},
            {col::trace_state, string_type},
            {col::flags, long_type},
            {col::dropped_attributes_count, long_type},
            {col::link_attributes, kMap}};
  }
  if (table == OTEL_LOGS) {
    return {{col::observed_time, timestamptz_ns_type},
            {col::trace_id, string_type},
            {col::span_id, string_type},
            {col::severity_number, long_type},
            {col::severity_text, string_type},
            {col::event_name, string_type},
            {col::body, string_type},
            {col::body_type, string_type},
            {col::body_json, string_type},
            {col::flags, long_type},
            {col::dropped_attributes_count, long_type},
            {col::log_attributes, kMap}};
  }
  if (table == OTEL_METRIC_POINTS) {
    return {{col::start_time, timestamptz_ns_type},
            {col::trace_id, string_type},
            {col::span_id, string_type},
            {col::metric_name, string_type},
            {col::metric_description, string_type},
            {col::metric_unit, string_type},
            {col::metric_type, string_type},
            {col::point_type, string_type},
            {col::aggregation_temporality, string_type},
            {col::is_monotonic, boolean_type},
            {col::value, double_type},
            {col::int_value, long_type},
            {col::value_json, string_type},
            {col::point_attributes, kMap},
            {col::flags, long_type}};
  }
  if (table == OTEL_METRIC_EXEMPLARS) {
    return {{col::metric_name, string_type},
            {col::metric_type, string_type},
            {col::trace_id, string_type},
            {col::span_id, string_type},
            {col::value, double_type},
            {col::int_value, long_type},
            {col::value_json, string_type},
            {col::filtered_attributes, kMap}};
  }
  // Only reachable from otel_table_schema after its membership check, so in that path this branch
  // never fires for a listed table.
  return {};
}

}  // namespace

base::Result<iceberg::Schema> otel_table_schema(std::string_view table) {
  // The membership check runs first, so otel_quarantine is refused here even though
  // table_name_text accepts it.
  if (std::ranges::find(OTEL_TABLES, table) == OTEL_TABLES.end()) {
    return base::failf("unknown OTEL table {}", base::quote(table));
  }
  SchemaFields fields = common_fields();
  // Ids continue after the common 21. For otel_span_events: trace_id 22, span_id 23, event_name
  // 24, dropped_attributes_count 25, event_attributes 26–28.
  for (const Column& column : table_columns(table)) {
    if (column.type == nullptr) {
      fields.attributes(std::string(column.name));
    } else {
      fields.optional(std::string(column.name), column.type());
    }
  }
  return fields.build();
}

base::Result<iceberg::Schema> quarantine_table_schema() {
  using namespace iceberg;
  SchemaFields fields;
  // Does not start from common_fields, so ids restart at 1: agent_id is 1 here but 21 in the OTEL
  // tables. The ids run 1 to 12 with no attribute map.
  fields.required(std::string(col::agent_id), string_type())
      .required(std::string(col::received_time), timestamptz_ns_type())
      .required(std::string(col::payload_id), string_type())
      .required(std::string(col::signal), string_type())
      .required(std::string(col::encoding), string_type())
      .optional(std::string(col::content_encoding), string_type())
      .required(std::string(col::reason), string_type())
      .optional(std::string(col::detail), string_type())
      .optional(std::string(col::committed_tables), string_type())
      .optional(std::string(col::owed_tables), string_type())
      .required(std::string(col::body_len), long_type())
      .required(std::string(col::body), binary_type());
  return fields.build();
}

// ---------------------------------------------------------------------------
// Agent ids and namespaces

namespace {

bool is_agent_id_byte(char c) {
  // Explicit ASCII ranges, so the result does not depend on the locale. Dots, spaces and non-ASCII
  // bytes are rejected.
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

bool is_edge_byte(char c) { return c == '_' || c == '-'; }

bool is_reserved(std::string_view text) {
  // Both lists are compared against a lowercased copy, so "SYS", "Tables" and "Velun_x" are
  // reserved too.
  constexpr std::string_view kReservedNames[] = {"sys", "system", "tables", "information_schema"};
  constexpr std::string_view kReservedPrefixes[] = {"quarn_", "harbex_", "velun-", "velun_"};
  const std::string lowered = base::ascii_lower(text);
  if (std::ranges::find(kReservedNames, std::string_view(lowered)) != std::end(kReservedNames)) return true;
  return std::ranges::any_of(kReservedPrefixes,
                             [&](std::string_view prefix) { return lowered.starts_with(prefix); });
}

}  // namespace

bool is_deterministic_ingest_error(const base::Error& error) {
  // Looks for the payload type, not the message text, so any wording of the message keeps the
  // mark.
  return error.find<DeterministicIngestError>() != nullptr;
}

base::Result<AgentId> AgentId::try_from(std::string_view text) {
  // The && chain short-circuits, and emptiness is tested first, so front() and back() never run on
  // empty text. Examples: "a-b" passes, "-ab" fails on its edge byte, "velun_x" fails as reserved.
  const bool valid = !text.empty() && text.size() <= MAX_AGENT_ID_BYTES &&
                     std::ranges::all_of(text, is_agent_id_byte) && !is_edge_byte(text.front()) &&
                     !is_edge_byte(text.back()) && !is_reserved(text);
  if (!valid) {
    // One message covers every rule, so a caller cannot tell which rule failed. It is marked
    // deterministic because the same text fails the same way on retry.
    return std::unexpected(deterministic_ingest_error(fmt::format(
        "velun.agent.id must be 1..={} ASCII bytes from [A-Za-z0-9_-], may not start or end with '_' or '-', "
        "and may not use a reserved namespace name, got {}",
        MAX_AGENT_ID_BYTES, base::quote(text))));
  }
  return AgentId(std::string(text));
}

base::Result<std::string> agent_namespace(std::string_view text) {
  // The namespace name is the validated id text verbatim, so two ids differing only in case give
  // distinct namespaces.
  AgentId agent = VELUN_TRY(AgentId::try_from(text));
  return AgentNamespace::from(agent).name();
}

namespace zuk {

base::Result<client::IcebergCatalogClient> client(std::string_view endpoint_url, std::string_view region,
                                                  client::MemoryCredentials credentials) {
  // Thin forwarders: every argument goes to the client factory and its result comes back
  // untouched.
  return client::IcebergCatalogClient::create(endpoint_url, region, std::move(credentials));
}

base::Result<client::MemoryApiClient> memory_client(std::string_view endpoint_url, std::string_view region,
                                                    client::MemoryCredentials credentials) {
  return client::MemoryApiClient::create(endpoint_url, region, std::move(credentials));
}

}  // namespace zuk

// ---------------------------------------------------------------------------
// JSON texts

base::Status check_one_json_text(std::string_view text) {
  // Only a mark at the very first byte is refused here; anywhere later it is left for the reader
  // to reject.
  if (text.starts_with("\xEF\xBB\xBF")) return base::fail("a byte-order mark is not part of a JSON text");
  // Reports the offset of the first NUL only. For example, text "{}" followed by a NUL reports
  // byte 2.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return base::failf("NUL byte at byte {} is not part of a JSON text", nul);
  }
  return {};
}

base::Result<nlohmann::json> parse_json_text(std::string_view text) {
  VELUN_TRY(check_one_json_text(text));
  try {
    // Parses the whole view, so bytes other than whitespace after the value make it throw instead
    // of being ignored.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    if (const size_t tag_end = what.find("] "); what.starts_with("[json.exception.") && tag_end != what.npos) {
      what.remove_prefix(tag_end + 2);
    }
    return base::fail(std::string(what));
  }
}

}  // namespace velun
