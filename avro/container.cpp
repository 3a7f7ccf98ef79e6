#include "avro/container.h"

#include <cstring>
#include <limits>
#include <random>
#include <set>

#include <zlib.h>

#include "avro/encoding.h"
#include "avro/encoding_internal.h"
#include "base/text.h"

namespace avro {

namespace {

using internal::read_bytes;
using internal::read_long;
using internal::write_bytes;
using internal::write_long;

constexpr std::string_view kMagic("Obj\x01", 4);
constexpr std::string_view kSchemaKey = "avro.schema";
constexpr std::string_view kCodecKey = "avro.codec";

const std::string* find_metadata(const Metadata& metadata, std::string_view key) {
  for (const auto& [k, v] : metadata) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Seeded once per thread: a random_device per file costs more than the file's
// other header fields together.
SyncMarker random_sync_marker() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  SyncMarker marker;
  for (size_t i = 0; i < marker.size(); i += 8) {
    uint64_t word = engine();
    std::memcpy(marker.data() + i, &word, 8);
  }
  return marker;
}

std::string_view marker_view(const SyncMarker& marker) {
  return std::string_view(reinterpret_cast<const char*>(marker.data()), marker.size());
}

// Raw deflate (no zlib header or checksum), as the Avro "deflate" codec
// requires. One stream per thread and level, reset between blocks: a reset
// stream writes the same bytes as a new one without allocating its window
// and tables again.
class Deflater {
 public:
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }

  // Appends the compressed `data`, behind its length, to `out`.
  base::Status compress_bytes(std::string_view data, int level, std::string& out) {
    if (data.size() > std::numeric_limits<uInt>::max() / 2) {
      return base::failf("deflate: a block of {} bytes is too large", data.size());
    }
    VELUN_TRY(start(level));
    const size_t bound = deflateBound(&stream_, static_cast<uLong>(data.size()));
    int result = Z_OK;
    scratch_.resize_and_overwrite(bound, [&](char* p, size_t n) {
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      stream_.avail_in = static_cast<uInt>(data.size());
      stream_.next_out = reinterpret_cast<Bytef*>(p);
      stream_.avail_out = static_cast<uInt>(n);
      result = deflate(&stream_, Z_FINISH);
      return static_cast<size_t>(stream_.total_out);
    });
    if (result != Z_STREAM_END) {
      deflateEnd(&stream_);
      ready_ = false;
      return base::failf("deflate: compression failed ({})", result);
    }
    write_bytes(scratch_, out);
    if (scratch_.capacity() > kKeptScratchBytes) std::string().swap(scratch_);
    return {};
  }

 private:
  base::Status start(int level) {
    if (ready_ && level == level_ && deflateReset(&stream_) == Z_OK) return {};
    if (ready_) deflateEnd(&stream_);
    ready_ = false;
    stream_ = z_stream{};
    if (deflateInit2(&stream_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return base::fail("deflate: cannot start the compressor");
    }
    ready_ = true;
    level_ = level;
    return {};
  }

  // Blocks are 1 MiB by default; the room of a larger one is not kept.
  static constexpr size_t kKeptScratchBytes = 4 << 20;

  z_stream stream_{};
  bool ready_ = false;
  int level_ = 0;
  std::string scratch_;  // the compressed block, before its length is known
};

Deflater& thread_deflater() {
  thread_local Deflater deflater;
  return deflater;
}

base::Result<std::string> inflate_raw(std::string_view data, size_t max_size) {
  if (data.size() > std::numeric_limits<uInt>::max()) return base::failf("deflate: a block of {} bytes is too large", data.size());
  max_size = std::min<size_t>(max_size, std::numeric_limits<uInt>::max());
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return base::fail("deflate: cannot start the decompressor");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    if (out.size() >= max_size) {
      inflateEnd(&stream);
      return base::failf("deflate: data inflates past {} bytes", max_size);
    }
    size_t done = out.size();
    size_t grow = std::min<size_t>(std::max<size_t>(data.size() * 4, 1 << 16), max_size - done);
    out.resize(done + grow);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + done);
    stream.avail_out = static_cast<uInt>(grow);
    result = inflate(&stream, Z_NO_FLUSH);
    out.resize(done + (grow - stream.avail_out));
    if (result == Z_BUF_ERROR && stream.avail_in == 0) result = Z_DATA_ERROR;  // input ended early
    if (result != Z_OK && result != Z_STREAM_END) {
      inflateEnd(&stream);
      return base::fail(result == Z_DATA_ERROR && stream.avail_in == 0 ? "deflate: truncated data"
                                                                        : "deflate: corrupt data");
    }
  }
  // Bytes after the end of the stream are ignored: python3-avro, for one,
  // leaves three bytes of a zlib checksum there.
  inflateEnd(&stream);
  return out;
}

}  // namespace

