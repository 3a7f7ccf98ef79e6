// The cortexes a server knows and the agent records registered under them,
// kept in the server's state store: a cortex under the key
// pack_texts({"cortex", cortex}) with an empty value, an agent record under
// pack_texts({"agent", cortex, agent}).
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testserver/control.h"
#include "testserver/state_store_internal.h"

namespace testserver {

class Registry {
 public:
  // Starts with what `store` holds.
  explicit Registry(StateStore& store);

  // False when the cortex was registered already. Fails when it cannot be stored.
  base::Result<bool> add_cortex(std::string_view cortex);
  bool has_cortex(std::string_view cortex) const;
  std::vector<std::string> cortexes() const;
  // False when the cortex is unknown. Fails when the record cannot be stored.
  base::Result<bool> set_agent(std::string_view cortex, std::string_view agent, std::string record);
  // The record, or nullopt when the agent is unknown.
  std::optional<std::string> agent(std::string_view cortex, std::string_view agent) const;

 private:
  StateStore& store_;
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> cortexes_;
  std::map<std::pair<std::string, std::string>, std::string> agents_;
};

// The most recent requests, at most `capacity` of them: the oldest goes when
// a request beyond them comes, so that a long-running server stays its size.
//
// Thread safety: every method may be called from any thread.
class RequestLog {
 public:
  static constexpr size_t kCapacity = 10'000;

  explicit RequestLog(size_t capacity = kCapacity);

  void add(LoggedRequest request);
  // Oldest first.
  std::vector<LoggedRequest> entries() const;
  void clear();

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<LoggedRequest> entries_;
};

}  // namespace testserver
