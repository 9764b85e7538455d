#include "commands/account_link/link_store.hpp"

#include <limits>

#include "content_rules/identifier_rules.hpp"
#include "commands/account_link/link_client.hpp"
#include "core/fs/durable_write.hpp"
#include "core/log/diagnostics_files.hpp"
#include "core/log/log.hpp"
#include "platform/fs.hpp"
#include "platform/owner_only.hpp"
#include "platform/secrets/credential_store.hpp"
#include "platform/system.hpp"

namespace ridod::account_link {
namespace {

constexpr std::string_view metadata_name = "poe.json";
constexpr std::string_view generation_name = "poe-generation.json";
constexpr std::string_view status_name = "poe-link.json";
constexpr std::string_view owner_name = "poe-link-owner.json";
constexpr std::string_view rejected_name = "poe-rejected.json";

LinkError storage() { return link_error(Code::storage); }

void crash_at(std::string_view prefix, std::string_view step) {
  platform::crash_point(std::string(prefix) + std::string(step));
}

void log_tool(std::string_view tool_id, std::uint64_t gen, std::string_view outcome) {
  log::write_log_line("[account-link] tool=" + std::string(tool_id) + " gen=" + std::to_string(gen) +
                      " result=" + std::string(outcome));
}

enum class Lookup { present, missing, failed };

Lookup look_up(const std::filesystem::path& path) {
  auto status = platform::metadata_no_follow(path);
  if (status) return Lookup::present;
  return status.error().kind() == IoErrorKind::not_found ? Lookup::missing : Lookup::failed;
}

// The safe file write: path check, folder made and kept to its owner,
// bytes through a flushed temporary file.
Result<void, LinkError> write_link_file(const std::filesystem::path& path, std::string_view bytes) {
  if (!log::check_diagnostics_path(path)) return fail(storage());
  const auto parent = path.parent_path();
  if (!platform::make_directories(parent)) return fail(storage());
  if (!platform::restrict_to_current_user(parent, platform::OwnerOnlyKind::folder)) return fail(storage());
  if (!fs::write_file_via_temp(path, bytes, fs::TempFlush::to_disk)) return fail(storage());
  if (!platform::restrict_to_current_user(path, platform::OwnerOnlyKind::file)) return fail(storage());
  return ok;
}

bool holds_bytes(const std::filesystem::path& path, std::string_view bytes, std::uint64_t cap) {
  auto existing = log::read_diagnostics_file_capped(path, cap);
  return existing && *existing == bytes;
}

Result<void, LinkError> write_if_changed(const std::filesystem::path& path, std::string_view bytes, std::uint64_t cap) {
  if (holds_bytes(path, bytes, cap)) return ok;
  return write_link_file(path, bytes);
}

Result<void, LinkError> remove_link_file(const std::filesystem::path& path) {
  if (!log::check_diagnostics_path(path)) return fail(storage());
  if (!fs::remove_file_checked(path)) return fail(storage());
  return ok;
}

Result<void, LinkError> check_tool_id(std::string_view id) {
  if (id == reserved_tool_id) {
    log::write_log_line("[account-link] result=reservedToolId");
    return fail(link_error(Code::invalid_tool));
  }
  if (!content_rules::is_valid_tool_id(id)) return fail(link_error(Code::invalid_tool));
  return ok;
}

std::filesystem::path tool_folder(const LinkStore& store, std::string_view id) {
  return store.local / "tools" / std::string(id);
}

Blob blob_of(const Token& token, std::uint64_t gen) {
  return Blob{1, gen, token.access_token, token.expires_at, token.scope, token.account.name, token.client.client_id,
              token.client.contact};
}

void clear_failure_fields(Metadata& record) {
  record.view.last_error.reset();
  record.view.auth_revision.reset();
  record.view.retry_at.reset();
  record.retry.reset();
  record.failure_source.reset();
  record.retry_refresh = false;
}

// Writes each eligible tool's item (unless it holds exactly the blob's
// bytes), its owner stamp and its status file with the blob.
Result<void, LinkError> hand_to_tools(LinkStore& store, Metadata& record, const ToolIds& eligible, const Blob& blob,
                                      const std::optional<Publisher>& publisher, bool save_new_known) {
  const auto bytes = write_link_blob(blob);
  for (const auto& id : eligible) {
    RIDOD_TRY(tool_link_status_path(store, id));
    if (save_new_known && !record.known.contains(id)) {
      record.known.insert(id);
      RIDOD_TRY_VOID(save_link_state(store, record));
    }
    // Anything but exactly the token's bytes is written over: an earlier
    // generation, bytes the tool put there, or an item too large to be
    // this program's, whose read is refused. A keyring that cannot be read
    // is asked to take the write, whose failure is the answer.
    const auto held = read_link_credential(store, std::string_view(id));
    if (!held || !*held || **held != bytes) RIDOD_TRY_VOID(write_link_credential(store, std::string_view(id), bytes));
    RIDOD_TRY_VOID(write_link_owner_stamp(store, id, record.gen, publisher));
    RIDOD_TRY_VOID(write_tool_link_status(store, record, id, blob, FolderCheck::skip));
  }
  return ok;
}

}  // namespace

std::mutex& link_store_lock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path link_folder(const LinkStore& store) { return store.local / "account-link"; }
std::filesystem::path link_publisher_path(const std::filesystem::path& local) {
  return local / "account-link" / "poe-publisher.json";
}

Result<std::string, LinkError> credential_target_name(const std::optional<std::string_view>& tool_id) {
  if (tool_id) RIDOD_TRY_VOID(check_tool_id(*tool_id));
  return "RIDOD/" + std::string(tool_id ? *tool_id : reserved_tool_id) + "/poe";
}

Result<std::filesystem::path, LinkError> tool_link_status_path(const LinkStore& store, std::string_view tool_id) {
  RIDOD_TRY_VOID(check_tool_id(tool_id));
  return tool_folder(store, tool_id) / std::string(status_name);
}

Result<std::optional<std::string>, LinkError> read_link_credential(const LinkStore& store,
                                                                   const std::optional<std::string_view>& tool_id) {
  auto target = RIDOD_TRY(credential_target_name(tool_id));
  if (!store.credentials) return fail(link_error(Code::credential_store));
  auto read = store.credentials->read(target);
  if (!read) return fail(link_error(Code::credential_store));
  if (*read && (*read)->size() > blob_cap) return fail(link_error(Code::credential_store));
  return std::move(*read);
}

Result<void, LinkError> write_link_credential(const LinkStore& store, const std::optional<std::string_view>& tool_id,
                                              std::string_view blob) {
  auto target = RIDOD_TRY(credential_target_name(tool_id));
  if (blob.size() > blob_cap) return fail(link_error(Code::blob_too_large));
  if (!store.credentials || !store.credentials->write(target, blob)) return fail(link_error(Code::credential_store));
  return ok;
}

Result<void, LinkError> delete_link_credential(const LinkStore& store, const std::optional<std::string_view>& tool_id) {
  auto target = RIDOD_TRY(credential_target_name(tool_id));
  if (!store.credentials || !store.credentials->erase(target)) return fail(link_error(Code::credential_store));
  return ok;
}

Result<Metadata, LinkError> load_poe_account_link_state(LinkStore& store) {
  const auto folder = link_folder(store);
  std::uint64_t file_gen = 0;
  const auto generation_path = folder / std::string(generation_name);
  if (look_up(generation_path) == Lookup::present) {
    auto bytes = log::read_diagnostics_file_capped(generation_path, small_file_cap);
    if (!bytes) return fail(storage());
    auto generation = read_link_record<Generation>(*bytes);
    if (!generation || generation->ver != 1) return fail(storage());
    file_gen = generation->gen;
  }
  Metadata record;
  const auto metadata_path = folder / std::string(metadata_name);
  if (look_up(metadata_path) == Lookup::present) {
    auto bytes = log::read_diagnostics_file_capped(metadata_path, metadata_cap);
    if (!bytes) return fail(storage());
    auto read = read_link_record<Metadata>(*bytes);
    if (!read) return fail(storage());
    record = std::move(*read);
  }
  if (record.known.size() > known_cap) return fail(storage());
  for (const auto& id : record.known) {
    if (!check_tool_id(id)) return fail(storage());
  }
  if (file_gen > record.gen) {
    record.dirty = true;
    record.gen = file_gen;
  }
  record.view.account_id = record.owner;
  std::lock_guard lock(store.revision_mutex);
  record.view.auth_revision = store.auth_revision;
  return record;
}

Result<void, LinkError> save_link_state(LinkStore& store, const Metadata& record) {
  Metadata persisted = record;
  persisted.view.account_id = record.owner;
  persisted.view.auth_revision.reset();
  auto text = json::to_json_text(persisted, json::Style::compact);
  if (!text) return fail(storage());
  RIDOD_TRY_VOID(write_if_changed(link_folder(store) / std::string(metadata_name), *text, metadata_cap));
  {
    std::lock_guard lock(store.revision_mutex);
    store.auth_revision = record.view.auth_revision;
  }
  if (store.on_save) {
    View view = record.view;
    view.account_id = record.owner;
    store.on_save(view);
  }
  return ok;
}

Result<void, LinkError> bump_link_generation(LinkStore& store, Metadata& record) {
  if (record.gen == std::numeric_limits<std::uint64_t>::max()) return fail(storage());
  record.gen += 1;
  return write_link_file(link_folder(store) / std::string(generation_name),
                         write_link_record(Generation{1, record.gen}));
}

Result<void, LinkError> write_link_publisher(const std::filesystem::path& path, const Publisher& publisher) {
  return write_link_file(path, write_link_record(publisher));
}

Result<bool, LinkError> check_link_publisher(LinkStore& store, const Metadata& record, std::uint64_t owner) {
  if (record.dirty || record.invalidating || record.view.state != LinkBindingState::bound || !record.owner ||
      *record.owner != owner) {
    return false;
  }
  const auto path = link_publisher_path(store.local);
  switch (look_up(path)) {
    case Lookup::failed: return fail(storage());
    case Lookup::missing: return false;
    case Lookup::present: break;
  }
  auto bytes = log::read_diagnostics_file_capped(path, small_file_cap);
  if (!bytes) return fail(storage());
  auto publisher = read_link_record<Publisher>(*bytes);
  if (!publisher) return false;
  return publisher->ver == 1 && publisher->gen == record.gen && publisher->owner == owner;
}

Result<void, LinkError> write_tool_link_status(LinkStore& store, const Metadata& record, std::string_view tool_id,
                                               const std::optional<Blob>& blob, FolderCheck folder_check) {
  const auto path = RIDOD_TRY(tool_link_status_path(store, tool_id));
  if (folder_check == FolderCheck::check) {
    auto folder = platform::metadata_no_follow(path.parent_path());
    if (!folder) {
      if (folder.error().kind() == IoErrorKind::not_found) return ok;
      return fail(storage());
    }
    if (!folder->is_directory()) return fail(storage());
  }
  LinkStatusView status;
  status.gen = record.gen;
  status.state = record.view.state;
  if (blob) {
    status.account_name = blob->account_name;
    status.scope = blob->scope;
    status.expires_at = blob->expires_at;
  }
  if (record.view.state == LinkBindingState::pending) status.retry_at = record.view.retry_at;
  auto text = json::to_json_text(status, json::Style::compact);
  if (!text) return fail(storage());
  return write_if_changed(path, *text, status_file_cap);
}

Result<void, LinkError> delete_link_owner_stamp(LinkStore& store, std::string_view tool_id, std::uint64_t gen) {
  const auto path = RIDOD_TRY(tool_link_status_path(store, tool_id)).parent_path() / std::string(owner_name);
  if (look_up(path) == Lookup::missing) return ok;
  if (!remove_link_file(path)) {
    log_tool(tool_id, gen, "ownerDeleteFailed");
    return fail(storage());
  }
  log_tool(tool_id, gen, "ownerDeleted");
  return ok;
}

Result<void, LinkError> delete_known_owner_stamps(LinkStore& store, const Metadata& record) {
  for (const auto& id : record.known) RIDOD_TRY_VOID(delete_link_owner_stamp(store, id, record.gen));
  return ok;
}

Result<void, LinkError> write_link_owner_stamp(LinkStore& store, std::string_view tool_id, std::uint64_t gen,
                                               const std::optional<Publisher>& publisher) {
  if (!publisher) return delete_link_owner_stamp(store, tool_id, gen);
  const auto path = RIDOD_TRY(tool_link_status_path(store, tool_id)).parent_path() / std::string(owner_name);
  auto text = json::to_json_text(LinkOwnerStamp{1, publisher->gen, std::to_string(publisher->owner)});
  if (!text) return fail(storage());
  if (holds_bytes(path, *text, small_file_cap)) return ok;
  if (!write_link_file(path, *text)) {
    log_tool(tool_id, gen, "ownerWriteFailed");
    return fail(storage());
  }
  log_tool(tool_id, gen, "ownerWritten");
  return ok;
}

Result<std::optional<Blob>, LinkError> load_link_blob(LinkStore& store, std::uint64_t expected_gen, std::int64_t now) {
  auto bytes = RIDOD_TRY(read_link_credential(store, std::nullopt));
  if (!bytes) return std::optional<Blob>();
  auto blob = read_link_record<Blob>(*bytes);
  if (!blob || blob->ver != 1 || blob->gen != expected_gen || blob->access_token.empty()) return std::optional<Blob>();
  const auto expires = rfc3339_seconds(blob->expires_at);
  if (!expires || *expires <= now) return std::optional<Blob>();
  return std::optional<Blob>(std::move(*blob));
}

Result<void, LinkError> revoke_link_state(LinkStore& store, Metadata& record, LinkBindingState state, Force force,
                                          RevokeMode mode, PublisherCheck publisher_check) {
  const auto step = [](std::string_view name) { crash_at(crash_revoke_prefix, name); };
  if (force == Force::off && !record.dirty && record.view.state == state && !record.renew_at) {
    auto own = RIDOD_TRY(read_link_credential(store, std::nullopt));
    if (!own) {
      if (mode == RevokeMode::keep) RIDOD_TRY_VOID(save_link_state(store, record));
      return ok;
    }
  }
  if (publisher_check == PublisherCheck::on && record.owner) {
    (void)RIDOD_TRY(check_link_publisher(store, record, *record.owner));
  }
  record.dirty = true;
  record.invalidating = true;
  const bool keep = mode == RevokeMode::keep ||
                    (mode == RevokeMode::keep_unless_manual &&
                     (publisher_check == PublisherCheck::off ||
                      (record.retry && *record.retry != LinkRetryCause::manual)));
  const auto noted_retry = record.retry;
  const auto noted_retry_at = record.view.retry_at;
  const auto noted_error = record.view.last_error;
  const auto noted_revision = record.view.auth_revision;
  const auto noted_source = record.failure_source;
  const auto noted_retry_refresh = record.retry_refresh;
  record.view.state = state;
  record.view.authorization.reset();
  record.view.last_error.reset();
  record.view.retry_at.reset();
  record.view.auth_revision.reset();
  if (state != LinkBindingState::pending) {
    record.view.account_id.reset();
    record.view.scope.clear();
    record.view.account_name.reset();
    record.view.bound_at.reset();
    record.view.refresh_expires_at.reset();
  }
  record.renew_at.reset();
  record.retry.reset();
  record.retry_refresh = false;
  record.failure_source.reset();
  if (keep) {
    record.retry = noted_retry;
    record.view.retry_at = noted_retry_at;
    record.view.last_error = noted_error;
    record.view.auth_revision = noted_revision;
    record.failure_source = noted_source;
    record.retry_refresh = (mode == RevokeMode::keep || publisher_check == PublisherCheck::off)
                               ? noted_retry_refresh
                               : record.retry.has_value();
  }
  RIDOD_TRY_VOID(save_link_state(store, record));
  step("after-dirty-save");
  for (const auto& id : record.known) RIDOD_TRY_VOID(delete_link_owner_stamp(store, id, record.gen));
  step("after-stamps");
  for (const auto& id : record.known) {
    RIDOD_TRY_VOID(write_tool_link_status(store, record, id, std::nullopt, FolderCheck::check));
  }
  step("after-status");
  RIDOD_TRY_VOID(delete_link_credential(store, std::nullopt));
  for (const auto& id : record.known) RIDOD_TRY_VOID(delete_link_credential(store, std::string_view(id)));
  step("after-items");
  record.dirty = false;
  record.invalidating = false;
  return save_link_state(store, record);
}

Result<void, LinkError> retire_link_tool(LinkStore& store, Metadata& record, std::string_view tool_id) {
  const auto step = [](std::string_view name) { crash_at(crash_retire_prefix, name); };
  RIDOD_TRY_VOID(delete_link_owner_stamp(store, tool_id, record.gen));
  step("after-stamp");
  Metadata none = record;
  none.view.state = LinkBindingState::none;
  RIDOD_TRY_VOID(write_tool_link_status(store, none, tool_id, std::nullopt, FolderCheck::check));
  step("after-status");
  RIDOD_TRY_VOID(delete_link_credential(store, tool_id));
  step("after-item");
  const auto rejected = tool_folder(store, tool_id) / std::string(rejected_name);
  if (look_up(rejected) == Lookup::present) RIDOD_TRY_VOID(remove_link_file(rejected));
  step("after-rejected");
  record.known.erase(std::string(tool_id));
  return save_link_state(store, record);
}

Result<Metadata, LinkError> load_link_state_locked(LinkStore& store) {
  std::lock_guard lock(link_store_lock());
  return load_poe_account_link_state(store);
}

Result<void, LinkError> ensure_link_publisher(LinkStore& store, std::int64_t now) {
  std::lock_guard lock(link_store_lock());
  auto record = RIDOD_TRY(load_poe_account_link_state(store));
  if (!record.owner || *record.owner == 0 || record.dirty || record.invalidating ||
      record.view.state != LinkBindingState::bound) {
    return ok;
  }
  const auto path = link_publisher_path(store.local);
  switch (look_up(path)) {
    case Lookup::present: return ok;
    case Lookup::failed: return fail(storage());
    case Lookup::missing: break;
  }
  auto blob = RIDOD_TRY(load_link_blob(store, record.gen, now));
  if (!blob) return ok;
  return write_link_publisher(path, Publisher{1, record.gen, *record.owner});
}

Result<bool, LinkError> has_valid_link_blob(LinkStore& store, std::int64_t now) {
  std::lock_guard lock(link_store_lock());
  auto record = RIDOD_TRY(load_poe_account_link_state(store));
  if (record.dirty) return false;
  auto blob = RIDOD_TRY(load_link_blob(store, record.gen, now));
  return blob.has_value();
}

Result<void, LinkError> set_link_owner(LinkStore& store, std::uint64_t owner, const std::string& install_id) {
  std::lock_guard lock(link_store_lock());
  auto record = RIDOD_TRY(load_poe_account_link_state(store));
  record.owner = owner;
  record.install_id = install_id;
  return save_link_state(store, record);
}

Result<void, LinkError> store_link_token(LinkStore& store, std::uint64_t owner, const Token& token,
                                         const ToolIds& eligible) {
  const auto step = [](std::string_view name) { crash_at(crash_store_token_prefix, name); };
  RIDOD_TRY_VOID(validate_token_reply(token));
  std::lock_guard lock(link_store_lock());
  auto record = RIDOD_TRY(load_poe_account_link_state(store));
  for (const auto& id : eligible) RIDOD_TRY(tool_link_status_path(store, id));
  if (record.gen == std::numeric_limits<std::uint64_t>::max()) return fail(storage());
  const Blob blob = blob_of(token, record.gen + 1);
  const auto bytes = write_link_blob(blob);
  if (bytes.size() > blob_cap) {
    log::write_log_line("[account-link] result=blobTooLarge bytes=" + std::to_string(bytes.size()));
    return fail(link_error(Code::blob_too_large));
  }
  RIDOD_TRY_VOID(bump_link_generation(store, record));
  step("after-generation");
  record.owner = owner;
  record.known.insert(eligible.begin(), eligible.end());
  record.dirty = true;
  record.view.state = LinkBindingState::pending;
  RIDOD_TRY_VOID(save_link_state(store, record));
  step("after-dirty-save");
  const Publisher publisher{1, record.gen, owner};
  RIDOD_TRY_VOID(write_link_publisher(link_publisher_path(store.local), publisher));
  step("after-publisher");
  RIDOD_TRY_VOID(delete_known_owner_stamps(store, record));
  step("after-stamps-deleted");
  RIDOD_TRY_VOID(write_link_credential(store, std::nullopt, bytes));
  for (const auto& id : eligible) RIDOD_TRY_VOID(write_link_credential(store, std::string_view(id), bytes));
  step("after-items");
  record.view.state = LinkBindingState::bound;
  record.view.account_name = token.account.name;
  record.view.scope = token.scope;
  record.view.refresh_expires_at = token.refresh_expires_at;
  record.view.retry_at.reset();
  record.view.last_error.reset();
  record.view.auth_revision.reset();
  record.renew_at = token.renew_at;
  record.retry.reset();
  record.failure_source.reset();
  record.retry_refresh = false;
  if (record.view.authorization == LinkPollStatus::pending) record.view.bound_at.reset();
  for (const auto& id : eligible) {
    RIDOD_TRY_VOID(write_link_owner_stamp(store, id, record.gen, publisher));
    RIDOD_TRY_VOID(write_tool_link_status(store, record, id, blob, FolderCheck::skip));
  }
  step("after-tools");
  record.dirty = false;
  return save_link_state(store, record);
}

Result<void, LinkError> apply_link_binding(LinkStore& store, const Binding& binding, std::int64_t now,
                                           const ToolIds& eligible, std::uint64_t owner) {
  for (const auto& id : eligible) RIDOD_TRY(tool_link_status_path(store, id));
  std::lock_guard lock(link_store_lock());
  auto record = RIDOD_TRY(load_poe_account_link_state(store));
  if (record.failure_source == LinkFailureSource::binding) clear_failure_fields(record);
  if (!binding.bound) {
    return revoke_link_state(store, record, LinkBindingState::none, Force::off, RevokeMode::keep, PublisherCheck::on);
  }
  record.view.account_name = binding.account ? std::optional<std::string>(binding.account->name) : std::nullopt;
  record.view.scope = binding.scope;
  record.view.bound_at = binding.bound_at;
  record.view.refresh_expires_at = binding.refresh_expires_at;
  auto blob = RIDOD_TRY(load_link_blob(store, record.gen, now));
  const bool held_back = record.dirty || (record.retry_refresh && record.retry != LinkRetryCause::session);
  if (blob && !held_back) {
    const bool matches = RIDOD_TRY(check_link_publisher(store, record, owner));
    record.known.insert(eligible.begin(), eligible.end());
    RIDOD_TRY_VOID(save_link_state(store, record));
    record.view.state = LinkBindingState::bound;
    const auto publisher = matches ? std::optional<Publisher>(Publisher{1, record.gen, owner}) : std::nullopt;
    RIDOD_TRY_VOID(hand_to_tools(store, record, eligible, *blob, publisher, false));
  }
  return save_link_state(store, record);
}

Result<void, LinkError> record_link_failure(LinkStore& store, const LinkError& error, std::int64_t now,
                                            std::optional<std::uint64_t> auth_revision, LinkFailureSource source) {
  std::lock_guard lock(link_store_lock());
  auto record = RIDOD_TRY(load_poe_account_link_state(store));
  record.view.last_error = error.code;
  record.view.auth_revision = auth_revision;
  record.failure_source = source;
  record.retry_refresh = source == LinkFailureSource::refresh;
  if (error.code == Code::credential_invalid) {
    record.retry = LinkRetryCause::session;
  } else if (error.code == Code::rate_limited || error.code == Code::upstream_rate_limited ||
             error.http_status == 429) {
    record.retry = LinkRetryCause::rate_limit;
  } else if (error.http_status == 503 && error.retry_seconds) {
    record.retry = LinkRetryCause::service;
  } else {
    record.retry = LinkRetryCause::manual;
  }
  record.view.retry_at.reset();
  if ((error.http_status == 429 || error.http_status == 503) && error.retry_seconds &&
      *error.retry_seconds <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now)) {
    record.view.retry_at = format_utc_seconds(now + static_cast<std::int64_t>(*error.retry_seconds));
  }
  RIDOD_TRY_VOID(save_link_state(store, record));
  if (source == LinkFailureSource::refresh && record.view.state == LinkBindingState::pending) {
    for (const auto& id : record.known) {
      RIDOD_TRY_VOID(write_tool_link_status(store, record, id, std::nullopt, FolderCheck::check));
    }
  }
  return ok;
}

