/*
 * Tests the package checks that guard installation. verify_package takes a file, the claims that
 * came with it (version, checksum, signature, platform, arch) and a public key, and returns
 * nullopt on success or a short reason string. The helpers checksum_algorithm, base64_decode and
 * signed_message are tested directly, since the signature is Base64 text over the fixed message
 * that signed_message builds. Each claim set is signed by an UpdateSigner over the same version,
 * platform, arch and content, so changing any one of these must make the check fail.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "support/fake_update_server.hpp"
#include "support/temp_dir.hpp"
#include "update/package_verifier.hpp"
#include "util/hash.hpp"

namespace quorvan::update {
namespace {

using testing::TempDir;
using testing::UpdateSigner;

// Hex-encodes an MD5 digest with OpenSSL's one-shot EVP_Digest, two lowercase characters per byte
// (high nibble first), so a 16-byte digest gives 32 characters.
std::string md5_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Casts each char to unsigned char before toupper, because passing a negative char to toupper is
// undefined.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

class VerifierTest : public ::testing::Test {
 protected:
  // The content is 20004 bytes, written once per test to the path the claims describe.
  void SetUp() override {
    content_ = std::string(20000, 'q') + "tail";
    file_ = dir_.path() / "update_2.0.0.tar.gz";
    testing::write_file(file_, content_);
  }
  // Only the checksum varies here; the signature is always a valid one over content_ for 2.0.0,
  // linux, x86_64.
  PackageClaims claims(std::optional<std::string> checksum) {
    return PackageClaims{"2.0.0", std::move(checksum),
                         signer_.sign_package("2.0.0", "linux", "x86_64", content_), "linux",
                         "x86_64"};
  }

  TempDir dir_;
  UpdateSigner signer_;
  std::string content_;
  std::filesystem::path file_;
};

// The digest is chosen by the checksum's length alone: 32 hex characters for MD5, 40 for SHA-1, 64
// for SHA-256. Upper-case forms must also pass.
TEST_F(VerifierTest, ChecksumLengthSelectsTheDigestAndCaseDoesNotMatter) {
  for (const std::string& checksum : {md5_hex(content_), sha1_hex(content_), sha256_hex(content_),
                                      upper(sha1_hex(content_)), upper(sha256_hex(content_))}) {
    EXPECT_EQ(verify_package(file_, claims(checksum), signer_.public_key()), std::nullopt)
        << checksum;
  }
  EXPECT_EQ(checksum_algorithm(sha1_hex(content_)), "sha1");
  EXPECT_EQ(checksum_algorithm(md5_hex(content_)), "md5");
}

// Each case breaks one claim or the key and expects its exact reason. A checksum of the wrong
// length is refused as unsupported rather than as a mismatch.
TEST_F(VerifierTest, RefusesWhatDoesNotHold) {
  UpdateSigner stranger;
  struct Case {
    const char* name;
    PackageClaims claims;
    std::string key;
    std::optional<std::string> expected;
  };
  auto base = claims(sha256_hex(content_));
  // Copies the valid base claims and applies one change, so each case differs from a passing set
  // in a single field.
  auto with = [&](auto change) {
    PackageClaims c = base;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"no checksum", claims(std::nullopt), signer_.public_key(), "no checksum"},
      {"checksum of another length", claims("abc123"), signer_.public_key(),
       "unsupported checksum"},
      {"wrong checksum", claims(sha256_hex("other")), signer_.public_key(), "checksum mismatch"},
      {"no signature", with([](PackageClaims& c) { c.signature.clear(); }), signer_.public_key(),
       "no valid signature"},
      {"signature not Base64", with([](PackageClaims& c) { c.signature = "!!!"; }),
       signer_.public_key(), "no valid signature"},
      {"another key", base, stranger.public_key(), "signature mismatch"},
      {"no key", base, "", "no valid signing key"},
      {"another version", with([](PackageClaims& c) { c.version = "2.0.1"; }), signer_.public_key(),
       "signature mismatch"},
      {"another arch", with([](PackageClaims& c) { c.arch = "aarch64"; }), signer_.public_key(),
       "signature mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_package(file_, c.claims, c.key), c.expected) << c.name;
  }
  // An unreadable file is reported with its path, before any checksum or signature work.
  EXPECT_EQ(verify_package(dir_.path() / "missing", base, signer_.public_key()),
            "cannot read " + (dir_.path() / "missing").string());
}

// Decoding is strict: it requires full 4-character groups, padding only at the end and no
// whitespace. Missing padding, padding in the middle, too much padding, a trailing newline and an
// inner space all give nullopt.
TEST(Base64Test, DecodesStrictly) {
  EXPECT_EQ(base64_decode("aGVsbG8="), "hello");
  EXPECT_EQ(base64_decode("aGk="), "hi");
  EXPECT_EQ(base64_decode("aGVs"), "hel");
  EXPECT_EQ(base64_decode(""), "");
  for (const char* bad : {"aGVsbG8", "aG=k", "a===", "aGVs\n", "aGVs bG8="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

// The checksum is lowercased in the message, so upper- and lower-case checksums sign the same
// text. This is why the upper-case checksums above still verify.
TEST(SignedMessageTest, HasTheFixedLayout) {
  EXPECT_EQ(signed_message("2.0.0", "linux", "x86_64", "ABCDEF"),
            "quorvan-update v1\n2.0.0\nlinux\nx86_64\nabcdef");
}

}  // namespace
}  // namespace quorvan::update
