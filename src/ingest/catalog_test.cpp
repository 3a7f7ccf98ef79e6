// The catalog connection against the in-process test server, over sockets.
#include <gtest/gtest.h>

#include "base/testing.h"
#include "iceberg/error.h"
#include "iceberg/rest_catalog.h"
#include "src/ingest/ingest.h"
#include "src/zuk/zuk.h"
#include "testserver/server.h"

namespace velun {
namespace {

using base::testing::IsOk;
using iceberg::ErrorKind;

// The keys match the ones the fixture's server accepts, so only tests that pass other keys see
// signing refused.
client::MemoryCredentials creds(std::optional<std::string> token = std::nullopt) {
  return {"test-ak", "test-sk", std::move(token)};
}

// Trimming applies only to the uri, so each case also checks that s3.endpoint keeps the trailing
// slashes it was given.
TEST(CatalogPropertiesTest, Cases) {
  struct Case {
    std::string endpoint;
    std::string uri;
  } cases[] = {
      {"http://h:9000", "http://h:9000/_iceberg"},
      {"http://h:9000/", "http://h:9000/_iceberg"},
      {"http://h:9000//", "http://h:9000/_iceberg"},
      {"/", "/_iceberg"},
      {"//", "/_iceberg"},
  };
  for (const auto& c : cases) {
    const auto props = catalog_properties(c.endpoint, "eu-west-3", creds(), "cx");
    EXPECT_EQ(props.at("uri"), c.uri) << c.endpoint;
    EXPECT_EQ(props.at("s3.endpoint"), c.endpoint);
  }
  // Without a token the map has exactly these ten entries and no "s3.session-token" key.
  const auto props = catalog_properties("http://h", "eu-west-3", creds(), "cortex-1");
  const std::map<std::string, std::string> expected{
      {"uri", "http://h/_iceberg"},
      {"warehouse", "cortex-1"},
      {"rest.sigv4-enabled", "true"},
      {"rest.signing-region", "eu-west-3"},
      {"rest.signing-name", "s3tables"},
      {"s3.endpoint", "http://h"},
      {"s3.access-key-id", "test-ak"},
      {"s3.secret-access-key", "test-sk"},
      {"s3.region", "eu-west-3"},
      {"s3.path-style-access", "true"},
  };
  EXPECT_EQ(props, expected);
  // An engaged but empty token still yields the key, with an empty value.
  EXPECT_EQ(catalog_properties("http://h", "r", creds(""), "c").at("s3.session-token"), "");
  // A token adds exactly one entry to the ten.
  EXPECT_EQ(catalog_properties("http://h", "r", creds("tok"), "c").size(), 11u);
  EXPECT_EQ(catalog_properties("http://h", "r", creds(), "c"), catalog_properties("http://h", "r", creds(), "c"));
}

// Each test gets a fresh server rooted in its own temporary directory, with "demo" registered as
// the warehouse that connect names.
class CatalogConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::Options options;
    options.root = dir_.path() / "root";
    options.access_key = "test-ak";
    options.secret_key = "test-sk";
    server_ = testserver::Server::start(options).value();
    ASSERT_THAT(server_->control().register_cortex("demo"), IsOk());
  }

  std::unique_ptr<iceberg::Catalog> connect(client::MemoryCredentials credentials = creds()) {
    // The trailing slash exercises the uri trimming against a real server.
    auto catalog = build_catalog(server_->base_url() + "/", "us-east-1", credentials, "demo");
    EXPECT_THAT(catalog, IsOk());
    // On failure the test is already marked failed, and the caller gets null.
    return catalog ? std::move(*catalog) : nullptr;
  }

  // A fresh creation of the spans table, using the same schema helper the ingest code uses.
  static iceberg::TableCreation spans_creation() {
    iceberg::TableCreation creation;
    creation.name = "otel_spans";
    creation.schema = otel_table_schema("otel_spans").value();
    // Format version 3 is checked after creation, and zero commit retries let a refused commit
    // surface at once.
    creation.properties = {{"format-version", "3"}, {"commit.retry.num-retries", "0"}};
    return creation;
  }

  base::testing::TempDir dir_;
  std::unique_ptr<testserver::Server> server_;
};

