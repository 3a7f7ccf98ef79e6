#include "client/iceberg_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.h"
#include "net/raw_http_server_testing.h"
#include "signer/signer.h"
#include "testserver/server.h"

namespace client {
namespace {

using base::testing::IsOk;
using net::testing::RawServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

testserver::Fault respond(std::string path, int status, std::string body, std::string method = "") {
  testserver::Fault f;
  f.kind = testserver::FaultKind::Respond;
  f.method = std::move(method);
  f.path = std::move(path);
  f.status = status;
  f.body = std::move(body);
  return f;
}

const nlohmann::json kCreateTable = {
    {"name", "t"},
    {"schema",
     {{"type", "struct"},
      {"schema-id", 0},
      {"fields", {{{"id", 1}, {"name", "a"}, {"required", false}, {"type", "string"}}}}}}};

TEST(IcebergClientEnc, EncodesOneSegment) {
  EXPECT_EQ(iceberg_client::enc("a b"), "a%20b");
  EXPECT_EQ(iceberg_client::enc(" #%/?"), "%20%23%25%2F%3F");
  EXPECT_EQ(iceberg_client::enc("\"+<>`{}|^!$&'()*,;=@[\\]~"), "\"+<>`{}|^!$&'()*,;=@[\\]~");
  EXPECT_EQ(iceberg_client::enc(std::string_view("\x00\x1f\x7f\xc3\xa9", 5)), "%00%1F%7F%C3%A9");
}

TEST(IcebergClientCheckStatus, StatusesBecomeErrors) {
  const struct {
    int status;
    std::string body;
    std::string debug;
  } cases[] = {
      {403, R"({"error":{"code":403}})", "AccessDenied"},
      {500, "boom", R"(Api { status: 500, code: "Internal Server Error", message: "boom" })"},
      {409, R"({"error":{}})", R"(Api { status: 409, code: "Conflict", message: "{\"error\":{}}" })"},
      {599, "", R"(Api { status: 599, code: "Error", message: "" })"},
      {302, "\xC3", "Api { status: 302, code: \"Found\", message: \"\xEF\xBF\xBD\" }"},
  };
  for (const auto& c : cases) {
    const auto checked = iceberg_client::check_status({.status = c.status, .reason = "", .headers = {}, .body = c.body});
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().debug(), c.debug);
  }
  EXPECT_TRUE(iceberg_client::expect_success({.status = 200, .reason = "OK", .headers = {}, .body = "x"}).has_value());
}

TEST(IcebergClientDecodeJson, RecordsAndTheirErrors) {
  const auto response = [](std::string body) { return net::HttpResponse{200, "OK", {}, std::move(body)}; };
  EXPECT_THAT(iceberg_client::decode_json<ListNamespacesResponse>(response("{}"))->namespaces, IsEmpty());
  EXPECT_THAT(iceberg_client::decode_json<ListNamespacesResponse>(response(R"({"namespaces":[["a"],["b","c"]]})"))
                  ->namespaces,
              ElementsAre(ElementsAre("a"), ElementsAre("b", "c")));
  EXPECT_THAT(iceberg_client::decode_json<ListTablesResponse>(response(R"({"next-page-token":null})"))->identifiers,
              IsEmpty());
  EXPECT_THAT(
      iceberg_client::decode_json<ListTablesResponse>(response(R"({"identifiers":[{"namespace":["n"],"name":"t"}]})"))
          ->identifiers,
      ElementsAre(TableIdentifier{{"n"}, "t"}));

  const struct {
    std::string body;
    std::string message;
  } failures[] = {
      {R"({"identifiers":[{"namespace":["n"]}]})", "invalid response: decode: missing field `name`"},
      {R"({"identifiers":[{"name":"t"}]})", "invalid response: decode: missing field `namespace`"},
      {R"({"identifiers":[{"namespace":"n","name":"t"}]})",
       "invalid response: decode: invalid type: string, expected a list of texts"},
      {R"({"identifiers":{}})", "invalid response: decode: invalid type: object, expected a list"},
      {R"([])", "invalid response: decode: invalid type: array, expected an object"},
      {R"({"identifiers":[{"namespace":[1],"name":"t"}]})",
       "invalid response: decode: invalid type: number, expected a text"},
  };
  for (const auto& f : failures) {
    const auto decoded = iceberg_client::decode_json<ListTablesResponse>(response(f.body));
    ASSERT_FALSE(decoded.has_value()) << f.body;
    EXPECT_EQ(decoded.error().message(), f.message);
  }
  const auto not_json = iceberg_client::decode_json<nlohmann::json>(response("nope"));
  ASSERT_FALSE(not_json.has_value());
  EXPECT_THAT(not_json.error().message(), ::testing::StartsWith("invalid response: decode: parse error at line 1"));
}

// The Tables API of the in-process test server, over real sockets.
class IcebergCatalogClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testserver::Server::start({.root = dir_.path() / "store", .access_key = "ak", .secret_key = "sk", .session_token = std::nullopt});
    ASSERT_THAT(server, IsOk());
    server_ = std::move(*server);
    control_ = std::make_unique<testserver::Control>(server_->control());
    ASSERT_THAT(control_->register_cortex("demo"), IsOk());
    ASSERT_THAT(control_->clear_requests(), IsOk());
  }

  IcebergCatalogClient client(std::string secret = "sk",
                              net::HttpClientOptions http = service_client_http_options()) const {
    auto made = IcebergCatalogClient::create(server_->base_url(), "", {"ak", std::move(secret), std::nullopt}, http);
    EXPECT_THAT(made, IsOk());
    return std::move(*made);
  }

  std::vector<std::string> logged_paths() const {
    std::vector<std::string> paths;
    const auto log = control_->requests();
    EXPECT_THAT(log, IsOk());
    for (const auto& r : log.value_or(std::vector<testserver::LoggedRequest>{})) paths.push_back(r.method + " " + r.path);
    return paths;
  }

  base::testing::TempDir dir_;
  std::unique_ptr<testserver::Server> server_;
  std::unique_ptr<testserver::Control> control_;
};

