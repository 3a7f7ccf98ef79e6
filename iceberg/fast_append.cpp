#include "iceberg/fast_append.h"

#include <algorithm>
#include <charconv>
#include <list>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "iceberg/error.h"
#include "iceberg/manifest.h"
#include "iceberg/partition_splitter.h"
#include "iceberg/table_requirement.h"
#include "iceberg/table_update.h"

namespace iceberg {
namespace {

std::mt19937_64& random_engine() {
  thread_local std::mt19937_64 engine(std::random_device{}());
  return engine;
}

int64_t new_snapshot_id(const TableMetadata& metadata) {
  for (;;) {
    auto id = static_cast<int64_t>(random_engine()() & 0x7FFFFFFFFFFFFFFFULL);
    if (id != 0 && metadata.snapshot_by_id(id) == nullptr) return id;
  }
}

// A random (version 4) UUID, as the Iceberg libraries name manifest files.
std::string new_uuid() {
  uint64_t hi = random_engine()(), lo = random_engine()();
  hi = (hi & ~0xF000ULL) | 0x4000ULL;
  lo = (lo & ~(0xC000ULL << 48)) | (0x8000ULL << 48);
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                     lo & 0xFFFFFFFFFFFFULL);
}

std::optional<int64_t> summary_long(const Snapshot* snapshot, const std::string& key) {
  if (snapshot == nullptr) return 0;
  auto it = snapshot->summary.additional_properties.find(key);
  if (it == snapshot->summary.additional_properties.end()) return std::nullopt;
  const std::string_view text = it->second;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The same state for an append: same table, same main branch, same
// sequence and row-id counters, same schema and spec.
bool same_append_base(const TableMetadata& a, const TableMetadata& b) {
  return a.table_uuid == b.table_uuid && a.format_version == b.format_version &&
         a.current_snapshot_id == b.current_snapshot_id && a.last_sequence_number == b.last_sequence_number &&
         a.next_row_id == b.next_row_id && a.current_schema_id == b.current_schema_id &&
         a.default_spec_id == b.default_spec_id && a.metadata_file_location() == b.metadata_file_location();
}

// A fast append writes its manifest once for each of these.
std::pair<int32_t, int32_t> manifest_key(const TableMetadata& metadata) {
  return {metadata.default_spec().spec_id(), metadata.current_schema().schema_id()};
}

// The newest manifest list this process wrote for each table (by table
// uuid), as reading it back gives it. The next append to a table usually
// builds on the snapshot this process committed, and so need not fetch and
// decode its list again; a manifest list is never rewritten. No older list of
// a table can be a parent again, and each holds every manifest the table has.
class WrittenManifestLists {
 public:
  using Manifests = std::shared_ptr<const std::vector<ManifestFile>>;

  Manifests find(const std::string& table_uuid, const std::string& path) {
    const std::lock_guard lock(mutex_);
    auto it = newest_of(table_uuid);
    if (it == lists_.end() || it->path != path) return nullptr;
    lists_.splice(lists_.begin(), lists_, it);
    return it->manifests;
  }

  void add(const std::string& table_uuid, std::string path, Manifests manifests) {
    const std::lock_guard lock(mutex_);
    if (auto it = newest_of(table_uuid); it != lists_.end()) lists_.erase(it);
    lists_.push_front({table_uuid, std::move(path), std::move(manifests)});
    if (lists_.size() > kKept) lists_.pop_back();
  }

  size_t entries() {
    const std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const Written& written : lists_) count += written.manifests->size();
    return count;
  }

 private:
  struct Written {
    std::string table_uuid;
    std::string path;
    Manifests manifests;
  };

  std::list<Written>::iterator newest_of(const std::string& table_uuid) {
    return std::find_if(lists_.begin(), lists_.end(), [&](const Written& w) { return w.table_uuid == table_uuid; });
  }

  // One for each table a process appends to, as a rule.
  static constexpr size_t kKept = 64;
  std::mutex mutex_;
  std::list<Written> lists_;
};

// Never destroyed: appends may outlive static destruction.
WrittenManifestLists& written_manifest_lists() {
  static auto* lists = new WrittenManifestLists();
  return *lists;
}

}  // namespace

size_t held_manifest_list_entries() { return written_manifest_lists().entries(); }

base::Result<int> commit_num_retries(const TableMetadata& metadata) {
  auto text = metadata.property(kCommitNumRetriesProperty);
  if (!text) return kCommitNumRetriesDefault;
  int value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size() || value < 0)
    return failf(ErrorKind::DataInvalid, "table property {} is not a count of retries: \"{}\"",
                 kCommitNumRetriesProperty, *text);
  return value;
}

