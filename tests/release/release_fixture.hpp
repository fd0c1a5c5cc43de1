// Shared steps of the release checks: running the packaging and signing
// scripts and the packaged programs in a temporary HOME.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/subprocess.hpp"

namespace quorvan::testing {

// Runs `argv` with the caller's environment (plus `extra_env`), up to
// `timeout_s` seconds.
SubprocessResult run_program(const std::vector<std::string>& argv, int timeout_s = 120,
                             const Environment& extra_env = {});

// scripts/package over this build, into `out`; returns its one package of
// the given form (".deb" or ".tar.gz") and fails the test when there is none.
std::filesystem::path build_package(const std::filesystem::path& out, const std::string& form,
                                    const std::optional<std::filesystem::path>& program = {},
                                    const std::string& version = "");

// "a\nb" -> true when `text` holds `part`.
bool holds(const std::string& text, const std::string& part);

}  // namespace quorvan::testing
