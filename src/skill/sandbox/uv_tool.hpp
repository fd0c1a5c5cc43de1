// Finding the outside `uv` tool. The program carries a copy at
// resources/bin/uv; at start-up that copy's folder goes in front of PATH so
// that every later lookup (the sandbox, child processes) finds it. A real
// `uv` installed in that folder or found first on PATH is used as it is.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace quorvan::skill {

class UvNotFoundError : public std::runtime_error {
 public:
  UvNotFoundError() : std::runtime_error("uv is not installed") {}
};

// The program's own copy: <resources>/bin/uv, else <executable dir>/resources/bin/uv
// (executable regular files only).
std::optional<std::filesystem::path> find_bundled_uv();

// The first executable named `uv` on PATH.
std::optional<std::filesystem::path> find_uv();

// Start-up check: puts the bundled copy's folder in front of PATH (unless
// PATH already names it) and returns the `uv` that lookups will now find.
// Throws UvNotFoundError when there is neither a bundled copy nor one on PATH.
// Changes the process environment: call it once, before threads start.
std::filesystem::path ensure_uv_available();

}  // namespace quorvan::skill
