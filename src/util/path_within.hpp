// Whether one path lies inside another, after ".." and the symbolic links of
// the parts that exist are resolved. The one containment rule of the program.
#pragma once

#include <filesystem>

namespace quorvan {

// True when `child` is `parent` or lies below it. Both are made absolute
// (against the working folder), resolved as far as they exist and the rest
// appended lexically, so a path whose tail does not exist yet still resolves
// through its links. False for an empty path or one that cannot be resolved.
bool is_path_within(const std::filesystem::path& child, const std::filesystem::path& parent);

}  // namespace quorvan
