/*
 * Implements the list_dir, read_file, file_create and edit_file_by_lines tools. Each one validates
 * its path argument, resolves it with resolve_tool_path for reading or writing and derives the
 * allowed roots with roots_from. It then opens what it touches through open_tool_path, or relative
 * to a folder it has already opened, so a path swapped for a link partway through is not followed.
 * Any exception inside a tool becomes text starting with "ERR:". TreeWalk draws the folder
 * listing. edit_file_by_lines turns every line break into LF, splices the lines, then writes them
 * back in the file's own break style.
 */
#include "skill/tools/file_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "skill/tools/line_split.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

// Right-aligns to a width of 5 with spaces, e.g. 42 -> "   42"; a number of five or more digits,
// such as 123456, comes back unpadded.
std::string number5(std::int64_t n) {
  std::string digits = std::to_string(n);
  return digits.size() >= 5 ? digits : std::string(5 - digits.size(), ' ') + digits;
}

// Puts '\n' between items and none after the last; an empty vector gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Python's str.rstrip(): trailing white space, line breaks included.
std::string rstrip(std::string_view text) {
  // Each pass pops trailing isspace bytes and bytes 0x1c to 0x1f, then keeps only the text up to
  // the end of where strip_whitespace's result first occurs. Passes repeat until one removes
  // nothing, so each trim sees what the other left.
  std::string out(text);
  for (;;) {
    const std::size_t before = out.size();
    while (!out.empty() && (std::isspace(static_cast<unsigned char>(out.back())) ||
                            (out.back() >= 0x1c && out.back() <= 0x1f))) {
      out.pop_back();
    }
    const std::string stripped = strip_whitespace(out);
    out = stripped.empty() ? std::string() : out.substr(0, out.find(stripped) + stripped.size());
    if (out.size() == before) return out;
  }
}

// True when splitting without kept breaks makes the first piece shorter than the line, which for a
// line split off with its break means it ends in one; an empty line gives false.
bool ends_with_break(const std::string& line) {
  return !line.empty() && split_lines(line, false).front().size() < line.size();
}

// Lowers each byte with tolower, used only to sort names regardless of case.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// is_dir describes a link's target; when the entry cannot be stat'ed, both flags stay false and it
// is listed as a plain file.
struct Entry {
  std::string name;
  bool is_dir;
  bool is_link;
};

// The folders of one listing: real sub-folders are opened from their parent
// without following links; a linked folder is entered only when its target
// lies in one of the roots, and then opened beneath that root.
class TreeWalk {
 public:
  explicit TreeWalk(std::vector<fs::path> roots) : roots_(std::move(roots)) {}

