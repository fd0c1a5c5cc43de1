// The fake model server as a program, for end-to-end tests and benchmarks:
//   fake_llm_server --script FILE [--port N]
// The script is a JSON object {"replies": [...], "default": {...},
// "embedding_dim": 8} (replies as described in fake_llm_server.hpp). Prints
// "listening on <base url>" once ready and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/fake_llm_server.hpp"
#include "util/json_util.hpp"

int main(int argc, char** argv) {
  std::string script;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--script" && i + 1 < argc) {
      script = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: fake_llm_server --script FILE [--port N]\n";
      return 2;
    }
  }

  // Block the stop signals before any thread starts; main waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  quorvan::testing::FakeLlmServer server;
  try {
    if (!script.empty()) {
      quorvan::ordered_json data = quorvan::read_json_file(script);
      if (data.contains("replies")) {
        for (const auto& reply : data["replies"]) server.enqueue(reply);
      }
      if (data.contains("default")) server.set_default_reply(data["default"]);
      if (data.contains("embedding_dim"))
        server.set_embedding_dim(data["embedding_dim"].get<int>());
    }
    server.start(port);
  } catch (const std::exception& e) {
    std::cerr << "fake_llm_server: " << e.what() << "\n";
    return 1;
  }
  std::cout << "listening on " << server.base_url() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
