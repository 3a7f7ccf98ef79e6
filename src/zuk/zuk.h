// The warehouse tables of an agent: their names, their column model, and the
// agent ids that name the namespaces holding them.
#pragma once

#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "client/iceberg_client.h"
#include "client/memory_client.h"
#include "iceberg/catalog.h"
#include "iceberg/rest_messages.h"
#include "iceberg/schema.h"
#include "iceberg/table_identifier.h"
#include "iceberg/table_metadata.h"
#include "iceberg/types.h"

namespace velun {

// ---------------------------------------------------------------------------
// Table names

inline constexpr std::string_view OTEL_SPANS = "otel_spans";
inline constexpr std::string_view OTEL_SPAN_EVENTS = "otel_span_events";
inline constexpr std::string_view OTEL_SPAN_LINKS = "otel_span_links";
inline constexpr std::string_view OTEL_LOGS = "otel_logs";
inline constexpr std::string_view OTEL_METRIC_POINTS = "otel_metric_points";
inline constexpr std::string_view OTEL_METRIC_EXEMPLARS = "otel_metric_exemplars";
inline constexpr std::string_view OTEL_QUARANTINE = "otel_quarantine";

// The six OTEL tables in provisioning order; otel_quarantine comes after them.
inline constexpr std::array<std::string_view, 6> OTEL_TABLES = {
    OTEL_SPANS, OTEL_SPAN_EVENTS, OTEL_SPAN_LINKS, OTEL_LOGS, OTEL_METRIC_POINTS, OTEL_METRIC_EXEMPLARS};

// The fixed text of the table so named, one of the seven; none for any other name.
std::optional<std::string_view> table_name_text(std::string_view name);

// ---------------------------------------------------------------------------
// Column names

// Every column name of the seven tables, for building and reading rows.
namespace col {
inline constexpr std::string_view tenant_id = "tenant_id";
inline constexpr std::string_view event_time = "event_time";
inline constexpr std::string_view ingest_time = "ingest_time";
inline constexpr std::string_view service_name = "service_name";
inline constexpr std::string_view deployment_environment = "deployment_environment";
inline constexpr std::string_view provider_name = "provider_name";
inline constexpr std::string_view agent_framework = "agent_framework";
inline constexpr std::string_view resource_schema_url = "resource_schema_url";
inline constexpr std::string_view resource_dropped_attributes_count = "resource_dropped_attributes_count";
inline constexpr std::string_view resource_attributes = "resource_attributes";
inline constexpr std::string_view scope_name = "scope_name";
inline constexpr std::string_view scope_version = "scope_version";
inline constexpr std::string_view scope_schema_url = "scope_schema_url";
inline constexpr std::string_view scope_dropped_attributes_count = "scope_dropped_attributes_count";
inline constexpr std::string_view scope_attributes = "scope_attributes";
inline constexpr std::string_view session_id = "session_id";
inline constexpr std::string_view agent_id = "agent_id";
inline constexpr std::string_view trace_id = "trace_id";
inline constexpr std::string_view span_id = "span_id";
inline constexpr std::string_view parent_span_id = "parent_span_id";
inline constexpr std::string_view trace_state = "trace_state";
inline constexpr std::string_view span_name = "span_name";
inline constexpr std::string_view span_kind = "span_kind";
inline constexpr std::string_view start_time = "start_time";
inline constexpr std::string_view end_time = "end_time";
inline constexpr std::string_view duration_ms = "duration_ms";
inline constexpr std::string_view status_code = "status_code";
inline constexpr std::string_view status_message = "status_message";
inline constexpr std::string_view flags = "flags";
inline constexpr std::string_view dropped_attributes_count = "dropped_attributes_count";
inline constexpr std::string_view dropped_events_count = "dropped_events_count";
inline constexpr std::string_view dropped_links_count = "dropped_links_count";
inline constexpr std::string_view span_attributes = "span_attributes";
inline constexpr std::string_view event_name = "event_name";
inline constexpr std::string_view event_attributes = "event_attributes";
inline constexpr std::string_view linked_trace_id = "linked_trace_id";
inline constexpr std::string_view linked_span_id = "linked_span_id";
inline constexpr std::string_view link_attributes = "link_attributes";
inline constexpr std::string_view observed_time = "observed_time";
inline constexpr std::string_view severity_number = "severity_number";
inline constexpr std::string_view severity_text = "severity_text";
inline constexpr std::string_view body = "body";
inline constexpr std::string_view body_type = "body_type";
inline constexpr std::string_view body_json = "body_json";
inline constexpr std::string_view log_attributes = "log_attributes";
inline constexpr std::string_view metric_name = "metric_name";
inline constexpr std::string_view metric_description = "metric_description";
inline constexpr std::string_view metric_unit = "metric_unit";
inline constexpr std::string_view metric_type = "metric_type";
inline constexpr std::string_view point_type = "point_type";
inline constexpr std::string_view aggregation_temporality = "aggregation_temporality";
inline constexpr std::string_view is_monotonic = "is_monotonic";
inline constexpr std::string_view value = "value";
inline constexpr std::string_view int_value = "int_value";
inline constexpr std::string_view value_json = "value_json";
inline constexpr std::string_view point_attributes = "point_attributes";
inline constexpr std::string_view filtered_attributes = "filtered_attributes";
inline constexpr std::string_view received_time = "received_time";
inline constexpr std::string_view payload_id = "payload_id";
inline constexpr std::string_view signal = "signal";
inline constexpr std::string_view encoding = "encoding";
inline constexpr std::string_view content_encoding = "content_encoding";
inline constexpr std::string_view reason = "reason";
inline constexpr std::string_view detail = "detail";
inline constexpr std::string_view committed_tables = "committed_tables";
inline constexpr std::string_view owed_tables = "owed_tables";
inline constexpr std::string_view body_len = "body_len";
}  // namespace col

// ---------------------------------------------------------------------------
// Column model

// Numbers the fields of a schema in declaration order from 1, without gaps;
// an attribute map takes three ids (the map, its key, its value).
class SchemaFields {
 public:
  // A required column of a primitive type.
  SchemaFields& required(std::string name, iceberg::TypePtr type);
  // An optional column of a primitive type.
  SchemaFields& optional(std::string name, iceberg::TypePtr type);
  // An optional map<string,string>: key required, value optional.
  SchemaFields& attributes(std::string name);

