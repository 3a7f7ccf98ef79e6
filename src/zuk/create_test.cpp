// The create command's tables: schema input and the compatibility check as
// plain functions, then namespace and table creation against the in-process
// test server over sockets. With VELUN_TEST_ARTIFACTS=DIR the tables are kept
// under DIR/warehouse/<test name>/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/testing.h"
#include "src/testing/warehouse.h"
#include "src/zuk/zuk.h"
#include "testserver/server.h"

namespace velun {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using nlohmann::json;

TEST(SchemaFromJson, FieldListBecomesAStructNumberedFromOne) {
  auto schema = schema_from_json(json::parse(R"([
    {"name": "id", "type": "long", "required": true, "doc": "dropped"},
    {"name": "note", "type": "string"},
    {"name": "flag", "type": "boolean", "required": "true"},
    {"name": "maybe", "type": "double", "required": null}
  ])"));
  ASSERT_THAT(schema, IsOk());
  EXPECT_EQ(schema->dump(),
            R"({"fields":[{"id":1,"name":"id","required":true,"type":"long"},)"
            R"({"id":2,"name":"note","required":false,"type":"string"},)"
            R"({"id":3,"name":"flag","required":false,"type":"boolean"},)"
            R"({"id":4,"name":"maybe","required":false,"type":"double"}],"schema-id":0,"type":"struct"})");

  EXPECT_EQ(schema_from_json(json::array()).value().dump(), R"({"fields":[],"schema-id":0,"type":"struct"})");
}

TEST(SchemaFromJson, RawStructIsTakenUnchanged) {
  for (const char* text : {R"({"type":"struct","schema-id":4,"fields":[{"id":7,"name":"m","required":false,
                               "type":{"type":"map","key-id":8,"key":"string","value-id":9,"value":"long",
                               "value-required":false}}],"x-extra":[1,2]})",
                           R"({"type":"struct"})"}) {
    const json value = json::parse(text);
    auto schema = schema_from_json(value);
    ASSERT_THAT(schema, IsOk()) << text;
    EXPECT_EQ(*schema, value);
  }
}

TEST(SchemaFromJson, RefusalsNameTheField) {
  const std::string kNeither = R"(schema must be a raw Iceberg struct schema or an array of {"name","type"} fields)";
  const std::pair<const char*, std::string> cases[] = {
      {R"([{"type": "long"}])", R"(schema field 0 missing string "name")"},
      {R"([{"name": "a", "type": "long"}, {"name": 5, "type": "long"}])", R"(schema field 1 missing string "name")"},
      {R"([{"name": "a", "type": "long"}, "b"])", R"(schema field 1 missing string "name")"},
      {R"([{"name": "a"}])", R"(schema field 0 (a) missing string "type")"},
      {R"([{"name": "a", "type": "long"}, {"name": "m", "type": {"type": "list", "element-id": 3, "element": "long",
          "element-required": false}}])",
       R"(schema field 1 (m) missing string "type")"},
      {R"({"fields": []})", kNeither},
      {R"({"type": "STRUCT", "fields": []})", kNeither},
      {R"({"type": {"type": "struct"}})", kNeither},
      {R"("struct")", kNeither},
      {"42", kNeither},
      {"null", kNeither},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_THAT(schema_from_json(json::parse(text)), IsErrorWith(message)) << text;
  }
}

