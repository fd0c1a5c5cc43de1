/*
 * Implements SkillProvider by composing its Parts: the store holds local skills, recall merges
 * local and catalog candidates, the catalog downloads a skill at its first execution, the
 * installer checks dependencies and the executor runs skills. execute keeps a fixed order: MCP
 * tools, then ensure_local_skill, dependency installation and the API-key check, and only then the
 * executor; each earlier step can end the run with a failed or blocked response. mutex_ guards
 * only the lazily made executor and the per-name download lock map. Cancelled is always rethrown,
 * while other exceptions become logged empty results or failure responses.
 */
#include "skill/provider/skill_provider.hpp"

#include <algorithm>

#include "config/config_manager.hpp"
#include "llm/llm_client.hpp"
#include "skill/executor/skill_executor.hpp"
#include "skill/mcp_tools.hpp"
#include "skill/provider/dependency_installer.hpp"
#include "skill/provider/multi_recall.hpp"
#include "skill/retrieval/embedding_client.hpp"
#include "skill/retrieval/embedding_recall.hpp"
#include "skill/retrieval/skill_indexer.hpp"
#include "skill/store/skill_store.hpp"
#include "skill/store/startup_sync.hpp"
#include "storage/skill_service.hpp"
#include "util/logger.hpp"

namespace quorvan::skill {

ExecutionMode effective_mode(const Skill& skill) {
  // An explicit execution_mode always wins; otherwise is_playbook() picks PLAYBOOK or KNOWLEDGE.
  if (skill.execution_mode) return *skill.execution_mode;
  return skill.is_playbook() ? ExecutionMode::PLAYBOOK : ExecutionMode::KNOWLEDGE;
}

SkillManifest to_manifest(const Skill& skill, bool cloud) {
  SkillManifest m;
  m.name = skill.name;
  m.description = skill.description;
  m.execution_mode = effective_mode(skill);
  // A missing or an empty parameter schema both fall back to DEFAULT_SKILL_PARAMS.
  m.parameters =
      skill.parameters && !skill.parameters->empty() ? *skill.parameters : DEFAULT_SKILL_PARAMS;
  m.dependencies = skill.dependencies;
  m.governance.source = cloud ? "cloud" : "local";
  return m;
}

SkillManifest cloud_manifest(const std::string& name, const std::string& description) {
  SkillManifest m;
  m.name = name;
  m.description = description;
  // A catalog hit has no local Skill yet, so it is presented as knowledge with default parameters
  // and no dependencies set.
  m.execution_mode = ExecutionMode::KNOWLEDGE;
  m.parameters = DEFAULT_SKILL_PARAMS;
  m.governance.source = "cloud";
  return m;
}

SkillProvider::SkillProvider(Parts parts) : parts_(std::move(parts)) {
  // Only the store is mandatory. The installer is filled in here, and the other parts may stay
  // null.
  if (!parts_.store) throw std::invalid_argument("SkillProvider needs a skill store");
  if (!parts_.installer) parts_.installer = std::make_shared<SandboxDependencyInstaller>();
}

SkillProvider::~SkillProvider() = default;

std::shared_ptr<SkillProvider> SkillProvider::create_default(std::shared_ptr<SkillStore> store) {
  Parts parts;
  parts.llm = std::make_shared<llm::LLMClient>(&g_config);
  std::shared_ptr<EmbeddingClient> embedder = embedding_client_from_config();
  const std::filesystem::path skills_path = g_config.get_skills_path();
  // The given store is reused only when it serves the configured skills folder; otherwise it is
  // dropped and a fresh store is built.
  if (store && store->skills_directory() == skills_path) {
    parts.store = std::move(store);
  } else {
    parts.store = std::make_shared<SkillStore>(skills_path,
                                               std::make_shared<storage::SkillService>(), embedder);
  }
  parts.indexer = std::make_shared<SkillIndexer>(
      std::make_shared<EmbeddingRecall>(g_config.get_db_path(), embedder));
  const auto skills = g_config.skills();
  // An absent or empty URL leaves catalog null, which turns off cloud search, the cloud half of
  // recall and downloads.
  if (skills->cloud_catalog_url && !skills->cloud_catalog_url->empty()) {
    parts.catalog = std::make_shared<RemoteCloudCatalog>(*skills->cloud_catalog_url);
  }
  parts.recall = std::make_shared<MultiRecall>(parts.catalog);
  parts.mcp = McpToolSkills::from_config();
  // The executor (and the sandbox it checks) is made at the first execution:
  // a chat that runs no skill does not pay for it. Start-up has already
  // checked that uv is there.
  auto provider = std::make_shared<SkillProvider>(std::move(parts));
  get_logger()->info("SkillProvider created with {} local skills", provider->store()->size());
  return provider;
}

std::shared_ptr<SkillGateway> create_gateway(std::shared_ptr<SkillStore> store) {
  return SkillProvider::create_default(std::move(store));
}

std::vector<SkillManifest> SkillProvider::discover() {
  try {
    std::vector<SkillManifest> out;
    // Any store failure below is logged and turns into an empty list.
    for (const auto& skill : parts_.store->list_skills()) out.push_back(to_manifest(skill));
    return out;
  } catch (const std::exception& e) {
    get_logger()->error("Skill discover failed: {}", e.what());
    return {};
  }
}

std::vector<SkillManifest> SkillProvider::search(const std::string& query, int k, bool cloud_only,
                                                 const CancelToken& cancel) {
  // cloud_only leaves local skills out: MCP tool matches come first, then catalog hits, with k
  // passed to each.
  if (cloud_only) {
    std::vector<SkillManifest> out;
    // The MCP servers' tools are found like catalog skills: by search only.
    if (parts_.mcp) out = parts_.mcp->search(query, k, cancel);
    if (!parts_.catalog) return out;
    try {
      for (const auto& hit : parts_.catalog->search(query, k, cancel)) {
        out.push_back(cloud_manifest(hit.name, hit.description));
      }
      return out;
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      // A catalog failure keeps the MCP results already gathered.
      get_logger()->debug("Cloud search failed: {}", e.what());
      return out;
    }
  }
  if (!parts_.recall) return {};
  try {
    int cloud_k = k;
    if (g_config.is_loaded()) {
      // The cloud side asks for at least the configured top_k. With top_k 10 and k 3, ten hits are
      // requested, and the merged list is not cut back to k.
      cloud_k = std::max<int>(static_cast<int>(g_config.skills()->retrieval.top_k), k);
    }
    auto candidates = parts_.recall->recall(query, parts_.store->local_cache(), cloud_k, cancel);
    // A stable sort keeps local skills first in cache order, since all score 1.0. Cloud hits
    // follow by descending score, and equal scores keep catalog order.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      const bool a_local = a.source == "local";
      const bool b_local = b.source == "local";
      if (a_local != b_local) return a_local;
      return a.score > b.score;
    });
    std::vector<SkillManifest> out;
    for (const auto& c : candidates) {
      // Local candidates carry their Skill and get the full manifest; cloud ones have only a name
      // and a description.
      out.push_back(c.skill ? to_manifest(*c.skill) : cloud_manifest(c.name, c.description));
    }
    return out;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    get_logger()->error("Skill search failed for query '{}': {}", query, e.what());
    return {};
  }
}

