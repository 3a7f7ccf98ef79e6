// The Tables API client: a small signed client of the Iceberg REST catalog
// under "/_iceberg/v1", the cortex name as catalog prefix. Every failure is a
// MemoryApiError.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "client/endpoint_config.h"
#include "client/memory_client.h"
#include "net/http_client.h"

namespace client {

struct TableIdentifier {
  std::vector<std::string> namespace_;  // "namespace"
  std::string name;
  bool operator==(const TableIdentifier&) const = default;
};

struct ListNamespacesResponse {
  std::vector<std::vector<std::string>> namespaces;  // empty when the member is absent
};

struct ListTablesResponse {
  std::vector<TableIdentifier> identifiers;  // empty when the member is absent
};

namespace iceberg_client {

// One path segment: controls, DEL, bytes from 0x80 and space # % / ? become
// %XX (upper-case hex); everything else stays.
std::string enc(std::string_view text);
using memory_client::hex;
using memory_client::multimap_to_headers;

// The response when its status is 2xx. 403 is AccessDenied; any other status
// is Api with the standard reason phrase (or "Error") and the body as text.
ApiResult<net::HttpResponse> check_status(net::HttpResponse response);
// check_status, the response dropped.
ApiResult<void> expect_success(net::HttpResponse response);

// The body read as one of the response records or as a JSON value; a body
// that is not one is Decode "decode: {}".
template <class T>
ApiResult<T> decode_json(const net::HttpResponse& response);
template <>
ApiResult<nlohmann::json> decode_json(const net::HttpResponse& response);
template <>
ApiResult<ListNamespacesResponse> decode_json(const net::HttpResponse& response);
template <>
ApiResult<ListTablesResponse> decode_json(const net::HttpResponse& response);

}  // namespace iceberg_client

class IcebergCatalogClient {
 public:
  // Built from the connection settings (build_client_fields). Fails with
  // InvalidUriError or MemoryApiError, as general errors.
  static base::Result<IcebergCatalogClient> create(std::string_view endpoint_url, std::string_view region,
                                                   MemoryCredentials credentials,
                                                   net::HttpClientOptions http_options = service_client_http_options());

  // Each argument is one path segment, encoded here.
  ApiResult<std::vector<std::vector<std::string>>> list_namespaces(std::string_view prefix) const;
  ApiResult<void> create_namespace(std::string_view prefix, const std::vector<std::string>& namespace_parts) const;
  ApiResult<std::vector<TableIdentifier>> list_tables(std::string_view prefix, std::string_view namespace_) const;
  ApiResult<void> create_table(std::string_view prefix, std::string_view namespace_, const nlohmann::json& body) const;
  ApiResult<nlohmann::json> load_table(std::string_view prefix, std::string_view namespace_,
                                       std::string_view table) const;
  // 2xx is true and 404 false, neither body read; any other status is check_status's error.
  ApiResult<bool> table_exists(std::string_view prefix, std::string_view namespace_, std::string_view table) const;

  // Signed requests to "/_iceberg/v1" + `path` (already encoded); any status is a response.
  // `SuccessBody::Unread`: a 2xx response comes back once its head has
  // arrived, with an empty body, for callers that use only the status.
  enum class SuccessBody { Read, Unread };
  ApiResult<net::HttpResponse> send(std::string_view method, std::string_view path, std::string_view body) const;
  ApiResult<net::HttpResponse> send_json(std::string_view method, std::string_view path, const nlohmann::json& value,
                                         SuccessBody success_body = SuccessBody::Read) const;
  // content-type and content-length are sent (and signed) only with a body.
  ApiResult<net::HttpResponse> send_body(std::string_view method, std::string_view path, std::string_view body,
                                         std::string_view content_type,
                                         SuccessBody success_body = SuccessBody::Read) const;

  const ClientFields& fields() const { return fields_; }

 private:
  explicit IcebergCatalogClient(ClientFields fields) : fields_(std::move(fields)) {}
  ClientFields fields_;
};

}  // namespace client
