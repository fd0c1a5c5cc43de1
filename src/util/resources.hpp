// Locations of data carried beside the program, and how the program is laid
// out on disk.
//
// Two installed layouts are recognised from the executable's path:
//   system  <prefix>/bin/quorvan with <prefix>/share/quorvan/{resources,assets}
//           (what `cmake --install` and the .deb put in place);
//   folder  <folder>/bin/quorvan with <folder>/resources and <folder>/lib/quorvan
//           (the self-updating folder form, unpacked from a .tar.gz).
// Anything else (a build tree) uses the source tree's resources and the
// assets folder the build was configured with.
#pragma once

#include <filesystem>

namespace quorvan {

// The resources folder: $QUORVAN_RESOURCES_DIR when set, else the installed
// layout's, else the source tree's.
std::filesystem::path resources_dir();

// The folder with the npm-shipped files fetched by scripts/setup
// (cl100k_base.tiktoken, o200k_base.tiktoken, vec0.so, node/):
// $QUORVAN_ASSETS_DIR when set, else the installed layout's, else the folder
// the build was configured with.
std::filesystem::path assets_dir();

// Folder of the running executable (empty when it cannot be read).
std::filesystem::path executable_dir();

// True when the executable in `bin_dir` sits in one of the installed
// layouts above (its resources folder exists).
bool is_installed_layout(const std::filesystem::path& bin_dir);

}  // namespace quorvan
