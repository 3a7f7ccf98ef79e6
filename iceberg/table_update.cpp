#include "iceberg/table_update.h"

#include "base/text.h"
#include "iceberg/error.h"
#include "iceberg/json_internal.h"
#include "iceberg/overloaded_internal.h"
#include "iceberg/metadata_json.h"
#include "iceberg/schema_json.h"

namespace iceberg {

using nlohmann::json;
using namespace json_internal;
using internal::Overloaded;

namespace {

base::Result<const json*> required_object(const json& in, std::string_view key) {
  const json* value = member(in, key);
  if (value == nullptr) return failf(ErrorKind::DataInvalid, "missing field `{}`", key);
  return value;
}

}  // namespace

std::string_view update_action(const TableUpdate& update) {
  return std::visit(Overloaded{
                        [](const AssignUuid&) { return "assign-uuid"; },
                        [](const UpgradeFormatVersion&) { return "upgrade-format-version"; },
                        [](const AddSchema&) { return "add-schema"; },
                        [](const SetCurrentSchema&) { return "set-current-schema"; },
                        [](const AddPartitionSpec&) { return "add-spec"; },
                        [](const SetDefaultSpec&) { return "set-default-spec"; },
                        [](const AddSortOrder&) { return "add-sort-order"; },
                        [](const SetDefaultSortOrder&) { return "set-default-sort-order"; },
                        [](const AddSnapshot&) { return "add-snapshot"; },
                        [](const SetSnapshotRef&) { return "set-snapshot-ref"; },
                        [](const RemoveSnapshots&) { return "remove-snapshots"; },
                        [](const RemoveSnapshotRef&) { return "remove-snapshot-ref"; },
                        [](const SetLocation&) { return "set-location"; },
                        [](const SetProperties&) { return "set-properties"; },
                        [](const RemoveProperties&) { return "remove-properties"; },
                    },
                    update);
}

json table_update_to_json(const TableUpdate& update) {
  json out = std::visit(
      Overloaded{
          [](const AssignUuid& u) { return json{{"uuid", u.uuid}}; },
          [](const UpgradeFormatVersion& u) { return json{{"format-version", format_version_number(u.format_version)}}; },
          [](const AddSchema& u) {
            json j{{"schema", schema_to_json(u.schema)}};
            if (u.last_column_id) j["last-column-id"] = *u.last_column_id;
            return j;
          },
          [](const SetCurrentSchema& u) { return json{{"schema-id", u.schema_id}}; },
          [](const AddPartitionSpec& u) { return json{{"spec", partition_spec_to_json(u.spec)}}; },
          [](const SetDefaultSpec& u) { return json{{"spec-id", u.spec_id}}; },
          [](const AddSortOrder& u) { return json{{"sort-order", sort_order_to_json(u.sort_order)}}; },
          [](const SetDefaultSortOrder& u) { return json{{"sort-order-id", u.sort_order_id}}; },
          [](const AddSnapshot& u) { return json{{"snapshot", snapshot_to_json(u.snapshot)}}; },
          [](const SetSnapshotRef& u) {
            json j = snapshot_ref_to_json(u.ref);
            j["ref-name"] = u.ref_name;
            return j;
          },
          [](const RemoveSnapshots& u) { return json{{"snapshot-ids", u.snapshot_ids}}; },
          [](const RemoveSnapshotRef& u) { return json{{"ref-name", u.ref_name}}; },
          [](const SetLocation& u) { return json{{"location", u.location}}; },
          [](const SetProperties& u) { return json{{"updates", u.updates}}; },
          [](const RemoveProperties& u) { return json{{"removals", u.removals}}; },
      },
      update);
  out["action"] = update_action(update);
  return out;
}

base::Result<TableUpdate> table_update_from_json(const json& in) {
  VELUN_TRY(expect_object(in, "a table update"));
  std::string action = VELUN_TRY(get_string(in, "action"));
  if (action == "assign-uuid") return AssignUuid{VELUN_TRY(get_string(in, "uuid"))};
  if (action == "upgrade-format-version") {
    return UpgradeFormatVersion{VELUN_TRY(format_version_from_int(VELUN_TRY(get_long(in, "format-version"))))};
  }
  if (action == "add-schema") {
    Schema schema = VELUN_TRY(schema_from_json(*VELUN_TRY(required_object(in, "schema"))));
    return AddSchema{std::move(schema), VELUN_TRY(get_optional_int(in, "last-column-id"))};
  }
  if (action == "set-current-schema") return SetCurrentSchema{VELUN_TRY(get_int(in, "schema-id"))};
  if (action == "add-spec") {
    return AddPartitionSpec{VELUN_TRY(partition_spec_from_json(*VELUN_TRY(required_object(in, "spec"))))};
  }
  if (action == "set-default-spec") return SetDefaultSpec{VELUN_TRY(get_int(in, "spec-id"))};
  if (action == "add-sort-order") {
    return AddSortOrder{VELUN_TRY(sort_order_from_json(*VELUN_TRY(required_object(in, "sort-order"))))};
  }
  if (action == "set-default-sort-order") return SetDefaultSortOrder{VELUN_TRY(get_int(in, "sort-order-id"))};
  if (action == "add-snapshot") {
    return AddSnapshot{VELUN_TRY(snapshot_from_json(*VELUN_TRY(required_object(in, "snapshot"))))};
  }
  if (action == "set-snapshot-ref") {
    return SetSnapshotRef{VELUN_TRY(get_string(in, "ref-name")), VELUN_TRY(snapshot_ref_from_json(in))};
  }
  if (action == "remove-snapshots") return RemoveSnapshots{VELUN_TRY(get_long_list(in, "snapshot-ids"))};
  if (action == "remove-snapshot-ref") return RemoveSnapshotRef{VELUN_TRY(get_string(in, "ref-name"))};
  if (action == "set-location") return SetLocation{VELUN_TRY(get_string(in, "location"))};
  if (action == "set-properties") return SetProperties{VELUN_TRY(get_string_map(in, "updates"))};
  if (action == "remove-properties") return RemoveProperties{VELUN_TRY(get_string_list(in, "removals"))};
  return failf(ErrorKind::DataInvalid, "unknown table update {}", base::quote(action));
}

base::Status apply_update(TableMetadataBuilder& b, const TableUpdate& update) {
  base::Status status = std::visit(
      Overloaded{
          [&](const AssignUuid& u) { return b.assign_uuid(u.uuid); },
          [&](const UpgradeFormatVersion& u) { return b.upgrade_format_version(u.format_version); },
          [&](const AddSchema& u) { return b.add_schema(u.schema, u.last_column_id); },
          [&](const SetCurrentSchema& u) { return b.set_current_schema(u.schema_id); },
          [&](const AddPartitionSpec& u) { return b.add_partition_spec(u.spec); },
          [&](const SetDefaultSpec& u) { return b.set_default_spec(u.spec_id); },
          [&](const AddSortOrder& u) { return b.add_sort_order(u.sort_order); },
          [&](const SetDefaultSortOrder& u) { return b.set_default_sort_order(u.sort_order_id); },
          [&](const AddSnapshot& u) { return b.add_snapshot(u.snapshot); },
          [&](const SetSnapshotRef& u) { return b.set_ref(u.ref_name, u.ref); },
          [&](const RemoveSnapshots& u) { return b.remove_snapshots(u.snapshot_ids); },
          [&](const RemoveSnapshotRef& u) { return b.remove_ref(u.ref_name); },
          [&](const SetLocation& u) { return b.set_location(u.location); },
          [&](const SetProperties& u) { return b.set_properties(u.updates); },
          [&](const RemoveProperties& u) { return b.remove_properties(u.removals); },
      },
      update);
  return base::with_context(std::move(status), fmt::format("update {}", update_action(update)));
}

base::Result<TableMetadata> apply_commit(const TableMetadata* base, std::optional<std::string> base_location,
                                         const std::vector<TableRequirement>& requirements,
                                         const std::vector<TableUpdate>& updates, int64_t now_ms) {
  VELUN_TRY(check_requirements(requirements, base));
  TableMetadataBuilder builder = base != nullptr ? TableMetadataBuilder::from(*base, std::move(base_location))
                                                 : TableMetadataBuilder::empty(kDefaultFormatVersion);
  for (const TableUpdate& update : updates) VELUN_TRY(apply_update(builder, update));
  return std::move(builder).build(now_ms);
}

}  // namespace iceberg
