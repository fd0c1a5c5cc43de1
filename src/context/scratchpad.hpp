// The per-session scratchpad: an append-only Markdown file
// {context folder}/{YYYY-MM-DD}/scratchpad_{session id}.md to which messages
// are archived before a compaction, and the reference text that points the
// system prompt to it. File failures are logged as warnings and never
// thrown. Writes are serialised by a mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "util/json_util.hpp"

namespace quorvan::context {

// A scratchpad smaller than this many bytes is never referenced.
inline constexpr std::uintmax_t MIN_REF_BYTES = 100;

// The marker `write` returns when the append failed.
inline constexpr const char* SCRATCHPAD_WRITE_FAILED = "[scratchpad write failed]";

// A tool result as it reads in the scratchpad: skill envelopes and batches of
// built-in tool results rendered as Markdown, anything else unchanged.
std::string format_tool_result_for_scratchpad(const std::string& text);

// The tool message {"role": "tool", "tool_call_id", "content": result},
// content unchanged and untruncated; nothing is written anywhere.
ordered_json persist_tool_result(const std::string& tool_call_id, const std::string& tool_name,
                                 const std::string& result);

// Threads: any thread may call any member; appends to the file are
// serialised by `mutex_` (one writer per process; separate processes working
// on the same session are not coordinated).
class Scratchpad {
 public:
  // The file is `date_dir`/scratchpad_<session_id>.md. A missing file is
  // created with its header; an existing one is read to continue the
  // section numbering. The folder must exist.
  Scratchpad(std::string session_id, const std::filesystem::path& date_dir);

  Scratchpad(const Scratchpad&) = delete;
  Scratchpad& operator=(const Scratchpad&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& session_id() const { return session_id_; }

  // Appends section n+1 in one append-mode write and returns its marker
  // "[详见 scratchpad#section-<n>]", or "[scratchpad write failed]" (the
  // count keeps its increment).
  std::string write(const std::string& title, const std::string& content);

  // Writes each message as a section titled with its role; system messages
  // and empty contents are skipped, tool results formatted for reading.
  void archive_messages(const ordered_json& messages);

  // Sections counted in the file at construction plus those written since.
  int section_count() const;
  bool has_archived_content() const { return section_count() > 0; }

  // The "## Scratchpad (archived context)" block for the system prompt, or
  // "" while nothing is archived or the file is under MIN_REF_BYTES.
  std::string build_reference() const;

  ordered_json persist_tool_result(const std::string& tool_call_id, const std::string& tool_name,
                                   const std::string& result) const {
    return context::persist_tool_result(tool_call_id, tool_name, result);
  }

 private:
  std::string session_id_;
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  int sections_ = 0;
};

}  // namespace quorvan::context
