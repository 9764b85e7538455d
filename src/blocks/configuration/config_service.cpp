/*
 * Answers the page's configuration calls: a request is parsed, admitted, run by the handler for
 * its kind, and admission is asked once more before a successful answer leaves. Preview plans a
 * change and keeps the request under a ticket with an expiry; apply plans again from that request
 * and redeems the ticket with the new plan's digest. Apply and undo both end in
 * commit_config_task, which accepts a task row, writes through the journal, settles and records
 * the outcome. Work on the ledger runs under the installation's named lock, and interrupted
 * operations are settled before a new change is planned.
 */
#include "blocks/configuration/config_service.hpp"

#include <algorithm>
#include <utility>

#include "blocks/foundation/in_flight_wait.hpp"
#include "blocks/signed_host/admission.hpp"
#include "blocks/signed_host/page_caller.hpp"
#include "content_rules/game_description/configuration/config_changes.hpp"
#include "content_rules/game_description/configuration/ini/ini_document.hpp"
#include "core/base/utc_time.hpp"
#include "core/crypto/random_id.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/unicode.hpp"
#include "platform/system.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace ridod::blocks::config {
namespace stdfs = std::filesystem;
namespace cr = content_rules;

namespace service_detail {

// Counted in bytes, not characters: an id of 128 bytes passes in handle_config_call and one of 129
// is refused.
constexpr std::size_t max_install_id_bytes = 128;

// Busy tells the page that another call holds the installation; other lock errors become a plain
// failure.
TaskError lock_error(async::LockError error) {
  return error == async::LockError::busy ? TaskError::busy : TaskError::failed;
}

UtcInstant wall_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::wall_now()); }
UtcInstant service_now(const ConfigurationService& service) { return service.now ? service.now() : wall_now(); }

// A missing check counts as a running game, so without one planning is blocked and a write is
// refused.
bool game_running(const ConfigNeighbours& neighbours, const ConfigInstallation& installation) {
  return !neighbours.is_game_running || neighbours.is_game_running(installation);
}

// The game key is compared first, so the neighbour is asked about scopes of this game and no
// others.
ConfigResult<ConfigInstallation> resolve(const ConfigNeighbours& neighbours, const Scope& scope) {
  if (scope.game != config_game_key) return fail(TaskError::not_permitted);
  if (!neighbours.resolve_installation) return fail(TaskError::unavailable);
  return neighbours.resolve_installation(scope);
}

// The second check is optional: when the admission carries none, the caller's own admission
// decides alone.
bool admitted_now(const ConfigAdmission& admission) {
  if (!admission.caller.admission(true)) return false;
  return !admission.still_admitted || admission.still_admitted();
}

// ---- Conversions between the journal's records and the file model's ----
cr::KeyHistoryMap to_model_history(const FileHistory* history) {
  // A file without a ledger entry gives an empty history, the same as a file in which nothing was
  // ever recorded.
  cr::KeyHistoryMap out;
  if (!history) return out;
  const auto state = [](const std::optional<payload::SavedKey>& saved) -> cr::KeyState {
    // An absent state stays absent; it is not turned into a key with an empty name and value,
    // since a restore has to tell the two apart.
    if (!saved) return std::nullopt;
    return cr::IniNameValue{saved->name, saved->value};
  };
  for (const auto& [key, entry] : history->keys) out.emplace(key, cr::KeyHistory{state(entry.original), state(entry.written)});
  return out;
}

// The config id is stored beside the keys so that a restore of everything can still name a file
// that the installation no longer describes.
FileHistory to_file_history(std::string config_id, const cr::KeyHistoryMap& history) {
  FileHistory out;
  out.config_id = std::move(config_id);
  const auto saved = [](const cr::KeyState& state) -> std::optional<payload::SavedKey> {
    if (!state) return std::nullopt;
    return payload::SavedKey{state->name, state->value};
  };
  for (const auto& [key, entry] : history) out.keys.emplace(key, KeyHistory{saved(entry.original), saved(entry.written)});
  return out;
}

// A side without a value is reported as an empty JSON value, so a key that was added has an empty
// "from" and a removed one an empty "to".
payload::ConfigChange to_change(const cr::KeyChange& change) {
  return payload::ConfigChange{change.configId, change.keyId, change.from ? *change.from : json::Value(),
                               change.to ? *change.to : json::Value()};
}

payload::KeepReason to_keep_reason(cr::KeepReason reason) {
  switch (reason) {
    case cr::KeepReason::changed: return payload::KeepReason::changed;
    case cr::KeepReason::parse_error: return payload::KeepReason::parse_error;
    case cr::KeepReason::read_only: return payload::KeepReason::read_only;
  }
  // Reached only by a value outside the three enumerators, as the switch covers each of them.
  return payload::KeepReason::changed;
}

// A missing file has no version, while an empty file has the digest of zero bytes. The write check
// relies on this to tell "not there" from "there but empty".
std::optional<std::string> file_version_of(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  return crypto::sha256_hex(*bytes);
}

// The ledger's directory choices that still validate, in identifier order.
cr::DirectoryChoices directory_choices(const ConfigInstallation& installation, const stdfs::path& data_folder,
                                       const Ledger& ledger) {
  // Stored folders are validated again on each use, because a folder may have been deleted or
  // replaced by a link since it was picked. One that fails, or whose checked text differs from the
  // stored text, is left out of the choices but stays in the ledger.
  cr::DirectoryChoices out;
  for (const auto& [id, path] : ledger.directories) {
    auto checked = validate_config_directory(installation, data_folder, stdfs::path(path));
    if (!checked || checked->string() != path) continue;
    out.emplace_back(id, path);
  }
  return out;
}

