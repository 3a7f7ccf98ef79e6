/*
 * Serves the Iceberg REST catalog protocol for the test server. handle routes /v1/{warehouse}/…
 * requests to namespace and table handlers over one Warehouse per cortex. Metadata files go to the
 * ObjectStore, and the StateStore maps packed namespace and table keys to properties and current
 * metadata locations. load rebuilds the maps from those entries at start, and each change is
 * applied to the StateStore before memory, so a failed apply leaves memory as it was. mutex_
 * guards the maps and every table's state pointer. A per-table commit_mutex, always taken before
 * mutex_, serialises commits, drops and renames, and file writes run outside mutex_, with their
 * checks repeated after relocking.
 */
#include "testserver/catalog_internal.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/text.h"
#include "iceberg/error.h"
#include "iceberg/metadata_json.h"
#include "iceberg/new_table_metadata.h"
#include "iceberg/rest_messages.h"
#include "iceberg/table_update.h"
#include "testserver/metadata_text_internal.h"

namespace testserver {

namespace {

using Properties = std::map<std::string, std::string>;

// Joins namespace levels inside one URL segment: "a\x1fb" names the namespace {"a","b"}.
constexpr char kNamespaceSeparator = '\x1f';

// Whether a commit removes the metadata files that drop out of the table's
// metadata log (whose length "write.metadata.previous-versions-max" bounds).
constexpr std::string_view kDeleteAfterCommitProperty = "write.metadata.delete-after-commit.enabled";

base::Result<nlohmann::json> parse_body(const HttpRequest& request) {
  // Parsing with exceptions off: bad JSON yields a discarded value instead of throwing.
  auto json = nlohmann::json::parse(request.body, nullptr, false);
  // Valid JSON that is not an object, such as an array, is refused too.
  if (json.is_discarded() || !json.is_object()) return base::fail("the request body is not a JSON object");
  return json;
}

HttpReply bad_request(std::string_view message) { return rest_error(400, "BadRequestException", message); }

HttpReply no_route(const HttpRequest& request) {
  return bad_request(fmt::format("no route for {} {}", request.method, request.raw_path));
}

// "s3://{cortex}/{namespace levels joined by /}/{table}"
std::string default_location(std::string_view cortex, const iceberg::TableIdentifier& id) {
  std::string location = fmt::format("s3://{}", cortex);
  for (const std::string& level : id.namespace_().levels()) location += "/" + level;
  return location + "/" + id.name();
}

HttpReply no_such_namespace(const iceberg::Namespace& ns) {
  return rest_error(404, "NoSuchNamespaceException", fmt::format("Namespace does not exist: {}", ns));
}

HttpReply table_exists(const iceberg::TableIdentifier& id) {
  return rest_error(409, "AlreadyExistsException", fmt::format("Table already exists: {}", id));
}

// The REST answer to a failure of the metadata model or the store.
HttpReply failure_reply(const base::Error& error) {
  // Iceberg error kinds are tried first, then store error kinds; whatever neither classifies
  // becomes a 500.
  if (auto kind = iceberg::error_kind(error)) {
    switch (*kind) {
      case iceberg::ErrorKind::DataInvalid:
      case iceberg::ErrorKind::FeatureUnsupported: return bad_request(error.full());
      // The kind is the error's type; the message is the failed requirement alone.
      case iceberg::ErrorKind::CatalogCommitConflicts:
        return rest_error(409, "CommitFailedException", iceberg::error_message_text(error));
      default: break;
    }
  }
  // Store failures other than Io count as a client mistake (400); Io and unclassified errors fall
  // through to 500.
  if (const StoreErrorKind* kind = error.find<StoreErrorKind>(); kind && *kind != StoreErrorKind::Io) {
    return bad_request(error.full());
  }
  return rest_error(500, "InternalServerError", error.full());
}

int64_t now_ms() { return base::wall_clock_ns() / 1'000'000; }

HttpReply no_such_table(const iceberg::TableIdentifier& id) {
  return rest_error(404, "NoSuchTableException", fmt::format("Table does not exist: {}", id));
}

base::Result<std::vector<std::string>> string_list(const nlohmann::json& json, std::string_view what) {
  // The same message covers a non-list value and a list with a non-string item.
  if (!json.is_array()) return base::failf("{} must be a list of strings", what);
  std::vector<std::string> out;
  for (const auto& item : json) {
    if (!item.is_string()) return base::failf("{} must be a list of strings", what);
    out.push_back(item.get<std::string>());
  }
  return out;
}

base::Result<Properties> string_map(const nlohmann::json& json, std::string_view what) {
  if (!json.is_object()) return base::failf("{} must be an object of strings", what);
  Properties out;
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) return base::failf("{} must be an object of strings", what);
    out[key] = value.get<std::string>();
  }
  return out;
}

// A table's folders are its namespace levels and its name
// (default_location), so a "/" in one would let two tables share a folder.
base::Result<iceberg::Namespace> namespace_of(std::vector<std::string> levels) {
  for (const std::string& level : levels) {
    if (level.find('/') != std::string::npos) {
      return iceberg::failf(iceberg::ErrorKind::DataInvalid, "namespace level {:?} holds \"/\"", level);
    }
  }
  return iceberg::Namespace::make(std::move(levels));
}

// The same rule as namespace_of, for the table name: "a/b" is refused.
base::Result<iceberg::TableIdentifier> identifier_of(iceberg::Namespace ns, std::string name) {
  if (name.find('/') != std::string::npos) {
    return iceberg::failf(iceberg::ErrorKind::DataInvalid, "table name {:?} holds \"/\"", name);
  }
  return iceberg::TableIdentifier::make(std::move(ns), std::move(name));
}

