// An exclusive advisory lock on a file, shared by threads and processes alike
// (one open file description per holder, flock underneath). Released when the
// holder is destroyed or its process ends, however it ends. The one file lock
// of the program.
//
// A FileLock object is owned by one thread at a time; separate objects on the
// same file exclude each other across threads and processes.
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

  // Lock files are created (mode 0600, missing folders too) when missing.
  // Waits for the lock on `path`, checking `cancel`
  // every `poll`; nullopt when cancelled. Throws std::runtime_error when the
  // file cannot be opened.
  static std::optional<FileLock> acquire(
      const std::filesystem::path& path, const CancelToken& cancel,
      std::chrono::milliseconds poll = std::chrono::milliseconds(100));
  // Waits as long as it takes (for short critical sections).
  static FileLock wait(const std::filesystem::path& path);
  // One attempt; nullopt when someone else holds it.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  void release();
  int fd_ = -1;
};

}  // namespace quorvan
