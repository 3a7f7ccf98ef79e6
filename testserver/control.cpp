/*
 * Drives a test server's control surface over HTTP under /_test: it registers cortexes and agents,
 * arms, lists and clears faults, and reads or clears the request log. Fault and LoggedRequest
 * values cross the wire as JSON objects through the free converters here, and one table maps each
 * fault kind to its wire name in both directions. Control forwards every operation to a private
 * Impl that owns a single httplib::Client behind a mutex, so concurrent calls are serialized. A
 * transport error, a non-2xx status or a malformed answer becomes a failed result that names the
 * operation.
 */
#include "testserver/control.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "signer/utils.h"

namespace testserver {

namespace {

// Both fault_kind_name and fault_from_json search this table, so a new FaultKind needs a row here
// and a larger array size, or it cannot be parsed back from JSON.
constexpr std::array<std::pair<FaultKind, std::string_view>, 8> kFaultKindNames{{
    {FaultKind::Respond, "respond"},
    {FaultKind::Delay, "delay"},
    {FaultKind::CommitConflict, "commit_conflict"},
    {FaultKind::RefuseFormatVersion, "refuse_format_version"},
    {FaultKind::ApplyThenRespond, "apply_then_respond"},
    {FaultKind::Cut, "cut"},
    {FaultKind::ApplyThenCut, "apply_then_cut"},
    {FaultKind::ApplyThenDelay, "apply_then_delay"},
}};

std::string_view fault_kind_name(FaultKind kind) {
  for (const auto& [k, name] : kFaultKindNames) {
    if (k == kind) return name;
  }
  // A kind without a row in the table is written as "respond".
  return "respond";
}

// An absent member succeeds and leaves `into` untouched, so the caller's prior value acts as the
// default. A present member of the wrong type fails, e.g. {"times": "2"} gives member "times" has
// the wrong type.
template <class T>
base::Status read_member(const nlohmann::json& json, const char* name, T& into) {
  auto it = json.find(name);
  if (it == json.end()) return {};
  try {
    into = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return base::failf("member {:?} has the wrong type", name);
  }
  return {};
}

}  // namespace

nlohmann::json fault_to_json(const Fault& fault) {
  return {{"kind", fault_kind_name(fault.kind)},
          {"method", fault.method},
          {"path", fault.path},
          {"times", fault.times},
          {"skip", fault.skip},
          {"status", fault.status},
          {"body", fault.body},
          {"content_type", fault.content_type},
          {"delay_ms", fault.delay_ms}};
}

base::Result<Fault> fault_from_json(const nlohmann::json& json) {
  if (!json.is_object()) return base::fail("a fault is a JSON object");
  Fault fault;
  // A missing "kind" means "respond". Any other name must match a table entry exactly, so "Delay"
  // is rejected.
  std::string kind = "respond";
  VELUN_TRY(read_member(json, "kind", kind));
  auto named =
      std::find_if(kFaultKindNames.begin(), kFaultKindNames.end(), [&](const auto& e) { return e.second == kind; });
  if (named == kFaultKindNames.end()) return base::failf("unknown fault kind {:?}", kind);
  fault.kind = named->first;
  VELUN_TRY(read_member(json, "method", fault.method));
  VELUN_TRY(read_member(json, "path", fault.path));
  VELUN_TRY(read_member(json, "times", fault.times));
  VELUN_TRY(read_member(json, "skip", fault.skip));
  VELUN_TRY(read_member(json, "status", fault.status));
  VELUN_TRY(read_member(json, "body", fault.body));
  VELUN_TRY(read_member(json, "content_type", fault.content_type));
  VELUN_TRY(read_member(json, "delay_ms", fault.delay_ms));
  // These checks run on the final values, so defaults kept from Fault for absent members must pass
  // them too. For example, status 600 or times 0 are refused.
  if (fault.times < 1) return base::failf("fault \"times\" must be at least 1, not {}", fault.times);
  if (fault.skip < 0) return base::failf("fault \"skip\" must not be negative, not {}", fault.skip);
  if (fault.status < 100 || fault.status > 599)
    return base::failf("fault \"status\" {} is not an HTTP status", fault.status);
  if (fault.delay_ms < 0) return base::failf("fault \"delay_ms\" must not be negative, not {}", fault.delay_ms);
  return fault;
}

nlohmann::json logged_request_to_json(const LoggedRequest& request) {
  return {{"method", request.method},
          {"path", request.path},
          {"query", request.query},
          {"status", request.status},
          {"service", request.service}};
}

// Unlike fault_from_json, no ranges are checked here; only member types are.
base::Result<LoggedRequest> logged_request_from_json(const nlohmann::json& json) {
  if (!json.is_object()) return base::fail("a logged request is a JSON object");
  LoggedRequest request;
  VELUN_TRY(read_member(json, "method", request.method));
  VELUN_TRY(read_member(json, "path", request.path));
  VELUN_TRY(read_member(json, "query", request.query));
  VELUN_TRY(read_member(json, "status", request.status));
  VELUN_TRY(read_member(json, "service", request.service));
  return request;
}

class Control::Impl {
 public:
  // URL encoding is off so the percent escapes already made by signer::url_encode reach the server
  // as written.
  explicit Impl(std::string base_url) : client_(base_url) { client_.set_url_encode(false); }

