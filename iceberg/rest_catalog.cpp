#include "iceberg/rest_catalog.h"

#include <chrono>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "base/text.h"
#include "iceberg/error.h"
#include "iceberg/metadata_json_internal.h"
#include "iceberg/s3_file_io.h"
#include "signer/signer.h"
#include "signer/utils.h"

namespace iceberg {
namespace {

using nlohmann::json;

// What a request is about decides what a 404 or 409 means.
enum class Subject { Config, Namespace, Table, Commit };

std::string required_property(const std::map<std::string, std::string>& props, const std::string& key,
                              std::string* missing) {
  auto it = props.find(key);
  if (it == props.end() || it->second.empty()) {
    if (missing->empty()) *missing = key;
    return {};
  }
  return it->second;
}

std::optional<std::string> optional_property(const std::map<std::string, std::string>& props,
                                             const std::string& key) {
  auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  return it->second;
}

// Multi-level namespaces travel as one path segment, levels joined by 0x1F.
std::string namespace_segment(const Namespace& ns) {
  std::string joined;
  for (const auto& level : ns.levels()) {
    if (!joined.empty()) joined.push_back('\x1f');
    joined += level;
  }
  return signer::url_encode(joined);
}

json namespace_json(const Namespace& ns) { return json(ns.levels()); }

base::Result<Namespace> namespace_from_json(const json& j) {
  if (!j.is_array()) return fail(ErrorKind::DataInvalid, "namespace must be an array of strings");
  std::vector<std::string> levels;
  for (const auto& level : j) {
    if (!level.is_string()) return fail(ErrorKind::DataInvalid, "namespace must be an array of strings");
    levels.push_back(level.get<std::string>());
  }
  return Namespace::make(std::move(levels));
}

base::Result<std::map<std::string, std::string>> string_map(const json& j, std::string_view what) {
  std::map<std::string, std::string> out;
  if (j.is_null()) return out;
  if (!j.is_object()) return failf(ErrorKind::DataInvalid, "{} must be an object", what);
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return failf(ErrorKind::DataInvalid, "{} values must be strings", what);
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

// The REST error body {"error":{"message","type","code"}} turned into a kind.
base::Error rest_error(const net::HttpResponse& response, Subject subject, std::string_view what) {
  std::string type;
  std::string message;
  auto parsed = json::parse(response.body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("error") && parsed["error"].is_object()) {
    const json& e = parsed["error"];
    if (e.contains("type") && e["type"].is_string()) type = e["type"].get<std::string>();
    if (e.contains("message") && e["message"].is_string()) message = e["message"].get<std::string>();
  }
  if (message.empty()) {
    message = fmt::format("{}: HTTP {} {}", what, response.status, response.reason);
    if (!response.body.empty() && response.body.size() <= 512 && base::is_valid_utf8(response.body)) {
      message += ": " + response.body;
    }
  }
  const int status = response.status;
  ErrorKind kind = ErrorKind::Unexpected;
  if (status == 400 || status == 422) {
    kind = ErrorKind::DataInvalid;
  } else if (status == 401) {
    kind = ErrorKind::NotAuthorized;
  } else if (status == 403) {
    kind = ErrorKind::Forbidden;
  } else if (status == 404) {
    if (type == "NoSuchNamespaceException") {
      kind = ErrorKind::NamespaceNotFound;
    } else if (type == "NoSuchTableException") {
      kind = ErrorKind::TableNotFound;
    } else {
      kind = subject == Subject::Namespace ? ErrorKind::NamespaceNotFound
             : subject == Subject::Config  ? ErrorKind::NotFound
                                           : ErrorKind::TableNotFound;
    }
  } else if (status == 409) {
    if (type == "CommitFailedException" || subject == Subject::Commit) {
      kind = ErrorKind::CatalogCommitConflicts;
    } else {
      kind = subject == Subject::Namespace ? ErrorKind::NamespaceAlreadyExists : ErrorKind::TableAlreadyExists;
    }
  } else if (status == 503) {
    kind = ErrorKind::ServiceUnavailable;
  } else if (status >= 500) {
    // A commit answered 5xx may have been applied: the caller must look again.
    kind = subject == Subject::Commit && status != 501 ? ErrorKind::CommitStateUnknown : ErrorKind::ServerError;
  }
  return make_error(kind, std::move(message));
}

base::Result<json> json_body(const net::HttpResponse& response, std::string_view what) {
  auto parsed = json::parse(response.body, nullptr, false);
  if (parsed.is_discarded()) return failf(ErrorKind::DataInvalid, "{}: response is not JSON", what);
  return parsed;
}

}  // namespace

struct RestCatalog::Impl {
  std::string name;
  std::string origin;     // "http://host:port"
  std::string host;       // Host header
  std::string base_path;  // path of "uri" without trailing "/"
  std::string uri;
  std::string warehouse;
  std::string prefix;
  bool sign = false;
  std::string signing_name;
  std::string signing_region;
  std::shared_ptr<signer::RequestSigner> signer;
  std::optional<net::HttpClient> http;
  FileIOPtr io;

