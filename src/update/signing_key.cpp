// The public half of the key release packages are signed with. The build
// sets it (QUORVAN_UPDATE_PUBLIC_KEY, Base64 of the 32 key bytes); a build
// without one verifies no package.
#include "update/package_verifier.hpp"

#ifndef QUORVAN_UPDATE_PUBLIC_KEY
#define QUORVAN_UPDATE_PUBLIC_KEY ""
#endif

namespace quorvan::update {

std::string builtin_update_public_key() {
  return QUORVAN_UPDATE_PUBLIC_KEY;
}

}  // namespace quorvan::update
