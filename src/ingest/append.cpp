// The idempotent append: the only writer of table data.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/console.h"
#include "columnar/builder.h"
#include "iceberg/arrow_schema.h"
#include "iceberg/data_file_writer.h"
#include "iceberg/error.h"
#include "iceberg/fanout_writer.h"
#include "iceberg/fast_append.h"
#include "iceberg/location_provider.h"
#include "iceberg/partition_splitter.h"
#include "src/ingest/ingest.h"

namespace velun {

namespace {

constexpr int kMaxCommitAttempts = 5;
constexpr int64_t kTargetFileSize = int64_t{512} << 20;

std::string join_ids(std::span<const std::string> ids) { return fmt::format("{}", fmt::join(ids, ",")); }

size_t count_recorded(const iceberg::TableMetadata& metadata, std::span<const std::string> ids) {
  size_t recorded = 0;
  for (const std::string& id : ids) {
    if (already_ingested(metadata, id)) ++recorded;
  }
  return recorded;
}

enum class IdCheck { None, All, Some };

IdCheck check_ids(const iceberg::TableMetadata& metadata, std::span<const std::string> ids) {
  const size_t recorded = count_recorded(metadata, ids);
  if (recorded == 0) return IdCheck::None;
  return recorded == ids.size() ? IdCheck::All : IdCheck::Some;
}

base::Error partial_skip_error(std::string_view when) {
  return base::Error(fmt::format("some payloads were already ingested{}; retry with refreshed filtering", when));
}

// Writes the batch as one data file per partition value; the files in the
// order they were opened.
base::Result<std::vector<iceberg::DataFile>> write_data_files(const iceberg::Table& table,
                                                              const columnar::RecordBatchPtr& batch) {
  const iceberg::TableMetadata& metadata = table.meta();
  auto arrow = iceberg::schema_to_arrow(metadata.current_schema());
  if (!arrow) return base::failf("iceberg->arrow schema: {:#}", arrow.error());
  auto fitted = VELUN_TRY(reorder_batch(batch, *arrow));

  auto locations = iceberg::LocationProvider::make(metadata);
  if (!locations) return base::failf("location gen: {:#}", locations.error());
  iceberg::DataFileWriterContext context{
      table.io,
      metadata.current_schema(),
      *arrow,
      metadata.default_spec(),
      std::move(*locations),
      std::make_shared<iceberg::FileNameGenerator>("otel-" + commit_token()),
      parquet::WriterProperties{},
      kTargetFileSize};
  auto splitter = iceberg::RecordBatchPartitionSplitter::make(context.schema, context.spec);
  if (!splitter) return base::failf("build partition splitter: {:#}", splitter.error());

  auto parts = splitter->split(fitted);
  if (!parts) return base::failf("partition batch: {:#}", parts.error());
  iceberg::FanoutPartitionWriter writer(context);
  for (const iceberg::PartitionedBatch& part : *parts) {
    if (auto written = writer.write(part); !written) {
      return base::failf("write parquet: {:#}", written.error());
    }
  }
  auto files = writer.close();
  if (!files) return base::failf("close writer: {:#}", files.error());
  return std::move(*files);
}

}  // namespace

std::optional<iceberg::Table> TableCache::take(const iceberg::TableIdentifier& id) {
  auto it = tables_.find(id);
  if (it == tables_.end()) return std::nullopt;
  iceberg::Table table = std::move(it->second);
  tables_.erase(it);
  return table;
}

void TableCache::put(const iceberg::TableIdentifier& id, iceberg::Table table) {
  tables_.insert_or_assign(id, std::move(table));
}

base::Result<iceberg::Table> refresh_table(iceberg::Catalog& catalog, const iceberg::Table& table) {
  auto loaded = catalog.load_table(table.identifier);
  if (!loaded) {
    return base::failf("load refreshed table {}: {:#}", table.identifier.to_string(), loaded.error());
  }
  return std::move(*loaded);
}

base::Result<columnar::RecordBatchPtr> reorder_batch(const columnar::RecordBatchPtr& batch,
                                                     const columnar::SchemaPtr& schema) {
  std::vector<columnar::ArrayPtr> columns;
  columns.reserve(static_cast<size_t>(schema->num_fields()));
  for (const columnar::FieldPtr& field : schema->fields()) {
    if (columnar::ArrayPtr column = batch->column_by_name(field->name())) {
      columns.push_back(std::move(column));
      continue;
    }
    if (!field->nullable()) return base::failf("required column {} missing for table schema", field->name());
    auto builder = columnar::make_builder(field->type());
    if (!builder) return base::failf("assemble record batch: {:#}", builder.error());
    (*builder)->append_nulls(batch->num_rows());
    auto nulls = (*builder)->finish();
    if (!nulls) return base::failf("assemble record batch: {:#}", nulls.error());
    columns.push_back(std::move(*nulls));
  }
  auto fitted = columnar::RecordBatch::make_ignoring_nested_names(schema, std::move(columns));
  if (!fitted) return base::failf("assemble record batch: {:#}", fitted.error());
  return std::move(*fitted);
}

base::Result<AppendResult> append(iceberg::Catalog& catalog, iceberg::Table table, columnar::RecordBatchPtr batch,
                                  std::span<const std::string> ingest_ids) {
  if (batch->num_rows() == 0) return AppendResult{std::move(table), 0};
  if (ingest_ids.empty()) return base::fail("append needs at least one ingest id");

  iceberg::Table current = VELUN_TRY(refresh_table(catalog, table));
  const std::string name = current.identifier.to_string();
  switch (check_ids(current.meta(), ingest_ids)) {
    case IdCheck::All:
      base::write_stderr_line(fmt::format("skip {}: every payload was already ingested", name));
      return AppendResult{std::move(current), 0};
    case IdCheck::Some:
      return std::unexpected(partial_skip_error(""));
    case IdCheck::None:
      break;
  }

  const std::vector<iceberg::DataFile> files = VELUN_TRY(write_data_files(current, batch));
  const std::string ids = join_ids(ingest_ids);

  for (int attempt = 0;; ++attempt) {
    iceberg::Transaction transaction(current);
    iceberg::FastAppend& action = transaction.new_fast_append();
    for (const iceberg::DataFile& file : files) action.add_file(file);
    action.set_summary_property(std::string(kIngestIdProperty), ids);
    if (auto applied = action.apply(); !applied) {
      return base::failf("build append action: {:#}", applied.error());
    }

    CommitCheckedCatalog checked(catalog, current);
    auto committed = transaction.commit(checked);
    if (committed) return AppendResult{std::move(*committed), batch->num_rows()};
    if (!iceberg::has_kind(committed.error(), iceberg::ErrorKind::CatalogCommitConflicts)) {
      return base::failf("commit snapshot: {:#}", committed.error());
    }

    // Another writer moved the table: its commit may hold these very ids.
    current = VELUN_TRY(refresh_table(catalog, current));
    switch (check_ids(current.meta(), ingest_ids)) {
      case IdCheck::All:
        base::write_stderr_line(
            fmt::format("skip {}: every payload was already ingested after commit conflict", name));
        return AppendResult{std::move(current), 0};
      case IdCheck::Some:
        return std::unexpected(partial_skip_error(" after commit conflict"));
      case IdCheck::None:
        break;
    }
    if (attempt + 1 >= kMaxCommitAttempts) return base::failf("commit snapshot: {:#}", committed.error());
  }
}

// ---------------------------------------------------------------------------
// CommitCheckedCatalog

std::string CommitCheckedCatalog::debug_string() const {
  return fmt::format("CommitCheckedCatalog {{ inner: {}, table: {} }}", inner().debug_string(), table_.debug_string());
}

base::Result<iceberg::Table> CommitCheckedCatalog::load_table(const iceberg::TableIdentifier& id) {
  if (id == table_.identifier) return table_;
  return inner().load_table(id);
}

}  // namespace velun
