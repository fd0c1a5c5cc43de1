/*
 * Extracts a gzip tar into a directory that the call itself creates. Each header is checked for
 * names and link targets that would leave the directory, and for member types other than file,
 * directory and link. Each accepted header is then rewritten to an absolute path under the
 * destination before libarchive's disk writer creates it. Since unpack_tar_gz creates the
 * directory, it removes it entirely on any exception. The unique_ptr deleters free the reader and
 * writer on every exit.
 */
#include "update/archive_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

namespace quorvan::update {
namespace fs = std::filesystem;
namespace {

struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};

// A relative path without ".." steps that stays below the folder.
bool contained_member(const std::string& name) {
  if (name.empty()) return false;
  fs::path p(name);
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  // Every component is checked, so even "a/../b", which would stay inside, is refused. The rule is
  // stricter than containment.
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

// A link target, read relative to the link's own folder, that stays below
// the unpacking folder.
bool contained_link(const std::string& member, const std::string& target) {
  if (target.empty()) return false;
  fs::path t(target);
  if (t.is_absolute() || t.has_root_name() || t.has_root_directory()) return false;
  // For example, member "bin/tool" with target "../lib/x" resolves to "lib/x" and passes, while
  // target "../../etc" resolves to "../etc" and is refused.
  fs::path resolved = (fs::path(member).parent_path() / t).lexically_normal();
  if (resolved.empty()) return true;
  // After lexical normalization, any escape shows up as a leading "..".
  return *resolved.begin() != "..";
}

std::string error_of(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

void unpack(const fs::path& archive_path, const fs::path& destination) {
  std::unique_ptr<struct archive, ReaderDeleter> reader(archive_read_new());
  std::unique_ptr<struct archive, WriterDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) throw UnpackError("cannot start libarchive");
  // Only the gzip filter and the tar format are enabled, so other compressions or formats fail at
  // open or at the first header.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Members are written by their absolute place below the destination, so
  // libarchive's own absolute-path refusal cannot apply: member names are
  // refused here instead, before they are joined to the destination.
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                        ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    throw UnpackError(error_of(reader.get()));
  }
  const fs::path root = destination.lexically_normal();
  struct archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still yields a usable header and is accepted. Fatal results stop the unpacking.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) throw UnpackError(error_of(reader.get()));

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    // Members before this one may already be on disk. The exception makes unpack_tar_gz remove the
    // whole folder.
    if (!contained_member(name)) throw UnpackError("member outside the folder: " + name);

    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink != nullptr) {
      if (!contained_member(hardlink)) {
        throw UnpackError("link outside the folder: " + name + " -> " + hardlink);
      }
      // The hard-link target is an archive-relative name, so it is rebased under the root in the
      // same way as the member path.
      archive_entry_set_hardlink(entry, (root / hardlink).c_str());
    } else {
      // Only hard links skip this switch. Symbolic link targets are checked relative to the link's
      // own folder.
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG:
        case AE_IFDIR:
          break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(entry);
          if (target == nullptr || !contained_link(name, target)) {
            throw UnpackError("link outside the folder: " + name + " -> " + (target ? target : ""));
          }
          break;
        }
        default:
          // Device nodes, FIFOs and sockets end up here.
          throw UnpackError("unsupported member type: " + name);
      }
    }
    // Masks off the setuid, setgid and sticky bits, which ARCHIVE_EXTRACT_PERM would otherwise
    // restore on disk.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, (root / name).c_str());

    // Because of NO_OVERWRITE, a second member with the same name fails here instead of replacing
    // the first.
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      throw UnpackError("cannot unpack " + name + ": " + error_of(writer.get()));
    }
    const void* buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      // Each block comes with its offset, and the writer places it there, so holes in sparse
      // members are kept.
      r = archive_read_data_block(reader.get(), &buffer, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) throw UnpackError(error_of(reader.get()));
      if (archive_write_data_block(writer.get(), buffer, size, offset) != ARCHIVE_OK) {
        throw UnpackError("cannot write " + name + ": " + error_of(writer.get()));
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      throw UnpackError("cannot finish " + name + ": " + error_of(writer.get()));
    }
  }
  // Closing completes deferred work such as directory times and permissions, so its failure counts
  // as an unpacking failure.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) throw UnpackError(error_of(writer.get()));
}

}  // namespace

void unpack_tar_gz(const fs::path& archive, const fs::path& destination) {
  std::error_code ec;
  // symlink_status makes a dangling symbolic link at the destination count as existing.
  if (fs::exists(fs::symlink_status(destination, ec))) {
    throw UnpackError("folder already exists: " + destination.string());
  }
  if (!fs::create_directories(destination, ec) || ec) {
    throw UnpackError("cannot create " + destination.string() + ": " + ec.message());
  }
  try {
    unpack(archive, destination);
  } catch (...) {
    // remove_all with an error_code does not throw, so the original exception is the one that
    // propagates.
    fs::remove_all(destination, ec);
    throw;
  }
}

}  // namespace quorvan::update
