/*
 * Checks a downloaded package before installation. The file is read once, and each chunk is fed
 * both to the digest that the checksum's length selects and to SHA-256. The first digest is
 * compared with the claimed checksum. The second goes into the message whose Ed25519 signature is
 * verified against the supplied key. OpenSSL contexts and keys are held in unique_ptr with
 * deleters, so every early return frees them. Base64 is decoded by hand and strictly.
 */
#include "update/package_verifier.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <memory>

#include "update/update_types.hpp"
#include "util/hash.hpp"

namespace quorvan::update {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Returns null when the context cannot be allocated or initialised; verify_package then reports
// the digest as unavailable.
MdCtx digest_context(const EVP_MD* md) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return nullptr;
  return ctx;
}

std::optional<std::string> finish_hex(EVP_MD_CTX* ctx) {
  // EVP_MAX_MD_SIZE fits any digest, and len receives the real size: 16, 20 or 32 bytes for MD5,
  // SHA-1 or SHA-256. These give the 32, 40 or 64 hex digits that checksum_algorithm expects.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &len) != 1) return std::nullopt;
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

const EVP_MD* digest_named(const std::string& name) {
  if (name == "md5") return EVP_md5();
  if (name == "sha1") return EVP_sha1();
  // verify_package passes only names produced by checksum_algorithm, so this fallback serves
  // "sha256".
  return EVP_sha256();
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Standard alphabet: 'A'–'Z' map to 0–25, 'a'–'z' to 26–51, '0'–'9' to 52–61. The URL-safe '-' and
// '_' give -1 and are rejected.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// The lines are joined by '\n' with no trailing newline. The hex is lower-cased, so an upper-case
// digest signs the same message.
std::string signed_message(std::string_view version, std::string_view platform,
                           std::string_view arch, std::string_view sha256_hex) {
  std::string message = "quorvan-update v1\n";
  message.append(version).append("\n");
  message.append(platform).append("\n");
  message.append(arch).append("\n");
  message.append(lower(sha256_hex));
  return message;
}

std::optional<std::string> checksum_algorithm(std::string_view checksum) {
  if (!std::all_of(checksum.begin(), checksum.end(),
                   [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    return std::nullopt;
  }
  // An empty text passes the hex test but reaches the default case, giving nullopt.
  switch (checksum.size()) {
    case 32:
      return "md5";
    case 40:
      return "sha1";
    case 64:
      return "sha256";
    default:
      return std::nullopt;
  }
}

std::optional<std::string> verify_package(const std::filesystem::path& file,
                                          const PackageClaims& claims,
                                          const std::string& public_key_base64) {
  // The cheap checks on the claims run before the file is opened.
  if (!claims.checksum) return "no checksum";
  auto algorithm = checksum_algorithm(*claims.checksum);
  if (!algorithm) return "unsupported checksum";
  auto key = base64_decode(public_key_base64);
  // Ed25519 public keys are 32 bytes and signatures 64; any other decoded size is refused here.
  if (!key || key->size() != 32) return "no valid signing key";
  auto signature = base64_decode(claims.signature);
  if (!signature || signature->size() != 64) return "no valid signature";

  std::ifstream in(file, std::ios::binary);
  if (!in) return "cannot read " + file.string();
  MdCtx announced = digest_context(digest_named(*algorithm));
  MdCtx sha256 = digest_context(EVP_sha256());
  if (!announced || !sha256) return "digest unavailable";
  std::array<char, DOWNLOAD_CHUNK_BYTES> buffer;
  // The last read is short and sets eof; gcount gives the bytes actually read, possibly 0, which
  // DigestUpdate accepts.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto n = static_cast<std::size_t>(in.gcount());
    if (EVP_DigestUpdate(announced.get(), buffer.data(), n) != 1 ||
        EVP_DigestUpdate(sha256.get(), buffer.data(), n) != 1) {
      return "digest failed";
    }
  }
  // bad() marks a real read error, unlike the fail and eof bits set by the normal end of the file.
  if (in.bad()) return "cannot read " + file.string();
  auto announced_hex = finish_hex(announced.get());
  auto sha256_hex = finish_hex(sha256.get());
  if (!announced_hex || !sha256_hex) return "digest failed";
  // Compares with the claim lower-cased, because finish_hex emits lower-case hex.
  if (*announced_hex != lower(*claims.checksum)) return "checksum mismatch";
  // The signature binds the SHA-256 computed from the file, so a package announced with an MD5 or
  // SHA-1 checksum is still tied to its SHA-256.
  if (!ed25519_verify(*key,
                      signed_message(claims.version, claims.platform, claims.arch, *sha256_hex),
                      *signature)) {
    return "signature mismatch";
  }
  return std::nullopt;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // '=' is accepted only in the last group, at positions 2 or 3. Once one appears, any later
    // non-'=' character fails.
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Packs four 6-bit values into 24 bits. For "TWE=", the values 19, 22 and 4 with one pad give
    // the two bytes 'M' and 'a'.
    unsigned triple = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                      (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((triple >> 16) & 0xff));
    if (padding < 2) out.push_back(static_cast<char>((triple >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(triple & 0xff));
  }
  return out;
}

bool ed25519_verify(std::string_view public_key_raw, std::string_view message,
                    std::string_view signature_raw) {
  if (public_key_raw.size() != 32 || signature_raw.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key_raw.data()),
      public_key_raw.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, so the md argument is null and the message is verified in
  // one call below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // EVP_DigestVerify returns 1 only for a valid signature; errors and mismatches both give false.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature_raw.data()),
                          signature_raw.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace quorvan::update