TEST_F(IcebergCatalogClientTest, NamespacesAndTablesRoundTrip) {
  const IcebergCatalogClient tables = client();
  EXPECT_THAT(tables.list_namespaces("demo"), ::testing::Optional(IsEmpty()));
  ASSERT_TRUE(tables.create_namespace("demo", {"x?y+{ z"}).has_value());
  EXPECT_THAT(tables.list_namespaces("demo"), ::testing::Optional(ElementsAre(ElementsAre("x?y+{ z"))));
  ASSERT_TRUE(tables.create_table("demo", "x?y+{ z", kCreateTable).has_value());
  EXPECT_THAT(tables.list_tables("demo", "x?y+{ z"),
              ::testing::Optional(ElementsAre(TableIdentifier{{"x?y+{ z"}, "t"})));
  const auto loaded = tables.load_table("demo", "x?y+{ z", "t");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(loaded->contains("metadata"));
  EXPECT_EQ(tables.table_exists("demo", "x?y+{ z", "t"), true);
  EXPECT_EQ(tables.table_exists("demo", "x?y+{ z", "missing"), false);

  EXPECT_THAT(logged_paths(), ElementsAre("GET /_iceberg/v1/demo/namespaces", "POST /_iceberg/v1/demo/namespaces",
                                          "GET /_iceberg/v1/demo/namespaces",
                                          "POST /_iceberg/v1/demo/namespaces/x%3Fy+{%20z/tables",
                                          "GET /_iceberg/v1/demo/namespaces/x%3Fy+{%20z/tables",
                                          "GET /_iceberg/v1/demo/namespaces/x%3Fy+{%20z/tables/t",
                                          "HEAD /_iceberg/v1/demo/namespaces/x%3Fy+{%20z/tables/t",
                                          "HEAD /_iceberg/v1/demo/namespaces/x%3Fy+{%20z/tables/missing"));
}