base::Result<iceberg::Namespace> namespace_from_segment(std::string_view segment) {
  std::vector<std::string> levels;
  size_t start = 0;
  while (true) {
    size_t end = segment.find(kNamespaceSeparator, start);
    // Each separator closes a level, so "a\x1fb" gives {"a","b"} and "" gives {""}. namespace_of
    // then rejects levels holding "/", and Namespace::make judges the rest.
    levels.emplace_back(segment.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return namespace_of(std::move(levels));
}

nlohmann::json identifier_json(const iceberg::TableIdentifier& id) {
  return {{"namespace", id.namespace_().levels()}, {"name", id.name()}};
}

base::Result<iceberg::TableIdentifier> identifier_from_json(const nlohmann::json& json, std::string_view what) {
  // Only the presence of "namespace" is checked here; string_list checks its type.
  if (!json.is_object() || !json.contains("name") || !json["name"].is_string() || !json.contains("namespace")) {
    return base::failf("{} must be an object with \"namespace\" and \"name\"", what);
  }
  std::vector<std::string> levels = VELUN_TRY(string_list(json["namespace"], what));
  return identifier_of(VELUN_TRY(namespace_of(std::move(levels))), json["name"].get<std::string>());
}

// One page of `items` under the REST "pageToken"/"pageSize" parameters; the
// token is the index of the next item.
template <class T>
base::Result<std::pair<std::vector<T>, std::optional<std::string>>> page_of(std::vector<T> items,
                                                                            const HttpRequest& request) {
  // Example with 5 items and pageSize 2: no token gives items 0–1 and token "2", "2" gives 2–3 and
  // "4", and "4" gives item 4 with no token. Without pageSize, the page runs to the end.
  size_t start = 0;
  if (auto token = request.query_value("pageToken"); token && !token->empty()) {
    auto [end, ec] = std::from_chars(token->data(), token->data() + token->size(), start);
    // The whole token must be digits; a token past the end is refused, while one equal to the size
    // gives an empty page.
    if (ec != std::errc() || end != token->data() + token->size() || start > items.size()) {
      return base::failf("invalid pageToken {:?}", *token);
    }
  }
  size_t size = items.size() - start;
  if (auto page_size = request.query_value("pageSize")) {
    auto [end, ec] = std::from_chars(page_size->data(), page_size->data() + page_size->size(), size);
    // A pageSize of 0 is refused, since it would never advance.
    if (ec != std::errc() || end != page_size->data() + page_size->size() || size == 0) {
      return base::failf("invalid pageSize {:?}", *page_size);
    }
  }
  size_t stop = std::min(items.size(), start + size);
  std::optional<std::string> next;
  if (stop < items.size()) next = std::to_string(stop);
  return std::pair{
      std::vector<T>(std::make_move_iterator(items.begin() + start), std::make_move_iterator(items.begin() + stop)),
      next};
}

struct S3Location {
  std::string bucket;
  std::string key;
};

// "s3://bucket/key" (also s3a and s3n, as other engines write them).
base::Result<S3Location> parse_s3_location(std::string_view location) {
  for (std::string_view scheme : {"s3://", "s3a://", "s3n://"}) {
    if (!location.starts_with(scheme)) continue;
    std::string_view rest = location.substr(scheme.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) break;
    return S3Location{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
  }
  return base::failf("location {:?} is not an s3://bucket/key location", location);
}

std::string random_uuid() {
  // One generator for all threads; the mutex guards only its draws.
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  uint64_t high, low;
  {
    std::lock_guard lock(mutex);
    high = generator();
    low = generator();
  }
  // Sets the third group's top nibble to 4 and the top two bits of the fourth group to binary 10.
  high = (high & ~0xF000ULL) | 0x4000ULL;                // version 4
  low = (low & ~(0xC000ULL << 48)) | (0x8000ULL << 48);  // RFC 4122 variant
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF, high & 0xFFFF, low >> 48,
                     low & 0xFFFFFFFFFFFFULL);
}

// The number before the first "-" of a metadata file's name ("00003-<uuid>.metadata.json"), else 0.
int64_t metadata_file_version(std::string_view location) {
  // rfind's npos plus one is 0, so a location without "/" is taken whole.
  std::string_view name = location.substr(location.rfind('/') + 1);
  int64_t version = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), version);
  // Example: ".../metadata/00003-x.metadata.json" gives 3. "v1.metadata.json" gives 0 because no
  // digits lead, and "12.json" gives 0 because no "-" follows the digits.
  return ec == std::errc() && end != name.data() && *end == '-' ? version : 0;
}

// The state store's keys (state_store_internal.h) of a namespace and of a table's metadata pointer.
std::string namespace_key(std::string_view cortex, const iceberg::Namespace& ns) {
  // The first text names the kind, which load uses to tell entries apart. A namespace key packs
  // three texts and a table key four, the sizes load checks.
  return pack_texts({"namespace", cortex, pack_texts(ns.levels())});
}

std::string table_key(std::string_view cortex, const iceberg::TableIdentifier& id) {
  return pack_texts({"table", cortex, pack_texts(id.namespace_().levels()), id.name()});
}

// A namespace's properties as the value of its key: key and value after each other.
std::string pack_properties(const Properties& properties) {
  // Keys and values alternate; load reads them back in pairs and refuses an odd count.
  std::vector<std::string> texts;
  for (const auto& [key, value] : properties) {
    texts.push_back(key);
    texts.push_back(value);
  }
  return pack_texts(texts);
}

// A table whose metadata file could not be read at start: the start's warning and its answer.
std::string unreadable_message(std::string_view cortex, const iceberg::TableIdentifier& id, const base::Error& why) {
  // The same text serves as the start warning and as each later reply, so both show the same
  // cause.
  return fmt::format("table {} of {} cannot be loaded: {}", id, cortex, why.full());
}

HttpReply unreadable_reply(std::string_view cortex, const iceberg::TableIdentifier& id, const base::Error& why) {
  return rest_error(500, "InternalServerError", unreadable_message(cortex, id, why));
}

HttpReply not_stored(const base::Error& error) {
  return rest_error(500, "InternalServerError", fmt::format("the change was not stored: {}", error.full()));
}

// The metadata without the snapshots that no reference reaches, for "snapshots=refs".
iceberg::TableMetadata referenced_snapshots_only(iceberg::TableMetadata metadata) {
  // A snapshot stays only if some ref points at its id; the copy taken by value leaves the stored
  // state untouched.
  std::erase_if(metadata.snapshots, [&](const iceberg::Snapshot& snapshot) {
    return std::none_of(metadata.refs.begin(), metadata.refs.end(),
                        [&](const auto& ref) { return ref.second.snapshot_id == snapshot.snapshot_id; });
  });
  return metadata;
}

}  // namespace

namespace {

// How the answer to a load begins; the metadata file's text follows. A
// commit answer is the same without the configuration.
constexpr std::string_view kLoadAnswerHead = R"({"config":{},"metadata":)";
// The offset of "metadata" in the head: `{"config":{},` is 13 characters, so it is 13.
// commit_result sends "{" and then the cached answer from there.
constexpr size_t kLoadAnswerConfigEnd = kLoadAnswerHead.find(R"("metadata":)");

}  // namespace

// Immutable and shared: a commit swaps in a new state, so a reader or a reply holding the old
// pointer keeps a consistent view.
struct Catalog::TableState {
  std::string metadata_location;
  int64_t version = 0;  // the number that starts the metadata file's name
  iceberg::TableMetadata metadata;
  // The answer to a load, which holds the metadata file's text: every
  // refresh of the table sends it, so it is put together once.
  std::shared_ptr<const std::string> load_answer;
  // Why the metadata file could not be read at start; the table then has no
  // metadata and answers its loads and commits with this.
  std::optional<base::Error> unreadable;