std::string_view codec_name(Codec codec) { return codec == Codec::kDeflate ? "deflate" : "null"; }

// ---------------------------------------------------------------- writer

class ContainerWriter::Impl {
 public:
  Impl(Schema schema, ContainerWriterOptions options) : schema_(std::move(schema)), options_(std::move(options)) {
    status_ = write_header();
  }

  base::Status append(const Value& record) {
    VELUN_TRY(status_);
    size_t before = block_.size();
    auto encoded = encode(schema_, record, block_);
    if (!encoded) {
      block_.resize(before);
      status_ = base::fail(std::move(encoded).error().context(fmt::format("record {}", record_count_)));
      return status_;
    }
    return appended();
  }

  base::Status append_encoded(std::string_view record) {
    VELUN_TRY(status_);
    block_.append(record);
    return appended();
  }

  base::Result<std::string> finish() {
    VELUN_TRY(status_);
    status_ = flush();
    VELUN_TRY(status_);
    status_ = base::fail("the writer has finished");
    return std::move(out_);
  }

  void abandon() {
    out_.clear();
    block_.clear();
    status_ = base::fail("the writer was abandoned");
  }

  base::Status status() const { return status_; }
  int64_t record_count() const { return record_count_; }

 private:
  base::Status write_header() {
    for (const auto& [key, value] : options_.metadata) {
      if (key.starts_with("avro.")) return base::failf("metadata key {} is reserved", base::quote(key));
    }
    for (size_t i = 0; i < options_.metadata.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (options_.metadata[i].first == options_.metadata[j].first) {
          return base::failf("metadata key {} appears twice", base::quote(options_.metadata[i].first));
        }
      }
    }
    if (options_.block_records == 0 || options_.block_bytes == 0) return base::fail("block limits must be positive");
    sync_ = options_.sync_marker ? *options_.sync_marker : random_sync_marker();
    out_.append(kMagic);
    write_long(static_cast<int64_t>(options_.metadata.size() + 2), out_);
    write_bytes(kSchemaKey, out_);
    write_bytes(schema_.to_string(), out_);
    write_bytes(kCodecKey, out_);
    write_bytes(codec_name(options_.codec), out_);
    for (const auto& [key, value] : options_.metadata) {
      write_bytes(key, out_);
      write_bytes(value, out_);
    }
    write_long(0, out_);
    out_.append(marker_view(sync_));
    return {};
  }

  base::Status appended() {
    ++record_count_;
    ++block_records_;
    if (block_records_ >= options_.block_records || block_.size() >= options_.block_bytes) {
      status_ = flush();
    }
    return status_;
  }

  base::Status flush() {
    if (block_records_ == 0) return {};
    write_long(static_cast<int64_t>(block_records_), out_);
    if (options_.codec == Codec::kDeflate) {
      VELUN_TRY(thread_deflater().compress_bytes(block_, options_.deflate_level, out_));
    } else {
      write_bytes(block_, out_);
    }
    out_.append(marker_view(sync_));
    block_.clear();
    block_records_ = 0;
    return {};
  }

  Schema schema_;
  ContainerWriterOptions options_;
  SyncMarker sync_{};
  std::string out_;
  std::string block_;  // encoded records not yet written
  size_t block_records_ = 0;
  int64_t record_count_ = 0;
  base::Status status_;
};

