#include "iceberg/table_scan.h"

#include <iterator>
#include <new>

#include <fmt/format.h>

#include "iceberg/arrow_schema.h"
#include "iceberg/arrow_values_internal.h"
#include "iceberg/error.h"
#include "iceberg/manifest.h"
#include "iceberg/manifest_list.h"
#include "parquet/reader.h"

namespace iceberg {
namespace {

// A data file read by ranges through the table's file IO.
class FileIOInput final : public parquet::RandomAccessFile {
 public:
  FileIOInput(FileIOPtr io, std::string location, int64_t size)
      : io_(std::move(io)), location_(std::move(location)), size_(size) {}
  base::Result<int64_t> size() override { return size_; }
  base::Result<std::string> read_at(int64_t offset, int64_t length) override {
    if (offset < 0 || length < 0 || offset + length > size_)
      return failf(ErrorKind::DataInvalid, "read of {} bytes at {} past the end of {} ({} bytes)", length, offset,
                   location_, size_);
    std::string bytes = VELUN_TRY(io_->read_range(location_, offset, length));
    if (static_cast<int64_t>(bytes.size()) != length)
      return failf(ErrorKind::IoError, "short read of {}: {} of {} bytes at {}", location_, bytes.size(), length,
                   offset);
    return bytes;
  }

 private:
  FileIOPtr io_;
  std::string location_;
  int64_t size_;
};

// Whether `value` may lie in [lower, upper]; bounds that cannot be read
// or compared prove nothing.
bool may_lie_within(const Literal& value, const TypePtr& type, const std::optional<std::string>& lower,
                    const std::optional<std::string>& upper) {
  if (lower) {
    auto bound = Literal::from_bytes(type, *lower);
    if (bound && (value <=> *bound) == std::partial_ordering::less) return false;
  }
  if (upper) {
    auto bound = Literal::from_bytes(type, *upper);
    if (bound && (value <=> *bound) == std::partial_ordering::greater) return false;
  }
  return true;
}

std::optional<std::string> bound_of(const std::map<int32_t, std::string>& bounds, int32_t id) {
  auto it = bounds.find(id);
  return it == bounds.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<parquet::StatValue> stat_value(const Literal& literal) {
  return std::visit(
      [](const auto& v) -> std::optional<parquet::StatValue> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) return parquet::StatValue(v);
        else if constexpr (std::is_same_v<V, int32_t> || std::is_same_v<V, int64_t>)
          return parquet::StatValue(static_cast<int64_t>(v));
        else if constexpr (std::is_same_v<V, float> || std::is_same_v<V, double>)
          return parquet::StatValue(static_cast<double>(v));
        else if constexpr (std::is_same_v<V, std::string>) return parquet::StatValue(v);
        else return std::nullopt;  // decimals: no pruning
      },
      literal.value());
}

bool has_field_ids(const columnar::Schema& schema) {
  for (const auto& field : schema.fields()) {
    if (field->metadata().contains(kParquetFieldIdKey)) return true;
  }
  return false;
}

// The rows of `column` equal to `value`.
base::Result<std::vector<int64_t>> matching_rows(const columnar::Array& column, const Literal& value) {
  std::vector<int64_t> rows;
  auto by_bytes = [&](const auto& array, const std::string& wanted) {
    for (int64_t i = 0; i < array.length(); ++i) {
      if (array.is_valid(i) && array.value(i) == wanted) rows.push_back(i);
    }
  };
  if (const auto* wanted = std::get_if<std::string>(&value.value())) {
    switch (column.type_id()) {
      case columnar::TypeId::Utf8: by_bytes(static_cast<const columnar::StringArray&>(column), *wanted); return rows;
      case columnar::TypeId::LargeUtf8:
        by_bytes(static_cast<const columnar::LargeStringArray&>(column), *wanted);
        return rows;
      case columnar::TypeId::Binary: by_bytes(static_cast<const columnar::BinaryArray&>(column), *wanted); return rows;
      case columnar::TypeId::LargeBinary:
        by_bytes(static_cast<const columnar::LargeBinaryArray&>(column), *wanted);
        return rows;
      default: break;
    }
  }
  for (int64_t i = 0; i < column.length(); ++i) {
    auto cell = VELUN_TRY(internal::literal_at(column, i, value.type()));
    if (cell && *cell == value) rows.push_back(i);
  }
  return rows;
}

}  // namespace

