// The byte stream a receiver worker reads requests from and writes replies
// to: a connected socket in the sink, memory in the fuzz target.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace sink {

// An owned file descriptor, closed when the value goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct ReadResult {
  enum class Kind { Data, Closed, TimedOut, Failed };
  Kind kind;
  size_t size = 0;  // bytes read, for Data
  int error = 0;    // errno, for Failed
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads what is available into `into`, waiting at most `timeout` (not at
  // all for zero). Interrupted reads are repeated.
  virtual ReadResult read(std::span<uint8_t> into, std::chrono::microseconds timeout) = 0;
  // Writes all bytes; false on an error or a write of zero bytes.
  virtual bool write_all(std::string_view bytes) = 0;
};

// A connected socket. Receive time-outs are set through SO_RCVTIMEO, and set
// again only when they change.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ReadResult read(std::span<uint8_t> into, std::chrono::microseconds timeout) override;
  bool write_all(std::string_view bytes) override;

 private:
  int fd_;
  std::chrono::microseconds receive_timeout_{-1};
};

}  // namespace sink
