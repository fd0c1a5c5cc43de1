/*
 * Searches with a regular expression, line by line, either a text passed in or every eligible file
 * beneath a folder, and returns the matching lines or a "No matches" message. The folder walk
 * prunes ignored and dot-named folders and filters files by an fnmatch glob, by hidden names and
 * by a few extensions. Each file is read through read_searched_file, so only files inside the read
 * roots are opened. Results are capped with a truncation note. Cancellation is checked for each
 * entry and passed on, while regex and other failures become "ERR:" text.
 */
#include "skill/tools/grep_tool.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "config/config_manager.hpp"
#include "skill/tools/file_tools.hpp"
#include "skill/tools/line_split.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

// Compared after lower-casing, so "IMG.PNG" is skipped as well.
bool skipped_extension(const fs::path& file) {
  const std::string ext = to_lower_ascii(file.extension().string());
  return ext == ".jpg" || ext == ".pdf" || ext == ".png" || ext == ".pyc" || ext == ".zip";
}

// Puts '\n' between results and none after the last.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string grep_text(const std::string& pattern, const std::string& text, bool numbers) {
  // Text mode compiles the pattern with multiline set, unlike the file search below.
  const Regex regex(pattern, {.multiline = true});
  std::vector<std::string> results;
  std::size_t number = 0;
  for (const auto& line : split_lines(text)) {
    // Every line counts toward the 1-based number, whether it matches or not.
    ++number;
    if (!regex.search(line)) continue;
    results.push_back(numbers ? std::to_string(number) + ": " + line : line);
    // Once the cap is reached a note line is added, so the output holds GREP_TEXT_MAX_MATCHES
    // matches plus the note, even when no further line would have matched.
    if (results.size() >= GREP_TEXT_MAX_MATCHES) {
      results.push_back("... (truncated at " + std::to_string(GREP_TEXT_MAX_MATCHES) + " matches)");
      break;
    }
  }
  if (results.empty()) return "No matches found for '" + pattern + "' in text";
  return join(results);
}

// The lines of a file as Python reads text files: universal line breaks.
std::vector<std::string> file_lines(const std::string& content) {
  // LF, CR and CRLF each end a line and are dropped: "a\r\nb\rc\n" gives a, b, c. A final break
  // adds no empty line, and empty content gives no lines.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\n' || content[i] == '\r') {
      lines.push_back(content.substr(start, i - start));
      if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < content.size()) lines.push_back(content.substr(start));
  return lines;
}

// A searched file's text, undecodable bytes dropped, or nullopt to skip it:
// its links resolved, it must lie in one of `roots`; it is opened beneath
// that root and must be a regular file of at most READ_FILE_MAX_BYTES.
std::optional<std::string> read_searched_file(const fs::path& path,
                                              const std::vector<fs::path>& roots) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec || !root_holding(resolved, roots)) return std::nullopt;
  // O_NONBLOCK stops the open of a FIFO from waiting for a writer; fstat then rejects anything
  // that is not a regular file.
  const UniqueFd fd = open_tool_path(resolved, roots, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > READ_FILE_MAX_BYTES) {
    return std::nullopt;
  }
  try {
    return utf8_drop_invalid(read_all(fd.get()));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string grep_tool(const std::string& pattern, const std::string& dir_path,
                      const std::string& file_pattern, const std::optional<std::string>& text,
                      bool show_line_numbers, const std::optional<std::string>& base_dir,
                      const ToolContext& context) {
  try {
    // Given text takes precedence, and dir_path is then neither validated nor resolved.
    if (text) return grep_text(pattern, *text, show_line_numbers);
    if (auto invalid = validate_path_arg(dir_path)) return *invalid;
    const fs::path root = resolve_tool_path(dir_path, base_dir, PathAccess::kRead, context);
    const std::vector<fs::path> roots = roots_from(root, PathAccess::kRead, context);
    const Regex regex(pattern);
    const fs::path relative_base =
        base_dir ? fs::weakly_canonical(fs::absolute(fs::path(*base_dir)))
                 : fs::weakly_canonical(fs::absolute(g_config.get_workspace_dir()));

    std::vector<std::string> results;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    // An iteration error ends the walk and returns the results found so far, not an error.
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (context.cancel.cancelled()) throw Cancelled();
      const std::string name = it->path().filename().string();
      std::error_code type_ec;
      // is_directory follows links, so a linked folder is skipped here. The iterator, lacking
      // follow_directory_symlink, does not descend into it either.
      if (it->is_directory(type_ec)) {
        if (is_ignored_dir_name(name) || name.starts_with(".")) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file(type_ec)) continue;
      // The glob is matched against the file name only, with no fnmatch flags.
      if (::fnmatch(file_pattern.c_str(), name.c_str(), 0) != 0 || name.starts_with(".") ||
          skipped_extension(it->path())) {
        continue;
      }
      const fs::path relative = it->path().lexically_relative(relative_base);
      // Files not beneath the relative base, judged lexically on the walked path, are skipped.
      if (relative.empty() || *relative.begin() == "..") continue;
      auto content = read_searched_file(it->path(), roots);
      if (!content) continue;
      std::size_t number = 0;
      for (const auto& line : file_lines(*content)) {
        ++number;
        if (!regex.search(line)) continue;
        results.push_back(relative.string() + ":" + std::to_string(number) + ": " +
                          strip_whitespace(line));
        // Unlike text mode, reaching the cap returns at once with the note appended.
        if (results.size() >= GREP_FILES_MAX_MATCHES) {
          results.push_back("... (truncated at " + std::to_string(GREP_FILES_MAX_MATCHES) +
                            " matches)");
          return join(results);
        }
      }
    }
    if (results.empty()) return "No matches found for '" + pattern + "' in " + dir_path;
    return join(results);
  } catch (const RegexError& e) {
    return std::string("ERR: Invalid regex pattern: ") + e.what();
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    return std::string("ERR: grep failed: ") + e.what();
  }
}

}  // namespace quorvan::skill
