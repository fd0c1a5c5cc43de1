// Package verification: the checksum the update server announces and the
// Ed25519 signature that binds the package's SHA-256 to its version and
// target system. A package is installed only when both hold.
//
// The signature covers the text
//   "quorvan-update v1\n<version>\n<platform>\n<arch>\n<SHA-256 hex of the package>"
// and is sent as standard Base64 of the 64 signature bytes. Public keys are
// standard Base64 of the 32 raw key bytes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvan::update {

// The key release packages are signed with, built into the program (empty
// when the build carries none; then no package verifies).
std::string builtin_update_public_key();

// What a package claims to be.
struct PackageClaims {
  std::string version;
  std::optional<std::string> checksum;  // hex; its length selects the digest
  std::string signature;                // Base64
  std::string platform;
  std::string arch;
};

std::string signed_message(std::string_view version, std::string_view platform,
                           std::string_view arch, std::string_view sha256_hex);

// The digest named by a checksum's length: "md5" (32 hex digits), "sha1"
// (40), "sha256" (64); nullopt for any other length or a non-hex text.
std::optional<std::string> checksum_algorithm(std::string_view checksum);

// Checks the file against the claims, hashing it once in 8192-byte pieces.
// Returns nullopt when checksum and signature hold, else the reason.
std::optional<std::string> verify_package(const std::filesystem::path& file,
                                          const PackageClaims& claims,
                                          const std::string& public_key_base64);

// Strict standard Base64 (padding required, no white space); nullopt when
// the text is not Base64.
std::optional<std::string> base64_decode(std::string_view text);

// Ed25519 over `message`; false for a malformed key or signature.
bool ed25519_verify(std::string_view public_key_raw, std::string_view message,
                    std::string_view signature_raw);

}  // namespace quorvan::update
