/*
 * Parses a JSON object into CaptureDescriptors: the member "v" must be an unsigned integer no
 * larger than 65535, and every other member becomes a descriptor, which must be an object whose
 * values are all strings. The helpers phrase every failure one way, "invalid type: <found>,
 * expected <wanted>", naming the found value by its JSON kind and, for scalars, its text. Whether
 * "v" was present is checked only after the loop over all members, so an object without it fails
 * with "missing field `v`".
 */
#include "sink/genai_contract.h"

#include <fmt/format.h>

namespace sink {
namespace {

using nlohmann::json;

// How a JSON value is named in a type mismatch: "string \"x\"", "integer `5`", "map", ...
std::string unexpected_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string: return fmt::format("string {}", value.dump());
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

base::Error invalid_type(const json& value, std::string_view expected) {
  return base::Error(fmt::format("invalid type: {}, expected {}", unexpected_value(value), expected));
}

base::Result<uint16_t> read_version(const json& value) {
  // Non-negative integers are held as unsigned, so only 0..65535 pass here.
  if (value.is_number_unsigned() && value.get<uint64_t>() <= UINT16_MAX) {
    return static_cast<uint16_t>(value.get<uint64_t>());
  }
  // Negative integers and unsigned values above 65535 land here as bad values, not bad types:
  // 70000 gives "invalid value: integer `70000`, expected u16", and -1 gives the same with `-1`.
  if (value.is_number_integer()) {
    return base::fail(fmt::format("invalid value: {}, expected u16", unexpected_value(value)));
  }
  // Floats, strings, booleans, null, arrays and objects are reported as the wrong type.
  return base::fail(invalid_type(value, "u16"));
}

base::Result<std::map<std::string, std::string>> read_descriptor(const json& value) {
  if (!value.is_object()) return base::fail(invalid_type(value, "a map"));
  std::map<std::string, std::string> fields;
  for (const auto& [field, key] : value.items()) {
    if (!key.is_string()) return base::fail(invalid_type(key, "a string"));
    fields.emplace(field, key.get<std::string>());
  }
  return fields;
}

}  // namespace

base::Result<CaptureDescriptors> CaptureDescriptors::from_json(const json& json) {
  if (!json.is_object()) return base::fail(invalid_type(json, "struct CaptureDescriptors"));
  CaptureDescriptors out;
  bool has_version = false;
  for (const auto& [name, value] : json.items()) {
    if (name == "v") {
      out.v = VELUN_TRY(read_version(value));
      has_version = true;
    } else {
      out.descriptors.emplace(name, VELUN_TRY(read_descriptor(value)));
    }
  }
  if (!has_version) return base::fail("missing field `v`");
  return out;
}

}  // namespace sink
