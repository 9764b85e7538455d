// The account link's state on disk and in the keyring, and every change to
// it, each one load-change-save under one process-wide lock.
//
// Files (compact JSON, written through a flushed temporary sibling and a
// rename that flushes the folder; folders 0700 and files 0600, another
// user's folder refused):
//   <local>/account-link/poe.json            the link record (Metadata)
//   <local>/account-link/poe-generation.json the newest generation started
//   <local>/account-link/poe-publisher.json  generation and owner published
//   <local>/tools/<id>/poe-link.json         a tool's status (LinkStatusView)
//   <local>/tools/<id>/poe-link-owner.json   a tool's owner stamp
//   <local>/tools/<id>/poe-rejected.json     left by a tool whose token was refused
// Keyring items (Secret Service, account "RIDOD/<id>/poe", the program's
// own as "RIDOD/_lanternhall/poe"): the credential Blob, at most 2560 bytes.
//
// Promises:
// - files the tools read and poe.json are rewritten only when their bytes
//   change; the generation only grows, the generation file first;
// - a publication or a withdrawal sets `dirty` before touching anything the
//   tools read and clears it with its last save, so a crash anywhere in
//   between is finished by the next `repair_link_if_dirty`: the link is
//   withdrawn and no stamp or item of a half-published generation stays;
// - the on-save callback gets every saved view (inside the lock);
// - no token ever reaches a log line or a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "commands/account_link/link_records.hpp"
#include "core/base/result.hpp"

namespace ridod::platform {
class CredentialStore;
}