// Condenses a plan into one digest, so that the plan made at apply can be compared with the one
// previewed. File contents enter as their own digests, and a missing side as an empty value, which
// keeps "no file" distinct from "empty file".
ConfigResult<std::string> plan_digest(const ConfigInstallation& installation, const ConfigPlan& plan) {
  json::Array items;
  for (const auto& item : plan.items) {
    json::Array entry;
    entry.push_back(json::Value(item.file));
    entry.push_back(item.before ? json::Value(crypto::sha256_hex(*item.before)) : json::Value());
    entry.push_back(item.content ? json::Value(crypto::sha256_hex(*item.content)) : json::Value());
    items.push_back(json::Value(std::move(entry)));
  }
  auto report = json::to_value(plan.report);
  // The ledger's directories and its committed operation are left out, so picking another folder
  // between preview and apply does not by itself change the digest.
  auto files = json::to_value(plan.ledger.files);
  auto initialized = json::to_value(plan.ledger.initialized);
  if (!report || !files || !initialized) return fail(TaskError::failed);
  // The parts are told apart by position alone; changing their order or adding one changes the
  // digest of every plan, including those of tickets already issued.
  json::Array all;
  all.push_back(json::Value(installation.fingerprint));
  all.push_back(json::Value(std::move(items)));
  all.push_back(std::move(*report));
  all.push_back(std::move(*files));
  all.push_back(std::move(*initialized));
  auto text = json::to_json_text(json::Value(std::move(all)));
  if (!text) return fail(TaskError::failed);
  return crypto::sha256_hex(*text);
}

// Has the same six members as the ready view in run_preview, so the page reads one shape and looks
// at "state" first.
json::Value blocked_view(BlockReason reason) {
  json::Object view;
  view.insert_or_assign("state", json::Value(std::string("blocked")));
  view.insert_or_assign("plan", json::Value());
  view.insert_or_assign("expiresAt", json::Value());
  view.insert_or_assign("changes", json::Value(json::Array{}));
  view.insert_or_assign("kept", json::Value(json::Array{}));
  view.insert_or_assign("reason", json::Value(std::string(block_reason_word(reason))));
  return json::Value(std::move(view));
}

// A directory key does not show its declared domain. It gets an enum made from the current
// choices: with the ids "a1" and "b2" the allowed values are "default", "a1" and "b2".
json::Value key_view(const cr::ConfigKey& key, const cr::DirectoryChoices& choices) {
  json::Object view;
  view.insert_or_assign("keyId", json::Value(key.keyId));
  view.insert_or_assign("name", json::Value(key.name));
  if (key.directory) {
    json::Array allowed;
    allowed.push_back(json::Value(std::string("default")));
    for (const auto& choice : choices) allowed.push_back(json::Value(choice.first));
    json::Object domain;
    domain.insert_or_assign("kind", json::Value(std::string("enum")));
    domain.insert_or_assign("allowedValues", json::Value(std::move(allowed)));
    view.insert_or_assign("domain", json::Value(std::move(domain)));
  } else {
    view.insert_or_assign("domain", key.domain);
  }
  view.insert_or_assign("canRemove", json::Value(key.canRemove));
  return json::Value(std::move(view));
}

// The page gets the id and a short label; the folder's path is not part of the view.
json::Value directory_choice_view(const std::string& id) {
  json::Object view;
  view.insert_or_assign("directoryId", json::Value(id));
  view.insert_or_assign("label", json::Value(directory_choice_label(id)));
  return json::Value(std::move(view));
}

