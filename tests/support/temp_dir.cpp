/*
 * Implements the test helpers: a uniquely named folder made by mkdtemp and removed on destruction,
 * and overrides of single environment variables that restore the earlier value when they end.
 * TempHome combines the two and also clears the XDG variables. Its members are built in
 * declaration order, so the folder exists before HOME points at it, and HOME is restored before
 * the folder is removed.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvan::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "quorvan-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added first so that entries a test made read-only or unreadable do not
  // stop remove_all. Errors go to ec instead of being thrown from a destructor.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Remembers the earlier value, or that there was none, so the destructor can restore exactly
  // that state.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempHome::TempHome()
    : home_("HOME", dir_.path().string()),
      xdg_config_("XDG_CONFIG_HOME", std::nullopt),
      xdg_data_("XDG_DATA_HOME", std::nullopt),
      xdg_state_("XDG_STATE_HOME", std::nullopt),
      xdg_cache_("XDG_CACHE_HOME", std::nullopt),
      packaged_("QUORVAN_PACKAGED", std::nullopt) {}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace quorvan::testing
