// Opening a file below a folder without ever leaving it, even when a part of
// the path is swapped for a symbolic link after the path was checked.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvan {

// An owned file descriptor, closed on destruction. -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens the folder `root` itself (O_PATH, following its links): the anchor
// for open_beneath. Invalid on failure, errno set.
UniqueFd open_root(const std::filesystem::path& root);

// Opens `relative` (a relative path; ".." parts are refused) beneath the
// folder `root_fd` with open(2) `flags` (O_CLOEXEC is added) and `mode`.
// Resolution never leaves the folder: openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS, so links inside the folder still resolve while one
// leading out fails with EXDEV. Where the kernel has no openat2, the
// component-by-component walk below is used. Invalid on failure, errno set.
UniqueFd open_beneath(int root_fd, const std::filesystem::path& relative, int flags,
                      mode_t mode = 0);

// The stricter walk used without openat2: each folder of `relative` is opened
// from the previous one with O_NOFOLLOW and the last part with O_NOFOLLOW
// too, so any symbolic link on the way fails (ELOOP or ENOTDIR). Meant for
// paths that were resolved already, where a link can only be a swap.
UniqueFd open_beneath_by_walk(int root_fd, const std::filesystem::path& relative, int flags,
                              mode_t mode = 0);

// Reads everything from `fd` from its current offset. Throws
// std::system_error on a read error.
std::string read_all(int fd);

// Replaces the entry `name` of the folder `dir_fd` with `content`: written to
// a fresh file beside it (created exclusively, never through a link) and
// renamed over the name, so a link standing at `name` is replaced rather
// than followed. `mode` is the new file's permission bits. Throws
// std::system_error.
void replace_file_at(int dir_fd, std::string_view name, std::string_view content, mode_t mode);

}  // namespace quorvan
