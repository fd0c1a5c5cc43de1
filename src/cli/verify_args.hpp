// The options of `quorvan verify` and the argument list they become.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvan::cli {

struct VerifyOptions {
  bool audit_only = false;
  bool exec_only = false;
  bool download_only = false;
  std::string sandbox = "e2b";
  int concurrency = 3;
  int timeout = 120;
  std::optional<std::string> output;
  std::string test_set = "test_set.jsonl";
  std::string cache_dir = ".verify_cache/skills";
  std::optional<int> limit;
  bool verbose = false;
};

// interpreter, script, exactly one mode ("--audit-only", else "--exec-only",
// else "--download-only", else "--all"), the always-passed options, then
// "--output" (when given), "--limit" (when not 0) and "--verbose" (when set).
std::vector<std::string> verify_arguments(const VerifyOptions& options,
                                          const std::string& interpreter,
                                          const std::string& script);

// $QUORVAN_VERIFY_PIPELINE when set, else scripts/verify_pipeline.py of the
// source checkout the program's resources belong to.
std::filesystem::path verify_pipeline_path();

}  // namespace quorvan::cli
