// A database manager on a fresh database file with every table created.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "storage/database_manager.hpp"
#include "support/temp_dir.hpp"

namespace quorvan::storage::testing {

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.path() / "quorvan.db";
    db_.init("sqlite:///" + db_path_.string());
    db_.create_tables();
  }

  quorvan::testing::TempDir dir_;
  std::filesystem::path db_path_;
  DatabaseManager db_;
};

}  // namespace quorvan::storage::testing
