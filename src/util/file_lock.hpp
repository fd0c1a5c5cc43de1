// An exclusive lock on a file, shared by threads and processes alike (one
// open file description per holder, flock underneath). Released when the
// holder is destroyed or its process ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "util/cancel.hpp"

namespace quorvan {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  ~FileLock();

  // Waits for the lock on `path` (created when missing), checking `cancel`
  // every `poll`; nullopt when cancelled. Throws std::runtime_error when the
  // file cannot be opened.
  static std::optional<FileLock> acquire(
      const std::filesystem::path& path, const CancelToken& cancel,
      std::chrono::milliseconds poll = std::chrono::milliseconds(100));
  // One attempt; nullopt when someone else holds it.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  void release();
  int fd_ = -1;
};

}  // namespace quorvan
