// Tables of the create command: schema input, namespace and table creation
// through the Tables API client, and the check of an existing table.
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/zuk/zuk.h"

namespace velun {
namespace {

using nlohmann::json;

// What the compatibility check compares of one field.
struct FieldShape {
  json type;  // null when the field has no "type"
  bool required = false;
};

bool required_flag(const json& field) {
  const auto required = field.find("required");
  return required != field.end() && required->is_boolean() && required->get<bool>();
}

// Fields by name; entries without a string "name" are left out, and a later
// field of a name replaces an earlier one.
std::map<std::string, FieldShape> field_shapes(const json& fields) {
  std::map<std::string, FieldShape> shapes;
  if (!fields.is_array()) return shapes;
  for (const json& field : fields) {
    const auto name = field.find("name");
    if (name == field.end() || !name->is_string()) continue;
    const auto type = field.find("type");
    shapes[name->get<std::string>()] = FieldShape{type == field.end() ? json() : *type, required_flag(field)};
  }
  return shapes;
}

std::optional<int64_t> as_i64(const json& object, std::string_view key) {
  const auto value = object.find(key);
  if (value == object.end()) return std::nullopt;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<int64_t>();
  if (value->is_number_unsigned() && value->get<uint64_t>() <= uint64_t{INT64_MAX}) {
    return static_cast<int64_t>(value->get<uint64_t>());
  }
  return std::nullopt;
}

// The schema whose id is the current one; else the last listed; else the
// single "schema" of older metadata.
const json* current_schema(const json& metadata) {
  const auto schemas = metadata.find("schemas");
  if (schemas == metadata.end() || !schemas->is_array() || schemas->empty()) {
    const auto single = metadata.find("schema");
    return single == metadata.end() ? nullptr : &*single;
  }
  if (const auto current = as_i64(metadata, "current-schema-id")) {
    for (const json& schema : *schemas) {
      if (schema.is_object() && as_i64(schema, "schema-id") == current) return &schema;
    }
  }
  return &schemas->back();
}

// Copying, comparing and writing a JSON value recurse once per level of
// nesting, so a schema nested without bound would overflow the stack; this
// is far deeper than any catalog takes types.
constexpr size_t kMaxSchemaNesting = 1000;

// Whether arrays and objects nest more than `limit` levels deep; looked at
// without recursion.
bool nested_deeper_than(const json& value, size_t limit) {
  std::vector<std::pair<const json*, size_t>> pending = {{&value, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth > limit) return true;
    for (const json& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

base::Status print_line(std::FILE* out, const std::string& line) {
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    return base::failf("write output: {}", std::strerror(errno));
  }
  return {};
}

bool is_conflict(const client::MemoryApiError& error) {
  const auto* api = error.get<client::MemoryApiError::Api>();
  return api != nullptr && api->status == 409;
}

}  // namespace

base::Result<json> schema_from_json(json value) {
  if (value.is_object()) {
    const auto type = value.find("type");
    if (type != value.end() && *type == "struct") {
      if (nested_deeper_than(value, kMaxSchemaNesting)) {
        return base::failf("schema nests deeper than {} levels", kMaxSchemaNesting);
      }
      return value;
    }
  } else if (value.is_array()) {
    json fields = json::array();
    for (size_t i = 0; i < value.size(); ++i) {
      const json& field = value[i];
      const auto name = field.find("name");
      if (name == field.end() || !name->is_string()) {
        return base::failf("schema field {} missing string \"name\"", i);
      }
      const auto type = field.find("type");
      if (type == field.end() || !type->is_string()) {
        return base::failf("schema field {} ({}) missing string \"type\"", i, name->get<std::string>());
      }
      fields.push_back({{"id", static_cast<int64_t>(i) + 1},
                        {"name", *name},
                        {"required", required_flag(field)},
                        {"type", *type}});
    }
    return json{{"fields", std::move(fields)}, {"schema-id", 0}, {"type", "struct"}};
  }
  return base::fail(R"(schema must be a raw Iceberg struct schema or an array of {"name","type"} fields)");
}

base::Status validate_schema_compatible(const json& load_result, const json& requested) {
  if (!load_result.is_object() || !load_result.contains("metadata")) {
    return base::fail("LoadTableResult missing `metadata`");
  }
  const json* existing = current_schema(load_result["metadata"]);
  if (existing == nullptr || !existing->contains("fields")) return base::fail("table metadata has no schema fields");
  if (!requested.is_object() || !requested.contains("fields")) return base::fail("requested schema has no fields");

  const std::map<std::string, FieldShape> have = field_shapes((*existing)["fields"]);
  for (const auto& [name, want] : field_shapes(requested["fields"])) {
    const auto found = have.find(name);
    if (found == have.end()) return base::failf("missing required field `{}`", name);
    if (found->second.type != want.type) {
      return base::failf("field `{}` type mismatch (existing `{}`, requested `{}`)", name, found->second.type.dump(),
                         want.type.dump());
    }
    if (found->second.required != want.required) {
      return base::failf("field `{}` requiredness mismatch (existing required={}, requested required={})", name,
                         found->second.required, want.required);
    }
  }
  return {};
}

base::Status ensure_namespace(const client::IcebergCatalogClient& client, std::string_view cortex, std::string_view ns,
                              std::FILE* out) {
  const auto created = client.create_namespace(cortex, {std::string(ns)});
  if (created) return print_line(out, fmt::format("created namespace {}\n", ns));
  if (is_conflict(created.error())) return print_line(out, fmt::format("namespace {} already exists\n", ns));
  return base::fail(created.error().to_error());
}

base::Status ensure_table(const client::IcebergCatalogClient& client, std::string_view cortex, std::string_view ns,
                          std::string_view table, const json& schema, std::FILE* out) {
  if (VELUN_TRY(client::to_result(client.table_exists(cortex, ns, table)))) {
    const json loaded = VELUN_TRY(client::to_result(client.load_table(cortex, ns, table)));
    if (const base::Status compatible = validate_schema_compatible(loaded, schema); !compatible) {
      return base::failf("table {}.{} already exists with an incompatible schema: {}", ns, table,
                         compatible.error().message());
    }
    return print_line(out, fmt::format("table {}.{} already exists\n", ns, table));
  }
  const auto created = client.create_table(cortex, ns, json{{"name", table}, {"schema", schema}});
  if (created) return print_line(out, fmt::format("created table {}.{}\n", ns, table));
  // Someone else created it since the existence check; its schema is theirs.
  if (is_conflict(created.error())) return print_line(out, fmt::format("table {}.{} already exists\n", ns, table));
  return base::fail(created.error().to_error());
}

namespace zuk {

base::Status create(const client::IcebergCatalogClient& client, std::string_view cortex, std::string_view ns,
                    std::string_view table, const json& schema, std::FILE* out) {
  VELUN_TRY(ensure_namespace(client, cortex, ns, out));
  return ensure_table(client, cortex, ns, table, schema, out);
}

}  // namespace zuk
}  // namespace velun
