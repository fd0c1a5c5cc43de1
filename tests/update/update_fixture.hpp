// Shared ground of the updater tests: a temporary HOME, a configuration file
// pointing ota.url at the fake update server, a signing key the managers are
// given, and recorders for the manager's callbacks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_manager.hpp"
#include "support/fake_update_server.hpp"
#include "support/temp_dir.hpp"
#include "update/auto_update_manager.hpp"

namespace quorvan::testing {

inline constexpr const char* kCurrentVersion = "1.0.0";
inline constexpr const char* kPlatform = "linux";
inline constexpr const char* kArch = "x86_64";

// Bytes that differ from position to position.
std::string package_bytes(std::size_t size, unsigned seed = 1);

// Everything a manager reports, collected from any thread.
class Recorder {
 public:
  void attach(update::AutoUpdateManager& manager);
  std::vector<update::UpdateStatus> statuses() const;
  std::vector<std::string> errors() const;
  std::vector<std::string> completed() const;  // versions
  int progress_reports() const;

 private:
  mutable std::mutex mutex_;
  std::vector<update::UpdateStatus> statuses_;
  std::vector<std::string> errors_;
  std::vector<std::string> completed_;
  int progress_reports_ = 0;
};

class UpdateTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Writes the ota section (over the template's) and reloads.
  void set_ota(const ordered_json& ota);
  update::AutoUpdateOptions options();
  std::unique_ptr<update::AutoUpdateManager> manager(std::string current_version = kCurrentVersion);

  // A signed answer announcing `version` of `content` served as `name`.
  ordered_json answer(const std::string& version, const std::string& content,
                      const std::string& name);
  // The same answer as UpdateInfo.
  update::UpdateInfo info(const std::string& version, const std::string& content,
                          const std::string& name);
  // Serves `content` as `name` and announces it.
  void publish(const std::string& version, const std::string& content, const std::string& name,
               FakeUpdateServer::PackageOptions package_options = {});

  std::filesystem::path cache_dir() const { return home_.path() / ".quorvan" / "updates"; }
  std::filesystem::path temp_dir() const { return home_.path() / ".quorvan" / "temp" / "updates"; }

  TempHome home_;
  FakeUpdateServer server_;
  UpdateSigner signer_;
  std::unique_ptr<config::ConfigManager> config_;
};

}  // namespace quorvan::testing