  static std::shared_ptr<const TableState> make(std::string location, int64_t version,
                                                iceberg::TableMetadata metadata, std::string_view text) {
    std::string answer;
    // The extra 32 bytes cover the key, quotes and closing brace that make_with_answer appends.
    answer.reserve(kLoadAnswerHead.size() + text.size() + location.size() + 32);
    answer += kLoadAnswerHead;
    answer += text;
    return make_with_answer(std::move(location), version, std::move(metadata), std::move(answer));
  }
  // `head_and_text`: kLoadAnswerHead, then the metadata file's text; the
  // answer ends as load_table_result_to_json prints it.
  static std::shared_ptr<const TableState> make_with_answer(std::string location, int64_t version,
                                                            iceberg::TableMetadata metadata,
                                                            std::string head_and_text) {
    head_and_text += R"(,"metadata-location":)";
    head_and_text += json_text(location);
    head_and_text += '}';
    return std::make_shared<const TableState>(
        TableState{std::move(location), version, std::move(metadata),
                   std::make_shared<const std::string>(std::move(head_and_text)), std::nullopt});
  }
  // Version 0, empty metadata and no load answer; table_request, commit_table and drop_table check
  // unreadable before they use those.
  static std::shared_ptr<const TableState> make_unreadable(std::string location, base::Error why) {
    return std::make_shared<const TableState>(TableState{std::move(location), 0, {}, nullptr, std::move(why)});
  }
};

// Shared through shared_ptr, so a handler that has released mutex_ keeps it alive even if it is
// dropped meanwhile.
struct Catalog::Table {
  // Held for a whole commit, so that commits to one table run one at a time.
  std::mutex commit_mutex;
  // Read and replaced under Catalog::mutex_.
  std::shared_ptr<const TableState> state;
  // Used under commit_mutex, or before the table is in the map.
  MetadataTexts texts;
};

// One per cortex. The maps are ordered, so listings come in namespace and identifier order.
struct Catalog::Warehouse {
  std::string name;
  std::map<iceberg::Namespace, Properties> namespaces;
  std::map<iceberg::TableIdentifier, std::shared_ptr<Table>> tables;

  // A scan of all tables, matching the exact namespace only: tables of child namespaces are not
  // counted.
  bool has_tables(const iceberg::Namespace& ns) const {
    return std::any_of(tables.begin(), tables.end(), [&](const auto& entry) { return entry.first.namespace_() == ns; });
  }
};

HttpReply rest_error(int status, std::string_view type, std::string_view message) {
  // The REST error form: message, type, and a code equal to the status.
  return json_reply(status, {{"error", {{"message", message}, {"type", type}, {"code", status}}}});
}

Catalog::Catalog(ObjectStore& store, StateStore& state, FaultTable& faults)
    : store_(store), state_(state), faults_(faults) {}

// Run at start with mutex_ held. Each named cortex gets an empty warehouse, then every state entry
// is replayed. Entries of another kind, or with unpackable keys, are skipped. A namespace or table
// entry of the wrong shape, naming an unknown cortex or holding an invalid name fails the whole
// load. A table whose metadata cannot be read only becomes unreadable and adds a warning.
base::Result<std::vector<std::string>> Catalog::load(const std::vector<std::string>& cortexes) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> warnings;
  for (const std::string& cortex : cortexes) {
    auto warehouse = std::make_unique<Warehouse>();
    warehouse->name = cortex;
    warehouses_.emplace(cortex, std::move(warehouse));
  }
  for (const auto& [key, value] : state_.entries()) {
    auto parts = unpack_texts(key);
    if (!parts || parts->empty() || ((*parts)[0] != "namespace" && (*parts)[0] != "table")) continue;
    const bool is_table = (*parts)[0] == "table";
    auto malformed = [&] { return base::failf("the state entry {:?} is malformed", key); };
    // Sizes match namespace_key (3 texts) and table_key (4 texts).
    if (parts->size() != (is_table ? 4u : 3u)) return malformed();
    auto found = warehouses_.find((*parts)[1]);
    auto levels = unpack_texts((*parts)[2]);
    // A cortex that was not passed in has no warehouse, so its entry counts as malformed.
    if (found == warehouses_.end() || !levels) return malformed();
    // A stored name that requests may no longer use is loaded all the same, so that the root still starts.
    auto ns = iceberg::Namespace::make(std::move(*levels));
    if (!ns) return malformed();
    Warehouse& warehouse = *found->second;
    if (!is_table) {
      auto texts = unpack_texts(value);
      // An odd count would leave a property key without a value.
      if (!texts || texts->size() % 2 != 0) return malformed();
      Properties& properties = warehouse.namespaces[*ns];
      for (size_t i = 0; i < texts->size(); i += 2) properties[(*texts)[i]] = (*texts)[i + 1];
      continue;
    }
    auto id = iceberg::TableIdentifier::make(*ns, (*parts)[3]);
    if (!id) return malformed();
    // Location, read and parse failures all land in `state`, so every one of them costs only this
    // table.
    auto read = [&]() -> base::Result<std::shared_ptr<const TableState>> {
      S3Location where = VELUN_TRY(parse_s3_location(value));
      std::string text = VELUN_TRY(store_.get(where.bucket, where.key));
      iceberg::TableMetadata metadata = VELUN_TRY(iceberg::parse_table_metadata(text));
      // The version comes from the file name: "00003-…" gives 3, so the next commit writes 00004.
      return TableState::make(value, metadata_file_version(value), std::move(metadata), text);
    };
    auto state = read();
    auto table = std::make_shared<Table>();
    if (state) {
      table->state = std::move(*state);
    } else {
      // A file deleted through S3, or cut short by a power loss, costs this table only.
      table->state = TableState::make_unreadable(
          value, state.error().context(fmt::format("read metadata file {}", value)));
      // Returned to the caller to report; the table still answers, with this cause.
      warnings.push_back(unreadable_message(warehouse.name, *id, *table->state->unreadable));
    }
    warehouse.tables.emplace(std::move(*id), std::move(table));
  }
  return warnings;
}

Catalog::~Catalog() = default;

void Catalog::add_warehouse(std::string_view cortex) {
  std::lock_guard lock(mutex_);
  // Idempotent: an existing warehouse keeps its namespaces and tables.
  if (warehouses_.contains(cortex)) return;
  auto warehouse = std::make_unique<Warehouse>();
  warehouse->name = std::string(cortex);
  warehouses_.emplace(std::string(cortex), std::move(warehouse));
}