TEST_F(IcebergCatalogClientTest, CortexNameIsOneEncodedSegment) {
  // No such warehouse: the answer is 404, which shows the signature over the encoded path held.
  const auto listed = client().list_namespaces("a b/c+{");
  ASSERT_FALSE(listed.has_value());
  const auto* api = listed.error().get<MemoryApiError::Api>();
  ASSERT_NE(api, nullptr) << listed.error().debug();
  EXPECT_EQ(api->status, 404);
  EXPECT_EQ(api->code, "Not Found");
  EXPECT_THAT(logged_paths(), ElementsAre("GET /_iceberg/v1/a%20b%2Fc+{/namespaces"));
}

TEST_F(IcebergCatalogClientTest, ExistingNamespaceIsApi409) {
  const IcebergCatalogClient tables = client();
  ASSERT_TRUE(tables.create_namespace("demo", {"n"}).has_value());
  const auto again = tables.create_namespace("demo", {"n"});
  ASSERT_FALSE(again.has_value());
  const auto* api = again.error().get<MemoryApiError::Api>();
  ASSERT_NE(api, nullptr) << again.error().debug();
  EXPECT_EQ(api->status, 409);
  EXPECT_EQ(api->code, "Conflict");
  EXPECT_THAT(api->message, ::testing::HasSubstr("AlreadyExistsException"));
}

TEST_F(IcebergCatalogClientTest, WrongSecretIsAccessDenied) {
  const IcebergCatalogClient tables = client("wrong");
  const auto listed = tables.list_namespaces("demo");
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().is<MemoryApiError::AccessDenied>()) << listed.error().debug();
  const auto exists = tables.table_exists("demo", "n", "t");
  ASSERT_FALSE(exists.has_value());
  EXPECT_TRUE(exists.error().is<MemoryApiError::AccessDenied>()) << exists.error().debug();
}

TEST_F(IcebergCatalogClientTest, ServerErrorsAndOddBodies) {
  ASSERT_THAT(control_->add_fault(respond("/_iceberg/v1/demo/namespaces", 500, R"({"error":"boom"})")), IsOk());
  ASSERT_THAT(control_->add_fault(respond("/_iceberg/v1/demo/namespaces", 503, "")), IsOk());
  ASSERT_THAT(control_->add_fault(respond("/_iceberg/v1/demo/namespaces", 599, "odd")), IsOk());
  ASSERT_THAT(control_->add_fault(respond("/_iceberg/v1/demo/namespaces/n/tables", 200, R"({"identifiers":[{"namespace":["n"]}]})")),
              IsOk());
  ASSERT_THAT(control_->add_fault(respond("/_iceberg/v1/demo/namespaces/n/tables/t", 500, "", "HEAD")), IsOk());
  const IcebergCatalogClient tables = client();
  const std::string expected[] = {
      R"(Api { status: 500, code: "Internal Server Error", message: "{\"error\":\"boom\"}" })",
      R"(Api { status: 503, code: "Service Unavailable", message: "" })",
      R"(Api { status: 599, code: "Error", message: "odd" })",
  };
  for (const std::string& debug : expected) {
    const auto listed = tables.list_namespaces("demo");
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().debug(), debug);
  }
  const auto identifiers = tables.list_tables("demo", "n");
  ASSERT_FALSE(identifiers.has_value());
  EXPECT_EQ(identifiers.error().message(), "invalid response: decode: missing field `name`");
  const auto exists = tables.table_exists("demo", "n", "t");
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().message(), "memory API error Internal Server Error:  (http 500)");
}

TEST_F(IcebergCatalogClientTest, DelayBeyondTheTimeOutIsTransport) {
  testserver::Fault delay;
  delay.kind = testserver::FaultKind::Delay;
  delay.path = "/_iceberg/v1/*";
  delay.delay_ms = 2000;
  ASSERT_THAT(control_->add_fault(delay), IsOk());
  const IcebergCatalogClient tables = client("sk", net::HttpClientOptions{.total_timeout = std::chrono::milliseconds(150)});
  const auto listed = tables.list_namespaces("demo");
  ASSERT_FALSE(listed.has_value());
  ASSERT_TRUE(listed.error().is<MemoryApiError::Transport>()) << listed.error().debug();
  EXPECT_THAT(listed.error().to_error().full(), ::testing::HasSubstr("Timeout was reached"));
}

