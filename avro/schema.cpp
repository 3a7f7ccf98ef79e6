#include "avro/schema.h"

#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "base/text.h"

namespace avro {

using nlohmann::json;

struct Schema::Nodes {
  std::deque<Node> nodes;  // a deque keeps addresses stable as nodes are added
  // The root's text, made once: every container file written repeats it.
  mutable std::once_flag text_once;
  mutable std::string text;
};

std::string_view type_name(Type type) {
  switch (type) {
    case Type::kNull: return "null";
    case Type::kBoolean: return "boolean";
    case Type::kInt: return "int";
    case Type::kLong: return "long";
    case Type::kFloat: return "float";
    case Type::kDouble: return "double";
    case Type::kBytes: return "bytes";
    case Type::kString: return "string";
    case Type::kRecord: return "record";
    case Type::kEnum: return "enum";
    case Type::kArray: return "array";
    case Type::kMap: return "map";
    case Type::kUnion: return "union";
    case Type::kFixed: return "fixed";
  }
  return "unknown";
}

namespace {

std::optional<int64_t> json_int(const json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return value.get<int64_t>();
  }
  return std::nullopt;
}

const json* find_key(const json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<int64_t> Field::field_id() const {
  const json* id = find_key(attributes, "field-id");
  return id ? json_int(*id) : std::nullopt;
}

const json* Node::attribute(std::string_view key) const { return find_key(attributes, key); }

std::optional<int64_t> Node::int_attribute(std::string_view key) const {
  const json* value = attribute(key);
  return value ? json_int(*value) : std::nullopt;
}

std::optional<std::string> Node::logical_type() const {
  const json* value = attribute("logicalType");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<size_t> Node::field_index(std::string_view field_name) const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == field_name) return i;
  }
  return std::nullopt;
}

std::optional<size_t> Node::null_branch() const {
  for (size_t i = 0; i < branches.size(); ++i) {
    if (branches[i]->type == Type::kNull) return i;
  }
  return std::nullopt;
}

std::optional<size_t> Node::non_null_branch() const {
  if (branches.size() != 2) return std::nullopt;
  if (branches[0]->type == Type::kNull && branches[1]->type != Type::kNull) return 1;
  if (branches[1]->type == Type::kNull && branches[0]->type != Type::kNull) return 0;
  return std::nullopt;
}

