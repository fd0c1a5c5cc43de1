// What sending one reply costs once the answer is ready, against the fake
// Feishu service on 127.0.0.1: through the bridge's long-lived sender script
// and, as the reference in the same run, through a one-shot script started
// per reply. Prints the median per reply of each and their ratio.
//
//   feishu_send [--replies N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "im/feishu_scripts.hpp"
#include "im/feishu_sender.hpp"
#include "support/fake_feishu_server.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"
#include "util/resources.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

template <typename Send>
std::vector<double> time_sends(int count, Send send) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    const auto begun = Clock::now();
    send(i);
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int replies = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--replies" && i + 1 < argc) {
      replies = std::max(1, std::atoi(argv[++i]));
    } else {
      std::cerr << "usage: feishu_send [--replies N]\n";
      return 2;
    }
  }
  quorvan::testing::TempHome home;  // nothing touches the real home folder
  quorvan::testing::FakeFeishuServer service;
  service.start_all();
  quorvan::im::FeishuScriptEnv env =
      quorvan::im::FeishuScriptEnv::defaults({"cli_0123456789abcdef", "secret"});
  env.scripts_dir = fs::path(QUORVAN_TEST_SOURCE_DIR) / "resources" / "builtin" / "skills" /
                    "im-platform" / "scripts";
  env.extra_env["FEISHU_DOMAIN"] = service.origin();

  quorvan::im::FeishuSender sender(env);
  sender.send("ou_a", "warm-up");  // the script's start is paid once per bridge
  const auto kept =
      time_sends(replies, [&](int i) { sender.send("ou_a", "**reply** " + std::to_string(i)); });
  const int one_shot_count = std::max(3, replies / 6);
  const auto one_shot = time_sends(one_shot_count, [&](int i) {
    quorvan::im::send_text_message(env, "ou_a", "reply " + std::to_string(i));
  });
  sender.stop();
  service.stop_all();
  const double kept_ms = median_ms(kept), one_shot_ms = median_ms(one_shot);
  std::printf("reply through the long-lived sender: median %7.2f ms (%d replies)\n", kept_ms,
              replies);
  std::printf("reply through a script per reply:    median %7.2f ms (%d replies)\n", one_shot_ms,
              one_shot_count);
  std::printf("ratio (long-lived / per reply):       %7.3f\n",
              one_shot_ms > 0 ? kept_ms / one_shot_ms : 0.0);
  return 0;
}
