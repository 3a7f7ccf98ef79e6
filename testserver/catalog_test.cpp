// The Tables API over real sockets, signed for "s3tables"; and without them
// where a test steps in between the steps of a request.
#include <functional>
#include <set>
#include <thread>

#include "testserver/control_surface_internal.h"
#include "testserver/test_fixture.h"

namespace testserver {
namespace {

using base::testing::IsOk;
namespace fs = std::filesystem;

// Property that caps how many earlier metadata files a table's metadata log keeps; each commit's
// log names at most this many, and the retention tests set it to 1 or 3 to keep file counts small.
constexpr std::string_view kPreviousVersionsMax = "write.metadata.previous-versions-max";
// Property that turns removal of replaced metadata files on or off; the catalog treats it as on
// when absent, and the retention test shows that "TRUE" in capitals also counts as on.
constexpr std::string_view kDeleteAfterCommit = "write.metadata.delete-after-commit.enabled";

// A small, valid v2 table kept at s3://demo/ns/t.
constexpr std::string_view kMetadataV2 = R"({"format-version":2,"table-uuid":"9c12d441-03fe-4693-9a96-a0705ddf69c1",
  "location":"s3://demo/ns/t","last-sequence-number":0,"last-updated-ms":1700000000000,"last-column-id":1,
  "current-schema-id":0,"schemas":[{"type":"struct","schema-id":0,"fields":[{"id":1,"name":"x","required":true,"type":"long"}]}],
  "default-spec-id":0,"partition-specs":[{"spec-id":0,"fields":[]}],"last-partition-id":999,
  "default-sort-order-id":0,"sort-orders":[{"order-id":0,"fields":[]}],"properties":{"k":"v"},
  "current-snapshot-id":-1,"snapshots":[],"snapshot-log":[],"metadata-log":[]})";

// Builds a create-table body with two columns, a day partition on event_time (source-id 2) and one
// ordinary property; a given format version rides along as the "format-version" property, which
// the catalog reads and then leaves out of the stored properties.
nlohmann::json create_request(std::string_view name, std::optional<std::string> format_version) {
  nlohmann::json body = {
      {"name", name},
      {"schema",
       {{"type", "struct"},
        {"schema-id", 0},
        {"fields",
         {{{"id", 1}, {"name", "tenant"}, {"required", true}, {"type", "string"}},
          {{"id", 2}, {"name", "event_time"}, {"required", false}, {"type", "timestamptz_ns"}}}}}},
      {"partition-spec",
       {{"spec-id", 0}, {"fields", {{{"source-id", 2}, {"transform", "day"}, {"name", "event_day"}}}}}},
      {"properties", {{"write.parquet.compression-codec", "zstd"}}}};
  // With no format version, no such property is sent and the catalog picks its default, which the
  // tests show is 2.
  if (format_version) body["properties"]["format-version"] = *format_version;
  return body;
}

// A fast append as a client sends it: pinned to the table's uuid and the
// main branch's snapshot as the client last saw it.
nlohmann::json append_commit(const nlohmann::json& metadata, int64_t snapshot_id, std::optional<int64_t> seen) {
  // The sequence number is one past the metadata's last, and first-row-id takes next-row-id, or 0
  // when absent; on a fresh v3 table the first append gets sequence 1 and first-row-id 0, and the
  // catalog then answers next-row-id 10 from the 10 added rows.
  nlohmann::json snapshot = {{"snapshot-id", snapshot_id},
                             {"sequence-number", metadata["last-sequence-number"].get<int64_t>() + 1},
                             {"timestamp-ms", 1700000000000},
                             {"manifest-list", fmt::format("s3://demo/ns/t/metadata/snap-{}.avro", snapshot_id)},
                             {"summary", {{"operation", "append"}, {"velun.ingest-id", "abc"}}},
                             {"schema-id", 0},
                             {"first-row-id", metadata.value("next-row-id", 0)},
                             {"added-rows", 10}};
  // A parent is named only when the client saw a snapshot on main; a first append has none.
  if (seen) snapshot["parent-snapshot-id"] = *seen;
  // The identifier always names ns.t, so tests aimed at another table edit it; a null snapshot-id
  // in assert-ref-snapshot-id asserts that main does not exist yet, which is why a second "first"
  // append conflicts.
  return {{"identifier", {{"namespace", {"ns"}}, {"name", "t"}}},
          {"requirements",
           {{{"type", "assert-table-uuid"}, {"uuid", metadata["table-uuid"]}},
            {{"type", "assert-ref-snapshot-id"},
             {"ref", "main"},
             {"snapshot-id", seen ? nlohmann::json(*seen) : nlohmann::json()}}}},
          {"updates",
           {{{"action", "add-snapshot"}, {"snapshot", snapshot}},
            {{"action", "set-snapshot-ref"}, {"ref-name", "main"}, {"type", "branch"}, {"snapshot-id", snapshot_id}}}}};
}

// The commit that lands a staged create whose answer held `m`.
nlohmann::json assert_create_commit(const nlohmann::json& m) {
  // Rebuilds the staged metadata through updates: the -1 ids select the schema, spec and sort
  // order just added, and the format version is raised to 3 to match the staged create of
  // create_request(name, "3").
  return {{"requirements", {{{"type", "assert-create"}}}},
          {"updates",
           {{{"action", "assign-uuid"}, {"uuid", m["table-uuid"]}},
            {{"action", "upgrade-format-version"}, {"format-version", 3}},
            {{"action", "add-schema"}, {"schema", m["schemas"][0]}},
            {{"action", "set-current-schema"}, {"schema-id", -1}},
            {{"action", "add-spec"}, {"spec", m["partition-specs"][0]}},
            {{"action", "set-default-spec"}, {"spec-id", -1}},
            {{"action", "add-sort-order"}, {"sort-order", m["sort-orders"][0]}},
            {{"action", "set-default-sort-order"}, {"sort-order-id", -1}},
            {{"action", "set-location"}, {"location", m["location"]}},
            {{"action", "set-properties"}, {"updates", m["properties"]}}}}};
}

// Fixture over a running server; tables() builds a request under the catalog's root and request()
// builds a plain S3 request, both sent over a socket by send().
class CatalogTest : public ServerTest {
 protected:
  // ns.t as format version 3; its metadata.
  nlohmann::json create_v3_table() {
    // Every helper below that posts to ns.t relies on this namespace existing first.
    EXPECT_EQ(create_namespace({"ns"}).status, 200);
    TestResponse created = send(tables("POST", "/demo/namespaces/ns/tables", create_request("t", "3").dump()));
    EXPECT_EQ(created.status, 200) << created.body;
    // The metadata is returned so that callers can build commits pinned to the table's uuid and
    // its empty main branch.
    return json_of(created)["metadata"];
  }

  // The body carries its own identifier, and the catalog checks that it names the table in the
  // path.
  TestResponse commit(const nlohmann::json& body) {
    return send(tables("POST", "/demo/namespaces/ns/tables/t", body.dump()));
  }

  std::string stored(std::string_view location) {
    std::string key(location.substr(std::string_view("s3://demo/").size()));
    return send(request("GET", "/demo/" + key)).body;
  }

  // Writes kMetadataV2 through S3 and registers it as ns.{name}.
  TestResponse register_table(std::string_view name) {
    // The file always goes to one fixed key under ns/t, so every table this helper registers,
    // whatever its name, points at the same metadata file.
    EXPECT_EQ(send(request("PUT", "/demo/ns/t/metadata/00003-abc.metadata.json", std::string(kMetadataV2))).status,
              200);
    nlohmann::json body = {{"name", name}, {"metadata-location", "s3://demo/ns/t/metadata/00003-abc.metadata.json"}};
    return send(tables("POST", "/demo/namespaces/ns/register", body.dump()));
  }

  TestResponse create_namespace(const nlohmann::json& levels,
                                const nlohmann::json& properties = nlohmann::json::object()) {
    // Properties default to an empty object, so the body always holds both fields.
    return send(
        tables("POST", "/demo/namespaces", nlohmann::json{{"namespace", levels}, {"properties", properties}}.dump()));
  }

  // ns.t's metadata after `count` appends to it from `metadata`, the snapshot ids following `first_id`.
  nlohmann::json append(nlohmann::json metadata, int count, int64_t first_id = 11) {
    // Snapshot ids run from first_id up, so first_id 11 with count 3 commits ids 11, 12 and 13.
    for (int64_t id = first_id; id < first_id + count; ++id) {
      // A table without snapshots has none, or -1.
      const int64_t current = metadata.value("current-snapshot-id", int64_t{-1});
      TestResponse committed =
          commit(current >= 0 ? append_commit(metadata, id, current) : append_commit(metadata, id, std::nullopt));
      EXPECT_EQ(committed.status, 200) << committed.body;
      // Stops at the first failure, since every later commit would be built on metadata the
      // catalog never answered and would only add noise.
      if (committed.status != 200) break;
      // The next commit is built from the answered metadata, so sequence numbers, row ids and the
      // metadata log advance as the catalog made them.
      metadata = json_of(committed)["metadata"];
    }
    return metadata;
  }

