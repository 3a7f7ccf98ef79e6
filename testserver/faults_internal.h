// The armed faults of a running server.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "testserver/control.h"

namespace testserver {

// "*" matches any run of characters (slashes included); every other character itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Thread safety: every method may be called from any thread.
class FaultTable {
 public:
  int64_t add(Fault fault);
  void clear();
  std::vector<Fault> armed() const;

  // The first armed fault of one of `kinds` matching the request, counted as
  // taken. A fault that still lets requests pass counts this one as skipped.
  std::optional<Fault> take(std::initializer_list<FaultKind> kinds, std::string_view method, std::string_view path);

 private:
  struct Armed {
    int64_t id;
    Fault fault;
  };
  mutable std::mutex mutex_;
  int64_t next_id_ = 1;
  std::vector<Armed> faults_;
};

}  // namespace testserver
