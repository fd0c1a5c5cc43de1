// The tables `sessions`, `conversations` and `skills` with their indexes, and
// the value sets stored in their text columns (the columns do not constrain
// them).
#pragma once

#include <string_view>

#include "storage/sqlite_connection.hpp"

namespace quorvan::storage {

struct SessionStatus {
  static constexpr std::string_view ACTIVE = "active";
  static constexpr std::string_view PAUSED = "paused";
  static constexpr std::string_view COMPLETED = "completed";
  static constexpr std::string_view ARCHIVED = "archived";
};

struct ConversationRole {
  static constexpr std::string_view USER = "user";
  static constexpr std::string_view ASSISTANT = "assistant";
  static constexpr std::string_view SYSTEM = "system";
};

struct SkillStatus {
  static constexpr std::string_view ACTIVE = "active";
  static constexpr std::string_view DISABLED = "disabled";
  static constexpr std::string_view DEPRECATED = "deprecated";
};

struct SkillSourceType {
  static constexpr std::string_view BUILTIN = "builtin";
  static constexpr std::string_view LOCAL = "local";
  static constexpr std::string_view GITHUB = "github";
  static constexpr std::string_view MARKETPLACE = "marketplace";
  static constexpr std::string_view CUSTOM = "custom";
};

// Creates the missing tables and indexes (CREATE ... IF NOT EXISTS) on an
// open connection; the caller owns the transaction.
void create_schema(Connection& connection);

}  // namespace quorvan::storage
