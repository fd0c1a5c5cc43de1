// Builds gzip-compressed tar archives for the tests, including members that
// a safe unpacker must refuse.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvan::testing {

struct ArchiveMember {
  enum class Kind { file, dir, symlink, hardlink, fifo, char_device };
  std::string name;
  std::string content;  // files
  Kind kind = Kind::file;
  std::string link;  // symlink target or hardlink source
  int mode = 0644;
};

void write_tar_gz(const std::filesystem::path& path, const std::vector<ArchiveMember>& members);

}  // namespace quorvan::testing
