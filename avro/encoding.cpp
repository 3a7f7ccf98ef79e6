/*
 * Converts between in-memory values and the Avro binary encoding, always guided by a schema node.
 * Encoding walks the schema recursively: encode_node handles scalars, arrays and maps itself, and
 * passes records and unions to encode_record and encode_union, which call back into it. All of
 * them append to one output string. Field defaults are JSON, turned into values by
 * default_to_value before they are encoded. Decoding goes through Decoder, which consumes a
 * caller-owned string_view in place and charges a shared DecodeBudget for each value, so small
 * inputs cannot make it build huge results; both directions stop beyond kMaxNestingDepth levels.
 */
#include "avro/encoding.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "avro/encoding_internal.h"
#include "base/text.h"

namespace avro {

namespace internal {

// Reads a zigzag varint of up to 10 bytes, 7 bits each, low groups first. The tenth byte may only
// be 0 or 1, because 63 bits are already filled. The input advances only on success. Zigzag maps
// odd raw values to negatives: byte 0x03 gives raw 3, and (3 >> 1) ^ -(3 & 1) = 1 ^ ~0 = -2; byte
// 0x02 gives 1.
base::Result<int64_t> read_long(std::string_view& input) {
  uint64_t result = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i >= input.size()) return base::fail("truncated varint");
    uint8_t byte = static_cast<uint8_t>(input[i]);
    if (i == 9 && byte > 1) return base::fail("varint overflows 64 bits");
    result |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      input.remove_prefix(i + 1);
      return static_cast<int64_t>((result >> 1) ^ (~(result & 1) + 1));
    }
  }
  return base::fail("varint overflows 64 bits");
}

// Returns a view into input, not a copy, so it lives only as long as the underlying buffer. If the
// length is bad, the length varint has already been consumed.
base::Result<std::string_view> read_bytes(std::string_view& input) {
  int64_t length = VELUN_TRY(read_long(input));
  if (length < 0) return base::failf("negative length {}", length);
  if (static_cast<uint64_t>(length) > input.size()) {
    return base::failf("length {} runs past the end ({} bytes left)", length, input.size());
  }
  std::string_view bytes = input.substr(0, static_cast<size_t>(length));
  input.remove_prefix(bytes.size());
  return bytes;
}

// Allows 16 values per input byte plus a floor of 65536, so even empty input can decode small
// structures. For example, 1000 bytes give 16000 + 65536 = 81536 values. The input size is capped
// at limit first, so the multiply and add cannot overflow int64_t.
DecodeBudget budget_for(size_t input_bytes) {
  constexpr size_t kValuesPerByte = 16;
  constexpr int64_t kFloor = 1 << 16;
  size_t limit = std::numeric_limits<int64_t>::max() / kValuesPerByte - kFloor;
  return DecodeBudget{static_cast<int64_t>(std::min(input_bytes, limit) * kValuesPerByte) + kFloor};
}

}  // namespace internal