TEST_F(CatalogConnectionTest, NamespacesAndTablesRoundTrip) {
  auto catalog = connect();
  ASSERT_NE(catalog, nullptr);
  // The catalog's prefix is expected to be the warehouse name that connect passed.
  EXPECT_EQ(static_cast<iceberg::RestCatalog&>(*catalog).prefix(), "demo");
  const auto ns = iceberg::Namespace::make({"agent-1"}).value();
  EXPECT_EQ(catalog->namespace_exists(ns), false);
  ASSERT_THAT(catalog->create_namespace(ns, {{"velun.agent.id", "agent-1"}}), IsOk());
  EXPECT_EQ(catalog->namespace_exists(ns), true);
  EXPECT_EQ(catalog->get_namespace(ns)->properties.at("velun.agent.id"), "agent-1");
  // A second creation of the same namespace must fail with its own error kind, not a generic one.
  auto again = catalog->create_namespace(ns, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(iceberg::has_kind(again.error(), ErrorKind::NamespaceAlreadyExists)) << again.error().full();

  // The table loaded next must carry the same UUID as the one returned here.
  const auto created = catalog->create_table(ns, spans_creation());
  ASSERT_THAT(created, IsOk());
  EXPECT_EQ(created->meta().format_version, iceberg::FormatVersion::V3);
  const auto id = iceberg::TableIdentifier::make(ns, "otel_spans").value();
  auto loaded = catalog->load_table(id);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->meta().table_uuid, created->meta().table_uuid);
  EXPECT_EQ(catalog->table_exists(id), true);
  EXPECT_EQ(catalog->list_tables(ns).value(), std::vector<iceberg::TableIdentifier>{id});

  // A table never created is reported as TableNotFound, not as an IO or server error.
  auto missing = catalog->load_table(iceberg::TableIdentifier::make(ns, "otel_logs").value());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(iceberg::has_kind(missing.error(), ErrorKind::TableNotFound)) << missing.error().full();
  // Creating the same table twice is refused as TableAlreadyExists.
  auto taken = catalog->create_table(ns, spans_creation());
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(iceberg::has_kind(taken.error(), ErrorKind::TableAlreadyExists)) << taken.error().full();
}

