/*
 * Serves the update endpoints over the shared fake HTTP base, whose routes() registers three GET
 * handlers that read the check reply, packages and redirects under mutex_, so tests may change
 * them while the server runs. Package bodies go out through a content provider, which lets a test
 * delay, slow or cut a download. UpdateSigner holds one Ed25519 key per instance; sign_package
 * signs the same message the update code builds from version, platform, arch and content hash, so
 * a test can serve packages whose signatures do or do not match.
 */
#include "support/fake_update_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "update/package_verifier.hpp"
#include "util/hash.hpp"

namespace quorvan::testing {
namespace {

// EVP_EncodeBlock writes 4 characters per 3 input bytes and a trailing NUL, hence the extra byte
// that the resize to the returned length drops: a 32-byte key gives 44 characters, a 64-byte
// signature 88.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The first position of "bytes=<first>-".
std::optional<std::size_t> range_start(const std::string& header) {
  // Only an open-ended start is read: "bytes=100-" and "bytes=100-199" both give 100, and any end
  // after the dash is ignored.
  if (header.rfind("bytes=", 0) != 0) return std::nullopt;
  auto dash = header.find('-', 6);
  if (dash == std::string::npos) return std::nullopt;
  return static_cast<std::size_t>(std::stoull(header.substr(6, dash - 6)));
}

}  // namespace

FakeUpdateServer::FakeUpdateServer() = default;

FakeUpdateServer::~FakeUpdateServer() {
  stop();
}

void FakeUpdateServer::set_check(int status, ordered_json body) {
  std::lock_guard lock(mutex_);
  check_status_ = status;
  check_body_ = std::move(body);
}

void FakeUpdateServer::set_package(const std::string& name, std::string content,
                                   PackageOptions options) {
  std::lock_guard lock(mutex_);
  // A second call for the same name replaces the package and its options.
  packages_[name] = Package{std::move(content), options};
}

void FakeUpdateServer::set_redirect(const std::string& name, std::string location) {
  std::lock_guard lock(mutex_);
  redirects_[name] = std::move(location);
}

std::vector<RecordedRequest> FakeUpdateServer::requests_to(const std::string& prefix) const {
  std::vector<RecordedRequest> out;
  // Filters a copy of the recorded requests: the prefix "/packages/" matches "/packages/a.tar.gz"
  // but not "/check".
  for (auto& r : requests()) {
    if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
  }
  return out;
}

void FakeUpdateServer::routes(httplib::Server& server) {
  server.Get("/check", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    res.status = check_status_;
    // A string body is sent as it is, so a test can answer with text that is not JSON.
    res.set_content(check_body_.is_string() ? check_body_.get<std::string>() : check_body_.dump(),
                    "application/json");
  });
  server.Get("/redirect/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mutex_);
    auto it = redirects_.find(req.matches[1]);
    // Names without a registered redirect answer 404.
    if (it == redirects_.end()) {
      res.status = 404;
      return;
    }
    res.status = 302;
    res.set_header("Location", it->second);
  });
  server.Get("/packages/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // Ranges are answered here, not by the server library.
    const_cast<httplib::Request&>(req).ranges.clear();
    Package package;
    {
      std::lock_guard lock(mutex_);
      auto it = packages_.find(req.matches[1]);
      if (it == packages_.end()) {
        res.status = 404;
        return;
      }
      package = it->second;
    }
    std::size_t start = 0;
    // A Range header that does not parse counts as start 0 and still answers 206 with the whole
    // content.
    if (!package.options.ignore_range && req.has_header("Range")) {
      start = range_start(req.get_header_value("Range")).value_or(0);
      if (start >= package.content.size()) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(package.content.size()));
        return;
      }
      // For 10000 bytes and "bytes=4000-" this answers 206 with "bytes 4000-9999/10000" and a
      // 6000-byte body.
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                          std::to_string(package.content.size() - 1) + "/" +
                                          std::to_string(package.content.size()));
    } else {
      res.status = 200;
    }
    // Shared so the body outlives this handler; the provider runs later while the response is
    // written.
    auto body = std::make_shared<std::string>(package.content.substr(start));
    // The declared length stays the full body size, so stopping at limit leaves the client short
    // of what it was promised.
    const std::size_t limit = package.options.cut_after.value_or(body->size());
    const int delay = package.options.delay_ms;
    const int piece_delay = package.options.piece_delay_ms;
    res.set_content_provider(body->size(), "application/octet-stream",
                             [body, limit, delay, piece_delay](std::size_t offset, std::size_t,
                                                               httplib::DataSink& sink) {
                               // For a 10000-byte body with cut_after 5000 the provider writes
                               // 4096 bytes at offset 0, 904 at 4096, then returns false at 5000.
                               const int wait = offset == 0 ? delay : piece_delay;
                               if (wait > 0)
                                 std::this_thread::sleep_for(std::chrono::milliseconds(wait));
                               if (offset >= limit) return false;  // the connection is cut here
                               std::size_t n = std::min<std::size_t>(limit - offset, 4096);
                               sink.write(body->data() + offset, n);
                               return true;
                             });
  });
}

UpdateSigner::UpdateSigner() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  // EVP_PKEY_CTX_free accepts a null context, so the one cleanup covers a failed allocation too.
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("cannot make an Ed25519 key");
  }
  EVP_PKEY_CTX_free(ctx);
  // The key is owned here and freed in the destructor; each signer has its own pair, so one
  // signer's signatures do not verify under another's public key.
  key_ = key;
}

UpdateSigner::~UpdateSigner() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

std::string UpdateSigner::public_key() const {
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &size) != 1) {
    throw std::runtime_error("cannot read the public key");
  }
  return base64(raw, size);
}

std::string UpdateSigner::sign(const std::string& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char signature[64];
  std::size_t size = sizeof signature;
  bool ok =
      ctx != nullptr &&
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
      EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("cannot sign");
  return base64(signature, size);
}

std::string UpdateSigner::sign_package(const std::string& version, const std::string& platform,
                                       const std::string& arch, const std::string& content) const {
  // The content enters only through its SHA-256 hex, and any change to content, version, platform
  // or arch gives a different signature.
  return sign(update::signed_message(version, platform, arch, sha256_hex(content)));
}

update::AutoUpdateOptions update_test_options(config::ConfigManager* config,
                                              const UpdateSigner& signer) {
  update::AutoUpdateOptions o;
  o.config = config;
  o.current_version = "1.0.0";
  o.public_key = signer.public_key();
  o.platform = "linux";
  o.arch = "x86_64";
  // Zero delay lets a start-up check run at once instead of after a wait.
  o.startup_check_delay = std::chrono::milliseconds(0);
  return o;
}

}  // namespace quorvan::testing