HttpReply Catalog::handle(const HttpRequest& request) {
  const auto& s = request.segments;
  // Example: segments {…, "v1", "demo", "namespaces", "support-bot", "tables", "otel_spans"} give
  // warehouse "demo" and route {"namespaces", "support-bot", "tables", "otel_spans"}.
  if (s.size() < 3 || s[1] != "v1") return no_route(request);
  // config needs no warehouse and is answered before mutex_ is taken.
  if (s.size() == 3 && s[2] == "config") return request.method == "GET" ? config(request) : no_route(request);

  // unique_lock, so the branches below that take commit_mutex or write files can release it; every
  // other handler runs with it held.
  std::unique_lock lock(mutex_);
  auto found = warehouses_.find(s[2]);
  if (found == warehouses_.end()) {
    return rest_error(404, "NoSuchWarehouseException", fmt::format("Warehouse does not exist: {}", s[2]));
  }
  Warehouse& warehouse = *found->second;
  std::vector<std::string_view> route(s.begin() + 3, s.end());
  const std::string& method = request.method;

  if (route.size() == 2 && route[0] == "tables" && route[1] == "rename" && method == "POST") {
    lock.unlock();  // a rename waits for the table's commit in flight; the method locks what it needs
    return rename_table(warehouse, request);
  }
  if (route.empty() || route[0] != "namespaces") {
    return no_route(request);
  }
  if (route.size() == 1) {
    if (method == "GET") return list_namespaces(warehouse, request);
    if (method == "POST") return create_namespace(warehouse, request);
    return no_route(request);
  }
  auto ns = namespace_from_segment(route[1]);
  if (!ns) return bad_request(fmt::format("invalid namespace: {}", ns.error()));
  if (route.size() == 2) return namespace_request(warehouse, *ns, request);
  if (route.size() == 3 && route[2] == "properties" && method == "POST") {
    return update_namespace_properties(warehouse, *ns, request);
  }
  if (route.size() == 3 && route[2] == "tables") {
    if (method == "GET") return list_tables(warehouse, *ns, request);
    if (method == "POST") {
      lock.unlock();  // creating writes a metadata file; the method locks what it needs
      return create_table(warehouse, *ns, request);
    }
  }
  if (route.size() == 3 && route[2] == "register" && method == "POST") {
    // register reads and checks the metadata file, so it also locks on its own.
    lock.unlock();
    return register_table(warehouse, *ns, request);
  }
  if (route.size() == 4 && route[2] == "tables") {
    auto id = identifier_of(*ns, std::string(route[3]));
    if (!id) return bad_request(fmt::format("invalid table identifier: {}", id.error()));
    if (method == "POST" || method == "DELETE") {
      // Commits and drops take the table's commit_mutex before mutex_; holding mutex_ here would
      // reverse that order.
      lock.unlock();
      return method == "POST" ? commit_table(warehouse, *id, request) : drop_table(warehouse, *id, request);
    }
    // Loads and HEADs run under mutex_ and only read the current state pointer.
    return table_request(warehouse, *id, request);
  }
  if (route.size() == 5 && route[2] == "tables" && route[4] == "metrics" && method == "POST") {
    // Engines report scan and commit metrics here; a test server has no use for them.
    auto id = identifier_of(*ns, std::string(route[3]));
    if (!id) return bad_request(fmt::format("invalid table identifier: {}", id.error()));
    // The table must exist, but its metrics are discarded.
    if (!warehouse.tables.contains(*id)) return no_such_table(*id);
    return HttpReply{204, "", "", {}};
  }
  return no_route(request);
}

HttpReply Catalog::config(const HttpRequest& request) {
  nlohmann::json overrides = nlohmann::json::object();
  // An empty warehouse parameter counts as none.
  if (auto warehouse = request.query_value("warehouse"); warehouse && !warehouse->empty()) {
    std::lock_guard lock(mutex_);
    // The protocol gives config no 404; an unknown warehouse is a bad request here.
    if (!warehouses_.contains(*warehouse)) {
      return rest_error(400, "BadRequestException", fmt::format("Warehouse does not exist: {}", *warehouse));
    }
    // The client then puts the warehouse into its paths, where handle reads it as the third
    // segment.
    overrides["prefix"] = *warehouse;
  }
  // These are the routes handle serves under the prefix, one for each branch there.
  nlohmann::json endpoints = {
      "GET /v1/{prefix}/namespaces",
      "POST /v1/{prefix}/namespaces",
      "GET /v1/{prefix}/namespaces/{namespace}",
      "HEAD /v1/{prefix}/namespaces/{namespace}",
      "DELETE /v1/{prefix}/namespaces/{namespace}",
      "POST /v1/{prefix}/namespaces/{namespace}/properties",
      "GET /v1/{prefix}/namespaces/{namespace}/tables",
      "POST /v1/{prefix}/namespaces/{namespace}/tables",
      "GET /v1/{prefix}/namespaces/{namespace}/tables/{table}",
      "HEAD /v1/{prefix}/namespaces/{namespace}/tables/{table}",
      "POST /v1/{prefix}/namespaces/{namespace}/tables/{table}",
      "DELETE /v1/{prefix}/namespaces/{namespace}/tables/{table}",
      "POST /v1/{prefix}/namespaces/{namespace}/register",
      "POST /v1/{prefix}/namespaces/{namespace}/tables/{table}/metrics",
      "POST /v1/{prefix}/tables/rename",
  };
  return json_reply(200, {{"defaults", nlohmann::json::object()}, {"overrides", overrides}, {"endpoints", endpoints}});
}

HttpReply Catalog::list_namespaces(Warehouse& warehouse, const HttpRequest& request) {
  std::vector<std::string> parent;
  if (auto text = request.query_value("parent"); text && !text->empty()) {
    auto ns = namespace_from_segment(*text);
    if (!ns) return bad_request(fmt::format("invalid parent namespace: {}", ns.error()));
    // The parent must exist itself; a level known only as part of a deeper namespace gives 404
    // here.
    if (!warehouse.namespaces.contains(*ns)) return no_such_namespace(*ns);
    parent = ns->levels();
  }
  // The children one level below the parent, including levels that exist
  // only as the parent of a deeper namespace.
  std::vector<std::vector<std::string>> children;
  for (const auto& [ns, properties] : warehouse.namespaces) {
    const auto& levels = ns.levels();
    // Skips the parent itself and everything not strictly below it.
    if (levels.size() <= parent.size() || !std::equal(parent.begin(), parent.end(), levels.begin())) continue;
    std::vector<std::string> child(levels.begin(), levels.begin() + static_cast<ptrdiff_t>(parent.size() + 1));
    // Relies on the map order keeping namespaces with the same child together. With parent {"a"},
    // {"a","b"}, {"a","b","c"} and {"a","d"} give children {"a","b"} and {"a","d"}.
    if (children.empty() || children.back() != child) children.push_back(std::move(child));
  }
  auto page = page_of(std::move(children), request);
  if (!page) return bad_request(page.error().message());
  nlohmann::json body = {{"namespaces", page->first}};
  if (page->second) body["next-page-token"] = *page->second;
  return json_reply(200, body);
}

