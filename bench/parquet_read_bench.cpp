// One large data file read the two ways a scan can: each row group whole
// (`read_row_group`, as scans did before) or in batches that fetch pages on
// demand (`read_row_group_batches`, as scans do now). For the first 10 rows
// (what `query --limit 10` needs) it shows the peak RSS, the bytes fetched and
// the number of reads; for all rows, the rate.
//
// The file is synthetic but shaped like a day of spans from one large OTLP
// file: 150,000 rows in one row group, the spans' columns and maps, and
// three columns of text that compresses about as well as prompts do, so
// that the file is ~130 MB. Every read runs in a child process of its own,
// so that its peak RSS is its alone; "open only" is a child that reads just
// the footer, the floor under every other figure.
//
//   parquet_read_bench [--rows=N] [--repeat=N] [--batch-rows=N] [--first-read=BYTES] [--max-read=BYTES]
//                      [--file=PATH]
//
// --file reads that Parquet file instead of writing one (a data file of a
// table, for instance).
// The batch options default to those a scan uses.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "columnar/builder.h"
#include "parquet/io.h"
#include "parquet/reader.h"
#include "parquet/sample_data.h"
#include "parquet/writer.h"

namespace {

// A local file that counts its reads.
class CountingFile final : public parquet::RandomAccessFile {
 public:
  explicit CountingFile(std::unique_ptr<parquet::LocalFile> file) : file_(std::move(file)) {}
  base::Result<int64_t> size() override { return file_->size(); }
  base::Result<std::string> read_at(int64_t offset, int64_t length) override {
    ++reads;
    bytes += length;
    return file_->read_at(offset, length);
  }
  int64_t reads = 0, bytes = 0;

 private:
  std::unique_ptr<parquet::LocalFile> file_;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "parquet_read_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(base::Result<T> result, const char* what) {
  if (!result) die(fmt::format("{}: {:#}", what, result.error()));
  return std::move(*result);
}

// The span rows beside three text columns of letters drawn from a skewed
// alphabet (about 4.7 bits a letter after zstd level 1).
columnar::RecordBatchPtr wide_spans(int64_t rows) {
  auto spans = parquet::sample::span_batch(rows, 42);
  std::vector<columnar::FieldPtr> fields = spans->schema()->fields();
  std::vector<columnar::ArrayPtr> columns;
  for (int i = 0; i < spans->num_columns(); ++i) columns.push_back(spans->column(i));
  uint64_t state = 7;
  const char* names[] = {"input_text", "output_text", "tool_text"};
  for (int c = 0; c < 3; ++c) {
    columnar::StringBuilder text;
    std::string value;
    for (int64_t r = 0; r < rows; ++r) {
      value.clear();
      const int length = 400 + static_cast<int>(state % 400);
      for (int k = 0; k < length; ++k) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        const uint64_t v = state >> 59;  // 0..31: the first letters twice as likely
        value.push_back(static_cast<char>('a' + (v < 26 ? v : v - 26)));
      }
      text.append(value);
    }
    fields.push_back(columnar::field(names[c], columnar::utf8(), true, parquet::sample::id(100 + c)));
    columns.push_back(must(text.finish(), "text column"));
  }
  return must(columnar::RecordBatch::make(columnar::schema(std::move(fields)), std::move(columns)), "batch");
}

void write_file(const std::string& path, int64_t rows) {
  const auto batch = wide_spans(rows);
  parquet::WriterProperties props;
  props.row_group_size = int64_t{1} << 40;  // one row group, however large
  props.max_row_group_rows = rows;
  parquet::StringOutput out;
  auto writer = must(parquet::FileWriter::open(batch->schema(), props, out), "open writer");
  if (!writer->write(*batch) || !writer->finish()) die("write");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(out.data().data(), 1, out.data().size(), f) != out.data().size() || std::fclose(f) != 0)
    die("write " + path);
}

struct Figures {
  int64_t rows = 0, reads = 0, bytes = 0;
  double seconds = 0;
  long max_rss_kib = 0;
};

// Runs `body` in a child; its figures come back through a pipe, its peak RSS from wait4.
Figures in_child(const std::function<Figures()>& body) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  const pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    close(fds[0]);
    const Figures figures = body();
    if (write(fds[1], &figures, sizeof figures) != sizeof figures) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  Figures figures;
  const bool got = read(fds[0], &figures, sizeof figures) == sizeof figures;
  close(fds[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !got) die("child failed");
  figures.max_rss_kib = usage.ru_maxrss;
  return figures;
}

enum class Way { OpenOnly, Whole, Batches };

parquet::BatchOptions batch_options;

