// A fake update server: GET /check answers with a configurable JSON body,
// GET /packages/<name> serves package bytes (ranges honoured unless told
// otherwise, optionally cut short or delayed), GET /redirect/<name> answers
// 302 to a given address. UpdateSigner makes the Ed25519 key pair and the
// package signatures the server hands out.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "support/fake_http_server.hpp"
#include "update/auto_update_manager.hpp"

namespace quorvan::testing {

// How a package is served.
struct PackageServing {
  bool ignore_range = false;             // answer 200 with the whole package
  std::optional<std::size_t> cut_after;  // close the connection after this many body bytes
  int delay_ms = 0;                      // before the first body byte
  int piece_delay_ms = 0;                // before each further 4 KB piece
};

class FakeUpdateServer : public FakeHttpServer {
 public:
  using PackageOptions = PackageServing;

  FakeUpdateServer();
  ~FakeUpdateServer() override;

  // A JSON body, or a string sent as it is.
  void set_check(int status, ordered_json body);
  void set_package(const std::string& name, std::string content, PackageOptions options = {});
  void set_redirect(const std::string& name, std::string location);

  std::string check_url() const { return origin() + "/check"; }
  std::string package_url(const std::string& name) const { return origin() + "/packages/" + name; }
  // Recorded GET requests whose path starts with `prefix`.
  std::vector<RecordedRequest> requests_to(const std::string& prefix) const;

 protected:
  void routes(httplib::Server& server) override;

 private:
  struct Package {
    std::string content;
    PackageOptions options;
  };
  int check_status_ = 200;
  ordered_json check_body_ = {{"update_available", false}};
  std::map<std::string, Package> packages_;
  std::map<std::string, std::string> redirects_;
};

class UpdateSigner {
 public:
  UpdateSigner();  // a fresh key pair
  ~UpdateSigner();
  UpdateSigner(const UpdateSigner&) = delete;
  UpdateSigner& operator=(const UpdateSigner&) = delete;

  std::string public_key() const;  // Base64 of the 32 key bytes
  // Base64 signature of `message`.
  std::string sign(const std::string& message) const;
  // The signature of a package's content as the updater checks it.
  std::string sign_package(const std::string& version, const std::string& platform,
                           const std::string& arch, const std::string& content) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
};

// Options for a manager under test: `config` for the ota settings, the
// signer's key, version 1.0.0 on linux/x86_64, no start-up delay.
update::AutoUpdateOptions update_test_options(config::ConfigManager* config,
                                              const UpdateSigner& signer);

}  // namespace quorvan::testing
