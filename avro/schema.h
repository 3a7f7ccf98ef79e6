// Avro schemas (Avro 1.11, "Schema Declaration").
//
// A Schema is an immutable tree of Nodes parsed from JSON. It is cheap to copy
// (the nodes are shared) and may be recursive: a named type may refer to
// itself by name, so children are plain pointers into the shared tree.
//
// Every attribute the format does not define is kept and written back:
// "field-id" on record fields, "element-id" on arrays, "key-id"/"value-id" on
// maps, "logicalType" and its parameters ("adjust-to-utc", "precision", …),
// "doc", "aliases", "order". To build a schema in code, build its JSON and
// parse it.
//
// Thread safety: a Schema and its Nodes never change once parsed; copies may
// be used from any number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace avro {

enum class Type {
  kNull,
  kBoolean,
  kInt,
  kLong,
  kFloat,
  kDouble,
  kBytes,
  kString,
  kRecord,
  kEnum,
  kArray,
  kMap,
  kUnion,
  kFixed,
};

// "null", "boolean", …, "union" (the name a schema uses for the type).
std::string_view type_name(Type type);
// Record, enum and fixed: the types with names.
inline bool is_named(Type type) { return type == Type::kRecord || type == Type::kEnum || type == Type::kFixed; }

// Nesting deeper than this is refused, in schemas and in values.
inline constexpr int kMaxNestingDepth = 64;

struct Node;

struct Field {
  std::string name;
  const Node* type = nullptr;
  // The "default" as written, if any (checked when it is used).
  std::optional<nlohmann::json> default_value;
  // Every other attribute of the field ("field-id", "doc", …); an object.
  nlohmann::json attributes = nlohmann::json::object();

  // The integer "field-id" attribute, if present.
  std::optional<int64_t> field_id() const;
};

struct Node {
  Type type = Type::kNull;

  // Named types (record, enum, fixed): the name and namespace as written and
  // the full name they resolve to.
  std::string name;
  std::optional<std::string> namespace_name;
  std::string full_name;

  std::vector<Field> fields;                                  // record
  std::shared_ptr<const std::vector<std::string>> field_names;  // record, shared with decoded values
  std::vector<std::string> symbols;                           // enum
  const Node* items = nullptr;                                // array
  const Node* values = nullptr;                               // map
  std::vector<const Node*> branches;                          // union
  int64_t fixed_size = 0;                                     // fixed
  // The fewest bytes a value of this type encodes to; bounds counts read from input.
  size_t min_encoded_size = 0;

  // Every attribute the format does not define, e.g. "logicalType"; an object.
  nlohmann::json attributes = nlohmann::json::object();

  // The attribute `key`, or nullptr.
  const nlohmann::json* attribute(std::string_view key) const;
  // The attribute `key` when it is an integer ("element-id", "key-id", …).
  std::optional<int64_t> int_attribute(std::string_view key) const;
  // "logicalType" when it is a string.
  std::optional<std::string> logical_type() const;

  // Record: the index of the field called `name`.
  std::optional<size_t> field_index(std::string_view name) const;
  // Union: the index of the "null" branch.
  std::optional<size_t> null_branch() const;
  // Union of "null" and one other type (an optional value): that other branch.
  std::optional<size_t> non_null_branch() const;
};

class Schema {
 public:
  // Parses a schema from its JSON text or JSON value.
  // Fails with a message naming the path of the fault, e.g.
  // "field \"partition\": unknown type \"r102\"".
  static base::Result<Schema> parse(std::string_view json_text);
  static base::Result<Schema> parse(const nlohmann::json& json);
  static base::Result<Schema> parse(const std::string& json_text) { return parse(std::string_view(json_text)); }
  static base::Result<Schema> parse(const char* json_text) { return parse(std::string_view(json_text)); }

  const Node& root() const { return *root_; }

  // The schema as JSON, with every attribute kept; a named type is written in
  // full where it first appears and by its full name afterwards.
  nlohmann::json to_json() const;
  // to_json() as compact text (made once per parsed schema).
  const std::string& to_string() const;

  struct Nodes;  // the shared storage of the tree

 private:
  Schema(std::shared_ptr<const Nodes> nodes, const Node* root) : nodes_(std::move(nodes)), root_(root) {}

  std::shared_ptr<const Nodes> nodes_;
  const Node* root_ = nullptr;
};

}  // namespace avro