  // The metadata files in ns.t's metadata folder, as locations.
  std::set<std::string> metadata_files() {
    std::set<std::string> files;
    // The error-code overload makes a missing folder yield an empty set instead of throwing, which
    // the purge checks rely on.
    std::error_code ec;
    // Reads the server's root folder directly rather than listing through S3, so the set is
    // exactly what lies on disk.
    for (const auto& entry : fs::directory_iterator(server_->root() / "demo" / "ns" / "t" / "metadata", ec)) {
      const std::string name = entry.path().filename().string();
      // Only metadata files count; manifest lists and data files in the same folder are left out.
      if (name.ends_with(".metadata.json")) files.insert("s3://demo/ns/t/metadata/" + name);
    }
    return files;
  }

  std::string current_location() {
    // Yields an empty string when the answer has no metadata-location, as an error answer does.
    return json_of(send(tables("GET", "/demo/namespaces/ns/tables/t"))).value("metadata-location", "");
  }
};

// Only the files the metadata log names are collected; the current metadata file is not in its own
// log, and callers add it themselves.
std::set<std::string> logged_files(const nlohmann::json& metadata) {
  std::set<std::string> files;
  for (const auto& entry : metadata["metadata-log"]) files.insert(entry["metadata-file"].get<std::string>());
  return files;
}

TEST_F(CatalogTest, ConfigAnswersTheWarehouseAsPrefix) {
  TestRequest config = tables("GET", "/config");
  // The warehouse query names the cortex, and the answer hands it back as the prefix that clients
  // put in later paths.
  config.query = {{"warehouse", "demo"}};
  TestResponse response = send(config);
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(json_of(response)["overrides"]["prefix"], "demo");
  EXPECT_TRUE(json_of(response)["defaults"].is_object());

  // An unknown warehouse is answered here with 400, whereas a path under an unknown prefix is
  // answered with 404.
  config.query = {{"warehouse", "unknown"}};
  TestResponse unknown = send(config);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(json_of(unknown)["error"]["type"], "BadRequestException");
}

TEST_F(CatalogTest, NamespacesAreCreatedLoadedListedAndDropped) {
  // A namespace's properties are stored and returned as given.
  TestResponse created = create_namespace({"agent-1"}, {{"velun.agent.id", "agent-1"}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(json_of(created)["properties"]["velun.agent.id"], "agent-1");
  ASSERT_EQ(create_namespace({"b"}).status, 200);

  TestResponse loaded = send(tables("GET", "/demo/namespaces/agent-1"));
  ASSERT_EQ(loaded.status, 200);
  EXPECT_EQ(json_of(loaded),
            (nlohmann::json{{"namespace", {"agent-1"}}, {"properties", {{"velun.agent.id", "agent-1"}}}}));
  // HEAD only reports existence: 204 with no body, or 404.
  EXPECT_EQ(send(tables("HEAD", "/demo/namespaces/agent-1")).status, 204);
  EXPECT_EQ(send(tables("HEAD", "/demo/namespaces/missing")).status, 404);

  TestResponse listed = send(tables("GET", "/demo/namespaces"));
  // Both top-level namespaces are listed, each as its array of levels.
  EXPECT_EQ(json_of(listed)["namespaces"], (nlohmann::json{{"agent-1"}, {"b"}}));

  // b holds no tables, so it can be dropped; a namespace that holds one answers 409.
  EXPECT_EQ(send(tables("DELETE", "/demo/namespaces/b")).status, 204);
  TestResponse gone = send(tables("GET", "/demo/namespaces/b"));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(json_of(gone)["error"]["type"], "NoSuchNamespaceException");
  // The error's code repeats the HTTP status of the answer.
  EXPECT_EQ(json_of(gone)["error"]["code"], 404);
}

TEST_F(CatalogTest, CreatingAnExistingNamespaceConflicts) {
  ASSERT_EQ(create_namespace({"a"}).status, 200);
  TestResponse again = create_namespace({"a"});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json_of(again)["error"]["type"], "AlreadyExistsException");
}

TEST_F(CatalogTest, MalformedNamespaceRequestsAreBadRequests) {
  // These bodies are, in order: not JSON, not an object, a string namespace, no levels, an empty
  // level, and a property value that is not a string.
  for (const char* body : {"not json", "[]", R"({"namespace": "a"})", R"({"namespace": []})", R"({"namespace": [""]})",
                           R"({"namespace": ["a"], "properties": {"k": 1}})"}) {
    SCOPED_TRACE(body);
    TestResponse response = send(tables("POST", "/demo/namespaces", body));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(json_of(response)["error"]["type"], "BadRequestException");
    // Even refused input gets a message, so clients always find a string there.
    EXPECT_TRUE(json_of(response)["error"]["message"].is_string());
  }
}

TEST_F(CatalogTest, MultiLevelNamespacesUseTheUnitSeparatorInPaths) {
  ASSERT_EQ(create_namespace({"a"}).status, 200);
  // A dot inside a level is an ordinary character; only the unit separator splits levels.
  ASSERT_EQ(create_namespace({"a", "b.c"}).status, 200);
  // %1F is the percent-encoded unit separator that REST paths use between namespace levels, so
  // this names the two levels a and b.c.
  EXPECT_EQ(send(tables("HEAD", "/demo/namespaces/a%1Fb.c")).status, 204);
  TestRequest children = tables("GET", "/demo/namespaces");
  // With parent=a, only a's direct children are listed, while the plain listing below returns
  // top-level namespaces only.
  children.query = {{"parent", "a"}};
  EXPECT_EQ(json_of(send(children))["namespaces"], nlohmann::json::array({nlohmann::json::array({"a", "b.c"})}));
  EXPECT_EQ(json_of(send(tables("GET", "/demo/namespaces")))["namespaces"], (nlohmann::json{{"a"}}));
}

// A table's folders are its namespace levels and its name, so a."b/t" would
// share a.b.t's folder; a "/" is refused wherever a name comes in, an escaped
// one in a path included.
TEST_F(CatalogTest, NamesThatHoldASlashAreBadRequests) {
  ASSERT_EQ(create_namespace({"a"}).status, 200);
  ASSERT_EQ(create_namespace({"a", "b"}).status, 200);
  // A legitimate a.b.t is made first, so that the register case below can reuse a real metadata
  // location and fail only on its name.
  TestResponse created = send(tables("POST", "/demo/namespaces/a%1Fb/tables", create_request("t", "3").dump()));
  ASSERT_EQ(created.status, 200) << created.body;
  ASSERT_EQ(send(tables("POST", "/demo/namespaces/a/tables", create_request("u", "3").dump())).status, 200);
  const nlohmann::json register_body = {{"name", "b/t"}, {"metadata-location", json_of(created)["metadata-location"]}};
  const nlohmann::json rename_body = {{"source", {{"namespace", {"a"}}, {"name", "u"}}},
                                      {"destination", {{"namespace", {"a"}}, {"name", "b/t"}}}};
  // These cases cover each way a name comes in: a namespace level, a nested level, a created
  // table's name, a registered name, a rename's destination, and an escaped %2F in a namespace
  // path and in a table path.
  const TestRequest cases[] = {
      tables("POST", "/demo/namespaces", R"({"namespace": ["a/b"]})"),
      tables("POST", "/demo/namespaces", R"({"namespace": ["a", "b/c"]})"),
      tables("POST", "/demo/namespaces/a/tables", create_request("b/t", "3").dump()),
      tables("POST", "/demo/namespaces/a/register", register_body.dump()),
      tables("POST", "/demo/tables/rename", rename_body.dump()),
      tables("GET", "/demo/namespaces/a%2Fb"),
      tables("GET", "/demo/namespaces/a/tables/b%2Ft"),
  };
  for (const TestRequest& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    TestResponse response = send(c);
    EXPECT_EQ(response.status, 400) << response.body;
    EXPECT_EQ(json_of(response)["error"]["type"], "BadRequestException");
    // The slash appears escaped in the raw string because the message sits inside a JSON-encoded
    // body.
    EXPECT_NE(response.body.find(R"(holds \"/\")"), std::string::npos) << response.body;
  }
  // None of the refused requests left anything behind: a still holds only u, and a's only child is
  // b.
  EXPECT_EQ(json_of(send(tables("GET", "/demo/namespaces/a/tables")))["identifiers"],
            (nlohmann::json::array({{{"namespace", {"a"}}, {"name", "u"}}})));
  TestRequest children = tables("GET", "/demo/namespaces");
  children.query = {{"parent", "a"}};
  EXPECT_EQ(json_of(send(children))["namespaces"], nlohmann::json::array({nlohmann::json::array({"a", "b"})}));
}

TEST_F(CatalogTest, NamespaceListingsPage) {
  for (const char* name : {"n1", "n2", "n3"}) ASSERT_EQ(create_namespace({name}).status, 200);
  TestRequest first = tables("GET", "/demo/namespaces");
  // With three namespaces and a page size of 2, the first page stops after n2 and hands back a
  // token.
  first.query = {{"pageSize", "2"}};
  nlohmann::json page = json_of(send(first));
  EXPECT_EQ(page["namespaces"], (nlohmann::json{{"n1"}, {"n2"}}));
  ASSERT_TRUE(page["next-page-token"].is_string());
  // The token is added alongside pageSize, so the second request keeps the same page size.
  first.query.emplace_back("pageToken", page["next-page-token"].get<std::string>());
  nlohmann::json last = json_of(send(first));
  EXPECT_EQ(last["namespaces"], (nlohmann::json{{"n3"}}));
  // The last page carries no token, which tells the client that the listing is done.
  EXPECT_FALSE(last.contains("next-page-token"));
}

TEST_F(CatalogTest, NamespacePropertiesAreUpdatedAndRemoved) {
  ASSERT_EQ(create_namespace({"a"}, {{"keep", "1"}, {"drop", "2"}}).status, 200);
  TestResponse updated = send(
      tables("POST", "/demo/namespaces/a/properties", R"({"removals": ["drop", "absent"], "updates": {"new": "3"}})"));
  ASSERT_EQ(updated.status, 200) << updated.body;
  // Removing a key that was never set is not an error; it is reported under "missing".
  EXPECT_EQ(json_of(updated), (nlohmann::json{{"updated", {"new"}}, {"removed", {"drop"}}, {"missing", {"absent"}}}));
  EXPECT_EQ(json_of(send(tables("GET", "/demo/namespaces/a")))["properties"],
            (nlohmann::json{{"keep", "1"}, {"new", "3"}}));

  TestResponse both =
      send(tables("POST", "/demo/namespaces/a/properties", R"({"removals": ["k"], "updates": {"k": "v"}})"));
  // Naming one key both as a removal and as an update is refused with 422, with nothing applied.
  EXPECT_EQ(both.status, 422);
  EXPECT_EQ(json_of(both)["error"]["type"], "UnprocessableEntityException");
}

TEST_F(CatalogTest, UnknownWarehousesAndRoutesAnswerRestErrors) {
  // An unknown prefix on a catalog path is answered with 404 NoSuchWarehouseException.
  TestResponse warehouse = send(tables("GET", "/nope/namespaces"));
  EXPECT_EQ(warehouse.status, 404);
  EXPECT_EQ(json_of(warehouse)["error"]["type"], "NoSuchWarehouseException");
  // A path under a known warehouse that matches no route is a bad request, not a 404.
  TestResponse route = send(tables("GET", "/demo/elsewhere"));
  EXPECT_EQ(route.status, 400);
  EXPECT_EQ(json_of(route)["error"]["type"], "BadRequestException");
}

TEST_F(CatalogTest, RegisteredTablesLoadListRenameAndDrop) {
  ASSERT_EQ(create_namespace({"ns"}).status, 200);
  ASSERT_EQ(create_namespace({"other"}).status, 200);
  TestResponse registered = register_table("t");
  ASSERT_EQ(registered.status, 200) << registered.body;
  // A registered table's pointer is exactly the location it was registered from; no new metadata
  // file is written.
  EXPECT_EQ(json_of(registered)["metadata-location"], "s3://demo/ns/t/metadata/00003-abc.metadata.json");

  TestResponse loaded = send(tables("GET", "/demo/namespaces/ns/tables/t"));
  ASSERT_EQ(loaded.status, 200);
  nlohmann::json metadata = json_of(loaded)["metadata"];
  EXPECT_EQ(metadata["table-uuid"], "9c12d441-03fe-4693-9a96-a0705ddf69c1");
  EXPECT_EQ(metadata["format-version"], 2);
  EXPECT_EQ(metadata["properties"]["k"], "v");
  EXPECT_TRUE(json_of(loaded)["config"].is_object());
  EXPECT_EQ(send(tables("HEAD", "/demo/namespaces/ns/tables/t")).status, 204);
  // Metrics reports are accepted and answered 204.
  EXPECT_EQ(send(tables("POST", "/demo/namespaces/ns/tables/t/metrics", R"({"report-type": "scan-report"})")).status,
            204);
  EXPECT_EQ(json_of(send(tables("GET", "/demo/namespaces/ns/tables")))["identifiers"],
            (nlohmann::json::array({{{"namespace", {"ns"}}, {"name", "t"}}})));

  // Registering the same name again conflicts, even though it points at the same file.
  TestResponse again = register_table("t");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json_of(again)["error"]["type"], "AlreadyExistsException");

  nlohmann::json rename = {{"source", {{"namespace", {"ns"}}, {"name", "t"}}},
                           {"destination", {{"namespace", {"other"}}, {"name", "t2"}}}};
  // A rename across namespaces answers 204 and moves the pointer without touching files.
  EXPECT_EQ(send(tables("POST", "/demo/tables/rename", rename.dump())).status, 204);
  EXPECT_EQ(send(tables("HEAD", "/demo/namespaces/ns/tables/t")).status, 404);
  EXPECT_EQ(send(tables("GET", "/demo/namespaces/other/tables/t2")).status, 200);
  // Repeating the rename finds no source table, since ns.t is gone.
  TestResponse rename_missing = send(tables("POST", "/demo/tables/rename", rename.dump()));
  EXPECT_EQ(rename_missing.status, 404);
  EXPECT_EQ(json_of(rename_missing)["error"]["type"], "NoSuchTableException");

  // other now holds t2, so it cannot be dropped.
  TestResponse not_empty = send(tables("DELETE", "/demo/namespaces/other"));
  EXPECT_EQ(not_empty.status, 409);
  EXPECT_EQ(json_of(not_empty)["error"]["type"], "NamespaceNotEmptyException");

  EXPECT_EQ(send(tables("DELETE", "/demo/namespaces/other/tables/t2")).status, 204);
  TestResponse dropped = send(tables("GET", "/demo/namespaces/other/tables/t2"));
  EXPECT_EQ(dropped.status, 404);
  EXPECT_EQ(json_of(dropped)["error"]["type"], "NoSuchTableException");
  // Without purge the files stay.
  EXPECT_EQ(send(request("HEAD", "/demo/ns/t/metadata/00003-abc.metadata.json")).status, 200);
}