  // Takes ownership of `dir`: on success fdopendir hands the descriptor to the stream, which
  // `owned` closes. The listed folder is depth 1, so max_depth 2 shows its entries plus one more
  // level, and max_depth 0 or less shows nothing under the header. An invalid descriptor yields
  // one "[Permission Denied]" line at the current indent.
  void tree(UniqueFd dir, const fs::path& path, const std::string& prefix, std::int64_t depth,
            std::int64_t max_depth, std::vector<std::string>& lines) const {
    if (depth > max_depth) return;
    std::vector<Entry> entries;
    DIR* stream = dir ? ::fdopendir(dir.release()) : nullptr;
    if (!stream) {
      lines.push_back(prefix + "[Permission Denied]");
      return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> owned(stream, ::closedir);
    errno = 0;
    while (const dirent* item = ::readdir(stream)) {
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      // Ignored folder names, "._" metadata files and .DS_Store are neither listed nor entered.
      if (is_ignored_dir_name(name) || name.starts_with("._") || name == ".DS_Store") continue;
      struct stat st {};
      bool is_dir = false;
      bool is_link = false;
      // The first fstatat does not follow links, so a link is recognised; the second one follows
      // it to decide whether its target is a folder.
      if (::fstatat(::dirfd(stream), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        is_link = S_ISLNK(st.st_mode);
        is_dir = S_ISDIR(st.st_mode);
        if (is_link && ::fstatat(::dirfd(stream), name.c_str(), &st, 0) == 0) {
          is_dir = S_ISDIR(st.st_mode);
        }
      }
      entries.push_back({name, is_dir, is_link});
    }
    // Folders come first, then names are compared without regard to case.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.is_dir != b.is_dir) return a.is_dir;
      return lower(a.name) < lower(b.name);
    });
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const bool last = i + 1 == entries.size();
      const Entry& entry = entries[i];
      lines.push_back(prefix + (last ? "└── " : "├── ") + entry.name + (entry.is_dir ? "/" : ""));
      if (!entry.is_dir || depth + 1 > max_depth) continue;
      // Children of the last entry are indented with spaces; the others continue the vertical
      // rule.
      const std::string inner = prefix + (last ? "    " : "│   ");
      const fs::path child = path / entry.name;
      // A real sub-folder is opened from this stream's descriptor with O_NOFOLLOW. If it has
      // become a link since fstatat, the open fails and it shows as [Permission Denied].
      if (!entry.is_link) {
        tree(UniqueFd(::openat(::dirfd(stream), entry.name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
             child, inner, depth + 1, max_depth, lines);
        continue;
      }
      // The real path of a linked folder is also passed down, so links inside it resolve from
      // where it really lies.
      std::error_code ec;
      const fs::path target = fs::canonical(child, ec);
      if (ec || !root_holding(target, roots_)) continue;  // leads out: listed, not entered
      tree(open_tool_path(target, roots_, O_RDONLY | O_DIRECTORY), target, inner, depth + 1,
           max_depth, lines);
    }
  }

 private:
  // The roots a linked folder's target must lie in before it is entered.
  std::vector<fs::path> roots_;
};

// The line break a file uses: CRLF or CR when its text has them, else LF.
std::string detect_line_break(std::string_view text) {
  // Any single CRLF decides: "a\r\nb\n" gives "\r\n", so after an edit its lone LF is written as
  // CRLF too.
  if (text.find("\r\n") != std::string_view::npos) return "\r\n";
  if (text.find('\r') != std::string_view::npos) return "\r";
  return "\n";
}

// CRLF and a lone CR each become one LF, e.g. "a\r\r\nb" -> "a\n\nb", so the later splitting sees
// LF breaks only.
std::string normalise_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Reverses normalise_breaks over the whole joined text, including the breaks that came from
// new_content.
std::string with_break(std::string_view text, const std::string& line_break) {
  if (line_break == "\n") return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') {
      out += line_break;
    } else {
      out += c;
    }
  }
  return out;
}

// open_tool_path, or the failure as an exception naming the argument.
UniqueFd open_checked(const fs::path& resolved, const std::vector<fs::path>& roots, int flags,
                      const std::string& raw) {
  // errno is read straight after the failed open. EXDEV and ELOOP are reported as the path now
  // leading elsewhere; any other errno is reported as a plain open failure.
  UniqueFd fd = open_tool_path(resolved, roots, flags);
  if (fd) return fd;
  if (errno == EXDEV || errno == ELOOP) {
    throw PathAccessError("Access denied: Path '" + raw +
                          "' changed while it was being opened and now leads elsewhere.");
  }
  throw std::runtime_error("cannot open " + resolved.string() + ": " + std::strerror(errno));
}

}  // namespace

std::string list_dir_tool(const std::string& path, std::int64_t max_depth,
                          const std::optional<std::string>& base_dir, const ToolContext& context) {
  // A rejected argument returns its message before the filesystem is touched.
  if (auto invalid = validate_path_arg(path)) return *invalid;
  try {
    const fs::path dir = resolve_tool_path(path, base_dir, PathAccess::kRead, context);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return "ERR: Directory not found: " + path;
    const std::vector<fs::path> roots = roots_from(dir, PathAccess::kRead, context);
    std::vector<std::string> lines{"Directory Tree for: " + dir.string()};
    // The top folder is opened beneath its root, and each tree line is appended to `lines` after
    // the header.
    TreeWalk(roots).tree(open_tool_path(dir, roots, O_RDONLY | O_DIRECTORY), dir, "", 1, max_depth,
                         lines);
    return join_lines(lines);
  } catch (const std::exception& e) {
    return std::string("ERR: list_dir failed: ") + e.what();
  }
}

