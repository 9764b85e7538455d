#include "commands/community_mods/operation/mod_operations.hpp"

#include "commands/community_mods/operation/operation_helpers.hpp"
#include "commands/community_mods/operation/player_configs.hpp"
#include "commands/ledger/ledger_store.hpp"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>

#include "commands/community_mods/failure_records.hpp"
#include "commands/community_mods/mod_package_staging.hpp"
#include "commands/community_mods/mod_plan.hpp"
#include "commands/community_mods/state_file.hpp"
#include "commands/community_mods/transaction/mod_transaction.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "commands/community_mods/transaction/recovery.hpp"
#include "commands/consent/consent.hpp"
#include "content_rules/identifier_rules.hpp"
#include "commands/game_runtime/engine/marker.hpp"
#include "commands/ledger/file_checks.hpp"
#include "commands/game_runtime/engine/mods_txt.hpp"
#include "commands/game_runtime/engine/folder_probes.hpp"
#include "commands/game_runtime/engine/adoption.hpp"
#include "commands/game_runtime/engine/placement.hpp"
#include "commands/game_runtime/engine/runtime_removal.hpp"
#include "commands/game_runtime/engine/tool_mod_removal.hpp"
#include "commands/game_runtime/engine/running_check.hpp"
#include "core/base/utc_time.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"
#include "core/log/log.hpp"
#include "core/text/path_text.hpp"
#include "games/game_operations.hpp"
#include "platform/system.hpp"

namespace ridod::mod_operations {

namespace stdfs = std::filesystem;
using community_mods::ModAction;
using community_mods::ModOperationError;
using community_mods::ModsStatusReply;
using community_mods::Rollback;

ModOperationSlot::Guard& ModOperationSlot::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    if (slot_ != nullptr) slot_->release();
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}
ModOperationSlot::Guard::~Guard() {
  if (slot_ != nullptr) slot_->release();
}

ModOperationSlot::Guard ModOperationSlot::wait() {
  std::unique_lock lock(mutex_);
  const auto ticket = next_ticket_++;
  changed_.wait(lock, [&] { return !held_ && serving_ == ticket; });
  held_ = true;
  ++serving_;
  return Guard(this);
}

std::optional<ModOperationSlot::Guard> ModOperationSlot::try_take() {
  std::lock_guard lock(mutex_);
  if (held_ || serving_ != next_ticket_) return std::nullopt;
  held_ = true;
  ++next_ticket_;
  ++serving_;
  return Guard(this);
}

std::uint64_t ModOperationSlot::arrivals() {
  std::lock_guard lock(mutex_);
  return next_ticket_;
}

void ModOperationSlot::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

ModOperationSlot& mod_operation_slot() {
  static ModOperationSlot slot;
  return slot;
}

std::string make_mod_operation_id() {
  static std::atomic<std::uint64_t> counter{0};
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return "mods-" + std::to_string(platform::current_process_id()) + "-" +
         std::to_string(std::max<std::int64_t>(0, since.count())) + "-" + std::to_string(counter.fetch_add(1));
}

ModOperationRequest confirmed_request(ModOperationRequest inner, std::vector<std::string> replace) {
  ModOperationRequest out;
  out.kind = RequestKind::confirmed;
  out.replace = std::move(replace);
  out.inner = std::make_shared<const ModOperationRequest>(std::move(inner));
  return out;
}

std::vector<std::string> request_targets(const ModOperationRequest& request) {
  switch (request.kind) {
    case RequestKind::confirmed: return request.inner ? request_targets(*request.inner) : std::vector<std::string>{};
    case RequestKind::install: return request.mod_ids;
    case RequestKind::update:
    case RequestKind::set_enabled:
    case RequestKind::remove:
    case RequestKind::override_unverified: return {request.mod_id};
    default: return {};
  }
}

RuntimeStatus blocker_failure(std::string_view reason, const std::vector<std::string>& related) {
  return classify_failure_owned_text(community_mods::write_mod_failure_reason({std::string(reason), related}));
}

using detail::find_entry;
using detail::is_root_entry;
using detail::word_failure;


bool consent_scope_granted(const stdfs::path& data_folder, std::string_view scope) {
  auto grants = [&](const consent::Agreement& a) {
    return std::find(a.scopes.begin(), a.scopes.end(), scope) != a.scopes.end() &&
           consent::is_agreement_accepted(data_folder, a);
  };
  if (grants(consent::current_agreement())) return true;
  const auto& earlier = consent::previous_agreements();
  return std::any_of(earlier.begin(), earlier.end(), grants);
}

std::uint64_t count_legacy_pbz_mods_or_zero(const stdfs::path& data_folder, bool& failed) {
  failed = false;
  auto state = community_mods::read_mods_state(data_folder);
  if (!state) {
    failed = true;
    return 0;
  }
  return static_cast<std::uint64_t>(std::count_if(state->entries.begin(), state->entries.end(), [](const Entry& e) {
    return e.game == "pbz" && e.pending_action != ModAction::install;
  }));
}

namespace {

ModOperationError operation_error(const std::string& op_id, const RuntimeStatus& status,
                                  Rollback rollback = Rollback::clean) {
  auto error = community_mods::build_mod_operation_error(status);
  error.op_id = op_id;
  error.rollback = rollback;
  return error;
}

struct Surroundings {
  stdfs::path data_folder;
  stdfs::path ledger;
  std::vector<ModEntry> catalogue;
  bool v2 = false;
  std::optional<content_rules::RuntimeProfile> profile;
};

Result<Surroundings, RuntimeStatus> gather(const ModServices& services, const std::string& game) {
  Surroundings s;
  auto catalogue = services.catalogue(game);
  if (!catalogue) return fail(classify_failure_owned_text(std::move(catalogue).error()));
  if (*catalogue) {
    s.catalogue = std::move((*catalogue)->first);
    s.v2 = (*catalogue)->second;
  }
  for (const auto& e : s.catalogue) {
    if (e.game != game) return fail(word_failure(catalog_game_mismatch_text));
  }
  auto data = services.data_folder();
  if (!data) return fail(classify_failure_owned_text("获取应用数据目录失败: " + data.error()));
  s.data_folder = *data;
  s.ledger = s.data_folder / "install_ledger.json";
  if (services.ledger_path) {
    auto ledger = services.ledger_path();
    if (!ledger) return fail(classify_failure_owned_text(std::move(ledger).error()));
    s.ledger = *ledger;
  }
  if (services.runtime_profiles) {
    auto profiles = services.runtime_profiles();
    if (profiles) {
      for (auto& p : *profiles) {
        if (p.game == game) {
          s.profile = std::move(p);
          break;
        }
      }
    }
  }
  return s;
}


Result<ModOperationContext, RuntimeStatus> prepare_context(const ModServices& services, const Surroundings& s,
                                                           const std::string& game, const stdfs::path& root) {
  ModOperationContext ctx;
  bool gate_applies = false;
  if (s.profile && services.game_build) {
    const auto build = services.game_build(game, root, *s.profile);
    ctx.build_id = build.build_id;
    gate_applies = s.profile->gate.has_value();
    if (services.game_tool_installed) ctx.game_tool_installed = services.game_tool_installed(game);
    if (gate_applies && ctx.build_id && services.tool_mods) {
      std::set<std::string> seen;
      for (const auto& offer : services.tool_mods(game)) {
        if (offer.runtime != s.profile->id) continue;
        if (std::find(offer.builds.begin(), offer.builds.end(), *ctx.build_id) == offer.builds.end()) continue;
        if (!seen.insert(offer.tool_id).second) continue;
        ctx.tool_mods.push_back(ToolMod{offer.tool_id + "-mod", offer.folder.string(), offer.folder_name});
      }
    }
  }
  auto running = services.running(game, root);
  if (!running) {
    if (!mod_transaction::is_game_running_outcome(running.error())) return fail(std::move(running).error());
    ctx.game_running = true;
  }
  if (s.profile && services.game_build) {
    if (gate_applies) {
      const auto inspected = RIDOD_TRY(runtime_engine::inspect_runtime_ownership(root, *s.profile, s.ledger));
      if (inspected.state == RuntimeState::blocked) {
        ctx.inspection_state = 4;
        ctx.inspection_reason = static_cast<std::uint8_t>(inspected.reason.value_or(RuntimeBlockReason::foreign_runtime));
      } else {
        ctx.file_plan = true;
        ctx.inspection_state = static_cast<std::uint8_t>(inspected.state);
        ctx.inspection_reason = static_cast<std::uint8_t>(inspected.reason.value_or(RuntimeBlockReason::other));
      }
    } else {
      ctx.inspection_state = 3;
      ctx.inspection_reason = static_cast<std::uint8_t>(RuntimeBlockReason::build_not_listed);
    }
  }
  ctx.consent = consent_scope_granted(s.data_folder, mods_scope);
  return ctx;
}

// The program's runtime may place mods into the root.
bool placement_allowed(const ModOperationContext& ctx) { return ctx.file_plan && ctx.inspection_state < 3; }

// The root's runtime was looked at and may not take mods in: the
// inspection found it blocked, or the game's profile has no gate.
bool runtime_refuses_placement(const ModOperationContext& ctx) { return !ctx.file_plan && ctx.inspection_state >= 3; }

Runtimes runtimes_of(const Surroundings& s) {
  if (!s.profile) return {};
  return {{s.profile->id, s.profile->version}};
}

// The root's entries whose receipt and stored copy still stand for them,
// and those that do not, each with what stands against it. A status read
// shows the latter as failed, and the operations set them aside (see
// `set_aside_mods_as_they_were`) instead of refusing the whole root over
// one damaged receipt.
struct InstalledSplit {
  std::vector<ModEntry> sound;
  std::vector<Entry> sound_entries;
  std::vector<Entry> aside;
  std::vector<RuntimeStatus> aside_failures;