TableScanBuilder& TableScanBuilder::filter_equals(std::string column, Literal value) {
  filter_.emplace(std::move(column), std::move(value));
  return *this;
}

base::Result<TableScan> TableScanBuilder::build() const {
  const Schema& schema = table_.meta().current_schema();
  auto arrow = VELUN_TRY(schema_to_arrow(schema));
  std::optional<EqualityPredicate> predicate;
  if (filter_) {
    const auto& [column, value] = *filter_;
    const NestedField* field = nullptr;
    for (const NestedField& f : schema.fields()) {
      if (f.name == column) field = &f;
    }
    if (field == nullptr) {
      if (schema.find_field(column) != nullptr)
        return failf(ErrorKind::FeatureUnsupported, "cannot filter on the nested column {}", column);
      return failf(ErrorKind::DataInvalid, "cannot filter on {}: no such column", column);
    }
    if (!field->type->is_primitive())
      return failf(ErrorKind::FeatureUnsupported, "cannot filter on {} of type {}", column, field->type->to_string());
    Literal typed = value;
    const TypeId from = value.type()->id(), to = field->type->id();
    if (from == TypeId::Int && to == TypeId::Long) typed = Literal::int64(std::get<int32_t>(value.value()));
    if (from == TypeId::Float && to == TypeId::Double) typed = Literal::float64(std::get<float>(value.value()));
    if (!(*typed.type() == *field->type))
      return failf(ErrorKind::DataInvalid, "cannot compare {} of type {} with a {} value", column,
                   field->type->to_string(), value.type()->to_string());
    predicate = EqualityPredicate{column, field->id, std::move(typed)};
  }
  return TableScan(table_, std::move(arrow), std::move(predicate));
}

namespace {

// Walks the manifests of a snapshot in manifest-list order, reading each
// only when the files of those before it are used up.
class ManifestPlanner {
 public:
  // Plans nothing.
  ManifestPlanner() = default;

  // Reads the manifest list. FeatureUnsupported for a snapshot with delete
  // files, decided here so that no file is read before it.
  static base::Result<ManifestPlanner> start(const Table& table, const std::optional<EqualityPredicate>& predicate) {
    ManifestPlanner planner;
    const Snapshot* snapshot = table.meta().current_snapshot();
    if (snapshot == nullptr) return planner;
    if (snapshot->manifest_list.empty())
      return failf(ErrorKind::FeatureUnsupported, "snapshot {} lists its manifests without a manifest list",
                   snapshot->snapshot_id);
    if (!table.io) return fail(ErrorKind::Unexpected, "table has no file IO");
    std::string list_bytes = VELUN_TRY_CTX(fmt::format("read manifest list {}", snapshot->manifest_list),
                                           table.io->read_file(snapshot->manifest_list));
    planner.manifests_ = VELUN_TRY_CTX(fmt::format("read manifest list {}", snapshot->manifest_list),
                                       read_manifest_list(std::move(list_bytes)));
    for (const ManifestFile& manifest : planner.manifests_) {
      if (manifest.content != ManifestContent::Deletes) continue;
      if (manifest.added_files_count.value_or(1) + manifest.existing_files_count.value_or(1) == 0) continue;
      return failf(ErrorKind::FeatureUnsupported, "delete files are not supported (manifest {})",
                   manifest.manifest_path);
    }
    planner.io_ = table.io;
    planner.metadata_ = table.metadata;
    planner.predicate_ = predicate;
    return planner;
  }

  // The files of the next manifest that lists any that may hold matching
  // rows; none once every manifest is read.
  base::Result<std::vector<FileScanTask>> next_files() {
    std::vector<FileScanTask> tasks;
    while (tasks.empty() && next_manifest_ < manifests_.size()) {
      tasks = VELUN_TRY(files_of(manifests_[next_manifest_++]));
    }
    return tasks;
  }

