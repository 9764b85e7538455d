// Admission of signed-block-host calls. Every call relayed from a block
// page names the page generation and page digest it was opened with; it
// reaches its block host only after one fixed order of checks:
//
//   1. the caller is the main web view at the app's own origin  not_permitted
//   2. the call's shape (installId present exactly when needed)  invalid_params
//   3. the block page state exists                               unavailable
//   4. the mount lock is sound                                   failed
//   5. a page is mounted under the call's generation             unavailable
//   6. the kind's gate: host state, the same mount again, a current permit
//      at host API 1.2, the page digest, the group's word, the sign-in
//      state, and a signed-in account where the group needs one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/permit/permit.hpp"
#include "core/base/result.hpp"
#include "core/payload/permission_groups.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::blocks {

using payload::PermissionGroup;
using payload::TaskError;

// The block kinds, each with the host states its gate needs.
enum class BlockHostKind : std::uint8_t {
  managed,
  managed_watch,
  configuration,
  cache,
  cloud_saves,
  local_saves,
  download,
  logs,
};

// The permission-group word a group needs in a permit.
std::string_view required_permission_word(PermissionGroup group);
// Whether calls of the group carry an installId.
bool group_needs_install_id(PermissionGroup group);
// Whether calls of the group need a signed-in account.
bool group_needs_account(PermissionGroup group);

struct BlockHostCall {
  std::optional<CallerView> caller;
  std::uint32_t generation = 0;
  std::string game_key;
  std::string release_id;
  std::shared_ptr<const block_manifest::LoadedBlockRelease> signed_release;
  std::string page_sha256;
  std::optional<std::string> install_id;
  PermissionGroup group = PermissionGroup::download_read;
};

struct AdmittedBlockHostCall {
  BlockPermit permit;
  SignInIdentity identity;
  BlockHostCall call;
  PermissionGroup group = PermissionGroup::download_read;
};

Result<AdmittedBlockHostCall, TaskError> admit_block_host_call(const BlockApp& app, BlockHostKind kind,
                                                               const CallerView& caller, std::uint32_t generation,
                                                               std::string_view page_sha256,
                                                               std::optional<std::string> install_id,
                                                               PermissionGroup group, Instant now);

// Whether a re-check still admits the call first admitted: the page under
// the same game and release, and the same sign-in (signed in or out, the
// account and its login), so an admission made signed out does not pass
// again after a sign-in, nor one of one account under another.
bool is_same_admitted_call(const AdmittedBlockHostCall& first,
                           const Result<AdmittedBlockHostCall, TaskError>& again);

// The configuration calls: an installId of 1 to 128 bytes first, then the
// admission, then a mounted page of "gta6".
Result<AdmittedBlockHostCall, TaskError> admit_configuration_call(const BlockApp& app, const CallerView& caller,
                                                                  std::uint32_t generation,
                                                                  std::string_view page_sha256,
                                                                  std::optional<std::string> install_id,
                                                                  PermissionGroup group, Instant now);

}  // namespace ridod::blocks
