#include "iceberg/new_table_metadata.h"

#include <charconv>

#include "base/text.h"
#include "iceberg/error.h"
#include "iceberg/table_metadata_builder.h"

namespace iceberg {

namespace {

TypePtr fresh_type(const Type& type, int32_t& last_id, std::map<int32_t, int32_t>& old_to_new);

std::vector<NestedField> fresh_fields(const std::vector<NestedField>& fields, int32_t& last_id,
                                      std::map<int32_t, int32_t>& old_to_new) {
  std::vector<NestedField> out = fields;
  for (NestedField& f : out) {
    int32_t id = ++last_id;
    old_to_new[f.id] = id;
    f.id = id;
  }
  for (NestedField& f : out) f.type = fresh_type(*f.type, last_id, old_to_new);
  return out;
}

TypePtr fresh_type(const Type& type, int32_t& last_id, std::map<int32_t, int32_t>& old_to_new) {
  switch (type.id()) {
    case TypeId::Struct: return struct_type(fresh_fields(type.fields(), last_id, old_to_new));
    case TypeId::List: {
      std::vector<NestedField> children = fresh_fields(type.fields(), last_id, old_to_new);
      return list_type(std::move(children[0]));
    }
    case TypeId::Map: {
      std::vector<NestedField> children = fresh_fields(type.fields(), last_id, old_to_new);
      return map_type(std::move(children[0]), std::move(children[1]));
    }
    default: return std::make_shared<const Type>(type);
  }
}

// The fresh id of a partition or sort source column.
base::Result<int32_t> mapped(const std::map<int32_t, int32_t>& old_to_new, int32_t id, std::string_view what) {
  auto it = old_to_new.find(id);
  if (it == old_to_new.end()) return failf(ErrorKind::DataInvalid, "{} refers to the missing column {}", what, id);
  return it->second;
}

base::Status map_sources(const std::map<int32_t, int32_t>& old_to_new, int32_t& source_id,
                         std::vector<int32_t>& source_ids, std::string_view what) {
  source_id = VELUN_TRY(mapped(old_to_new, source_id, what));
  for (int32_t& id : source_ids) id = VELUN_TRY(mapped(old_to_new, id, what));
  return {};
}

}  // namespace

Schema assign_fresh_ids(const Schema& schema, std::map<int32_t, int32_t>* old_to_new) {
  std::map<int32_t, int32_t> mapping;
  int32_t last_id = 0;
  std::vector<NestedField> fields = fresh_fields(schema.fields(), last_id, mapping);
  std::vector<int32_t> identifiers = schema.identifier_field_ids();
  for (int32_t& id : identifiers) id = mapping.at(id);
  if (old_to_new != nullptr) *old_to_new = mapping;
  // The ids are fresh and unique, so the builder accepts what the input schema passed.
  auto built = Schema::builder()
                   .with_schema_id(schema.schema_id())
                   .with_fields(std::move(fields))
                   .with_identifier_field_ids(std::move(identifiers))
                   .build();
  return built ? *built : schema;
}

base::Result<TableMetadata> new_table_metadata(const TableCreation& creation, const std::string& default_location,
                                               const std::string& table_uuid, int64_t now_ms,
                                               FormatVersion default_version) {
  FormatVersion version = default_version;
  auto requested = creation.properties.find(std::string(kFormatVersionProperty));
  if (requested != creation.properties.end()) {
    const std::string& text = requested->second;
    int64_t number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return failf(ErrorKind::DataInvalid, "invalid format-version property {}", base::quote(text));
    }
    version = VELUN_TRY(format_version_from_int(number));
  }

  std::map<int32_t, int32_t> old_to_new;
  Schema schema = assign_fresh_ids(creation.schema.with_schema_id(Schema::kInitialSchemaId), &old_to_new);

  TableMetadataBuilder builder = TableMetadataBuilder::empty(version);
  VELUN_TRY(builder.assign_uuid(table_uuid));
  VELUN_TRY(builder.set_location(creation.location.value_or(default_location)));
  VELUN_TRY(builder.add_schema(schema));
  VELUN_TRY(builder.set_current_schema(kLastAdded));

  PartitionSpec spec = creation.partition_spec.value_or(PartitionSpec::unpartitioned());
  std::vector<PartitionField> fields = spec.fields();
  for (PartitionField& f : fields) {
    VELUN_TRY(map_sources(old_to_new, f.source_id, f.source_ids,
                          fmt::format("partition field {}", base::quote(f.name))));
  }
  VELUN_TRY(builder.add_partition_spec(spec.with_spec_id(0).with_fields(std::move(fields))));
  VELUN_TRY(builder.set_default_spec(kLastAdded));

  SortOrder order = creation.sort_order.value_or(SortOrder::unsorted());
  // A new table's first sort order is 1, whatever the request numbered it.
  order.order_id = order.is_unsorted() ? SortOrder::kUnsortedOrderId : 1;
  for (SortField& f : order.fields) VELUN_TRY(map_sources(old_to_new, f.source_id, f.source_ids, "sort field"));
  VELUN_TRY(builder.add_sort_order(order));
  VELUN_TRY(builder.set_default_sort_order(kLastAdded));

  std::map<std::string, std::string> properties;
  for (const auto& [key, value] : creation.properties) {
    if (!is_reserved_property(key)) properties.emplace(key, value);
  }
  VELUN_TRY(builder.set_properties(properties));
  return std::move(builder).build(now_ms);
}

}  // namespace iceberg
