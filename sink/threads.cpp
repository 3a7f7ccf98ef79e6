/*
 * Runs thread bodies and records how each one ended in atomic flags that the handle and the thread
 * share. The owner can therefore poll finished() and join only a thread that has already ended.
 * Because the State is held by shared pointer, it stays alive when a detached thread outlives its
 * handle. join_thread_with_timeout polls finished() until the deadline; a thread that does not end
 * is left running for the caller to detach.
 */
#include "sink/threads.h"

#include <pthread.h>

#include <system_error>

namespace sink {

base::Result<ThreadHandle> ThreadHandle::spawn(std::string name, std::move_only_function<bool()> body) {
  auto state = std::make_shared<State>();
  try {
    std::thread thread([state, name = std::move(name), body = std::move(body)]() mutable {
      // Linux limits a thread name to 16 bytes including the terminating NUL, so longer names are
      // cut to 15.
      if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      bool ok = false;
      try {
        ok = body();
      } catch (...) {
        ok = false;
      }
      // The body's captures are released before the end is reported.
      body = nullptr;
      // failed is stored before finished, both with release ordering. An acquire load that sees
      // finished set therefore also sees the final value of failed, which join() relies on.
      state->failed.store(!ok, std::memory_order_release);
      state->finished.store(true, std::memory_order_release);
    });
    return ThreadHandle(std::move(thread), std::move(state));
  } catch (const std::system_error& e) {
    return base::fail(e.what());
  }
}

ThreadHandle::~ThreadHandle() {
  if (thread_.joinable()) thread_.detach();
}

bool ThreadHandle::finished() const { return state_->finished.load(std::memory_order_acquire); }

bool ThreadHandle::join() {
  if (thread_.joinable()) thread_.join();
  return !state_->failed.load(std::memory_order_acquire);
}

void ThreadHandle::detach() {
  if (thread_.joinable()) thread_.detach();
}

std::optional<bool> join_thread_with_timeout(ThreadHandle& thread, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Once finished is set, the body has returned and only the thread's exit remains, so this join
    // does not block for long. Its result is true unless the body returned false or threw.
    if (thread.finished()) return thread.join();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace sink
