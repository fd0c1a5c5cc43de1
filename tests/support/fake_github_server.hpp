// A fake GitHub for the importers: the REST contents endpoint
//   GET /repos/<owner>/<repo>/contents/<path>?ref=<ref>
// answering folder listings (entries with name, path, type, sha, size and
// download_url) built from the files added, raw files at
//   GET /raw/<owner>/<repo>/<ref>/<path>
// and a mirror at mirror_prefix(): GET /mirror/<full address of this server>
// serves what the address would.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "support/fake_http_server.hpp"

namespace quorvan::testing {

class FakeGitHubServer : public FakeHttpServer {
 public:
  FakeGitHubServer();
  ~FakeGitHubServer() override;

  // "http://127.0.0.1:<port>": the API base for DownloadConfig::api_base.
  std::string api_base() const { return origin(); }
  // "http://127.0.0.1:<port>/mirror".
  std::string mirror_prefix() const { return origin() + "/mirror"; }

  void add_file(const std::string& owner, const std::string& repo, const std::string& ref,
                const std::string& path, const std::string& content);
  // Replaces the listing answer of one folder.
  void set_listing(const std::string& owner, const std::string& repo, const std::string& ref,
                   const std::string& folder, ordered_json body);
  // Raw requests for this repository path answer 500.
  void fail_file(const std::string& path);
  // Raw requests for this repository path answer `body` instead of the listed content.
  void tamper_file(const std::string& path, const std::string& body);
  // Every mirror request answers `status` (0: the mirror works).
  void set_mirror_status(int status);

 protected:
  void routes(httplib::Server& server) override;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // owner, repo, ref
  // Serves a path of this server (without the mirror prefix).
  void serve(const std::string& target, void* response);
  ordered_json listing(const Key& key, const std::string& folder) const;

  std::map<Key, std::map<std::string, std::string>> files_;
  std::map<std::pair<Key, std::string>, ordered_json> listings_;
  std::set<std::string> failing_;
  std::map<std::string, std::string> tampered_;
  int mirror_status_ = 0;
};

}  // namespace quorvan::testing
