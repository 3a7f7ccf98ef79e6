#include "client/iceberg_client.h"

#include <fmt/format.h>

#include "client/signed_request.h"
#include "net/percent_encoding.h"

namespace client {
namespace {

constexpr std::string_view kJson = "application/json";

// Why a JSON value is not the record expected, in the reader's words.
struct ShapeError {
  std::string text;
};

template <class T>
using Shaped = std::expected<T, ShapeError>;

ShapeError invalid_type(const nlohmann::json& value, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", value.type_name(), expected)};
}

Shaped<std::vector<std::string>> texts_from(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a list of texts"));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(invalid_type(item, "a text"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Shaped<TableIdentifier> identifier_from(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a table identifier"));
  const auto ns = value.find("namespace");
  if (ns == value.end()) return std::unexpected(ShapeError{"missing field `namespace`"});
  const auto name = value.find("name");
  if (name == value.end()) return std::unexpected(ShapeError{"missing field `name`"});
  auto parts = texts_from(*ns);
  if (!parts) return std::unexpected(parts.error());
  if (!name->is_string()) return std::unexpected(invalid_type(*name, "a text"));
  return TableIdentifier{.namespace_ = std::move(*parts), .name = name->get<std::string>()};
}

// The members of a list response: absent is empty, anything else must be a list.
template <class Item, class Read>
Shaped<std::vector<Item>> list_member(const nlohmann::json& value, const char* member, Read read) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "an object"));
  std::vector<Item> out;
  const auto found = value.find(member);
  if (found == value.end()) return out;
  if (!found->is_array()) return std::unexpected(invalid_type(*found, "a list"));
  for (const auto& item : *found) {
    auto read_item = read(item);
    if (!read_item) return std::unexpected(read_item.error());
    out.push_back(std::move(*read_item));
  }
  return out;
}

MemoryApiError decode_error(std::string_view reason) {
  return MemoryApiError::Decode{fmt::format("decode: {}", reason)};
}

// nlohmann's messages begin with "[json.exception.<kind>.<id>] ".
std::string reader_message(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    const size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

template <class T>
ApiResult<T> from_shaped(Shaped<T> shaped) {
  if (!shaped) return std::unexpected(decode_error(shaped.error().text));
  return std::move(*shaped);
}

}  // namespace

namespace iceberg_client {

std::string enc(std::string_view text) {
  static const net::EncodeSet set = net::c0_control_set().with(" #%/?");
  return net::percent_encode(text, set);
}

ApiResult<net::HttpResponse> check_status(net::HttpResponse response) {
  if (response.status >= 200 && response.status <= 299) return response;
  if (response.status == 403) return std::unexpected(MemoryApiError::AccessDenied{});
  const std::string_view reason = net::standard_reason_phrase(response.status);
  return std::unexpected(MemoryApiError::Api{.status = static_cast<uint16_t>(response.status),
                                             .code = reason.empty() ? "Error" : std::string(reason),
                                             .message = utf8_lossy(response.body)});
}

ApiResult<void> expect_success(net::HttpResponse response) {
  auto checked = check_status(std::move(response));
  if (!checked) return std::unexpected(std::move(checked).error());
  return {};
}

template <>
ApiResult<nlohmann::json> decode_json(const net::HttpResponse& response) {
  try {
    return nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(decode_error(reader_message(e)));
  }
}

template <>
ApiResult<ListNamespacesResponse> decode_json(const net::HttpResponse& response) {
  auto json = VELUN_TRY(decode_json<nlohmann::json>(response));
  auto namespaces = VELUN_TRY(from_shaped(list_member<std::vector<std::string>>(json, "namespaces", texts_from)));
  return ListNamespacesResponse{.namespaces = std::move(namespaces)};
}

template <>
ApiResult<ListTablesResponse> decode_json(const net::HttpResponse& response) {
  auto json = VELUN_TRY(decode_json<nlohmann::json>(response));
  auto identifiers = VELUN_TRY(from_shaped(list_member<TableIdentifier>(json, "identifiers", identifier_from)));
  return ListTablesResponse{.identifiers = std::move(identifiers)};
}

}  // namespace iceberg_client

base::Result<IcebergCatalogClient> IcebergCatalogClient::create(std::string_view endpoint_url, std::string_view region,
                                                                MemoryCredentials credentials,
                                                                net::HttpClientOptions http_options) {
  auto fields = VELUN_TRY(build_client_fields(endpoint_url, region, std::move(credentials), http_options));
  return IcebergCatalogClient(std::move(fields));
}