TEST_F(CatalogTest, DroppingWithPurgeDeletesTheTablesFiles) {
  ASSERT_EQ(create_namespace({"ns"}).status, 200);
  ASSERT_EQ(register_table("t").status, 200);
  ASSERT_EQ(send(request("PUT", "/demo/ns/t/data/f.parquet", "rows")).status, 200);
  // ns/t2 starts with the same characters as ns/t but lies outside its folder, so a purge of ns.t
  // must leave it.
  ASSERT_EQ(send(request("PUT", "/demo/ns/t2/keep", "other table")).status, 200);
  // ns.t.inner lives inside ns.t's location.
  ASSERT_EQ(create_namespace({"ns", "t"}).status, 200);
  ASSERT_EQ(send(tables("POST", "/demo/namespaces/ns%1Ft/tables", create_request("inner", "3").dump())).status, 200);
  TestRequest drop = tables("DELETE", "/demo/namespaces/ns/tables/t");
  drop.query = {{"purgeRequested", "true"}};
  EXPECT_EQ(send(drop).status, 204);
  EXPECT_EQ(send(request("HEAD", "/demo/ns/t/data/f.parquet")).status, 404);
  EXPECT_EQ(send(request("HEAD", "/demo/ns/t/metadata/00003-abc.metadata.json")).status, 404);
  EXPECT_EQ(send(request("HEAD", "/demo/ns/t2/keep")).status, 200);
  EXPECT_EQ(send(tables("GET", "/demo/namespaces/ns%1Ft/tables/inner")).status, 200);
  // The inner table's current metadata file, found by stripping the bucket prefix from its
  // location, is still in the store.
  std::string inner = json_of(send(tables("GET", "/demo/namespaces/ns%1Ft/tables/inner")))["metadata-location"];
  EXPECT_EQ(send(request("HEAD", "/demo/" + inner.substr(std::string_view("s3://demo/").size()))).status, 200);
}

// What a purge leaves: the files every other live table, of any warehouse,
// can still reach, and nothing else.
class PurgeTest;
// One purge scenario, printed by its name in test output.
struct PurgeCase {
  const char* name;
  std::function<void(PurgeTest&)> setup;
  std::string dropped;  // a table's path under "/_iceberg/v1"
  // Objects as "/bucket/key", or a table's path for its current metadata file.
  std::vector<std::string> kept;
  std::vector<std::string> gone;
};
// Makes gtest print the case's name instead of its bytes.
void PrintTo(const PurgeCase& c, std::ostream* out) { *out << c.name; }

class PurgeTest : public CatalogTest, public ::testing::WithParamInterface<PurgeCase> {
 public:
  // Puts a small object at "/bucket/key" through S3.
  void put(const std::string& object) { ASSERT_EQ(send(request("PUT", object, "bytes")).status, 200) << object; }

