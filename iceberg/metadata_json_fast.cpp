#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <simdjson.h>

#include "iceberg/metadata_json_internal.h"
#include "iceberg/snapshot.h"

namespace iceberg::metadata_json_internal {
namespace {

namespace dom = simdjson::dom;
using nlohmann::json;

// The last occurrence of a member, as the JSON reader keeps it.
using Member = std::optional<dom::element>;

// Present and not null: what json_internal::member finds.
bool given(const Member& member) { return member && !member->is_null(); }

bool read_long(dom::element value, int64_t& out) { return value.get_int64().get(out) == simdjson::SUCCESS; }

bool read_int(dom::element value, int32_t& out) {
  int64_t wide = 0;
  if (!read_long(value, wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
  out = static_cast<int32_t>(wide);
  return true;
}

bool read_string(dom::element value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return false;
  out.assign(text);
  return true;
}

template <class T>
bool read_optional(const Member& member, std::optional<T>& out, bool (*read)(dom::element, T&)) {
  if (!given(member)) return true;
  T value{};
  if (!read(*member, value)) return false;
  out = std::move(value);
  return true;
}

// An absent or null list is empty, as json_internal::get_array has it.
template <class Each>
bool read_list(const Member& member, Each each) {
  if (!given(member)) return true;
  dom::array array;
  if (member->get_array().get(array) != simdjson::SUCCESS) return false;
  for (dom::element item : array) {
    if (!each(item)) return false;
  }
  return true;
}

// The value as the JSON reader would have read it: non-negative integers
// as unsigned, negative ones as signed, the rest as doubles.
bool to_json(dom::element value, json& out) {
  switch (value.type()) {
    case dom::element_type::ARRAY: {
      out = json::array();
      for (dom::element item : dom::array(value)) {
        json converted;
        if (!to_json(item, converted)) return false;
        out.push_back(std::move(converted));
      }
      return true;
    }
    case dom::element_type::OBJECT: {
      out = json::object();
      for (dom::key_value_pair field : dom::object(value)) {
        json converted;
        if (!to_json(field.value, converted)) return false;
        out[std::string(field.key)] = std::move(converted);
      }
      return true;
    }
    case dom::element_type::INT64: {
      const int64_t n = int64_t(value);
      out = n >= 0 ? json(static_cast<uint64_t>(n)) : json(n);
      return true;
    }
    case dom::element_type::UINT64: out = json(uint64_t(value)); return true;
    case dom::element_type::DOUBLE: out = json(double(value)); return true;
    case dom::element_type::STRING: out = json(std::string(std::string_view(value))); return true;
    case dom::element_type::BOOL: out = json(bool(value)); return true;
    case dom::element_type::NULL_VALUE: out = json(nullptr); return true;
  }
  return false;
}

bool read_summary(dom::element value, Summary& summary) {
  dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  Member operation;
  std::vector<SummaryProperties::Entry> properties;
  for (dom::key_value_pair field : object) {
    if (field.key == "operation") {
      operation = field.value;
      continue;
    }
    std::string_view text;
    if (field.value.get_string().get(text) != simdjson::SUCCESS) return false;
    properties.emplace_back(field.key, text);
  }
  std::string name;
  if (!given(operation) || !read_string(*operation, name)) return false;
  base::Result<Operation> parsed = parse_operation(name);
  if (!parsed) return false;
  summary.operation = *parsed;
  summary.additional_properties = SummaryProperties(std::move(properties));
  return true;
}

bool read_snapshot(dom::element value, Snapshot& s) {
  dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  Member id, parent, sequence, timestamp, list, manifests, summary, schema, first_row, added_rows, key;
  for (dom::key_value_pair field : object) {
    const std::string_view k = field.key;
    Member* slot = k == "snapshot-id"          ? &id
                   : k == "parent-snapshot-id" ? &parent
                   : k == "sequence-number"    ? &sequence
                   : k == "timestamp-ms"       ? &timestamp
                   : k == "manifest-list"      ? &list
                   : k == "manifests"          ? &manifests
                   : k == "summary"            ? &summary
                   : k == "schema-id"          ? &schema
                   : k == "first-row-id"       ? &first_row
                   : k == "added-rows"         ? &added_rows
                   : k == "key-id"             ? &key
                                               : nullptr;
    if (slot != nullptr) *slot = field.value;
  }
  if (!given(id) || !read_long(*id, s.snapshot_id)) return false;
  if (!read_optional(parent, s.parent_snapshot_id, read_long)) return false;
  if (given(sequence) && !read_long(*sequence, s.sequence_number)) return false;
  if (!given(timestamp) || !read_long(*timestamp, s.timestamp_ms)) return false;
  if (given(list) && !read_string(*list, s.manifest_list)) return false;
  if (!read_list(manifests, [&](dom::element item) {
        std::string path;
        if (!read_string(item, path)) return false;
        s.manifests.push_back(std::move(path));
        return true;
      })) {
    return false;
  }
  if (s.manifest_list.empty() && !given(manifests)) return false;
  if (given(summary) && !read_summary(*summary, s.summary)) return false;
  return read_optional(schema, s.schema_id, read_int) && read_optional(first_row, s.first_row_id, read_long) &&
         read_optional(added_rows, s.added_rows, read_long) && read_optional(key, s.key_id, read_string);
}

// Both log entries: two required members.
template <class Entry, class First, class Second>
bool read_log_entry(dom::element value, std::string_view first_key, std::string_view second_key, Entry& entry,
                    First read_first, Second read_second) {
  dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  Member first, second;
  for (dom::key_value_pair field : object) {
    if (field.key == first_key) first = field.value;
    if (field.key == second_key) second = field.value;
  }
  return given(first) && given(second) && read_first(*first, entry) && read_second(*second, entry);
}

std::optional<TableMetadata> read_metadata(dom::element root) {
  dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  // Everything but the lists that grow with the snapshots goes to the JSON
  // reader's functions: a few small members.
  json head = json::object();
  Member snapshots, snapshot_log, metadata_log;
  for (dom::key_value_pair field : object) {
    const std::string_view k = field.key;
    if (k == "snapshots" || k == "snapshot-log" || k == "metadata-log") {
      (k == "snapshots" ? snapshots : k == "snapshot-log" ? snapshot_log : metadata_log) = field.value;
      continue;
    }
    // Kept as read, with the JSON reader's own kinds of number.
    if ((k == "statistics" || k == "partition-statistics" || k == "encryption-keys") && !field.value.is_null() &&
        !(field.value.is_array() && dom::array(field.value).size() == 0)) {
      return std::nullopt;
    }
    json converted;
    if (!to_json(field.value, converted)) return std::nullopt;
    head[std::string(k)] = std::move(converted);
  }

  TableMetadata m;
  if (!read_metadata_head(head, m)) return std::nullopt;
  if (given(snapshots) && snapshots->is_array()) m.snapshots.reserve(dom::array(*snapshots).size());
  if (!read_list(snapshots, [&](dom::element item) {
        Snapshot& s = m.snapshots.emplace_back();
        return read_snapshot(item, s);
      })) {
    return std::nullopt;
  }
  if (m.format_version == FormatVersion::V1) {
    for (Snapshot& s : m.snapshots) s.sequence_number = 0;
  }
  if (!read_list(snapshot_log, [&](dom::element item) {
        return read_log_entry(
            item, "timestamp-ms", "snapshot-id", m.snapshot_log.emplace_back(),
            [](dom::element v, SnapshotLogEntry& e) { return read_long(v, e.timestamp_ms); },
            [](dom::element v, SnapshotLogEntry& e) { return read_long(v, e.snapshot_id); });
      })) {
    return std::nullopt;
  }
  if (!read_list(metadata_log, [&](dom::element item) {
        return read_log_entry(
            item, "timestamp-ms", "metadata-file", m.metadata_log.emplace_back(),
            [](dom::element v, MetadataLogEntry& e) { return read_long(v, e.timestamp_ms); },
            [](dom::element v, MetadataLogEntry& e) { return read_string(v, e.metadata_file); });
      })) {
    return std::nullopt;
  }
  if (!read_metadata_tail(head, m) || !validate_table_metadata(m)) return std::nullopt;
  return m;
}

// The buffers of a parse. A table's texts grow a little with
// every snapshot, and simdjson sizes its buffers to exactly the text it is
// given, so each text would get fresh buffers, eight bytes of tape and more
// per byte of text, and fault in their pages anew: the buffers are grown
// with room to spare instead, and kept between texts.
struct Buffers {
  // One grown past this for a rare large text is let go after it.
  static constexpr size_t kKeptCapacity = size_t{16} << 20;

  dom::parser parser;
  dom::document document;
  std::unique_ptr<char[]> padded;  // the text and simdjson's padding
  size_t capacity = 0;

  bool reserve(size_t size) {
    if (size <= capacity) return true;
    const size_t grown = std::max(size + size / 2, size_t{64} << 10);
    capacity = 0;
    padded.reset(new (std::nothrow) char[grown + simdjson::SIMDJSON_PADDING]);
    if (!padded || parser.allocate(grown) != simdjson::SUCCESS || document.allocate(grown) != simdjson::SUCCESS) {
      *this = Buffers();
      return false;
    }
    capacity = grown;
    return true;
  }
};

// The buffers kept for the next parse. One set serves the process as a rule:
// a table's refresh (on a worker thread) and its commit answer (on the
// caller's) are parsed one after the other, and a set of each thread's own
// would keep twice the room a table's texts need. A parse that finds the set
// taken makes its own, as does one after a rare large text.
class KeptBuffers {
 public:
  std::unique_ptr<Buffers> take() {
    const std::lock_guard lock(mutex_);
    return kept_ ? std::move(kept_) : std::make_unique<Buffers>();
  }

  void give_back(std::unique_ptr<Buffers> buffers) {
    if (buffers->capacity > Buffers::kKeptCapacity) return;
    const std::lock_guard lock(mutex_);
    if (!kept_ || kept_->capacity < buffers->capacity) kept_ = std::move(buffers);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Buffers> kept_;
};

// Never destroyed: parses may outlive static destruction.
KeptBuffers& kept_buffers() {
  static auto* kept = new KeptBuffers();
  return *kept;
}

// `read` of the document parsed from `text`, or nullopt when simdjson refuses it.
template <class Read>
auto with_document(std::string_view text, Read read) -> decltype(read(dom::element())) {
  struct Taken {
    std::unique_ptr<Buffers> buffers = kept_buffers().take();
    ~Taken() { kept_buffers().give_back(std::move(buffers)); }
  } taken;
  Buffers& buffers = *taken.buffers;
  // simdjson copies an empty text from its data pointer, which may be null.
  if (text.empty() || !buffers.reserve(text.size())) return std::nullopt;
  std::memcpy(buffers.padded.get(), text.data(), text.size());
  std::memset(buffers.padded.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  dom::element root;
  if (buffers.parser.parse_into_document(buffers.document, buffers.padded.get(), text.size(), false).get(root) !=
      simdjson::SUCCESS) {
    return std::nullopt;
  }
  return read(root);
}

}  // namespace

std::optional<TableMetadata> read_table_metadata_fast(std::string_view text) {
  return with_document(text, read_metadata);
}

std::optional<TableAnswer> read_table_answer_fast(std::string_view body, bool location_required,
                                                  const KnownMetadata& known) {
  return with_document(body, [&](dom::element root) -> std::optional<TableAnswer> {
    dom::object object;
    if (root.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    Member location, metadata, config;
    for (dom::key_value_pair field : object) {
      if (field.key == "metadata-location") location = field.value;
      if (field.key == "metadata") metadata = field.value;
      if (field.key == "config") config = field.value;
    }
    TableAnswer answer;
    if (given(location)) {
      if (!read_string(*location, answer.metadata_location.emplace())) return std::nullopt;
    } else if (location_required) {
      return std::nullopt;
    }
    // A load-table result's configuration: strings only (and not kept).
    if (!location_required && given(config)) {
      dom::object entries;
      if (config->get_object().get(entries) != simdjson::SUCCESS) return std::nullopt;
      for (dom::key_value_pair entry : entries) {
        if (!entry.value.is_string()) return std::nullopt;
      }
    }
    if (!given(metadata)) return std::nullopt;
    if (answer.metadata_location && known) answer.metadata = known(*answer.metadata_location);
    if (!answer.metadata) {
      std::optional<TableMetadata> read = read_metadata(*metadata);
      if (!read) return std::nullopt;
      answer.metadata = std::make_shared<const TableMetadata>(std::move(*read));
    }
    return answer;
  });
}

}  // namespace iceberg::metadata_json_internal
