// Locations of data carried beside the program.
#pragma once

#include <filesystem>

namespace quorvan {

// The resources folder: $QUORVAN_RESOURCES_DIR when set, else
// <executable>/../share/quorvan/resources when present, else the source tree's.
std::filesystem::path resources_dir();

// The folder with the npm-shipped files fetched by scripts/setup
// (cl100k_base.tiktoken, o200k_base.tiktoken, vec0.so): $QUORVAN_ASSETS_DIR
// when set, else <executable>/../share/quorvan/assets when present, else the
// folder the build was configured with.
std::filesystem::path assets_dir();

// Folder of the running executable (empty when it cannot be read).
std::filesystem::path executable_dir();

}  // namespace quorvan