ApiResult<net::HttpResponse> IcebergCatalogClient::send(std::string_view method, std::string_view path,
                                                        std::string_view body) const {
  return send_body(method, path, body, kJson);
}

ApiResult<net::HttpResponse> IcebergCatalogClient::send_json(std::string_view method, std::string_view path,
                                                             const nlohmann::json& value,
                                                             SuccessBody success_body) const {
  std::string body;
  try {
    body = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(MemoryApiError::Decode{fmt::format("encode: {}", reader_message(e))});
  }
  return send_body(method, path, body, kJson, success_body);
}

ApiResult<net::HttpResponse> IcebergCatalogClient::send_body(std::string_view method, std::string_view path,
                                                             std::string_view body, std::string_view content_type,
                                                             SuccessBody success_body) const {
  signer::StringMultimap headers;
  if (!body.empty()) {
    signer::MultimapExt::add(headers, "content-type", content_type);
    signer::MultimapExt::add(headers, "content-length", std::to_string(body.size()));
  }
  static const std::vector<std::pair<std::string, std::string>> kNoQuery;
  return send_signed(fields_, {.service = "s3tables",
                               .method = method,
                               .path = fmt::format("/_iceberg/v1{}", path),
                               .query = kNoQuery,
                               .headers = std::move(headers),
                               .body = body,
                               .read_success_body = success_body == SuccessBody::Read});
}

ApiResult<std::vector<std::vector<std::string>>> IcebergCatalogClient::list_namespaces(std::string_view prefix) const {
  auto response = VELUN_TRY(send("GET", fmt::format("/{}/namespaces", iceberg_client::enc(prefix)), ""));
  response = VELUN_TRY(iceberg_client::check_status(std::move(response)));
  auto decoded = VELUN_TRY(iceberg_client::decode_json<ListNamespacesResponse>(response));
  return std::move(decoded.namespaces);
}

ApiResult<void> IcebergCatalogClient::create_namespace(std::string_view prefix,
                                                       const std::vector<std::string>& namespace_parts) const {
  const nlohmann::json body = {{"namespace", namespace_parts}};
  auto response = VELUN_TRY(
      send_json("POST", fmt::format("/{}/namespaces", iceberg_client::enc(prefix)), body, SuccessBody::Unread));
  return iceberg_client::expect_success(std::move(response));
}

ApiResult<std::vector<TableIdentifier>> IcebergCatalogClient::list_tables(std::string_view prefix,
                                                                          std::string_view namespace_) const {
  auto response = VELUN_TRY(send("GET",
                                 fmt::format("/{}/namespaces/{}/tables", iceberg_client::enc(prefix),
                                             iceberg_client::enc(namespace_)),
                                 ""));
  response = VELUN_TRY(iceberg_client::check_status(std::move(response)));
  auto decoded = VELUN_TRY(iceberg_client::decode_json<ListTablesResponse>(response));
  return std::move(decoded.identifiers);
}

ApiResult<void> IcebergCatalogClient::create_table(std::string_view prefix, std::string_view namespace_,
                                                   const nlohmann::json& body) const {
  auto response = VELUN_TRY(send_json("POST",
                                      fmt::format("/{}/namespaces/{}/tables", iceberg_client::enc(prefix),
                                                  iceberg_client::enc(namespace_)),
                                      body, SuccessBody::Unread));
  return iceberg_client::expect_success(std::move(response));
}

ApiResult<nlohmann::json> IcebergCatalogClient::load_table(std::string_view prefix, std::string_view namespace_,
                                                           std::string_view table) const {
  auto response = VELUN_TRY(send("GET",
                                 fmt::format("/{}/namespaces/{}/tables/{}", iceberg_client::enc(prefix),
                                             iceberg_client::enc(namespace_), iceberg_client::enc(table)),
                                 ""));
  response = VELUN_TRY(iceberg_client::check_status(std::move(response)));
  return iceberg_client::decode_json<nlohmann::json>(response);
}

ApiResult<bool> IcebergCatalogClient::table_exists(std::string_view prefix, std::string_view namespace_,
                                                   std::string_view table) const {
  auto response = VELUN_TRY(send("HEAD",
                                 fmt::format("/{}/namespaces/{}/tables/{}", iceberg_client::enc(prefix),
                                             iceberg_client::enc(namespace_), iceberg_client::enc(table)),
                                 ""));
  if (response.status >= 200 && response.status <= 299) return true;
  if (response.status == 404) return false;
  return std::unexpected(iceberg_client::check_status(std::move(response)).error());
}

}  // namespace client