HttpReply Catalog::create_namespace(Warehouse& warehouse, const HttpRequest& request) {
  auto body = parse_body(request);
  if (!body) return bad_request(body.error().message());
  if (!body->contains("namespace")) return bad_request("missing \"namespace\"");
  auto levels = string_list((*body)["namespace"], "\"namespace\"");
  if (!levels) return bad_request(levels.error().message());
  auto ns = namespace_of(std::move(*levels));
  if (!ns) return bad_request(fmt::format("invalid namespace: {}", ns.error()));
  Properties properties;
  // "properties" may be absent or null, both meaning none.
  if (body->contains("properties") && !(*body)["properties"].is_null()) {
    auto parsed = string_map((*body)["properties"], "\"properties\"");
    if (!parsed) return bad_request(parsed.error().message());
    properties = std::move(*parsed);
  }
  // Checked after parsing, so a malformed body is reported before a duplicate.
  if (warehouse.namespaces.contains(*ns)) {
    return rest_error(409, "AlreadyExistsException", fmt::format("Namespace already exists: {}", *ns));
  }
  // State first: when the apply fails, memory never learns of the namespace.
  if (auto stored = state_.apply({{namespace_key(warehouse.name, *ns), pack_properties(properties)}}); !stored) {
    return not_stored(stored.error());
  }
  warehouse.namespaces.emplace(*ns, properties);
  return json_reply(200, {{"namespace", ns->levels()}, {"properties", properties}});
}

HttpReply Catalog::namespace_request(Warehouse& warehouse, const iceberg::Namespace& ns, const HttpRequest& request) {
  auto found = warehouse.namespaces.find(ns);
  if (found == warehouse.namespaces.end()) {
    // HEAD replies carry no body, only the status.
    return request.method == "HEAD" ? HttpReply{404, "", "", {}} : no_such_namespace(ns);
  }
  if (request.method == "HEAD") return HttpReply{204, "", "", {}};
  if (request.method == "GET") return json_reply(200, {{"namespace", ns.levels()}, {"properties", found->second}});
  if (request.method == "DELETE") {
    // Only tables directly in this namespace block the delete; child namespaces do not.
    if (warehouse.has_tables(ns)) {
      return rest_error(409, "NamespaceNotEmptyException", fmt::format("Namespace is not empty: {}", ns));
    }
    // A null value removes the key from the state store.
    if (auto stored = state_.apply({{namespace_key(warehouse.name, ns), std::nullopt}}); !stored) {
      return not_stored(stored.error());
    }
    warehouse.namespaces.erase(found);
    return HttpReply{204, "", "", {}};
  }
  return no_route(request);
}

HttpReply Catalog::update_namespace_properties(Warehouse& warehouse, const iceberg::Namespace& ns,
                                               const HttpRequest& request) {
  auto found = warehouse.namespaces.find(ns);
  if (found == warehouse.namespaces.end()) return no_such_namespace(ns);
  auto body = parse_body(request);
  if (!body) return bad_request(body.error().message());
  std::vector<std::string> removals;
  Properties updates;
  if (body->contains("removals") && !(*body)["removals"].is_null()) {
    auto parsed = string_list((*body)["removals"], "\"removals\"");
    if (!parsed) return bad_request(parsed.error().message());
    removals = std::move(*parsed);
  }
  if (body->contains("updates") && !(*body)["updates"].is_null()) {
    auto parsed = string_map((*body)["updates"], "\"updates\"");
    if (!parsed) return bad_request(parsed.error().message());
    updates = std::move(*parsed);
  }
  for (const std::string& key : removals) {
    if (updates.contains(key)) {
      // 422 when one key is both updated and removed, before anything changes.
      return rest_error(422, "UnprocessableEntityException",
                        fmt::format("Property {:?} is both updated and removed", key));
    }
  }
  nlohmann::json updated = nlohmann::json::array(), removed = nlohmann::json::array(),
                 missing = nlohmann::json::array();
  // Changes go to a copy, so a failed apply leaves the stored properties as they were.
  Properties properties = found->second;
  for (const std::string& key : removals) {
    // Removals of absent keys are reported as missing, not refused.
    if (properties.erase(key) > 0) {
      removed.push_back(key);
    } else {
      missing.push_back(key);
    }
  }
  // Every update is reported, even one that leaves the value unchanged.
  for (auto& [key, value] : updates) {
    properties[key] = value;
    updated.push_back(key);
  }
  // The whole property set is written under the namespace key, replacing the old value.
  if (auto stored = state_.apply({{namespace_key(warehouse.name, ns), pack_properties(properties)}}); !stored) {
    return not_stored(stored.error());
  }
  found->second = std::move(properties);
  return json_reply(200, {{"updated", updated}, {"removed", removed}, {"missing", missing}});
}

HttpReply Catalog::list_tables(Warehouse& warehouse, const iceberg::Namespace& ns, const HttpRequest& request) {
  if (!warehouse.namespaces.contains(ns)) return no_such_namespace(ns);
  std::vector<nlohmann::json> identifiers;
  for (const auto& [id, table] : warehouse.tables) {
    if (id.namespace_() == ns) identifiers.push_back(identifier_json(id));
  }
  auto page = page_of(std::move(identifiers), request);
  if (!page) return bad_request(page.error().message());
  nlohmann::json body = {{"identifiers", page->first}};
  if (page->second) body["next-page-token"] = *page->second;
  return json_reply(200, body);
}

HttpReply Catalog::rename_table(Warehouse& warehouse, const HttpRequest& request) {
  auto body = parse_body(request);
  if (!body) return bad_request(body.error().message());
  auto source = identifier_from_json(body->value("source", nlohmann::json()), "\"source\"");
  if (!source) return bad_request(source.error().message());
  auto destination = identifier_from_json(body->value("destination", nlohmann::json()), "\"destination\"");
  if (!destination) return bad_request(destination.error().message());
  // find_table takes mutex_ itself, so no lock is held yet.
  std::shared_ptr<Table> table = find_table(warehouse, *source);
  if (!table) return no_such_table(*source);
  // Waits for a commit in flight, whose pointer is stored under the old name.
  std::lock_guard commit_lock(table->commit_mutex);
  // commit_mutex before mutex_, the same order as commit_table and drop_table.
  std::lock_guard lock(mutex_);
  auto found = warehouse.tables.find(*source);
  // The pointer comparison catches a table dropped and recreated under the same name while this
  // call waited.
  if (found == warehouse.tables.end() || found->second != table) return no_such_table(*source);
  if (!warehouse.namespaces.contains(destination->namespace_())) return no_such_namespace(destination->namespace_());
  if (warehouse.tables.contains(*destination)) return table_exists(*destination);
  // Removing the old key and storing the new one go in one apply, with the current metadata
  // location carried over.
  if (auto stored = state_.apply({{table_key(warehouse.name, *source), std::nullopt},
                                  {table_key(warehouse.name, *destination), table->state->metadata_location}});
      !stored) {
    return not_stored(stored.error());
  }
  // The same Table object moves, so its commit_mutex, state and texts keep working under the new
  // name.
  warehouse.tables.erase(found);
  warehouse.tables.emplace(*destination, std::move(table));
  return HttpReply{204, "", "", {}};
}