  bool is_aside(std::string_view id) const {
    return std::any_of(aside.begin(), aside.end(), [&](const Entry& e) { return e.mod_id == id; });
  }
};

Result<ModEntry, RuntimeStatus> receipt_standing_for(const stdfs::path& data_folder, const Entry& e) {
  auto receipt = RIDOD_TRY(mod_transaction::read_verified_mod_receipt(data_folder, e.receipt_id));
  // A sound receipt of another mod, version, game or folder must not stand
  // for what the state says is installed.
  if (!mod_transaction::receipt_matches_entry(receipt, e)) {
    return fail(classify_failure_text(mod_transaction::receipt_scope_text));
  }
  RIDOD_TRY_VOID(community_mods::validate_mod_package_declaration(receipt));
  RIDOD_TRY_VOID(mod_transaction::verify_stored_mod_version(data_folder, receipt));
  return receipt;
}

InstalledSplit split_installed_entries(const stdfs::path& data_folder, const std::vector<Entry>& state,
                                       std::string_view game, std::string_view root_id) {
  InstalledSplit out;
  std::vector<std::pair<Entry, ModEntry>> kept;
  for (const auto& e : state) {
    if (!is_root_entry(e, game, root_id)) continue;
    auto receipt = receipt_standing_for(data_folder, e);
    if (receipt) kept.emplace_back(e, std::move(*receipt));
    else if (!out.is_aside(e.mod_id)) {
      out.aside.push_back(e);
      out.aside_failures.push_back(std::move(receipt).error());
    }
  }
  // Every entry of a failed mod leaves the working list with it.
  for (auto& [entry, receipt] : kept) {
    if (out.is_aside(entry.mod_id)) continue;
    out.sound_entries.push_back(std::move(entry));
    out.sound.push_back(std::move(receipt));
  }
  return out;
}

// Mods set aside stay as they were through every operation but their own
// removal and the removal of every mod: an operation that names one for
// anything else is refused with what stands against it, and a plan that
// would switch one off with the others (disable all) leaves it as it was.
// Their receipt no longer says what is theirs, so only taking them out as
// a whole is safe.
Result<void, RuntimeStatus> set_aside_mods_as_they_were(ModOperationPlan& plan, const InstalledSplit& split,
                                                        const ModOperationRequest& request, const std::string& game,
                                                        std::string_view root_id) {
  const auto* named = &request;
  while (named->kind == RequestKind::confirmed && named->inner) named = named->inner.get();
  for (std::size_t i = 0; i < split.aside.size(); ++i) {
    const auto& was = split.aside[i];
    const auto targets = request_targets(request);
    const bool is_target = std::find(targets.begin(), targets.end(), was.mod_id) != targets.end();
    if (is_target && named->kind != RequestKind::remove) return fail(split.aside_failures[i]);
    const bool leaves = named->kind == RequestKind::remove_all ||
                        (named->kind == RequestKind::remove &&
                         std::find(plan.changed.begin(), plan.changed.end(), was.mod_id) != plan.changed.end());
    if (leaves) continue;
    bool found = false;
    for (auto& e : plan.next) {
      if (!is_root_entry(e, game, root_id) || e.mod_id != was.mod_id) continue;
      e = was;
      found = true;
    }
    if (!found) plan.next.push_back(was);
    std::erase(plan.changed, was.mod_id);
    std::erase(plan.touched, was.mod_id);
  }
  return ok;
}

// The row of a mod kept aside, shown blocked as failed so that the player
// sees it and can remove it: by its receipt's name while the receipt still
// names what the entry holds, else by the catalogue's, else by its id.
ModStatusRow failed_row(const stdfs::path& data_folder, const Entry& e, const std::vector<ModEntry>& catalogue,
                        bool with_profile) {
  const auto* listed = find_entry(catalogue, e.mod_id);
  auto receipt = mod_transaction::read_verified_mod_receipt(data_folder, e.receipt_id);
  ModStatusRow row;
  row.mod_id = e.mod_id;
  if (receipt && mod_transaction::receipt_matches_entry(*receipt, e)) row.name = receipt->name;
  else if (listed != nullptr) row.name = listed->name;
  row.installed_version = e.installed_version;
  row.desired_enabled = e.desired_enabled;
  row.pending_action = e.pending_action;
  row.state = ModRowState::blocked;
  row.reason = ModBlockReason::failed;
  row.has_update = with_profile && listed != nullptr && is_catalog_version_newer(e.installed_version, listed->version);
  return row;
}

// The mods of the list whose declared files are already in the game folder
// without being the runtime's (the player's own copy of a mod, another
// program's): placing them would overwrite what is not ours, so they wait
// as "externalFile". None without the game's runtime profile.
Result<std::set<std::string>, RuntimeStatus> external_files_of(const Surroundings& s, const std::string& game,
                                                               const stdfs::path& root,
                                                               const std::vector<ModEntry>& mods) {
  std::set<std::string> out;
  if (!s.profile) return out;
  auto ledger = ledger::load_ledger_file(s.ledger);
  if (!ledger) return fail(classify_failure_owned_text(std::move(ledger).error()));
  const auto key = game + "-runtime";
  const auto root_text = ledger::path_text(root);
  for (const auto& mod : mods) {
    for (const auto& file : mod.install.files) {
      const auto path = RIDOD_TRY(fs::join_checked_relative_path(
          root, runtime_engine::under_base(s.profile->base, "ue4ss/Mods/" + mod.install.mod_folder + "/" + file.path)));
      if (platform::metadata_no_follow(path) &&
          !runtime_engine::ledger_records_file_for_root(*ledger, key, root_text, path)) {
        out.insert(mod.id);
        break;
      }
    }
  }
  return out;
}

// Whether each mod is in the game as it stands, whatever the state file
// says: its folder enabled in the runtime's mod list, listed in the
// runtime's placement marker, and every file of its receipt there and
// recorded in the install ledger as the runtime's. Files removed outside
// the program show the mod as not applied.
Result<void, RuntimeStatus> recompute_applied(const Surroundings& s, const std::string& game, const stdfs::path& root,
                                              std::vector<Entry>& entries, const std::vector<ModEntry>& receipts) {
  const auto& base = s.profile->base;
  auto ledger = ledger::load_ledger_file(s.ledger);
  if (!ledger) return fail(classify_failure_owned_text(std::move(ledger).error()));
  const auto marker = RIDOD_TRY(runtime_engine::read_runtime_marker(root, base));
  const auto list_path =
      RIDOD_TRY(fs::join_checked_relative_path(root, runtime_engine::under_base(base, "ue4ss/Mods/mods.txt")));
  std::string list;
  if (platform::metadata_follow(list_path)) list = RIDOD_TRY(fs::read_regular_file_capped(list_path, 4194304));
  const auto enabled = [&](std::string_view folder) {
    for (std::size_t start = 0; start < list.size();) {
      const auto end = list.find('\n', start);
      const auto length = end == std::string::npos ? std::string::npos : end - start;
      const auto line = std::string_view(list).substr(start, length);
      if (runtime_engine::is_enabled_line_of(line, folder)) return true;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return false;
  };
  const auto key = game + "-runtime";
  const auto root_text = ledger::path_text(root);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    const auto& receipt = receipts[i];
    bool in_game = enabled(e.mod_folder) && marker &&
                   std::any_of(marker->mods.begin(), marker->mods.end(),
                               [&](const runtime_engine::ModRecord& m) { return m.id == e.mod_id; });
    for (const auto& file : receipt.install.files) {
      if (!in_game) break;
      auto path = fs::join_checked_relative_path(
          root, runtime_engine::under_base(base, "ue4ss/Mods/" + e.mod_folder + "/" + file.path));
      in_game = path && platform::metadata_follow(*path) &&
                runtime_engine::ledger_records_file_for_root(*ledger, key, root_text, *path);
    }
    e.applied_enabled = in_game;
  }
  return ok;
}

Result<std::vector<ModStatusRow>, RuntimeStatus> rows_for_state(const Surroundings& s, const ModOperationContext& ctx,
                                                                const std::vector<Entry>& state,
                                                                const std::string& game, const stdfs::path& root) {
  const auto root_id = community_mods::mod_root_id(root);
  RowInputs rows;
  auto split = split_installed_entries(s.data_folder, state, game, root_id);
  if (s.profile) RIDOD_TRY_VOID(recompute_applied(s, game, root, split.sound_entries, split.sound));
  rows.mods = merge_mod_entries(s.catalogue, split.sound);
  rows.root_entries = std::move(split.sound_entries);
  rows.external_files = RIDOD_TRY(external_files_of(s, game, root, rows.mods));
  rows.runtimes = runtimes_of(s);
  rows.context = ctx;
  if (!s.profile) {
    for (auto& e : rows.root_entries) e.applied_enabled = false;
    rows.context = ModOperationContext{};
    rows.context.consent = ctx.consent;
  }
  auto out = resolve_mod_row_states(rows);
  for (auto& row : out) {
    const auto* listed = find_entry(s.catalogue, row.mod_id);
    row.has_update = s.profile && listed != nullptr && row.installed_version &&
                     is_catalog_version_newer(*row.installed_version, listed->version);
  }
  // An unfinished transaction of this root waits for the game to close
  // before it is rolled back: until then no installed mod is as its row
  // would say, so each shows as waiting for the game.
  if (ctx.game_running) {
    const auto pending = RIDOD_TRY(mod_transaction::list_pending_mod_transactions(s.data_folder));
    const auto root_text = root.string();
    if (std::any_of(pending.begin(), pending.end(), [&](const mod_transaction::PendingModTransaction& p) {
          return p.game == game && text::paths_equal_normalized(root_text, p.root.string());
        })) {
      for (auto& row : out) {
        if (!row.installed_version) continue;
        row.state = ModRowState::pending;
        row.reason = ModBlockReason::game_running;
      }
    }
  }
  for (const auto& e : split.aside) {
    auto row = failed_row(s.data_folder, e, s.catalogue, s.profile.has_value());
    auto at = std::find_if(out.begin(), out.end(), [&](const ModStatusRow& r) { return r.mod_id == e.mod_id; });
    if (at != out.end()) *at = std::move(row);
    else out.push_back(std::move(row));
  }
  return out;
}

void add_affected(std::set<std::string>& affected, const std::vector<std::string>& ids) {
  affected.insert(ids.begin(), ids.end());
}


// What the commit places into the game: the settled state (a mod is
// applied exactly when its row is effective), the placement and the files
// its journal saves.
struct ModPlacement {
  std::vector<Entry> settled;
  runtime_engine::PlacementRequest request;
  std::vector<stdfs::path> journal_files;
  std::shared_ptr<const player_configs::PlayerConfigStage> configs;
  // Set when nothing is placed, only taken out: the mods the marker lists
  // and the list of mods to place does not name leave, everything else of
  // the runtime stays as it is; no runtime package is needed for that.
  std::optional<std::vector<std::string>> only_removal_keeping;
};

// The player's edits of the root's mods carried over: the release each
// kept mod ends up with, the staged copies of the mods to place.
Result<std::shared_ptr<const player_configs::PlayerConfigStage>, RuntimeStatus> stage_root_player_configs(
    const Surroundings& s, const ModOperationPlan& plan, const std::vector<ModEntry>& mods,
    const std::vector<mod_transaction::ModRelease>& releases, const std::string& game, const stdfs::path& root,
    std::set<std::string> place, std::set<std::string> set_aside) {
  player_configs::StageInputs in;
  in.data_folder = s.data_folder;
  in.root = root;
  in.game = game;
  in.base = s.profile->base;
  auto ledger = ledger::load_ledger_file(s.ledger);
  if (!ledger) return fail(classify_failure_owned_text(std::move(ledger).error()));
  in.ledger = std::move(*ledger);
  in.current = RIDOD_TRY(community_mods::read_mods_state(s.data_folder));
  const auto root_id = community_mods::mod_root_id(root);
  for (const auto& e : plan.next) {
    if (!is_root_entry(e, game, root_id) || e.remove_requested) continue;
    if (const auto* entry = find_entry(mods, e.mod_id)) in.targets.push_back(*entry);
  }
  for (const auto& release : releases) in.downloaded[release.entry().id] = release.staging_dir();
  in.place = std::move(place);
  in.set_aside = std::move(set_aside);
  auto stage = RIDOD_TRY(player_configs::stage_player_mod_configs(in));
  return std::make_shared<const player_configs::PlayerConfigStage>(std::move(stage));
}

// The runtime's files going back when the root keeps no community mod and
// the game's own tool is not installed: the runtime came for the mods and
// leaves with the last one, inside the same transaction.
struct RuntimeRestore {
  std::vector<Entry> settled;
  stdfs::path root;
  std::string game;
  std::string base;
  stdfs::path ledger;
  // The mod folders our program put there (the root's installed mods from
  // their verified receipts, then the game's tool mods); the mod list's
  // lines of these go when the placement marker is gone.
  std::vector<std::string> mod_folders;
  std::vector<stdfs::path> journal_files;
  std::shared_ptr<const player_configs::PlayerConfigStage> configs;
};

// The state as it stands once the operation is done, when no mod of the
// root is left in it (a removal completes at once); none when the root
// keeps at least one entry.
std::optional<std::vector<Entry>> state_without_root_mods(const std::vector<Entry>& next, const std::string& game,
                                                          std::string_view root_id) {
  std::vector<Entry> settled;
  for (const auto& e : next) {
    if (!is_root_entry(e, game, root_id)) settled.push_back(e);
    else if (!e.remove_requested) return std::nullopt;
  }
  return settled;
}

// Whether a mod of the root is wanted in the game: an entry switched on and
// not marked for removal. A switched-off mod is no reason to fetch the
// runtime.
bool wants_runtime(const std::vector<Entry>& next, const std::string& game, std::string_view root_id) {
  return std::any_of(next.begin(), next.end(), [&](const Entry& e) {
    return is_root_entry(e, game, root_id) && e.desired_enabled && !e.remove_requested;
  });
}

Result<std::optional<RuntimeRestore>, RuntimeStatus> plan_runtime_restore(const Surroundings& s,
                                                                          const ModOperationContext& ctx,
                                                                          const ModOperationPlan& plan,
                                                                          const std::string& game,
                                                                          const stdfs::path& root) {
  using Planned = std::optional<RuntimeRestore>;
  if (!s.profile || ctx.game_running || ctx.game_tool_installed) return Planned{};
  const auto root_id = community_mods::mod_root_id(root);
  auto settled = state_without_root_mods(plan.next, game, root_id);
  if (!settled) return Planned{};
  auto files = RIDOD_TRY(runtime_engine::runtime_removal_files(root, game, s.profile->base, s.ledger));
  if (!files) return Planned{};
  const auto current = RIDOD_TRY(community_mods::read_mods_state(s.data_folder));
  const auto split = split_installed_entries(s.data_folder, current.entries, game, root_id);
  // The folder each entry names: a mod set aside has no receipt to ask.
  std::vector<std::string> folders;
  for (const auto& entry : split.sound_entries) folders.push_back(entry.mod_folder);
  std::set<std::string> aside;
  for (const auto& entry : split.aside) {
    folders.push_back(entry.mod_folder);
    aside.insert(entry.mod_id);
  }
  for (const auto& tool : ctx.tool_mods) folders.push_back(tool.folder_name);
  auto configs = RIDOD_TRY(stage_root_player_configs(s, plan, {}, {}, game, root, {}, std::move(aside)));
  return Planned{RuntimeRestore{std::move(*settled), root, game, s.profile->base, s.ledger, std::move(folders),
                                std::move(*files), std::move(configs)}};
}

// The files the runtime placed for a mod set aside, copied from the game as
// they are now (the player's edits with them) into a folder under `into`:
// placed again from there, the mod stays in the game as it was while the
// others change around it. None when the game does not have the mod.
Result<std::optional<stdfs::path>, RuntimeStatus> copy_mod_as_placed(const runtime_engine::Marker& marker,
                                                                     const stdfs::path& root, std::string_view base,
                                                                     std::string_view mod_id, const stdfs::path& into) {
  const auto record = std::find_if(marker.mods.begin(), marker.mods.end(),
                                   [&](const runtime_engine::ModRecord& m) { return m.id == mod_id; });
  if (record == marker.mods.end()) return std::optional<stdfs::path>{};
  const auto prefix = runtime_engine::under_base(base, "ue4ss/Mods/" + record->name + "/");
  const auto folder = RIDOD_TRY(fs::join_checked_relative_path(into, "placed-" + std::string(mod_id)));
  if (auto made = platform::make_directories(folder); !made) return fail(classify_failure_io_error(made.error()));
  for (const auto& file : record->files) {
    if (!file.starts_with(prefix)) continue;
    const auto from = RIDOD_TRY(fs::join_checked_relative_path(root, file));
    const auto status = platform::metadata_no_follow(from);
    if (!status || !status->is_regular()) continue;
    const auto bytes = RIDOD_TRY(fs::read_regular_file_capped(from, player_configs::max_mod_bytes));
    const auto to = RIDOD_TRY(fs::join_checked_relative_path(folder, file.substr(prefix.size())));
    if (auto made = platform::make_directories(to.parent_path()); !made) {
      return fail(classify_failure_io_error(made.error()));
    }
    RIDOD_TRY_VOID(fs::write_file_atomically(to, bytes));
  }
  return std::optional(folder);
}

// `package` is the runtime's cached package, none when the root keeps no
// reason for the runtime and so none was asked for.
Result<std::optional<ModPlacement>, RuntimeStatus> plan_mod_placement(
    const Surroundings& s, const ModOperationContext& ctx, const ModOperationPlan& plan,
    const std::vector<mod_transaction::ModRelease>& releases, const std::string& game, const stdfs::path& root,
    const std::optional<stdfs::path>& package, const content_rules::ManifestPolicy& policy) {
  const auto root_id = community_mods::mod_root_id(root);
  const auto current = RIDOD_TRY(community_mods::read_mods_state(s.data_folder));
  const auto split = split_installed_entries(s.data_folder, current.entries, game, root_id);
  RowInputs rows;
  rows.mods = merge_mod_entries(merge_mod_entries(s.catalogue, split.sound), plan.installs);
  for (const auto& e : plan.next) {
    if (is_root_entry(e, game, root_id) && !split.is_aside(e.mod_id)) rows.root_entries.push_back(e);
  }
  rows.runtimes = runtimes_of(s);
  rows.context = ctx;
  rows.external_files = RIDOD_TRY(external_files_of(s, game, root, rows.mods));
  std::set<std::string> effective;
  std::set<std::string> external;
  for (const auto& row : resolve_mod_row_states(rows)) {
    if (row.effective) effective.insert(row.mod_id);
    else if (row.reason == ModBlockReason::external_file) external.insert(row.mod_id);
  }

  std::vector<runtime_engine::ToolModSource> tools;
  std::vector<runtime_engine::ToolModSource> staged;
  for (const auto& tool : ctx.tool_mods) {
    tools.push_back({tool.name, tool.folder_name, stdfs::path(tool.folder)});
    staged.push_back(tools.back());
  }
  std::set<std::string> aside;
  for (const auto& e : split.aside) aside.insert(e.mod_id);
  const auto configs =
      RIDOD_TRY(stage_root_player_configs(s, plan, rows.mods, releases, game, root, effective, aside));
  for (const auto& e : rows.root_entries) {
    if (!effective.contains(e.mod_id)) continue;
    const auto* entry = find_entry(rows.mods, e.mod_id);
    if (entry == nullptr) continue;
    const auto store = RIDOD_TRY(community_mods::resolve_mod_store_dir(s.data_folder, entry->id, entry->version));
    // Before the commit a new version is only in its staging folder; the
    // same files, so the same places in the game.
    auto source = store;
    for (const auto& release : releases) {
      if (release.entry().id == entry->id) source = release.staging_dir();
    }
    if (source == store) RIDOD_TRY_VOID(mod_transaction::verify_stored_mod_version(s.data_folder, *entry));
    else RIDOD_TRY_VOID(mod_transaction::verify_managed_mod_files(source, *entry));
    // The staged copy holds the player's edits in place of the shipped
    // files; it is there before and after the commit.
    if (auto copy = configs->staged.find(entry->id); copy != configs->staged.end()) {
      tools.push_back({entry->id, entry->install.mod_folder, copy->second});
      staged.push_back(tools.back());
      continue;
    }
    tools.push_back({entry->id, entry->install.mod_folder, store});
    staged.push_back({entry->id, entry->install.mod_folder, source});
  }

  const auto placed = RIDOD_TRY(runtime_engine::read_runtime_marker(root, s.profile->base));
  for (const auto& e : plan.next) {
    if (!is_root_entry(e, game, root_id) || e.remove_requested || !aside.contains(e.mod_id) || !placed) continue;
    const auto copy = RIDOD_TRY(copy_mod_as_placed(*placed, root, s.profile->base, e.mod_id, configs->staging_dir));
    if (!copy) continue;
    tools.push_back({e.mod_id, e.mod_folder, *copy});
    staged.push_back(tools.back());
  }

  // Nothing to place and nothing of ours in the game: the runtime is not
  // put there for no mod at all.
  const bool marked = placed.has_value();
  if (tools.empty() && !marked) return std::optional<ModPlacement>{};
  // Nothing to place, or no package to place it with: the mods that leave
  // are taken out of the runtime that stays, which needs no package; a
  // wanted mod the marker does not list yet stays pending.
  if (tools.empty() || !package) {
    if (!marked) return std::optional<ModPlacement>{};
    std::vector<std::string> kept;
    for (const auto& tool : tools) kept.push_back(tool.id);
    const auto leaving = RIDOD_TRY(runtime_engine::tool_mods_leaving(root, s.profile->base, kept));
    auto files = RIDOD_TRY(runtime_engine::tool_mods_removal_files(root, s.profile->base, leaving));
    const auto marker = RIDOD_TRY(runtime_engine::read_runtime_marker(root, s.profile->base));
    const auto listed = [&](const std::string& id) {
      return marker && std::any_of(marker->mods.begin(), marker->mods.end(),
                                   [&](const runtime_engine::ModRecord& m) { return m.id == id; });
    };
    std::vector<Entry> settled;
    for (auto e : plan.next) {
      if (is_root_entry(e, game, root_id)) {
        if (e.remove_requested) continue;
        if (aside.contains(e.mod_id)) {
          settled.push_back(std::move(e));
          continue;
        }
        const bool stays = effective.contains(e.mod_id) && listed(e.mod_id);
        if (!e.desired_enabled || stays) {
          e.applied_enabled = stays;
          e.pending_external = false;
          e.pending = false;
          e.pending_action.reset();
        }
      }
      settled.push_back(std::move(e));
    }
    ModPlacement out{std::move(settled), {}, std::move(files), configs, std::move(kept)};
    return std::optional(std::move(out));
  }
  runtime_engine::PlacementRequest request{root, *s.profile, std::move(staged), *package, s.ledger, game, root, policy};
  auto files = RIDOD_TRY(runtime_engine::placement_journal_files(request));
  if (!files) return std::optional<ModPlacement>{};
  request.tool_mods = std::move(tools);

  std::vector<Entry> settled;
  for (auto e : plan.next) {
    if (is_root_entry(e, game, root_id)) {
      if (e.remove_requested) continue;
      if (!aside.contains(e.mod_id)) {
        e.applied_enabled = effective.contains(e.mod_id);
        e.pending_external = external.contains(e.mod_id);
        e.pending = false;
        e.pending_action.reset();
      }
    }
    settled.push_back(std::move(e));
  }
  return std::optional(ModPlacement{std::move(settled), std::move(request), std::move(*files), configs});
}

// The runtime's folder update where the runtime there may not take mods in
// and the game does not run: the mods the planned state no longer wants
// still leave the game, their folders, their lines of the mod list and
// their records of the placement marker with them, and every other mod the
// marker lists stays as it is. Recording such a removal or switch-off as
// done without this left the mod loading in the game. None when the marker
// lists no mod that leaves: nothing of theirs is in the game.
Result<std::optional<ModPlacement>, RuntimeStatus> plan_mods_leaving_runtime(
    const Surroundings& s, const ModOperationPlan& plan, const std::vector<mod_transaction::ModRelease>& releases,
    const std::string& game, const stdfs::path& root) {
  const auto root_id = community_mods::mod_root_id(root);
  const auto marker = RIDOD_TRY(runtime_engine::read_runtime_marker(root, s.profile->base));
  if (!marker) return std::optional<ModPlacement>{};
  std::vector<std::string> listed;
  for (const auto& m : marker->mods) listed.push_back(m.id);
  const auto leaving = list_mods_leaving_the_game(plan.next, game, root_id, listed);
  if (leaving.empty()) return std::optional<ModPlacement>{};
  std::vector<std::string> kept;
  for (const auto& id : listed) {
    if (std::find(leaving.begin(), leaving.end(), id) == leaving.end()) kept.push_back(id);
  }
  auto files = RIDOD_TRY(runtime_engine::tool_mods_removal_files(root, s.profile->base, leaving));
  const auto current = RIDOD_TRY(community_mods::read_mods_state(s.data_folder));
  const auto split = split_installed_entries(s.data_folder, current.entries, game, root_id);
  std::set<std::string> aside;
  for (const auto& e : split.aside) aside.insert(e.mod_id);
  const auto mods = merge_mod_entries(merge_mod_entries(s.catalogue, split.sound), plan.installs);
  const auto configs = RIDOD_TRY(stage_root_player_configs(s, plan, mods, releases, game, root, {}, std::move(aside)));
  ModPlacement out{applied_state(plan.next, game, root_id, false), {}, std::move(files), configs, std::move(kept)};
  return std::optional(std::move(out));
}

// The root after a step that ended without a result (something escaped
// it part way): whether its transaction folder held an uncommitted
// transaction, once that transaction is rolled back, under the game-file
// lock.
Result<bool, RuntimeStatus> recover_mod_root_after_loss(const Surroundings& s, const std::string& game,
                                                        const stdfs::path& root,
                                                        const mod_transaction::RunningCheck& running) {
  auto lock = async::lock_game_file_operations();
  const bool uncommitted = RIDOD_TRY(mod_transaction::has_uncommitted_mod_transaction(s.data_folder, game, root));
  RIDOD_TRY_VOID(mod_transaction::recover_mod_transaction_of_root(s.data_folder, root, game, s.ledger, running));
  return uncommitted;
}

std::string escaped_text(std::exception_ptr escaped) {
  try {
    std::rethrow_exception(std::move(escaped));
  } catch (const std::exception& e) {
    return std::string(unexpected_failure_text) + e.what();
  } catch (...) {
    return std::string(unexpected_failure_text) + "unknown";
  }
}

// Runs the planning or the commit step. When it ends without a result the
// step may have left the root's transaction open, so the root is recovered
// before the failure is answered, and the failure says how that went:
// "clean" when an uncommitted transaction was rolled back, "partial" when
// there was none (whatever the step did outside a transaction stays), or,
// when the recovery failed, its text after "; Mod 回滚待恢复: " with
// "pending" while the game runs and "partial" otherwise.
template <class Step>
Result<void, ModOperationError> run_step_recovering_loss(const Surroundings& s, const std::string& game,
                                                         const stdfs::path& root, const std::string& op_id,
                                                         const mod_transaction::RunningCheck& running, Step&& step) {
  std::exception_ptr escaped;
  try {
    return step();
  } catch (...) {
    escaped = std::current_exception();
  }
  RuntimeStatus lost = classify_failure_owned_text(escaped_text(escaped));
  Result<bool, RuntimeStatus> recovered = fail(lost);
  try {
    recovered = recover_mod_root_after_loss(s, game, root, running);
  } catch (...) {
    recovered = fail(classify_failure_owned_text(escaped_text(std::current_exception())));
  }
  if (recovered) return fail(operation_error(op_id, lost, *recovered ? Rollback::clean : Rollback::partial));
  const auto& why = recovered.error();
  const bool waits = mod_transaction::is_game_running_outcome(why);
  RuntimeStatus combined = waits ? why : lost;
  combined.detail.message = lost.detail.message.value_or(lost.display()) +
                            std::string(mod_transaction::rollback_pending_note) +
                            why.detail.message.value_or(why.display());
  return fail(operation_error(op_id, combined, waits ? Rollback::pending : Rollback::partial));
}

Result<ModsStatusReply, ModOperationError> perform_mod_operation(const ModServices& services, const std::string& game,
                                                                 const stdfs::path& root, const std::string& op_id,
                                                                 const ModOperationRequest& request,
                                                                 community_mods::ModProgress& progress,
                                                                 std::set<std::string>& affected, bool& commit_done) {
  auto s = gather(services, game);
  if (!s) return fail(operation_error(op_id, s.error()));
  const auto root_id = community_mods::mod_root_id(root);
  auto running = [&](std::string_view g, const stdfs::path& r) { return services.running(g, r); };

  // Planning under the game-file lock, after the root's leftover is done.
  ModOperationPlan plan;
  ModOperationContext ctx;
  // The rows of the planned state: the answer when the state cannot be
  // read back after a commit that went through.
  std::vector<ModStatusRow> planned_rows;
  std::set<std::string> to_apply;
  // The plan as the conflict check first met it, with the rows of its
  // planned state: the commit checks the same plan again against what the
  // game folder holds by then (a tool's mod may have come in while the
  // packages were fetched).
  ModOperationPlan unchecked_plan;
  RowInputs conflict_rows;
  auto planning = run_step_recovering_loss(*s, game, root, op_id, running, [&]() -> Result<void, ModOperationError> {
    auto lock = async::lock_game_file_operations();
    if (auto recovered = mod_transaction::recover_mod_transaction_of_root(s->data_folder, root, game, s->ledger, running);
        !recovered) {
      const bool waits = mod_transaction::is_game_running_outcome(recovered.error());
      auto error = operation_error(op_id, recovered.error(), waits ? Rollback::pending : Rollback::partial);
      error.origin = community_mods::TransactionOrigin::earlier_operation;
      return fail(std::move(error));
    }
    // A damaged install ledger is set aside here, kept under its ".broken-"
    // name, so that the readers after this one find none rather than fail
    // this and every later operation; one that cannot be read at all ends
    // the operation before anything is planned.
    if (auto ledger = ledger::load_install_ledger(s->ledger, ledger::DamagedLedger::set_aside); !ledger) {
      return fail(operation_error(op_id, classify_failure_owned_text(std::move(ledger).error())));
    }
    // A damaged state file is set aside and read as empty here, as the
    // runtime's paths do, or it would fail this and every later operation.
    auto state = community_mods::read_mods_state_file(s->data_folder, community_mods::DamagedState::move_aside);
    if (!state) return fail(operation_error(op_id, state.error()));
    auto context = prepare_context(services, *s, game, root);
    if (!context) return fail(operation_error(op_id, context.error()));
    ctx = *context;
    if (request.kind == RequestKind::runtime) {
      for (const auto& e : state->entries) {
        if (is_root_entry(e, game, root_id)) affected.insert(e.mod_id);
      }
    }
    const auto split = split_installed_entries(s->data_folder, state->entries, game, root_id);
    const auto* installed = &split.sound;
    PlanInputs in{game, root, state->entries, s->catalogue, *installed, &request, ctx, runtimes_of(*s)};
    auto planned = plan_mod_operation(in, s->data_folder);
    if (!planned) return fail(operation_error(op_id, planned.error()));
    plan = std::move(*planned);
    if (auto kept = set_aside_mods_as_they_were(plan, split, request, game, root_id); !kept) {
      return fail(operation_error(op_id, kept.error()));
    }
    if (!s->profile && takes_applied_mod_out(state->entries, plan.next, game, root_id)) {
      return fail(operation_error(op_id, word_failure("notIntegrated")));
    }
    // The mods this operation is to bring into the game: only these may be
    // heard as "applied" afterwards, a mod already in the game and left as
    // it was is not news to the page.
    for (const auto& e : plan.next) {
      if (is_root_entry(e, game, root_id) && e.desired_enabled && !e.remove_requested &&
          (!e.applied_enabled || e.pending_action == ModAction::install || e.pending_action == ModAction::enable)) {
        to_apply.insert(e.mod_id);
      }
    }
    add_affected(affected, plan.changed);
    add_affected(affected, plan.touched);
    // Nothing is downloaded that this program or the game's runtime could
    // not carry. While the game's runtime profile is unknown (the tools'
    // catalogue has none for it) an install waits for it, shown "notIntegrated",
    // and a removal of a mod the game never got still goes through.
    for (const auto& install : plan.installs) {
      const auto gate = check_mod_integration_gate(install, runtimes_of(*s));
      if (!gate) continue;
      if (*gate == ModBlockReason::needs_lanternhall_update) {
        return fail(operation_error(op_id, word_failure("needsLanternhallUpdate")));
      }
      if (s->profile) return fail(operation_error(op_id, word_failure("notIntegrated")));
    }
    // The rows the planned state would show, with its own installs; a mod
    // set aside has none to show but its failure.
    RowInputs rows;
    rows.mods = merge_mod_entries(merge_mod_entries(s->catalogue, *installed), plan.installs);
    for (const auto& e : plan.next) {
      if (is_root_entry(e, game, root_id) && !split.is_aside(e.mod_id)) rows.root_entries.push_back(e);
    }
    rows.runtimes = runtimes_of(*s);
    rows.context = ctx;
    auto external = external_files_of(*s, game, root, rows.mods);
    if (!external) return fail(operation_error(op_id, external.error()));
    rows.external_files = std::move(*external);
    unchecked_plan = plan;
    conflict_rows = rows;
    if (auto gated = check_mod_plan_conflicts(plan, rows, game, root_id); !gated) {
      return fail(operation_error(op_id, gated.error()));
    }
    add_affected(affected, plan.replace);
    rows.root_entries.clear();
    for (const auto& e : plan.next) {
      if (is_root_entry(e, game, root_id) && !split.is_aside(e.mod_id)) rows.root_entries.push_back(e);
    }
    planned_rows = resolve_mod_row_states(rows);
    return ok;
  });
  if (!planning) return fail(std::move(planning).error());

  // Packages: fetched, verified and staged outside the game-file lock.
  auto releases = download_mod_packages(services, s->data_folder, plan.installs, s->v2, progress);
  if (!releases) return fail(operation_error(op_id, releases.error()));
  // The runtime's package, when the commit may place mods into the game
  // and the root keeps a reason for the runtime (a mod wanted in the game,
  // or the game's own tool): taking the last mod out, or switching the last
  // one off, needs no package (and so no network).
  std::optional<stdfs::path> runtime_package;
  const bool keeps_reason = wants_runtime(plan.next, game, root_id) || ctx.game_tool_installed;
  if (s->profile && s->profile->gate && services.runtime_package && placement_allowed(ctx) && !ctx.game_running &&
      keeps_reason) {
    auto package = services.runtime_package(*s->profile);
    if (!package) return fail(operation_error(op_id, classify_failure_owned_text(std::move(package).error())));
    runtime_package = std::move(*package);
  }

  // The commit under the game-file lock.
  std::optional<ModOperationContext> context;
  auto committing = run_step_recovering_loss(*s, game, root, op_id, running, [&]() -> Result<void, ModOperationError> {
    auto lock = async::lock_game_file_operations();
    auto prepared = prepare_context(services, *s, game, root);
    if (!prepared) return fail(operation_error(op_id, prepared.error()));
    context = std::move(*prepared);
    conflict_rows.context = *context;
    auto external = external_files_of(*s, game, root, conflict_rows.mods);
    if (!external) return fail(operation_error(op_id, external.error()));
    conflict_rows.external_files = std::move(*external);
    auto same_plan = unchecked_plan;
    if (auto again = check_mod_plan_conflicts(same_plan, conflict_rows, game, root_id); !again) {
      return fail(operation_error(op_id, again.error()));
    }
    mod_transaction::TransactionInputs tx;
    tx.data_folder = s->data_folder;
    tx.root = root;
    tx.game = game;
    tx.ledger_path = s->ledger;
    auto restore = plan_runtime_restore(*s, *context, plan, game, root);
    if (!restore) return fail(operation_error(op_id, restore.error()));
    // With no mod left and no game tool the runtime is restored, never placed.
    const bool keeps_runtime = !state_without_root_mods(plan.next, game, root_id) || context->game_tool_installed;
    Result<std::optional<ModPlacement>, RuntimeStatus> placement = std::optional<ModPlacement>{};
    if (!*restore && !context->game_running) {
      if (keeps_runtime && placement_allowed(*context)) {
        placement = plan_mod_placement(*s, *context, plan, *releases, game, root, runtime_package, services.policy);
      } else if (runtime_refuses_placement(*context)) {
        placement = plan_mods_leaving_runtime(*s, plan, *releases, game, root);
      }
    }
    if (!placement) return fail(operation_error(op_id, placement.error()));
    std::shared_ptr<const player_configs::PlayerConfigStage> configs =
        *restore ? (**restore).configs : *placement ? (**placement).configs : nullptr;
    if (configs) {
      tx.user_files = player_configs::written_paths(*configs);
      tx.user_step = [configs]() { return player_configs::apply_player_config_writes(*configs); };
    }
    if (*restore) {
      auto& r = **restore;
      tx.desired.entries = std::move(r.settled);
      tx.runtime_files = r.journal_files;
      tx.runtime_step = [r]() -> Result<void, RuntimeStatus> {
        RIDOD_TRY_VOID(runtime_engine::restore_runtime_mod_files(r.root, r.game, r.base, r.ledger, r.mod_folders,
                                                                r.journal_files));
        return ok;
      };
    } else if (*placement && (*placement)->only_removal_keeping) {
      tx.desired.entries = std::move((*placement)->settled);
      tx.runtime_files = (*placement)->journal_files;
      tx.runtime_step = [game, root, base = s->profile->base, ledger = s->ledger,
                         kept = *(*placement)->only_removal_keeping,
                         files = (*placement)->journal_files]() -> Result<void, RuntimeStatus> {
        return runtime_engine::remove_tool_mods_within(game, root, base, ledger, kept, files,
                                                       runtime_engine::GameCheck::at_install);
      };
    } else if (*placement) {
      tx.desired.entries = std::move((*placement)->settled);
      tx.runtime_files = (*placement)->journal_files;
      tx.runtime_step = [request = (*placement)->request, files = (*placement)->journal_files]()
          -> Result<void, RuntimeStatus> {
        auto placed = runtime_engine::place_game_runtime_within(request, files);
        if (!placed) return fail(std::move(placed).error());
        if (placed->state != RuntimeState::placed) return fail(*placed);
        return ok;
      };
    } else {
      tx.desired.entries = applied_state(plan.next, game, root_id, context->game_running);
    }
    tx.releases = std::move(*releases);
    tx.running = running;
    const auto touched = plan.touched;
    tx.finish_progress = [&progress, touched, game_running = context->game_running] {
      if (game_running) return;
      for (const auto& id : touched) progress.set_stage(id, community_mods::ModProgressStage::installing);
    };
    auto committed = mod_transaction::run_mod_transaction(std::move(tx));
    if (!committed) {
      auto error = operation_error(op_id, committed.error().status, committed.error().rollback);
      if (committed.error().leftover) error.origin = community_mods::TransactionOrigin::earlier_operation;
      return fail(std::move(error));
    }
    commit_done = true;
    return ok;
  });
  if (!committing) return fail(std::move(committing).error());
  // The change is on disk: a state that cannot be read back now only
  // defers the refresh, the operation still succeeded.
  auto rows = [&]() -> Result<std::vector<ModStatusRow>, RuntimeStatus> {
    const auto state = RIDOD_TRY(community_mods::read_mods_state(s->data_folder));
    return rows_for_state(*s, *context, state.entries, game, root);
  }();
  if (!rows) {
    log::write_log_line(std::string(refresh_deferred_log) +
                        rows.error().detail.message.value_or(rows.error().display()));
    rows = planned_rows;
  }
  // What the page follows: a mod waits ("queued") while the game runs, or
  // has reached the game ("applied").
  const auto row_of = [&](const std::string& id) -> const ModStatusRow* {
    auto at = std::find_if(rows->begin(), rows->end(), [&](const ModStatusRow& r) { return r.mod_id == id; });
    return at == rows->end() ? nullptr : &*at;
  };
  if (context->game_running) {
    for (const auto& id : plan.changed) {
      // A mod switched off for a confirmed replacement is not waiting to
      // reach the game.
      if (std::find(plan.replace.begin(), plan.replace.end(), id) != plan.replace.end()) continue;
      if (const auto* row = row_of(id); row != nullptr && row->state == ModRowState::pending) {
        progress.set_stage(id, community_mods::ModProgressStage::queued);
      }
    }
  } else {
    for (const auto& e : plan.next) {
      if (!is_root_entry(e, game, root_id) || !to_apply.contains(e.mod_id)) continue;
      const auto* row = row_of(e.mod_id);
      if (row != nullptr && row->state == ModRowState::active && row->desired_enabled && row->applied_enabled &&
          !row->pending_action) {
        progress.set_stage(e.mod_id, community_mods::ModProgressStage::applied);
      }
    }
  }
  ModsStatusReply reply;
  reply.op_id = op_id;
  reply.rows_json = write_mod_status_rows_text(*rows);
  reply.changed_mod_ids = plan.changed;
  return reply;
}

// What one failure record may hold.
constexpr std::size_t failure_record_id_cap = 100000;
constexpr std::size_t failure_record_op_id_cap = 160;
constexpr std::size_t failure_record_reason_cap = 128;

// Every operation failure carries a blocker form, so a record always holds
// a reason word; one no record reader takes (empty, or longer than a reason
// word may be) is recorded as "failed" so the record still reads back.
std::optional<std::string> blocker_reason_of(const ModOperationError& error) {
  if (error.reason.empty() || error.reason.size() > failure_record_reason_cap) return std::string("failed");
  return error.reason;
}

std::string history_failure_text(const RuntimeStatus& status) {
  return status.detail.message.value_or(status.display());
}

void update_mod_failure_history(const stdfs::path& data_folder, const std::string& game, const stdfs::path& root,
                                const std::string& op_id, const std::vector<std::string>& affected, bool runtime_kind,
                                OperationResult& result) {
  std::lock_guard lock(community_mods::mods_failure_lock());
  if (result) {
    if (!runtime_kind) {
      auto path = community_mods::mods_failure_record_path(data_folder, game, root);
      if (path) {
        if (auto removed = fs::remove_file_checked(*path); !removed) {
          log::write_log_line(std::string(failure_history_update_log) + history_failure_text(removed.error()));
        }
      }
    }
    auto record = community_mods::read_mods_failure_record(data_folder, game, root);
    if (record) {
      result->last_failure = *record;
    } else {
      log::write_log_line(std::string(failure_history_refresh_log) + history_failure_text(record.error()));
    }
    result->op_id = op_id;
    return;
  }
  const auto& error = result.error();
  // A runtime pass that only tripped over an earlier operation's open
  // transaction keeps that operation's record: it names the mods the user
  // acted on and the rollback the next recovery follows.
  if (runtime_kind && error.origin == community_mods::TransactionOrigin::earlier_operation) {
    auto earlier = community_mods::read_mods_failure_record(data_folder, game, root);
    if (earlier && *earlier) return;
  }
  auto failure = build_mod_failure_record(
      op_id, affected, error,
      stamp_mod_failure_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())));
  if (!failure) {
    log::write_log_line(std::string(failure_history_update_log) + history_failure_text(failure.error()));
    return;
  }
  if (auto written = community_mods::write_mods_failure_record(data_folder, game, root, *failure); !written) {
    log::write_log_line(std::string(failure_history_update_log) + history_failure_text(written.error()));
  }
}

}  // namespace