TEST_F(CatalogConnectionTest, StaleRequirementIsACommitConflict) {
  auto catalog = connect();
  const auto ns = iceberg::Namespace::make({"a"}).value();
  ASSERT_THAT(catalog->create_namespace(ns, {}), IsOk());
  const iceberg::Table table = catalog->create_table(ns, spans_creation()).value();

  // The requirement pins the table's UUID, and the update sets one property.
  iceberg::TableCommit commit{table.identifier, {iceberg::AssertTableUuid{table.meta().table_uuid}},
                              {iceberg::SetProperties{{{"k", "v"}}}}};
  auto committed = catalog->update_table(commit);
  ASSERT_THAT(committed, IsOk());
  EXPECT_EQ(committed->meta().property("k"), "v");
  // A successful commit writes a new metadata file, so the location moves.
  EXPECT_NE(committed->metadata_location, table.metadata_location);

  // Replacing the requirement with a UUID that is not the table's turns the same commit into a
  // stale one.
  commit.requirements = {iceberg::AssertTableUuid{"00000000-0000-0000-0000-000000000000"}};
  auto refused = catalog->update_table(commit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(iceberg::has_kind(refused.error(), ErrorKind::CatalogCommitConflicts)) << refused.error().full();
}

TEST_F(CatalogConnectionTest, RefusalsCarryTheServersMessage) {
  auto catalog = connect();
  const auto ns = iceberg::Namespace::make({"a"}).value();
  ASSERT_THAT(catalog->create_namespace(ns, {}), IsOk());
  // The fault makes the server refuse table creation; the test checks that its message text
  // reaches the caller with the DataInvalid kind.
  testserver::Fault fault;
  fault.kind = testserver::FaultKind::RefuseFormatVersion;
  ASSERT_THAT(server_->control().add_fault(fault), IsOk());
  auto refused = catalog->create_table(ns, spans_creation());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(iceberg::has_kind(refused.error(), ErrorKind::DataInvalid)) << refused.error().full();
  const std::string text = iceberg::error_message_text(refused.error());
  EXPECT_NE(text.find("reserved properties"), std::string::npos) << text;
  EXPECT_NE(text.find("format-version"), std::string::npos) << text;
}

// Each case installs a GET fault, then reads a namespace, so the faulted response decides the
// error kind and text.
TEST_F(CatalogConnectionTest, ServerFailuresHaveTheirOwnKinds) {
  auto catalog = connect();
  const auto ns = iceberg::Namespace::make({"a"}).value();
  struct Case {
    int status;
    std::string body;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {503, "", ErrorKind::ServiceUnavailable, "HTTP 503 Service Unavailable"},
      {500, R"({"error":{"message":"disk on fire","type":"ServerError","code":500}})", ErrorKind::ServerError,
       "disk on fire"},
  };
  // The 503 case has an empty body, so its text comes from the status line; the 500 case carries
  // the message from its JSON body.
  for (const auto& c : cases) {
    testserver::Fault fault;
    fault.method = "GET";
    fault.status = c.status;
    fault.body = c.body;
    ASSERT_THAT(server_->control().add_fault(fault), IsOk());
    auto result = catalog->get_namespace(ns);
    ASSERT_FALSE(result.has_value()) << c.status;
    EXPECT_TRUE(iceberg::has_kind(result.error(), c.kind)) << result.error().full();
    EXPECT_NE(result.error().full().find(c.text), std::string::npos) << result.error().full();
  }
}

// The wrong secret is refused while the catalog is being built, so the error appears here rather
// than on a later call.
TEST_F(CatalogConnectionTest, WrongSecretFailsTheBuildWithoutCause) {
  auto catalog = build_catalog(server_->base_url(), "us-east-1", {"test-ak", "wrong", std::nullopt}, "demo");
  ASSERT_FALSE(catalog.has_value());
  EXPECT_TRUE(catalog.error().message().starts_with("build iceberg catalog: Forbidden => "))
      << catalog.error().full();
  // The refusal is expected as a single message with no nested cause.
  EXPECT_EQ(catalog.error().cause(), nullptr);
}

TEST_F(CatalogConnectionTest, UnreachableServerFailsTheBuild) {
  const std::string url = server_->base_url();
  // Destroying the server leaves its URL with nothing listening.
  server_.reset();
  auto catalog = build_catalog(url, "us-east-1", creds(), "demo");
  ASSERT_FALSE(catalog.has_value());
  // Building contacts the server, and the first request, the config fetch, is the one that fails.
  EXPECT_TRUE(catalog.error().message().starts_with("build iceberg catalog: IoError => GET /_iceberg/v1/config"))
      << catalog.error().full();
}

// Built directly so the HTTP client can be given a 300 ms total timeout.
TEST_F(CatalogConnectionTest, DelayBeyondTheTimeOutFails) {
  net::HttpClientOptions http;
  http.total_timeout = std::chrono::milliseconds(300);
  auto catalog = iceberg::RestCatalog::make(
      "harbex", catalog_properties(server_->base_url(), "us-east-1", creds(), "demo"), {.http = http});
  ASSERT_THAT(catalog, IsOk());
  testserver::Fault fault;
  fault.kind = testserver::FaultKind::Delay;
  fault.method = "HEAD";
  // The HEAD request behind namespace_exists is held for 2000 ms, well past the timeout, which
  // must surface as IoError.
  fault.delay_ms = 2000;
  ASSERT_THAT(server_->control().add_fault(fault), IsOk());
  auto result = (*catalog)->namespace_exists(iceberg::Namespace::make({"a"}).value());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(iceberg::has_kind(result.error(), ErrorKind::IoError)) << result.error().full();
}

// The table's FileIO reads and writes object files through the same server as the catalog.
TEST_F(CatalogConnectionTest, TablesReadAndWriteTheirFilesThroughS3) {
  auto catalog = connect();
  const auto ns = iceberg::Namespace::make({"a"}).value();
  ASSERT_THAT(catalog->create_namespace(ns, {}), IsOk());
  const iceberg::Table table = catalog->create_table(ns, spans_creation()).value();
  iceberg::FileIO& io = *table.io;

  // The metadata file the server wrote is readable through the table's IO.
  auto metadata = io.read_file(table.metadata_location);
  ASSERT_THAT(metadata, IsOk());
  EXPECT_NE(metadata->find(table.meta().table_uuid), std::string::npos);

  // The key holds a space, a plus sign and braces, so the IO's handling of such keys is exercised
  // on write, read, range and delete.
  const std::string location = table.meta().data_location() + "/event_day=2024-01-15/a b+{c}.parquet";
  std::string bytes(100000, '\0');
  // Byte values follow the index, so any misplaced range returns different bytes.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  ASSERT_THAT(io.write_file(location, bytes), IsOk());
  EXPECT_EQ(io.read_file(location), bytes);
  EXPECT_EQ(io.file_size(location), 100000);
  // A range running past the end returns only what exists: offset 99990 with length 50 yields the
  // last 10 bytes.
  EXPECT_EQ(io.read_range(location, 99990, 50), bytes.substr(99990));
  EXPECT_EQ(io.read_range(location, 10, 5), bytes.substr(10, 5));
  ASSERT_THAT(io.delete_file(location), IsOk());
  auto gone = io.read_file(location);
  ASSERT_FALSE(gone.has_value());
  // After deletion a read reports NotFound.
  EXPECT_TRUE(iceberg::has_kind(gone.error(), ErrorKind::NotFound)) << gone.error().full();

  // A PUT answered with 500 must fail the write with ServerError.
  testserver::Fault fault;
  fault.method = "PUT";
  fault.status = 500;
  ASSERT_THAT(server_->control().add_fault(fault), IsOk());
  auto failed = io.write_file(location, "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(iceberg::has_kind(failed.error(), ErrorKind::ServerError)) << failed.error().full();
}

}  // namespace
}  // namespace velun