std::string read_file_tool(const std::string& path, std::int64_t start_line, std::int64_t end_line,
                           const std::optional<std::string>& base_dir, const ToolContext& context) {
  if (auto invalid = validate_path_arg(path)) return *invalid;
  try {
    const fs::path file = resolve_tool_path(path, base_dir, PathAccess::kRead, context);
    std::error_code ec;
    // Checked here by path and again below by fstat on the opened descriptor, since the path could
    // be replaced between the two.
    if (!fs::is_regular_file(file, ec)) return "ERR: File not found or is a directory: " + path;
    const UniqueFd fd = open_checked(
        file, roots_from(file.parent_path(), PathAccess::kRead, context), O_RDONLY, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return "ERR: File not found or is a directory: " + path;
    }
    // READ_FILE_MAX_BYTES is 10485760 bytes, the 10MB named in the message.
    if (static_cast<std::uintmax_t>(st.st_size) > READ_FILE_MAX_BYTES) {
      return "ERR: File is too large (>10MB). Cannot read.";
    }
    const std::vector<std::string> lines = split_lines(utf8_sanitize(read_all(fd.get())));
    const auto count = static_cast<std::int64_t>(lines.size());
    // Any negative end reads to the end of the file.
    const std::int64_t end = end_line < 0 ? count : std::min(end_line, count);
    const std::int64_t start = std::max<std::int64_t>(1, start_line);
    if (start > count) {
      return "ERR: start_line (" + std::to_string(start) + ") is beyond the file length (" +
             std::to_string(count) + ").";
    }
    std::string out = "--- File: " + path + " (Lines " + std::to_string(start) + " to " +
                      std::to_string(end) + " of " + std::to_string(count) + ") ---\n";
    std::vector<std::string> shown;
    for (std::int64_t n = start; n <= end; ++n) {
      // Each line shows its 1-based number padded to five places, e.g. "    3 | text".
      shown.push_back(number5(n) + " | " + lines[static_cast<std::size_t>(n - 1)]);
    }
    return out + join_lines(shown);
  } catch (const std::exception& e) {
    return std::string("ERR: read_file failed: ") + e.what();
  }
}

