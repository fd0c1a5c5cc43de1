/*
 * Implements the shared updater fixture. SetUp starts the fake server and points the
 * configuration's ota.url at its check URL. publish then serves a package and a signed answer
 * describing it, and options and manager build AutoUpdateManagers over that configuration and
 * signer. answer and info produce the same signed description in two shapes, JSON and UpdateInfo.
 * Recorder collects every manager callback under one mutex, so tests can read it while worker
 * threads report.
 */
#include "update_fixture.hpp"

#include "util/hash.hpp"

namespace quorvan::testing {

// Gives reproducible bytes: the same size and seed always give the same output. The state advances
// by a multiply-add with unsigned wraparound, and each byte is taken from bits 16 to 23 of the new
// state, since the cast to char keeps only the low byte of state >> 16.
std::string package_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned state = seed * 2654435761u + 1;
  for (auto& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return out;
}

// set_callbacks receives status, progress, completion and error handlers in that order. Each one
// locks mutex_ because the manager may call it from another thread. The getters below return
// copies taken under the same lock.
void Recorder::attach(update::AutoUpdateManager& manager) {
  manager.set_callbacks(
      [this](update::UpdateStatus s) {
        std::lock_guard lock(mutex_);
        statuses_.push_back(s);
      },
      [this](const update::DownloadProgress&) {
        std::lock_guard lock(mutex_);
        ++progress_reports_;
      },
      [this](const update::UpdateInfo& info) {
        std::lock_guard lock(mutex_);
        completed_.push_back(info.version);
      },
      [this](const std::string& message) {
        std::lock_guard lock(mutex_);
        errors_.push_back(message);
      });
}

std::vector<update::UpdateStatus> Recorder::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}

std::vector<std::string> Recorder::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

std::vector<std::string> Recorder::completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

int Recorder::progress_reports() const {
  std::lock_guard lock(mutex_);
  return progress_reports_;
}

void UpdateTest::SetUp() {
  server_.start();
  config_ = std::make_unique<config::ConfigManager>(home_.path() / "quorvan" / "config.json");
  set_ota({{"url", server_.check_url()}});
}

void UpdateTest::TearDown() {
  server_.stop();
}

// Loads the user template, overlays only the given ota keys, and saves. save_raw_config returns an
// error when it fails, so the ASSERT requires it to be empty. load() then makes the manager
// options see the new file.
void UpdateTest::set_ota(const ordered_json& ota) {
  ordered_json data = config_->load_user_template();
  for (auto it = ota.begin(); it != ota.end(); ++it) data["ota"][it.key()] = it.value();
  ASSERT_FALSE(config_->save_raw_config(data).has_value());
  config_->load();
}

update::AutoUpdateOptions UpdateTest::options() {
  return update_test_options(config_.get(), signer_);
}

std::unique_ptr<update::AutoUpdateManager> UpdateTest::manager(std::string current_version) {
  auto o = options();
  o.current_version = std::move(current_version);
  return std::make_unique<update::AutoUpdateManager>(std::move(o));
}

// The signature is made for kPlatform and kArch with the same content as the checksum, so
// verification on linux/x86_64 passes unless a test changes something.
ordered_json UpdateTest::answer(const std::string& version, const std::string& content,
                                const std::string& name) {
  return {{"update_available", true},
          {"latest_version", version},
          {"download_url", server_.package_url(name)},
          {"release_notes", "notes"},
          {"published_at", "2025-01-01"},
          {"size", content.size()},
          {"checksum", sha256_hex(content)},
          {"signature", signer_.sign_package(version, kPlatform, kArch, content)}};
}

// Built from answer, so the URL, checksum and signature match exactly what the server would
// announce.
update::UpdateInfo UpdateTest::info(const std::string& version, const std::string& content,
                                    const std::string& name) {
  ordered_json a = answer(version, content, name);
  update::UpdateInfo i;
  i.version = version;
  i.current_version = kCurrentVersion;
  i.download_url = a["download_url"];
  i.size = static_cast<std::int64_t>(content.size());
  i.checksum = a["checksum"].get<std::string>();
  i.signature = a["signature"];
  return i;
}

// The package is set before the check answer, so an answer never points to a name the server does
// not yet serve.
void UpdateTest::publish(const std::string& version, const std::string& content,
                         const std::string& name,
                         FakeUpdateServer::PackageOptions package_options) {
  server_.set_package(name, content, package_options);
  server_.set_check(200, answer(version, content, name));
}

}  // namespace quorvan::testing