namespace {

using internal::read_bytes;
using internal::read_long;
using internal::write_bytes;
using internal::write_long;

std::unexpected<base::Error> too_deep() { return base::failf("value nests deeper than {} levels", kMaxNestingDepth); }

base::Error mismatch(const Node& schema, const Value& value) {
  return base::Error(fmt::format("expected {}, found {}", type_name(schema.type), type_name(value.type())));
}

// Names types for error messages: named types by full name, unions as a bracketed, comma-separated
// list of their branches, and everything else by type name.
std::string describe(const Node& node) {
  if (is_named(node.type)) return node.full_name;
  if (node.type != Type::kUnion) return std::string(type_name(node.type));
  std::string out = "[";
  for (size_t i = 0; i < node.branches.size(); ++i) {
    if (i > 0) out += ", ";
    out += describe(*node.branches[i]);
  }
  return out + "]";
}

template <class T>
void write_le(T value, std::string& out) {
  // The bytes are reversed on big-endian hosts, so the output is little-endian on any host;
  // read_le undoes this.
  auto bits = std::bit_cast<std::array<char, sizeof(T)>>(value);
  if constexpr (std::endian::native == std::endian::big) std::reverse(bits.begin(), bits.end());
  out.append(bits.data(), bits.size());
}

// A field default (JSON, as Avro schemas write defaults) as a value.
base::Result<Value> default_to_value(const Node& node, const nlohmann::json& json, int depth) {
  // Defaults can nest like values, so the same depth limit applies here.
  if (depth > kMaxNestingDepth) return too_deep();
  auto wrong = [&]() {
    // The replace handler keeps dump from throwing on JSON strings that hold invalid UTF-8, so the
    // error message can always be built.
    std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return base::failf("default {} does not fit {}", text, describe(node));
  };
  auto byte_string = [&]() -> base::Result<std::string> {
    // Bytes defaults are strings whose code points 0-255 are the bytes.
    if (!json.is_string()) return wrong();
    // Only code points up to 255 are accepted: ASCII bytes as they stand, and two-byte UTF-8
    // sequences led by 0xC2 or 0xC3. For example, C3 A9 gives ((0xC3 & 3) << 6) | (0xA9 & 0x3f) =
    // 0xC0 | 0x29 = 0xE9. Any other lead byte is a code point above 255 and makes the default
    // fail.
    std::string out;
    const std::string& text = json.get_ref<const std::string&>();
    for (size_t i = 0; i < text.size(); ++i) {
      auto c = static_cast<uint8_t>(text[i]);
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if ((c == 0xc2 || c == 0xc3) && i + 1 < text.size()) {
        out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<uint8_t>(text[++i]) & 0x3f)));
      } else {
        return wrong();
      }
    }
    return out;
  };
  switch (node.type) {
    case Type::kNull:
      if (!json.is_null()) return wrong();
      return Value::null();
    case Type::kBoolean:
      if (!json.is_boolean()) return wrong();
      return Value::boolean(json.get<bool>());
    case Type::kInt:
    case Type::kLong: {
      // Rejects floating-point JSON numbers, and unsigned ones above INT64_MAX, which get<int64_t>
      // could not hold. An int default must also pass the int32 range check that follows.
      bool fits_long = json.is_number_integer() &&
                       !(json.is_number_unsigned() && json.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()));
      if (!fits_long) return wrong();
      auto number = json.get<int64_t>();
      if (node.type == Type::kLong) return Value::int64(number);
      if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) return wrong();
      return Value::int32(static_cast<int32_t>(number));
    }
    case Type::kFloat:
      // Integer JSON numbers are accepted here as well, since is_number covers both kinds.
      if (!json.is_number()) return wrong();
      return Value::float32(json.get<float>());
    case Type::kDouble:
      if (!json.is_number()) return wrong();
      return Value::float64(json.get<double>());
    case Type::kBytes: return Value::bytes(VELUN_TRY(byte_string()));
    case Type::kFixed: {
      std::string bytes = VELUN_TRY(byte_string());
      if (bytes.size() != static_cast<uint64_t>(node.fixed_size)) return wrong();
      return Value::fixed(std::move(bytes));
    }
    case Type::kString:
      if (!json.is_string()) return wrong();
      return Value::string(json.get<std::string>());
    case Type::kEnum:
      if (json.is_string()) {
        // The symbol's position becomes the enum value; if a symbol appears twice, the first match
        // wins.
        for (size_t i = 0; i < node.symbols.size(); ++i) {
          if (node.symbols[i] == json.get_ref<const std::string&>()) return Value::enum_symbol(static_cast<int32_t>(i));
        }
      }
      return wrong();
    case Type::kArray: {
      if (!json.is_array()) return wrong();
      std::vector<Value> items;
      for (const auto& item : json) items.push_back(VELUN_TRY(default_to_value(*node.items, item, depth + 1)));
      return Value::array(std::move(items));
    }
    case Type::kMap: {
      if (!json.is_object()) return wrong();
      Value::Entries entries;
      // Entries keep the JSON object's own iteration order.
      for (auto it = json.begin(); it != json.end(); ++it) {
        entries.emplace_back(it.key(), VELUN_TRY(default_to_value(*node.values, it.value(), depth + 1)));
      }
      return Value::map(std::move(entries));
    }
    case Type::kRecord: {
      if (!json.is_object()) return wrong();
      std::vector<Value> values;
      // Values are built in schema field order. JSON keys that name no field are ignored. A field
      // absent from the JSON falls back to that field's own default.
      for (const Field& field : node.fields) {
        auto it = json.find(field.name);
        const nlohmann::json* field_json = it != json.end() ? &*it : field.default_value ? &*field.default_value : nullptr;
        if (field_json == nullptr) return base::failf("default has no field {}", base::quote(field.name));
        values.push_back(VELUN_TRY_CTX(fmt::format("field {}", base::quote(field.name)),
                                       default_to_value(*field.type, *field_json, depth + 1)));
      }
      return Value::record(node.field_names, std::move(values));
    }
    case Type::kUnion:
      // A union's default belongs to its first branch.
      if (node.branches.empty()) return wrong();
      return Value::union_branch(0, VELUN_TRY(default_to_value(*node.branches[0], json, depth + 1)));
  }
  return wrong();
}