namespace {

// JSON nests a few levels per schema level (record, "fields", field, "type").
constexpr int kMaxJsonDepth = 4 * kMaxNestingDepth + 8;

bool json_depth_within(const json& value, int limit) {
  if (limit < 0) return false;
  if (value.is_object() || value.is_array()) {
    for (const auto& child : value) {
      if (!json_depth_within(child, limit - 1)) return false;
    }
  }
  return true;
}

std::optional<Type> primitive_type(std::string_view name) {
  static const std::map<std::string, Type, std::less<>> kPrimitives = {
      {"null", Type::kNull},   {"boolean", Type::kBoolean}, {"int", Type::kInt},       {"long", Type::kLong},
      {"float", Type::kFloat}, {"double", Type::kDouble},   {"bytes", Type::kBytes},   {"string", Type::kString},
  };
  auto it = kPrimitives.find(name);
  if (it == kPrimitives.end()) return std::nullopt;
  return it->second;
}

bool is_valid_simple_name(std::string_view name) {
  if (name.empty()) return false;
  auto is_start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!is_start(name[0])) return false;
  for (char c : name) {
    if (!is_start(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool is_valid_full_name(std::string_view name) {
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    if (!is_valid_simple_name(name.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string namespace_of(const Node& node) {
  size_t dot = node.full_name.rfind('.');
  return dot == std::string::npos ? std::string() : node.full_name.substr(0, dot);
}

size_t saturating_add(size_t a, size_t b) {
  return a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b;
}

json attributes_except(const json& object, std::initializer_list<std::string_view> known) {
  json attributes = json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool is_known = false;
    for (std::string_view key : known) is_known = is_known || it.key() == key;
    if (!is_known) attributes[it.key()] = it.value();
  }
  return attributes;
}

class Parser {
 public:
  explicit Parser(Schema::Nodes& store) : store_(store) {}

  base::Result<const Node*> parse(const json& value, const std::string& enclosing_namespace, int depth) {
    if (depth > kMaxNestingDepth) return base::failf("schema nests deeper than {} levels", kMaxNestingDepth);
    if (value.is_string()) return parse_name(value.get<std::string>(), enclosing_namespace);
    if (value.is_array()) return parse_union(value, enclosing_namespace, depth);
    if (value.is_object()) return parse_object(value, enclosing_namespace, depth);
    return base::failf("a schema must be a string, an object or an array, not {}", value.dump(-1, ' ', false, json::error_handler_t::replace));
  }

 private:
  Node& add(Type type) {
    Node& node = store_.nodes.emplace_back();
    node.type = type;
    return node;
  }

  static size_t primitive_min_size(Type type) {
    switch (type) {
      case Type::kNull: return 0;
      case Type::kFloat: return 4;
      case Type::kDouble: return 8;
      default: return 1;
    }
  }

  const Node* primitive(Type type) {
    const Node*& cached = primitives_[static_cast<size_t>(type)];
    if (cached == nullptr) {
      Node& node = add(type);
      node.min_encoded_size = primitive_min_size(type);
      cached = &node;
    }
    return cached;
  }

  base::Result<const Node*> parse_name(const std::string& name, const std::string& enclosing_namespace) {
    if (auto type = primitive_type(name)) return primitive(*type);
    if (name.find('.') == std::string::npos && !enclosing_namespace.empty()) {
      if (auto it = named_.find(enclosing_namespace + "." + name); it != named_.end()) return it->second;
    }
    if (auto it = named_.find(name); it != named_.end()) return it->second;
    return base::failf("unknown type {}", base::quote(name));
  }

  base::Result<const Node*> parse_union(const json& value, const std::string& enclosing_namespace, int depth) {
    Node& node = add(Type::kUnion);
    node.min_encoded_size = 1;  // the branch index
    std::set<std::string> seen;
    for (size_t i = 0; i < value.size(); ++i) {
      const Node* branch = VELUN_TRY_CTX(fmt::format("union branch {}", i), parse(value[i], enclosing_namespace, depth + 1));
      if (branch->type == Type::kUnion) return base::failf("union branch {}: a union may not hold a union", i);
      std::string key = is_named(branch->type) ? branch->full_name : std::string(type_name(branch->type));
      if (!seen.insert(key).second) return base::failf("union branch {}: {} appears twice", i, base::quote(key));
      node.branches.push_back(branch);
    }
    return &node;
  }

  base::Result<const Node*> parse_object(const json& value, const std::string& enclosing_namespace, int depth) {
    const json* type = find_key(value, "type");
    if (type == nullptr) return base::fail("a schema object needs a \"type\"");
    if (!type->is_string()) {
      // {"type": {...}} or {"type": [...]}: a wrapped schema.
      return parse(*type, enclosing_namespace, depth + 1);
    }
    const std::string& type_text = type->get_ref<const std::string&>();
    if (auto primitive = primitive_type(type_text)) {
      json attributes = attributes_except(value, {"type"});
      if (attributes.empty()) return this->primitive(*primitive);
      Node& node = add(*primitive);
      node.min_encoded_size = primitive_min_size(*primitive);
      node.attributes = std::move(attributes);
      return &node;
    }
    if (type_text == "record" || type_text == "error") return parse_record(value, enclosing_namespace, depth);
    if (type_text == "enum") return parse_enum(value, enclosing_namespace);
    if (type_text == "fixed") return parse_fixed(value, enclosing_namespace);
    if (type_text == "array") {
      const json* items = find_key(value, "items");
      if (items == nullptr) return base::fail("an array needs \"items\"");
      Node& node = add(Type::kArray);
      node.min_encoded_size = 1;
      node.items = VELUN_TRY_CTX("array items", parse(*items, enclosing_namespace, depth + 1));
      node.attributes = attributes_except(value, {"type", "items"});
      return &node;
    }
    if (type_text == "map") {
      const json* values = find_key(value, "values");
      if (values == nullptr) return base::fail("a map needs \"values\"");
      Node& node = add(Type::kMap);
      node.min_encoded_size = 1;
      node.values = VELUN_TRY_CTX("map values", parse(*values, enclosing_namespace, depth + 1));
      node.attributes = attributes_except(value, {"type", "values"});
      return &node;
    }
    // {"type": "SomeRecord"}: a reference to a named type.
    return parse_name(type_text, enclosing_namespace);
  }

  // Sets the name, namespace and full name of a named type and registers it.
  base::Status name_node(Node& node, const json& value, const std::string& enclosing_namespace) {
    const json* name = find_key(value, "name");
    if (name == nullptr || !name->is_string()) {
      return base::failf("{} {} needs a \"name\" string", node.type == Type::kEnum ? "an" : "a", type_name(node.type));
    }
    node.name = name->get<std::string>();
    std::string space = enclosing_namespace;
    if (const json* ns = find_key(value, "namespace"); ns != nullptr && !ns->is_null()) {
      if (!ns->is_string()) return base::fail("\"namespace\" must be a string");
      node.namespace_name = ns->get<std::string>();
      space = *node.namespace_name;
    }
    if (node.name.find('.') != std::string::npos || space.empty()) {
      node.full_name = node.name;
    } else {
      node.full_name = space + "." + node.name;
    }
    if (!is_valid_full_name(node.full_name)) return base::failf("invalid name {}", base::quote(node.full_name));
    if (primitive_type(node.full_name)) return base::failf("{} is a primitive type's name", base::quote(node.full_name));
    if (!named_.emplace(node.full_name, &node).second) {
      return base::failf("type {} is defined twice", base::quote(node.full_name));
    }
    return {};
  }

  base::Result<const Node*> parse_record(const json& value, const std::string& enclosing_namespace, int depth) {
    Node& node = add(Type::kRecord);
    VELUN_TRY(name_node(node, value, enclosing_namespace));
    auto context = [&node](base::Error e) { return base::fail(std::move(e).context(fmt::format("record {}", base::quote(node.full_name)))); };
    const json* fields = find_key(value, "fields");
    if (fields == nullptr || !fields->is_array()) return context(base::Error("a record needs a \"fields\" array"));
    std::string space = namespace_of(node);
    auto names = std::make_shared<std::vector<std::string>>();
    for (const json& field_json : *fields) {
      auto field = parse_field(field_json, space, depth);
      if (!field) return context(std::move(field).error());
      for (const std::string& earlier : *names) {
        if (earlier == field->name) {
          return context(base::Error(fmt::format("field {} appears twice", base::quote(field->name))));
        }
      }
      names->push_back(field->name);
      node.min_encoded_size = saturating_add(node.min_encoded_size, field->type->min_encoded_size);
      node.fields.push_back(std::move(*field));
    }
    node.field_names = std::move(names);
    node.attributes = attributes_except(value, {"type", "name", "namespace", "fields"});
    return &node;
  }

  base::Result<Field> parse_field(const json& value, const std::string& space, int depth) {
    if (!value.is_object()) return base::fail("a field must be an object");
    const json* name = find_key(value, "name");
    if (name == nullptr || !name->is_string()) return base::fail("a field needs a \"name\" string");
    Field field;
    field.name = name->get<std::string>();
    auto context = fmt::format("field {}", base::quote(field.name));
    if (!is_valid_simple_name(field.name)) return base::fail(base::Error("invalid name").context(context));
    const json* type = find_key(value, "type");
    if (type == nullptr) return base::fail(base::Error("a field needs a \"type\"").context(context));
    field.type = VELUN_TRY_CTX(context, parse(*type, space, depth + 1));
    if (const json* default_value = find_key(value, "default")) field.default_value = *default_value;
    field.attributes = attributes_except(value, {"name", "type", "default"});
    return field;
  }

  base::Result<const Node*> parse_enum(const json& value, const std::string& enclosing_namespace) {
    Node& node = add(Type::kEnum);
    node.min_encoded_size = 1;
    VELUN_TRY(name_node(node, value, enclosing_namespace));
    auto context = fmt::format("enum {}", base::quote(node.full_name));
    const json* symbols = find_key(value, "symbols");
    if (symbols == nullptr || !symbols->is_array()) {
      return base::fail(base::Error("an enum needs a \"symbols\" array").context(context));
    }
    std::set<std::string> seen;
    for (const json& symbol : *symbols) {
      if (!symbol.is_string() || !is_valid_simple_name(symbol.get_ref<const std::string&>())) {
        return base::fail(base::Error(fmt::format("invalid symbol {}", symbol.dump(-1, ' ', false, json::error_handler_t::replace))).context(context));
      }
      if (!seen.insert(symbol.get<std::string>()).second) {
        return base::fail(base::Error(fmt::format("symbol {} appears twice", symbol.dump())).context(context));
      }
      node.symbols.push_back(symbol.get<std::string>());
    }
    node.attributes = attributes_except(value, {"type", "name", "namespace", "symbols"});
    return &node;
  }

  base::Result<const Node*> parse_fixed(const json& value, const std::string& enclosing_namespace) {
    Node& node = add(Type::kFixed);
    VELUN_TRY(name_node(node, value, enclosing_namespace));
    const json* size = find_key(value, "size");
    std::optional<int64_t> bytes = size ? json_int(*size) : std::nullopt;
    if (!bytes || *bytes < 0) {
      return base::fail(base::Error("a fixed needs a non-negative integer \"size\"")
                            .context(fmt::format("fixed {}", base::quote(node.full_name))));
    }
    node.fixed_size = *bytes;
    node.min_encoded_size = static_cast<size_t>(*bytes);
    node.attributes = attributes_except(value, {"type", "name", "namespace", "size"});
    return &node;
  }

  Schema::Nodes& store_;
  std::map<std::string, const Node*, std::less<>> named_;
  std::array<const Node*, 14> primitives_{};
};

void merge_attributes(json& out, const json& attributes) {
  for (auto it = attributes.begin(); it != attributes.end(); ++it) out[it.key()] = it.value();
}

// `space` is the enclosing namespace, in which a reference may use the short name.
json node_to_json(const Node& node, std::set<const Node*>& written, const std::string& space) {
  bool named = is_named(node.type);
  if (named && !written.insert(&node).second) {
    if (space.empty() || namespace_of(node) != space) return node.full_name;
    std::string short_name = node.full_name.substr(space.size() + 1);
    return primitive_type(short_name) ? node.full_name : short_name;
  }
  const std::string inner_space = named ? namespace_of(node) : space;
  if (!named && node.type != Type::kUnion && node.type != Type::kArray && node.type != Type::kMap &&
      node.attributes.empty()) {
    return std::string(type_name(node.type));
  }
  if (node.type == Type::kUnion) {
    json branches = json::array();
    for (const Node* branch : node.branches) branches.push_back(node_to_json(*branch, written, space));
    return branches;
  }
  json out = json::object();
  merge_attributes(out, node.attributes);
  out["type"] = type_name(node.type);
  if (named) {
    out["name"] = node.name;
    if (node.namespace_name) out["namespace"] = *node.namespace_name;
  }
  switch (node.type) {
    case Type::kRecord: {
      json fields = json::array();
      for (const Field& field : node.fields) {
        json field_json = json::object();
        merge_attributes(field_json, field.attributes);
        field_json["name"] = field.name;
        field_json["type"] = node_to_json(*field.type, written, inner_space);
        if (field.default_value) field_json["default"] = *field.default_value;
        fields.push_back(std::move(field_json));
      }
      out["fields"] = std::move(fields);
      break;
    }
    case Type::kEnum: out["symbols"] = node.symbols; break;
    case Type::kFixed: out["size"] = node.fixed_size; break;
    case Type::kArray: out["items"] = node_to_json(*node.items, written, space); break;
    case Type::kMap: out["values"] = node_to_json(*node.values, written, space); break;
    default: break;
  }
  return out;
}

}  // namespace

base::Result<Schema> Schema::parse(const json& value) {
  if (!json_depth_within(value, kMaxJsonDepth)) {
    return base::failf("schema JSON nests deeper than {} levels", kMaxJsonDepth);
  }
  auto nodes = std::make_shared<Nodes>();
  Parser parser(*nodes);
  const Node* root = VELUN_TRY(parser.parse(value, "", 0));
  return Schema(std::move(nodes), root);
}

base::Result<Schema> Schema::parse(std::string_view json_text) {
  json value = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return base::fail("schema is not valid JSON");
  return parse(value);
}

json Schema::to_json() const {
  std::set<const Node*> written;
  return node_to_json(*root_, written, "");
}

const std::string& Schema::to_string() const {
  std::call_once(nodes_->text_once,
                 [&] { nodes_->text = to_json().dump(-1, ' ', false, json::error_handler_t::replace); });
  return nodes_->text;
}

}  // namespace avro
