// The control surface of the test server, as C++ values and a client.
//
// The surface lives under "/_test/", is not signed and answers loopback peers
// only, never a web page (server.h):
//   PUT    /_test/cortexes/{cortex}                  register a cortex (its bucket and warehouse)
//   PUT    /_test/cortexes/{cortex}/agents/{agent}   body: the agent record, served as is by the Memory API
//   POST   /_test/faults                             body: a Fault as JSON; answers {"id": n}
//   GET    /_test/faults                             {"faults": [...]} still armed
//   DELETE /_test/faults                             disarm every fault
//   GET    /_test/requests                           {"requests": [...]} the signed-API requests, oldest
//                                                    first: the most recent 10,000 since the log was emptied
//   DELETE /_test/requests                           empty the log
// Failures answer {"error": "<message>"}.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace testserver {

enum class FaultKind {
  Respond,              // answer `status` and `body` (after `delay_ms`, if any)
  Delay,                // wait `delay_ms`, then serve the request as usual
  CommitConflict,       // a table commit answers 409 CommitFailedException, as if another writer had won
  RefuseFormatVersion,  // a create-table request carrying "format-version" answers 400 (reserved property)
  ApplyThenRespond,     // serve the request as usual (a commit lands, an object is stored), then answer
                        // `status` and `body` instead of its reply: the client cannot know it took effect
  Cut,                  // close the connection without serving the request or answering
  ApplyThenCut,         // serve the request as usual, then close the connection without answering
  ApplyThenDelay,       // serve the request as usual, then wait `delay_ms` before answering: a server stopped
                        // meanwhile has applied the request without answering it
};

// After `skip` matching requests have passed untouched, the next `times`
// requests that match `method` ("" or "*": any) and `path` (a glob over the
// path as sent, "*" matching any run of characters) take the fault; every
// kind but ApplyThenDelay waits `delay_ms` first. CommitConflict and RefuseFormatVersion count
// only the requests they apply to (commits, creates that carry
// "format-version").
//
// A client that reuses connections may send a request again, once, when its
// connection is closed before any answer, so a Cut or ApplyThenCut fault that
// must reach the caller is armed for two requests.
struct Fault {
  FaultKind kind = FaultKind::Respond;
  std::string method{};
  std::string path = "*";
  int times = 1;
  int skip = 0;
  int status = 503;
  std::string body{};
  std::string content_type = "application/json";
  int delay_ms = 0;
};

// JSON: {"kind": "respond"|"delay"|"commit_conflict"|"refuse_format_version"|"apply_then_respond"|"cut"|
//                 "apply_then_cut"|"apply_then_delay",
//        "method", "path", "times", "skip", "status", "body", "content_type", "delay_ms"}; absent members take
// the defaults.
nlohmann::json fault_to_json(const Fault& fault);
base::Result<Fault> fault_from_json(const nlohmann::json& json);

// One request to the S3, Tables or Memory API, as the log keeps it.
struct LoggedRequest {
  std::string method{};
  std::string path{};   // as sent (percent-encoded)
  std::string query{};  // as sent, without "?"
  int status = 0;
  std::string service{};  // "s3tables" for the Tables API, "s3" for the rest

  bool operator==(const LoggedRequest&) const = default;
};

nlohmann::json logged_request_to_json(const LoggedRequest& request);
base::Result<LoggedRequest> logged_request_from_json(const nlohmann::json& json);

// Calls the control surface of a server at `base_url` ("http://127.0.0.1:PORT").
// Every method fails with a message naming the call and the server's answer.
class Control {
 public:
  explicit Control(std::string base_url);
  ~Control();
  Control(Control&&) noexcept;
  Control& operator=(Control&&) noexcept;

  base::Status register_cortex(std::string_view cortex);
  // `record` is sent byte for byte (normally a JSON object with "capture_descriptors").
  base::Status register_agent(std::string_view cortex, std::string_view agent, std::string_view record);
  base::Result<int64_t> add_fault(const Fault& fault);
  base::Status clear_faults();
  // The faults still armed, with what is left of their `skip` and `times`.
  base::Result<std::vector<Fault>> armed_faults();
  base::Result<std::vector<LoggedRequest>> requests();
  base::Status clear_requests();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testserver