base::Status encode_node(const Node& node, const Value& value, std::string& out, int depth);

base::Status encode_record(const Node& node, const Value& value, std::string& out, int depth) {
  // Counts the schema fields found in the value, so that leftover value entries can be detected
  // after the loop.
  size_t matched = 0;
  for (size_t i = 0; i < node.fields.size(); ++i) {
    const Field& field = node.fields[i];
    auto context = [&] { return fmt::format("field {}", base::quote(field.name)); };
    const Value* field_value = nullptr;
    // Values usually hold their fields in schema order: try the same position first.
    if (i < value.size() && value.name_at(i) == field.name) {
      field_value = &value.at(i);
    } else {
      // A name lookup covers values whose fields are out of order.
      field_value = value.find_field(field.name);
    }
    if (field_value != nullptr) {
      ++matched;
      VELUN_TRY_CTX(context(), encode_node(*field.type, *field_value, out, depth + 1));
      continue;
    }
    // Only a missing field with a default is filled in; its JSON is converted and then encoded
    // like a given value. On any error, out may already hold the bytes of earlier fields.
    if (!field.default_value) return base::fail(base::Error("missing, and the field has no default").context(context()));
    Value default_value = VELUN_TRY_CTX(context(), default_to_value(*field.type, *field.default_value, depth + 1));
    VELUN_TRY_CTX(context(), encode_node(*field.type, default_value, out, depth + 1));
  }
  // More value entries than matched fields means either a name the schema lacks, which is reported
  // by name, or one name given twice.
  if (matched < value.size()) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (!node.field_index(value.name_at(i))) {
        return base::failf("field {} is not in record {}", base::quote(value.name_at(i)), base::quote(node.full_name));
      }
    }
    return base::fail("a field appears twice in the record value");
  }
  return {};
}

base::Status encode_union(const Node& node, const Value& value, std::string& out, int depth) {
  // An explicit union value names its branch, so no matching is done; the index is written as a
  // zigzag long before the branch's value.
  if (value.type() == Type::kUnion) {
    int32_t branch = value.branch();
    if (branch < 0 || static_cast<size_t>(branch) >= node.branches.size()) {
      return base::failf("union {} has no branch {}", describe(node), branch);
    }
    write_long(branch, out);
    return with_context(encode_node(*node.branches[branch], value.union_value(), out, depth + 1),
                        fmt::format("union branch {}", branch));
  }
  // A plain value: the branch of its type; among several (two records, say),
  // the first that takes it.
  const Node* first = nullptr;
  size_t first_index = 0;
  size_t candidates = 0;
  for (size_t i = 0; i < node.branches.size(); ++i) {
    // Branches are matched on type alone. Only the first match is kept, for the single-candidate
    // path.
    if (node.branches[i]->type == value.type()) {
      if (candidates++ == 0) {
        first = node.branches[i];
        first_index = i;
      }
    }
  }
  if (candidates == 0) return base::failf("expected {}, found {}", describe(node), type_name(value.type()));
  if (candidates == 1) {
    // With one candidate, it is encoded straight into out, and its error is returned as it is.
    write_long(static_cast<int64_t>(first_index), out);
    return encode_node(*first, value, out, depth + 1);
  }
  for (size_t i = 0; i < node.branches.size(); ++i) {
    if (node.branches[i]->type != value.type()) continue;
    // Each trial encodes into a scratch string, so a branch that fails partway leaves no bytes in
    // out. The trial errors are discarded. For example, a union of two records takes the first
    // whose encode_record accepts the value's fields.
    std::string attempt;
    write_long(static_cast<int64_t>(i), attempt);
    if (encode_node(*node.branches[i], value, attempt, depth + 1)) {
      out += attempt;
      return {};
    }
  }
  return base::failf("no branch of {} takes the {} value", describe(node), type_name(value.type()));
}

