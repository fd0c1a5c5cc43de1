// "/feishu start|stop|status": the Feishu bridge run in the background of
// the desktop process. A bridge counts as running when this process runs
// one or another process holds the machine-wide bridge lock. Starting (up
// to the receiver's ready signal) and stopping run on a worker; the reply
// follows when they are done.
#pragma once

#include <string>

namespace quorvan::im {
struct BackgroundBridgeSetup;
struct BridgeStartResult;
}  // namespace quorvan::im

namespace quorvan::gui {

class QuorvanGUIImproved;

class FeishuCommand {
 public:
  explicit FeishuCommand(QuorvanGUIImproved& app) : app_(app) {}

  // `argument` is the text after "/feishu"; empty means "status".
  void run(const std::string& argument);
  // Whether a start or stop is still under way.
  bool busy() const { return pending_ != Pending::none; }

 private:
  enum class Pending { none, starting, stopping };

  void start();
  void stop();
  void status();
  // Replies while a start or stop is under way; false when none is.
  bool report_pending();
  void start_finished(const im::BridgeStartResult& result);
  im::BackgroundBridgeSetup bridge_setup() const;

  QuorvanGUIImproved& app_;
  Pending pending_ = Pending::none;
};

}  // namespace quorvan::gui
