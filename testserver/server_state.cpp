#include "testserver/server_state_internal.h"

#include <fmt/format.h>

namespace testserver {

ServerState::ServerState(std::filesystem::path root, std::unique_ptr<StateStore> state_store)
    : store(std::move(root)), state(std::move(state_store)), registry(*state), catalog(store, *state, faults) {}

base::Result<std::unique_ptr<ServerState>> ServerState::open(const std::filesystem::path& root) {
  const std::filesystem::path dir = root / ".state";
  auto state_store = StateStore::open(dir);
  if (!state_store) {
    return base::fail(state_store.error().context(
        fmt::format("open the server's state in {} (only one server may use a root folder at a time)", dir.string())));
  }
  auto state = std::make_unique<ServerState>(root, std::move(*state_store));
  // What writes cut short by the last server's end left behind; nothing else writes yet.
  state->store.clear_temporary_files();
  state->warnings = VELUN_TRY_CTX(fmt::format("read the catalog kept in {}", dir.string()),
                                 state->catalog.load(state->registry.cortexes()));
  return state;
}

}  // namespace testserver