// Reads up to `limit` rows (all when negative) the given way.
Figures read_rows(const std::string& path, Way way, int64_t limit) {
  auto file = std::make_shared<CountingFile>(must(parquet::LocalFile::open(path), "open"));
  const auto start = std::chrono::steady_clock::now();
  auto reader = must(parquet::FileReader::open(file), "open reader");
  Figures figures;
  for (int rg = 0; rg < reader->num_row_groups() && way != Way::OpenOnly; ++rg) {
    if (limit >= 0 && figures.rows >= limit) break;
    if (way == Way::Whole) {
      figures.rows += must(reader->read_row_group(rg), "read row group")->num_rows();
      continue;
    }
    auto batches = must(reader->read_row_group_batches(rg, reader->schema(), batch_options), "read batches");
    while (limit < 0 || figures.rows < limit) {
      auto batch = must(batches->next(), "next batch");
      if (!batch) break;
      figures.rows += batch->num_rows();
    }
  }
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.reads = file->reads;
  figures.bytes = file->bytes;
  return figures;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string::npos) die("usage: see the head of parquet_read_bench.cpp");
    flags[arg.substr(2, eq - 2)] = arg.substr(eq + 1);
  }
  const int64_t rows = flags.contains("rows") ? std::stoll(flags["rows"]) : 150000;
  const int repeat = flags.contains("repeat") ? std::stoi(flags["repeat"]) : 3;
  if (flags.contains("batch-rows")) batch_options.batch_rows = std::stoll(flags["batch-rows"]);
  if (flags.contains("first-read")) batch_options.first_read_bytes = std::stoll(flags["first-read"]);
  if (flags.contains("max-read")) batch_options.max_read_bytes = std::stoll(flags["max-read"]);
  fmt::print("batches of {} rows, ranges of {} to {} bytes\n", batch_options.batch_rows, batch_options.first_read_bytes,
             batch_options.max_read_bytes);

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("velun-parquet-read-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  const std::string path = flags.contains("file") ? flags["file"] : (dir / "spans.parquet").string();
  // Written by a child, so that none of its memory is in the readers' RSS.
  if (!flags.contains("file")) {
    in_child([&] {
      write_file(path, rows);
      return Figures{};
    });
  }
  {
    auto reader = must(parquet::FileReader::open(must(parquet::LocalFile::open(path), "open")), "open reader");
    fmt::print("file: {} rows, {} row group(s), {} column chunks, {:.1f} MB\n", reader->num_rows(),
               reader->num_row_groups(), reader->metadata().row_groups[0].columns.size(),
               static_cast<double>(std::filesystem::file_size(path)) / 1e6);
  }

  const Figures floor = in_child([&] { return read_rows(path, Way::OpenOnly, 0); });
  fmt::print("\nfirst 10 rows      peak RSS MiB   fetched MB   reads      ms\n");
  auto show_limited = [&](const char* name, const Figures& f) {
    fmt::print("{:<18} {:>12.1f} {:>12.2f} {:>7} {:>7.1f}\n", name, static_cast<double>(f.max_rss_kib) / 1024,
               static_cast<double>(f.bytes) / 1e6, f.reads, f.seconds * 1e3);
  };
  show_limited("open only", floor);
  const Figures whole10 = in_child([&] { return read_rows(path, Way::Whole, 10); });
  const Figures batches10 = in_child([&] { return read_rows(path, Way::Batches, 10); });
  show_limited("row group whole", whole10);
  show_limited("batches", batches10);
  fmt::print("batches / whole: peak RSS x{:.3f} ({:.3f} above the floor), bytes fetched x{:.4f}\n",
             static_cast<double>(batches10.max_rss_kib) / static_cast<double>(whole10.max_rss_kib),
             static_cast<double>(batches10.max_rss_kib - floor.max_rss_kib) /
                 static_cast<double>(whole10.max_rss_kib - floor.max_rss_kib),
             static_cast<double>(batches10.bytes) / static_cast<double>(whole10.bytes));

  // Interleaved, so that the load of a shared machine falls alike on both.
  std::vector<double> whole_s, batches_s;
  Figures whole_all, batches_all;
  for (int i = 0; i < repeat; ++i) {
    whole_all = in_child([&] { return read_rows(path, Way::Whole, -1); });
    batches_all = in_child([&] { return read_rows(path, Way::Batches, -1); });
    whole_s.push_back(whole_all.seconds);
    batches_s.push_back(batches_all.seconds);
  }
  const double file_mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  fmt::print("\nall rows (median of {})  rows/s   file MB/s  peak RSS MiB  reads\n", repeat);
  auto show_all = [&](const char* name, const Figures& f, double s) {
    fmt::print("{:<22} {:>9.0f} {:>10.1f} {:>13.1f} {:>6}\n", name, static_cast<double>(f.rows) / s, file_mb / s,
               static_cast<double>(f.max_rss_kib) / 1024, f.reads);
  };
  show_all("row group whole", whole_all, median(whole_s));
  show_all("batches", batches_all, median(batches_s));
  fmt::print("batches / whole: rate x{:.3f}\n", median(whole_s) / median(batches_s));
  std::filesystem::remove_all(dir);
  return 0;
}