  // Sends one request to {uri}/v1/{path}; `path` is already encoded.
  base::Result<net::HttpResponse> send(std::string_view method, const std::string& path,
                                       const signer::StringMultimap& query, const std::optional<json>& body) {
    const std::string full_path = base_path + "/v1/" + path;
    std::string query_text;
    for (const auto& [key, values] : query) {
      for (const auto& value : values) {
        query_text += query_text.empty() ? "?" : "&";
        query_text += signer::url_encode(key) + "=" + signer::url_encode(value);
      }
    }
    net::HttpRequest request;
    request.method = std::string(method);
    request.url = origin + full_path + query_text;
    if (body) request.body = body->dump();
    signer::StringMultimap headers;
    if (body) signer::MultimapExt::add(headers, "Content-Type", "application/json");
    if (sign) {
      const std::string payload_hash = base::sha256_hex(request.body);
      headers = signer->sign(signer::SigningRequest{
          .service_name = signing_name,
          .method = method,
          .host = host,
          .path = full_path,
          .region = signing_region,
          .query = query,
          .headers = std::move(headers),
          .payload_hash = payload_hash,
          .time = std::chrono::system_clock::now(),
      });
    }
    for (const auto& [header, values] : headers) {
      for (const auto& value : values) request.headers.push_back({header, value});
    }
    auto response = http->send(request);
    if (!response) {
      return fail(ErrorKind::IoError, fmt::format("{} {}: {:#}", method, full_path, response.error()));
    }
    return std::move(*response);
  }

  // GETs every page of a listing, handing each item of `member` to `each`.
  base::Status get_pages(const std::string& path, signer::StringMultimap query, std::string_view member,
                         Subject subject, const std::string& what,
                         const std::function<base::Status(const json&)>& each) {
    std::optional<std::string> page;
    do {
      signer::StringMultimap page_query = query;
      if (page) signer::MultimapExt::add(page_query, "pageToken", *page);
      const auto response = VELUN_TRY(send("GET", path, page_query, std::nullopt));
      if (response.status != 200) return std::unexpected(rest_error(response, subject, what));
      const json body = VELUN_TRY(json_body(response, what));
      if (!body.is_object() || !body.contains(member) || !body[member].is_array()) {
        return failf(ErrorKind::DataInvalid, "{}: missing \"{}\"", what, member);
      }
      for (const auto& item : body[member]) VELUN_TRY(each(item));
      page.reset();
      if (body.contains("next-page-token") && body["next-page-token"].is_string()) {
        page = body["next-page-token"].get<std::string>();
        if (page->empty()) page.reset();
      }
    } while (page);
    return {};
  }

  std::string namespaces_path() const { return signer::url_encode(prefix) + "/namespaces"; }
  std::string namespace_path(const Namespace& ns) const { return namespaces_path() + "/" + namespace_segment(ns); }
  std::string table_path(const TableIdentifier& id) const {
    return namespace_path(id.namespace_()) + "/tables/" + signer::url_encode(id.name());
  }

