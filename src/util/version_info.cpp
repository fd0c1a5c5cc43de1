#include "util/version_info.hpp"

namespace quorvan {

const char* program_version() {
  return QUORVAN_PROGRAM_VERSION;
}

}  // namespace quorvan
