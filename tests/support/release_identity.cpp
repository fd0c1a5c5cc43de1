// The identity of the test copies of the program used by the update round
// trip: their version (RELEASE_IDENTITY_VERSION) and the key their updates
// must be signed with, the public half of
// tests/fixtures/release/test-signing-key.pem. Linked ahead of the core
// libraries, these definitions take the place of the build's own.
#include <string>

#include "update/package_verifier.hpp"
#include "util/version_info.hpp"

namespace quorvan {

const char* program_version() {
  return RELEASE_IDENTITY_VERSION;
}

namespace update {

std::string builtin_update_public_key() {
  return "ROcMTfd6uskb4IbWIQh+TpGEn7Y4hjysWeB+ZZXW8TI=";
}

}  // namespace update
}  // namespace quorvan
