/*
 * Opens paths below a folder descriptor. Both open functions first check the relative path with
 * relative_parts. open_beneath prefers openat2 with beneath-resolution, and once the kernel
 * answers ENOSYS it switches for good to a walk that opens one component at a time with
 * O_NOFOLLOW. UniqueFd owns each descriptor, so the walk closes each intermediate folder as it
 * moves on. read_all drains a descriptor. replace_file_at writes a temporary file beside a name
 * inside a folder descriptor and renames it over that name.
 */
#include "util/open_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>
#include <vector>

namespace quorvan {
namespace fs = std::filesystem;

namespace {

// Whether the kernel answered ENOSYS to openat2 once; then the walk is used.
std::atomic<bool> g_no_openat2{false};

// The parts of a relative path, or false when it is absolute or climbs.
bool relative_parts(const fs::path& relative, std::vector<std::string>& parts) {
  // openat ignores the folder descriptor for an absolute path, so such a path is refused like a
  // climbing one; callers turn false into EXDEV.
  if (relative.is_absolute()) return false;
  for (const auto& part : relative) {
    const std::string text = part.string();
    // Empty and "." parts add nothing: "a//./b/" gives {"a", "b"}, and the trailing slash's empty
    // element is skipped.
    if (text.empty() || text == ".") continue;
    // Any ".." fails the whole path, even "a/../b", which would stay inside.
    if (text == "..") return false;
    parts.push_back(text);
  }
  return true;
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The self check matters: closing fd_ first would close the descriptor that release() then hands
// back.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// The caller now owns and must close the descriptor; this object is left empty.
int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

UniqueFd open_root(const fs::path& root) {
  // There are no O_NOFOLLOW flags here, so `root` may itself be a link. O_PATH gives a descriptor
  // fit only as an anchor for the *at calls.
  return UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd open_beneath(int root_fd, const fs::path& relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!relative_parts(relative, parts)) {
    errno = EXDEV;
    return UniqueFd();
  }
  // Relaxed order is enough: a thread that still sees false just tries openat2, gets ENOSYS again
  // and falls through.
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    // The cleaned parts are joined again: {"a", "b"} gives "a/b", and no parts gives ".", the root
    // itself.
    std::string joined = parts.empty() ? "." : "";
    for (const auto& part : parts) joined += (joined.empty() ? "" : "/") + part;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // The kernel refuses a mode without O_CREAT/O_TMPFILE.
    if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    // Under RESOLVE_BENEATH the kernel may answer EAGAIN when a concurrent rename disturbs its
    // check; the call is simply retried.
    do {
      fd = ::syscall(SYS_openat2, root_fd, joined.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EAGAIN);
    // Every outcome except ENOSYS is final, including EXDEV for a link leading out. UniqueFd(-1)
    // leaves errno as the kernel set it.
    if (fd >= 0 || errno != ENOSYS) return UniqueFd(static_cast<int>(fd));
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return open_beneath_by_walk(root_fd, relative, flags, mode);
}

UniqueFd open_beneath_by_walk(int root_fd, const fs::path& relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!relative_parts(relative, parts)) {
    errno = EXDEV;
    return UniqueFd();
  }
  // "", "." or "./" open the root itself with the caller's flags.
  if (parts.empty()) return UniqueFd(::openat(root_fd, ".", flags | O_CLOEXEC, mode));
  UniqueFd dir;
  int at = root_fd;
  // "a/b/c" opens "a" and then "b" as O_PATH folders with O_NOFOLLOW, and opens "c" with the
  // caller's flags. root_fd is never closed; each new folder replaces `dir`, and the move closes
  // the previous one.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return UniqueFd();
    dir = std::move(next);
    at = dir.get();
  }
  return UniqueFd(::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

std::string read_all(int fd) {
  std::string out;
  // Reads go through a 64 KiB stack buffer and are appended until read returns 0, so a larger file
  // takes several calls.
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

void replace_file_at(int dir_fd, std::string_view name, std::string_view content, mode_t mode) {
  // One generator per thread, seeded once, so threads share no generator state.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string temp;
  UniqueFd out;
  // O_EXCL|O_NOFOLLOW fails with EEXIST on any existing entry, links included. Only such a name
  // clash tries another name, up to 16 times; any other error stops at once.
  for (int attempt = 0; attempt < 16 && !out; ++attempt) {
    temp = "." + std::string(name) + ".tmp" + std::to_string(random() % 1000000000);
    out = UniqueFd(
        ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) break;
  }
  if (!out) throw std::system_error(errno, std::generic_category(), "create " + temp);
  // fail saves errno before unlinkat can change it, so the exception reports the step that failed,
  // and the temporary file is removed.
  auto fail = [&](const char* what) {
    const int error = errno;
    ::unlinkat(dir_fd, temp.c_str(), 0);
    throw std::system_error(error, std::generic_category(), what);
  };
  std::size_t done = 0;
  // write may accept less than asked; the loop continues from `done`.
  while (done < content.size()) {
    const ssize_t n = ::write(out.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // The file stays 0600 while its content is written; the requested bits, special bits included,
  // are set only afterwards.
  if (::fchmod(out.get(), mode & 07777) != 0) fail("chmod");
  if (::fsync(out.get()) != 0) fail("sync");
  // renameat swaps the name in one step, and a link standing at `name` is itself replaced. `out`
  // closes on return.
  if (::renameat(dir_fd, temp.c_str(), dir_fd, std::string(name).c_str()) != 0) fail("rename");
}

}  // namespace quorvan