// Compares whole path components rather than text, so "/a/bc" is not inside "/a/b", and a path
// counts as inside itself. It does not touch the disk, so both paths should be in normal form
// first.
bool is_inside(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace service_detail

using namespace service_detail;

// Used to notice that the installation changed between two resolves; both the fingerprint and the
// identity have to match.
bool same_installation(const ConfigInstallation& a, const ConfigInstallation& b) {
  return a.fingerprint == b.fingerprint && a.identity == b.identity;
}

// These words are the "reason" of a blocked preview and so part of what the page reads.
std::string_view block_reason_word(BlockReason reason) {
  switch (reason) {
    case BlockReason::unsupported_build: return "unsupported_build";
    case BlockReason::game_running: return "game_running";
    case BlockReason::changed: return "changed";
    case BlockReason::parse_error: return "parse_error";
    case BlockReason::read_only: return "read_only";
  }
  return "changed";
}

// The result is both the path under the installation and the file's key in the ledger. A data file
// with the relative path "7952987A/settings.ini" becomes "data/7952987A/settings.ini";
// "controls.ini" outside the data root stays as it is.
std::string config_file_relative_path(const cr::ConfigFile& file) {
  return file.rootId == cr::ConfigRoot::dataRoot ? "data/" + file.relativePath : file.relativePath;
}

// The pointer leads into installation.files, so the installation must outlive it and its list must
// not change meanwhile. The id is matched exactly, and an unknown one counts as a bad request.
ConfigResult<const cr::ConfigFile*> find_config_file(const ConfigInstallation& installation, std::string_view config_id) {
  for (const auto& file : installation.files) {
    if (file.configId == config_id) return &file;
  }
  return fail(TaskError::invalid_params);
}

// Checks a folder for use as a directory choice and returns its normal form. The returned text is
// what the ledger stores and compares, so two spellings of one folder have to come out equal.
ConfigResult<stdfs::path> validate_config_directory(const ConfigInstallation& installation,
                                                    const stdfs::path& data_folder, const stdfs::path& chosen) {
  if (!chosen.is_absolute()) return fail(TaskError::invalid_params);
  // Asked on the path as chosen, before it is normalised: lexically_normal works on text alone and
  // turns "/a/link/../b" into "/a/b", after which the link could no longer be seen.
  if (!fs::refuse_link_or_reparse_path(chosen)) return fail(TaskError::invalid_params);
  const stdfs::path path = chosen.lexically_normal();
  // The folder has to exist already and be a directory in its own right; nothing is created here.
  auto status = platform::metadata_no_follow(path);
  if (!status || !status->is_directory()) return fail(TaskError::invalid_params);
  // A bare root such as "/" contains every other folder and is refused outright.
  if (path.relative_path().empty() || path == path.root_path()) return fail(TaskError::invalid_params);
  // Apart means that neither folder contains the other. With the game in "/games/x", both "/games"
  // and "/games/x/mods" are refused, while "/games/y" passes. An empty path means there is no
  // folder to keep away from.
  const auto apart = [&](const stdfs::path& other) {
    if (other.empty()) return true;
    const stdfs::path o = other.lexically_normal();
    return !is_inside(path, o) && !is_inside(o, path);
  };
  if (!apart(installation.game_folder) || !apart(data_folder)) return fail(TaskError::invalid_params);
  if (!installation.runtime_root.empty()) {
    const stdfs::path runtime = installation.runtime_root.lexically_normal();
    // Within the runtime root only the "cache" branch may be chosen: for a runtime at "/r",
    // "/r/cache/one" passes, but "/r" itself and "/r/logs" do not.
    if (is_inside(path, runtime) && !is_inside(path, runtime / "cache")) return fail(TaskError::invalid_params);
  }
  // Normal form keeps a trailing slash, so it is cut off here. Otherwise "/x/c/" and "/x/c" would
  // be stored as two choices with two ids.
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // The folder's text is stored in the ledger and shown to the page.
  if (!text::is_valid_utf8(text)) return fail(TaskError::invalid_params);
  return stdfs::path(text);
}

std::string directory_choice_label(std::string_view directory_id) {
  std::string_view shown = directory_id;
  // The first six bytes when they end on a character boundary.
  if (directory_id.size() >= 6 && (directory_id.size() == 6 || (static_cast<unsigned char>(directory_id[6]) & 0xC0) != 0x80)) {
    // An id such as "a1b2c3d4" is shown as "a1b2c3". A seventh byte of the form 10xxxxxx would
    // mean that the cut falls inside a character; then, and for ids shorter than six bytes, the
    // whole id is shown.
    shown = directory_id.substr(0, 6);
  }
  return "缓存目录 " + std::string(shown);
}

// ---- Planning -----------------------------------------------------------------------
ConfigResult<PlanOutcome> plan_config_change(const ConfigInstallation& installation, const RootContext& context,
                                             const stdfs::path& data_folder, const PreviewArgs& request,
                                             const ConfigNeighbours& neighbours) {
  // Planning writes nothing: it works on a local copy of the ledger and returns that copy in the
  // plan. Expected obstacles come back as a BlockReason or NotPlannable inside a successful
  // result, while errors are kept for reads that fail and requests that name an unknown file.
  if (game_running(neighbours, installation)) return PlanOutcome(BlockReason::game_running);
  auto pending = RIDOD_TRY(read_config_pending(context.root));
  // With a marker present the game files and the ledger may belong to different states, so nothing
  // can be planned from them. Callers settle first; a marker that is still here means the settling
  // did not finish.
  if (pending) return fail(TaskError::busy);
  auto ledger = RIDOD_TRY(read_config_ledger(context.root));
  const cr::DirectoryChoices choices = directory_choices(installation, data_folder, ledger);

  // The variant holds exactly one of the two, so restore is not null wherever write is.
  const auto* write = std::get_if<WriteArgs>(&request.intent);
  const auto* restore = std::get_if<RestoreArgs>(&request.intent);
  std::vector<const cr::ConfigFile*> selected;
  if (write) {
    auto file = RIDOD_TRY(find_config_file(installation, write->config_id));
    selected.push_back(file);
  } else if (restore->config_id) {
    auto file = RIDOD_TRY(find_config_file(installation, *restore->config_id));
    selected.push_back(file);
  } else {
    // A restore without a config id covers the files the installation describes now; recorded
    // files beyond these are dealt with after the loop.
    for (const auto& file : installation.files) selected.push_back(&file);
  }

  ConfigPlan plan;
  // Collects the paths handled in the loop, including files that turn out to need no change.
  std::set<std::string> planned;
  for (const cr::ConfigFile* file : selected) {
    const std::string relative = config_file_relative_path(*file);
    auto bytes = RIDOD_TRY(read_config_file_at(context.game_root, relative));
    const auto found = ledger.files.find(relative);
    const FileHistory* history = found == ledger.files.end() ? nullptr : &found->second;
    const cr::KeyHistoryMap model_history = to_model_history(history);
    std::string new_bytes;
    cr::KeyHistoryMap new_history;
    if (write) {
      // Both sides are optional: a page that saw no file has to send no version. If the file has
      // appeared, vanished or changed its bytes since, the two differ and the write is blocked.
      if (write->file_version != file_version_of(bytes)) return PlanOutcome(BlockReason::changed);
      auto applied = cr::apply_config_changes(*file, bytes, write->values, model_history, choices);
      if (!applied) {
        switch (applied.error()) {
          case cr::ApplyFailure::parse_error: return PlanOutcome(BlockReason::parse_error);
          case cr::ApplyFailure::read_only: return PlanOutcome(BlockReason::read_only);
          // The values themselves are unacceptable, so this is not a block reason: preview answers
          // it as invalid parameters, apply as unavailable.
          case cr::ApplyFailure::invalid: return PlanOutcome(NotPlannable{});
        }
      }
      new_bytes = std::move(applied->bytes);
      new_history = std::move(applied->history);
      for (const auto& change : applied->changes) plan.report.changes.push_back(to_change(change));
    } else {
      // A restore has no failure branch. Keys that cannot be put back are listed as kept, with a
      // reason, and the others are still restored.
      auto restored = cr::restore_recorded_values(*file, bytes, model_history, choices);
      new_bytes = std::move(restored.bytes);
      new_history = std::move(restored.history);
      for (const auto& change : restored.changes) plan.report.changes.push_back(to_change(change));
      for (const auto& kept : restored.kept) {
        plan.report.kept.push_back(payload::ConfigKept{kept.configId, kept.keyId, to_keep_reason(kept.reason)});
      }
    }
    planned.insert(relative);
    // A file whose bytes would stay the same gives no item, so it is neither journaled nor
    // replaced.
    if (!bytes || *bytes != new_bytes) {
      // Matters when the file is missing and the result is empty: a restore then leaves it
      // missing, while a write still creates it. The content is set in either case, so a plan made
      // here does not delete files; deletions come from undo.
      if (bytes || !new_bytes.empty() || write) plan.items.push_back(ChangeItem{relative, bytes, new_bytes});
    }
    // A file with no recorded keys left loses its ledger entry, so no empty histories are kept.
    if (new_history.empty()) {
      ledger.files.erase(relative);
    } else {
      ledger.files.insert_or_assign(relative, to_file_history(file->configId, new_history));
    }
  }
  // Histories of files that the installation no longer describes cannot be restored now. Their
  // keys are reported as kept and read-only, and their ledger entries stay for a later restore.
  if (restore && !restore->config_id) {
    for (const auto& [relative, history] : ledger.files) {
      if (planned.contains(relative)) continue;
      for (const auto& [key, entry] : history.keys) {
        (void)entry;
        plan.report.kept.push_back(payload::ConfigKept{history.config_id, key, payload::KeepReason::read_only});
      }
    }
  }
  // Marks this installation as configured, which run_read reports as "applied". A write that
  // changes no bytes does not set the mark, and a restore does not remove it.
  if (write && !plan.items.empty()) ledger.initialized.insert(installation.fingerprint);
  // Without a changed file there is nothing to take back.
  plan.report.undoable = !plan.items.empty();
  plan.ledger = std::move(ledger);
  // Has to come after the ledger has moved into the plan, because the digest covers the plan's own
  // files and initialized sets.
  plan.digest = RIDOD_TRY(plan_digest(installation, plan));
  return PlanOutcome(std::move(plan));
}

namespace service_detail {

// Needs an install id in the scope, since the work folder's name is derived from it together with
// the install path. The same install path is the base of the relative file names.
ConfigResult<RootContext> root_for(const ConfigurationService& service, const Scope& scope,
                                   const ConfigInstallation& installation) {
  if (!scope.install) return fail(TaskError::invalid_params);
  auto root = RIDOD_TRY(config_root_path(service.data_folder, *scope.install, installation.install_path));
  return RootContext{std::move(root), installation.install_path};
}

// Describes one work folder to the task store; the folder's name serves as the slot id.
ConfigSlotView slot_view(const RootContext& context, const ConfigNeighbours& neighbours,
                         const ConfigInstallation& installation, std::optional<std::string> pending) {
  ConfigSlotView view;
  view.slot_id = context.root.filename().string();
  view.pending_operation = std::move(pending);
  // The context, neighbours and installation are captured by value so that the view can outlive
  // the arguments. Calling the check is not a mere query: it settles the operation, which may
  // restore game files, and so belongs under the exclusive lock.
  view.check = [context, neighbours, installation](std::string_view operation) {
    auto settled = settle_config_operation(context, operation,
                                           [&neighbours, &installation] { return game_running(neighbours, installation); });
    // When settling fails, for instance because the game runs, the slot stays pending and a later
    // call can try again.
    if (!settled) return SlotCheck{SlotPending::yes, SlotCommitted::no};
    return SlotCheck{SlotPending::no, *settled ? SlotCommitted::yes : SlotCommitted::no};
  };
  return view;
}

// Bridges a coroutine into this synchronous code: a private io_context runs on the calling thread,
// which is blocked until the joined task has an outcome.
Result<ConfigSnapshot, TaskError> wait_joined(const BlockCaller& caller, JoinedInFlight<ConfigOutcome> joined) {
  asio::io_context context;
  std::optional<Result<ConfigSnapshot, TaskError>> out;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto outcome = co_await wait_in_flight_outcome<ConfigOutcome>(caller, std::move(joined));
        out.emplace(std::move(outcome));
      },
      asio::detached);
  context.run();
  // asio::detached drops an exception thrown in the coroutine; the result is then still empty and
  // the wait is answered as unavailable.
  if (!out) return fail(TaskError::unavailable);
  return std::move(*out);
}

