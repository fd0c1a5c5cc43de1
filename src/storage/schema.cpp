/*
 * Holds every table and index definition as one SQL script and runs it on a given connection. Each
 * statement uses IF NOT EXISTS, so running the script against an existing database adds only what
 * is missing and alters no existing table. The conversations columns appear in the same order the
 * conversation service selects them.
 */
#include "storage/schema.hpp"

namespace quorvan::storage {
namespace {

// Defaults are supplied by the services when they insert; the tables carry
// no DEFAULT clauses.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id VARCHAR(36) NOT NULL,
  title VARCHAR(255) NOT NULL,
  description TEXT,
  status VARCHAR(32) NOT NULL,
  meta_info JSON NOT NULL,
  conversation_count INTEGER NOT NULL,
  total_tokens INTEGER NOT NULL,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  PRIMARY KEY (id)
);
CREATE INDEX IF NOT EXISTS idx_session_status ON sessions (status);
CREATE INDEX IF NOT EXISTS idx_session_created ON sessions (created_at);
CREATE INDEX IF NOT EXISTS idx_session_updated ON sessions (updated_at);

CREATE TABLE IF NOT EXISTS conversations (
  id VARCHAR(36) NOT NULL,
  session_id VARCHAR(36) NOT NULL,
  sequence INTEGER NOT NULL,
  role VARCHAR(32) NOT NULL,
  title VARCHAR(255) NOT NULL,
  content TEXT,
  content_detail JSON,
  tool_calls JSON,
  tool_call_id VARCHAR(64),
  meta_info JSON NOT NULL,
  tokens INTEGER NOT NULL,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  PRIMARY KEY (id),
  FOREIGN KEY (session_id) REFERENCES sessions (id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_conversation_session ON conversations (session_id);
CREATE INDEX IF NOT EXISTS idx_conversation_sequence ON conversations (session_id, sequence);
CREATE INDEX IF NOT EXISTS idx_conversation_role ON conversations (role);
CREATE INDEX IF NOT EXISTS idx_conversation_updated ON conversations (updated_at);

CREATE TABLE IF NOT EXISTS skills (
  id VARCHAR(36) NOT NULL,
  name VARCHAR(128) NOT NULL,
  display_name VARCHAR(255),
  description TEXT,
  version VARCHAR(32) NOT NULL,
  author VARCHAR(128),
  status VARCHAR(32) NOT NULL,
  source_type VARCHAR(32) NOT NULL,
  source_url VARCHAR(512),
  local_path VARCHAR(512),
  embedding BLOB,
  tags JSON NOT NULL,
  category VARCHAR(64),
  meta_info JSON NOT NULL,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL,
  PRIMARY KEY (id),
  UNIQUE (name)
);
CREATE INDEX IF NOT EXISTS idx_skill_name ON skills (name);
CREATE INDEX IF NOT EXISTS idx_skill_status ON skills (status);
CREATE INDEX IF NOT EXISTS idx_skill_source ON skills (source_type);
CREATE INDEX IF NOT EXISTS idx_skill_category ON skills (category);
CREATE INDEX IF NOT EXISTS idx_skill_created ON skills (created_at);
)sql";

}  // namespace

// No unique constraint covers a session's sequence, so equal sequences can coexist; that is why
// the listings break ties on rowid. The (session_id, sequence) index serves both the next-sequence
// lookup and the ordered session listings.
void create_schema(Connection& connection) {
  // The whole script runs in one exec call. SQLite applies the ON DELETE CASCADE from
  // conversations to sessions only on connections where foreign-key enforcement is enabled.
  connection.exec(kSchema);
}

}  // namespace quorvan::storage