namespace ridod::account_link {

inline constexpr std::string_view reserved_tool_id = "_lanternhall";
inline constexpr std::size_t blob_cap = 2560;
inline constexpr std::size_t known_cap = 4096;
inline constexpr std::uint64_t metadata_cap = 131072;
inline constexpr std::uint64_t small_file_cap = 1024;
inline constexpr std::uint64_t status_file_cap = 32768;
inline constexpr std::uint64_t rejected_cap = 2048;

// The named steps of the link's multi-file operations; a test build ends
// the process at the step named by RIDOD_CRASH_AT.
inline constexpr std::string_view crash_store_token_prefix = "account-link.store-token.";
inline constexpr std::string_view crash_revoke_prefix = "account-link.revoke.";
inline constexpr std::string_view crash_retire_prefix = "account-link.retire.";
inline constexpr std::string_view crash_rejections_prefix = "account-link.rejections.";

using ToolIds = std::set<std::string, std::less<>>;

struct LinkStore {
  std::filesystem::path local;
  std::shared_ptr<platform::CredentialStore> credentials;
  std::function<void(const View&)> on_save;
  std::mutex revision_mutex;
  std::optional<std::uint64_t> auth_revision;
};

// The one lock of every locked operation.
std::mutex& link_store_lock();

std::filesystem::path link_folder(const LinkStore& store);
std::filesystem::path link_publisher_path(const std::filesystem::path& local);
// "RIDOD/<id>/poe" ("_lanternhall" for none); INVALID_TOOL for the reserved
// id (with its log line) and for ids that are not tool ids.
Result<std::string, LinkError> credential_target_name(const std::optional<std::string_view>& tool_id);
Result<std::filesystem::path, LinkError> tool_link_status_path(const LinkStore& store, std::string_view tool_id);

Result<std::optional<std::string>, LinkError> read_link_credential(const LinkStore& store,
                                                                   const std::optional<std::string_view>& tool_id);
Result<void, LinkError> write_link_credential(const LinkStore& store, const std::optional<std::string_view>& tool_id,
                                              std::string_view blob);
Result<void, LinkError> delete_link_credential(const LinkStore& store, const std::optional<std::string_view>& tool_id);

// Unlocked: the caller holds the store lock.
Result<Metadata, LinkError> load_poe_account_link_state(LinkStore& store);
Result<void, LinkError> save_link_state(LinkStore& store, const Metadata& record);
Result<void, LinkError> bump_link_generation(LinkStore& store, Metadata& record);
Result<void, LinkError> write_link_publisher(const std::filesystem::path& path, const Publisher& publisher);
Result<bool, LinkError> check_link_publisher(LinkStore& store, const Metadata& record, std::uint64_t owner);
enum class FolderCheck { check, skip };
Result<void, LinkError> write_tool_link_status(LinkStore& store, const Metadata& record, std::string_view tool_id,
                                               const std::optional<Blob>& blob, FolderCheck folder_check);
Result<void, LinkError> delete_link_owner_stamp(LinkStore& store, std::string_view tool_id, std::uint64_t gen);
Result<void, LinkError> delete_known_owner_stamps(LinkStore& store, const Metadata& record);
Result<void, LinkError> write_link_owner_stamp(LinkStore& store, std::string_view tool_id, std::uint64_t gen,
                                               const std::optional<Publisher>& publisher);
Result<std::optional<Blob>, LinkError> load_link_blob(LinkStore& store, std::uint64_t expected_gen, std::int64_t now);

enum class RevokeMode : std::uint8_t { drop = 0, keep_unless_manual = 1, keep = 2 };
enum class Force { off, on };
enum class PublisherCheck { off, on };
Result<void, LinkError> revoke_link_state(LinkStore& store, Metadata& record, LinkBindingState state, Force force,
                                          RevokeMode mode, PublisherCheck publisher_check);
Result<void, LinkError> retire_link_tool(LinkStore& store, Metadata& record, std::string_view tool_id);

// Locked.
Result<Metadata, LinkError> load_link_state_locked(LinkStore& store);
Result<void, LinkError> ensure_link_publisher(LinkStore& store, std::int64_t now);
Result<bool, LinkError> has_valid_link_blob(LinkStore& store, std::int64_t now);
Result<void, LinkError> set_link_owner(LinkStore& store, std::uint64_t owner, const std::string& install_id);
Result<void, LinkError> store_link_token(LinkStore& store, std::uint64_t owner, const Token& token,
                                         const ToolIds& eligible);
Result<void, LinkError> apply_link_binding(LinkStore& store, const Binding& binding, std::int64_t now,
                                           const ToolIds& eligible, std::uint64_t owner);
Result<void, LinkError> record_link_failure(LinkStore& store, const LinkError& error, std::int64_t now,
                                            std::optional<std::uint64_t> auth_revision, LinkFailureSource source);
enum class Publish { off, on };
Result<void, LinkError> sync_link_tools(LinkStore& store, const ToolIds& eligible, const ToolIds& present,
                                        std::int64_t now, Publish publish, std::optional<std::uint64_t> owner);
Result<void, LinkError> repair_link_if_dirty(LinkStore& store);
Result<void, LinkError> set_authorization_status(LinkStore& store, std::optional<LinkPollStatus> status);
Result<void, LinkError> revoke_link(LinkStore& store, LinkBindingState state, Force force);
Result<void, LinkError> clear_owner_stamps(LinkStore& store);
struct RejectionScan {
  bool found = false;
  std::uint64_t gen = 0;
};
Result<RejectionScan, LinkError> consume_tool_rejections(LinkStore& store);
Result<void, LinkError> clear_tool_rejections(LinkStore& store, std::uint64_t gen);

// For the program's uninstall preparation and a tool's uninstall (the
// caller holds the store lock and has loaded the record): the link cleared
// locally (withdrawn to state none: items deleted, the tools' files
// rewritten), and one tool's hand-off withdrawn (`retire_link_tool`).
Result<void, LinkError> clear_link_state(LinkStore& store, Metadata& record);
Result<void, LinkError> detach_tool_from_link(LinkStore& store, Metadata& record, std::string_view tool_id);

// Whether a rejection report counts against the record.
enum class RejectionVerdict { current, ignored };
RejectionVerdict judge_rejection(std::string_view bytes, const Metadata& record);

}  // namespace ridod::account_link