// The write, its settle and the row's outcome.
Result<json::Value, TaskError> commit_config_task(ConfigurationService& service, const ConfigAdmission& admission,
                                                  const ConfigInstallation& installation, const RootContext& context,
                                                  ConfigStore::Registration registration,
                                                  const std::vector<ChangeItem>& items, Ledger ledger,
                                                  const payload::ConfigReport& report) {
  // The slot id and the game folder go into the row because undo later looks for exactly these
  // two, so that it works on the same work folder and installation.
  ConfigAccepted accepted_plan{report, context.root.filename().string(), installation.game_folder.string()};
  // Accepting comes before the write: it yields the operation id under which the journal is
  // stored, and the row exists before the first game file changes.
  auto accepted = service.store->accept(std::move(registration), admission.caller, std::move(accepted_plan),
                                        config_writing_outcome());
  if (!accepted) return fail(accepted.error());
  const Scope scope = admission.caller.binding.scope;
  // Resolves the installation anew at each call instead of trusting the one from the start. A
  // running game answers busy; lost admission or another installation answers unavailable.
  const StillCurrentCheck still_current = [&]() -> ConfigResult<void> {
    if (!admitted_now(admission)) return fail(TaskError::unavailable);
    auto again = resolve(service.neighbours, scope);
    if (!again || !same_installation(*again, installation)) return fail(TaskError::unavailable);
    if (game_running(service.neighbours, installation)) return fail(TaskError::busy);
    return ok;
  };
  // A failed write does not return here. It may have left a marker and half of its files replaced,
  // so settling has to run in either case.
  const auto written = write_config_changes(context, accepted->operation_id, items, std::move(ledger), still_current);
  const auto settled = settle_config_operation(
      context, accepted->operation_id, [&] { return game_running(service.neighbours, installation); });
  // Starts from the cautious answer and keeps it when settling fails. The write's result and this
  // check are passed on separately because they can differ: an error after the ledger named the
  // operation gives a failed write that is nevertheless committed.
  SlotCheck check{SlotPending::yes, SlotCommitted::no};
  if (settled) check = SlotCheck{SlotPending::no, *settled ? SlotCommitted::yes : SlotCommitted::no};
  auto finished = finish_configuration_write(*service.store, *accepted, report,
                                             written ? WriteResult::succeeded : WriteResult::failed, check);
  if (!finished) return fail(finished.error());
  return configuration_task_reply(*finished);
}

using Started = std::variant<ConfigStore::Registration, json::Value>;

