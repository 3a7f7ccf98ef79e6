// A receiver on a real loopback socket and a raw client that sees the bytes
// exactly as the receiver framed them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sink/buffer.h"
#include "sink/receiver.h"

namespace sink::testing {

class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A failed connect does not throw; callers check connected(). If socket() failed, fd_ is -1,
    // connect fails too, and connected_ stays false.
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE, which
      // would kill the test process. A partial send loops on the remaining bytes.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // An error or a zero-byte send gives false, and the bytes already sent stay sent.
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `count` bytes arrived, the peer closed, or `timeout` passed.
  std::string read(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
      // A deadline stop leaves closed_ unset, so a short result with closed() false means time ran
      // out rather than the peer closing.
      if (!wait_readable(deadline)) break;
      char buffer[65536];
      // Asks for no more than the bytes still wanted, so nothing past `count` is consumed. For
      // example, with count 10 and 7 bytes already read, it asks for 3.
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
      // Zero is an orderly close. A negative recv error is recorded as closed as well.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  // Everything up to the peer's close.
  std::string read_to_close(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Reading SIZE_MAX bytes is never reached, so the loop ends only on close or at the deadline.
    return read(SIZE_MAX, timeout);
  }

  // True once the peer has closed (after reading what was left).
  bool closed() const { return closed_; }

  int fd() const { return fd_; }

 private:
  bool wait_readable(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed, it returns without polling. The remaining time is truncated to
    // whole milliseconds for poll.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A poll error and a timeout both give false. A hangup also counts as readable, and the recv
    // that follows then marks the client closed.
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// `serve` on its own thread over a fresh loopback listener.
class RunningReceiver {
 public:
  RunningReceiver(std::shared_ptr<Shared> shared, ReceiverTimings timings)
      : shared_(std::move(shared)), stop_(std::make_shared<std::atomic<bool>>(false)) {
    UniqueFd listener = bind_loopback_listener().value();
    const std::string address = local_address(listener.get()).value();
    port_ = static_cast<uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
    // The thread captures `this`, so the object must stay put while it runs. result_ is written by
    // the thread and is meaningful only after stop() has joined.
    thread_ = std::thread([this, listener = std::move(listener), timings]() mutable {
      result_ = serve(std::move(listener), shared_, stop_, timings);
    });
  }
  ~RunningReceiver() { stop(); }

  // Sets the flag and then joins. A second call does nothing because the thread is no longer
  // joinable, and the destructor relies on this so the thread never outlives shared_ or result_.
  void stop() {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

  uint16_t port() const { return port_; }
  Shared& shared() { return *shared_; }
  const base::Status& result() const { return result_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<std::atomic<bool>> stop_;
  uint16_t port_ = 0;
  base::Status result_;
  std::thread thread_;
};

}  // namespace sink::testing
