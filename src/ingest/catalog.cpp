/*
 * Builds the property map that points an Iceberg REST catalog at an S3-style endpoint, and opens
 * the catalog from it. catalog_properties trims trailing slashes only for the catalog uri, which
 * gets "/_iceberg" appended, while "s3.endpoint" keeps the endpoint exactly as given.
 * build_catalog hands the map to RestCatalog::make under kCatalogName and prefixes any failure
 * with "build iceberg catalog: ".
 */
#include <fmt/format.h>

#include "iceberg/rest_catalog.h"
#include "src/ingest/ingest.h"

namespace velun {

std::map<std::string, std::string> catalog_properties(std::string_view endpoint, std::string_view region,
                                                      const client::MemoryCredentials& credentials,
                                                      std::string_view warehouse) {
  std::string_view trimmed = endpoint;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::map<std::string, std::string> props{
      {"uri", std::string(trimmed) + "/_iceberg"},
      {"warehouse", std::string(warehouse)},
      {"rest.sigv4-enabled", "true"},
      {"rest.signing-region", std::string(region)},
      {"rest.signing-name", "s3tables"},
      {"s3.endpoint", std::string(endpoint)},
      {"s3.access-key-id", credentials.access_key},
      {"s3.secret-access-key", credentials.secret_key},
      {"s3.region", std::string(region)},
      {"s3.path-style-access", "true"},
  };
  // Added whenever the token is present, even as an empty string, which makes 11 entries instead
  // of 10.
  if (credentials.session_token) props.emplace("s3.session-token", *credentials.session_token);
  return props;
}

base::Result<std::unique_ptr<iceberg::Catalog>> build_catalog(std::string_view endpoint, std::string_view region,
                                                              const client::MemoryCredentials& credentials,
                                                              std::string_view warehouse) {
  auto catalog = iceberg::RestCatalog::make(std::string(kCatalogName),
                                            catalog_properties(endpoint, region, credentials, warehouse));
  if (!catalog) return base::failf("build iceberg catalog: {:#}", catalog.error());
  // Converts the RestCatalog result into the base Catalog pointer the callers hold.
  return std::unique_ptr<iceberg::Catalog>(std::move(*catalog));
}

}  // namespace velun