// Start or join: a registration to run, or the answer of the row joined.
Result<Started, TaskError> start_or_join(ConfigurationService& service, const ConfigAdmission& admission,
                                         std::string_view request_id, json::Value fingerprint) {
  if (!service.store) return fail(TaskError::unavailable);
  auto started = RIDOD_TRY(service.store->start_or_join(admission.caller, request_id, "", std::move(fingerprint)));
  // Index 0 is a registration still to be run, index 1 a row that can be answered at once, and
  // index 2 a task in flight whose outcome is awaited.
  if (auto* row = std::get_if<1>(&started)) return Started(configuration_task_reply(*row));
  if (auto* joined = std::get_if<2>(&started)) {
    // Callers reach this wait before taking the named lock. Waiting with the lock held could block
    // the very task that is awaited.
    auto row = RIDOD_TRY(wait_joined(admission.caller, std::move(*joined)));
    return Started(configuration_task_reply(row));
  }
  return Started(std::move(std::get<0>(started)));
}

}  // namespace service_detail

// Reads which operation is unsettled and lets the store settle the matching rows through the slot
// view. Callers hold the installation's exclusive lock, since settling may move game files and
// rewrite records.
ConfigResult<void> settle_interrupted_config_tasks(ConfigurationService& service, const Scope& scope,
                                                   const RootContext& context,
                                                   const ConfigInstallation& installation) {
  if (!service.store) return fail(TaskError::unavailable);
  auto pending = RIDOD_TRY(read_config_pending_operation(context.root));
  RIDOD_TRY_VOID(settle_configuration_slot_tasks(*service.store,
                                                 slot_view(context, service.neighbours, installation, pending), scope));
  return ok;
}

// ---- Apply and undo ------------------------------------------------------------------
Result<json::Value, TaskError> run_config_apply_task(ConfigurationService& service, const ConfigAdmission& admission,
                                                     const ApplyArgs& args) {
  // Registration comes before the plan is looked up. A repeated request can thus be answered from
  // its existing task even though the first run has already erased the plan.
  auto started = RIDOD_TRY(start_or_join(service, admission, args.request_id, config_apply_fingerprint(args.plan_id)));
  if (auto* answer = std::get_if<json::Value>(&started)) return std::move(*answer);
  auto registration = std::move(std::get<0>(started));

  StoredPlan stored;
  {
    // The entry is copied out so that the lock on the plans is released before the slower work
    // below.
    auto plans = service.plans.lock();
    if (!plans) return fail(TaskError::failed);
    auto found = (*plans)->find(args.plan_id);
    if (found == (*plans)->end()) return fail(TaskError::unavailable);
    // A plan is expired at the exact moment of its expiry, not only after it.
    if (!(service_now(service) < found->second.expiry)) return fail(TaskError::unavailable);
    stored = found->second;
  }
  const Scope& scope = admission.caller.binding.scope;
  // The apply call names no installation, so this is where the plan's installation is matched with
  // the caller's.
  if (!scope.install || *scope.install != stored.install_id) return fail(TaskError::not_permitted);
  if (!service.named_locks) return fail(TaskError::unavailable);
  auto guard = async::try_lock_named_exclusive(*service.named_locks, config_game_key, stored.install_id);
  if (!guard) return fail(lock_error(guard.error()));
  auto installation = RIDOD_TRY(resolve(service.neighbours, scope));
  auto context = RIDOD_TRY(root_for(service, scope, installation));
  // Has to precede planning, which refuses to run while a pending marker exists.
  RIDOD_TRY_VOID(settle_interrupted_config_tasks(service, scope, context, installation));
  // Plans anew from the stored request instead of trusting the stored report, so the items hold
  // the bytes as they are now.
  auto outcome = RIDOD_TRY(plan_config_change(installation, context, service.data_folder, stored.request,
                                             service.neighbours));
  if (auto* reason = std::get_if<BlockReason>(&outcome)) {
    return fail(*reason == BlockReason::game_running ? TaskError::busy : TaskError::unavailable);
  }
  if (std::holds_alternative<NotPlannable>(outcome)) return fail(TaskError::unavailable);
  auto plan = std::move(std::get<ConfigPlan>(outcome));
  if (!service.operations) return fail(TaskError::unavailable);
  // Hands over the digest of the plan just made. An edit to a game file since the preview gives
  // another digest than the one the ticket was issued with.
  RIDOD_TRY_VOID(take_registered_operation(*service.operations, admission.caller, args.plan_id, plan.digest));
  {
    // Erased after the ticket is taken, so an earlier refusal such as a running game leaves the
    // plan stored, and before the write, so one plan does not start a second one.
    auto plans = service.plans.lock();
    if (!plans) return fail(TaskError::failed);
    (*plans)->erase(args.plan_id);
  }
  return commit_config_task(service, admission, installation, context, std::move(registration), plan.items,
                            std::move(plan.ledger), plan.report);
}