  // The schema of the fields so far, schema id 0, no identifier fields; a
  // builder error is returned unchanged.
  base::Result<iceberg::Schema> build() const;

  const std::vector<iceberg::NestedField>& fields() const { return fields_; }
  int32_t next_id() const { return next_id_; }

 private:
  std::vector<iceberg::NestedField> fields_;
  int32_t next_id_ = 1;
};

// The schema of one of the six OTEL tables, built afresh; any other name
// (otel_quarantine included) fails with "unknown OTEL table {:?}".
base::Result<iceberg::Schema> otel_table_schema(std::string_view table);
// The schema of otel_quarantine, built afresh.
base::Result<iceberg::Schema> quarantine_table_schema();

// ---------------------------------------------------------------------------
// Agent ids and namespaces

// The marker of a failure that would recur unchanged on retry. It rides on an
// error entry as its payload, so context added on top keeps the mark.
struct DeterministicIngestError {
  std::string message;
  bool operator==(const DeterministicIngestError&) const = default;
};

// A new error whose only entry is marked deterministic and holds the plain
// display text ({}) of `value`; the value's causes are not carried over.
template <class T>
base::Error deterministic_ingest_error(const T& value) {
  std::string text = fmt::format("{}", value);
  return base::Error::with_payload(DeterministicIngestError{text}, text);
}

// Whether any entry of the chain carries the deterministic mark.
bool is_deterministic_ingest_error(const base::Error& error);

// The longest agent id accepted, in bytes.
inline constexpr size_t MAX_AGENT_ID_BYTES = 250;

// A validated agent id, kept exactly as written (case kept, no trimming).
class AgentId {
 public:
  // 1..=250 bytes of [A-Za-z0-9_-], not starting or ending with '_' or '-',
  // and, ignoring ASCII case, not a reserved name ("sys", "system", "tables",
  // "information_schema") nor starting with "quarn_", "harbex_", "velun-" or
  // "velun_". Fails with one deterministic error whatever rule is broken.
  static base::Result<AgentId> try_from(std::string_view text);

  const std::string& as_str() const { return id_; }
  bool operator==(const AgentId&) const = default;
  auto operator<=>(const AgentId&) const = default;

