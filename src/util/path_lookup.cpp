/*
 * Works on colon-separated PATH values. each_entry visits every entry, empty ones included, and
 * stops at the first one the visitor accepts. find_on_path uses it to pick the first executable
 * regular file. path_list_contains uses it to match an entry by exact text, which lets
 * prepend_to_path avoid adding a duplicate.
 */
#include "util/path_lookup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace quorvan {
namespace fs = std::filesystem;
namespace {

// Calls `visit` for each entry of a PATH value, the empty ones included, until
// it returns true.
template <typename Visit>
bool each_entry(std::string_view list, Visit visit) {
  std::size_t start = 0;
  // `<=` keeps the entry after a trailing colon: "a:" visits "a" and then "", and "" visits one
  // empty entry.
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    if (visit(list.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<fs::path> find_on_path(std::string_view program, const char* path_list,
                                     EmptyPathEntry empty_entry) {
  if (program.empty()) return std::nullopt;
  // With PATH unset, nothing is found; no default list is assumed.
  if (path_list == nullptr) path_list = std::getenv("PATH");
  if (path_list == nullptr) return std::nullopt;
  std::optional<fs::path> found;
  each_entry(path_list, [&](std::string_view entry) {
    if (entry.empty() && empty_entry == EmptyPathEntry::kSkipped) return false;
    // "a::b" searches "./program" second.
    fs::path candidate = fs::path(entry.empty() ? std::string_view(".") : entry) / program;
    std::error_code ec;
    // is_regular_file follows links, so a link to an executable counts. A failed status check
    // counts as not found.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      found = std::move(candidate);
      return true;
    }
    return false;
  });
  return found;
}

bool path_list_contains(std::string_view path_list, std::string_view folder) {
  return each_entry(path_list, [&](std::string_view entry) { return entry == folder; });
}

void prepend_to_path(const fs::path& folder) {
  const std::string dir = folder.string();
  const char* current = std::getenv("PATH");
  const std::string value = current ? current : "";
  // The match is on exact text, so "/opt/bin/" does not match the entry "/opt/bin" and is added
  // again.
  if (path_list_contains(value, dir)) return;
  // With PATH empty or unset the value is the folder alone, not "folder:", whose empty entry would
  // mean the working folder.
  const std::string updated = value.empty() ? dir : dir + ":" + value;
  ::setenv("PATH", updated.c_str(), 1);
}

}  // namespace quorvan
