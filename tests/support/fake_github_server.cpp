/*
 * Serves in-memory repositories, keyed by owner, repo and ref, as a GitHub-like contents API and
 * raw-file host. Each route records the request and passes its target to serve(). serve() parses
 * the target and, holding the shared mutex, answers from the stored files after checking listing
 * overrides, failing paths and tampered bodies. The mirror route accepts only addresses of this
 * same server and forwards the rest to serve(), so a working mirror answers as a direct request
 * would.
 */
#include "support/fake_github_server.hpp"

#include <httplib.h>

#include "util/hash.hpp"

namespace quorvan::testing {

namespace {
// Percent-decodes without turning '+' into a space, so a path or ref containing '+' keeps it.
std::string decode(const std::string& text) {
  return httplib::detail::decode_url(text, false);
}
}  // namespace

FakeGitHubServer::FakeGitHubServer() = default;

FakeGitHubServer::~FakeGitHubServer() {
  stop();
}

void FakeGitHubServer::add_file(const std::string& owner, const std::string& repo,
                                const std::string& ref, const std::string& path,
                                const std::string& content) {
  std::lock_guard lock(mutex_);
  files_[{owner, repo, ref}][path] = content;
}

void FakeGitHubServer::set_listing(const std::string& owner, const std::string& repo,
                                   const std::string& ref, const std::string& folder,
                                   ordered_json body) {
  std::lock_guard lock(mutex_);
  // listing() returns an override before looking at any files, so it also answers folders that
  // hold no files; a string body is later sent as raw text rather than dumped.
  listings_[{{owner, repo, ref}, folder}] = std::move(body);
}

void FakeGitHubServer::fail_file(const std::string& path) {
  std::lock_guard lock(mutex_);
  failing_.insert(path);
}

void FakeGitHubServer::tamper_file(const std::string& path, const std::string& body) {
  std::lock_guard lock(mutex_);
  tampered_[path] = body;
}

void FakeGitHubServer::set_mirror_status(int status) {
  std::lock_guard lock(mutex_);
  mirror_status_ = status;
}

// Answers null for a 404, a single object when the folder names a stored file, or else an array of
// the folder's direct children; callers hold mutex_, as serve() does.
ordered_json FakeGitHubServer::listing(const Key& key, const std::string& folder) const {
  if (auto it = listings_.find({key, folder}); it != listings_.end()) return it->second;
  auto repo = files_.find(key);
  if (repo == files_.end()) return nullptr;
  const auto& [owner, name, ref] = key;
  auto entry = [&](const std::string& path, const std::string& type) {
    // The name is the part after the last '/': "docs/a.md" gives "a.md", and for "top.md" rfind
    // gives npos, which wraps to 0 and keeps the whole path.
    ordered_json e = {{"name", path.substr(path.rfind('/') + 1)}, {"path", path}, {"type", type}};
    if (type == "file") {
      const std::string& content = repo->second.at(path);
      e["sha"] = git_blob_sha1(content);
      e["size"] = content.size();
      e["download_url"] = origin() + "/raw/" + owner + "/" + name + "/" + ref + "/" + path;
    } else {
      e["download_url"] = nullptr;
    }
    return e;
  };
  if (repo->second.contains(folder)) return entry(folder, "file");
  // An empty folder means the repository root; the trailing slash stops folder "src" from matching
  // "srcx/a.md".
  const std::string prefix = folder.empty() ? "" : folder + "/";
  ordered_json out = ordered_json::array();
  std::set<std::string> dirs;
  // Files come out in map order; with "docs/a.md" and "docs/img/x.png" under folder "docs", the
  // result is file docs/a.md and dir docs/img, each dir added once however many files lie beneath
  // it.
  for (const auto& [path, content] : repo->second) {
    if (!path.starts_with(prefix)) continue;
    const std::string rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string::npos) {
      out.push_back(entry(path, "file"));
    } else if (dirs.insert(rest.substr(0, slash)).second) {
      out.push_back(entry(prefix + rest.substr(0, slash), "dir"));
    }
  }
  return out.empty() ? ordered_json(nullptr) : out;
}

