#include "iceberg/avro_internal.h"

#include <cmath>

#include "avro/encoding.h"
#include "iceberg/error.h"

namespace iceberg::avro_internal {

json optional(json type) { return json::array({"null", std::move(type)}); }

json field(std::string name, json type, int32_t field_id, bool optional_field) {
  json out{{"name", std::move(name)}, {"type", optional_field ? optional(std::move(type)) : std::move(type)},
           {"field-id", field_id}};
  if (optional_field) out["default"] = nullptr;
  return out;
}

namespace {

// Fewest bytes whose two's complement holds every unscaled value of `precision` digits.
int decimal_size(int precision) {
  for (int size = 1; size < 16; ++size) {
    if (std::floor((8.0 * size - 1) * std::log10(2.0)) >= precision) return size;
  }
  return 16;
}

json timestamp_schema(const char* logical, bool utc) {
  return json{{"type", "long"}, {"logicalType", logical}, {"adjust-to-utc", utc}};
}

}  // namespace

base::Result<json> primitive_schema(const Type& type, const std::string& name) {
  switch (type.id()) {
    case TypeId::Boolean: return json("boolean");
    case TypeId::Int: return json("int");
    case TypeId::Long: return json("long");
    case TypeId::Float: return json("float");
    case TypeId::Double: return json("double");
    case TypeId::Date: return json{{"type", "int"}, {"logicalType", "date"}};
    case TypeId::Time: return json{{"type", "long"}, {"logicalType", "time-micros"}};
    case TypeId::Timestamp: return timestamp_schema("timestamp-micros", false);
    case TypeId::TimestampTz: return timestamp_schema("timestamp-micros", true);
    case TypeId::TimestampNs: return timestamp_schema("timestamp-nanos", false);
    case TypeId::TimestampTzNs: return timestamp_schema("timestamp-nanos", true);
    case TypeId::String: return json("string");
    case TypeId::Binary: return json("bytes");
    case TypeId::Uuid: return json{{"type", "fixed"}, {"name", name}, {"size", 16}, {"logicalType", "uuid"}};
    case TypeId::Fixed: return json{{"type", "fixed"}, {"name", name}, {"size", type.length()}};
    case TypeId::Decimal:
      return json{{"type", "fixed"},
                  {"name", name},
                  {"size", decimal_size(type.precision())},
                  {"logicalType", "decimal"},
                  {"precision", type.precision()},
                  {"scale", type.scale()}};
    default: return failf(ErrorKind::FeatureUnsupported, "no Avro form for a {} value", type.to_string());
  }
}

base::Result<avro::Value> to_avro(const Literal& literal) {
  const Literal::Storage& v = literal.value();
  switch (literal.type()->id()) {
    case TypeId::Boolean: return avro::Value::boolean(std::get<bool>(v));
    case TypeId::Int:
    case TypeId::Date: return avro::Value::int32(std::get<int32_t>(v));
    case TypeId::Long:
    case TypeId::Time:
    case TypeId::Timestamp:
    case TypeId::TimestampTz:
    case TypeId::TimestampNs:
    case TypeId::TimestampTzNs: return avro::Value::int64(std::get<int64_t>(v));
    case TypeId::Float: return avro::Value::float32(std::get<float>(v));
    case TypeId::Double: return avro::Value::float64(std::get<double>(v));
    case TypeId::String: return avro::Value::string(std::get<std::string>(v));
    case TypeId::Binary: return avro::Value::bytes(std::get<std::string>(v));
    case TypeId::Uuid:
    case TypeId::Fixed: return avro::Value::fixed(std::get<std::string>(v));
    case TypeId::Decimal: {
      // Sign-extended to the fixed size of the precision.
      std::string minimal = literal.to_bytes();
      auto size = static_cast<size_t>(decimal_size(literal.type()->precision()));
      char pad = (static_cast<uint8_t>(minimal[0]) & 0x80) != 0 ? '\xff' : '\x00';
      if (minimal.size() < size) minimal.insert(0, size - minimal.size(), pad);
      return avro::Value::fixed(std::move(minimal));
    }
    default: return failf(ErrorKind::FeatureUnsupported, "no Avro form for a {} value", literal.type()->to_string());
  }
}

namespace {
template <class T>
base::Result<T> checked(base::Result<T> value, const Type& type) {
  if (!value) return failf(ErrorKind::DataInvalid, "a {} value: {}", type.to_string(), value.error().message());
  return value;
}
}  // namespace

base::Result<Literal> from_avro(const TypePtr& type, const avro::Value& value) {
  switch (type->id()) {
    case TypeId::Boolean: return Literal::boolean(VELUN_TRY(checked(value.as_boolean(), *type)));
    case TypeId::Int:
    case TypeId::Date: return Literal::make(type, VELUN_TRY(checked(value.as_int(), *type)));
    case TypeId::Long:
    case TypeId::Time:
    case TypeId::Timestamp:
    case TypeId::TimestampTz:
    case TypeId::TimestampNs:
    case TypeId::TimestampTzNs: return Literal::make(type, VELUN_TRY(checked(value.as_long(), *type)));
    case TypeId::Float: return Literal::float32(VELUN_TRY(checked(value.as_float(), *type)));
    case TypeId::Double: return Literal::float64(VELUN_TRY(checked(value.as_double(), *type)));
    case TypeId::String: return Literal::string(std::string(VELUN_TRY(checked(value.as_string(), *type))));
    case TypeId::Binary:
    case TypeId::Uuid:
    case TypeId::Fixed:
    case TypeId::Decimal: return Literal::from_bytes(type, VELUN_TRY(checked(value.as_bytes(), *type)));
    default: return failf(ErrorKind::FeatureUnsupported, "no Avro form for a {} value", type->to_string());
  }
}

json int_map_schema(const std::string& record_name, int32_t key_id, int32_t value_id, json value_type) {
  return json{{"type", "array"},
              {"logicalType", "map"},
              {"items",
               {{"type", "record"},
                {"name", record_name},
                {"fields",
                 json::array({json{{"name", "key"}, {"type", "int"}, {"field-id", key_id}},
                              json{{"name", "value"}, {"type", std::move(value_type)}, {"field-id", value_id}}})}}}};
}

namespace {

template <class V, class Put>
void put_int_map(const std::map<int32_t, V>& map, std::string& out, Put put) {
  if (map.empty()) {
    avro::encode_long(0, out);
    return;
  }
  avro::encode_long(1, out);
  avro::encode_long(static_cast<int64_t>(map.size()), out);
  for (const auto& [key, value] : map) {
    avro::encode_long(key, out);
    put(value);
  }
  avro::encode_long(0, out);
}

template <class V, class Read>
base::Result<std::map<int32_t, V>> read_int_map(const avro::Value* value, std::string_view what, Read read) {
  std::map<int32_t, V> out;
  if (value == nullptr || value->is_null()) return out;
  auto items = value->as_array();
  if (!items) return failf(ErrorKind::DataInvalid, "{}: {}", what, items.error().message());
  for (const avro::Value& item : *items) {
    const avro::Value* key = item.find_field("key");
    const avro::Value* val = item.find_field("value");
    if (key == nullptr || val == nullptr) return failf(ErrorKind::DataInvalid, "{}: an entry lacks key or value", what);
    auto k = key->as_int();
    auto v = read(*val);
    if (!k || !v) return failf(ErrorKind::DataInvalid, "{}: malformed entry", what);
    out[*k] = V(*v);
  }
  return out;
}

}  // namespace

void put_int_long_map(const std::map<int32_t, int64_t>& map, std::string& out) {
  put_int_map(map, out, [&](int64_t v) { avro::encode_long(v, out); });
}

void put_int_bytes_map(const std::map<int32_t, std::string>& map, std::string& out) {
  put_int_map(map, out, [&](const std::string& v) { avro::encode_bytes(v, out); });
}

base::Result<std::map<int32_t, int64_t>> read_int_long_map(const avro::Value* value, std::string_view what) {
  return read_int_map<int64_t>(value, what, [](const avro::Value& v) { return v.as_long(); });
}

base::Result<std::map<int32_t, std::string>> read_int_bytes_map(const avro::Value* value, std::string_view what) {
  return read_int_map<std::string>(value, what, [](const avro::Value& v) { return v.as_bytes(); });
}

void put_optional_long(const std::optional<int64_t>& v, std::string& out) {
  avro::encode_long(v ? 1 : 0, out);
  if (v) avro::encode_long(*v, out);
}

void put_optional_bool(const std::optional<bool>& v, std::string& out) {
  avro::encode_long(v ? 1 : 0, out);
  if (v) avro::encode_boolean(*v, out);
}

void put_optional_bytes(const std::optional<std::string>& v, std::string& out) {
  avro::encode_long(v ? 1 : 0, out);
  if (v) avro::encode_bytes(*v, out);
}

namespace {

template <class T, class Get>
base::Result<std::optional<T>> read_optional(const avro::Value& record, std::string_view name, Get get) {
  const avro::Value* v = record.find_field(name);
  if (v == nullptr || v->is_null()) return std::optional<T>();
  auto value = get(*v);
  if (!value) return failf(ErrorKind::DataInvalid, "field {}: {}", name, value.error().message());
  return std::optional<T>(T(*value));
}

template <class T>
base::Result<T> required(base::Result<std::optional<T>> value, std::string_view name) {
  if (!value) return std::unexpected(value.error());
  if (!*value) return failf(ErrorKind::DataInvalid, "missing field {}", name);
  return **value;
}

}  // namespace

base::Result<std::optional<int64_t>> read_optional_long(const avro::Value& r, std::string_view name) {
  return read_optional<int64_t>(r, name, [](const avro::Value& v) { return v.as_long(); });
}
base::Result<std::optional<int32_t>> read_optional_int(const avro::Value& r, std::string_view name) {
  return read_optional<int32_t>(r, name, [](const avro::Value& v) { return v.as_int(); });
}
base::Result<std::optional<bool>> read_optional_bool(const avro::Value& r, std::string_view name) {
  return read_optional<bool>(r, name, [](const avro::Value& v) { return v.as_boolean(); });
}
base::Result<std::optional<std::string>> read_optional_bytes(const avro::Value& r, std::string_view name) {
  return read_optional<std::string>(r, name, [](const avro::Value& v) { return v.as_bytes(); });
}
base::Result<std::optional<std::string>> read_optional_string(const avro::Value& r, std::string_view name) {
  return read_optional<std::string>(r, name, [](const avro::Value& v) { return v.as_string(); });
}
base::Result<int64_t> read_long(const avro::Value& r, std::string_view name) {
  return required(read_optional_long(r, name), name);
}
base::Result<int32_t> read_int(const avro::Value& r, std::string_view name) {
  return required(read_optional_int(r, name), name);
}
base::Result<bool> read_bool(const avro::Value& r, std::string_view name) {
  return required(read_optional_bool(r, name), name);
}
base::Result<std::string> read_string(const avro::Value& r, std::string_view name) {
  return required(read_optional_string(r, name), name);
}

}  // namespace iceberg::avro_internal
