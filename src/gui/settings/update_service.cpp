/*
 * Supplies the updater for a program that has none. It reports the program's own version, never
 * has a cached or announced update, answers failed to every download and false to every install,
 * and ignores reports. make_no_update_service returns a new shared instance on each call.
 */
#include "gui/settings/update_service.hpp"

#include "util/version_info.hpp"

namespace quorvan::gui {

namespace {

class NoUpdateService : public UpdateService {
 public:
  void set_reports(UpdateReports) override {}
  std::string current_version() const override { return program_version(); }
  bool has_cached_update() const override { return false; }
  std::optional<std::string> cached_version() const override { return std::nullopt; }
  std::optional<UpdateOffer> current_update() const override { return std::nullopt; }
  std::optional<UpdateOffer> check_for_update() override { return std::nullopt; }
  DownloadOutcome download_update() override { return DownloadOutcome::failed; }
  bool install_update(std::function<void()>) override { return false; }
};

}  // namespace

std::shared_ptr<UpdateService> make_no_update_service() {
  return std::make_shared<NoUpdateService>();
}

}  // namespace quorvan::gui