Result<void, LinkError> sync_link_tools(LinkStore& store, const ToolIds& eligible, const ToolIds& present,
                                        std::int64_t now, Publish publish, std::optional<std::uint64_t> owner) {
  std::lock_guard lock(link_store_lock());
  auto record = RIDOD_TRY(load_poe_account_link_state(store));
  const auto known = record.known;
  for (const auto& id : known) {
    if (!present.contains(id)) RIDOD_TRY_VOID(retire_link_tool(store, record, id));
  }
  if (publish == Publish::off || record.dirty || record.invalidating || record.view.state != LinkBindingState::bound ||
      !owner) {
    return ok;
  }
  auto blob = RIDOD_TRY(load_link_blob(store, record.gen, now));
  if (!blob) return ok;
  const bool matches = RIDOD_TRY(check_link_publisher(store, record, *owner));
  const auto publisher = matches ? std::optional<Publisher>(Publisher{1, record.gen, *owner}) : std::nullopt;
  return hand_to_tools(store, record, eligible, *blob, publisher, true);
}

Result<void, LinkError> repair_link_if_dirty(LinkStore& store) {
  std::lock_guard lock(link_store_lock());
  auto record = RIDOD_TRY(load_poe_account_link_state(store));
  if (!record.dirty) return ok;
  const auto state =
      record.view.state == LinkBindingState::bound ? LinkBindingState::pending : record.view.state;
  return revoke_link_state(store, record, state, Force::on, RevokeMode::keep_unless_manual,
                           record.invalidating ? PublisherCheck::off : PublisherCheck::on);
}