  void add_namespace(const std::string& cortex, const nlohmann::json& levels) {
    TestResponse created =
        send(tables("POST", "/" + cortex + "/namespaces", nlohmann::json{{"namespace", levels}}.dump()));
    ASSERT_EQ(created.status, 200) << created.body;
  }

  // The table {name} of the namespace in `ns_path` ("/{cortex}/namespaces/{ns}"), at `location` if given.
  void add_table(const std::string& ns_path, std::string_view name, std::optional<std::string> location = {}) {
    nlohmann::json body = create_request(name, "3");
    if (location) body["location"] = *location;
    TestResponse created = send(tables("POST", ns_path + "/tables", body.dump()));
    ASSERT_EQ(created.status, 200) << created.body;
  }

  // demo's ns.t with one snapshot, its manifest list and a data file.
  void add_demo_table() {
    add_namespace("demo", {"ns"});
    add_table("/demo/namespaces/ns", "t");
    nlohmann::json metadata = json_of(send(tables("GET", "/demo/namespaces/ns/tables/t")))["metadata"];
    ASSERT_EQ(commit(append_commit(metadata, 11, std::nullopt)).status, 200);
    put("/demo/ns/t/metadata/snap-11.avro");
    put("/demo/ns/t/data/f.parquet");
  }

  // ns.a at .../ns/a holds ns.a.x at .../ns/a/x; ns.ab at .../ns/ab only shares the start of a name.
  void add_nested_tables() {
    // ns.a's folder is demo/ns/a and ns.a.x's is demo/ns/a/x; xy/data/3 lies under ns.a but not
    // under ns.a.x, and ns/ab only shares a prefix of characters with ns/a.
    add_namespace("demo", {"ns"});
    add_namespace("demo", {"ns", "a"});
    add_table("/demo/namespaces/ns", "a");
    add_table("/demo/namespaces/ns%1Fa", "x");
    add_table("/demo/namespaces/ns", "ab");
    for (const char* object :
         {"/demo/ns/a/data/1", "/demo/ns/a/x/data/2", "/demo/ns/a/xy/data/3", "/demo/ns/ab/data/4"}) {
      put(object);
    }
  }

  void register_copy(const std::string& ns_path, std::string_view name, const std::string& source) {
    // The copy is registered from the source's current metadata file, so both tables reach the
    // same metadata and snapshot files.
    nlohmann::json body = {{"name", name}, {"metadata-location", metadata_location(source)}};
    TestResponse registered = send(tables("POST", ns_path + "/register", body.dump()));
    ASSERT_EQ(registered.status, 200) << registered.body;
  }

  void commit_to(const std::string& table, const nlohmann::json& updates) {
    // With no requirements, the commit applies whatever state the table is in.
    nlohmann::json body = {{"requirements", nlohmann::json::array()}, {"updates", updates}};
    TestResponse committed = send(tables("POST", table, body.dump()));
    ASSERT_EQ(committed.status, 200) << committed.body;
  }

  std::string metadata_location(const std::string& table) {
    TestResponse loaded = send(tables("GET", table));
    EXPECT_EQ(loaded.status, 200) << table << ": " << loaded.body;
    return json_of(loaded).value("metadata-location", "");
  }

  // "/bucket/key" of an object entry, or of a table's current metadata file.
  std::string object_of(const std::string& entry) {
    // Entries that are not table paths are already "/bucket/key" objects.
    if (!entry.contains("/namespaces/")) return entry;
    return metadata_location(entry).substr(std::string_view("s3:/").size());
  }
};

