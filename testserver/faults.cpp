#include "testserver/faults_internal.h"

#include <algorithm>

namespace testserver {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy matching with one backtrack point: the last "*" seen.
  size_t p = 0, t = 0;
  std::optional<size_t> star;
  size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star) {
      p = *star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

int64_t FaultTable::add(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back({next_id_, std::move(fault)});
  return next_id_++;
}

void FaultTable::clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<Fault> FaultTable::armed() const {
  std::lock_guard lock(mutex_);
  std::vector<Fault> out;
  for (const Armed& armed : faults_) out.push_back(armed.fault);
  return out;
}

std::optional<Fault> FaultTable::take(std::initializer_list<FaultKind> kinds, std::string_view method,
                                      std::string_view path) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    Fault& fault = it->fault;
    if (std::find(kinds.begin(), kinds.end(), fault.kind) == kinds.end()) continue;
    if (!fault.method.empty() && fault.method != "*" && fault.method != method) continue;
    if (!glob_match(fault.path, path)) continue;
    if (fault.skip > 0) {
      --fault.skip;
      continue;
    }
    Fault taken = fault;
    if (--fault.times <= 0) faults_.erase(it);
    return taken;
  }
  return std::nullopt;
}

}  // namespace testserver