// One mutex per skill name, made on demand and never removed from the map here. The shared_ptr
// keeps it alive while it is held outside mutex_.
std::shared_ptr<std::mutex> SkillProvider::download_lock(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& entry = download_locks_[name];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

std::shared_ptr<SkillExecutor> SkillProvider::executor(const CancelToken& cancel) {
  std::lock_guard lock(mutex_);
  // Made under mutex_ so that concurrent first executions build a single executor; the first
  // caller's cancel token goes to its constructor.
  if (!parts_.executor) {
    parts_.executor = std::make_shared<SkillExecutor>(nullptr, parts_.llm, cancel);
  }
  return parts_.executor;
}

std::optional<Skill> SkillProvider::ensure_local_skill(
    const std::string& name, std::optional<CloudSkillDownload>& downloaded,
    const CancelToken& cancel) {
  // Fast path with no locking when the skill is already in the store.
  if (auto hit = parts_.store->find_by_name(name)) return hit;
  if (!parts_.catalog) return std::nullopt;
  auto lock_ptr = download_lock(name);
  std::lock_guard hold(*lock_ptr);
  // After waiting on the name's lock, a thread whose peer just finished the download finds the
  // skill here and skips a second download.
  if (auto hit = parts_.store->find_by_name(name)) return hit;  // downloaded meanwhile

  auto log = get_logger();
  std::optional<Skill> skill;
  try {
    auto fetched = parts_.catalog->download(
        name, parts_.store->skills_directory(),
        [&](const DownloadProgress& p) {
          log->info("Downloading cloud skill '{}': {} file(s), {} bytes ({})", name, p.files_done,
                    p.bytes_done, p.path);
        },
        cancel);
    // A null result is treated like a skill that does not exist.
    if (!fetched) return std::nullopt;
    skill = parts_.store->load_from_path(fetched->folder);
    // downloaded is set only after the folder loads, so a throwing load leaves it empty.
    downloaded = std::move(fetched);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    log->error("Failed to download cloud skill '{}': {}", name, e.what());
    return std::nullopt;
  }
  try {
    parts_.store->add_skill(*skill);
    // Indexing needs both an indexer and a successful ensure_ready; without them the skill is
    // still added.
    if (parts_.indexer && parts_.indexer->ensure_ready(cancel)) parts_.indexer->index(*skill);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    log->error("Cloud skill '{}' downloaded but failed to add into store: {}", name, e.what());
    return std::nullopt;
  }
  log->info("Cloud skill '{}' downloaded and added to library", name);
  // Re-reads the store to return the stored form, falling back to the loaded Skill when the lookup
  // misses.
  return parts_.store->find_by_name(skill->name).value_or(*skill);
}

std::optional<SkillExecutionResponse> SkillProvider::install_dependencies(
    const Skill& skill, const std::string& requested, const CancelToken& cancel) {
  // With no declared dependencies the installer is never asked, so no sandbox is made for such
  // skills.
  if (skill.dependencies.empty()) return std::nullopt;
  auto log = get_logger();
  MissingDependencies missing;
  std::string message;
  try {
    missing = classify_missing(parts_.installer->missing(skill.dependencies, cancel));
    if (missing.entries.empty()) return std::nullopt;
    std::string listed;
    for (const auto& e : missing.entries) listed += (listed.empty() ? "" : ", ") + e;
    log->info("Auto-installing missing dependencies for '{}': {}", skill.name, listed);
    if (!missing.python_packages.empty()) {
      // 180 seconds unless a loaded configuration sets pip_install_timeout_sec.
      std::chrono::seconds timeout{180};
      if (g_config.is_loaded()) {
        timeout = std::chrono::seconds(g_config.skills()->execution.pip_install_timeout_sec);
      }
      auto [ok, error] = parts_.installer->install(missing.python_packages, timeout, cancel);
      // An empty error text still needs a non-empty message, since an empty message means success
      // below.
      if (!ok) message = error.empty() ? "installation failed" : error;
    }
    // Tools are reported only if the Python install did not already fail. They are never
    // installed, so any missing tool blocks the run.
    if (message.empty() && !missing.cli_tools.empty()) {
      std::string tools;
      for (const auto& t : missing.cli_tools) tools += (tools.empty() ? "" : ", ") + t;
      message = "command-line tools are not installed: " + tools;
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    // Any other exception, such as the sandbox failing to be made, becomes the message and blocks
    // the run.
    message = e.what();
  }
  // Reaching this point with no message means every missing entry was a Python package and the
  // install succeeded.
  if (message.empty()) {
    log->info("Dependencies installed successfully: {}", missing.python_packages.size());
    return std::nullopt;
  }
  std::string hint;
  // The hint lists both kinds whichever step failed. For example, packages requests and lxml plus
  // the tool jq give "uv pip install requests lxml; install the tools: jq".
  if (!missing.python_packages.empty()) {
    hint = "uv pip install";
    for (const auto& p : missing.python_packages) hint += " " + p;
  }
  if (!missing.cli_tools.empty()) {
    std::string tools;
    for (const auto& t : missing.cli_tools) tools += (tools.empty() ? "" : " ") + t;
    hint += (hint.empty() ? "" : "; ") + std::string("install the tools: ") + tools;
  }
  SkillExecutionResponse r;
  r.ok = false;
  r.status = SkillStatus::BLOCKED;
  r.error_code = SkillErrorCode::DEPENDENCY_MISSING;
  r.summary = "Failed to install dependencies: " + message + ". Run: " + hint;
  r.diagnostics = {{"missing_dependencies", missing.entries},
                   {"install_hint", hint},
                   {"error_type", "dependency_error"}};
  // Echoes the name as it was requested, not the skill's own name.
  r.skill_name = requested;
  return r;
}

SkillExecutionResponse SkillProvider::execute(const std::string& skill_name,
                                              const ordered_json& params,
                                              const std::optional<SkillExecOptions>&,
                                              const CancelToken& cancel) {
  // MCP tools are matched before the library, so an MCP tool shadows a local skill of the same
  // name.
  if (parts_.mcp && parts_.mcp->handles(skill_name)) {
    return parts_.mcp->execute(skill_name, params, cancel);
  }
  std::optional<CloudSkillDownload> downloaded;
  std::optional<Skill> skill = ensure_local_skill(skill_name, downloaded, cancel);
  // Not found covers a missing skill with no catalog, a catalog miss and a download or store
  // failure that was already logged.
  if (!skill) {
    SkillExecutionResponse r;
    r.status = SkillStatus::FAILED;
    r.error_code = SkillErrorCode::SKILL_NOT_FOUND;
    r.summary = "Skill '" + skill_name + "' not found";
    r.skill_name = skill_name;
    return r;
  }
  // Dependencies are checked before keys, so a skill missing both reports only the dependency
  // block.
  if (auto blocked = install_dependencies(*skill, skill_name, cancel)) return *blocked;

  const SkillKeyCheck keys = check_skill_keys(*skill);
  if (!keys.ok) {
    SkillExecutionResponse r;
    r.status = SkillStatus::BLOCKED;
    r.error_code = SkillErrorCode::KEY_MISSING;
    std::string names;
    for (const auto& k : keys.missing) names += (names.empty() ? "" : ", ") + k;
    r.summary = "Missing API keys: " + names;
    r.skill_name = skill_name;
    return r;
  }

  try {
    std::string query;
    // The query is the "request" parameter, taken as is when it is a string and serialised
    // otherwise. Without it, all params are serialised, so {"x":1} becomes the query text {"x":1}.
    if (params.is_object() && params.contains("request")) {
      query = params["request"].is_string() ? params["request"].get<std::string>()
                                            : params["request"].dump();
    } else {
      query = params.dump();
    }
    SkillExecution run = executor(cancel)->execute(
        *skill, query, params.is_object() ? params : ordered_json::object(), cancel);
    const SkillExecutionOutcome& outcome = run.outcome;
    // operation_results is always present in outputs, as an empty array when the executor gave
    // none.
    const ordered_json operations = outcome.operation_results
                                        ? ordered_json(*outcome.operation_results)
                                        : ordered_json::array();
    SkillExecutionResponse r;
    r.output = outcome.result;
    r.artifacts = outcome.artifacts;
    // Run responses name the stored skill, while the error paths echo the requested name.
    r.skill_name = skill->name;
    if (outcome.success) {
      r.ok = true;
      r.status = SkillStatus::SUCCESS;
      r.summary = "skill executed";
      r.outputs = {{"generated_code", run.generated_code}, {"operation_results", operations}};
      if (auto rules = skill->answer_rules()) r.outputs["answer_rules"] = std::move(*rules);
      r.diagnostics = {{"track", to_string(effective_mode(*skill))}};
    } else {
      r.status = SkillStatus::FAILED;
      r.error_code = SkillErrorCode::RUNTIME_ERROR;
      r.summary = outcome.error.value_or("Skill execution failed");
      // The marker is prefixed to the summary, or stands alone when the summary is empty, and
      // diagnostics also gets a not_relevant flag.
      if (outcome.not_relevant) {
        // The marker stays in the summary: the agent's loop reads it there
        // and leaves the skill aside for the rest of the run.
        r.summary = r.summary.empty() ? std::string(NOT_RELEVANT_MARKER)
                                      : std::string(NOT_RELEVANT_MARKER) + " " + r.summary;
      }
      r.outputs = {{"operation_results", operations}};
      // error_type and error_detail are always present, and null when the outcome has none.
      r.diagnostics = {
          {"error_type", outcome.error_type
                             ? ordered_json(std::string(to_string(*outcome.error_type)))
                             : ordered_json(nullptr)},
          {"error_detail", outcome.error_detail ? *outcome.error_detail : ordered_json(nullptr)}};
      if (outcome.not_relevant) r.diagnostics["not_relevant"] = true;
    }
    if (downloaded) {
      // The first run of a skill fetched from the catalog says where it came from.
      std::string origin =
          "Skill '" + skill->name + "' was downloaded from " + downloaded->github_url +
          (downloaded->commit ? " at commit " + *downloaded->commit : "") + " for this run.";
      // A string output gets the origin line and a blank line prepended, and a null output becomes
      // the origin line. Any other JSON output is left as it is, so only the diagnostics carry the
      // origin.
      r.output = r.output.is_string() ? ordered_json(origin + "\n\n" + r.output.get<std::string>())
                 : r.output.is_null() ? ordered_json(origin)
                                      : r.output;
      r.diagnostics["downloaded_from"] = downloaded->github_url;
      if (downloaded->commit) r.diagnostics["downloaded_commit"] = *downloaded->commit;
    }
    return r;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    get_logger()->error("Skill execution failed for '{}': {}", skill_name, e.what());
    SkillExecutionResponse r;
    r.status = SkillStatus::FAILED;
    r.error_code = SkillErrorCode::INTERNAL_ERROR;
    r.summary = e.what();
    r.skill_name = skill_name;
    return r;
  }
}

std::vector<Skill> SkillProvider::list_skills() const {
  return parts_.store->list_skills();
}

bool SkillProvider::remove_skill(const std::string& name) {
  const bool removed = parts_.store->remove_skill(name);
  // The index entry is removed only when the store actually removed the skill.
  if (removed && parts_.indexer) parts_.indexer->remove(name);
  return removed;
}

int SkillProvider::refresh_from_disk() {
  const int added = parts_.store->refresh_from_disk();
  // When the refresh added any skill, the whole library is indexed again as a batch, not only the
  // new ones.
  if (added > 0 && parts_.indexer && parts_.indexer->ensure_ready()) {
    parts_.indexer->index_batch(parts_.store->list_skills());
  }
  return added;
}

void SkillProvider::sync_all_to_db() {
  parts_.store->sync_all_to_db();
}

}  // namespace quorvan::skill
