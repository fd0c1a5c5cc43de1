// An optional capability of a skill gateway: picking up skill folders that
// appeared on disk since its last scan. Callers discover it with
// dynamic_cast on a SkillGateway.
#pragma once

namespace quorvan::skill {

class RefreshableGateway {
 public:
  virtual ~RefreshableGateway() = default;

  // Loads the new folders; returns how many skills were added.
  virtual int refresh_from_disk() = 0;
};

}  // namespace quorvan::skill
