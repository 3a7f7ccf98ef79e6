// The monotonic clock the buffer and the export thread read, sleep and wait
// on. The system one is the steady clock; tests substitute one whose time
// they control, so that retry windows of minutes pass in microseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace sink {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // Waits on `cv` (with `lock` held by the caller) until notified or until
  // `deadline`; may return early, like any condition wait.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant deadline) = 0;

  // The steady clock, shared by every sink of the process.
  static std::shared_ptr<Clock> system();
};

}  // namespace sink