// The uploads one produce() starts. Each goes out once the one before it
// is stored, so the store sees them in the order written, and none after
// a refused one, as with uploads awaited at once; what runs meanwhile is
// the encoding of the next object. The failure to report is the first.
class FastAppend::Uploads {
 public:
  Uploads() = default;
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  void start(FileIO& io, const std::string& location, std::string bytes, std::string what) {
    if (!settle()) return;
    bytes_ = std::move(bytes);
    what_ = std::move(what);
    pending_.emplace(io.start_write(location, bytes_));
  }

  base::Status wait_all() {
    settle();
    return std::move(failure_);
  }

 private:
  // Waits for the upload under way; false once one has failed.
  bool settle() {
    if (pending_) {
      base::Status status = base::with_context(pending_->wait(), what_);
      pending_.reset();
      if (!status && failure_) failure_ = std::move(status);
    }
    return failure_.has_value();
  }

  std::string bytes_;  // borrowed by the upload under way
  std::string what_;
  std::optional<PendingWrite> pending_;
  base::Status failure_;
};

// What produce() builds, kept once its uploads are done.
struct FastAppend::Produced {
  std::optional<ManifestFile> new_manifest;  // unless the manifest of an earlier attempt serves
  std::string list_path;
  std::shared_ptr<const std::vector<ManifestFile>> list;
  Snapshot snapshot;
};

FastAppend& FastAppend::add_file(DataFile file) {
  files_.push_back(std::move(file));
  return *this;
}

FastAppend& FastAppend::set_summary_property(std::string key, std::string value) {
  properties_[std::move(key)] = std::move(value);
  return *this;
}

base::Status FastAppend::apply() {
  const TableMetadata& metadata = transaction_.table().meta();
  if (metadata.format_version == FormatVersion::V1)
    return fail(ErrorKind::FeatureUnsupported, "appending to v1 tables is not supported");
  const size_t fields = metadata.default_spec().fields().size();
  for (const DataFile& file : files_) {
    if (file.content != DataFileContent::Data)
      return failf(ErrorKind::DataInvalid, "a fast append adds data files only, not {}", file.file_path);
    if (file.partition.size() != fields)
      return failf(ErrorKind::DataInvalid, "data file {} has {} partition values for a spec of {} fields",
                   file.file_path, file.partition.size(), fields);
  }
  VELUN_TRY(produce(transaction_.table()));
  applied_ = true;
  return {};
}

base::Result<ManifestFile> FastAppend::new_manifest(const Table& table, Uploads& uploads) {
  const TableMetadata& metadata = table.meta();
  const Schema& schema = metadata.current_schema();
  const PartitionSpec& spec = metadata.default_spec();
  std::vector<ManifestEntry> entries;
  entries.reserve(files_.size());
  for (const DataFile& file : files_) {
    ManifestEntry entry;
    entry.status = ManifestEntryStatus::Added;
    entry.data_file = file;
    entry.data_file.first_row_id.reset();  // assigned through the manifest list
    entries.push_back(std::move(entry));
  }
  std::string bytes =
      VELUN_TRY_CTX("write manifest", write_manifest(metadata.format_version, schema, spec, ManifestContent::Data, entries));
  std::string path = fmt::format("{}/{}-m0.avro", metadata.metadata_file_location(), new_uuid());
  const auto size = static_cast<int64_t>(bytes.size());
  uploads.start(*table.io, path, std::move(bytes), fmt::format("upload manifest {}", path));
  return summarize_manifest(path, size, schema, spec, ManifestContent::Data, 0, entries);
}

base::Status FastAppend::produce(const Table& table) {
  if (!table.io) return fail(ErrorKind::Unexpected, "table has no file IO");
  Uploads uploads;
  Produced produced;
  const base::Status built = build(table, uploads, produced);
  // A failed upload came before anything that failed while it was under way.
  VELUN_TRY(uploads.wait_all());
  VELUN_TRY(built);
  // Only what is stored may be built on.
  if (produced.new_manifest) manifests_.emplace(manifest_key(table.meta()), std::move(*produced.new_manifest));
  written_manifest_lists().add(table.meta().table_uuid, std::move(produced.list_path), std::move(produced.list));
  pending_ = std::move(produced.snapshot);
  pending_base_ = table.metadata;
  return {};
}

