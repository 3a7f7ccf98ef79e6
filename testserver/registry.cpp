/*
 * Registry keeps in memory the cortexes and agent records held in a StateStore, loading them all
 * at construction and then writing each change to the store before applying it to memory, under
 * one mutex, so that memory never holds what failed to be stored. RequestLog is a mutex-guarded
 * queue that drops the oldest entries once it grows past its capacity.
 */
#include "testserver/registry_internal.h"

namespace testserver {

Registry::Registry(StateStore& store) : store_(store) {
  for (const auto& [key, value] : store.entries()) {
    auto parts = unpack_texts(key);
    // Keys that fail to unpack or have another shape are skipped rather than refused.
    if (!parts || parts->empty()) continue;
    if (parts->size() == 2 && (*parts)[0] == "cortex") cortexes_.insert((*parts)[1]);
    if (parts->size() == 3 && (*parts)[0] == "agent") agents_[{(*parts)[1], (*parts)[2]}] = value;
  }
}

base::Result<bool> Registry::add_cortex(std::string_view cortex) {
  std::lock_guard lock(mutex_);
  if (cortexes_.contains(cortex)) return false;
  // VELUN_TRY returns the store's error before the in-memory set changes.
  VELUN_TRY(store_.apply({{pack_texts({"cortex", cortex}), ""}}));
  cortexes_.emplace(cortex);
  return true;
}

std::vector<std::string> Registry::cortexes() const {
  std::lock_guard lock(mutex_);
  return {cortexes_.begin(), cortexes_.end()};
}

bool Registry::has_cortex(std::string_view cortex) const {
  std::lock_guard lock(mutex_);
  return cortexes_.contains(cortex);
}

base::Result<bool> Registry::set_agent(std::string_view cortex, std::string_view agent, std::string record) {
  std::lock_guard lock(mutex_);
  // An unknown cortex gives false and writes nothing.
  if (!cortexes_.contains(cortex)) return false;
  VELUN_TRY(store_.apply({{pack_texts({"agent", cortex, agent}), record}}));
  // Replaces any record the agent had.
  agents_[{std::string(cortex), std::string(agent)}] = std::move(record);
  return true;
}

std::optional<std::string> Registry::agent(std::string_view cortex, std::string_view agent) const {
  std::lock_guard lock(mutex_);
  auto it = agents_.find({std::string(cortex), std::string(agent)});
  if (it == agents_.end()) return std::nullopt;
  return it->second;
}

RequestLog::RequestLog(size_t capacity) : capacity_(capacity) {}

void RequestLog::add(LoggedRequest request) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(request));
  // Pushing first, then dropping one, keeps the size at or under capacity; a capacity of 0 keeps
  // nothing.
  if (entries_.size() > capacity_) entries_.pop_front();
}

std::vector<LoggedRequest> RequestLog::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace testserver
