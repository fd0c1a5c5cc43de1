// Finding programs on the search path (PATH), the one lookup of the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvan {

enum class EmptyPathEntry {
  kWorkingFolder,  // an empty entry ("a::b", a leading or trailing ':') is "."
  kSkipped,        // for programs run with raised rights: never the working folder
};

// The first executable regular file named `program` in the folders of
// `path_list` (a PATH value; the process's PATH when null). nullopt when
// there is none or `program` is empty.
std::optional<std::filesystem::path> find_on_path(
    std::string_view program, const char* path_list = nullptr,
    EmptyPathEntry empty_entry = EmptyPathEntry::kWorkingFolder);

// Whether the PATH value `path_list` names `folder` exactly as one entry.
bool path_list_contains(std::string_view path_list, std::string_view folder);

// Puts `folder` in front of the process's PATH unless PATH already names it.
// Changes the process environment: call it before threads start.
void prepend_to_path(const std::filesystem::path& folder);

}  // namespace quorvan
