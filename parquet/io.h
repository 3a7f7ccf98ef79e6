// The byte seams of the reader and the writer: a file read by ranges (an S3
// object read with ranged GETs, a local file, a string) and an output that
// takes appended bytes (a whole object uploaded at the end, a string).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace parquet {

class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  virtual base::Result<int64_t> size() = 0;
  // Exactly `length` bytes at `offset`; a range past the end fails.
  virtual base::Result<std::string> read_at(int64_t offset, int64_t length) = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual base::Status append(std::string_view bytes) = 0;
  // Bytes appended so far.
  virtual int64_t position() const = 0;
  // A hint that `bytes` more are about to be appended.
  virtual void reserve(int64_t bytes) { (void)bytes; }
};

// A file held in memory.
class BufferFile final : public RandomAccessFile {
 public:
  explicit BufferFile(std::string data) : data_(std::move(data)) {}
  base::Result<int64_t> size() override { return static_cast<int64_t>(data_.size()); }
  base::Result<std::string> read_at(int64_t offset, int64_t length) override;
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// A local file, opened once.
class LocalFile final : public RandomAccessFile {
 public:
  static base::Result<std::unique_ptr<LocalFile>> open(const std::string& path);
  ~LocalFile() override;
  base::Result<int64_t> size() override;
  base::Result<std::string> read_at(int64_t offset, int64_t length) override;

 private:
  LocalFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// Appends to a string.
class StringOutput final : public OutputStream {
 public:
  base::Status append(std::string_view bytes) override {
    data_.append(bytes);
    return {};
  }
  int64_t position() const override { return static_cast<int64_t>(data_.size()); }
  // Grows at least geometrically, so that hints for many row groups stay linear.
  void reserve(int64_t bytes) override {
    const size_t wanted = data_.size() + static_cast<size_t>(bytes);
    if (wanted > data_.capacity()) data_.reserve(std::max(wanted, 2 * data_.capacity()));
  }
  const std::string& data() const { return data_; }
  std::string release() { return std::move(data_); }

 private:
  std::string data_;
};

}  // namespace parquet
