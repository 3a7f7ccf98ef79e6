// Table creation requests, the table contract, contract-checked loads, and
// the session attribute key of an agent record.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "columnar/type.h"
#include "iceberg/arrow_schema.h"
#include "iceberg/error.h"
#include "iceberg/partition_spec.h"
#include "sink/genai_contract.h"
#include "src/zuk/zuk.h"

namespace velun {
namespace {

// Properties the contract requires: ZSTD compression and zero commit retries.
constexpr std::string_view kCodecProperty = "write.parquet.compression-codec";
constexpr std::string_view kRetriesProperty = "commit.retry.num-retries";

constexpr std::string_view kEventDay = "event_day";
constexpr std::string_view kReceivedDay = "received_day";

// Builds a create request whose partition spec (id 0) has one day field over the source column.
// Its properties hold exactly the codec, retry and format-version values that
// validate_table_contract demands. A schema without the source column gives a plain error with
// missing_message, not a deterministic one.
base::Result<iceberg::TableCreation> day_partitioned_creation(std::string name, iceberg::Schema schema,
                                                              std::string_view source, std::string_view partition,
                                                              std::string_view missing_message) {
  const iceberg::NestedField* column = schema.find_field(source);
  if (column == nullptr) return base::fail(std::string(missing_message));
  iceberg::PartitionSpec spec = VELUN_TRY(iceberg::PartitionSpec::builder(0)
                                              .add_field(column->id, std::string(partition), iceberg::Transform::day())
                                              .build());
  iceberg::TableCreation creation;
  creation.name = std::move(name);
  creation.schema = std::move(schema);
  creation.partition_spec = std::move(spec);
  creation.properties = {
      {std::string(kCodecProperty), "zstd"},
      {std::string(kRetriesProperty), "0"},
      {std::string(iceberg::kFormatVersionProperty), "3"},
  };
  return creation;
}

// A catalog that does not let clients choose the format version says so.
bool refuses_format_version(const base::Error& error) {
  // Both "reserved properties" and "format-version" must appear in the DataInvalid message.
  if (!iceberg::has_kind(error, iceberg::ErrorKind::DataInvalid)) return false;
  const std::string text = iceberg::error_message_text(error);
  return text.find("reserved properties") != std::string::npos && text.find("format-version") != std::string::npos;
}

base::Result<iceberg::TableIdentifier> table_ident(std::string_view ns, std::string_view table) {
  auto id = iceberg::TableIdentifier::make(std::vector<std::string>{std::string(ns)}, std::string(table));
  // A name the identifier rejects becomes a deterministic error.
  if (!id) return base::fail(deterministic_ingest_error(fmt::format("table ident: {:#}", id.error())));
  return id;
}

base::Result<iceberg::Table> load_table(iceberg::Catalog& catalog, const iceberg::TableIdentifier& id) {
  auto table = catalog.load_table(id);
  // Prefixes "load table <id>:", which sets contract-checked loads apart from provisioning's raw
  // loads.
  if (!table) return base::failf("load table {}: {:#}", id, table.error());
  return table;
}

base::Status validate_loaded(const iceberg::Table& table, const iceberg::Schema& expected,
                             std::string_view partition_source, std::string_view partition_name) {
  // The identifier's table name is the one the contract error reports.
  return base::with_context(
      validate_table_contract(table.meta(), table.identifier.name(), expected, partition_source, partition_name),
      fmt::format("validate table {}", table.identifier));
}

}  // namespace

base::Result<iceberg::TableCreation> otel_table_creation(std::string_view name, iceberg::Schema schema) {
  return day_partitioned_creation(std::string(name), std::move(schema), col::event_time, kEventDay,
                                  "OTEL table schema is missing event_time");
}

base::Result<iceberg::TableCreation> quarantine_table_creation(iceberg::Schema schema) {
  return day_partitioned_creation(std::string(OTEL_QUARANTINE), std::move(schema), col::received_time, kReceivedDay,
                                  "quarantine table schema is missing received_time");
}

base::Result<iceberg::Table> try_create_table(iceberg::Catalog& catalog, const iceberg::Namespace& ns,
                                              const TableCreationBuilder& build) {
  // A build error is returned before any catalog request.
  auto first = catalog.create_table(ns, VELUN_TRY(build()));
  // The builder is called a second time and the format-version property is removed. Whatever the
  // catalog answers to that create is returned, with no further retry.
  if (first || !refuses_format_version(first.error())) return first;
  iceberg::TableCreation again = VELUN_TRY(build());
  again.properties.erase(std::string(iceberg::kFormatVersionProperty));
  return catalog.create_table(ns, again);
}

base::Error classify_create_table_error(const iceberg::TableIdentifier& id, const base::Error& catalog_error) {
  // Only DataInvalid becomes deterministic, prefixed with the table id; every other kind is
  // returned unchanged.
  if (iceberg::has_kind(catalog_error, iceberg::ErrorKind::DataInvalid)) {
    return deterministic_ingest_error(fmt::format("create table {}: {:#}", id, catalog_error));
  }
  return catalog_error;
}

base::Error incompatible_table_contract_error(std::string_view table, std::string_view detail) {
  return deterministic_ingest_error(
      fmt::format("incompatible table contract for {}: {}; re-run `velun-zuk provision`", table, detail));
}

// Checks run in a fixed order and report only the first failure: format v3, then each expected
// column, then the partition spec, then the codec, then retries. Columns are matched by name, and
// extra columns in the table are allowed.
base::Status validate_table_contract(const iceberg::TableMetadata& metadata, std::string_view table,
                                     const iceberg::Schema& expected, std::string_view partition_source,
                                     std::string_view partition_name) {
  const auto incompatible = [&](std::string_view detail) {
    return base::fail(incompatible_table_contract_error(table, detail));
  };
  if (metadata.format_version != iceberg::FormatVersion::V3) {
    return incompatible(fmt::format("uses {}, expected Iceberg v3", metadata.format_version));
  }

  const iceberg::Schema& current = metadata.current_schema();
  const columnar::SchemaPtr current_arrow =
      VELUN_TRY_CTX("convert existing Iceberg schema to Arrow", iceberg::schema_to_arrow(current));
  const columnar::SchemaPtr expected_arrow =
      VELUN_TRY_CTX("convert expected Iceberg schema to Arrow", iceberg::schema_to_arrow(expected));
  for (const columnar::FieldPtr& want : expected_arrow->fields()) {
    const columnar::FieldPtr have = current_arrow->field_by_name(want->name());
    if (have == nullptr) return incompatible(fmt::format("missing expected column {}", base::quote(want->name())));
    // Nullability must match exactly, and types must be equal apart from nested field names.
    if (have->nullable() != want->nullable() ||
        !columnar::type_equals_ignoring_nested_names(*have->type(), *want->type())) {
      return incompatible(fmt::format("column {} has an incompatible type or requiredness", base::quote(want->name())));
    }
  }

  // The source column is looked up in the table's current schema, so its id is compared with the
  // id the spec actually uses.
  const iceberg::NestedField* source = current.find_field(partition_source);
  if (source == nullptr) {
    return incompatible(fmt::format("missing partition source column {}", base::quote(partition_source)));
  }
  const auto& fields = metadata.default_spec().fields();
  // The default spec must have exactly one field, over that column, named partition_name, with the
  // Day transform. For example, an hour transform on event_day fails here.
  if (fields.size() != 1 || fields[0].source_id != source->id || fields[0].name != partition_name ||
      fields[0].transform.kind() != iceberg::TransformKind::Day) {
    return incompatible(fmt::format("must be partitioned only by day({}) as {}", partition_source, partition_name));
  }

  const auto codec = metadata.property(kCodecProperty);
  // The codec is compared case-insensitively; a missing codec property fails.
  if (!codec || !base::ascii_iequals(*codec, "zstd")) return incompatible("must use ZSTD Parquet compression");
  // Only the exact string "0" passes; a missing property fails too.
  if (metadata.property(kRetriesProperty) != "0") return incompatible("must let velun own commit conflict retries");
  return {};
}

base::Status validate_quarantine_table_contract(const iceberg::TableMetadata& metadata) {
  const iceberg::Schema expected = VELUN_TRY(quarantine_table_schema());
  return validate_table_contract(metadata, OTEL_QUARANTINE, expected, col::received_time, kReceivedDay);
}

base::Result<iceberg::Table> load_otel_table(iceberg::Catalog& catalog, std::string_view ns, std::string_view table) {
  const iceberg::TableIdentifier id = VELUN_TRY(table_ident(ns, table));
  const iceberg::Schema expected = VELUN_TRY(otel_table_schema(table));
  iceberg::Table loaded = VELUN_TRY(load_table(catalog, id));
  VELUN_TRY(validate_loaded(loaded, expected, col::event_time, kEventDay));
  return loaded;
}

base::Result<iceberg::Table> load_quarantine_table(iceberg::Catalog& catalog, std::string_view ns) {
  const iceberg::TableIdentifier id = VELUN_TRY(table_ident(ns, OTEL_QUARANTINE));
  iceberg::Table loaded = VELUN_TRY(load_table(catalog, id));
  // The schema is built after the load, so a missing table is reported before any schema error.
  const iceberg::Schema expected = VELUN_TRY(quarantine_table_schema());
  VELUN_TRY(validate_loaded(loaded, expected, col::received_time, kReceivedDay));
  return loaded;
}

base::Status preflight_otel_tables(iceberg::Catalog& catalog, std::string_view ns) {
  // Stops at the first table that fails to load or to meet the contract.
  for (std::string_view table : OTEL_TABLES) VELUN_TRY(load_otel_table(catalog, ns, table));
  VELUN_TRY(load_quarantine_table(catalog, ns));
  return {};
}

// Parses the record and requires an object with capture_descriptors. Descriptors that do not
// declare session_id are skipped, and all that declare it must give the same key. For example, two
// descriptors mapping session_id to "sid" give "sid", while "sid" and "sess" give an error.
base::Result<std::string> session_id_attribute_key(std::string_view agent_record) {
  nlohmann::json record = VELUN_TRY_CTX("parse agent record", parse_json_text(agent_record));
  if (!record.is_object() || !record.contains("capture_descriptors")) {
    return base::fail("agent record is missing capture_descriptors");
  }
  const sink::CaptureDescriptors descriptors =
      VELUN_TRY_CTX("parse capture_descriptors", sink::CaptureDescriptors::from_json(record["capture_descriptors"]));

  std::optional<std::string> key;
  for (const auto& [name, fields] : descriptors.descriptors) {
    const auto declared = fields.find(std::string(col::session_id));
    if (declared == fields.end()) continue;
    if (key && *key != declared->second) {
      return base::fail("agent record capture_descriptors declares multiple session_id keys");
    }
    key = declared->second;
  }
  // No descriptor, or none declaring session_id, is an error.
  if (!key) return base::fail("agent record capture_descriptors declares no session_id");
  return *key;
}

}  // namespace velun
