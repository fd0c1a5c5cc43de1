// The skill gateway's implementation: the library (SkillStore), the cloud
// catalog and the vector index, the skill executor and dependency
// installation. A cloud skill is downloaded into the library the first time
// it is executed, one download per skill name at a time; that first run's
// result says where the skill came from.
//
// Thread safety: every operation may be called from several threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "skill/gateway.hpp"
#include "skill/refreshable_gateway.hpp"
#include "skill/retrieval/cloud_catalog.hpp"

namespace quorvan::llm {
class LLMClient;
}

namespace quorvan::skill {

class SkillStore;
class SkillIndexer;
class MultiRecall;
class SkillExecutor;
class DependencyInstaller;
class McpToolSkills;

class SkillProvider : public SkillGateway, public RefreshableGateway {
 public:
  struct Parts {
    std::shared_ptr<SkillStore> store;  // required
    std::shared_ptr<SkillIndexer> indexer;
    std::shared_ptr<MultiRecall> recall;
    std::shared_ptr<RemoteCloudCatalog> catalog;
    std::shared_ptr<SkillExecutor> executor;  // made on first execution when absent
    std::shared_ptr<llm::LLMClient> llm;
    // Default: the local uv sandbox, made on first use.
    std::shared_ptr<DependencyInstaller> installer;
    // The tools of the configured MCP servers; none when absent.
    std::shared_ptr<McpToolSkills> mcp;
  };

  explicit SkillProvider(Parts parts);
  ~SkillProvider() override;

  // From the configuration: LLM client, embedding client (when
  // skills.retrieval.embedding_base_url is set), skill service and store,
  // vector index and indexer (not made ready), catalog (when
  // skills.cloud_catalog_url is set), recall and executor. A given `store`
  // of the configured skills folder (the start-up sync's) is used instead of
  // reading the library again. Throws.
  static std::shared_ptr<SkillProvider> create_default(std::shared_ptr<SkillStore> store = nullptr);

  std::vector<SkillManifest> discover() override;
  std::vector<SkillManifest> search(const std::string& query, int k, bool cloud_only,
                                    const CancelToken& cancel) override;
  SkillExecutionResponse execute(const std::string& skill_name, const ordered_json& params,
                                 const std::optional<SkillExecOptions>& options,
                                 const CancelToken& cancel) override;
  using SkillGateway::execute;
  using SkillGateway::search;

  std::vector<Skill> list_skills() const;
  bool remove_skill(const std::string& name);
  int refresh_from_disk() override;
  void sync_all_to_db();

  const std::shared_ptr<SkillStore>& store() const { return parts_.store; }
  const std::shared_ptr<McpToolSkills>& mcp_tools() const { return parts_.mcp; }
  // The client the skill executor asks (null when none was given); whoever
  // switches models reloads it with the others.
  const std::shared_ptr<llm::LLMClient>& llm_client() const { return parts_.llm; }

 private:
  // The local skill, or the cloud skill downloaded now; `downloaded` tells
  // where a skill fetched by this call came from.
  std::optional<Skill> ensure_local_skill(const std::string& name,
                                          std::optional<CloudSkillDownload>& downloaded,
                                          const CancelToken& cancel);
  std::shared_ptr<std::mutex> download_lock(const std::string& name);
  // Made on first use with the cancel token of the run that needs it (the
  // sandbox's environment may be made then).
  std::shared_ptr<SkillExecutor> executor(const CancelToken& cancel = {});
  std::optional<SkillExecutionResponse> install_dependencies(const Skill& skill,
                                                             const std::string& requested,
                                                             const CancelToken& cancel);

  Parts parts_;
  std::mutex mutex_;  // executor creation and the lock map
  std::map<std::string, std::shared_ptr<std::mutex>> download_locks_;
};

// The effective mode: the explicit one, else playbook when is_playbook().
ExecutionMode effective_mode(const Skill& skill);
// How a local (or just downloaded, `cloud`) skill is presented to the agent.
SkillManifest to_manifest(const Skill& skill, bool cloud = false);
// How a catalog hit is presented: default parameters, knowledge, source cloud.
SkillManifest cloud_manifest(const std::string& name, const std::string& description);

// SkillProvider::create_default(store) as the gateway.
std::shared_ptr<SkillGateway> create_gateway(std::shared_ptr<SkillStore> store = nullptr);

}  // namespace quorvan::skill
