#include "blocks/game/game_host.hpp"

#include <chrono>
#include <utility>

#include "blocks/game/builtin_description.hpp"
#include "blocks/game/game_host_shared.hpp"
#include "core/crypto/sha256.hpp"

namespace ridod::blocks::game {

Result<Request, GameBlockError> read_game_request_value(const json::Value& value) {
  auto request = read_game_block_request(value);
  if (!request) return fail(block_error(ErrorCode::invalid_params, "invalid game action parameters"));
  return std::move(*request);
}

Result<Settings, GameBlockError> read_game_folder_settings(const json::Value& value) {
  auto settings = read_folder_settings_value(value);
  if (!settings) return fail(block_error(ErrorCode::invalid_params, "invalid host selection"));
  if (settings->remembered.size() > max_remembered_versions) {
    return fail(block_error(ErrorCode::invalid_params, "too many remembered game versions"));
  }
  return std::move(*settings);
}

Result<json::Value, GameBlockError> apply_game_host_call(GameHost& host, const json::Value& settings_value,
                                                         const json::Value& request_value,
                                                         const GameCallContext& context) {
  auto settings = read_game_folder_settings(settings_value);
  if (!settings) return fail(std::move(settings).error());
  auto request = read_game_request_value(request_value);
  if (!request) return fail(std::move(request).error());
  return handle_game_request(host, *settings, *request, context);
}

std::optional<Selection> GameHost::shown_selection() const {
  std::lock_guard lock(shown_mutex_);
  return shown_;
}

void GameHost::show_selection(const Selection& selection) {
  std::lock_guard lock(shown_mutex_);
  shown_ = selection;
}

Result<VerifiedInstallation, payload::TaskError> check_selected_installation(GameHostSlot& slot,
                                                                            std::string_view game_key,
                                                                            std::uint32_t generation,
                                                                            std::string_view install_id) {
  // The host is taken under the slot lock and asked after it is let go:
  // the folder is looked at on disk, and a caller may already hold the
  // page's working state (no lock here waits for it).
  std::shared_ptr<const GameHost> host;
  {
    std::lock_guard slot_lock(slot.mutex);
    if (!slot.host || slot.host->game_key() != game_key) return fail(payload::TaskError::unavailable);
    if (slot.kind == HostSource::accepted && slot.generation != generation) return fail(payload::TaskError::unavailable);
    host = slot.host;
  }
  return check_selection_names_installation(host->description(), host->shown_selection(), install_id);
}

namespace {

// What a page call needs of the mounted page, asked before the call and,
// on the built-in page, once more after the launch warnings: the mount of
// the generation the page named, a permit still current for the same page
// revision, and the "game" grant.
Result<BlockPermit, GameBlockError> check_page_permit(const BlockApp& app, const std::optional<BlockMount>& mount,
                                                      std::uint32_t generation, std::string_view page_sha256,
                                                      Instant now) {
  if (!mount || mount->generation != generation) {
    return fail(block_error(ErrorCode::unavailable, "block mount is no longer current"));
  }
  auto current = verify_block_permit_current(*mount, app, now);
  auto* permit = std::get_if<BlockPermit>(&current);
  if (permit == nullptr) return fail(block_error(ErrorCode::unavailable, "block permit is no longer current"));
  if (permit->primary.page.sha256 != page_sha256) {
    return fail(block_error(ErrorCode::unavailable, "block revision changed"));
  }
  if (!holds_grant(permit->primary, game_grant)) {
    return fail(block_error(ErrorCode::not_permitted, "the game permission is required"));
  }
  return std::move(*permit);
}

// The built-in page runs GTA6's built-in description only, and only under
// a permit that names that description's digest.
Result<void, GameBlockError> check_builtin_description(const BlockMount& mount, const BlockPermit& permit) {
  if (mount.game_key != "gta6" || crypto::sha256_hex(builtin_gta6_game_description()) != permit.primary.game.sha256) {
    return fail(block_error(ErrorCode::unavailable, "no accepted preview game description"));
  }
  return ok;
}

// The built-in page taken again after the mount was let go: every check
// made before the dialog holds again, for the same page.
Result<void, GameBlockError> check_same_builtin_page(const BlockApp& app, const std::optional<BlockMount>& mount,
                                                     std::uint32_t generation, std::string_view page_sha256) {
  if (mount && mount->signed_release) {
    return fail(block_error(ErrorCode::unavailable, "block mount is no longer current"));
  }
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const auto permit = RIDOD_TRY(check_page_permit(app, mount, generation, page_sha256, now));
  return check_builtin_description(*mount, permit);
}

}  // namespace

Result<json::Value, GameBlockError> run_game_block_call(const BlockApp& app, GameHostSlot& slot,
                                                        std::shared_ptr<const GameHostServices> services,
                                                        std::uint32_t generation, std::string_view page_sha256,
                                                        const json::Value& settings_value,
                                                        const json::Value& request_value, Instant now) {
  if (!app.preview) return fail(block_error(ErrorCode::unavailable, "preview is unavailable"));
  auto locked = app.preview->mount.lock();
  if (!locked) return fail(block_error(ErrorCode::unavailable, "preview is unavailable"));
  std::optional<async::Mutex<std::optional<BlockMount>>::Guard> mount_lock(std::move(*locked));
  const auto& mount = **mount_lock;
  auto checked_permit = check_page_permit(app, mount, generation, page_sha256, now);
  if (!checked_permit) return fail(std::move(checked_permit).error());
  const BlockPermit* permit = &*checked_permit;
  std::shared_ptr<const GameDescription> accepted;
  if (mount->signed_release) {
    accepted = std::shared_ptr<const GameDescription>(mount->signed_release, &mount->signed_release->game.description);
  } else {
    RIDOD_TRY_VOID(check_builtin_description(*mount, *permit));
  }

  std::shared_ptr<GameHost> host;
  {
    std::lock_guard slot_lock(slot.mutex);
    if (slot.host && accepted && slot.kind == HostSource::accepted && slot.generation == generation) {
      host = slot.host;
    } else if (slot.host && !accepted && slot.kind == HostSource::builtin) {
      host = slot.host;
    } else {
      if (accepted) {
        host = new_game_host(accepted, services, permit->primary.game.sha256);
        if (mount->signed_release) host->name_page_block(mount->release_id);
      } else {
        auto built = build_builtin_game_host(services);
        if (!built) return fail(std::move(built).error());
        host = std::move(*built);
      }
      slot.kind = host->source();
      slot.generation = generation;
      slot.host = host;
    }
  }

  if (accepted) {
    GameCallContext context;
    context.permit = permit->primary;
    context.game_key = mount->game_key;
    const auto signed_in = app.sessions ? app.sessions->read() : block_manifest::SignInIdentity{};
    context.scope = slot.preview_identity + ":" + std::to_string(generation) + ":" +
                    (signed_in.signed_in ? std::to_string(signed_in.account_id) : std::string()) + ":" +
                    mount->release_id;
    context.epoch = signed_in.signed_in ? std::to_string(signed_in.login) : "0";
    context.host_instance = slot.preview_identity;
    context.read_graphics = read_block_host_graphics_selection;
    const BlockApp* app_ref = &app;
    context.reread_permit = [app_ref, generation]() -> std::vector<block_manifest::Release> {
      if (!app_ref->preview) return {};
      const auto now_again =
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      auto lock = app_ref->preview->mount.lock();
      if (!lock || !**lock || (**lock)->generation != generation) return {};
      const auto fresh = verify_block_permit_current(***lock, *app_ref, now_again);
      const auto* again = std::get_if<BlockPermit>(&fresh);
      if (again == nullptr) return {};
      std::vector<block_manifest::Release> records{again->primary};
      if (again->fallback) records.push_back(*again->fallback);
      return records;
    };
    mount_lock.reset();
    return apply_game_host_call(*host, settings_value, request_value, context);
  }

  // The built-in page: the request is read first, and the mount stays
  // locked until the runner answered.
  auto request = read_game_request_value(request_value);
  if (!request) return fail(std::move(request).error());
  auto settings = read_game_folder_settings(settings_value);
  if (!settings) return fail(std::move(settings).error());
  if (!services->coordinator) {
    return fail(block_error(ErrorCode::unavailable, "installation coordinator unavailable"));
  }
  std::optional<ApprovedManagedLaunch> approved;
  if (request->kind == RequestKind::launch) {
    // The built-in page is nobody's sign-in: its scope is asked for
    // account generation 0.
    std::optional<CheckedSaveScope> checked;
    if (host->game_key() == "gta6" && services->page_launch_save_scope) {
      auto computed = check_launch_save_scope(*host, std::get<LaunchArgs>(request->args), 0, std::nullopt);
      if (!computed) return fail(std::move(computed).error());
      checked = std::move(*computed);
    }
    // The page's frame is served on the main thread through this same
    // mount, and the dialog leaves that thread running: the mount is let
    // go while the player reads the warnings and taken again after, and a
    // page that changed meanwhile starts nothing.
    mount_lock.reset();
    auto confirmed = approve_managed_launch_warnings(*host, *settings, std::get<LaunchArgs>(request->args), {},
                                                     std::nullopt, read_block_host_graphics_selection);
    if (!confirmed) return fail(std::move(confirmed).error());
    auto again = app.preview->mount.lock();
    if (!again) return fail(block_error(ErrorCode::unavailable, "preview is unavailable"));
    mount_lock.emplace(std::move(*again));
    RIDOD_TRY_VOID(check_same_builtin_page(app, **mount_lock, generation, page_sha256));
    approved = std::move(*confirmed);
    if (approved && checked) approved->save_scope = std::move(checked);
  }
  auto save_files = RIDOD_TRY(lock_page_launch_save_files(*host, approved));
  return run_game_action(*host, *request, *settings, approved);
}

}  // namespace ridod::blocks::game
