// Iceberg values in Avro form, for manifests and manifest lists (Iceberg
// table spec, Appendix A). Not for use outside iceberg/.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "avro/value.h"
#include "base/error.h"
#include "iceberg/literal.h"
#include "iceberg/types.h"

namespace iceberg::avro_internal {

using nlohmann::json;

// ["null", type]
json optional(json type);
// A record field with its field id; optional fields default to null.
json field(std::string name, json type, int32_t field_id, bool optional_field);

// The Avro schema of a primitive Iceberg type; `name` names fixed types.
base::Result<json> primitive_schema(const Type& type, const std::string& name);

base::Result<avro::Value> to_avro(const Literal& literal);
// DataInvalid when the value does not suit the type.
base::Result<Literal> from_avro(const TypePtr& type, const avro::Value& value);

// A map with int keys, written as an array of key/value records.
json int_map_schema(const std::string& record_name, int32_t key_id, int32_t value_id, json value_type);
base::Result<std::map<int32_t, int64_t>> read_int_long_map(const avro::Value* value, std::string_view what);
base::Result<std::map<int32_t, std::string>> read_int_bytes_map(const avro::Value* value, std::string_view what);

// Binary encodings of the field forms above, for encoders of the fixed
// manifest and manifest list schemas: an optional value is a union
// ["null", T] (branch 0 null, 1 the value); an empty map is null.
void put_optional_long(const std::optional<int64_t>& v, std::string& out);
inline void put_optional_int(const std::optional<int32_t>& v, std::string& out) {
  put_optional_long(v ? std::optional<int64_t>(*v) : std::nullopt, out);
}
void put_optional_bool(const std::optional<bool>& v, std::string& out);
// Strings: the caller checks their UTF-8.
void put_optional_bytes(const std::optional<std::string>& v, std::string& out);
void put_int_long_map(const std::map<int32_t, int64_t>& map, std::string& out);
void put_int_bytes_map(const std::map<int32_t, std::string>& map, std::string& out);

// Typed reads of record fields: a missing or null field is nullopt for the
// optional forms and an error for the required ones.
base::Result<std::optional<int64_t>> read_optional_long(const avro::Value& record, std::string_view name);
base::Result<std::optional<int32_t>> read_optional_int(const avro::Value& record, std::string_view name);
base::Result<std::optional<bool>> read_optional_bool(const avro::Value& record, std::string_view name);
base::Result<std::optional<std::string>> read_optional_bytes(const avro::Value& record, std::string_view name);
base::Result<std::optional<std::string>> read_optional_string(const avro::Value& record, std::string_view name);
base::Result<int64_t> read_long(const avro::Value& record, std::string_view name);
base::Result<int32_t> read_int(const avro::Value& record, std::string_view name);
base::Result<bool> read_bool(const avro::Value& record, std::string_view name);
base::Result<std::string> read_string(const avro::Value& record, std::string_view name);

}  // namespace iceberg::avro_internal