TEST_P(PurgeTest, KeepsWhatOtherLiveTablesReach) {
  const PurgeCase& c = GetParam();
  // A second warehouse, w2, lets cases check that a purge also respects tables of other
  // warehouses.
  ASSERT_THAT(control_->register_cortex("w2"), IsOk());
  c.setup(*this);
  // The setup helpers ASSERT inside void functions, which only leaves the helper; this stops the
  // test too.
  if (HasFatalFailure()) return;
  std::vector<std::string> kept, gone;
  // Table entries are resolved to their metadata files before the drop, while the dropped table
  // can still be loaded.
  for (const std::string& entry : c.kept) kept.push_back(object_of(entry));
  for (const std::string& entry : c.gone) gone.push_back(object_of(entry));

  TestRequest drop = tables("DELETE", c.dropped);
  drop.query = {{"purgeRequested", "true"}};
  TestResponse dropped = send(drop);
  ASSERT_EQ(dropped.status, 204) << dropped.body;
  for (const std::string& object : kept) EXPECT_EQ(send(request("HEAD", object)).status, 200) << object;
  for (const std::string& object : gone) EXPECT_EQ(send(request("HEAD", object)).status, 404) << object;
  // The tables that own the kept metadata files still load, after a restart too.
  restart();
  for (const std::string& entry : c.kept) {
    if (entry.contains("/namespaces/") && entry != c.dropped) {
      EXPECT_EQ(send(tables("GET", entry)).status, 200) << entry;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Catalog, PurgeTest,
    ::testing::Values(
        PurgeCase{"CopyRegisteredInAnotherWarehouse",
                  [](PurgeTest& t) {
                    // The copy in w2 reaches every file of demo's t, so the purge must delete
                    // nothing.
                    t.add_demo_table();
                    t.add_namespace("w2", {"ns"});
                    t.register_copy("/w2/namespaces/ns", "copy", "/demo/namespaces/ns/tables/t");
                  },
                  "/demo/namespaces/ns/tables/t",
                  {"/w2/namespaces/ns/tables/copy", "/demo/ns/t/metadata/snap-11.avro", "/demo/ns/t/data/f.parquet"},
                  {}},
        PurgeCase{"CopyThatMovedElsewhere",
                  [](PurgeTest& t) {
                    t.add_demo_table();
                    t.register_copy("/demo/namespaces/ns", "copy", "/demo/namespaces/ns/tables/t");
                    t.commit_to("/demo/namespaces/ns/tables/copy",
                                {{{"action", "set-location"}, {"location", "s3://demo/elsewhere"}}});
                  },
                  "/demo/namespaces/ns/tables/t",
                  // The copy's history is t's: the file it was registered from, its snapshot's files.
                  {"/demo/namespaces/ns/tables/copy", "/demo/namespaces/ns/tables/t",
                   "/demo/ns/t/metadata/snap-11.avro", "/demo/ns/t/data/f.parquet"},
                  {}},
        PurgeCase{"TableOfAnotherWarehouseInsideTheLocation",
                  [](PurgeTest& t) {
                    t.add_demo_table();
                    t.add_namespace("w2", {"ns"});
                    // w2's table inner sits inside t's location, so its data stays while t's own
                    // files go.
                    t.add_table("/w2/namespaces/ns", "inner", "s3://demo/ns/t/inner");
                    t.put("/demo/ns/t/inner/data/g.parquet");
                  },
                  "/demo/namespaces/ns/tables/t",
                  {"/w2/namespaces/ns/tables/inner", "/demo/ns/t/inner/data/g.parquet"},
                  {"/demo/namespaces/ns/tables/t", "/demo/ns/t/metadata/snap-11.avro", "/demo/ns/t/data/f.parquet"}},
        PurgeCase{"TableNestedInAnother",
                  &PurgeTest::add_nested_tables,
                  "/demo/namespaces/ns%1Fa/tables/x",
                  {"/demo/namespaces/ns/tables/a", "/demo/ns/a/data/1", "/demo/ns/a/xy/data/3",
                   "/demo/namespaces/ns/tables/ab", "/demo/ns/ab/data/4"},
                  {"/demo/namespaces/ns%1Fa/tables/x", "/demo/ns/a/x/data/2"}},
        PurgeCase{"TableThatHoldsAnother",
                  &PurgeTest::add_nested_tables,
                  "/demo/namespaces/ns/tables/a",
                  {"/demo/namespaces/ns%1Fa/tables/x", "/demo/ns/a/x/data/2", "/demo/namespaces/ns/tables/ab",
                   "/demo/ns/ab/data/4"},
                  {"/demo/namespaces/ns/tables/a", "/demo/ns/a/data/1", "/demo/ns/a/xy/data/3"}}),
    [](const ::testing::TestParamInfo<PurgeCase>& info) { return info.param.name; });

// Refused locations, in order: a missing object, a file that is not complete table metadata, a
// scheme other than s3, and a path that climbs with "..".
TEST_F(CatalogTest, RegisteringRefusesUnreadableMetadataAndMissingNamespaces) {
  ASSERT_EQ(create_namespace({"ns"}).status, 200);
  ASSERT_EQ(send(request("PUT", "/demo/bad.json", "{\"format-version\": 2}")).status, 200);
  for (const char* location :
       {"s3://demo/missing.json", "s3://demo/bad.json", "file:///etc/passwd", "s3://demo/../x"}) {
    SCOPED_TRACE(location);
    nlohmann::json body = {{"name", "t"}, {"metadata-location", location}};
    TestResponse response = send(tables("POST", "/demo/namespaces/ns/register", body.dump()));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(json_of(response)["error"]["type"], "BadRequestException");
  }
  // Creating a table in a namespace that does not exist answers 404, not 400.
  TestResponse no_namespace = send(tables("POST", "/demo/namespaces/nope/tables", create_request("t", "3").dump()));
  EXPECT_EQ(no_namespace.status, 404);
  EXPECT_EQ(json_of(no_namespace)["error"]["type"], "NoSuchNamespaceException");
}

TEST_F(CatalogTest, CreateHonoursFormatVersionAndWritesTheMetadataFile) {
  ASSERT_EQ(create_namespace({"ns"}).status, 200);
  TestResponse created = send(tables("POST", "/demo/namespaces/ns/tables", create_request("t", "3").dump()));
  ASSERT_EQ(created.status, 200) << created.body;
  nlohmann::json result = json_of(created);
  nlohmann::json metadata = result["metadata"];
  EXPECT_EQ(metadata["format-version"], 3);
  EXPECT_EQ(metadata["location"], "s3://demo/ns/t");
  // format-version was sent as a property but is not kept among the properties.
  EXPECT_EQ(metadata["properties"], (nlohmann::json{{"write.parquet.compression-codec", "zstd"}}));  // no reserved ones
  // Partition field ids are assigned from 1000, and the request gave none.
  EXPECT_EQ(metadata["partition-specs"][0]["fields"][0]["field-id"], 1000);
  std::string location = result["metadata-location"];
  // A created table's first file is version 00000 under its location's metadata folder.
  EXPECT_TRUE(location.starts_with("s3://demo/ns/t/metadata/00000-") && location.ends_with(".metadata.json"))
      << location;
  // The stored file parses to exactly the metadata that was answered.
  EXPECT_EQ(nlohmann::json::parse(stored(location)), metadata);

  TestResponse loaded = send(tables("GET", "/demo/namespaces/ns/tables/t"));
  EXPECT_EQ(json_of(loaded)["metadata-location"], location);
  EXPECT_EQ(json_of(loaded)["metadata"], metadata);

  TestResponse again = send(tables("POST", "/demo/namespaces/ns/tables", create_request("t", "3").dump()));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json_of(again)["error"]["type"], "AlreadyExistsException");
}

TEST_F(CatalogTest, CreateWithoutFormatVersionGetsTheCatalogDefault) {
  ASSERT_EQ(create_namespace({"ns"}).status, 200);
  nlohmann::json body = create_request("t", std::nullopt);
  // Switching the column to microseconds keeps the body valid at the default version 2.
  body["schema"]["fields"][1]["type"] = "timestamptz";  // nanoseconds need v3
  TestResponse created = send(tables("POST", "/demo/namespaces/ns/tables", body.dump()));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(json_of(created)["metadata"]["format-version"], 2);
}

TEST_F(CatalogTest, InvalidCreateRequestsAreBadRequests) {
  ASSERT_EQ(create_namespace({"ns"}).status, 200);
  // Refused creates, in order: a version that is not a number, a version above 3, a partition
  // source that is not a column, and no schema.
  nlohmann::json bad_version = create_request("t", "seven");
  nlohmann::json future_version = create_request("t", "4");
  nlohmann::json bad_source = create_request("t", "3");
  bad_source["partition-spec"]["fields"][0]["source-id"] = 99;
  nlohmann::json no_schema = create_request("t", "3");
  no_schema.erase("schema");
  for (const nlohmann::json& body : {bad_version, future_version, bad_source, no_schema}) {
    SCOPED_TRACE(body.dump());
    TestResponse response = send(tables("POST", "/demo/namespaces/ns/tables", body.dump()));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(json_of(response)["error"]["type"], "BadRequestException");
  }
  // None of the refused creates left a table behind.
  EXPECT_EQ(send(tables("HEAD", "/demo/namespaces/ns/tables/t")).status, 404);
}

TEST_F(CatalogTest, TheFormatVersionFaultRefusesCreatesThatCarryIt) {
  ASSERT_EQ(create_namespace({"ns"}).status, 200);
  Fault fault;
  fault.kind = FaultKind::RefuseFormatVersion;
  // The wildcard level makes the fault match creates in any namespace of demo.
  fault.path = "/_iceberg/v1/demo/namespaces/*/tables";
  ASSERT_THAT(control_->add_fault(fault), IsOk());

  nlohmann::json without = create_request("plain", std::nullopt);
  without["schema"]["fields"][1]["type"] = "timestamptz";
  // A create without format-version passes and leaves the fault armed for the next matching
  // request.
  EXPECT_EQ(send(tables("POST", "/demo/namespaces/ns/tables", without.dump())).status, 200);  // not counted

  TestResponse refused = send(tables("POST", "/demo/namespaces/ns/tables", create_request("t", "3").dump()));
  EXPECT_EQ(refused.status, 400);
  std::string message = json_of(refused)["error"]["message"];
  // The message names the refused property as a reserved one.
  EXPECT_NE(message.find("reserved properties"), std::string::npos) << message;
  EXPECT_NE(message.find("format-version"), std::string::npos) << message;
  // The fault answered once; the same create now succeeds.
  EXPECT_EQ(send(tables("POST", "/demo/namespaces/ns/tables", create_request("t", "3").dump())).status, 200);
}

TEST_F(CatalogTest, CommitsApplyUpdatesAndWriteTheNextMetadataFile) {
  nlohmann::json created = create_v3_table();
  std::string first_location = json_of(send(tables("GET", "/demo/namespaces/ns/tables/t")))["metadata-location"];

  TestResponse committed = commit(append_commit(created, 11, std::nullopt));
  ASSERT_EQ(committed.status, 200) << committed.body;
  nlohmann::json result = json_of(committed);
  std::string location = result["metadata-location"];
  // The first commit after a create writes version 00001.
  EXPECT_TRUE(location.starts_with("s3://demo/ns/t/metadata/00001-")) << location;
  nlohmann::json metadata = result["metadata"];
  EXPECT_EQ(metadata["current-snapshot-id"], 11);
  // next-row-id is 0 plus the snapshot's 10 added rows.
  EXPECT_EQ(metadata["next-row-id"], 10);
  EXPECT_EQ(metadata["snapshots"][0]["summary"]["velun.ingest-id"], "abc");
  // The metadata log's newest entry is the file the commit replaced.
  EXPECT_EQ(metadata["metadata-log"].back()["metadata-file"], first_location);
  EXPECT_EQ(nlohmann::json::parse(stored(location)), metadata);
  EXPECT_EQ(json_of(send(tables("GET", "/demo/namespaces/ns/tables/t")))["metadata"], metadata);
  // Both answers hold the file's text as it is stored.
  const std::string tail = R"(,"metadata-location":")" + location + "\"}";
  EXPECT_EQ(committed.body, R"({"metadata":)" + stored(location) + tail);
  TestResponse loaded = send(tables("GET", "/demo/namespaces/ns/tables/t"));
  EXPECT_EQ(loaded.body, R"({"config":{},"metadata":)" + stored(location) + tail);
  EXPECT_EQ(loaded.header("content-type"), "application/json");
  EXPECT_EQ(loaded.header("content-length"), std::to_string(loaded.body.size()));

  TestResponse next = commit(append_commit(metadata, 12, 11));
  ASSERT_EQ(next.status, 200) << next.body;
  // Versions count up with each commit: 00002 after the second.
  EXPECT_TRUE(json_of(next)["metadata-location"].get<std::string>().starts_with("s3://demo/ns/t/metadata/00002-"));
}

TEST_F(CatalogTest, ACommitBasedOnAStaleStateConflicts) {
  nlohmann::json created = create_v3_table();
  ASSERT_EQ(commit(append_commit(created, 11, std::nullopt)).status, 200);
  // This commit still asserts that main does not exist, but main now points at 11, so it is
  // refused and the table stays at 11.
  TestResponse stale = commit(append_commit(created, 12, std::nullopt));  // main has moved to 11
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(json_of(stale)["error"]["type"], "CommitFailedException");
  EXPECT_EQ(json_of(send(tables("GET", "/demo/namespaces/ns/tables/t")))["metadata"]["current-snapshot-id"], 11);

  nlohmann::json other_uuid = append_commit(created, 12, 11);
  // A requirement naming another uuid also conflicts, even with the right parent.
  other_uuid["requirements"][0]["uuid"] = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(commit(other_uuid).status, 409);
}

TEST_F(CatalogTest, ConcurrentCommitsFromOneStateLetExactlyOneWin) {
  nlohmann::json created = create_v3_table();
  // Eight writers start from the same state, and each asserts that main does not exist, so at most
  // one requirement can hold.
  constexpr int kWriters = 8;
  std::vector<int> statuses(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto response = client_->send(
          tables("POST", "/demo/namespaces/ns/tables/t", append_commit(created, 100 + i, std::nullopt).dump()));
      // -1 marks a request that got no answer at all, so it counts as neither a win nor a
      // conflict.
      statuses[i] = response ? response->status : -1;
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kWriters - 1);
  nlohmann::json metadata = json_of(send(tables("GET", "/demo/namespaces/ns/tables/t")))["metadata"];
  // Only the winner's snapshot is in the table.
  EXPECT_EQ(metadata["snapshots"].size(), 1u);
}

