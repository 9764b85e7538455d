/*
 * Keeps the record of a managed run and reads its exit code back later. The recorder opens a
 * record when the runtime starts and leaves a watcher to add the exit; the reader finds the record
 * for an install and returns its code only if the run belongs there. Both sides must derive the
 * account the same way, and both can take the description digest from a `page_digest` function,
 * because these facts tie a record to its install.
 */
#include "program/managed/managed_run_records.hpp"

#include "blocks/game/builtin_description.hpp"
#include "blocks/game_launch/launch_log.hpp"
#include "blocks/logs/log_install_context.hpp"
#include "blocks/logs/run_writer.hpp"
#include "blocks/permit/preview.hpp"
#include "core/crypto/sha256.hpp"
#include "commands/sessions/sessions.hpp"
#include "core/log/log.hpp"

namespace ridod::program {

std::function<void(const blocks::game::ManagedRunStart&)> make_managed_run_recorder(
    std::filesystem::path data_folder, std::shared_ptr<sessions::Sessions> sessions,
    std::function<std::string()> page_digest) {
  return [data_folder = std::move(data_folder), sessions = std::move(sessions),
          page_digest = std::move(page_digest)](const blocks::game::ManagedRunStart& start) {
    const auto identity = sessions ? sessions->identity() : sessions::SessionIdentity{};
    blocks::logs::ManagedRunFacts facts;
    facts.data_folder = data_folder;
    // Signed out is account 0, whatever id the identity carries. The reader below uses the same
    // rule, so change both together or it looks under another account.
    facts.account = identity.signed_in ? identity.account_id : 0;
    facts.install_id = start.install_id;
    facts.runtime_root = start.runtime_root;
    // The digest given with the start wins; `page_digest` is asked only when that is empty, and
    // without either the digest stays empty.
    facts.game_sha256 = !start.game_digest.empty() ? start.game_digest : page_digest ? page_digest() : std::string();
    facts.operation = start.operation_id;
    facts.profile = start.profile;
    facts.log_sources = start.log_sources;
    facts.baselines = start.baselines;
    facts.started_at = start.started_at;
    auto run = blocks::logs::ManagedRun::open(facts);
    if (!run) log::write_log_line("[blocks] the managed run has no record");
    // A run without a record is still watched when it has a host log, as the exit can be written
    // there. With neither there is nowhere to put it.
    if (!run && !start.host_log) return;
    // The runtime's handle is taken before the record is written (a durable
    // write can outlast a short run), so its exit code stays readable.
    auto process = platform::ProcessHandle::open(start.pid);
    if (run) {
      if (auto started = run->record_started(start.pid, start.host_log_path); !started) {
        log::write_log_line("[blocks] could not record the managed run: " + started.error());
      }
    }
    // One thread waits for the runtime: the exit goes into the host log,
    // then into the record.
    if (!process || !blocks::logs::watch_managed_run_exit(std::move(*process), std::move(run), start.host_log)) {
      if (start.host_log) game_launch::write_launch_log_line(*start.host_log, "could not monitor the exit code");
      log::write_log_line("[blocks] could not monitor the exit code");
    }
  };
}

std::function<std::optional<std::int32_t>(std::string_view install_id, const std::filesystem::path& runtime_root)>
make_latest_run_exit_reader(std::filesystem::path data_folder, std::shared_ptr<sessions::Sessions> sessions,
                            std::function<std::string()> page_digest, blocks::logs::SaveScopeLookup save_scope) {
  return [data_folder = std::move(data_folder), sessions = std::move(sessions), page_digest = std::move(page_digest),
          save_scope = std::move(save_scope)](
             std::string_view install_id, const std::filesystem::path& runtime_root) -> std::optional<std::int32_t> {
    const auto identity = sessions ? sessions->identity() : sessions::SessionIdentity{};
    payload::Scope scope;
    scope.account = identity.signed_in ? identity.account_id : 0;
    scope.game = "gta6";
    scope.install = std::string(install_id);
    auto record = blocks::logs::find_launch_run_record(runtime_root, data_folder, scope, std::nullopt);
    if (!record) return std::nullopt;
    std::optional<launch::PageLaunchSaveScope> saves;
    if (save_scope) {
      auto found = save_scope(scope);
      // A failed lookup gives no exit code, rather than judging the record as if no save scope
      // applied.
      if (!found) return std::nullopt;
      saves = std::move(*found);
    }
    const std::string digest = page_digest ? page_digest() : std::string();
    // Finding a record is not enough: the runtime root, the current digest and the save scope must
    // also fit, so an exit code from a run that does not belong to this install is not shown.
    if (!blocks::logs::run_belongs_to_install(*record, runtime_root, digest, saves)) return std::nullopt;
    return record->exit_code;
  };
}

std::string mounted_gta6_description_digest(const std::shared_ptr<const blocks::BlockApp>& app) {
  if (!app || !app->preview) return {};
  auto locked = app->preview->mount.lock();
  if (!locked) return {};
  // A reference into the locked value, so `locked` has to stay in scope until the digest has been
  // returned as a copy.
  const auto& mount = **locked;
  if (!mount || mount->game_key != "gta6") return {};
  // A signed release already names its description's digest; otherwise the built-in description's
  // text is hashed.
  if (mount->signed_release) return mount->signed_release->release.game.sha256;
  return crypto::sha256_hex(blocks::game::builtin_gta6_game_description());
}

}  // namespace ridod::program
