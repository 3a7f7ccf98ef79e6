// Everything a running server holds, and how it is found again on a root
// that a server used before.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testserver/catalog_internal.h"
#include "testserver/faults_internal.h"
#include "testserver/object_store_internal.h"
#include "testserver/registry_internal.h"
#include "testserver/state_store_internal.h"

namespace testserver {

struct ServerState {
  // Opens the state store under root/.state, which locks the root for this
  // server alone, and reads the registry and catalog it holds. Fails when
  // another server uses the root, or when its state cannot be read.
  static base::Result<std::unique_ptr<ServerState>> open(const std::filesystem::path& root);

  ServerState(std::filesystem::path root, std::unique_ptr<StateStore> state_store);

  ObjectStore store;
  std::unique_ptr<StateStore> state;
  Registry registry;
  FaultTable faults;
  RequestLog log;
  Catalog catalog;
  // What open() found wrong and served around, one line each.
  std::vector<std::string> warnings;
};

}  // namespace testserver
