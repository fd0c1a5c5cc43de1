/*
 * Writes a gzip-compressed pax tar with libarchive from a list of members: one header for each
 * member, and data only for regular files that have content. Each Kind maps to a tar entry type,
 * so tests can build links, fifos and device nodes that packing an ordinary folder would not give.
 */
#include "archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <stdexcept>

namespace quorvan::testing {

void write_tar_gz(const std::filesystem::path& path, const std::vector<ArchiveMember>& members) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("cannot write " + path.string());
  }
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(m.mode));
    switch (m.kind) {
      case ArchiveMember::Kind::file:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        break;
      case ArchiveMember::Kind::dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case ArchiveMember::Kind::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.link.c_str());
        break;
      case ArchiveMember::Kind::hardlink:
        // A hard link is written as a regular entry that has a hardlink target and no size, so it
        // carries no data of its own.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.link.c_str());
        break;
      case ArchiveMember::Kind::fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
      case ArchiveMember::Kind::char_device:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
    }
    archive_write_header(a, e);
    // An empty file gets only a header: its size was set to zero above, so no data block follows
    // it.
    if (m.kind == ArchiveMember::Kind::file && !m.content.empty()) {
      archive_write_data(a, m.content.data(), m.content.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace quorvan::testing
