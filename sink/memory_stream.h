// A stream over bytes in memory, for tests and the fuzz target: reads hand
// out the input in pieces of the given sizes (repeated in turn; a piece of 0
// is a read that finds nothing before its time-out), then report the peer
// closed; writes are collected.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sink/stream.h"

namespace sink {

class MemoryStream final : public Stream {
 public:
  explicit MemoryStream(std::string input, std::vector<size_t> pieces = {})
      : input_(std::move(input)), pieces_(std::move(pieces)) {}

  ReadResult read(std::span<uint8_t> into, std::chrono::microseconds) override {
    if (pos_ == input_.size()) return {ReadResult::Kind::Closed};
    size_t n = std::min(into.size(), input_.size() - pos_);
    if (!pieces_.empty()) {
      const size_t piece = pieces_[next_piece_++ % pieces_.size()];
      if (piece == 0) return {ReadResult::Kind::TimedOut};
      n = std::min(n, piece);
    }
    std::memcpy(into.data(), input_.data() + pos_, n);
    pos_ += n;
    return {ReadResult::Kind::Data, n};
  }

  bool write_all(std::string_view bytes) override {
    output_.append(bytes);
    return true;
  }

  const std::string& output() const { return output_; }

 private:
  std::string input_;
  std::vector<size_t> pieces_;
  size_t next_piece_ = 0;
  size_t pos_ = 0;
  std::string output_;
};

}  // namespace sink