base::Result<std::shared_ptr<const Catalog::TableState>> Catalog::write_metadata_file(
    Table& table, iceberg::TableMetadata metadata, int64_t version) {
  std::string location =
      fmt::format("{}/{:05}-{}.metadata.json", metadata.metadata_file_location(), version, random_uuid());
  S3Location where = VELUN_TRY(parse_s3_location(location));
  // One string holds the answer head followed by the metadata text, so the file is written from a
  // view and the cached answer reuses the same bytes.
  std::string head_and_text = table.texts.text_of(metadata, kLoadAnswerHead);
  const std::string_view text = std::string_view(head_and_text).substr(kLoadAnswerHead.size());
  // Only the file is written here; storing the pointer to it is left to the caller.
  VELUN_TRY_CTX(fmt::format("write metadata file {}", location), store_.put(where.bucket, where.key, text));
  return TableState::make_with_answer(std::move(location), version, std::move(metadata), std::move(head_and_text));
}

// Create, register and staged create call this under mutex_ just before storing the pointer, so
// the pointer they store names a file present at that moment.
base::Status Catalog::metadata_file_kept(const TableState& state) const {
  S3Location where = VELUN_TRY(parse_s3_location(state.metadata_location));
  VELUN_TRY_CTX(fmt::format("find metadata file {} again", state.metadata_location),
                store_.head(where.bucket, where.key));
  return {};
}

HttpReply Catalog::load_result(const TableState& state, bool referenced_snapshots) {
  if (referenced_snapshots) {
    // "refs" mode builds a fresh reply with the filtered snapshots, because the cached answer
    // holds them all.
    return json_reply(200, iceberg::load_table_result_to_json(
                               {state.metadata_location, referenced_snapshots_only(state.metadata), {}}));
  }
  // The cached answer is shared into the reply, not copied.
  return HttpReply{200, "application/json", "", {}, false, state.load_answer};
}

HttpReply Catalog::commit_result(const TableState& state) {
  // The load answer from its "metadata" on: the text is not copied again.
  return HttpReply{200, "application/json", "{", {}, false, state.load_answer, kLoadAnswerConfigEnd};
}

HttpReply Catalog::table_request(Warehouse& warehouse, const iceberg::TableIdentifier& id, const HttpRequest& request) {
  auto found = warehouse.tables.find(id);
  if (found == warehouse.tables.end()) {
    return request.method == "HEAD" ? HttpReply{404, "", "", {}} : no_such_table(id);
  }
  if (request.method == "HEAD") return HttpReply{204, "", "", {}};
  if (request.method == "GET") {
    // No snapshots parameter means "all".
    std::string snapshots = request.query_value("snapshots").value_or("all");
    if (snapshots != "all" && snapshots != "refs")
      return bad_request(fmt::format("invalid snapshots mode {:?}", snapshots));
    const TableState& state = *found->second->state;
    // An unreadable table answers 500 with the cause found at start.
    if (state.unreadable) return unreadable_reply(warehouse.name, id, *state.unreadable);
    return load_result(state, snapshots == "refs");
  }
  return no_route(request);
}

std::shared_ptr<Catalog::Table> Catalog::find_table(Warehouse& warehouse, const iceberg::TableIdentifier& id) {
  std::lock_guard lock(mutex_);
  auto found = warehouse.tables.find(id);
  // The copied shared_ptr keeps the table alive after a later erase; callers must not already hold
  // mutex_.
  return found == warehouse.tables.end() ? nullptr : found->second;
}

HttpReply Catalog::drop_table(Warehouse& warehouse, const iceberg::TableIdentifier& id, const HttpRequest& request) {
  std::shared_ptr<Table> table = find_table(warehouse, id);
  if (!table) return no_such_table(id);
  // Waits for a commit in flight, so that its pointer is not stored after the drop.
  std::lock_guard commit_lock(table->commit_mutex);
  std::lock_guard lock(mutex_);
  auto found = warehouse.tables.find(id);
  // Rechecked after waiting: the table may have been dropped or replaced meanwhile.
  if (found == warehouse.tables.end() || found->second != table) return no_such_table(id);
  // The pointer goes from the state store first; if that fails, the table stays.
  if (auto stored = state_.apply({{table_key(warehouse.name, id), std::nullopt}}); !stored) {
    return not_stored(stored.error());
  }
  std::shared_ptr<const TableState> state = table->state;
  warehouse.tables.erase(found);
  // Only a purgeRequested of exactly "true" purges; an absent parameter compares unequal.
  if (request.query_value("purgeRequested") == "true") {
    // Without its metadata the table's location is not known.
    base::Status purged =
        state->unreadable ? base::Status(base::fail(*state->unreadable)) : purge(state->metadata.location);
    if (!purged) {
      return rest_error(
          500, "InternalServerError",
          fmt::format("table {} was dropped, but purging its files failed: {}", id, purged.error().full()));
    }
  }
  return HttpReply{204, "", "", {}};
}

// Called under mutex_ after the table's new state is swapped in, so named_by_a_table sees the new
// log of this table along with every other table's.
void Catalog::remove_replaced_metadata_files(const iceberg::TableMetadata& before,
                                             const iceberg::TableMetadata& after) {
  // A managed store removes them unless the table asks to keep them.
  if (auto enabled = after.property(kDeleteAfterCommitProperty); enabled && !base::ascii_iequals(*enabled, "true")) {
    return;
  }
  auto folder = parse_s3_location(after.metadata_file_location());
  if (!folder) return;
  // The trailing "/" keeps "…/metadata" from matching keys under "…/metadata2".
  const std::string prefix = folder->key + "/";
  // A file a table still names stays: this table's log names the files it
  // keeps; another's, the files it was registered from (or from a later one).
  auto named_by_a_table = [&](const std::string& file) {
    for (const auto& [cortex, warehouse] : warehouses_) {
      for (const auto& [id, table] : warehouse->tables) {
        const TableState& state = *table->state;
        if (state.metadata_location == file ||
            std::any_of(state.metadata.metadata_log.begin(), state.metadata.metadata_log.end(),
                        [&](const iceberg::MetadataLogEntry& entry) { return entry.metadata_file == file; })) {
          return true;
        }
      }
    }
    return false;
  };
  // Most of the log stays in the new one; only what dropped out is looked
  // for in every table, which would otherwise cost each commit the square of
  // the log's length.
  std::unordered_set<std::string_view> still_logged;
  // Views into after's log, which outlives the loop.
  for (const iceberg::MetadataLogEntry& entry : after.metadata_log) still_logged.insert(entry.metadata_file);
  for (const iceberg::MetadataLogEntry& entry : before.metadata_log) {
    if (still_logged.contains(entry.metadata_file)) continue;
    auto where = parse_s3_location(entry.metadata_file);
    // Only the table's own files: what a log names elsewhere (the table was
    // registered from another's file, or moved) is not the table's to remove.
    if (!where || where->bucket != folder->bucket || !where->key.starts_with(prefix)) continue;
    if (named_by_a_table(entry.metadata_file)) continue;
    // The commit stands either way; a file left behind costs only its space.
    (void)store_.remove(where->bucket, where->key);
  }
}

