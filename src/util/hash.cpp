/*
 * Computes SHA-256 and SHA-1 digests through OpenSSL's EVP interface and returns them as
 * lower-case hexadecimal text. Each public function follows the same order: new_ctx creates and
 * initialises a context, update feeds it data one or more times, and finish_hex finalises it and
 * encodes the digest. MdCtx frees the context however the function exits, a throw included. Any
 * EVP failure becomes std::runtime_error.
 */
#include "util/hash.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace quorvan {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

MdCtx new_ctx(const EVP_MD* md) {
  MdCtx ctx(EVP_MD_CTX_new());
  // If initialisation fails, ctx is destroyed by the throw, so a half-made context is still freed.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    throw std::runtime_error("digest initialisation failed");
  }
  return ctx;
}

void update(EVP_MD_CTX* ctx, std::string_view data) {
  if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) {
    throw std::runtime_error("digest update failed");
  }
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  // EVP_MAX_MD_SIZE fits every digest. len receives the real size, 32 bytes for SHA-256 and 20 for
  // SHA-1, which gives 64 or 40 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &len) != 1) throw std::runtime_error("digest failed");
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string digest_hex(const EVP_MD* md, std::string_view data) {
  MdCtx ctx = new_ctx(md);
  update(ctx.get(), data);
  return finish_hex(ctx.get());
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  return digest_hex(EVP_sha256(), data);
}

std::string sha1_hex(std::string_view data) {
  return digest_hex(EVP_sha1(), data);
}

std::string sha256_file_hex(const std::filesystem::path& path, std::size_t chunk_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  MdCtx ctx = new_ctx(EVP_sha256());
  // A chunk size of 0 is raised to 1, so each read asks for at least one byte.
  const std::size_t size = chunk_bytes > 0 ? chunk_bytes : 1;
  std::unique_ptr<char[]> buffer(new char[size]);  // left uninitialised: read() fills it
  // Example with the default 1 MiB chunk and a 2.5 MiB file: two full reads, then a read of 0.5
  // MiB that reaches the end and ends the loop. gcount gives the bytes actually read each time.
  while (in) {
    in.read(buffer.get(), static_cast<std::streamsize>(size));
    update(ctx.get(), std::string_view(buffer.get(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return finish_hex(ctx.get());
}

std::string git_blob_sha1(std::string_view content) {
  MdCtx ctx = new_ctx(EVP_sha1());
  // Example: a 6-byte content gives the header "blob 6" followed by one NUL byte, hashed before
  // the content itself.
  std::string header = "blob " + std::to_string(content.size());
  header.push_back('\0');
  update(ctx.get(), header);
  update(ctx.get(), content);
  return finish_hex(ctx.get());
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // The high nibble is written first. Example: byte 0x3c gives '3' (0x3c >> 4 = 3) and then 'c'
    // (0x3c & 0x0f = 12).
    out[2 * i] = kHex[byte >> 4];
    out[2 * i + 1] = kHex[byte & 0x0f];
  }
  return out;
}

}  // namespace quorvan