  // The table of a load-table result, or with `commit` of a commit answer.
  // Metadata files are never rewritten, so an answer naming the location
  // of the metadata last read for the table holds that metadata, which is
  // then used as it is.
  base::Result<Table> table_from(const TableIdentifier& id, const net::HttpResponse& response, std::string_view what,
                                 bool commit) {
    auto known_metadata = [&](std::string_view location) -> std::shared_ptr<const TableMetadata> {
      const std::lock_guard lock(known_mutex);
      auto it = known.find(id);
      return it != known.end() && it->second.first == location ? it->second.second : nullptr;
    };
    std::optional<metadata_json_internal::TableAnswer> answer =
        metadata_json_internal::read_table_answer_fast(response.body, commit, known_metadata);
    if (!answer) {
      const json body = VELUN_TRY(json_body(response, what));
      if (commit) {
        CommitTableResponse committed = VELUN_TRY(commit_table_response_from_json(body));
        answer.emplace(std::move(committed.metadata_location),
                       std::make_shared<const TableMetadata>(std::move(committed.metadata)));
      } else {
        LoadTableResult result = VELUN_TRY(load_table_result_from_json(body));
        answer.emplace(std::move(result.metadata_location),
                       std::make_shared<const TableMetadata>(std::move(result.metadata)));
      }
    }
    if (answer->metadata_location) {
      const std::lock_guard lock(known_mutex);
      if (known.size() >= kKnownTables && !known.contains(id)) known.erase(known.begin());
      known.insert_or_assign(id, std::make_pair(*answer->metadata_location, answer->metadata));
    }
    return Table{id, std::move(answer->metadata), std::move(answer->metadata_location).value_or(""), io};
  }

  void forget(const TableIdentifier& id) {
    const std::lock_guard lock(known_mutex);
    known.erase(id);
  }