// A table's metadata folder holds its current metadata file and the ones
// its metadata log names: older ones go once a commit has replaced them, as
// the table's properties ask. A restart and a purge find what is left.
TEST_F(CatalogTest, CommitsRemoveTheMetadataFilesTheirLogNoLongerNames) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> properties;
    int appends;
    // The default of 100 means 102 appends leave 103 files, of which the current one and the 100
    // logged remain; with a cap of 3, 6 appends keep 4 of 7.
    size_t logged;  // the length of the log the appends leave
    bool removes;
  };
  const std::vector<Case> cases = {
      {"by default", {}, 102, 100, true},
      {"a shorter log", {{std::string(kPreviousVersionsMax), "3"}}, 6, 3, true},
      {"removal on in other casing",
       {{std::string(kPreviousVersionsMax), "3"}, {std::string(kDeleteAfterCommit), "TRUE"}},
       6,
       3,
       true},
      {"removal off", {{std::string(kPreviousVersionsMax), "3"}, {std::string(kDeleteAfterCommit), "false"}}, 6, 3,
       false},
  };
  ASSERT_EQ(create_namespace({"ns"}).status, 200);
  // Every case ends with a purging drop, so the next case creates t afresh in an empty folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json body = create_request("t", "3");
    for (const auto& [key, value] : c.properties) body["properties"][key] = value;
    TestResponse created = send(tables("POST", "/demo/namespaces/ns/tables", body.dump()));
    ASSERT_EQ(created.status, 200) << created.body;
    nlohmann::json metadata = append(json_of(created)["metadata"], c.appends);
    // One snapshot per append shows that every commit landed.
    ASSERT_EQ(metadata["snapshots"].size(), static_cast<size_t>(c.appends));

    std::set<std::string> named = logged_files(metadata);
    EXPECT_EQ(named.size(), c.logged);
    // The current file is not in its own log, so it is added to what must remain.
    named.insert(current_location());
    if (c.removes) {
      EXPECT_EQ(metadata_files(), named);
    } else {
      const std::set<std::string> files = metadata_files();
      // With removal off, every file stays: the create's and one per append.
      EXPECT_EQ(files.size(), static_cast<size_t>(c.appends) + 1);
      EXPECT_TRUE(std::includes(files.begin(), files.end(), named.begin(), named.end()));
    }

    // After a restart, the table loads the same metadata, and the next append goes on with the
    // next free snapshot id.
    restart();
    TestResponse loaded = send(tables("GET", "/demo/namespaces/ns/tables/t"));
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    EXPECT_EQ(json_of(loaded)["metadata"], metadata);
    metadata = append(metadata, 1, 11 + c.appends);
    if (c.removes) {
      named = logged_files(metadata);
      named.insert(current_location());
      EXPECT_EQ(metadata_files(), named);
    }

    TestRequest drop = tables("DELETE", "/demo/namespaces/ns/tables/t");
    drop.query = {{"purgeRequested", "true"}};
    ASSERT_EQ(send(drop).status, 204);
    // The purge removes every metadata file, logged or not.
    EXPECT_THAT(metadata_files(), ::testing::IsEmpty());
  }
}

// A file that another table was registered from, or that its log names,
// stays when this table's log lets it go.
TEST_F(CatalogTest, AReplacedMetadataFileThatAnotherTableNamesIsKept) {
  ASSERT_EQ(create_namespace({"ns"}).status, 200);
  nlohmann::json body = create_request("t", "3");
  // A cap of 1 means the log names just the file before the current one, so older files are
  // candidates for removal at once.
  body["properties"][std::string(kPreviousVersionsMax)] = "1";
  TestResponse created = send(tables("POST", "/demo/namespaces/ns/tables", body.dump()));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string first = current_location();
  nlohmann::json metadata = append(json_of(created)["metadata"], 1);
  const std::string second = current_location();
  // copy is registered from t's second file, so copy's current file is second and its log names
  // first.
  nlohmann::json registered = {{"name", "copy"}, {"metadata-location", second}};
  ASSERT_EQ(send(tables("POST", "/demo/namespaces/ns/register", registered.dump())).status, 200);

  // After appends 12 and 13, t's log names only third, while first and second are kept because
  // copy names them.
  metadata = append(metadata, 2, 12);  // t's log now names its third file only
  const std::string third = metadata["metadata-log"][0]["metadata-file"];
  EXPECT_EQ(metadata_files(), (std::set<std::string>{first, second, third, current_location()}));
  append(metadata, 1, 14);
  // Append 14 drops third from t's log, and since no table names it, it is removed; second and
  // first stay for copy.
  EXPECT_FALSE(metadata_files().contains(third));
  EXPECT_TRUE(metadata_files().contains(second));
  EXPECT_TRUE(metadata_files().contains(first));
  restart();
  // copy still loads after a restart because its current file was kept.
  EXPECT_EQ(send(tables("GET", "/demo/namespaces/ns/tables/copy")).status, 200);
}

TEST_F(CatalogTest, TheCommitConflictFaultAnswersAsIfAnotherWriterWon) {
  nlohmann::json created = create_v3_table();
  Fault fault;
  fault.kind = FaultKind::CommitConflict;
  fault.method = "POST";
  fault.path = "/_iceberg/v1/demo/namespaces/ns/tables/t";
  // The fault matches only commits to ns.t.
  ASSERT_THAT(control_->add_fault(fault), IsOk());
  TestResponse conflict = commit(append_commit(created, 11, std::nullopt));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(json_of(conflict)["error"]["type"], "CommitFailedException");
  // The conflict changed nothing: no snapshot was added.
  EXPECT_TRUE(json_of(send(tables("GET", "/demo/namespaces/ns/tables/t")))["metadata"]["snapshots"].empty());
  // The fault answers once; the very same commit then succeeds.
  EXPECT_EQ(commit(append_commit(created, 11, std::nullopt)).status, 200);
}

TEST_F(CatalogTest, MalformedOrMisdirectedCommitsAreRefused) {
  nlohmann::json created = create_v3_table();
  nlohmann::json other_table = append_commit(created, 11, std::nullopt);
  // A body whose identifier names u while the path names t is refused as a bad request, not routed
  // to u.
  other_table["identifier"]["name"] = "u";
  nlohmann::json bad_update = append_commit(created, 11, std::nullopt);
  // Choosing a schema id that does not exist, or an action the catalog does not know, is also
  // refused with 400.
  bad_update["updates"] = {{{"action", "set-current-schema"}, {"schema-id", 99}}};
  nlohmann::json unknown_action = append_commit(created, 11, std::nullopt);
  unknown_action["updates"] = {{{"action", "explode"}}};
  for (const nlohmann::json& body : {other_table, bad_update, unknown_action}) {
    SCOPED_TRACE(body.dump());
    TestResponse response = commit(body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(json_of(response)["error"]["type"], "BadRequestException");
  }
  nlohmann::json unnamed = append_commit(created, 11, std::nullopt);
  // With no identifier, only the path names the table, and a missing table answers 404.
  unnamed.erase("identifier");
  TestResponse missing = send(tables("POST", "/demo/namespaces/ns/tables/nope", unnamed.dump()));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json_of(missing)["error"]["type"], "NoSuchTableException");
}

TEST_F(CatalogTest, LoadingWithSnapshotsRefsLeavesOutUnreferencedSnapshots) {
  nlohmann::json created = create_v3_table();
  nlohmann::json first = json_of(commit(append_commit(created, 11, std::nullopt)))["metadata"];
  nlohmann::json dangling = append_commit(first, 12, 11);
  // Removing the second update leaves snapshot 12 added while main still points at 11.
  dangling["updates"].erase(1);  // added, but no ref points at it
  ASSERT_EQ(commit(dangling).status, 200);

  TestRequest load = tables("GET", "/demo/namespaces/ns/tables/t");
  EXPECT_EQ(json_of(send(load))["metadata"]["snapshots"].size(), 2u);
  // snapshots=refs keeps only snapshots that some ref points at, so 12 is left out.
  load.query = {{"snapshots", "refs"}};
  nlohmann::json refs_only = json_of(send(load))["metadata"];
  ASSERT_EQ(refs_only["snapshots"].size(), 1u);
  EXPECT_EQ(refs_only["snapshots"][0]["snapshot-id"], 11);
}

