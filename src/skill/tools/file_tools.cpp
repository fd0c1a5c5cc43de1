#include "skill/tools/file_tools.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "skill/tools/line_split.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace quorvan::skill {
namespace fs = std::filesystem;

namespace {

std::string number5(std::int64_t n) {
  std::string digits = std::to_string(n);
  return digits.size() >= 5 ? digits : std::string(5 - digits.size(), ' ') + digits;
}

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

bool ends_with_break(const std::string& line) {
  return !line.empty() && split_lines(line, false).front().size() < line.size();
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

struct Entry {
  std::string name;
  fs::path path;
  bool is_dir;
};

void tree(const fs::path& dir, const std::string& prefix, std::int64_t depth,
          std::int64_t max_depth, std::vector<std::string>& lines) {
  if (depth > max_depth) return;
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    lines.push_back(prefix + "[Permission Denied]");
    return;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      lines.push_back(prefix + "[Permission Denied]");
      return;
    }
    std::string name = it->path().filename().string();
    if (is_ignored_dir_name(name) || name.starts_with("._") || name == ".DS_Store") continue;
    std::error_code type_ec;
    entries.push_back({name, it->path(), it->is_directory(type_ec)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return lower(a.name) < lower(b.name);
  });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool last = i + 1 == entries.size();
    const Entry& entry = entries[i];
    lines.push_back(prefix + (last ? "└── " : "├── ") + entry.name + (entry.is_dir ? "/" : ""));
    if (entry.is_dir) {
      tree(entry.path, prefix + (last ? "    " : "│   "), depth + 1, max_depth, lines);
    }
  }
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The line break a file uses: CRLF or CR when its text has them, else LF.
std::string detect_line_break(std::string_view text) {
  if (text.find("\r\n") != std::string_view::npos) return "\r\n";
  if (text.find('\r') != std::string_view::npos) return "\r";
  return "\n";
}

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

}  // namespace

std::string list_dir_tool(const std::string& path, std::int64_t max_depth,
                          const std::optional<std::string>& base_dir, const ToolContext& context) {
  if (auto invalid = validate_path_arg(path)) return *invalid;
  try {
    const fs::path dir = resolve_tool_path(path, base_dir, PathAccess::kRead, context);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return "ERR: Directory not found: " + path;
    std::vector<std::string> lines{"Directory Tree for: " + dir.string()};
    tree(dir, "", 1, max_depth, lines);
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
    if (!fs::is_regular_file(file, ec)) return "ERR: File not found or is a directory: " + path;
    if (fs::file_size(file) > READ_FILE_MAX_BYTES) {
      return "ERR: File is too large (>10MB). Cannot read.";
    }
    const std::vector<std::string> lines = split_lines(utf8_sanitize(read_bytes(file)));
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
    if (fs::exists(fs::symlink_status(file, ec))) {
      return "ERR: File already exists at " + path + ". Use edit_file_by_lines to modify it.";
    }
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    // "x": fails rather than overwrite a file created meanwhile.
    std::FILE* out = std::fopen(file.c_str(), "wbx");
    if (!out) {
      if (errno == EEXIST) {
        return "ERR: File already exists at " + path + ". Use edit_file_by_lines to modify it.";
      }
      throw std::runtime_error(std::string("cannot create ") + file.string() + ": " +
                               std::strerror(errno));
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) throw std::runtime_error("cannot write " + file.string());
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
    if (!fs::exists(file, ec)) return "ERR: File not found: " + path;
    const std::string original = read_bytes(file);
    if (!utf8_valid(original)) {
      return "ERR: edit_file_by_lines failed: " + path +
             " is not valid UTF-8 text; it was left unchanged.";
    }
    {
      const fs::path backup = fs::path(file.string() + ".bak");
      std::ofstream out(backup, std::ios::binary | std::ios::trunc);
      out << original;
      if (!out) throw std::runtime_error("cannot write backup " + backup.string());
    }
    if (start_line < 1 || end_line < start_line) {
      return "ERR: Invalid range start_line=" + std::to_string(start_line) +
             ", end_line=" + std::to_string(end_line) + ".";
    }
    const std::string line_break = detect_line_break(original);
    const std::vector<std::string> lines = split_lines(normalise_breaks(original), true);
    std::vector<std::string> replacement = split_lines(normalise_breaks(new_content), true);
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
    write_file_atomic(file, with_break(joined, line_break));

    const auto count = static_cast<std::int64_t>(result.size());
    const auto added = static_cast<std::int64_t>(replacement.size());
    const std::int64_t from = std::max<std::int64_t>(1, start_line - 3);
    const std::int64_t to = std::min(count, start_line + added + 3);
    std::vector<std::string> snippet;
    for (std::int64_t n = from; n <= to; ++n) {
      const bool fresh = n >= start_line && n < start_line + added;
      snippet.push_back(std::string(fresh ? ">> " : "   ") + number5(n) + " | " +
                        rstrip(result[static_cast<std::size_t>(n - 1)]));
    }
    const std::string rule(35, '-');
    return "SUCCESS: Replaced lines " + std::to_string(start_line) + " to " +
           std::to_string(end_line) +
           ".\nPlease verify the indentation and syntax in the resulting snippet below:\n" + rule +
           "\n" + join_lines(snippet) + "\n" + rule;
  } catch (const std::exception& e) {
    return std::string("ERR: edit_file_by_lines failed: ") + e.what();
  }
}

}  // namespace quorvan::skill
