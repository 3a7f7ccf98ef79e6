// The idempotent append: the only writer of table data.
#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <random>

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
#include "src/ingest/worker.h"

namespace velun {

namespace {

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
  return base::Error::with_payload(
      PartlyIngested{}, fmt::format("some payloads were already ingested{}; retry with refreshed filtering", when));
}

// The waits between the commit attempts of one append.
class CommitBackoff {
 public:
  explicit CommitBackoff(const CommitRetry& retry)
      : retry_(retry), end_(retry.clock->now() + retry.budget), next_(retry.first_wait) {
    if (retry.deadline) end_ = std::min(end_, *retry.deadline);
  }

  // Waits before the next attempt; false, at once, when the end has come.
  bool wait() {
    const std::chrono::nanoseconds left = end_ - retry_.clock->now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    const std::chrono::nanoseconds span = std::min(next_, retry_.max_wait);
    next_ = std::min(span * 2, retry_.max_wait);
    thread_local std::minstd_rand random(std::random_device{}());
    std::uniform_int_distribution<int64_t> upper_half(span.count() - span.count() / 2, span.count());
    retry_.clock->sleep_for(std::min(std::chrono::nanoseconds(upper_half(random)), left));
    return true;
  }

 private:
  const CommitRetry& retry_;
  sink::Clock::Instant end_;
  std::chrono::nanoseconds next_;
};

// Writes the batch as one data file per partition value; the files in the
// order they were opened.
base::Result<std::vector<iceberg::DataFile>> write_data_files(const iceberg::Table& table,
                                                              const columnar::RecordBatchPtr& batch,
                                                              iceberg::FileIOPtr io) {
  if (before_encoding_for_testing) before_encoding_for_testing();
  const iceberg::TableMetadata& metadata = table.meta();
  auto arrow = iceberg::schema_to_arrow(metadata.current_schema());
  if (!arrow) return base::failf("iceberg->arrow schema: {:#}", arrow.error());
  auto fitted = VELUN_TRY(reorder_batch(batch, *arrow));

  auto locations = iceberg::LocationProvider::make(metadata);
  if (!locations) return base::failf("location gen: {:#}", locations.error());
  iceberg::DataFileWriterContext context{
      std::move(io),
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

// Data files encoded for `a` are the files `b` would get: same table, schema,
// spec, format and locations.
bool same_write_target(const iceberg::TableMetadata& a, const iceberg::TableMetadata& b) {
  return &a == &b || (a.table_uuid == b.table_uuid && a.format_version == b.format_version &&
                      a.location == b.location && a.current_schema_id == b.current_schema_id &&
                      a.default_spec_id == b.default_spec_id && a.properties == b.properties);
}

// The uploads of data files encoded before the refresh answered: the first
// waits for `open`, and none goes ahead unless it said yes.
class GatedFileIO final : public iceberg::FileIO {
 public:
  GatedFileIO(iceberg::FileIOPtr io, std::function<bool()> open) : io_(std::move(io)), open_(std::move(open)) {}

  base::Result<std::string> read_file(const std::string& location) override { return io_->read_file(location); }
  base::Result<std::string> read_range(const std::string& location, int64_t offset, int64_t length) override {
    return io_->read_range(location, offset, length);
  }
  base::Result<int64_t> file_size(const std::string& location) override { return io_->file_size(location); }
  base::Status delete_file(const std::string& location) override { return io_->delete_file(location); }
  base::Status write_file(const std::string& location, std::string_view content) override {
    if (!opened_) opened_ = open_();
    if (!*opened_) return base::fail("the refreshed table is written differently");
    return io_->write_file(location, content);
  }

  bool opened() const { return opened_.value_or(false); }

 private:
  iceberg::FileIOPtr io_;
  std::function<bool()> open_;
  std::optional<bool> opened_;
};

// Waits, as it goes out of scope, for a future nobody took the result of.
template <class T>
class AwaitOnExit {
 public:
  explicit AwaitOnExit(std::future<T>& future) : future_(future) {}
  AwaitOnExit(const AwaitOnExit&) = delete;
  AwaitOnExit& operator=(const AwaitOnExit&) = delete;
  ~AwaitOnExit() {
    if (future_.valid()) future_.wait();
  }

 private:
  std::future<T>& future_;
};

}  // namespace

std::function<void()> before_encoding_for_testing;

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
                                  std::span<const std::string> ingest_ids, const CommitRetry& retry) {
  if (batch->num_rows() == 0) return AppendResult{std::move(table), 0};
  if (ingest_ids.empty()) return base::fail("append needs at least one ingest id");

  // The data files are encoded for the table as this process last saw it
  // while the refresh is in flight; they are uploaded only once the refresh
  // shows the same table with none of these ids, and encoded again otherwise.
  thread_local Worker refresher;
  std::future<base::Result<iceberg::Table>> refreshing =
      refresher.submit([&catalog, &table] { return refresh_table(catalog, table); });
  // The refresh borrows `catalog` and `table`: however this call ends, an
  // encoder that throws included, it ends only once the refresh is over.
  const AwaitOnExit refresh_over(refreshing);
  std::optional<base::Result<iceberg::Table>> refreshed;
  const auto await_refresh = [&]() -> const base::Result<iceberg::Table>& {
    if (!refreshed) refreshed = refreshing.get();
    return *refreshed;
  };
  // Of the refreshed table, looked at once: it reads every snapshot's summary.
  std::optional<IdCheck> refreshed_ids;
  const auto ids_in_refreshed = [&](const iceberg::Table& fresh) {
    if (!refreshed_ids) refreshed_ids = check_ids(fresh.meta(), ingest_ids);
    return *refreshed_ids;
  };
  auto gate = std::make_shared<GatedFileIO>(table.io, [&] {
    const base::Result<iceberg::Table>& fresh = await_refresh();
    return fresh && ids_in_refreshed(*fresh) == IdCheck::None && same_write_target(table.meta(), fresh->meta());
  });
  base::Result<std::vector<iceberg::DataFile>> early = write_data_files(table, batch, gate);
  await_refresh();

  iceberg::Table current = VELUN_TRY(std::move(*refreshed));
  const std::string name = current.identifier.to_string();
  switch (ids_in_refreshed(current)) {
    case IdCheck::All:
      base::write_stderr_line(fmt::format("skip {}: every payload was already ingested", name));
      return AppendResult{std::move(current), 0};
    case IdCheck::Some:
      return std::unexpected(partial_skip_error(""));
    case IdCheck::None:
      break;
  }

  if (!gate->opened() && !same_write_target(table.meta(), current.meta())) {
    early = write_data_files(current, batch, current.io);
  }
  if (!early) return std::unexpected(std::move(early).error());
  const std::vector<iceberg::DataFile> files = std::move(*early);
  const std::string ids = join_ids(ingest_ids);

  CommitBackoff backoff(retry);
  for (;;) {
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
    const bool again = backoff.wait();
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
    if (!again) return base::failf("commit snapshot: {:#}", committed.error());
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