 private:
  explicit AgentId(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

// The one-level Iceberg namespace of an agent: the agent id verbatim.
class AgentNamespace {
 public:
  static AgentNamespace from(const AgentId& agent) { return AgentNamespace(agent.as_str()); }

  const std::string& name() const { return name_; }
  bool operator==(const AgentNamespace&) const = default;

 private:
  explicit AgentNamespace(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// The namespace name of a text that must be a valid agent id; the validation
// error is returned unchanged (still deterministic).
base::Result<std::string> agent_namespace(std::string_view text);

// The two signed service clients, built from the connection settings.
namespace zuk {
base::Result<client::IcebergCatalogClient> client(std::string_view endpoint_url, std::string_view region,
                                                  client::MemoryCredentials credentials);
base::Result<client::MemoryApiClient> memory_client(std::string_view endpoint_url, std::string_view region,
                                                    client::MemoryCredentials credentials);
}  // namespace zuk

// ---------------------------------------------------------------------------
// Table creation requests and contracts
//
// Every table is asked for as format version 3, one day partition, ZSTD
// Parquet and no catalog-side commit retries, and every table is checked for
// the same before it is written or read, so that conflicting commits reach
// the append loop instead of being retried by the catalog.

// The creation request of an OTEL table: partitioned by day(event_time) as
// event_day. Fails with "OTEL table schema is missing event_time".
base::Result<iceberg::TableCreation> otel_table_creation(std::string_view name, iceberg::Schema schema);
// The creation request of otel_quarantine: day(received_time) as
// received_day. Fails with "quarantine table schema is missing received_time".
base::Result<iceberg::TableCreation> quarantine_table_creation(iceberg::Schema schema);

// Makes a fresh creation request each time it is called.
using TableCreationBuilder = std::function<base::Result<iceberg::TableCreation>()>;

// Creates the table; when the catalog refuses "format-version" as a reserved
// property (DataInvalid naming both), asks once more without it. A build
// failure is returned as is, a catalog answer unchanged.
base::Result<iceberg::Table> try_create_table(iceberg::Catalog& catalog, const iceberg::Namespace& ns,
                                              const TableCreationBuilder& build);

// A DataInvalid answer becomes the deterministic "create table {id}: {}";
// every other error is returned unchanged.
base::Error classify_create_table_error(const iceberg::TableIdentifier& id, const base::Error& catalog_error);

// The deterministic "incompatible table contract for {table}: {detail}; re-run `velun-zuk provision`".
base::Error incompatible_table_contract_error(std::string_view table, std::string_view detail);

// Checks, in order and stopping at the first failure: format version 3; every
// expected column present by name with the same nullability and Arrow type
// (nested field names and metadata ignored); one day partition of
// `partition_source` named `partition_name`; a "zstd" codec (any ASCII
// case); "commit.retry.num-retries" exactly "0".
base::Status validate_table_contract(const iceberg::TableMetadata& metadata, std::string_view table,
                                     const iceberg::Schema& expected, std::string_view partition_source,
                                     std::string_view partition_name);
// The contract of otel_quarantine.
base::Status validate_quarantine_table_contract(const iceberg::TableMetadata& metadata);

// Loads an OTEL table whose contract holds. An unknown table name fails
// before any request; a load failure is "load table {id}: {}" (not
// deterministic); a contract failure gets the context "validate table {id}".
base::Result<iceberg::Table> load_otel_table(iceberg::Catalog& catalog, std::string_view ns, std::string_view table);
// The same for otel_quarantine.
base::Result<iceberg::Table> load_quarantine_table(iceberg::Catalog& catalog, std::string_view ns);

// Loads and checks the six OTEL tables in order, then otel_quarantine; the
// first failure is returned and nothing after it is loaded.
base::Status preflight_otel_tables(iceberg::Catalog& catalog, std::string_view ns);

// ---------------------------------------------------------------------------
// JSON texts

// Refuses a text that starts with a byte-order mark or holds a NUL byte: the
// JSON reader would skip the first and end the text at the second, taking
// what is not one JSON text.
base::Status check_one_json_text(std::string_view text);

// The one JSON value the whole text holds, after check_one_json_text. Fails
// with the guard's message or the reader's own, without the reader's
// "[json.exception...]" tag.
base::Result<nlohmann::json> parse_json_text(std::string_view text);

// ---------------------------------------------------------------------------
// Agent records

// The one attribute key that the capture descriptors of an agent record (the
// Memory API's JSON body) declare for "session_id".
base::Result<std::string> session_id_attribute_key(std::string_view agent_record);

// ---------------------------------------------------------------------------
// Provisioning
//
// An agent's namespace, marked as its own, and its seven tables, each created
// when missing and held to its contract. Nothing that exists is changed: a
// namespace or a table that loads is only checked, and a failed check is
// reported for the operator to resolve. Another process provisioning the same
// agent at the same time is absorbed through the already-exists answers.

// The namespace property naming the agent that owns the namespace.
inline constexpr std::string_view kOwnerProperty = "velun.agent.id";

// The creation request of a table, from a copy of its expected schema.
using CreationFromSchema = std::function<base::Result<iceberg::TableCreation>(iceberg::Schema)>;
// The contract check of a table, given its expected schema.
using TableContractCheck = std::function<base::Status(const iceberg::TableMetadata&, const iceberg::Schema&)>;

// The namespace, the six OTEL tables in OTEL_TABLES order, otel_quarantine,
// then preflight_otel_tables. The first failure ends it; what was created
// before it stays.
base::Status provision_otel_tables(iceberg::Catalog& catalog, const AgentId& agent);

// Creates the namespace with the single property velun.agent.id when it is
// missing (an already-exists answer counts as created), then
// validate_otel_namespace. Catalog failures are returned unchanged.
base::Status provision_otel_namespace(iceberg::Catalog& catalog, std::string_view ns, const AgentId& agent);

// The namespace's velun.agent.id must be the agent id byte for byte. A load
// failure gets the context "load namespace {ns}"; a missing or different
// owner is a deterministic error.
base::Status validate_otel_namespace(iceberg::Catalog& catalog, std::string_view ns, const AgentId& agent);

// provision_table with the OTEL schema, creation request and contract.
base::Result<iceberg::Table> provision_otel_table(iceberg::Catalog& catalog, std::string_view ns,
                                                  std::string_view table);
// provision_table with the schema, creation request and contract of otel_quarantine.
base::Result<iceberg::Table> provision_quarantine_table(iceberg::Catalog& catalog, std::string_view ns);

// Loads the table, or creates it when the catalog has none. A create answered
// "already exists" is followed by one more load; when that finds nothing
// either, the stale entry is dropped (never purged) and the table created
// once more, with no third attempt. A table that loads is never dropped. The
// table is returned after its contract check ("validate table {id}" over a
// violation).
base::Result<iceberg::Table> provision_table(iceberg::Catalog& catalog, std::string_view ns, std::string_view table,
                                             const iceberg::Schema& expected, const CreationFromSchema& creation,
                                             const TableContractCheck& check);

// ---------------------------------------------------------------------------
// Create command tables
//
// Arbitrary tables, through the Tables API client rather than the table
// layer: the namespace and the table are created when missing, and an
// existing table must hold every requested field with the same type and
// requiredness. Nothing that exists is altered. The lines printed go to `out`.

// A raw Iceberg struct schema (an object whose "type" is "struct", taken
// unchanged) or a list of {"name", "type", "required"?} fields, which becomes
// a struct of schema id 0 with field ids from 1. A struct whose JSON nests
// deeper than 1000 levels is refused ("schema nests deeper than 1000 levels").
base::Result<nlohmann::json> schema_from_json(nlohmann::json value);

// Fails with the first requested field that the current schema of the
// table's load result lacks or holds with another type or requiredness.
// Fields of the table that were not requested are not compared.
base::Status validate_schema_compatible(const nlohmann::json& load_result, const nlohmann::json& requested);

// Creates the one-level namespace; an existing one (409) is reported and
// left as it is.
base::Status ensure_namespace(const client::IcebergCatalogClient& client, std::string_view cortex, std::string_view ns,
                              std::FILE* out = stdout);

// Creates the table from `schema`, or checks an existing one with
// validate_schema_compatible. A table that appears between the existence
// check and the create (409) is taken as it is.
base::Status ensure_table(const client::IcebergCatalogClient& client, std::string_view cortex, std::string_view ns,
                          std::string_view table, const nlohmann::json& schema, std::FILE* out = stdout);

namespace zuk {
// ensure_namespace, then ensure_table. Client failures are returned as the
// client reported them.
base::Status create(const client::IcebergCatalogClient& client, std::string_view cortex, std::string_view ns,
                    std::string_view table, const nlohmann::json& schema, std::FILE* out = stdout);
}  // namespace zuk

}  // namespace velun

template <>
struct fmt::formatter<velun::DeterministicIngestError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const velun::DeterministicIngestError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};

template <>
struct fmt::formatter<velun::AgentId> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const velun::AgentId& id, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(id.as_str(), ctx);
  }
};