base::Status FastAppend::build(const Table& table, Uploads& uploads, Produced& out) {
  const TableMetadata& metadata = table.meta();
  const Snapshot* parent = metadata.current_snapshot();
  const int64_t snapshot_id = new_snapshot_id(metadata);
  const int64_t sequence_number = metadata.last_sequence_number + 1;
  const bool lineage = metadata.format_version >= FormatVersion::V3;

  ManifestFile added;
  if (auto it = manifests_.find(manifest_key(metadata)); it != manifests_.end()) {
    added = it->second;
  } else {
    out.new_manifest = VELUN_TRY(new_manifest(table, uploads));
    added = *out.new_manifest;
  }
  added.added_snapshot_id = snapshot_id;
  std::vector<ManifestFile> manifests = {added};
  if (parent != nullptr) {
    if (parent->manifest_list.empty())
      return failf(ErrorKind::FeatureUnsupported, "snapshot {} lists its manifests without a manifest list",
                   parent->snapshot_id);
    if (auto written = written_manifest_lists().find(metadata.table_uuid, parent->manifest_list)) {
      manifests.insert(manifests.end(), written->begin(), written->end());
    } else {
      std::string list = VELUN_TRY_CTX(fmt::format("read manifest list {}", parent->manifest_list),
                                       table.io->read_file(parent->manifest_list));
      auto previous = VELUN_TRY_CTX(fmt::format("read manifest list {}", parent->manifest_list),
                                    read_manifest_list(std::move(list)));
      for (ManifestFile& m : previous) manifests.push_back(std::move(m));
    }
  }
  auto written = VELUN_TRY_CTX(
      "write manifest list",
      write_manifest_list(metadata.format_version, snapshot_id,
                          parent ? std::optional<int64_t>(parent->snapshot_id) : std::nullopt, sequence_number,
                          lineage ? std::optional<int64_t>(metadata.next_row_id) : std::nullopt, std::move(manifests)));
  out.list_path = fmt::format("{}/snap-{}-{}-{}.avro", metadata.metadata_file_location(), snapshot_id, attempt_++,
                              new_uuid());
  uploads.start(*table.io, out.list_path, std::move(written.bytes),
                fmt::format("upload manifest list {}", out.list_path));
  out.list = std::make_shared<const std::vector<ManifestFile>>(std::move(written.manifests));

  int64_t added_records = 0, added_size = 0;
  std::set<std::string> partitions;
  for (const DataFile& file : files_) {
    added_records += file.record_count;
    added_size += file.file_size_in_bytes;
    partitions.insert(partition_key(file.partition));
  }
  Summary summary;
  summary.operation = Operation::Append;
  SummaryProperties::Map p = properties_;
  p["added-data-files"] = std::to_string(files_.size());
  p["added-records"] = std::to_string(added_records);
  p["added-files-size"] = std::to_string(added_size);
  p["changed-partition-count"] = std::to_string(partitions.size());
  // Totals continue the parent's; one the parent lacks cannot be known.
  auto total = [&](const std::string& key, int64_t add) {
    if (auto before = summary_long(parent, key)) p[key] = std::to_string(*before + add);
    else p.erase(key);
  };
  total("total-records", added_records);
  total("total-files-size", added_size);
  total("total-data-files", static_cast<int64_t>(files_.size()));
  total("total-delete-files", 0);
  total("total-position-deletes", 0);
  total("total-equality-deletes", 0);
  summary.additional_properties = p;

  Snapshot& snapshot = out.snapshot;
  snapshot.snapshot_id = snapshot_id;
  if (parent) snapshot.parent_snapshot_id = parent->snapshot_id;
  snapshot.sequence_number = sequence_number;
  snapshot.timestamp_ms = std::max(base::wall_clock_ns() / 1000000, metadata.last_updated_ms);
  snapshot.manifest_list = out.list_path;
  snapshot.summary = std::move(summary);
  snapshot.schema_id = metadata.current_schema_id;
  if (lineage) {
    snapshot.first_row_id = metadata.next_row_id;
    snapshot.added_rows = written.assigned_rows;
  }
  return {};
}

FastAppend& Transaction::new_fast_append() {
  if (!append_) append_.reset(new FastAppend(*this));
  return *append_;
}

base::Result<Table> Transaction::commit(Catalog& catalog) {
  if (!append_ || !append_->applied_) return fail(ErrorKind::DataInvalid, "transaction has no applied action to commit");
  const int retries = VELUN_TRY(commit_num_retries(table_.meta()));
  for (int attempt = 0;; ++attempt) {
    Table current = VELUN_TRY_CTX(fmt::format("reload table {}", table_.identifier), catalog.load_table(table_.identifier));
    if (!current.io) current.io = table_.io;
    if (!same_append_base(*append_->pending_base_, current.meta())) VELUN_TRY(append_->produce(current));
    const Snapshot& snapshot = *append_->pending_;
    SnapshotRef main;
    main.snapshot_id = snapshot.snapshot_id;
    main.type = SnapshotRefType::Branch;
    TableCommit commit{table_.identifier,
                       requirements_for_append(current.meta(), std::string(kMainBranch)),
                       {AddSnapshot{snapshot}, SetSnapshotRef{std::string(kMainBranch), main}}};
    auto committed = catalog.update_table(commit);
    if (committed) {
      if (!committed->io) committed->io = current.io;
      return committed;
    }
    if (!has_kind(committed.error(), ErrorKind::CatalogCommitConflicts) || attempt >= retries) return committed;
  }
}

}  // namespace iceberg
