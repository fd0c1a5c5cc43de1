// The version this program was built as.
#pragma once

namespace quorvan {

// "0.1.0"-style version text. It lives in a translation unit of its own
// (version_info.cpp, the only file compiled with the version number), so a
// change of version recompiles one file.
const char* program_version();

}  // namespace quorvan