Result<std::vector<mod_transaction::ModRelease>, RuntimeStatus> download_mod_packages(
    const ModServices& services, const stdfs::path& data_folder, const std::vector<ModEntry>& installs, bool v2,
    community_mods::ModProgress& progress) {
  std::set<std::string> ids;
  for (const auto& entry : installs) {
    RIDOD_TRY_VOID(community_mods::validate_mod_package_declaration(entry));
    const auto layout = v2 ? community_mods::CatalogLayout::v2 : community_mods::CatalogLayout::v1;
    if (!community_mods::build_mod_download_url(entry, layout) || !ids.insert(entry.id).second) {
      return fail(word_failure(package_batch_invalid_text));
    }
  }
  std::vector<mod_transaction::ModRelease> releases;
  for (const auto& entry : installs) {
    const auto top = RIDOD_TRY(fs::join_checked_relative_path(data_folder, "mods/downloads"));
    const auto folder = RIDOD_TRY(fs::join_checked_relative_path(top, entry.delivery_artifact.sha256));
    RIDOD_TRY_VOID(fs::refuse_link_or_reparse_path(folder));
    for (const auto* name : {"package.zip", "package.zip.part", "package.zip.part.json", "package.zip.part.json.tmp"}) {
      RIDOD_TRY_VOID(fs::join_checked_relative_path(folder, name));
    }
    progress.begin_download(entry.id, entry.delivery_artifact.size);
    if (!services.download) return fail(word_failure(package_path_mismatch_text));
    auto done = services.download(folder, "package.zip", entry.delivery_artifact.url, entry.delivery_artifact.sha256,
                                  entry.delivery_artifact.size, [&](std::uint64_t received, std::uint64_t total) {
                                    progress.report_transfer(entry.id, received,
                                                             total == 0 ? std::nullopt : std::optional(total));
                                  });
    if (!done) {
      progress.report_counts(entry.id, std::nullopt);
      return fail(classify_failure_owned_text(std::move(done).error()));
    }
    if (*done != folder / "package.zip") {
      progress.report_counts(entry.id, std::nullopt);
      return fail(word_failure(package_path_mismatch_text));
    }
    auto status = platform::metadata_no_follow(*done);
    if (!status) {
      progress.report_counts(entry.id, std::nullopt);
      return fail(classify_failure_io_error(status.error()));
    }
    progress.report_counts(entry.id, status->size);
    progress.set_stage(entry.id, community_mods::ModProgressStage::verifying);
    auto staged = community_mods::verify_and_stage_mod_package(
        data_folder, *done, entry, [](const ModEntry& e) { return mod_transaction::serialize_mod_receipt(e); });
    progress.set_stage(entry.id, community_mods::ModProgressStage::verifying);
    if (!staged) return fail(std::move(staged).error());
    releases.emplace_back(std::move(staged->entry), std::move(staged->staging_dir));
  }
  return releases;
}