// Turns a committed operation's journal into an ordinary change set and sends it down the same
// path as apply. The undo is thus journaled itself, gets its own row and is rolled back if
// interrupted.
Result<json::Value, TaskError> run_config_undo_task(ConfigurationService& service, const ConfigAdmission& admission,
                                                    const UndoArgs& args) {
  const Scope& scope = admission.caller.binding.scope;
  // Checked here because install_id_of gives no id for an undo.
  if (!scope.install || *scope.install != args.install_id) return fail(TaskError::not_permitted);
  auto started = RIDOD_TRY(start_or_join(service, admission, args.request_id, config_undo_fingerprint(args.operation_id)));
  if (auto* answer = std::get_if<json::Value>(&started)) return std::move(*answer);
  auto registration = std::move(std::get<0>(started));

  if (!service.named_locks) return fail(TaskError::unavailable);
  auto guard = async::try_lock_named_exclusive(*service.named_locks, config_game_key, args.install_id);
  if (!guard) return fail(lock_error(guard.error()));
  auto installation = RIDOD_TRY(resolve(service.neighbours, scope));
  auto context = RIDOD_TRY(root_for(service, scope, installation));
  RIDOD_TRY_VOID(settle_interrupted_config_tasks(service, scope, context, installation));
  // Apply gets this check from planning; undo does not plan and has to ask for itself.
  if (game_running(service.neighbours, installation)) return fail(TaskError::busy);

  auto rows = RIDOD_TRY(service.store->list_rows());
  const std::string slot = context.root.filename().string();
  const std::string game_folder = installation.game_folder.string();
  const payload::ConfigReport* undone = nullptr;
  for (const auto& row : rows) {
    // The row has to match the caller's scope, the operation, the work folder and the game folder,
    // and its result has to be undoable. This shuts out operations that changed nothing as well as
    // earlier undos.
    if (row.scope == scope && row.snapshot.operation_id == args.operation_id && row.plan.slot_id == slot &&
        row.plan.target_stamp == game_folder && row.snapshot.state.result && row.snapshot.state.result->undoable) {
      // Points into rows, which therefore has to stay alive and unchanged until the report has
      // been built below.
      undone = &*row.snapshot.state.result;
      break;
    }
  }
  if (!undone) return fail(TaskError::unavailable);
  std::vector<std::string> page_files;
  for (const auto& file : installation.files) page_files.push_back(config_file_relative_path(file));
  auto undo = RIDOD_TRY(prepare_config_undo(context, args.operation_id, page_files));

  std::vector<ChangeItem> items;
  for (const auto& original : undo.originals) {
    // The current bytes become the item's "before" and the journaled old bytes its new content. If
    // the operation had created the file, the old side is absent and the item deletes it.
    auto now = RIDOD_TRY(read_config_file_at(context.game_root, original.file));
    std::optional<std::string> before;
    if (original.before) before = std::string(original.before->begin(), original.before->end());
    items.push_back(ChangeItem{original.file, std::move(now), std::move(before)});
  }
  auto ledger = RIDOD_TRY(read_config_ledger(context.root));
  // Only the histories and the initialized set go back. The ledger's directories stay as they are
  // now, so folders picked since the operation remain available.
  if (undo.previous) {
    ledger.files = undo.previous->files;
    ledger.initialized = undo.previous->initialized;
  }
  payload::ConfigReport report;
  for (const auto& change : undone->changes) {
    // The sides are swapped: a change reported as 60 to 120 appears in the undo as 120 to 60.
    report.changes.push_back(payload::ConfigChange{change.config_id, change.key_id, change.to, change.from});
  }
  // An undo cannot be undone in turn; the row search above skips it because of this flag.
  report.undoable = false;
  return commit_config_task(service, admission, installation, context, std::move(registration), items,
                            std::move(ledger), report);
}

