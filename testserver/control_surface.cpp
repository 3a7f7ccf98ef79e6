#include "testserver/control_surface_internal.h"

#include <fmt/format.h>

namespace testserver {

namespace {

HttpReply control_error(int status, std::string_view message) { return json_reply(status, {{"error", message}}); }

HttpReply register_cortex(ServerState& state, const std::string& cortex) {
  if (auto created = state.store.create_bucket(cortex); !created) return control_error(400, created.error().full());
  auto added = state.registry.add_cortex(cortex);
  if (!added) return control_error(500, added.error().full());
  state.catalog.add_warehouse(cortex);
  return json_reply(200, {{"cortex", cortex}, {"created", *added}});
}

HttpReply register_agent(ServerState& state, const std::string& cortex, const std::string& agent,
                         const HttpRequest& request) {
  if (agent.empty()) return control_error(400, "the agent id is empty");
  auto set = state.registry.set_agent(cortex, agent, request.body);
  if (!set) return control_error(500, set.error().full());
  if (!*set) return control_error(404, fmt::format("cortex {:?} is not registered", cortex));
  return json_reply(200, {{"cortex", cortex}, {"agent", agent}});
}

HttpReply faults(ServerState& state, const HttpRequest& request) {
  if (request.method == "GET") {
    nlohmann::json armed = nlohmann::json::array();
    for (const Fault& fault : state.faults.armed()) armed.push_back(fault_to_json(fault));
    return json_reply(200, {{"faults", armed}});
  }
  if (request.method == "DELETE") {
    state.faults.clear();
    return json_reply(200, nlohmann::json::object());
  }
  if (request.method == "POST") {
    auto json = nlohmann::json::parse(request.body, nullptr, false);
    if (json.is_discarded()) return control_error(400, "the fault is not JSON");
    auto fault = fault_from_json(json);
    if (!fault) return control_error(400, fault.error().full());
    return json_reply(200, {{"id", state.faults.add(std::move(*fault))}});
  }
  return control_error(405, fmt::format("{} is not allowed on /_test/faults", request.method));
}

HttpReply requests(ServerState& state, const HttpRequest& request) {
  if (request.method == "GET") {
    nlohmann::json entries = nlohmann::json::array();
    for (const LoggedRequest& entry : state.log.entries()) entries.push_back(logged_request_to_json(entry));
    return json_reply(200, {{"requests", entries}});
  }
  if (request.method == "DELETE") {
    state.log.clear();
    return json_reply(200, nlohmann::json::object());
  }
  return control_error(405, fmt::format("{} is not allowed on /_test/requests", request.method));
}

}  // namespace

HttpReply handle_control(ServerState& state, const HttpRequest& request) {
  const auto& s = request.segments;
  if (s.size() == 2 && s[1] == "faults") return faults(state, request);
  if (s.size() == 2 && s[1] == "requests") return requests(state, request);
  if (s.size() == 3 && s[1] == "cortexes" && request.method == "PUT") return register_cortex(state, s[2]);
  if (s.size() >= 5 && s[1] == "cortexes" && s[3] == "agents" && request.method == "PUT") {
    // Agent ids may hold "/", as in the Memory API's own path.
    std::string agent = s[4];
    for (size_t i = 5; i < s.size(); ++i) agent += "/" + s[i];
    return register_agent(state, s[2], agent, request);
  }
  return control_error(404, fmt::format("no control route for {} {}", request.method, request.raw_path));
}

}  // namespace testserver
