// Thread handles that report how their body ended and can be joined with a
// timeout: the sink's threads are joined within its shutdown timeout and
// detached when they do not stop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"

namespace sink {

class ThreadHandle {
 public:
  // Runs `body` on a new thread whose OS name is the first 15 bytes of
  // `name` (none when empty). The body returning false, or throwing, is a
  // failed end.
  static base::Result<ThreadHandle> spawn(std::string name, std::move_only_function<bool()> body);

  ThreadHandle(ThreadHandle&&) = default;
  ThreadHandle& operator=(ThreadHandle&&) = default;
  // A handle dropped unjoined detaches its thread.
  ~ThreadHandle();

  bool finished() const;
  // Waits for the end; true when the body ended normally.
  bool join();
  void detach();

 private:
  struct State {
    std::atomic<bool> finished{false};
    std::atomic<bool> failed{false};
  };
  ThreadHandle(std::thread thread, std::shared_ptr<State> state)
      : thread_(std::move(thread)), state_(std::move(state)) {}

  std::thread thread_;
  std::shared_ptr<State> state_;
};

// Tests every 5 ms until `timeout` whether the thread ended; if so joins it
// and gives whether it ended normally. nullopt leaves it running.
std::optional<bool> join_thread_with_timeout(ThreadHandle& thread, std::chrono::nanoseconds timeout);

}  // namespace sink