// ---- The calls -------------------------------------------------------------------------
namespace service_detail {

// Reads under a shared lock, so several reads may overlap but none runs beside a write. For that
// reason it settles nothing and reports an unsettled operation as "unknown".
Result<json::Value, TaskError> run_read(ConfigurationService& service, const ConfigAdmission& admission,
                                        const ReadArgs& args) {
  const Scope& scope = admission.caller.binding.scope;
  if (!service.named_locks) return fail(TaskError::unavailable);
  auto guard = async::try_lock_named_shared(*service.named_locks, config_game_key, args.install_id);
  if (!guard) return fail(lock_error(guard.error()));
  auto installation = RIDOD_TRY(resolve(service.neighbours, scope));
  auto context = RIDOD_TRY(root_for(service, scope, installation));
  auto ledger = RIDOD_TRY(read_config_ledger(context.root));
  auto pending = RIDOD_TRY(read_config_pending_operation(context.root));
  std::string word = "not_applied";
  if (pending) {
    // A pending marker outweighs the ledger: until it is settled, the operation may still be
    // rolled back.
    word = "unknown";
  } else if (ledger.initialized.contains(installation.fingerprint)) {
    word = "applied";
  }
  const cr::DirectoryChoices choices = directory_choices(installation, service.data_folder, ledger);
  json::Object answer;
  answer.insert_or_assign("initialConfiguration", json::Value(word));
  // Without a config id the answer lists files and keys alone; no game file is opened.
  if (!args.config_id) {
    json::Array files;
    for (const auto& file : installation.files) {
      json::Array keys;
      for (const auto& key : file.keys) keys.push_back(key_view(key, choices));
      json::Object entry;
      entry.insert_or_assign("configId", json::Value(file.configId));
      entry.insert_or_assign("keys", json::Value(std::move(keys)));
      files.push_back(json::Value(std::move(entry)));
    }
    answer.insert_or_assign("files", json::Value(std::move(files)));
    return json::Value(std::move(answer));
  }
  auto file = RIDOD_TRY(find_config_file(installation, *args.config_id));
  auto bytes = RIDOD_TRY(read_config_file_at(context.game_root, config_file_relative_path(*file)));
  std::optional<std::string> reason;
  std::optional<cr::IniDocument> document;
  bool document_failed = false;
  if (!bytes) {
    // A missing file can still be written when a template exists. Without one the file is reported
    // as read-only.
    if (!file->template_text) reason = "read_only";
  } else {
    auto parsed = cr::parse_config_file(*file, *bytes);
    if (parsed) {
      document = std::move(*parsed);
    } else {
      // Kept as a flag so that the loop below still lists the keys and their directory choices
      // when the file cannot be parsed.
      document_failed = true;
    }
  }
  json::Object values;
  json::Object key_states;
  json::Object directory_choices_view;
  json::Array keys;
  for (const auto& key : file->keys) {
    keys.push_back(key_view(key, choices));
    if (key.directory) {
      json::Array list;
      for (const auto& choice : choices) list.push_back(directory_choice_view(choice.first));
      directory_choices_view.insert_or_assign(key.keyId, json::Value(std::move(list)));
    }
    if (document_failed) {
      reason = "parse_error";
      continue;
    }
    // No document at this point means that the file is missing, so the key is shown without a
    // value.
    if (!document) {
      values.insert_or_assign(key.keyId, json::Value());
      continue;
    }
    auto value = cr::read_config_key_value(*document, key);
    if (!value) {
      reason = "parse_error";
      continue;
    }
    // Two levels of absence: an error above means the line cannot be read, while an empty result
    // here means the key is not in the file, which is no fault.
    if (!*value) {
      values.insert_or_assign(key.keyId, json::Value());
      continue;
    }
    auto meaning = cr::interpret_config_value(key, **value, choices);
    if (meaning) {
      values.insert_or_assign(key.keyId, std::move(*meaning));
    } else if (key.directory) {
      // The file names a folder that is not among the current choices, for example one deleted
      // since. The user is asked to pick again, and the file as a whole is not marked as a parse
      // error.
      key_states.insert_or_assign(key.keyId, json::Value(std::string("reselect")));
    } else {
      reason = "parse_error";
    }
  }
  answer.insert_or_assign("configId", json::Value(file->configId));
  // The page sends this digest back as file_version with a write, where it is compared with the
  // file's digest at that time.
  answer.insert_or_assign("fileVersion", bytes ? json::Value(crypto::sha256_hex(*bytes)) : json::Value());
  answer.insert_or_assign("keys", json::Value(std::move(keys)));
  answer.insert_or_assign("values", json::Value(std::move(values)));
  answer.insert_or_assign("reason", reason ? json::Value(*reason) : json::Value());
  answer.insert_or_assign("directoryChoices", json::Value(std::move(directory_choices_view)));
  answer.insert_or_assign("keyStates", json::Value(std::move(key_states)));
  return json::Value(std::move(answer));
}

Result<json::Value, TaskError> run_pick_directory(ConfigurationService& service, const ConfigAdmission& admission,
                                                  const PickDirectoryArgs& args) {
  const Scope& scope = admission.caller.binding.scope;
  auto installation = RIDOD_TRY(resolve(service.neighbours, scope));
  auto file = RIDOD_TRY(find_config_file(installation, args.config_id));
  // The key has to exist in the named file and take a directory; otherwise no dialog is opened.
  const bool declared = std::any_of(file->keys.begin(), file->keys.end(),
                                    [&](const cr::ConfigKey& key) { return key.keyId == args.key_id && key.directory; });
  if (!declared) return fail(TaskError::invalid_params);
  if (!service.neighbours.pick_folder) return fail(TaskError::unavailable);
  // The user may take long over the dialog, so it runs before the lock is taken and does not hold
  // up other calls.
  const auto chosen = service.neighbours.pick_folder();
  if (!chosen) return fail(TaskError::cancelled);
  if (!chosen->is_absolute()) return fail(TaskError::invalid_params);
  if (!service.named_locks) return fail(TaskError::unavailable);
  auto guard = async::try_lock_named_exclusive(*service.named_locks, config_game_key, args.install_id);
  if (!guard) return fail(lock_error(guard.error()));
  // Time has passed in the dialog and at the lock, so admission and installation are checked again
  // before the folder is stored.
  if (!admitted_now(admission)) return fail(TaskError::unavailable);
  auto again = resolve(service.neighbours, scope);
  if (!again || !same_installation(*again, installation)) return fail(TaskError::unavailable);
  auto checked = validate_config_directory(installation, service.data_folder, *chosen);
  if (!checked) return fail(TaskError::invalid_params);
  auto context = RIDOD_TRY(root_for(service, scope, installation));
  auto pending = RIDOD_TRY(read_config_pending_operation(context.root));
  // Settling reads the ledger to tell commit from rollback, so the ledger is not rewritten while a
  // marker exists.
  if (pending) return fail(TaskError::busy);
  auto ledger = RIDOD_TRY(read_config_ledger(context.root));
  const std::string path = checked->string();
  std::string id;
  for (const auto& [existing, folder] : ledger.directories) {
    // A folder picked before keeps its id, so values that refer to it stay valid and nothing is
    // written.
    if (folder == path) id = existing;
  }
  if (id.empty()) {
    // Counts the stored folders, including those that no longer validate. Picking a known folder
    // again works even at the limit.
    if (ledger.directories.size() >= max_directory_choices) return fail(TaskError::unavailable);
    auto fresh = crypto::random_hex_id();
    if (!fresh) return fail(TaskError::failed);
    id = *fresh;
    ledger.directories.insert_or_assign(id, path);
    // The id is returned only after the ledger holds it; otherwise the page could use an id that
    // nothing can resolve.
    RIDOD_TRY_VOID(write_config_ledger(context.root, ledger));
  }
  return directory_choice_view(id);
}

Result<json::Value, TaskError> run_preview(ConfigurationService& service, const ConfigAdmission& admission,
                                           const PreviewArgs& args) {
  const Scope& scope = admission.caller.binding.scope;
  auto installation = resolve(service.neighbours, scope);
  if (!installation) {
    // An installation that cannot be resolved is shown as a blocked preview, while other errors
    // fail the call.
    if (installation.error() == TaskError::unavailable) return blocked_view(BlockReason::unsupported_build);
    return fail(installation.error());
  }
  if (!service.named_locks) return fail(TaskError::unavailable);
  // The scope has an install id here: handle_config_call has already compared it with the one in
  // the preview's intent.
  auto guard = async::try_lock_named_exclusive(*service.named_locks, config_game_key, *scope.install);
  if (!guard) return fail(lock_error(guard.error()));
  auto context = RIDOD_TRY(root_for(service, scope, *installation));
  RIDOD_TRY_VOID(settle_interrupted_config_tasks(service, scope, context, *installation));
  auto outcome = RIDOD_TRY(plan_config_change(*installation, context, service.data_folder, args, service.neighbours));
  if (auto* reason = std::get_if<BlockReason>(&outcome)) return blocked_view(*reason);
  if (std::holds_alternative<NotPlannable>(outcome)) return fail(TaskError::invalid_params);
  auto& plan = std::get<ConfigPlan>(outcome);
  if (!service.operations) return fail(TaskError::unavailable);
  const UtcInstant now = service_now(service);
  // One expiry goes into the ticket, the stored plan and the page's view, so the three agree.
  const UtcInstant expiry = now + std::chrono::duration_cast<std::chrono::nanoseconds>(config_plan_lifetime);
  auto ticket = RIDOD_TRY(issue_expiring_ticket(*service.operations, admission.caller, expiry, plan.digest));
  {
    auto plans = service.plans.lock();
    if (!plans) return fail(TaskError::failed);
    // Expired plans are removed before the limit is tested, so they do not use up places. The test
    // mirrors the one in apply: a plan whose expiry equals now is gone.
    std::erase_if(**plans, [&](const auto& entry) { return !(now < entry.second.expiry); });
    if ((*plans)->size() >= max_stored_plans) return fail(TaskError::busy);
    (*plans)->insert_or_assign(ticket.plan_id, StoredPlan{ticket.plan_id, expiry, *scope.install, args, plan.report});
  }
  json::Array changes;
  for (const auto& change : plan.report.changes) changes.push_back(payload::write_config_change_value(change));
  json::Array kept;
  for (const auto& entry : plan.report.kept) kept.push_back(payload::write_config_kept_value(entry));
  json::Object view;
  view.insert_or_assign("state", json::Value(std::string("ready")));
  view.insert_or_assign("plan", json::Value(ticket.plan_id));
  view.insert_or_assign("expiresAt", json::Value(format_rfc3339(expiry, UtcSuffix::z)));
  view.insert_or_assign("changes", json::Value(std::move(changes)));
  view.insert_or_assign("kept", json::Value(std::move(kept)));
  view.insert_or_assign("reason", json::Value());
  return json::Value(std::move(view));
}

Result<json::Value, TaskError> run_state(ConfigurationService& service, const ConfigAdmission& admission,
                                         const StateReadArgs& args) {
  const Scope& scope = admission.caller.binding.scope;
  if (!service.named_locks || !service.store) return fail(TaskError::unavailable);
  // Settling is attempted, not required. If the lock is taken or the installation cannot be
  // resolved, the rows are still listed as they stand, so the page can follow a task while it
  // runs.
  if (auto guard = async::try_lock_named_exclusive(*service.named_locks, config_game_key, args.install_id)) {
    if (auto installation = resolve(service.neighbours, scope)) {
      auto context = RIDOD_TRY(root_for(service, scope, *installation));
      RIDOD_TRY_VOID(settle_interrupted_config_tasks(service, scope, context, *installation));
    }
  }
  std::optional<std::string_view> operation;
  if (args.operation_id) operation = *args.operation_id;
  auto rows = RIDOD_TRY(service.store->rows_for_caller(admission.caller, operation));
  // Asking for a named operation that the caller has no row for is refused; asking without one and
  // finding nothing gives an empty list.
  if (operation && rows.empty()) return fail(TaskError::not_permitted);
  json::Array tasks;
  for (const auto& row : rows) {
    auto value = payload::write_config_task_value(row);
    if (!value) return fail(TaskError::failed);
    tasks.push_back(std::move(*value));
  }
  json::Object answer;
  answer.insert_or_assign("tasks", json::Value(std::move(tasks)));
  return json::Value(std::move(answer));
}

// The numbers are positions in ConfigCall's variant: 1 picks a directory, 3 applies and 4 undoes.
// Read, preview and state fall to the reading group, and so would a new alternative that is not
// listed here.
PermissionGroup group_of(const ConfigCall& call) {
  switch (call.call.index()) {
    case 1:
    case 3:
    case 4: return PermissionGroup::config;
    default: return PermissionGroup::config_read;
  }
}

// The pointer leads into the call, which has to outlive it. Null means that the task itself checks
// the installation.
const std::string* install_id_of(const ConfigCall& call) {
  return std::visit(
      [](const auto& args) -> const std::string* {
        using A = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<A, PreviewArgs>) {
          return std::visit([](const auto& inner) { return &inner.install_id; }, args.intent);
        } else if constexpr (std::is_same_v<A, ApplyArgs> || std::is_same_v<A, UndoArgs>) {
          return nullptr;  // apply names a plan; undo checks in its task
        } else {
          return &args.install_id;
        }
      },
      call.call);
}

}  // namespace service_detail