// What goes on the wire, seen by a scripted peer.
TEST(IcebergCatalogClientWire, ContentHeadersOnlyWithABodyAndSigned) {
  RawServer peer([](const std::string&, const std::string&) {
    return RawServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"};
  });
  auto tables = IcebergCatalogClient::create(peer.base(), "eu-1", {"ak", "sk", std::nullopt});
  ASSERT_THAT(tables, IsOk());
  ASSERT_TRUE(tables->create_namespace("demo", {"a", "b"}).has_value());
  ASSERT_TRUE(tables->list_namespaces("demo").has_value());
  ASSERT_TRUE(tables->table_exists("demo", "a", "t").has_value());

  const auto heads = peer.heads();
  const auto bodies = peer.bodies();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(bodies[0], R"({"namespace":["a","b"]})");
  const std::string expected_signed[] = {"content-length;content-type;host;x-amz-content-sha256;x-amz-date",
                                         "host;x-amz-content-sha256;x-amz-date",
                                         "host;x-amz-content-sha256;x-amz-date"};
  for (size_t i = 0; i < heads.size(); ++i) {
    const auto lines = RawServer::lines(heads[i]);
    std::string authorization;
    std::vector<std::string> content;
    for (const auto& line : lines) {
      if (line.starts_with("Authorization: ")) authorization = line.substr(15);
      if (base::ascii_lower(line).starts_with("content-")) content.push_back(line);
    }
    const auto parsed = signer::parse_authorization(authorization);
    ASSERT_THAT(parsed, IsOk()) << heads[i];
    EXPECT_EQ(parsed->service, "s3tables");
    EXPECT_EQ(parsed->region, "eu-1");
    std::string joined;
    for (const auto& name : parsed->signed_headers) joined += (joined.empty() ? "" : ";") + name;
    EXPECT_EQ(joined, expected_signed[i]);
    if (i == 0) {
      EXPECT_THAT(content, ElementsAre("content-length: 23", "content-type: application/json"));
    } else {
      EXPECT_THAT(content, IsEmpty()) << heads[i];
    }
  }
  EXPECT_EQ(RawServer::lines(heads[2])[0], "HEAD /_iceberg/v1/demo/namespaces/a/tables/t HTTP/1.1");
}

TEST(IcebergCatalogClientWire, CreatesDoNotReadTheBodyOfASuccess) {
  // A 2xx whose body is cut short: the creates use only its status; a read of
  // the same reply fails. A refusal's body is still read for its message.
  RawServer peer([](const std::string& head, const std::string&) {
    if (head.find("/conflict/") != std::string::npos) {
      return RawServer::Reply{"HTTP/1.1 409 Conflict\r\nContent-Length: 6\r\n\r\nexists"};
    }
    return RawServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"na"};
  });
  auto tables = IcebergCatalogClient::create(peer.base(), "", {"ak", "sk", std::nullopt});
  ASSERT_THAT(tables, IsOk());
  const auto namespace_created = tables->create_namespace("demo", {"a"});
  EXPECT_TRUE(namespace_created.has_value()) << namespace_created.error().debug();
  const auto table_created = tables->create_table("demo", "a", kCreateTable);
  EXPECT_TRUE(table_created.has_value()) << table_created.error().debug();
  const auto listed = tables->list_namespaces("demo");
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().is<MemoryApiError::Transport>()) << listed.error().debug();
  const auto refused = tables->create_table("conflict", "a", kCreateTable);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().debug(), R"(Api { status: 409, code: "Conflict", message: "exists" })");
}

TEST(IcebergCatalogClientWire, UnwritableJsonIsDecode) {
  auto tables = IcebergCatalogClient::create("http://127.0.0.1:1", "", {"ak", "sk", std::nullopt});
  ASSERT_THAT(tables, IsOk());
  const auto created = tables->create_table("demo", "n", nlohmann::json{{"name", "\xFF"}});
  ASSERT_FALSE(created.has_value());
  EXPECT_THAT(created.error().message(), ::testing::StartsWith("invalid response: encode: invalid UTF-8 byte"));
}

}  // namespace
}  // namespace client