void FakeGitHubServer::serve(const std::string& target, void* out) {
  auto& res = *static_cast<httplib::Response*>(out);
  const auto query_at = target.find('?');
  const std::string path = decode(target.substr(0, query_at));
  std::string ref;
  if (query_at != std::string::npos) {
    const std::string query = target.substr(query_at + 1);
    // Only a query that starts with ref= sets the ref; otherwise it stays empty and matches only
    // files added with an empty ref.
    if (query.starts_with("ref=")) ref = decode(query.substr(4));
  }
  std::lock_guard lock(mutex_);
  auto not_found = [&] {
    res.status = 404;
    res.set_content(R"({"message":"Not Found"})", "application/json");
  };
  if (path.starts_with("/repos/")) {
    // /repos/<owner>/<repo>/contents[/<folder>]
    const std::string rest = path.substr(7);
    const auto a = rest.find('/');
    const auto b = a == std::string::npos ? a : rest.find('/', a + 1);
    if (b == std::string::npos || rest.compare(b, 9, "/contents") != 0) return not_found();
    // For "/repos/o/r/contents/src", rest is "o/r/contents/src", b is 3 and the folder is "src";
    // "/repos/o/r/contents" gives the empty root folder.
    std::string folder = rest.size() > b + 9 ? rest.substr(b + 10) : "";
    ordered_json body = listing({rest.substr(0, a), rest.substr(a + 1, b - a - 1), ref}, folder);
    if (body.is_null()) return not_found();
    res.set_content(body.is_string() ? body.get<std::string>() : body.dump(), "application/json");
    return;
  }
  if (path.starts_with("/raw/")) {
    // /raw/<owner>/<repo>/<ref>/<path>
    const std::string rest = path.substr(5);
    std::size_t cut[3];
    std::size_t from = 0;
    // The first three slashes bound owner, repo and ref, and the rest is the file path:
    // "o/r/main/src/a.txt" gives key (o, r, main) and file "src/a.txt".
    for (auto& c : cut) {
      c = rest.find('/', from);
      if (c == std::string::npos) return not_found();
      from = c + 1;
    }
    const Key key{rest.substr(0, cut[0]), rest.substr(cut[0] + 1, cut[1] - cut[0] - 1),
                  rest.substr(cut[1] + 1, cut[2] - cut[1] - 1)};
    const std::string file = rest.substr(cut[2] + 1);
    // Failure is checked first, then tampering, then existence, so fail_file wins over
    // tamper_file, and both match the bare path under any owner, repo or ref, even one never
    // added.
    if (failing_.contains(file)) {
      res.status = 500;
      return;
    }
    if (auto it = tampered_.find(file); it != tampered_.end()) {
      res.set_content(it->second, "application/octet-stream");
      return;
    }
    auto repo = files_.find(key);
    if (repo == files_.end() || !repo->second.contains(file)) return not_found();
    res.set_content(repo->second.at(file), "application/octet-stream");
    return;
  }
  not_found();
}

void FakeGitHubServer::routes(httplib::Server& server) {
  server.Get(R"(/(repos|raw)/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    serve(req.target, &res);
  });
  server.Get(R"(/mirror/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    {
      std::lock_guard lock(mutex_);
      // The lock is released before serve(), which locks mutex_ itself.
      if (mirror_status_ != 0) {
        res.status = mirror_status_;
        return;
      }
    }
    // The mirror receives the full address of the original request.
    std::string inner = req.target.substr(std::string("/mirror/").size());
    if (!inner.starts_with(origin())) {
      res.status = 502;
      return;
    }
    serve(inner.substr(origin().size()), &res);
  });
}

}  // namespace quorvan::testing