OperationResult execute_community_mod_operation(const ModServices& services, const std::string& game,
                                                const stdfs::path& root, const std::string& op_id,
                                                const ModOperationRequest& request) {
  const bool runtime_kind = request.kind == RequestKind::runtime;
  std::optional<ModOperationSlot::Guard> slot;
  if (runtime_kind) {
    slot = mod_operation_slot().try_take();
    if (!slot) return fail(operation_error(op_id, word_failure(operation_busy_text)));
  } else {
    slot = mod_operation_slot().wait();
  }
  std::shared_ptr<void> registration;
  if (services.register_game_runtime) {
    auto registered = services.register_game_runtime();
    if (!registered) return fail(operation_error(op_id, classify_failure_owned_text(registered.error())));
    registration = std::move(*registered);
  }
  auto data = services.data_folder();
  if (!data) return fail(operation_error(op_id, classify_failure_owned_text("获取应用数据目录失败: " + data.error())));
  const auto targets = request_targets(request);
  std::set<std::string> affected(targets.begin(), targets.end());
  bool committed = false;
  OperationResult result = [&]() -> OperationResult {
    community_mods::ModProgress progress(op_id, game, root.string(),
                                         [&](const community_mods::ModDownloadProgress& p) -> Result<void, std::string> {
                                           if (!services.emit) return ok;
                                           auto value = json::from_text<json::Value>(
                                               community_mods::write_mod_download_progress(p));
                                           if (!value) return fail(value.error().display());
                                           return services.emit(community_mods::mods_progress_event, *value);
                                         });
    // Whatever escapes the body is this operation's failure like any
    // other: recorded for the root and followed by the event below.
    try {
      return perform_mod_operation(services, game, root, op_id, request, progress, affected, committed);
    } catch (const std::exception& e) {
      const std::string text = std::string(unexpected_failure_text) + e.what();
      return fail(operation_error(op_id, classify_failure_owned_text(text)));
    } catch (...) {
      const std::string text = std::string(unexpected_failure_text) + "unknown";
      return fail(operation_error(op_id, classify_failure_owned_text(text)));
    }
  }();
  // Only a commit that went through changes what the runtime of the root is.
  if (committed && services.runtime_state_after_commit) services.runtime_state_after_commit(game, root);
  update_mod_failure_history(*data, game, root, op_id, {affected.begin(), affected.end()}, runtime_kind, result);
  registration.reset();
  slot.reset();
  if (services.emit) {
    // A window that cannot hear it reads the files again when it opens.
    (void)services.emit("game-files-changed", json::Value(json::Object{{"game", json::Value(game)},
                                                                       {"root", json::Value(root.string())}}));
  }
  return result;
}