 private:
  base::Result<std::vector<FileScanTask>> files_of(const ManifestFile& manifest) const {
    std::vector<FileScanTask> tasks;
    if (manifest.content == ManifestContent::Deletes) return tasks;  // without files: start refused the others
    const PartitionSpec* spec = metadata_->spec_by_id(manifest.partition_spec_id);
    // The predicate's value under each partition field it is the source of.
    std::vector<std::pair<size_t, Literal>> partition_targets;
    if (predicate_ && spec != nullptr) {
      for (size_t i = 0; i < spec->fields().size(); ++i) {
        const PartitionField& field = spec->fields()[i];
        if (field.source_id != predicate_->field_id || field.source_ids.size() > 1) continue;
        auto transformed = field.transform.apply(predicate_->value);
        if (transformed && *transformed) partition_targets.emplace_back(i, std::move(**transformed));
      }
    }
    for (const auto& [i, target] : partition_targets) {
      if (i >= manifest.partitions.size()) continue;
      const PartitionFieldSummary& summary = manifest.partitions[i];
      if (!summary.lower_bound && !summary.upper_bound) return tasks;  // only null partition values, or no files
      if (!may_lie_within(target, target.type(), summary.lower_bound, summary.upper_bound)) return tasks;
    }

    std::string bytes = VELUN_TRY_CTX(fmt::format("read manifest {}", manifest.manifest_path),
                                      io_->read_file(manifest.manifest_path));
    auto contents = VELUN_TRY_CTX(fmt::format("read manifest {}", manifest.manifest_path),
                                  read_manifest(std::move(bytes)));
    inherit_from_manifest_file(contents.entries, manifest);
    const NestedField* column = predicate_ ? metadata_->current_schema().find_field(predicate_->field_id) : nullptr;
    for (ManifestEntry& entry : contents.entries) {
      if (entry.status == ManifestEntryStatus::Deleted) continue;
      DataFile& file = entry.data_file;
      if (file.content != DataFileContent::Data)
        return failf(ErrorKind::FeatureUnsupported, "delete files are not supported ({})", file.file_path);
      if (predicate_) {
        bool may_match = true;
        for (const auto& [i, target] : partition_targets) {
          if (i < file.partition.size() && !(file.partition[i] && *file.partition[i] == target)) may_match = false;
        }
        const int32_t id = predicate_->field_id;
        auto values = file.value_counts.find(id);
        auto nulls = file.null_value_counts.find(id);
        if (values != file.value_counts.end() && nulls != file.null_value_counts.end() &&
            values->second == nulls->second)
          may_match = false;
        if (column != nullptr &&
            !may_lie_within(predicate_->value, column->type, bound_of(file.lower_bounds, id),
                            bound_of(file.upper_bounds, id)))
          may_match = false;
        if (!may_match) continue;
      }
      tasks.push_back({std::move(file)});
    }
    return tasks;
  }

  FileIOPtr io_;
  std::shared_ptr<const TableMetadata> metadata_;
  std::optional<EqualityPredicate> predicate_;
  std::vector<ManifestFile> manifests_;
  size_t next_manifest_ = 0;
};

}  // namespace

base::Result<std::vector<FileScanTask>> TableScan::plan_files() const {
  ManifestPlanner planner = VELUN_TRY(ManifestPlanner::start(table_, predicate_));
  std::vector<FileScanTask> tasks;
  for (;;) {
    std::vector<FileScanTask> more = VELUN_TRY(planner.next_files());
    if (more.empty()) return tasks;
    std::move(more.begin(), more.end(), std::back_inserter(tasks));
  }
}

struct ArrowBatchStream::State {
  FileIOPtr io;
  columnar::SchemaPtr schema;
  std::optional<EqualityPredicate> predicate;
  ManifestPlanner planner;
  // The files of the manifest being read.
  std::vector<FileScanTask> tasks;
  size_t next_task = 0;
  std::unique_ptr<parquet::FileReader> reader;
  std::string location;
  bool prune_row_groups = false;
  int next_row_group = 0;
  // The row group being read; borrows `reader`, so it is declared after it.
  std::unique_ptr<parquet::RowGroupBatchReader> row_group;
  bool failed = false;

