// Temporary folders and environment overrides for tests. Nothing a test does
// reaches the real home folder: give it a TempHome.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvan::testing {

// A fresh folder under the system temp folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) one environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A temporary HOME with the XDG variables and QUORVAN_PACKAGED cleared.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv xdg_config_, xdg_data_, xdg_state_, xdg_cache_, packaged_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);
// Reads a whole file.
std::string read_file(const std::filesystem::path& path);

}  // namespace quorvan::testing
