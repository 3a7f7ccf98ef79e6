/*
 * Implements the owned descriptor and the socket-backed stream that receiver workers read requests
 * from and write replies to. UniqueFd closes whatever it holds when it is replaced or destroyed.
 * SocketStream maps the outcome of each recv to a ReadResult kind and remembers the last receive
 * timeout it set, so setsockopt is called only when a read asks for a different one.
 */
#include "sink/stream.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace sink {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without the self-check, a self-move would close the descriptor that the object is about to
  // keep.
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ReadResult SocketStream::read(std::span<uint8_t> into, std::chrono::microseconds timeout) {
  // A receive time-out of zero would wait for ever.
  const int flags = timeout.count() == 0 ? MSG_DONTWAIT : 0;
  // If setsockopt fails, the cached value is left unchanged, so the next read with this timeout
  // tries again.
  if (flags == 0 && timeout != receive_timeout_) {
    timeval tv{};
    // The microsecond count is split into seconds and a remainder. For example, 1500000 µs becomes
    // tv_sec 1 and tv_usec 500000.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) receive_timeout_ = timeout;
  }
  for (;;) {
    const ssize_t n = ::recv(fd_, into.data(), into.size(), flags);
    if (n > 0) return {ReadResult::Kind::Data, static_cast<size_t>(n)};
    if (n == 0) return {ReadResult::Kind::Closed};
    if (errno == EINTR) continue;
    // recv fails with EAGAIN or EWOULDBLOCK both when SO_RCVTIMEO expires and when MSG_DONTWAIT
    // finds nothing queued. Both cases are reported as a timeout, not a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadResult::Kind::TimedOut};
    return {ReadResult::Kind::Failed, 0, errno};
  }
}

bool SocketStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE. A
    // partial send leaves the rest in bytes for the next turn of the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace sink