base::Status encode_node(const Node& node, const Value& input, std::string& out, int depth) {
  if (depth > kMaxNestingDepth) return too_deep();
  // Unions are handled before unwrapping, so a union value meets a union schema intact.
  if (node.type == Type::kUnion) return encode_union(node, input, out, depth);
  // A decoded union value may be written where the schema has no union.
  const Value& value = input.unwrapped();
  if (value.type() != node.type) return base::fail(mismatch(node, value));
  switch (node.type) {
    case Type::kNull: return {};
    // A boolean is a single byte, 0 or 1.
    case Type::kBoolean: out.push_back(VELUN_TRY(value.as_boolean()) ? 1 : 0); return {};
    case Type::kInt: write_long(VELUN_TRY(value.as_int()), out); return {};
    case Type::kLong: write_long(VELUN_TRY(value.as_long()), out); return {};
    // Float and double are written as raw 4- and 8-byte IEEE values, little-endian.
    case Type::kFloat: write_le(VELUN_TRY(value.as_float()), out); return {};
    case Type::kDouble: write_le(VELUN_TRY(value.as_double()), out); return {};
    case Type::kBytes: write_bytes(VELUN_TRY(value.as_bytes()), out); return {};
    case Type::kString: {
      std::string_view text = VELUN_TRY(value.as_string());
      if (!base::is_valid_utf8(text)) return base::failf("string {} is not UTF-8", base::quote(text));
      write_bytes(text, out);
      return {};
    }
    // A fixed value is written with no length prefix; decoders know its size from the schema
    // alone.
    case Type::kFixed: {
      std::string_view bytes = VELUN_TRY(value.as_bytes());
      if (bytes.size() != static_cast<uint64_t>(node.fixed_size)) {
        return base::failf("fixed {} holds {} bytes, not {}", base::quote(node.full_name), node.fixed_size, bytes.size());
      }
      out.append(bytes);
      return {};
    }
    case Type::kEnum: {
      int32_t index = VELUN_TRY(value.as_enum());
      if (index < 0 || static_cast<size_t>(index) >= node.symbols.size()) {
        return base::failf("enum {} has no symbol {}", base::quote(node.full_name), index);
      }
      write_long(index, out);
      return {};
    }
    case Type::kArray: {
      std::span<const Value> items = VELUN_TRY(value.as_array());
      // A non-empty array is written as one block: its count, then the items, then the 0 count
      // that ends every array. An empty array is just the 0.
      if (!items.empty()) write_long(static_cast<int64_t>(items.size()), out);
      for (size_t i = 0; i < items.size(); ++i) {
        VELUN_TRY_CTX(fmt::format("item {}", i), encode_node(*node.items, items[i], out, depth + 1));
      }
      write_long(0, out);
      return {};
    }
    case Type::kMap: {
      // Maps use the same block layout as arrays, with each entry written as its key string
      // followed by its value.
      if (value.size() > 0) write_long(static_cast<int64_t>(value.size()), out);
      for (size_t i = 0; i < value.size(); ++i) {
        const std::string& key = value.name_at(i);
        if (!base::is_valid_utf8(key)) return base::failf("map key {} is not UTF-8", base::quote(key));
        write_bytes(key, out);
        VELUN_TRY_CTX(fmt::format("entry {}", base::quote(key)), encode_node(*node.values, value.at(i), out, depth + 1));
      }
      write_long(0, out);
      return {};
    }
    case Type::kRecord: return encode_record(node, value, out, depth);
    case Type::kUnion: break;  // handled above
  }
  return base::fail(mismatch(node, value));
}

// Holds references to the caller's input view and budget, so the input is consumed in place. A
// budget shared across several decodes limits their total value count. It must not outlive either
// of them.
class Decoder {
 public:
  Decoder(std::string_view& input, internal::DecodeBudget& budget) : input_(input), budget_(budget) {}