TEST_F(CatalogTest, AStagedCreateLandsWithTheCommitThatAssertsCreation) {
  ASSERT_EQ(create_namespace({"ns"}).status, 200);
  nlohmann::json staged_request = create_request("t", "3");
  staged_request["stage-create"] = true;
  TestResponse staged = send(tables("POST", "/demo/namespaces/ns/tables", staged_request.dump()));
  ASSERT_EQ(staged.status, 200) << staged.body;
  // A staged create writes no file and stores nothing: there is no location and the table does not
  // exist yet.
  EXPECT_FALSE(json_of(staged).contains("metadata-location"));
  EXPECT_EQ(send(tables("HEAD", "/demo/namespaces/ns/tables/t")).status, 404);

  nlohmann::json m = json_of(staged)["metadata"];
  nlohmann::json create = assert_create_commit(m);
  TestResponse committed = commit(create);
  ASSERT_EQ(committed.status, 200) << committed.body;
  // The landed table keeps the uuid the staged answer gave.
  EXPECT_EQ(json_of(committed)["metadata"]["table-uuid"], m["table-uuid"]);
  EXPECT_EQ(send(tables("HEAD", "/demo/namespaces/ns/tables/t")).status, 204);
  // The second assert-create fails because the table now exists.
  TestResponse twice = commit(create);
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(json_of(twice)["error"]["type"], "CommitFailedException");
}

// A request that makes a table, with another request served between its
// writing or reading the metadata file and its storing the table.
struct MeanwhileCase {
  // One scenario: how the table is made, the DELETE served in between, and the answer the maker
  // must get.
  const char* name;
  enum Road { Create, Register, StagedCreate } road;
  std::string table;      // the table made, as "{namespace segment}/tables/{name}"
  std::string meanwhile;  // a DELETE served in between, under "/_iceberg/v1/demo"
  int status;             // the answer the maker then gets
  const char* type;
};
void PrintTo(const MeanwhileCase& c, std::ostream* out) { *out << c.name; }

struct Answer {
  int status;
  nlohmann::json body;
};

// A request to the catalog or the control surface, without sockets.
Answer call(ServerState& state, std::string method, std::string_view target, std::string body = "") {
  // Requests are built by hand and answered without a socket.
  HttpRequest r;
  r.method = std::move(method);
  r.body = std::move(body);
  // parse_target splits the path into segments and reads the query.
  EXPECT_THAT(parse_target(target, r), IsOk());
  // A first segment of "_test" goes to the control surface, and everything else to the catalog.
  HttpReply reply = r.segments.front() == "_test" ? handle_control(state, r) : state.catalog.handle(r);
  // A reply can keep part of its body elsewhere, from kept_from on; appending it rebuilds the full
  // text a socket would send.
  if (reply.kept_body) reply.body += reply.kept_body->substr(reply.kept_from);
  // Parsing without exceptions makes a bodiless reply, such as a HEAD's, a discarded value instead
  // of a thrown error.
  return {reply.status, nlohmann::json::parse(reply.body, nullptr, false)};
}

// The catalog without sockets, so that a test can step in between.
class MeanwhileTest : public ::testing::TestWithParam<MeanwhileCase> {
 protected:
  void SetUp() override {
    open();
    // Cortex demo is made through the control surface, so it becomes a warehouse.
    ASSERT_EQ(call("PUT", "/_test/cortexes/demo").status, 200);
    // ns.t as a namespace lets tables be created inside ns.t's location; other is there to be
    // deleted.
    for (const char* levels : {R"(["ns"])", R"(["ns", "t"])", R"(["other"])"}) {
      ASSERT_EQ(call("POST", "/_iceberg/v1/demo/namespaces", fmt::format(R"({{"namespace": {}}})", levels)).status,
                200);
    }
    // ns.t at s3://demo/ns/t; ns.t's tables live inside it.
    ASSERT_EQ(call("POST", "/_iceberg/v1/demo/namespaces/ns/tables", create_request("t", "3").dump()).status, 200);
  }

  void open() {
    // The old state is destroyed first, so it is gone before a new one opens the same folder.
    state_.reset();
    auto opened = ServerState::open(dir_.path());
    ASSERT_THAT(opened, IsOk());
    state_ = std::move(*opened);
  }

  Answer call(std::string method, std::string_view target, std::string body = "") {
    return testserver::call(*state_, std::move(method), target, std::move(body));
  }

  base::testing::TempDir dir_;
  std::unique_ptr<ServerState> state_;
};

TEST_P(MeanwhileTest, ATableIsStoredOnlyWithItsMetadataFileAndNamespace) {
  const MeanwhileCase& c = GetParam();
  const std::string tables = "/_iceberg/v1/demo/namespaces/";
  // For "ns%1Ft/tables/inner", ns is "ns%1Ft" and name is "inner".
  const std::string ns = c.table.substr(0, c.table.find('/'));
  const std::string name = c.table.substr(c.table.rfind('/') + 1);
  std::string target, body;
  switch (c.road) {
    case MeanwhileCase::Create:
      target = tables + ns + "/tables";
      body = create_request(name, "3").dump();
      break;
    case MeanwhileCase::Register:
      target = tables + ns + "/register";
      // Registers from ns.t's current metadata file, the very file the purge in between deletes.
      body = nlohmann::json{{"name", name},
                            {"metadata-location", call("GET", tables + "ns/tables/t").body["metadata-location"]}}
                 .dump();
      break;
    case MeanwhileCase::StagedCreate: {
      nlohmann::json staged = create_request(name, "3");
      staged["stage-create"] = true;
      // The staged create must answer before its landing commit can be built from the staged
      // metadata.
      Answer answer = call("POST", tables + ns + "/tables", staged.dump());
      ASSERT_EQ(answer.status, 200);
      target = tables + c.table;
      body = assert_create_commit(answer.body["metadata"]).dump();
      break;
    }
  }
  int meanwhile = 0;
  // The hook runs between the maker's reading or writing of its file and its storing of the table;
  // the zero check makes the DELETE run once even if the hook is reached again.
  state_->catalog.set_before_store([&] {
    if (meanwhile == 0) meanwhile = call("DELETE", "/_iceberg/v1/demo" + c.meanwhile).status;
  });
  Answer made = call("POST", target, body);
  // Cleared at once, since the hook captures locals of this test.
  state_->catalog.set_before_store(nullptr);
  // The request in between must itself have succeeded, or the case proves nothing.
  ASSERT_EQ(meanwhile, 204);
  EXPECT_EQ(made.status, c.status) << made.body;
  EXPECT_EQ(made.body.value("/error/type"_json_pointer, ""), c.type) << made.body;
  // Whatever the maker answered, no table was stored.
  EXPECT_EQ(call("HEAD", tables + c.table).status, 404);

  // On reopening, no warning means that no stored table points at a deleted file.
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_THAT(state_->warnings, ::testing::IsEmpty());
  EXPECT_EQ(call("HEAD", tables + c.table).status, 404);
}

INSTANTIATE_TEST_SUITE_P(
    Catalog, MeanwhileTest,
    ::testing::Values(
        // ns.t's purge deletes the files of a table inside it that is not yet stored.
        MeanwhileCase{"CreateInsideAPurgedTable", MeanwhileCase::Create, "ns%1Ft/tables/inner",
                      "/namespaces/ns/tables/t?purgeRequested=true", 500, "InternalServerError"},
        MeanwhileCase{"StagedCreateInsideAPurgedTable", MeanwhileCase::StagedCreate, "ns%1Ft/tables/inner",
                      "/namespaces/ns/tables/t?purgeRequested=true", 500, "InternalServerError"},
        MeanwhileCase{"RegisterOfAPurgedTablesFile", MeanwhileCase::Register, "ns/tables/copy",
                      "/namespaces/ns/tables/t?purgeRequested=true", 400, "BadRequestException"},
        MeanwhileCase{"StagedCreateInADeletedNamespace", MeanwhileCase::StagedCreate, "other/tables/x",
                      "/namespaces/other", 404, "NoSuchNamespaceException"},
        MeanwhileCase{"CreateInADeletedNamespace", MeanwhileCase::Create, "other/tables/x", "/namespaces/other", 404,
                      "NoSuchNamespaceException"}),
    [](const ::testing::TestParamInfo<MeanwhileCase>& info) { return info.param.name; });

