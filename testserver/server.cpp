#include "testserver/server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "base/loopback.h"
#include "testserver/control_surface_internal.h"
#include "testserver/memory_api_internal.h"
#include "testserver/s3_api_internal.h"
#include "testserver/sigv4_check_internal.h"

namespace testserver {

namespace {

enum class Api { S3, Tables, Memory };

Api api_of(const HttpRequest& request) {
  const std::string& first = request.segments.front();
  if (first == "_iceberg") return Api::Tables;
  if (first == "_mem") return Api::Memory;
  return Api::S3;
}

HttpReply auth_refusal(Api api, const base::Error& error, const HttpRequest& request) {
  const AuthFailure* failure = error.find<AuthFailure>();
  std::string_view code = auth_failure_code(failure ? *failure : AuthFailure::AccessDenied);
  switch (api) {
    case Api::Tables: return rest_error(403, "ForbiddenException", fmt::format("{}: {}", code, error.full()));
    case Api::Memory: return memory_error(403, "AccessDenied", fmt::format("{}: {}", code, error.full()));
    case Api::S3: break;
  }
  return s3_error(403, code, error.full(), request.raw_path);
}

// Every value of the header joined with ","; nullopt when it was not sent.
std::optional<std::string> joined_header(const HttpRequest& request, std::string_view name) {
  std::vector<std::string> values = request.header_values(name);
  if (values.empty()) return std::nullopt;
  std::string joined = std::move(values.front());
  for (size_t i = 1; i < values.size(); ++i) joined += "," + values[i];
  return joined;
}

// A page in a browser on this machine can send requests here, under its own
// Origin or a rebound Host (base/loopback.h); each surface refuses it in its
// own error form, before anything else is looked at.
std::optional<HttpReply> web_page_refusal(const HttpRequest& request) {
  if (base::is_loopback_request(joined_header(request, "Host"), joined_header(request, "Origin"))) return std::nullopt;
  constexpr std::string_view kMessage = "only loopback origins and hosts are accepted";
  if (request.segments.front() == "_test") return json_reply(403, {{"error", kMessage}});
  switch (api_of(request)) {
    case Api::Tables: return rest_error(403, "ForbiddenException", kMessage);
    case Api::Memory: return memory_error(403, "AccessDenied", kMessage);
    case Api::S3: break;
  }
  return s3_error(403, "AccessDenied", kMessage, request.raw_path);
}

// Takes the body: the library has no use for it once the handler runs.
HttpRequest convert(httplib::Request& in) {
  HttpRequest out;
  out.method = in.method;
  out.body = std::move(in.body);
  out.remote_addr = in.remote_addr;
  for (const auto& [name, value] : in.headers) {
    // The library adds these for its own use; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    out.headers.emplace_back(name, value);
  }
  restore_empty_signed_headers(out);
  return out;
}

// Shuts the connection that carried `req` both ways, so that the client sees
// it end without an answer. The library does not hand its socket to handlers;
// it is found among the process's descriptors by its two endpoints. The
// library still owns the descriptor and closes it after its reply fails.
void shut_connection(const httplib::Request& req) {
  auto port_of = [](const sockaddr_storage& address) -> int {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
  };
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
      shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace

class Server::Impl {
 public:
  explicit Impl(Options options)
      : options_(std::move(options)),
        credentials_{options_.access_key, options_.secret_key, options_.session_token, options_.region} {}

  ~Impl() { stop(); }

  base::Status start() {
    std::error_code ec;
    std::filesystem::create_directories(options_.root, ec);
    if (ec) return base::failf("create root folder {}: {}", options_.root.string(), ec.message());
    state_ = VELUN_TRY(ServerState::open(options_.root));

    http_.new_task_queue = [threads = options_.worker_threads] { return new httplib::ThreadPool(threads); };
    http_.set_keep_alive_max_count(1000);
    // The library writes a reply's head and body in two sends; with Nagle's
    // algorithm the body waits for the client's delayed acknowledgement of
    // the head (40 ms on loopback) on every reply that has a body.
    http_.set_tcp_nodelay(true);
    // The library's default adds SO_REUSEPORT, which lets a second server bind
    // a port in use and share its traffic; an explicit port must be ours alone.
    http_.set_socket_options([](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    // One catch-all route per method: routing happens on the raw path, since
    // the library's decoded path has lost the difference between "/" and "%2F".
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    // Bodies are read here, with their Content-Type set aside meanwhile: the
    // library parses a body labelled as a form itself (refusing one over
    // 8 KiB, keeping no bytes of a multipart one), and a store keeps any body
    // as sent.
    auto reading = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
      auto& request = const_cast<httplib::Request&>(req);
      std::vector<httplib::Headers::node_type> labels;
      auto [label, end] = request.headers.equal_range("Content-Type");
      while (label != end) labels.push_back(request.headers.extract(label++));
      const bool whole = read([&request](const char* data, size_t size) {
        request.body.append(data, size);
        return true;
      });
      for (auto& set_aside : labels) request.headers.insert(std::move(set_aside));
      if (whole) serve(req, res);  // otherwise the library answers the failure
    };
    const std::string everything = "[\\s\\S]*";
    http_.Get(everything, handler);  // GET and HEAD
    http_.Post(everything, reading);
    http_.Put(everything, reading);
    http_.Delete(everything, reading);
    http_.Patch(everything, reading);
    http_.Options(everything, handler);

    int port = options_.port == 0 ? http_.bind_to_any_port(options_.host)
                                  : (http_.bind_to_port(options_.host, options_.port) ? options_.port : -1);
    if (port <= 0) return base::failf("bind {}:{}: address not available", options_.host, options_.port);
    port_ = static_cast<uint16_t>(port);
    thread_ = std::thread([this] {
      http_.listen_after_bind();
      listener_ended_ = true;
    });
    // stop() before the listener runs would not reach it; wait until it does.
    while (!http_.is_running() && !listener_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!http_.is_running()) return base::failf("listen on {}:{} failed", options_.host, port_);
    return {};
  }

  void stop() {
    {
      std::lock_guard lock(stop_mutex_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    http_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string base_url() const { return fmt::format("http://{}:{}", options_.host, port_); }
  uint16_t port() const { return port_; }
  const std::filesystem::path& root() const { return options_.root; }
  const std::vector<std::string>& warnings() const { return state_->warnings; }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    // Range is answered by the S3 handler; left in place, the library would
    // slice every body again, error bodies included. The request object is
    // the library's own mutable one, handed to handlers as const.
    auto& library_request = const_cast<httplib::Request&>(req);
    library_request.ranges.clear();

    HttpRequest request = convert(library_request);
    HttpReply reply;
    if (auto parsed = parse_target(req.target, request); !parsed) {
      reply = json_reply(400, {{"error", parsed.error().message()}});
    } else {
      reply = dispatch(request);
    }

    if (reply.cut) {
      shut_connection(req);
      return;
    }
    res.status = reply.status;
    for (auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.kept_body && reply.kept_body->size() > reply.kept_from) {
      const std::string_view kept = std::string_view(*reply.kept_body).substr(reply.kept_from);
      const size_t size = reply.body.size() + kept.size();
      res.set_content_provider(size, reply.content_type,
                               [head = std::move(reply.body), text = std::move(reply.kept_body), kept](
                                   size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Asked again for what is left after each piece.
                                 if (offset < head.size()) {
                                   return sink.write(head.data() + offset, std::min(length, head.size() - offset));
                                 }
                                 return sink.write(kept.data() + (offset - head.size()), length);
                               });
    } else if (!reply.body.empty()) {
      // What set_content does, without copying the body.
      res.body = std::move(reply.body);
      res.set_header("Content-Type", reply.content_type);
    }
  }

  HttpReply dispatch(const HttpRequest& request) {
    if (auto refused = web_page_refusal(request)) return std::move(*refused);
    if (request.segments.front() == "_test") {
      if (!is_loopback_address(request.remote_addr)) {
        return json_reply(403, {{"error", "the control surface answers loopback peers only"}});
      }
      return handle_control(*state_, request);
    }
    Api api = api_of(request);
    HttpReply reply = serve_signed(api, request);
    state_->log.add(
        {request.method, request.raw_path, request.raw_query, reply.status, api == Api::Tables ? "s3tables" : "s3"});
    return reply;
  }

  HttpReply serve_signed(Api api, const HttpRequest& request) {
    std::string_view service = api == Api::Tables ? "s3tables" : "s3";
    auto verified = verify_signature(request, service, credentials_, api == Api::S3, std::chrono::system_clock::now());
    if (!verified) return auth_refusal(api, verified.error(), request);

    auto fault = state_->faults.take({FaultKind::Respond, FaultKind::Delay, FaultKind::ApplyThenRespond,
                                      FaultKind::Cut, FaultKind::ApplyThenCut, FaultKind::ApplyThenDelay},
                                     request.method, request.raw_path);
    if (!fault) return serve_api(api, request);
    if (fault->kind == FaultKind::ApplyThenDelay) {
      HttpReply reply = serve_api(api, request);
      wait(std::chrono::milliseconds(fault->delay_ms));
      return reply;
    }
    wait(std::chrono::milliseconds(fault->delay_ms));
    HttpReply injected{fault->status, fault->content_type, fault->body, {}};
    HttpReply no_answer;
    no_answer.status = 0;
    no_answer.cut = true;
    switch (fault->kind) {
      case FaultKind::Respond: return injected;
      case FaultKind::Cut: return no_answer;
      case FaultKind::ApplyThenRespond: serve_api(api, request); return injected;
      case FaultKind::ApplyThenCut: serve_api(api, request); return no_answer;
      default: return serve_api(api, request);
    }
  }

  HttpReply serve_api(Api api, const HttpRequest& request) {
    switch (api) {
      case Api::Tables: return state_->catalog.handle(request);
      case Api::Memory: return handle_memory_api(state_->registry, request);
      case Api::S3: break;
    }
    return handle_s3(state_->store, request);
  }

  // Sleeps, but no longer than until the server stops.
  void wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(stop_mutex_);
    stop_cv_.wait_for(lock, delay, [this] { return stopping_; });
  }

  Options options_;
  Credentials credentials_;
  std::unique_ptr<ServerState> state_;
  httplib::Server http_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::atomic<bool> listener_ended_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

base::Result<std::unique_ptr<Server>> Server::start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  VELUN_TRY_CTX("start test server", impl->start());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::string Server::base_url() const { return impl_->base_url(); }
uint16_t Server::port() const { return impl_->port(); }
const std::filesystem::path& Server::root() const { return impl_->root(); }
Control Server::control() const { return Control(base_url()); }
const std::vector<std::string>& Server::warnings() const { return impl_->warnings(); }

}  // namespace testserver
