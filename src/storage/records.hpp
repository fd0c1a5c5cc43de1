// The records the storage services take and return. Read records are built
// from the stored row after commit, so they carry the defaults and
// timestamps the services supplied. Date-times are in the stored text form
// (storage/timestamps.hpp); JSON columns are ordered_json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storage/schema.hpp"
#include "storage/sqlite_connection.hpp"
#include "util/json_util.hpp"

namespace quorvan::storage {

struct SessionCreate {
  std::string title = "New Session";
  std::optional<std::string> description;
  ordered_json meta_info = ordered_json::object();
};

// Each field that is set replaces the stored value (meta_info as a whole).
struct SessionUpdate {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<ordered_json> meta_info;
  // Entries merged by key into the stored meta_info (stored entries first),
  // read and written in the update's one transaction; applied after
  // `meta_info` when both are set.
  std::optional<ordered_json> meta_info_merge;
};

struct SessionRead {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::string status;
  ordered_json meta_info;
  std::int64_t conversation_count = 0;
  std::int64_t total_tokens = 0;
  std::string created_at;
  std::string updated_at;
};

struct ConversationCreate {
  std::string session_id;
  std::string role;
  std::string title;
  std::string content;
  // Assigned as the session's highest sequence + 1 when absent.
  std::optional<std::int64_t> sequence;
  std::optional<ordered_json> content_detail;
  std::optional<ordered_json> tool_calls;
  std::optional<std::string> tool_call_id;
  ordered_json meta_info = ordered_json::object();
  std::int64_t tokens = 0;
};

struct ConversationUpdate {
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<ordered_json> meta_info;
};

struct ConversationRead {
  std::string id;
  std::string session_id;
  std::int64_t sequence = 0;
  std::string role;
  std::string title;
  std::optional<std::string> content;
  std::optional<ordered_json> content_detail;
  std::optional<ordered_json> tool_calls;
  std::optional<std::string> tool_call_id;
  ordered_json meta_info;
  std::int64_t tokens = 0;
  std::string created_at;
  std::string updated_at;
};

struct SkillCreate {
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::string version = "0.1.0";
  std::optional<std::string> author;
  std::string source_type;
  std::optional<std::string> source_url;
  std::optional<std::string> local_path;
  std::optional<Bytes> embedding;
  ordered_json tags = ordered_json::array();
  std::optional<std::string> category;
  ordered_json meta_info = ordered_json::object();
};

// Name, author, source, path and embedding cannot be changed through it.
struct SkillUpdate {
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> version;
  std::optional<std::string> status;
  std::optional<ordered_json> tags;
  std::optional<std::string> category;
  std::optional<ordered_json> meta_info;
};

// Every column of `skills` except `embedding`.
struct SkillRead {
  std::string id;
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::string version;
  std::optional<std::string> author;
  std::string status;
  std::string source_type;
  std::optional<std::string> source_url;
  std::optional<std::string> local_path;
  ordered_json tags;
  std::optional<std::string> category;
  ordered_json meta_info;
  std::string created_at;
  std::string updated_at;
};

struct SkillWithEmbedding : SkillRead {
  std::optional<Bytes> embedding;
  // No column backs it: always absent.
  std::optional<std::string> embedding_model;
};

}  // namespace quorvan::storage