ContainerWriter::ContainerWriter(Schema schema, ContainerWriterOptions options)
    : impl_(std::make_unique<Impl>(std::move(schema), std::move(options))) {}
ContainerWriter::~ContainerWriter() = default;
ContainerWriter::ContainerWriter(ContainerWriter&&) noexcept = default;
ContainerWriter& ContainerWriter::operator=(ContainerWriter&&) noexcept = default;

base::Status ContainerWriter::append(const Value& record) { return impl_->append(record); }
base::Status ContainerWriter::append_encoded(std::string_view record) { return impl_->append_encoded(record); }
base::Result<std::string> ContainerWriter::finish() { return impl_->finish(); }
void ContainerWriter::abandon() { impl_->abandon(); }
base::Status ContainerWriter::status() const { return impl_->status(); }
int64_t ContainerWriter::record_count() const { return impl_->record_count(); }

// ---------------------------------------------------------------- reader

class ContainerReader::Impl {
 public:
  Impl(std::string bytes, ContainerReaderOptions options, Schema schema)
      : bytes_(std::move(bytes)), options_(options), schema_(std::move(schema)) {}

  static base::Result<std::unique_ptr<Impl>> open(std::string bytes, ContainerReaderOptions options) {
    std::string_view input(bytes);
    if (!input.starts_with(kMagic)) return base::fail("not an Avro container file (bad magic)");
    input.remove_prefix(kMagic.size());
    Metadata metadata = VELUN_TRY_CTX("header metadata", read_metadata(input));
    if (input.size() < 16) return base::fail("truncated header: no sync marker");
    SyncMarker sync;
    std::memcpy(sync.data(), input.data(), sync.size());
    input.remove_prefix(sync.size());

    const std::string* schema_text = find_metadata(metadata, kSchemaKey);
    if (schema_text == nullptr) return base::fail("header has no \"avro.schema\"");
    Schema schema = VELUN_TRY_CTX("header schema", Schema::parse(*schema_text));
    Codec codec = Codec::kNull;
    if (const std::string* name = find_metadata(metadata, kCodecKey)) {
      if (*name == "deflate") {
        codec = Codec::kDeflate;
      } else if (*name != "null") {
        return base::failf("unsupported codec {}", base::quote(*name));
      }
    }
    size_t header_size = bytes.size() - input.size();
    auto impl = std::make_unique<Impl>(std::move(bytes), options, std::move(schema));
    impl->metadata_ = std::move(metadata);
    impl->sync_ = sync;
    impl->codec_ = codec;
    impl->position_ = header_size;
    return impl;
  }

  base::Result<std::optional<Value>> next() {
    VELUN_TRY(status_);
    auto record = read_record();
    if (!record) status_ = base::fail(record.error());
    return record;
  }

  const Schema& schema() const { return schema_; }
  Codec codec() const { return codec_; }
  const SyncMarker& sync_marker() const { return sync_; }
  const Metadata& metadata() const { return metadata_; }

 private:
  static base::Result<Metadata> read_metadata(std::string_view& input) {
    Metadata metadata;
    std::set<std::string, std::less<>> keys;
    while (true) {
      int64_t count = VELUN_TRY(read_long(input));
      if (count == 0) return metadata;
      if (count < 0) {
        if (count == std::numeric_limits<int64_t>::min()) return base::fail("block count out of range");
        count = -count;
        VELUN_TRY(read_long(input));  // the block's byte size, not needed
      }
      // Each entry takes at least two bytes (two empty lengths).
      if (static_cast<uint64_t>(count) > input.size() / 2) {
        return base::failf("{} entries run past the end of the file", count);
      }
      for (int64_t i = 0; i < count; ++i) {
        std::string key(VELUN_TRY(read_bytes(input)));
        std::string value(VELUN_TRY(read_bytes(input)));
        if (!keys.insert(key).second) return base::failf("key {} appears twice", base::quote(key));
        metadata.emplace_back(std::move(key), std::move(value));
      }
    }
  }

