// Avro object container files (Avro 1.11, "Object Container
// Files"). Layout:
//
//   header: "Obj" 0x01
//           metadata  map<bytes>: "avro.schema" (schema JSON), "avro.codec"
//                     ("null" | "deflate"; absent means null), user entries
//           sync      16 bytes
//   block*: count     long, records in the block
//           size      long, bytes of the (compressed) data
//           data      the records' binary encodings, compressed by the codec
//                     (deflate: raw RFC 1951, no zlib header)
//           sync      the header's 16 bytes again
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "avro/schema.h"
#include "avro/value.h"
#include "base/error.h"

namespace avro {

enum class Codec { kNull, kDeflate };

std::string_view codec_name(Codec codec);

using SyncMarker = std::array<uint8_t, 16>;
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct ContainerWriterOptions {
  Codec codec = Codec::kDeflate;
  // User metadata, e.g. Iceberg's "schema", "partition-spec", "format-version",
  // "content". Keys starting with "avro." are reserved and refused.
  Metadata metadata;
  // A block is written once it holds this many records or encoded bytes.
  size_t block_records = 10000;
  size_t block_bytes = 1 << 20;
  // zlib level for deflate (-1: zlib's default).
  int deflate_level = -1;
  // Random when unset.
  std::optional<SyncMarker> sync_marker;
};

// Writes a container file into memory. Keeps the first error: after a failed
// append every later append and finish() return it. (A value that does not
// match the schema is such an error.)
class ContainerWriter {
 public:
  explicit ContainerWriter(Schema schema, ContainerWriterOptions options = {});
  ~ContainerWriter();
  ContainerWriter(ContainerWriter&&) noexcept;
  ContainerWriter& operator=(ContainerWriter&&) noexcept;

  base::Status append(const Value& record);
  // One record already in the schema's binary encoding, e.g. by an encoder
  // written for a fixed schema; its bytes are not checked against the schema.
  base::Status append_encoded(std::string_view record);
  // The whole file. REQUIRES: neither finish() nor abandon() was called.
  base::Result<std::string> finish();
  // Drops what was written; later calls fail.
  void abandon();

  // The first error, or success.
  base::Status status() const;
  // Records appended so far.
  int64_t record_count() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

struct ContainerReaderOptions {
  // Largest block data, compressed or after decompression; larger fails.
  size_t max_block_bytes = 64 << 20;
};

// Reads a container file held in memory, with the writer's schema.
class ContainerReader {
 public:
  // Reads the header. Fails on a bad magic, a missing or bad schema, an
  // unknown codec, or a truncated header.
  static base::Result<ContainerReader> open(std::string bytes, ContainerReaderOptions options = {});
  ~ContainerReader();
  ContainerReader(ContainerReader&&) noexcept;
  ContainerReader& operator=(ContainerReader&&) noexcept;

  const Schema& schema() const;
  Codec codec() const;
  const SyncMarker& sync_marker() const;
  // Every metadata entry in file order, "avro.schema" and "avro.codec" included.
  const Metadata& metadata() const;
  // The metadata value of `key`, or nullptr.
  const std::string* metadata_value(std::string_view key) const;

  // The next record; nullopt at the end of the file. A truncated block, a
  // wrong sync marker or a record that does not decode fails, and every later
  // call fails the same way.
  base::Result<std::optional<Value>> next();
  // Every record left.
  base::Result<std::vector<Value>> read_all();

 private:
  class Impl;
  explicit ContainerReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace avro
