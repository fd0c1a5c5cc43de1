/*
 * Implements FileLock on flock. Each acquisition opens the lock file anew, so every holder has its
 * own open file description and separate holders exclude each other, even within one process. wait
 * blocks in flock, try_acquire makes one non-blocking attempt, and acquire repeats that attempt
 * between cancellation waits. The object owns the descriptor: release unlocks and closes it, and a
 * move leaves -1 behind so nothing is closed twice.
 */
#include "util/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace quorvan {
namespace {

int open_lock_file(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    // A failure to create the folder is ignored here and shows up as the open failure below.
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  // O_CLOEXEC keeps the descriptor out of programs started with exec, which would otherwise hold
  // the lock after this process releases it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot open lock " + path.string() + ": " + std::strerror(errno));
  }
  return fd;
}

bool lock_now(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A signal interruption is retried; any other failure, a lock held elsewhere included, counts
    // as not acquired.
    if (errno == EINTR) continue;
    return false;
  }
  return true;
}

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

FileLock FileLock::wait(const std::filesystem::path& path) {
  int fd = open_lock_file(path);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // errno is saved before close, which may change it.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("cannot lock " + path.string() + ": " + std::strerror(error));
  }
  return FileLock(fd);
}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
  int fd = open_lock_file(path);
  if (lock_now(fd)) return FileLock(fd);
  ::close(fd);
  return std::nullopt;
}

std::optional<FileLock> FileLock::acquire(const std::filesystem::path& path,
                                          const CancelToken& cancel,
                                          std::chrono::milliseconds poll) {
  int fd = open_lock_file(path);
  while (!lock_now(fd)) {
    // A true result from wait_for ends the wait without the lock; a false one tries again after
    // the pause.
    if (cancel.wait_for(poll)) {
      ::close(fd);
      return std::nullopt;
    }
  }
  return FileLock(fd);
}

}  // namespace quorvan