Result<RootSettle, RuntimeStatus> settle_root_mod_transaction(const ModServices& services, const std::string& game,
                                                              const stdfs::path& root) {
  auto slot = mod_operation_slot().try_take();
  if (!slot) return RootSettle::busy;
  auto s = RIDOD_TRY(gather(services, game));
  auto running = [&](std::string_view g, const stdfs::path& r) { return services.running(g, r); };
  auto lock = async::lock_game_file_operations();
  RIDOD_TRY(mod_transaction::recover_mod_transaction_of_root(s.data_folder, root, game, s.ledger, running));
  return RootSettle::settled;
}

Result<RootSettle, RuntimeStatus> settle_game_mod_transactions(const ModServices& services, const std::string& game,
                                                               mod_transaction::RunningReach reach) {
  auto slot = mod_operation_slot().try_take();
  if (!slot) return RootSettle::busy;
  // Only the folders are needed: a recovery works from what is on disk, so
  // no catalogue is asked for.
  auto data = services.data_folder();
  if (!data) return fail(classify_failure_owned_text("获取应用数据目录失败: " + data.error()));
  auto ledger = *data / "install_ledger.json";
  if (services.ledger_path) {
    auto given = services.ledger_path();
    if (!given) return fail(classify_failure_owned_text(std::move(given).error()));
    ledger = *given;
  }
  mod_transaction::RunningCheck at_root = [&](std::string_view g, const stdfs::path& r) { return services.running(g, r); };
  mod_transaction::AnyProcessCheck anywhere = [&](std::string_view g) -> Result<void, RuntimeStatus> {
    // Without the program's process check nothing is known to be stopped.
    if (!services.running_anywhere) return fail(classify_failure_text(runtime_engine::unknown_game_process_rule_text));
    return services.running_anywhere(g);
  };
  const auto running = mod_transaction::running_check_of_reach(reach, at_root, anywhere);
  auto lock = async::lock_game_file_operations();
  RIDOD_TRY(mod_transaction::recover_mod_transactions_of_game(*data, game, ledger, running));
  return RootSettle::settled;
}