  base::Result<Value> decode(const Node& node, int depth) {
    if (depth > kMaxNestingDepth) return too_deep();
    // Every value is charged, including nulls and others that take no input bytes. This stops an
    // array of millions of nulls, encoded in a few bytes, from being built.
    if (--budget_.values_left < 0) return base::fail("too many values for the input's size");
    switch (node.type) {
      case Type::kNull: return Value::null();
      case Type::kBoolean: {
        if (input_.empty()) return truncated();
        auto byte = static_cast<uint8_t>(input_[0]);
        // Only 0 and 1 are valid. A bad byte is not consumed.
        if (byte > 1) return base::failf("boolean byte {} is neither 0 nor 1", byte);
        input_.remove_prefix(1);
        return Value::boolean(byte == 1);
      }
      case Type::kInt: return Value::int32(VELUN_TRY(read_int()));
      case Type::kLong: return Value::int64(VELUN_TRY(read_long(input_)));
      case Type::kFloat: return Value::float32(VELUN_TRY(read_le<float>()));
      case Type::kDouble: return Value::float64(VELUN_TRY(read_le<double>()));
      case Type::kBytes: return Value::bytes(std::string(VELUN_TRY(read_bytes(input_))));
      case Type::kString: return Value::string(std::string(VELUN_TRY(read_string())));
      case Type::kFixed: {
        // Fixed data is copied out of the input, so the value does not depend on the input buffer.
        if (static_cast<uint64_t>(node.fixed_size) > input_.size()) return truncated();
        std::string bytes(input_.substr(0, static_cast<size_t>(node.fixed_size)));
        input_.remove_prefix(bytes.size());
        return Value::fixed(std::move(bytes));
      }
      case Type::kEnum: {
        int64_t index = VELUN_TRY(read_long(input_));
        if (index < 0 || static_cast<uint64_t>(index) >= node.symbols.size()) {
          return base::failf("enum {} has no symbol {}", base::quote(node.full_name), index);
        }
        return Value::enum_symbol(static_cast<int32_t>(index));
      }
      case Type::kUnion: {
        int64_t branch = VELUN_TRY(read_long(input_));
        if (branch < 0 || static_cast<uint64_t>(branch) >= node.branches.size()) {
          return base::failf("union {} has no branch {}", describe(node), branch);
        }
        // Branch values are wrapped with their index, so re-encoding them picks the same branch
        // without matching.
        Value inner = VELUN_TRY_CTX(fmt::format("union branch {}", branch),
                                    decode(*node.branches[static_cast<size_t>(branch)], depth + 1));
        return Value::union_branch(static_cast<int32_t>(branch), std::move(inner));
      }
      case Type::kRecord: {
        std::vector<Value> values;
        values.reserve(node.fields.size());
        // Fields are read in schema order, since the binary form carries no names.
        for (const Field& field : node.fields) {
          values.push_back(VELUN_TRY_CTX(fmt::format("field {}", base::quote(field.name)), decode(*field.type, depth + 1)));
        }
        return Value::record(node.field_names, std::move(values));
      }
      case Type::kArray: {
        std::vector<Value> items;
        VELUN_TRY(read_blocks(node.items->min_encoded_size, [&]() -> base::Status {
          items.push_back(VELUN_TRY_CTX(fmt::format("item {}", items.size()), decode(*node.items, depth + 1)));
          return {};
        }, [&](size_t count) { items.reserve(items.size() + count); }));
        return Value::array(std::move(items));
      }
      case Type::kMap: {
        auto keys = std::make_shared<std::vector<std::string>>();
        std::vector<Value> values;
        // Each entry needs at least one byte for its key's length varint, plus the smallest
        // encoding of its value.
        size_t entry_min = 1 + node.values->min_encoded_size;
        VELUN_TRY(read_blocks(entry_min, [&]() -> base::Status {
          // The key is copied out of the input before the value is decoded. It is stored only
          // after the value succeeds, so keys and values stay the same length.
          std::string key(VELUN_TRY_CTX(fmt::format("entry {} key", values.size()), read_string()));
          values.push_back(VELUN_TRY_CTX(fmt::format("entry {}", base::quote(key)), decode(*node.values, depth + 1)));
          keys->push_back(std::move(key));
          return {};
        }, [&](size_t count) {
          keys->reserve(keys->size() + count);
          values.reserve(values.size() + count);
        }));
        return Value::map(std::move(keys), std::move(values));
      }
    }
    return base::fail("unknown schema type");
  }