std::string file_create_tool(const std::string& path, const std::string& content,
                             const std::optional<std::string>& base_dir,
                             const ToolContext& context) {
  if (auto invalid = validate_path_arg(path)) return *invalid;
  try {
    const fs::path file = resolve_tool_path(path, base_dir, PathAccess::kWrite, context);
    std::error_code ec;
    // symlink_status counts a link, even a dangling one, as existing.
    if (fs::exists(fs::symlink_status(file, ec))) {
      return "ERR: File already exists at " + path + ". Use edit_file_by_lines to modify it.";
    }
    // Missing parent folders are created before the parent is opened beneath its root.
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    const std::vector<fs::path> roots = roots_from(file.parent_path(), PathAccess::kWrite, context);
    const UniqueFd dir = open_checked(file.parent_path(), roots, O_PATH | O_DIRECTORY, path);
    // Exclusive and without following a link: fails rather than overwrite a
    // file (or write through a link) created meanwhile.
    const UniqueFd out(::openat(dir.get(), file.filename().c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out) {
      if (errno == EEXIST) {
        return "ERR: File already exists at " + path + ". Use edit_file_by_lines to modify it.";
      }
      throw std::runtime_error(std::string("cannot create ") + file.string() + ": " +
                               std::strerror(errno));
    }
    // Loops over partial writes and retries after EINTR until all of content is written; empty
    // content leaves an empty file.
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(out.get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("cannot write " + file.string());
      done += static_cast<std::size_t>(n);
    }
    return "SUCCESS: Created file " + path;
  } catch (const std::exception& e) {
    return std::string("ERR: file_create failed: ") + e.what();
  }
}

std::string edit_file_by_lines_tool(const std::string& path, std::int64_t start_line,
                                    std::int64_t end_line, const std::string& new_content,
                                    const std::optional<std::string>& base_dir,
                                    const ToolContext& context) {
  if (auto invalid = validate_path_arg(path)) return *invalid;
  try {
    const fs::path file = resolve_tool_path(path, base_dir, PathAccess::kWrite, context);
    std::error_code ec;
    // This check follows links; the open below uses O_NOFOLLOW and so refuses a final link.
    if (!fs::exists(file, ec)) return "ERR: File not found: " + path;
    const std::vector<fs::path> roots = roots_from(file.parent_path(), PathAccess::kWrite, context);
    // The folder is opened once beneath its root; the file, its backup and
    // its replacement are all reached from it without following links.
    const UniqueFd dir = open_checked(file.parent_path(), roots, O_PATH | O_DIRECTORY, path);
    const std::string name = file.filename().string();
    const UniqueFd in(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // A missing file, a link or anything that is not a regular file ends in an exception, which is
    // returned as ERR text.
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      throw std::runtime_error("cannot open " + file.string() + ": " +
                               (in ? "not a regular file" : std::strerror(errno)));
    }
    const std::string original = read_all(in.get());
    // Runs before the backup or any write, so a rejected file is left untouched.
    if (!utf8_valid(original)) {
      return "ERR: edit_file_by_lines failed: " + path +
             " is not valid UTF-8 text; it was left unchanged.";
    }
    // Keeps the permission bits plus the setuid, setgid and sticky bits for both the backup and
    // the replacement.
    const mode_t mode = st.st_mode & 07777;
    // A link standing at "<file>.bak" is replaced, never written through.
    replace_file_at(dir.get(), name + ".bak", original, mode);
    if (start_line < 1 || end_line < start_line) {
      return "ERR: Invalid range start_line=" + std::to_string(start_line) +
             ", end_line=" + std::to_string(end_line) + ".";
    }
    const std::string line_break = detect_line_break(original);
    // Both texts are split with their breaks kept after every break has become LF, so joining the
    // pieces rebuilds the text exactly.
    const std::vector<std::string> lines = split_lines(normalise_breaks(original), true);
    std::vector<std::string> replacement = split_lines(normalise_breaks(new_content), true);
    // The replacement's last line always ends in a break, so the text after the range starts on a
    // new line. When the range reaches the file's last line, the result gains a final break. Empty
    // new_content gives no lines, which deletes the range.
    if (!replacement.empty() && !replacement.back().ends_with('\n')) replacement.back() += '\n';

    const auto total = static_cast<std::int64_t>(lines.size());
    const std::size_t head = static_cast<std::size_t>(std::min(start_line - 1, total));
    const std::size_t tail = static_cast<std::size_t>(std::min(end_line, total));
    std::vector<std::string> result(lines.begin(),
                                    lines.begin() + static_cast<std::ptrdiff_t>(head));
    // Text appended after a last line without a break starts on a line of its own.
    if (!replacement.empty() && !result.empty() && !ends_with_break(result.back())) {
      result.back() += '\n';
    }
    result.insert(result.end(), replacement.begin(), replacement.end());
    result.insert(result.end(), lines.begin() + static_cast<std::ptrdiff_t>(tail), lines.end());

    std::string joined;
    for (const auto& line : result) joined += line;
    // The whole text goes back in the file's detected break style through replace_file_at, with
    // the original mode.
    replace_file_at(dir.get(), name, with_break(joined, line_break), mode);

    const auto count = static_cast<std::int64_t>(result.size());
    const auto added = static_cast<std::int64_t>(replacement.size());
    const std::int64_t from = std::max<std::int64_t>(1, start_line - 3);
    const std::int64_t to = std::min(count, start_line + added + 3);
    std::vector<std::string> snippet;
    for (std::int64_t n = from; n <= to; ++n) {
      const bool fresh = n >= start_line && n < start_line + added;
      // rstrip drops each shown line's break and trailing white space.
      snippet.push_back(std::string(fresh ? ">> " : "   ") + number5(n) + " | " +
                        rstrip(result[static_cast<std::size_t>(n - 1)]));
    }
    const std::string rule(35, '-');
    // Reports the requested start and end, not the clamped bounds.
    return "SUCCESS: Replaced lines " + std::to_string(start_line) + " to " +
           std::to_string(end_line) +
           ".\nPlease verify the indentation and syntax in the resulting snippet below:\n" + rule +
           "\n" + join_lines(snippet) + "\n" + rule;
  } catch (const std::exception& e) {
    return std::string("ERR: edit_file_by_lines failed: ") + e.what();
  }
}

}  // namespace quorvan::skill