// Removes every object under the location's folder except what another live table may still reach.
// It is called from drop_table under mutex_ after the dropped table has left the map. Returning
// early with success leaves every object in place.
base::Status Catalog::purge(std::string_view location) {
  S3Location where = VELUN_TRY(parse_s3_location(location));
  const std::string folder = where.key + "/";
  auto key_of = [&](const std::string& path) -> std::optional<std::string> {
    auto at = parse_s3_location(path);
    // A path in another bucket, or one that does not parse, is never inside the folder.
    if (!at || at->bucket != where.bucket) return std::nullopt;
    return std::move(at->key);
  };
  // What another live table of any warehouse can still reach stays. A table
  // inside this location keeps its folders. A table at this location, or one
  // whose metadata names files here outside its own folders (one registered
  // from a metadata file of this table, then perhaps moved), may reach any of
  // them through manifests, which are not read here: then everything stays.
  std::vector<std::string> kept_folders;
  for (const auto& [cortex, warehouse] : warehouses_) {
    for (const auto& [id, table] : warehouse->tables) {
      const iceberg::TableMetadata& metadata = table->state->metadata;
      std::vector<std::string> own;
      for (const std::string& path : {metadata.location, metadata.data_location(), metadata.metadata_file_location()}) {
        auto key = key_of(path);
        // Another table at exactly this location: nothing is removed.
        if (key && *key == where.key) return {};
        // A table whose folders lie inside this one keeps them, e.g. a table at ".../t/sub" keeps
        // ".../t/sub/".
        if (key && key->starts_with(folder)) own.push_back(*key + "/");
      }
      std::vector<std::string> named = {table->state->metadata_location};
      for (const auto& entry : metadata.metadata_log) named.push_back(entry.metadata_file);
      for (const auto& snapshot : metadata.snapshots) named.push_back(snapshot.manifest_list);
      for (const std::string& path : named) {
        auto key = key_of(path);
        // A file named here but outside that table's own folders means its manifests may reach
        // anything, so nothing is removed.
        if (key && key->starts_with(folder) &&
            std::none_of(own.begin(), own.end(), [&](const std::string& f) { return key->starts_with(f); })) {
          return {};
        }
      }
      kept_folders.insert(kept_folders.end(), own.begin(), own.end());
    }
  }
  ListRequest under;
  under.prefix = folder;
  // Every key under the folder in one listing, with no paging.
  under.max_keys = std::numeric_limits<size_t>::max();
  ListResult listed = VELUN_TRY(store_.list(where.bucket, under));
  for (const ObjectInfo& object : listed.objects) {
    bool kept = std::any_of(kept_folders.begin(), kept_folders.end(),
                            [&](const std::string& prefix) { return object.key.starts_with(prefix); });
    // The first failed remove ends the purge; objects already removed stay removed.
    if (!kept) VELUN_TRY(store_.remove(where.bucket, object.key));
  }
  return {};
}

// Registers an existing metadata file as-is, without writing a new one. The file is read and
// parsed before any lock, and a read or parse failure is a 400 naming the location. The version
// comes from the file name, so later commits continue its numbering.
HttpReply Catalog::register_table(Warehouse& warehouse, const iceberg::Namespace& ns, const HttpRequest& request) {
  auto body = parse_body(request);
  if (!body) return bad_request(body.error().message());
  if (!body->contains("name") || !(*body)["name"].is_string() || !body->contains("metadata-location") ||
      !(*body)["metadata-location"].is_string()) {
    return bad_request("a register request needs \"name\" and \"metadata-location\"");
  }
  auto id = identifier_of(ns, (*body)["name"].get<std::string>());
  if (!id) return bad_request(fmt::format("invalid table identifier: {}", id.error()));
  std::string location = (*body)["metadata-location"].get<std::string>();
  auto where = parse_s3_location(location);
  if (!where) return bad_request(where.error().message());
  auto text = store_.get(where->bucket, where->key);
  if (!text) return bad_request(fmt::format("cannot read metadata file {}: {}", location, text.error().full()));
  auto metadata = iceberg::parse_table_metadata(*text);
  if (!metadata) return bad_request(fmt::format("invalid metadata file {}: {}", location, metadata.error().full()));

  auto table = std::make_shared<Table>();
  table->state = TableState::make(location, metadata_file_version(location), std::move(*metadata), *text);
  // The hook runs with no lock held, between the file work and the checks under mutex_.
  if (before_store_) before_store_();
  std::lock_guard lock(mutex_);
  // Namespace and name are checked only now, under the lock that also guards the insert.
  if (!warehouse.namespaces.contains(ns)) return no_such_namespace(ns);
  if (warehouse.tables.contains(*id))
    return rest_error(409, "AlreadyExistsException", fmt::format("Table already exists: {}", *id));
  // The file is looked up again, so the stored pointer names a file that is present.
  if (auto there = metadata_file_kept(*table->state); !there) {
    return bad_request(fmt::format("cannot read metadata file {}: {}", location, there.error().full()));
  }
  if (auto stored = state_.apply({{table_key(warehouse.name, *id), location}}); !stored) {
    return not_stored(stored.error());
  }
  warehouse.tables.emplace(*id, table);
  return load_result(*table->state, false);
}