 private:
  static std::unexpected<base::Error> truncated() { return base::fail("truncated"); }

  // Ints share the long wire format, but a value outside int32 is an error rather than being
  // truncated.
  base::Result<int32_t> read_int() {
    int64_t value = VELUN_TRY(read_long(input_));
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
      return base::failf("int {} is out of range", value);
    }
    return static_cast<int32_t>(value);
  }

  template <class T>
  base::Result<T> read_le() {
    // Copying into an array before bit_cast avoids reading a float through a misaligned char
    // pointer.
    if (input_.size() < sizeof(T)) return truncated();
    std::array<char, sizeof(T)> bits;
    std::memcpy(bits.data(), input_.data(), sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(bits.begin(), bits.end());
    input_.remove_prefix(sizeof(T));
    return std::bit_cast<T>(bits);
  }

  base::Result<std::string_view> read_string() {
    // The view points into the input; callers copy it when the value must outlive the buffer.
    std::string_view text = VELUN_TRY(read_bytes(input_));
    if (!base::is_valid_utf8(text)) return base::failf("string {} is not UTF-8", base::quote(text));
    return text;
  }

  // Array and map blocks: a count (negative: its absolute value, followed by
  // the block's byte size), the items, until a count of 0.
  template <class ReadItem, class Reserve>
  base::Status read_blocks(size_t item_min_size, ReadItem read_item, Reserve reserve) {
    while (true) {
      int64_t count = VELUN_TRY(read_long(input_));
      if (count == 0) return {};
      if (count < 0) {
        // INT64_MIN cannot be negated, so it is rejected as a count.
        if (count == std::numeric_limits<int64_t>::min()) return base::fail("block count out of range");
        count = -count;
        int64_t size = VELUN_TRY(read_long(input_));
        // The block byte size is only checked to fit within the remaining input; items are still
        // decoded one by one.
        if (size < 0 || static_cast<uint64_t>(size) > input_.size()) {
          return base::failf("block size {} runs past the end ({} bytes left)", size, input_.size());
        }
      }
      auto items = static_cast<uint64_t>(count);
      // Each item takes at least item_min_size bytes, so a count above remaining/min cannot fit.
      // For example, 10 bytes left and a 2-byte minimum allow at most 5 items. A minimum of 0
      // skips this check, leaving the budget as the limit.
      if (item_min_size > 0 && items > input_.size() / item_min_size) {
        return base::failf("block of {} items runs past the end ({} bytes left)", count, input_.size());
      }
      // This check runs before reserve, so a count cannot trigger an allocation larger than the
      // remaining budget allows. The max guards against a negative values_left.
      if (items > static_cast<uint64_t>(std::max<int64_t>(budget_.values_left, 0))) {
        return base::fail("too many values for the input's size");
      }
      reserve(static_cast<size_t>(items));
      for (uint64_t i = 0; i < items; ++i) VELUN_TRY(read_item());
    }
  }

  std::string_view& input_;
  internal::DecodeBudget& budget_;
};

}  // namespace

// Appends to out without clearing it. On failure, out may hold a partial encoding.
base::Status encode(const Node& schema, const Value& value, std::string& out) {
  return encode_node(schema, value, out, 0);
}

namespace internal {

// The caller's budget persists across calls, so several values decoded with one budget share one
// limit.
base::Result<Value> decode(const Node& schema, std::string_view& input, DecodeBudget& budget) {
  Decoder decoder(input, budget);
  return decoder.decode(schema, 0);
}

}  // namespace internal

// The budget is sized from the whole input. On success, input is left just past the value, and any
// trailing bytes stay unread.
base::Result<Value> decode(const Node& schema, std::string_view& input) {
  internal::DecodeBudget budget = internal::budget_for(input.size());
  return internal::decode(schema, input, budget);
}

}  // namespace avro