// A struct schema whose field types nest `levels` structs deep.
std::string nested_struct_text(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"type":"struct","fields":[{"id":1,"name":"a","required":false,"type":)";
  text += R"("long")";
  for (int i = 0; i < levels; ++i) text += "}]}";
  return text;
}

TEST(SchemaFromJson, AStructNestedTooDeepIsRefused) {
  // A struct, its "fields" and a field are three levels; other members count too.
  const auto with_arrays = [](int arrays) {
    return R"({"type":"struct","fields":[],"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  const std::string kTooDeep = "schema nests deeper than 1000 levels";
  EXPECT_THAT(schema_from_json(json::parse(with_arrays(999))), IsOk());
  EXPECT_THAT(schema_from_json(json::parse(with_arrays(1000))), IsErrorWith(kTooDeep));
  EXPECT_THAT(schema_from_json(json::parse(nested_struct_text(333))), IsOk());
  EXPECT_THAT(schema_from_json(json::parse(nested_struct_text(334))), IsErrorWith(kTooDeep));
  // Deep enough that any recursion over it would overflow the stack.
  EXPECT_THAT(schema_from_json(json::parse(nested_struct_text(30000))), IsErrorWith(kTooDeep));
}

json load_result(const json& metadata) { return {{"metadata-location", "s3://w/m.json"}, {"metadata", metadata}}; }

json two_schemas(const json& current_id) {
  json metadata = {
      {"schemas",
       {{{"schema-id", 0},
         {"type", "struct"},
         {"fields", {{{"id", 1}, {"name", "a"}, {"required", true}, {"type", "long"}}}}},
        {{"schema-id", 1},
         {"type", "struct"},
         {"fields", {{{"id", 1}, {"name", "a"}, {"required", false}, {"type", "string"}}}}}}},
  };
  if (!current_id.is_null()) metadata["current-schema-id"] = current_id;
  return load_result(metadata);
}

json requested(const char* fields) {
  return {{"type", "struct"}, {"schema-id", 0}, {"fields", json::parse(fields)}};
}

TEST(ValidateSchemaCompatible, ComparesTheRequestedFieldsWithTheCurrentSchema) {
  const json a_long_required = requested(R"([{"id": 9, "name": "a", "required": true, "type": "long"}])");
  const json a_string = requested(R"([{"id": 1, "name": "a", "type": "string"}])");
  struct Case {
    std::string what;
    json load;
    json request;
    std::string error{};  // empty: compatible
  };
  const std::vector<Case> cases = {
      {"current schema 0 of two", two_schemas(0), a_long_required},
      {"current schema 1 of two", two_schemas(1), a_string},
      {"current id unknown: the last", two_schemas(7), a_string},
      {"current id absent: the last", two_schemas(nullptr), a_string},
      {"current id not an integer: the last", two_schemas(0.0), a_string},
      {"type differs", two_schemas(0), requested(R"([{"name": "a", "required": true, "type": "int"}])"),
       R"(field `a` type mismatch (existing `"long"`, requested `"int"`))"},
      {"requiredness left out", two_schemas(0), requested(R"([{"name": "a", "type": "long"}])"),
       "field `a` requiredness mismatch (existing required=true, requested required=false)"},
      {"requested optional, existing required", two_schemas(0),
       requested(R"([{"name": "a", "type": "long", "required": "true"}])"),
       "field `a` requiredness mismatch (existing required=true, requested required=false)"},
      {"missing field", two_schemas(0), requested(R"([{"name": "b", "type": "long"}])"), "missing required field `b`"},
      {"extra existing field", load_result({{"schema", {{"fields", {{{"name", "a"}, {"type", "long"}},
                                                                    {{"name", "z"}, {"type", "long"}}}}}}}),
       requested(R"([{"name": "a", "type": "long"}])")},
      {"later duplicate wins", two_schemas(0),
       requested(R"([{"name": "a", "type": "int"}, {"name": "a", "type": "long", "required": true}])")},
      {"nested types compared whole", load_result({{"schema", {{"fields", json::parse(R"([{"name": "m", "type":
          {"type": "list", "element-id": 2, "element": "long", "element-required": false}}])")}}}}),
       requested(R"([{"name": "m", "type": {"type": "list", "element-id": 3, "element": "long",
                     "element-required": false}}])"),
       R"(field `m` type mismatch )"
       R"((existing `{"element":"long","element-id":2,"element-required":false,"type":"list"}`, )"
       R"(requested `{"element":"long","element-id":3,"element-required":false,"type":"list"}`))"},
      {"schemas empty: the single schema",
       load_result({{"schemas", json::array()}, {"schema", {{"fields", json::array()}}}}),
       a_string, "missing required field `a`"},
      {"existing fields not a list", load_result({{"schema", {{"fields", "a"}}}}), a_string,
       "missing required field `a`"},
      {"requested fields not a list", two_schemas(0), json{{"type", "struct"}, {"fields", 3}}},
      {"no metadata", json{{"metadata-location", "x"}}, a_string, "LoadTableResult missing `metadata`"},
      {"not an object", json::array(), a_string, "LoadTableResult missing `metadata`"},
      {"no schema", load_result({{"format-version", 2}}), a_string, "table metadata has no schema fields"},
      {"schema without fields", load_result({{"schemas", {{{"schema-id", 0}}}}}), a_string,
       "table metadata has no schema fields"},
      {"requested without fields", two_schemas(0), json{{"type", "struct"}}, "requested schema has no fields"},
  };
  for (const Case& c : cases) {
    const base::Status result = validate_schema_compatible(c.load, c.request);
    if (c.error.empty()) {
      EXPECT_THAT(result, IsOk()) << c.what;
    } else {
      EXPECT_THAT(result, IsErrorWith(c.error)) << c.what;
    }
  }
}

// Standard output as the operations write it.
class Output {
 public:
  Output() : file_(open_memstream(&data_, &size_)) {}
  ~Output() {
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  std::string take() {
    std::fflush(file_);
    std::string text(data_, size_);
    std::rewind(file_);
    std::fflush(file_);
    return text;
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::start_demo_server(testing::warehouse_root(dir_.path()));
    auto built = zuk::client(server_->base_url(), "us-east-1", {"test-ak", "test-sk", std::nullopt});
    ASSERT_THAT(built, IsOk());
    client_.emplace(std::move(*built));
  }

  base::Status create(std::string_view ns, std::string_view table, const json& schema) {
    return zuk::create(*client_, "demo", ns, table, schema, out_.file());
  }

  // The current schema's fields of a table, as the Tables API lists them.
  json fields_of(std::string_view ns, std::string_view table) {
    auto loaded = client_->load_table("demo", ns, table);
    EXPECT_TRUE(loaded.has_value());
    if (!loaded) return nullptr;
    const json& metadata = (*loaded)["metadata"];
    for (const json& schema : metadata["schemas"]) {
      if (schema["schema-id"] == metadata["current-schema-id"]) return schema["fields"];
    }
    return nullptr;
  }

  void arm(std::string method, std::string path, int status) {
    testserver::Fault fault;
    fault.method = std::move(method);
    fault.path = "/_iceberg/v1/demo" + path;
    fault.status = status;
    fault.body = "refused";
    ASSERT_THAT(server_->control().add_fault(fault), IsOk());
  }

  base::testing::TempDir dir_;
  std::unique_ptr<testserver::Server> server_;
  std::optional<client::IcebergCatalogClient> client_;
  Output out_;
};

TEST_F(CreateTest, FieldListMakesTheNamespaceAndTableThenFindsThem) {
  const json schema = schema_from_json(json::parse(R"([{"name": "id", "type": "long", "required": true},
                                                       {"name": "note", "type": "string"}])"))
                          .value();
  ASSERT_THAT(create("ops", "events", schema), IsOk());
  EXPECT_EQ(out_.take(), "created namespace ops\ncreated table ops.events\n");
  EXPECT_EQ(fields_of("ops", "events"), schema["fields"]);

  ASSERT_THAT(create("ops", "events", schema), IsOk());
  EXPECT_EQ(out_.take(), "namespace ops already exists\ntable ops.events already exists\n");

  // A second table in the namespace that exists.
  ASSERT_THAT(create("ops", "notes", schema), IsOk());
  EXPECT_EQ(out_.take(), "namespace ops already exists\ncreated table ops.notes\n");
}

TEST_F(CreateTest, RawSchemaWithNestedTypes) {
  const json schema = schema_from_json(json::parse(R"({"type": "struct", "schema-id": 0, "fields": [
      {"id": 1, "name": "id", "required": true, "type": "long"},
      {"id": 2, "name": "tags", "required": false,
       "type": {"type": "map", "key-id": 3, "key": "string", "value-id": 4, "value": "string",
                "value-required": false}},
      {"id": 5, "name": "at", "required": false, "type": "timestamptz"}]})"))
                          .value();
  ASSERT_THAT(create("raw", "t", schema), IsOk());
  EXPECT_EQ(out_.take(), "created namespace raw\ncreated table raw.t\n");

  // The catalog numbers the fields afresh: top-level columns first, then the
  // map's key and value.
  const json held = fields_of("raw", "t");
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[1]["type"], json::parse(R"({"type": "map", "key-id": 4, "key": "string", "value-id": 5,
                                             "value": "string", "value-required": false})"));

  // Nested types are compared with their field ids: the request as first
  // written no longer matches, a subset with the type as the table holds it does.
  EXPECT_THAT(create("raw", "t", schema),
              IsErrorWith("table raw.t already exists with an incompatible schema: field `tags` type mismatch "
                          R"((existing `{"key":"string","key-id":4,"type":"map","value":"string","value-id":5,)"
                          R"("value-required":false}`, requested `{"key":"string","key-id":3,"type":"map",)"
                          R"("value":"string","value-id":4,"value-required":false}`))"));
  out_.take();
  const json subset = {{"type", "struct"}, {"fields", {held[1]}}};
  ASSERT_THAT(create("raw", "t", subset), IsOk());
  EXPECT_EQ(out_.take(), "namespace raw already exists\ntable raw.t already exists\n");
}

TEST_F(CreateTest, ExistingTableWithAnotherSchemaIsRefusedAndLeftAlone) {
  const json schema = schema_from_json(json::parse(R"([{"name": "id", "type": "long", "required": true}])")).value();
  ASSERT_THAT(create("ops", "events", schema), IsOk());
  out_.take();
  const std::pair<const char*, std::string> cases[] = {
      {R"([{"name": "id", "type": "int", "required": true}])",
       R"(field `id` type mismatch (existing `"long"`, requested `"int"`))"},
      {R"([{"name": "id", "type": "long"}])",
       "field `id` requiredness mismatch (existing required=true, requested required=false)"},
      {R"([{"name": "id", "type": "long", "required": true}, {"name": "extra", "type": "string"}])",
       "missing required field `extra`"},
      {R"({"type": "struct"})", "requested schema has no fields"},
  };
  for (const auto& [text, detail] : cases) {
    const base::Status created = create("ops", "events", schema_from_json(json::parse(text)).value());
    EXPECT_THAT(created, IsErrorWith("table ops.events already exists with an incompatible schema: " + detail)) << text;
    EXPECT_EQ(out_.take(), "namespace ops already exists\n") << text;
  }
  EXPECT_EQ(fields_of("ops", "events"), schema["fields"]);
}

TEST_F(CreateTest, TableMadeByAnotherCreatorInBetweenIsTakenAsItIs) {
  const json schema = schema_from_json(json::parse(R"([{"name": "id", "type": "long"}])")).value();
  arm("POST", "/namespaces/ops/tables", 409);
  ASSERT_THAT(create("ops", "events", schema), IsOk());
  EXPECT_EQ(out_.take(), "created namespace ops\ntable ops.events already exists\n");
}

TEST_F(CreateTest, ClientFailuresArePassedOnUnchanged) {
  const json schema = schema_from_json(json::parse(R"([{"name": "id", "type": "long"}])")).value();
  struct Case {
    std::string what, method, path;
    int status;
    std::string error, printed;
  };
  const std::string api500 = "memory API error Internal Server Error: refused (http 500)";
  const std::vector<Case> cases = {
      {"namespace creation", "POST", "/namespaces", 500, api500, ""},
      {"namespace creation denied", "POST", "/namespaces", 403, "access to the Memory API was denied", ""},
      {"existence check", "HEAD", "/namespaces/ops/tables/events", 500,
       "memory API error Internal Server Error:  (http 500)", "namespace ops already exists\n"},
      {"table creation", "POST", "/namespaces/ops/tables", 500, api500, "namespace ops already exists\n"},
  };
  ASSERT_THAT(ensure_namespace(*client_, "demo", "ops", out_.file()), IsOk());
  out_.take();
  for (const Case& c : cases) {
    arm(c.method, c.path, c.status);
    const base::Status created = create("ops", "events", schema);
    EXPECT_THAT(created, IsErrorWith(c.error)) << c.what;
    if (!created) {
      EXPECT_NE(created.error().find<client::MemoryApiError>(), nullptr) << c.what;
    }
    EXPECT_EQ(out_.take(), c.printed) << c.what;
  }

  ASSERT_THAT(create("ops", "events", schema), IsOk());
  out_.take();
  arm("GET", "/namespaces/ops/tables/events", 500);
  EXPECT_THAT(create("ops", "events", schema), IsErrorWith(api500));
}

}  // namespace
}  // namespace velun