  // Returns the response body on any 2xx status. `what` prefixes every error, e.g. a 404 gives
  // "add fault: control surface answered 404: <body>".
  base::Result<std::string> call(std::string_view what, const std::string& method, const std::string& path,
                                 const std::string& body = {}) {
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.body = body;
    // The Content-Type header is set only when there is a body, so bodiless DELETE and GET
    // requests carry none.
    if (!body.empty()) request.set_header("Content-Type", "application/octet-stream");
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    // The lock covers the send, since every call shares the one client.
    std::lock_guard lock(mutex_);
    if (!client_.send(request, response, error)) {
      return base::failf("{}: control request failed: {}", what, httplib::to_string(error));
    }
    if (response.status < 200 || response.status > 299) {
      return base::failf("{}: control surface answered {}: {}", what, response.status, response.body);
    }
    return std::move(response.body);
  }

  base::Result<nlohmann::json> call_json(std::string_view what, const std::string& method, const std::string& path,
                                         const std::string& body = {}) {
    std::string text = VELUN_TRY(call(what, method, path, body));
    // Parsing without exceptions yields a discarded value on bad text instead of throwing.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return base::failf("{}: control surface answered no JSON: {}", what, text);
    return json;
  }

 private:
  std::mutex mutex_;  // httplib::Client is not safe for concurrent use
  httplib::Client client_;
};

Control::Control(std::string base_url) : impl_(std::make_unique<Impl>(std::move(base_url))) {}
Control::~Control() = default;
// A moved-from Control holds a null impl_, and any method call on it would dereference null.
Control::Control(Control&&) noexcept = default;
Control& Control::operator=(Control&&) noexcept = default;

base::Status Control::register_cortex(std::string_view cortex) {
  // Only success matters here; the answer body is dropped.
  VELUN_TRY(impl_->call(fmt::format("register cortex {:?}", cortex), "PUT",
                        fmt::format("/_test/cortexes/{}", signer::url_encode(cortex))));
  return {};
}

// The record goes out verbatim as an application/octet-stream body.
base::Status Control::register_agent(std::string_view cortex, std::string_view agent, std::string_view record) {
  VELUN_TRY(
      impl_->call(fmt::format("register agent {:?} of cortex {:?}", agent, cortex), "PUT",
                  fmt::format("/_test/cortexes/{}/agents/{}", signer::url_encode(cortex), signer::url_encode(agent)),
                  std::string(record)));
  return {};
}

base::Result<int64_t> Control::add_fault(const Fault& fault) {
  nlohmann::json answer =
      VELUN_TRY(impl_->call_json("add fault", "POST", "/_test/faults", fault_to_json(fault).dump()));
  // The server must answer with an object carrying an integer "id". Any other shape fails, even
  // after a 2xx status.
  if (!answer.contains("id") || !answer["id"].is_number_integer())
    return base::failf("add fault: answer without id: {}", answer.dump());
  return answer["id"].get<int64_t>();
}

base::Status Control::clear_faults() {
  VELUN_TRY(impl_->call("clear faults", "DELETE", "/_test/faults"));
  return {};
}

base::Result<std::vector<Fault>> Control::armed_faults() {
  nlohmann::json answer = VELUN_TRY(impl_->call_json("list faults", "GET", "/_test/faults"));
  if (!answer.contains("faults") || !answer["faults"].is_array()) {
    return base::failf("list faults: answer without faults: {}", answer.dump());
  }
  std::vector<Fault> out;
  // The first entry that fails fault_from_json aborts the whole listing, so no partial list is
  // returned.
  for (const auto& entry : answer["faults"]) out.push_back(VELUN_TRY_CTX("list faults", fault_from_json(entry)));
  return out;
}

base::Result<std::vector<LoggedRequest>> Control::requests() {
  nlohmann::json answer = VELUN_TRY(impl_->call_json("read request log", "GET", "/_test/requests"));
  if (!answer.contains("requests") || !answer["requests"].is_array()) {
    return base::failf("read request log: answer without requests: {}", answer.dump());
  }
  std::vector<LoggedRequest> out;
  // As with faults, one malformed entry fails the whole read.
  for (const auto& entry : answer["requests"])
    out.push_back(VELUN_TRY_CTX("read request log", logged_request_from_json(entry)));
  return out;
}

// The response body is ignored; success means any 2xx status.
base::Status Control::clear_requests() {
  VELUN_TRY(impl_->call("clear request log", "DELETE", "/_test/requests"));
  return {};
}

}  // namespace testserver