HttpReply Catalog::create_table(Warehouse& warehouse, const iceberg::Namespace& ns, const HttpRequest& request) {
  auto body = parse_body(request);
  if (!body) return bad_request(body.error().message());
  auto creation = iceberg::create_table_request_from_json(*body);
  if (!creation) return bad_request(creation.error().full());
  auto id = identifier_of(ns, creation->name);
  if (!id) return bad_request(fmt::format("invalid table identifier: {}", id.error()));
  // The fault is consulted only when the request sets format-version; other creates pass it by.
  if (creation->properties.contains(std::string(iceberg::kFormatVersionProperty)) &&
      faults_.take({FaultKind::RefuseFormatVersion}, request.method, request.raw_path)) {
    return bad_request("Table properties should not contain reserved properties, but got: format-version");
  }
  {
    // An early check under the lock spares writing a file for a request that would fail; it is
    // repeated after the write.
    std::lock_guard lock(mutex_);
    if (!warehouse.namespaces.contains(ns)) return no_such_namespace(ns);
    if (warehouse.tables.contains(*id)) return table_exists(*id);
  }

  auto metadata =
      iceberg::new_table_metadata(*creation, default_location(warehouse.name, *id), random_uuid(), now_ms());
  if (!metadata) return failure_reply(metadata.error());
  if (creation->stage_create) {
    // Nothing is stored: a later commit asserting creation makes the table.
    return json_reply(200, iceberg::load_table_result_to_json({std::nullopt, std::move(*metadata), {}}));
  }
  auto table = std::make_shared<Table>();
  // Version 0 gives "00000-<uuid>.metadata.json". The table is not yet in the map, so its texts
  // may be used without commit_mutex.
  auto written = write_metadata_file(*table, std::move(*metadata), 0);
  if (!written) return failure_reply(written.error());
  table->state = std::move(*written);
  if (before_store_) before_store_();
  std::lock_guard lock(mutex_);
  // Checked again: another create may have won while the file was written.
  if (!warehouse.namespaces.contains(ns)) return no_such_namespace(ns);
  if (warehouse.tables.contains(*id)) return table_exists(*id);
  // A file gone by now is a 500, like a failed store apply.
  if (auto there = metadata_file_kept(*table->state); !there) return not_stored(there.error());
  if (auto stored = state_.apply({{table_key(warehouse.name, *id), table->state->metadata_location}}); !stored) {
    return not_stored(stored.error());
  }
  // Inserted only after the pointer is stored, so a load never sees a table that a restart would
  // lose.
  warehouse.tables.emplace(*id, table);
  return load_result(*table->state, false);
}

// Commits to one table hold its commit_mutex from reading the base state to swapping in the new
// one. mutex_ is held only for the lookups and the swap, so the file write and state apply do not
// block other requests.
HttpReply Catalog::commit_table(Warehouse& warehouse, const iceberg::TableIdentifier& id, const HttpRequest& request) {
  auto body = parse_body(request);
  if (!body) return bad_request(body.error().message());
  auto commit = iceberg::commit_table_request_from_json(*body);
  if (!commit) return bad_request(commit.error().full());
  // The identifier in the body is optional; when present, it must match the path.
  if (commit->identifier && *commit->identifier != id) {
    return bad_request(fmt::format("the commit names table {} but was sent to {}", *commit->identifier, id));
  }

  std::shared_ptr<Table> table;
  {
    std::lock_guard lock(mutex_);
    auto found = warehouse.tables.find(id);
    if (found != warehouse.tables.end()) table = found->second;
  }
  if (!table) {
    // Only a commit asserting creation may target an unknown table; it goes the staged-create way.
    bool creates = std::any_of(commit->requirements.begin(), commit->requirements.end(),
                               [](const auto& r) { return std::holds_alternative<iceberg::AssertCreate>(r); });
    if (!creates) return no_such_table(id);
    return commit_staged_create(warehouse, id, *commit, request);
  }

  std::lock_guard commit_lock(table->commit_mutex);
  std::shared_ptr<const TableState> base;
  {
    std::lock_guard lock(mutex_);
    auto found = warehouse.tables.find(id);
    // Rechecked after waiting for commit_mutex: a drop or rename may have run first.
    if (found == warehouse.tables.end() || found->second != table) return no_such_table(id);
    base = table->state;
  }
  if (base->unreadable) return unreadable_reply(warehouse.name, id, *base->unreadable);
  // The injected conflict is answered only for a table that exists and is readable.
  if (faults_.take({FaultKind::CommitConflict}, request.method, request.raw_path)) {
    return rest_error(409, "CommitFailedException",
                      fmt::format("Commit failed: table {} was changed by another writer (injected conflict)", id));
  }
  auto metadata =
      iceberg::apply_commit(&base->metadata, base->metadata_location, commit->requirements, commit->updates, now_ms());
  if (!metadata) return failure_reply(metadata.error());
  // A commit that changes nothing, e.g. one of requirements only, writes no file and answers with
  // the current state.
  if (*metadata == base->metadata) return commit_result(*base);

  // The next version follows the base: 00003 becomes 00004.
  auto next = write_metadata_file(*table, std::move(*metadata), base->version + 1);
  if (!next) return failure_reply(next.error());
  // The pointer moves in the store before anyone sees it move; drops and
  // renames wait for this commit, so the table still has this name.
  if (auto stored = state_.apply({{table_key(warehouse.name, id), (*next)->metadata_location}}); !stored) {
    return not_stored(stored.error());
  }
  std::lock_guard lock(mutex_);
  // Swapped under mutex_, so readers see either the old state or the new one.
  table->state = *next;
  // Only now: a restart finds the new pointer, never one of these files.
  remove_replaced_metadata_files(base->metadata, (*next)->metadata);
  // Answers with the new state's cached text, from "metadata" on.
  return commit_result(**next);
}

// Like create_table, but the metadata comes from applying the commit to no base. Only the
// namespace is checked before the file is written at version 0; the namespace and the name's
// absence are checked again under mutex_ before the pointer is stored.
HttpReply Catalog::commit_staged_create(Warehouse& warehouse, const iceberg::TableIdentifier& id,
                                        const iceberg::CommitTableRequest& commit, const HttpRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (!warehouse.namespaces.contains(id.namespace_())) return no_such_namespace(id.namespace_());
  }
  // The injected conflict is answered before any metadata is built or written.
  if (faults_.take({FaultKind::CommitConflict}, request.method, request.raw_path)) {
    return rest_error(409, "CommitFailedException",
                      fmt::format("Commit failed: table {} was created by another writer (injected conflict)", id));
  }
  auto metadata = iceberg::apply_commit(nullptr, std::nullopt, commit.requirements, commit.updates, now_ms());
  if (!metadata) return failure_reply(metadata.error());
  auto table = std::make_shared<Table>();
  auto written = write_metadata_file(*table, std::move(*metadata), 0);
  if (!written) return failure_reply(written.error());
  table->state = std::move(*written);
  if (before_store_) before_store_();
  std::lock_guard lock(mutex_);
  // Checked again: the namespace may have been dropped while the file was written.
  if (!warehouse.namespaces.contains(id.namespace_())) return no_such_namespace(id.namespace_());
  if (warehouse.tables.contains(id)) {
    // A table created meanwhile fails the commit's create requirement, so this is a commit failure
    // rather than AlreadyExists.
    return rest_error(409, "CommitFailedException", fmt::format("Requirement failed: table {} already exists", id));
  }
  if (auto there = metadata_file_kept(*table->state); !there) return not_stored(there.error());
  if (auto stored = state_.apply({{table_key(warehouse.name, id), table->state->metadata_location}}); !stored) {
    return not_stored(stored.error());
  }
  warehouse.tables.emplace(id, table);
  // Answers like a commit: "{" and the cached answer from "metadata" on.
  return commit_result(*table->state);
}

}  // namespace testserver