  // The metadata last read for each table, with its location; a catalog of
  // many tables keeps only some.
  static constexpr size_t kKnownTables = 64;
  std::mutex known_mutex;
  std::map<TableIdentifier, std::pair<std::string, std::shared_ptr<const TableMetadata>>> known;
};

RestCatalog::RestCatalog(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RestCatalog::~RestCatalog() = default;

const std::string& RestCatalog::name() const { return impl_->name; }
const std::string& RestCatalog::prefix() const { return impl_->prefix; }

base::Result<std::unique_ptr<RestCatalog>> RestCatalog::make(std::string name,
                                                             std::map<std::string, std::string> props,
                                                             RestCatalogOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->name = std::move(name);
  std::string missing;
  impl->uri = required_property(props, "uri", &missing);
  impl->warehouse = required_property(props, "warehouse", &missing);
  impl->sign = optional_property(props, "rest.sigv4-enabled").value_or("false") == "true";
  if (impl->sign) {
    impl->signing_name = required_property(props, "rest.signing-name", &missing);
    impl->signing_region = required_property(props, "rest.signing-region", &missing);
  }
  S3Config s3;
  s3.endpoint = required_property(props, "s3.endpoint", &missing);
  s3.region = optional_property(props, "s3.region").value_or("us-east-1");
  s3.access_key_id = required_property(props, "s3.access-key-id", &missing);
  s3.secret_access_key = required_property(props, "s3.secret-access-key", &missing);
  s3.session_token = optional_property(props, "s3.session-token");
  if (!missing.empty()) return failf(ErrorKind::DataInvalid, "missing catalog property {}", missing);
  if (optional_property(props, "s3.path-style-access").value_or("true") != "true") {
    return fail(ErrorKind::FeatureUnsupported, "only path-style S3 access is supported");
  }
  const net::HttpClientOptions http_options = options.http.value_or(default_table_http_options());
  s3.http = http_options;

  HttpEndpoint endpoint = VELUN_TRY(parse_http_endpoint(impl->uri, "catalog uri"));
  impl->origin = std::move(endpoint.origin);
  impl->host = std::move(endpoint.host);
  impl->base_path = std::move(endpoint.base_path);

  impl->signer = std::make_shared<signer::RequestSigner>(s3.access_key_id, s3.secret_access_key, s3.session_token);
  auto http = net::HttpClient::create(http_options);
  if (!http) return fail(ErrorKind::IoError, fmt::format("create HTTP client: {}", http.error()));
  impl->http.emplace(std::move(*http));
  impl->io = VELUN_TRY(S3FileIO::make(std::move(s3)));

  // The server's configuration may name the prefix; a server without the
  // endpoint is addressed with the warehouse name.
  impl->prefix = impl->warehouse;
  signer::StringMultimap query;
  signer::MultimapExt::add(query, "warehouse", impl->warehouse);
  const net::HttpResponse response = VELUN_TRY(impl->send("GET", "config", query, std::nullopt));
  if (response.status == 200) {
    const json config = VELUN_TRY(json_body(response, "read catalog configuration"));
    if (config.is_object() && config.contains("overrides") && config["overrides"].is_object()) {
      const json& overrides = config["overrides"];
      if (overrides.contains("prefix") && overrides["prefix"].is_string()) {
        impl->prefix = overrides["prefix"].get<std::string>();
      }
    }
  } else if (response.status != 404) {
    return std::unexpected(rest_error(response, Subject::Config, "read catalog configuration"));
  }
  return std::unique_ptr<RestCatalog>(new RestCatalog(std::move(impl)));
}

std::string RestCatalog::debug_string() const {
  return fmt::format("RestCatalog {{ name: {}, uri: {}, warehouse: {}, prefix: {} }}", base::quote(impl_->name),
                     base::quote(impl_->uri), base::quote(impl_->warehouse), base::quote(impl_->prefix));
}

base::Result<std::vector<Namespace>> RestCatalog::list_namespaces(const std::optional<Namespace>& parent) {
  signer::StringMultimap query;
  if (parent) {
    std::string joined;
    for (const auto& level : parent->levels()) joined += (joined.empty() ? "" : "\x1f") + level;
    signer::MultimapExt::add(query, "parent", joined);
  }
  std::vector<Namespace> out;
  VELUN_TRY(impl_->get_pages(impl_->namespaces_path(), query, "namespaces", Subject::Namespace, "list namespaces",
                             [&](const json& ns) -> base::Status {
                               out.push_back(VELUN_TRY(namespace_from_json(ns)));
                               return {};
                             }));
  return out;
}

base::Result<NamespaceInfo> RestCatalog::create_namespace(const Namespace& ns,
                                                          const std::map<std::string, std::string>& properties) {
  const json body = {{"namespace", namespace_json(ns)}, {"properties", properties}};
  const auto response = VELUN_TRY(impl_->send("POST", impl_->namespaces_path(), {}, body));
  if (response.status != 200) {
    return std::unexpected(rest_error(response, Subject::Namespace, fmt::format("create namespace {}", ns)));
  }
  NamespaceInfo info{ns, properties};
  auto parsed = json::parse(response.body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("properties")) {
    info.properties = VELUN_TRY(string_map(parsed["properties"], "namespace properties"));
  }
  return info;
}

base::Result<NamespaceInfo> RestCatalog::get_namespace(const Namespace& ns) {
  const auto response = VELUN_TRY(impl_->send("GET", impl_->namespace_path(ns), {}, std::nullopt));
  if (response.status != 200) {
    return std::unexpected(rest_error(response, Subject::Namespace, fmt::format("load namespace {}", ns)));
  }
  const json body = VELUN_TRY(json_body(response, "load namespace"));
  NamespaceInfo info{ns, {}};
  if (body.is_object() && body.contains("properties")) {
    info.properties = VELUN_TRY(string_map(body["properties"], "namespace properties"));
  }
  return info;
}

base::Result<bool> RestCatalog::namespace_exists(const Namespace& ns) {
  const auto response = VELUN_TRY(impl_->send("HEAD", impl_->namespace_path(ns), {}, std::nullopt));
  if (response.status >= 200 && response.status < 300) return true;
  if (response.status == 404) return false;
  return std::unexpected(rest_error(response, Subject::Namespace, fmt::format("check namespace {}", ns)));
}

base::Status RestCatalog::update_namespace(const Namespace& ns, const std::map<std::string, std::string>& updates,
                                           const std::vector<std::string>& removals) {
  const json body = {{"updates", updates}, {"removals", removals}};
  const auto response = VELUN_TRY(impl_->send("POST", impl_->namespace_path(ns) + "/properties", {}, body));
  if (response.status != 200) {
    return std::unexpected(rest_error(response, Subject::Namespace, fmt::format("update namespace {}", ns)));
  }
  return {};
}

base::Status RestCatalog::drop_namespace(const Namespace& ns) {
  const auto response = VELUN_TRY(impl_->send("DELETE", impl_->namespace_path(ns), {}, std::nullopt));
  if (response.status < 200 || response.status >= 300) {
    return std::unexpected(rest_error(response, Subject::Namespace, fmt::format("drop namespace {}", ns)));
  }
  return {};
}

base::Result<std::vector<TableIdentifier>> RestCatalog::list_tables(const Namespace& ns) {
  std::vector<TableIdentifier> out;
  VELUN_TRY(impl_->get_pages(impl_->namespace_path(ns) + "/tables", {}, "identifiers", Subject::Namespace,
                             fmt::format("list tables of {}", ns), [&](const json& id) -> base::Status {
                               out.push_back(VELUN_TRY(table_identifier_from_json(id)));
                               return {};
                             }));
  return out;
}

base::Result<Table> RestCatalog::create_table(const Namespace& ns, const TableCreation& creation) {
  const TableIdentifier id = VELUN_TRY(TableIdentifier::make(ns, creation.name));
  const auto response = VELUN_TRY(
      impl_->send("POST", impl_->namespace_path(ns) + "/tables", {}, create_table_request_to_json(creation)));
  if (response.status != 200) {
    return std::unexpected(rest_error(response, Subject::Table, fmt::format("create table {}", id)));
  }
  return impl_->table_from(id, response, "create table", false);
}

base::Result<Table> RestCatalog::load_table(const TableIdentifier& id) {
  signer::StringMultimap query;
  signer::MultimapExt::add(query, "snapshots", "all");
  const auto response = VELUN_TRY(impl_->send("GET", impl_->table_path(id), query, std::nullopt));
  if (response.status != 200) {
    return std::unexpected(rest_error(response, Subject::Table, fmt::format("load table {}", id)));
  }
  return impl_->table_from(id, response, "load table", false);
}

base::Status RestCatalog::drop_table(const TableIdentifier& id) {
  signer::StringMultimap query;
  signer::MultimapExt::add(query, "purgeRequested", "false");
  const auto response = VELUN_TRY(impl_->send("DELETE", impl_->table_path(id), query, std::nullopt));
  if (response.status < 200 || response.status >= 300) {
    return std::unexpected(rest_error(response, Subject::Table, fmt::format("drop table {}", id)));
  }
  impl_->forget(id);
  return {};
}

base::Status RestCatalog::purge_table(const TableIdentifier& id) {
  signer::StringMultimap query;
  signer::MultimapExt::add(query, "purgeRequested", "true");
  const auto response = VELUN_TRY(impl_->send("DELETE", impl_->table_path(id), query, std::nullopt));
  if (response.status < 200 || response.status >= 300) {
    return std::unexpected(rest_error(response, Subject::Table, fmt::format("purge table {}", id)));
  }
  impl_->forget(id);
  return {};
}

base::Result<bool> RestCatalog::table_exists(const TableIdentifier& id) {
  const auto response = VELUN_TRY(impl_->send("HEAD", impl_->table_path(id), {}, std::nullopt));
  if (response.status >= 200 && response.status < 300) return true;
  if (response.status == 404) return false;
  return std::unexpected(rest_error(response, Subject::Table, fmt::format("check table {}", id)));
}

base::Status RestCatalog::rename_table(const TableIdentifier& from, const TableIdentifier& to) {
  const json body = {{"source", table_identifier_to_json(from)}, {"destination", table_identifier_to_json(to)}};
  const auto response =
      VELUN_TRY(impl_->send("POST", signer::url_encode(impl_->prefix) + "/tables/rename", {}, body));
  if (response.status < 200 || response.status >= 300) {
    return std::unexpected(rest_error(response, Subject::Table, fmt::format("rename table {} to {}", from, to)));
  }
  impl_->forget(from);
  return {};
}

base::Result<Table> RestCatalog::register_table(const TableIdentifier& id, const std::string& metadata_location) {
  const json body = {{"name", id.name()}, {"metadata-location", metadata_location}};
  const auto response =
      VELUN_TRY(impl_->send("POST", impl_->namespace_path(id.namespace_()) + "/register", {}, body));
  if (response.status != 200) {
    return std::unexpected(rest_error(response, Subject::Table, fmt::format("register table {}", id)));
  }
  return impl_->table_from(id, response, "register table", false);
}

base::Result<Table> RestCatalog::update_table(const TableCommit& commit) {
  CommitTableRequest request{commit.identifier, commit.requirements, commit.updates};
  const auto response = VELUN_TRY(
      impl_->send("POST", impl_->table_path(commit.identifier), {}, commit_table_request_to_json(request)));
  if (response.status != 200) {
    return std::unexpected(
        rest_error(response, Subject::Commit, fmt::format("commit table {}", commit.identifier)));
  }
  return impl_->table_from(commit.identifier, response, "commit table", true);
}

}  // namespace iceberg
