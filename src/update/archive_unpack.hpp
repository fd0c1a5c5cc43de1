// Unpacking of gzip-compressed tar packages into a fresh folder, refusing
// any member that could land outside it: absolute paths, ".." steps, links
// whose targets lead outside, writes through links, and device, FIFO or
// socket members. Permissions keep their rwx bits only.
#pragma once

#include <filesystem>
#include <stdexcept>

namespace quorvan::update {

class UnpackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Unpacks `archive` into `destination`, which must not exist yet. On any
// failure the partly filled destination is removed and UnpackError says why.
void unpack_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace quorvan::update