// The order matters: parse, bound the id, admit, then compare the game and the installation before
// a handler runs. The handlers rely on these checks.
Result<json::Value, TaskError> handle_config_call(ConfigurationService& service, const ConfigPageCall& page,
                                                  const json::Value& request) {
  auto call = read_config_call(request);
  if (!call) return fail(TaskError::invalid_params);
  if (page.install_id.empty() || page.install_id.size() > max_install_id_bytes) return fail(TaskError::invalid_params);
  if (!service.admit) return fail(TaskError::unavailable);
  auto admission = RIDOD_TRY(service.admit(page, group_of(*call)));
  if (admission.caller.binding.scope.game != config_game_key) return fail(TaskError::not_permitted);
  if (const std::string* install = install_id_of(*call)) {
    const auto& scoped = admission.caller.binding.scope.install;
    if (!scoped || *scoped != *install) return fail(TaskError::not_permitted);
  }
  auto answer = std::visit(
      [&](const auto& args) -> Result<json::Value, TaskError> {
        using A = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<A, ReadArgs>) return run_read(service, admission, args);
        if constexpr (std::is_same_v<A, PickDirectoryArgs>) return run_pick_directory(service, admission, args);
        if constexpr (std::is_same_v<A, PreviewArgs>) return run_preview(service, admission, args);
        if constexpr (std::is_same_v<A, ApplyArgs>) return run_config_apply_task(service, admission, args);
        if constexpr (std::is_same_v<A, UndoArgs>) return run_config_undo_task(service, admission, args);
        if constexpr (std::is_same_v<A, StateReadArgs>) return run_state(service, admission, args);
      },
      call->call);
  if (!answer) return fail(answer.error());
  // Admission may have ended while the handler ran, and the answer is then withheld. A write that
  // was done by then stays done and keeps its row.
  if (!admitted_now(admission)) return fail(TaskError::unavailable);
  return answer;
}

ConfigAdmit admit_configuration_through_gate(std::shared_ptr<const BlockApp> app, std::function<Instant()> now) {
  // The returned function owns its share of the app and the clock, so it can be called for as long
  // as the service keeps it.
  return [app = std::move(app), now = std::move(now)](const ConfigPageCall& page,
                                                      PermissionGroup group) -> ConfigResult<ConfigAdmission> {
    if (!app || !now) return fail(TaskError::unavailable);
    auto admitted = RIDOD_TRY(admit_page_caller(gate_configuration_call(
        app, PageCall{page.caller, page.generation, page.page_sha256, page.install_id, group}, now)));
    // The still_admitted check travels with the admission, so that later steps can ask again
    // without passing the gate a second time.
    return ConfigAdmission{std::move(admitted.caller), std::move(admitted.still_admitted)};
  };
}

}  // namespace ridod::blocks::config
