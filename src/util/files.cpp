/*
 * Reads whole files and replaces files through a temporary file created next to the target and
 * renamed over it. write_file_atomic and write_private_file_atomic both call write_atomic and
 * differ only in the mode: -1 keeps the replaced file's permissions, 0600 sets owner-only access.
 * write_atomic writes, sets the mode, fsyncs, closes and renames, in that order, and deletes the
 * temporary file when a step fails.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvan {
namespace fs = std::filesystem;

std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  // bad() marks a real read error; reaching the end of the file does not set it.
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return buf.str();
}

namespace {

// `mode`: the new file's permissions; negative keeps an existing file's and
// gives a new one 0644 less the umask.
void write_atomic(const fs::path& path, std::string_view content, int mode) {
  // A bare file name has an empty parent, so the current folder is used. Keeping the temporary
  // file in the target's folder keeps the rename on one filesystem.
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // Example: /etc/app/conf.json gives /etc/app/.conf.json.XXXXXX. mkstemp replaces the six X's in
  // the buffer itself, which is why tmpl is passed as a writable buffer.
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  }
  // errno is saved before close and unlink can change it, and the temporary file is removed so
  // that no partial file is left behind.
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    throw std::runtime_error(std::string("cannot write ") + path.string() + ": " + what + ": " +
                             std::strerror(err));
  };
  const char* p = content.data();
  std::size_t left = content.size();
  // write may accept fewer bytes than asked for, so the loop continues from where it stopped and
  // retries after a signal interruption.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  struct stat st {};
  if (mode >= 0) {
    ::fchmod(fd, static_cast<mode_t>(mode));
  } else if (::stat(path.c_str(), &st) == 0) {
    ::fchmod(fd, st.st_mode & 07777);
  } else {
    // The umask can only be read by setting it, so it is set to 0 and restored at once. With umask
    // 022 a new file gets 0644 & ~022 = 0644; with 077 it gets 0600.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0644 & ~mask);
  }
  // The data is flushed before the rename, so the name never points at content that has not
  // reached the disk.
  if (::fsync(fd) != 0) fail("fsync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(err));
  }
  // The temporary file is renamed over the target only after every earlier step has succeeded.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    throw std::runtime_error("cannot write " + path.string() + ": rename: " + std::strerror(err));
  }
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view content) {
  write_atomic(path, content, -1);
}

void write_private_file_atomic(const fs::path& path, std::string_view content) {
  write_atomic(path, content, 0600);
}

}  // namespace quorvan