  base::Result<std::optional<Value>> read_record() {
    while (records_left_ == 0) {
      if (block_index_ > 0 && !block_data_.empty()) {
        return base::failf("block {}: {} bytes left after its records", block_index_ - 1, block_data_.size());
      }
      if (position_ == bytes_.size()) return std::optional<Value>();
      VELUN_TRY_CTX(fmt::format("block {}", block_index_), read_block());
      ++block_index_;
    }
    --records_left_;
    auto record = internal::decode(schema_.root(), block_data_, budget_);
    if (!record) {
      return base::fail(std::move(record).error().context(
          fmt::format("block {}: record {}", block_index_ - 1, block_records_ - records_left_ - 1)));
    }
    return std::optional<Value>(std::move(*record));
  }

  base::Status read_block() {
    std::string_view input = std::string_view(bytes_).substr(position_);
    int64_t count = VELUN_TRY_CTX("record count", read_long(input));
    int64_t size = VELUN_TRY_CTX("byte size", read_long(input));
    if (count < 0) return base::failf("negative record count {}", count);
    if (size < 0) return base::failf("negative byte size {}", size);
    if (static_cast<uint64_t>(size) > input.size()) {
      return base::failf("{} bytes run past the end of the file ({} bytes left)", size, input.size());
    }
    if (static_cast<uint64_t>(size) > options_.max_block_bytes) {
      return base::failf("{} bytes exceed the limit of {}", size, options_.max_block_bytes);
    }
    std::string_view data = input.substr(0, static_cast<size_t>(size));
    input.remove_prefix(data.size());
    if (input.size() < 16) return base::fail("truncated: no sync marker");
    if (input.substr(0, 16) != marker_view(sync_)) return base::fail("sync marker does not match the header's");
    input.remove_prefix(16);
    position_ = bytes_.size() - input.size();

    if (codec_ == Codec::kDeflate) {
      inflated_ = VELUN_TRY(inflate_raw(data, options_.max_block_bytes));
      data = inflated_;
    }
    size_t min_size = schema_.root().min_encoded_size;
    if (min_size > 0 && static_cast<uint64_t>(count) > data.size() / min_size) {
      return base::failf("{} records cannot fit in {} bytes", count, data.size());
    }
    block_data_ = data;
    block_records_ = count;
    records_left_ = count;
    budget_ = internal::budget_for(data.size());
    return {};
  }

  std::string bytes_;
  ContainerReaderOptions options_;
  Schema schema_;
  Metadata metadata_;
  SyncMarker sync_{};
  Codec codec_ = Codec::kNull;

  size_t position_ = 0;        // the next block's offset in bytes_
  size_t block_index_ = 0;     // blocks read so far
  std::string inflated_;       // the current block's data, for deflate
  std::string_view block_data_;  // undecoded data of the current block
  int64_t block_records_ = 0;
  int64_t records_left_ = 0;
  internal::DecodeBudget budget_;
  base::Status status_;
};

ContainerReader::ContainerReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContainerReader::~ContainerReader() = default;
ContainerReader::ContainerReader(ContainerReader&&) noexcept = default;
ContainerReader& ContainerReader::operator=(ContainerReader&&) noexcept = default;

base::Result<ContainerReader> ContainerReader::open(std::string bytes, ContainerReaderOptions options) {
  return ContainerReader(VELUN_TRY(Impl::open(std::move(bytes), options)));
}

const Schema& ContainerReader::schema() const { return impl_->schema(); }
Codec ContainerReader::codec() const { return impl_->codec(); }
const SyncMarker& ContainerReader::sync_marker() const { return impl_->sync_marker(); }
const Metadata& ContainerReader::metadata() const { return impl_->metadata(); }

const std::string* ContainerReader::metadata_value(std::string_view key) const {
  return find_metadata(impl_->metadata(), key);
}

base::Result<std::optional<Value>> ContainerReader::next() { return impl_->next(); }

base::Result<std::vector<Value>> ContainerReader::read_all() {
  std::vector<Value> records;
  while (true) {
    std::optional<Value> record = VELUN_TRY(next());
    if (!record) return records;
    records.push_back(std::move(*record));
  }
}

}  // namespace avro