Result<void, LinkError> set_authorization_status(LinkStore& store, std::optional<LinkPollStatus> status) {
  std::lock_guard lock(link_store_lock());
  auto record = RIDOD_TRY(load_poe_account_link_state(store));
  record.view.authorization = status;
  if (status && *status != LinkPollStatus::expired) clear_failure_fields(record);
  return save_link_state(store, record);
}

Result<void, LinkError> revoke_link(LinkStore& store, LinkBindingState state, Force force) {
  std::lock_guard lock(link_store_lock());
  auto record = RIDOD_TRY(load_poe_account_link_state(store));
  return revoke_link_state(store, record, state, force, RevokeMode::drop, PublisherCheck::on);
}

Result<void, LinkError> clear_owner_stamps(LinkStore& store) {
  std::lock_guard lock(link_store_lock());
  auto record = RIDOD_TRY(load_poe_account_link_state(store));
  return delete_known_owner_stamps(store, record);
}

Result<void, LinkError> clear_link_state(LinkStore& store, Metadata& record) {
  return revoke_link_state(store, record, LinkBindingState::none, Force::on, RevokeMode::drop, PublisherCheck::off);
}

Result<void, LinkError> detach_tool_from_link(LinkStore& store, Metadata& record, std::string_view tool_id) {
  return retire_link_tool(store, record, tool_id);
}

