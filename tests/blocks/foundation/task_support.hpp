// Small helpers of the task service tests: callers, states and journals.
#pragma once

#include <memory>
#include <string>

#include "blocks/foundation/task_kinds.hpp"

namespace ridod::blocks::test {

// Pass nullopt for a scope without an install. The account is fixed at 7, so two scopes from here
// differ only by game or install.
inline Scope scope_of(std::string game, std::optional<std::string> install = "i1") {
  Scope scope;
  scope.game = std::move(game);
  scope.install = std::move(install);
  scope.account = 7;
  return scope;
}

// All callers made from one Page share its permit, so revoking it ends the admission of each of
// them. A test that needs independent callers makes a second Page.
struct Page {
  std::shared_ptr<PagePermit> permit = std::make_shared<PagePermit>();
  BlockCaller caller(PermissionGroup group, Scope scope = scope_of("gta6"), std::uint32_t generation = 1) const {
    BlockCaller c;
    c.binding.scope = std::move(scope);
    c.binding.login = 1;
    c.binding.host_instance = "host";
    c.binding.generation = generation;
    c.binding.release_id = "rel";
    c.admission = AdmissionCheck(permit);
    c.group = group;
    return c;
  }
};

inline ArtifactKey artifact(std::string id = "a1") { return ArtifactKey{"gta6", std::move(id), "1.0", "abc"}; }

// The artifact id and version are those that artifact() gives by default.
inline payload::DownloadTaskState download_state(payload::DownloadStatus status, std::uint64_t done = 0) {
  payload::DownloadTaskState state;
  state.artifact_id = "a1";
  state.version = "1.0";
  state.status = status;
  state.done_bytes = done;
  return state;
}

}  // namespace ridod::blocks::test