// A commit removes replaced metadata files only once its pointer is stored:
// one that fails to store it leaves the files its log still names.
TEST(CatalogRetentionTest, ACommitWhosePointerIsNotStoredRemovesNoMetadataFile) {
  base::testing::TempDir dir;
  bool failing = false;
  // Every write of the state store goes through this hook, which fails with EIO once failing is
  // set.
  auto state_store = StateStore::open(dir.path() / ".state", StateStore::kCompactAfterBytes,
                                      [&](int fd, const void* bytes, size_t size) -> ssize_t {
                                        if (!failing) return ::write(fd, bytes, size);
                                        errno = EIO;
                                        return -1;
                                      });
  ASSERT_THAT(state_store, IsOk());
  ServerState state(dir.path(), std::move(*state_store));
  // Loading with no cortexes lets the control surface add demo afterwards.
  ASSERT_THAT(state.catalog.load({}), IsOk());
  ASSERT_EQ(call(state, "PUT", "/_test/cortexes/demo").status, 200);
  ASSERT_EQ(call(state, "POST", "/_iceberg/v1/demo/namespaces", R"({"namespace": ["ns"]})").status, 200);
  nlohmann::json body = create_request("t", "3");
  // A cap of 1 means the next commit would let go of the file that the log names now.
  body["properties"][std::string(kPreviousVersionsMax)] = "1";
  Answer created = call(state, "POST", "/_iceberg/v1/demo/namespaces/ns/tables", body.dump());
  ASSERT_EQ(created.status, 200);
  nlohmann::json metadata = created.body["metadata"];
  const std::string table = "/_iceberg/v1/demo/namespaces/ns/tables/t";
  for (const auto& [id, seen] : {std::pair<int64_t, std::optional<int64_t>>{11, std::nullopt}, {12, 11}}) {
    Answer committed = call(state, "POST", table, append_commit(metadata, id, seen).dump());
    ASSERT_EQ(committed.status, 200);
    metadata = committed.body["metadata"];
  }
  // After commits 11 and 12, the log names commit 11's file, which commit 13 would replace.
  const std::string logged = metadata["metadata-log"][0]["metadata-file"];
  const std::string key = logged.substr(std::string_view("s3://demo/").size());
  ASSERT_THAT(state.store.head("demo", key), IsOk());

  failing = true;
  // The pointer cannot be stored, so the commit answers 500 and its replaced file stays.
  Answer refused = call(state, "POST", table, append_commit(metadata, 13, 12).dump());
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(state.store.head("demo", key), IsOk());
}

// Everything a restart must keep, and the answers that show it.
TEST_F(CatalogTest, AServerStartedAgainOnTheRootAnswersAsTheLastOneDid) {
  ASSERT_EQ(create_namespace({"ns"}, {{"owner", "a"}, {"dropped", "x"}}).status, 200);
  const std::string properties = R"({"removals": ["dropped"], "updates": {"k": "v"}})";
  // The namespace keeps owner, loses dropped and gains k.
  ASSERT_EQ(send(tables("POST", "/demo/namespaces/ns/properties", properties)).status, 200);
  ASSERT_EQ(create_namespace({"multi", "level"}).status, 200);
  ASSERT_EQ(create_namespace({"other"}).status, 200);
  ASSERT_EQ(create_namespace({"gone"}).status, 200);
  // A deleted namespace must stay deleted after the restart.
  ASSERT_EQ(send(tables("DELETE", "/demo/namespaces/gone")).status, 204);

  TestResponse created = send(tables("POST", "/demo/namespaces/ns/tables", create_request("t", "3").dump()));
  ASSERT_EQ(created.status, 200) << created.body;
  TestResponse first = commit(append_commit(json_of(created)["metadata"], 11, std::nullopt));
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(commit(append_commit(json_of(first)["metadata"], 12, 11)).status, 200);
  // registered is then renamed into other, so the old name must answer 404 and the new one 200.
  ASSERT_EQ(register_table("registered").status, 200);
  nlohmann::json rename = {{"source", {{"namespace", {"ns"}}, {"name", "registered"}}},
                           {"destination", {{"namespace", {"other"}}, {"name", "renamed"}}}};
  ASSERT_EQ(send(tables("POST", "/demo/tables/rename", rename.dump())).status, 204);
  ASSERT_EQ(send(tables("POST", "/demo/namespaces/ns/tables", create_request("dropped", "3").dump())).status, 200);
  ASSERT_EQ(send(tables("DELETE", "/demo/namespaces/ns/tables/dropped")).status, 204);

  // The answers by index: 1 is ns, 3 is the deleted namespace, 6 is ns.t and 8 is the dropped
  // table.
  const std::vector<std::string> reads = {
      "/demo/namespaces",         "/demo/namespaces/ns",       "/demo/namespaces/multi%1Flevel",
      "/demo/namespaces/gone",    "/demo/namespaces/ns/tables", "/demo/namespaces/other/tables",
      "/demo/namespaces/ns/tables/t", "/demo/namespaces/other/tables/renamed", "/demo/namespaces/ns/tables/dropped",
      "/demo/namespaces/ns/tables/registered"};
  auto answers = [&] {
    std::vector<std::pair<int, nlohmann::json>> out;
    for (const std::string& path : reads) {
      TestResponse response = send(tables("GET", path));
      out.emplace_back(response.status, json_of(response));
    }
    return out;
  };
  const auto before = answers();
  EXPECT_EQ(before[1].second["properties"], (nlohmann::json{{"k", "v"}, {"owner", "a"}}));
  EXPECT_EQ(before[3].first, 404);
  EXPECT_EQ(before[6].second["metadata"]["current-snapshot-id"], 12);
  EXPECT_EQ(before[8].first, 404);

  restart();
  // Every status and body after the restart matches the ones before it.
  EXPECT_EQ(answers(), before);
  // Commits go on from the state the restart found.
  TestResponse next = commit(append_commit(before[6].second["metadata"], 13, 12));
  ASSERT_EQ(next.status, 200) << next.body;
  // Versions go on after the restart: 00003 follows the create's 00000 and the two commits.
  EXPECT_TRUE(json_of(next)["metadata-location"].get<std::string>().starts_with("s3://demo/ns/t/metadata/00003-"));
  // A second commit based on 12 conflicts, so the restart kept main's new position.
  EXPECT_EQ(commit(append_commit(before[6].second["metadata"], 14, 12)).status, 409);
}

// A table whose current metadata file cannot be read, as a delete through S3
// or a power loss can leave it, does not keep the rest of the root from
// being served.
TEST_F(CatalogTest, AStartThatCannotReadATablesMetadataFileServesTheRestAndWarnsOnce) {
  struct Case {
    const char* name;
    const char* method;  // what is done to ns.t's current metadata file, through S3
    // An empty cause means the test only checks the start of the warning.
    std::string cause;   // how reading it fails; "" for a text not checked here
  };
  ASSERT_EQ(create_namespace({"ns"}).status, 200);
  // "deleted" removes the file; "emptied" overwrites it with an empty body, which fails to parse.
  const Case cases[] = {{"deleted", "DELETE", "no object \"{}\" in bucket \"demo\""}, {"emptied", "PUT", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case creates both tables again, since the previous case dropped them.
    for (const char* name : {"t", "u"}) {
      ASSERT_EQ(send(tables("POST", "/demo/namespaces/ns/tables", create_request(name, "3").dump())).status, 200);
    }
    const std::string location = json_of(send(tables("GET", "/demo/namespaces/ns/tables/t")))["metadata-location"];
    const std::string key = location.substr(std::string_view("s3://demo/").size());
    // Any 2xx status counts: the DELETE and the PUT answer with different ones.
    ASSERT_LT(send(request(c.method, "/demo/" + key)).status, 300);

    ASSERT_NO_FATAL_FAILURE(restart());
    const std::string head = fmt::format("table ns.t of demo cannot be loaded: read metadata file {}: ", location);
    // Only t is unreadable, so only one warning is given.
    ASSERT_EQ(server_->warnings().size(), 1u);
    const std::string& warning = server_->warnings()[0];
    if (c.cause.empty()) {
      EXPECT_TRUE(warning.starts_with(head)) << warning;
    } else {
      // The cause is not a compile-time format string, so it is formatted at run time with the
      // object's key.
      EXPECT_EQ(warning, head + fmt::format(fmt::runtime(c.cause), key));
    }
    TestResponse load = send(tables("GET", "/demo/namespaces/ns/tables/t"));
    EXPECT_EQ(load.status, 500);
    // A load of t answers with the same text as the warning.
    EXPECT_EQ(json_of(load)["error"]["message"], warning);
    nlohmann::json metadata = json_of(send(tables("GET", "/demo/namespaces/ns/tables/u")))["metadata"];
    // A commit to t fails the same way, and is not taken as a conflict.
    EXPECT_EQ(send(tables("POST", "/demo/namespaces/ns/tables/t", append_commit(metadata, 11, std::nullopt).dump()))
                  .status,
              500);
    nlohmann::json to_u = append_commit(metadata, 11, std::nullopt);
    to_u["identifier"]["name"] = "u";
    // u is unaffected; its identifier is changed to match its path.
    EXPECT_EQ(send(tables("POST", "/demo/namespaces/ns/tables/u", to_u.dump())).status, 200);
    // The listing still shows both tables, t included.
    EXPECT_EQ(json_of(send(tables("GET", "/demo/namespaces/ns/tables")))["identifiers"].size(), 2u);

    // Dropped, it is gone for good.
    EXPECT_EQ(send(tables("DELETE", "/demo/namespaces/ns/tables/t")).status, 204);
    EXPECT_EQ(send(tables("DELETE", "/demo/namespaces/ns/tables/u")).status, 204);
    // Once both tables are dropped, a restart finds nothing unreadable, so no warning is left.
    ASSERT_NO_FATAL_FAILURE(restart());
    EXPECT_TRUE(server_->warnings().empty());
  }
}

}  // namespace
}  // namespace testserver