std::string stamp_mod_failure_time(NanosecondInstant now) {
  const UtcTime time = utc_time_of(now);
  // Whole seconds first, then always three digits of milliseconds (cut, not
  // rounded, so the stamp never runs ahead of the moment it names).
  std::string text = format_rfc3339(UtcTime{time.seconds, 0}, UtcSuffix::z);
  const std::uint32_t millis = time.nanos / 1'000'000;
  std::string fraction = std::to_string(millis);
  fraction.insert(0, 3 - fraction.size(), '0');
  text.insert(text.size() - 1, "." + fraction);
  return text;
}

Result<community_mods::LastFailure, RuntimeStatus> build_mod_failure_record(const std::string& op_id,
                                                                           std::vector<std::string> affected,
                                                                           const ModOperationError& error,
                                                                           std::string at) {
  const auto too_large = [] { return classify_failure_text(failure_record_too_large_text); };
  std::stable_sort(affected.begin(), affected.end());
  affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
  if (affected.size() > failure_record_id_cap || op_id.empty() || op_id.size() > failure_record_op_id_cap) {
    return fail(too_large());
  }
  std::vector<std::string> related;
  std::set<std::string_view> seen;
  for (const auto& id : error.related_mod_ids) {
    if (content_rules::is_valid_mod_id(id) && seen.insert(id).second) related.push_back(id);
  }
  if (related.size() > failure_record_id_cap) return fail(too_large());
  community_mods::LastFailure failure;
  failure.op_id = op_id;
  failure.mod_ids = std::move(affected);
  failure.rollback = error.rollback;
  failure.reason = blocker_reason_of(error);
  failure.related_mod_ids = std::move(related);
  failure.at = std::move(at);
  return failure;
}

OperationResult compute_mods_status(const ModServices& services, const std::string& game, const stdfs::path& root,
                                    const std::string& op_id) {
  auto s = gather(services, game);
  if (!s) return fail(operation_error(op_id, s.error()));
  auto lock = async::lock_game_file_operations();
  auto state = community_mods::read_mods_state(s->data_folder);
  if (!state) return fail(operation_error(op_id, state.error()));
  ModOperationContext ctx;
  if (s->profile) {
    auto context = prepare_context(services, *s, game, root);
    if (!context) return fail(operation_error(op_id, context.error()));
    ctx = *context;
  } else {
    ctx.consent = consent_scope_granted(s->data_folder, mods_scope);
  }
  auto rows = rows_for_state(*s, ctx, state->entries, game, root);
  if (!rows) return fail(operation_error(op_id, rows.error()));
  auto failure = community_mods::read_mods_failure_record_locked(s->data_folder, game, root);
  if (!failure) return fail(operation_error(op_id, failure.error()));
  ModsStatusReply reply;
  reply.op_id = op_id;
  reply.last_failure = *failure;
  reply.rows_json = write_mod_status_rows_text(*rows);
  return reply;
}

}  // namespace ridod::mod_operations