  base::Status open_next() {
    const DataFile& file = tasks[next_task++].file;
    location = file.file_path;
    if (file.file_format != FileFormat::Parquet)
      return failf(ErrorKind::FeatureUnsupported, "cannot read {} data file {}", file_format_name(file.file_format),
                   location);
    int64_t size = file.file_size_in_bytes;
    if (size <= 0) size = VELUN_TRY(io->file_size(location));
    std::shared_ptr<parquet::RandomAccessFile> input;
    if (size <= kWholeFileReadLimit) {
      input = std::make_shared<parquet::BufferFile>(VELUN_TRY(io->read_file(location)));
    } else {
      input = std::make_shared<FileIOInput>(io, location, size);
    }
    reader = VELUN_TRY(parquet::FileReader::open(std::move(input)));
    prune_row_groups = predicate && has_field_ids(*reader->schema());
    next_row_group = 0;
    return {};
  }

  base::Result<columnar::RecordBatchPtr> filter(columnar::RecordBatchPtr batch) {
    if (!predicate) return batch;
    int index = -1;
    const std::string id_text = std::to_string(predicate->field_id);
    for (int i = 0; i < batch->schema()->num_fields(); ++i) {
      if (batch->schema()->field(i)->metadata().get(kParquetFieldIdKey) == id_text) index = i;
    }
    if (index < 0) return fail(ErrorKind::Unexpected, "scan batch lacks the filtered column");
    auto rows = VELUN_TRY(matching_rows(*batch->column(index), predicate->value));
    return internal::take_rows(batch, rows);
  }

  // The next batch with rows, or null at the end.
  base::Result<columnar::RecordBatchPtr> read_next() {
    for (;;) {
      if (!reader) {
        if (next_task == tasks.size()) {
          tasks = VELUN_TRY(planner.next_files());
          next_task = 0;
        }
        if (next_task == tasks.size()) return columnar::RecordBatchPtr();
        const std::string path = tasks[next_task].file.file_path;
        VELUN_TRY_CTX(fmt::format("open data file {}", path), open_next());
      }
      if (!row_group) {
        if (next_row_group >= reader->num_row_groups()) {
          reader.reset();
          continue;
        }
        const int index = next_row_group++;
        if (prune_row_groups) {
          auto stat = stat_value(predicate->value);
          auto might = stat ? reader->row_group_might_contain(index, predicate->field_id, *stat)
                            : base::Result<bool>(true);
          if (might && !*might) continue;
        }
        row_group = VELUN_TRY_CTX(fmt::format("read data file {}", location),
                                  reader->read_row_group_batches(index, schema));
      }
      auto batch = VELUN_TRY_CTX(fmt::format("read data file {}", location), row_group->next());
      if (!batch) {
        row_group.reset();
        continue;
      }
      batch = VELUN_TRY(filter(std::move(batch)));
      if (batch->num_rows() > 0) return batch;
    }
  }
};

ArrowBatchStream::ArrowBatchStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ArrowBatchStream::ArrowBatchStream(ArrowBatchStream&&) noexcept = default;
ArrowBatchStream& ArrowBatchStream::operator=(ArrowBatchStream&&) noexcept = default;
ArrowBatchStream::~ArrowBatchStream() = default;

std::optional<base::Result<columnar::RecordBatchPtr>> ArrowBatchStream::next() {
  if (!state_ || state_->failed) return std::nullopt;
  base::Result<columnar::RecordBatchPtr> batch;
  try {
    batch = state_->read_next();
  } catch (const std::bad_alloc&) {
    // What one file or manifest needs at once may not fit; the caller still
    // holds what it read before.
    batch = fail(ErrorKind::Unexpected, "out of memory reading the table's files");
  }
  if (!batch) {
    state_->failed = true;
    return batch;
  }
  if (!*batch) return std::nullopt;
  return batch;
}

base::Result<ArrowBatchStream> TableScan::to_arrow() const {
  auto state = std::make_unique<ArrowBatchStream::State>();
  state->planner = VELUN_TRY(ManifestPlanner::start(table_, predicate_));
  state->io = table_.io;
  state->schema = arrow_schema_;
  state->predicate = predicate_;
  return ArrowBatchStream(std::move(state));
}

}  // namespace iceberg
