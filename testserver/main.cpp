// velun-test-server: the local object-storage server as a program. Prints its
// base URL on the first line of standard output, a warning line on standard
// error for each table of the root it cannot load, and serves until SIGINT or
// SIGTERM.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "testserver/server.h"

int main(int argc, char** argv) {
  CLI::App app{"Local object-storage server (S3, Tables API, Memory API) for tests and demos"};
  app.footer(
      "The objects, the registry and the catalog are kept under --root: every change the server acknowledged "
      "survives a kill of the server. They are not all synced to the disk, so a power loss can lose the last "
      "changes; it never leaves a root the server will not start on.");
  testserver::Options options;
  std::string root;
  std::string session_token;
  app.add_option("--root", root, "Folder that holds the buckets and objects")->required();
  app.add_option("--port", options.port, "Port on 127.0.0.1 (0: chosen by the system)")->default_val(0);
  // The credentials fall back to velun-zuk's variables, so that one
  // environment serves both and the secret stays out of the process list.
  app.add_option("--access-key", options.access_key, "Access key requests must be signed with")
      ->envname("VELUN_ACCESS_KEY")
      ->required();
  app.add_option("--secret-key", options.secret_key, "Secret key requests must be signed with")
      ->envname("VELUN_SECRET_KEY")
      ->required();
  auto* token = app.add_option("--session-token", session_token, "Session token requests must carry")
                    ->envname("VELUN_SESSION_TOKEN");
  app.add_option("--region", options.region, "Region requests must be signed for")->default_val("us-east-1");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  options.root = root;
  if (*token) options.session_token = session_token;

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = testserver::Server::start(std::move(options));
  if (!server) {
    std::cerr << "velun-test-server: " << server.error().full() << "\n";
    return 1;
  }
  std::cout << (*server)->base_url() << std::endl;
  for (const std::string& warning : (*server)->warnings()) {
    std::cerr << "velun-test-server: warning: " << warning << "\n";
  }

  int received = 0;
  sigwait(&stop_signals, &received);
  server->reset();
  return 0;
}