RejectionVerdict judge_rejection(std::string_view bytes, const Metadata& record) {
  auto report = read_link_record<Rejected>(bytes);
  if (!report || report->ver != 1 || report->status != 401 || !is_zero_offset_rfc3339(report->at) ||
      report->gen != record.gen || record.rejected_gen == report->gen) {
    return RejectionVerdict::ignored;
  }
  return RejectionVerdict::current;
}

Result<RejectionScan, LinkError> consume_tool_rejections(LinkStore& store) {
  const auto step = [](std::string_view name) { crash_at(crash_rejections_prefix, name); };
  std::lock_guard lock(link_store_lock());
  auto record = RIDOD_TRY(load_poe_account_link_state(store));
  bool found = false;
  for (const auto& id : record.known) {
    const auto path = RIDOD_TRY(tool_link_status_path(store, id)).parent_path() / std::string(rejected_name);
    if (look_up(path) != Lookup::present) continue;
    auto bytes = log::read_diagnostics_file_capped(path, rejected_cap);
    if (bytes && judge_rejection(*bytes, record) == RejectionVerdict::current) {
      log_tool(id, record.gen, "rejectedCurrent");
      found = true;
      continue;
    }
    log_tool(id, record.gen, "rejectedIgnored");
    RIDOD_TRY_VOID(remove_link_file(path));
  }
  step("after-scan");
  if (!found) return RejectionScan{};
  record.rejected_gen = record.gen;
  record.dirty = true;
  record.view.state = LinkBindingState::pending;
  RIDOD_TRY_VOID(save_link_state(store, record));
  step("after-dirty-save");
  RIDOD_TRY_VOID(revoke_link_state(store, record, LinkBindingState::pending, Force::on,
                                   RevokeMode::keep_unless_manual, PublisherCheck::on));
  return RejectionScan{true, record.gen};
}

Result<void, LinkError> clear_tool_rejections(LinkStore& store, std::uint64_t gen) {
  std::lock_guard lock(link_store_lock());
  auto record = RIDOD_TRY(load_poe_account_link_state(store));
  for (const auto& id : record.known) {
    const auto path = RIDOD_TRY(tool_link_status_path(store, id)).parent_path() / std::string(rejected_name);
    auto bytes = log::read_diagnostics_file_capped(path, rejected_cap);
    if (!bytes) continue;
    auto value = json::from_text<json::Value>(*bytes);
    if (!value || !value->is_object()) continue;
    const json::Value* g = value->as_object().find("gen");
    if (g == nullptr) continue;
    auto as_gen = json::from_value<std::uint64_t>(*g);
    if (as_gen && *as_gen == gen) RIDOD_TRY_VOID(remove_link_file(path));
  }
  return ok;
}

}  // namespace ridod::account_link
