/*
 * Decides which catalogue entry a tool request may use and drives installing and opening it.
 * with_game_entry is the common gate: inside the step's guard it matches the page's signed game
 * description against the accepted catalogue, then hands the entry to a stage callback. When
 * external_.stages is set, installs and opens run as several such passes with the long waits
 * between them; otherwise one pass calls external_.install or external_.open, or answers
 * unavailable. The catalogue comes from external_.held when that is set, else from held_, which
 * warm_manifest fills under mutex_, or, failing those, from the data folder.
 */
#include "blocks/pages/tools_state.hpp"

#include <algorithm>

#include "commands/signed_sources/signed_sources.hpp"
#include "content_rules/semver.hpp"
#include "core/fs/data_dirs.hpp"

namespace ridod::blocks {
namespace {

using C = ToolOpenErrorCode;

ToolOpenError tools_refusal(C code, std::string message) { return ToolOpenError{code, std::move(message)}; }

// The parsed version printed back in its own form; none when it does not read.
std::optional<std::string> printed_version(std::string_view text) {
  const auto parsed = content_rules::parse_semver(text);
  if (!parsed) return std::nullopt;
  std::string out = std::to_string(parsed->major) + "." + std::to_string(parsed->minor) + "." +
                    std::to_string(parsed->patch);
  // An empty list adds nothing, not even its lead character. Version 1.2.3 with pre-release parts
  // beta and 2 and build part 7 prints as 1.2.3-beta.2+7.
  const auto join = [&](char lead, const std::vector<std::string>& parts) {
    if (parts.empty()) return;
    out += lead;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "." : "") + parts[i];
  };
  join('-', parsed->pre_release);
  join('+', parsed->build);
  return out;
}

json::Value version_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// This program has no installer or launcher of tools: what preparation
// would do is unavailable (the failure of kind 0).
ToolOpenError preparation_unavailable() { return tools_refusal(C::unavailable, "tool preparation unavailable"); }

}  // namespace

// Accepts 1 to 40 lower-case ASCII letters, digits and hyphens, with no hyphen at either end and
// no two in a row: map-editor passes, while -map, map- and map--editor do not.
bool is_valid_tool_id(std::string_view text) {
  if (text.empty() || text.size() > 40 || text.front() == '-' || text.back() == '-') return false;
  char previous = 0;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!plain && c != '-') return false;
    if (c == '-' && previous == '-') return false;
    previous = c;
  }
  return true;
}

bool is_valid_tool_view(std::string_view text) {
  return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Looks the tool and the optional view up in the page's own signed description, and on success
// gives the minimum version that applies to the request. An unknown tool is not_permitted, whereas
// an unknown view of a known tool is invalid_params.
Result<std::string, ToolOpenError> check_tool_open_registration(std::string_view game_key,
                                                                const content_rules::GameDescription& description,
                                                                std::string_view tool_id,
                                                                const std::optional<std::string>& view) {
  if (description.gameKey != game_key)
    return fail(tools_refusal(C::not_permitted, "game description belongs to a different game"));
  const auto registration = std::find_if(description.tools.begin(), description.tools.end(),
                                         [&](const auto& r) { return r.toolId == tool_id; });
  if (registration == description.tools.end())
    return fail(tools_refusal(C::not_permitted, "tool is not registered for this game"));
  const content_rules::ToolView* matched = nullptr;
  if (view) {
    const auto found = std::find_if(registration->views.begin(), registration->views.end(),
                                    [&](const auto& v) { return v.view == *view; });
    if (found == registration->views.end())
      return fail(tools_refusal(C::invalid_params, "view is not registered for this tool"));
    matched = &*found;
  }
  const auto base = content_rules::parse_semver(registration->minToolVersion);
  const auto viewed = matched ? content_rules::parse_semver(matched->minToolVersion) : std::nullopt;
  if (!base || (matched && !viewed)) return fail(tools_refusal(C::unavailable, "invalid registered version minimum"));
  // The stricter of the two minimums applies. With 1.2.0 for the tool, a view at 1.4.0 gives 1.4.0
  // and a view at 1.1.0 leaves 1.2.0. The text is returned as registered, not printed anew.
  if (viewed && content_rules::compare_semver(*viewed, *base) == std::strong_ordering::greater)
    return matched->minToolVersion;
  return registration->minToolVersion;
}

Result<void, ToolOpenError> check_tool_entry_usable(const content_rules::ToolEntry& entry,
                                                    const std::optional<std::string>& view) {
  // The contract range must include 1, so 1 to 3 passes and 2 to 3 does not. An entry that is no
  // longer listed can still be used without a view, but not with one.
  const bool usable = !entry.content && entry.contract.min <= 1 && entry.contract.max >= 1 && (entry.listed || !view);
  if (!usable) return fail(tools_refusal(C::unavailable, "requested tool entry is unavailable"));
  return ok;
}

// The result points into `catalogue`, so it is valid only while that object lives unchanged. Only
// the first entry with the ID is considered: if it belongs to another game, a later entry with the
// same ID is not tried.
Result<const content_rules::ToolEntry*, ToolOpenError> find_accepted_tool_entry(
    const content_rules::ToolsManifest& catalogue, std::string_view tool_id, std::string_view game_key) {
  const auto entry = std::find_if(catalogue.tools.begin(), catalogue.tools.end(),
                                  [&](const auto& e) { return e.id == tool_id; });
  if (entry == catalogue.tools.end()) return fail(tools_refusal(C::unavailable, "tool missing from accepted catalog"));
  if (entry->game != game_key) return fail(tools_refusal(C::not_permitted, "tool belongs to a different game"));
  return &*entry;
}

// The answer to a state read when external_.state is not set. Null stands for what is not known:
// installedVersion and hasUpdate are always null here, latestVersion when the entry has no package
// or its version does not parse.
json::Value unknown_installation_view(const content_rules::ToolEntry& entry) {
  std::optional<std::string> latest;
  if (entry.install.package) latest = printed_version(entry.install.package->version);
  json::Object view;
  view.insert_or_assign("install", json::Value("unknown"));
  view.insert_or_assign("installedVersion", json::Value());
  view.insert_or_assign("latestVersion", version_or_null(latest));
  view.insert_or_assign("hasUpdate", json::Value());
  view.insert_or_assign("needsReinstall", json::Value(false));
  view.insert_or_assign("delisted", json::Value(!entry.listed));
  view.insert_or_assign("run", json::Value("idle"));
  view.insert_or_assign("progress", json::Value());
  return json::Value(std::move(view));
}

CatalogueToolsState::CatalogueToolsState(DataFolder local_data_dir, ExternalToolsCatalogue external)
    : local_data_dir_(std::move(local_data_dir)), external_(std::move(external)) {}

std::shared_ptr<CatalogueToolsState> CatalogueToolsState::in_app_data_folder(ExternalToolsCatalogue external) {
  return std::make_shared<CatalogueToolsState>(
      []() -> std::optional<std::filesystem::path> {
        auto folder = fs::resolve_app_data_dir();
        if (!folder) return std::nullopt;
        return *folder;
      },
      std::move(external));
}

namespace {

// The catalogue the data folder holds (the accepted copy, verified again,
// or an older version's copy while its migration is due); none when there
// is none.
Result<std::optional<content_rules::ToolsManifest>, std::string> load_accepted_tools_copy(
    const std::filesystem::path& local_data_dir) {
  auto loaded = signed_sources::read_tools_catalogue_from_data_folder(local_data_dir);
  if (!loaded) return fail(std::string(signed_sources::kind_name(loaded.error())));
  return std::move(*loaded);
}

std::optional<content_rules::ToolsManifest> builtin_tools_manifest() {
  auto parsed = content_rules::parse_tools_manifest(content_rules::builtin_tools_manifest_text(),
                                                    content_rules::ManifestPolicy{});
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// Fills held_ at most once and reports no failure. A step that fails leaves held_ empty, so the
// next call tries again, and accepted_catalogue meanwhile reads the folder itself. mutex_ stays
// locked during the file read, so concurrent callers wait and then find held_ set if it succeeded.
// With external_.held set, this object's own copy is never filled.
void CatalogueToolsState::warm_manifest() {
  if (external_.held) {
    if (external_.warm) external_.warm();
    return;
  }
  std::lock_guard lock(mutex_);
  if (held_) return;
  const auto folder = local_data_dir_ ? local_data_dir_() : std::nullopt;
  if (!folder) return;
  auto cached = load_accepted_tools_copy(*folder);
  // A copy that cannot be read stops here; the built-in catalogue does not replace it. With no
  // copy at all, the built-in one is still a candidate.
  if (!cached) return;
  auto builtin = builtin_tools_manifest();
  if (!builtin) return;
  held_ = content_rules::choose_newest_tools_manifest(*cached, std::nullopt, *builtin).first;
}

// Returns a copy made under mutex_, so callers can point into it while another thread warms the
// manifest. external_.held is called without mutex_.
std::optional<content_rules::ToolsManifest> CatalogueToolsState::held_manifest() const {
  if (external_.held) return external_.held();
  std::lock_guard lock(mutex_);
  return held_;
}

Result<content_rules::ToolsManifest, ToolOpenError> CatalogueToolsState::accepted_catalogue() const {
  if (auto held = held_manifest()) return std::move(*held);
  const auto folder = local_data_dir_ ? local_data_dir_() : std::nullopt;
  if (!folder) return fail(tools_refusal(C::unavailable, "Lanternhall home unavailable"));
  auto cached = load_accepted_tools_copy(*folder);
  if (!cached) return fail(tools_refusal(C::unavailable, "accepted tool catalog unavailable"));
  // A folder without a copy is not a failed read: the empty catalogue makes
  // find_accepted_tool_entry answer that the tool is missing.
  if (!*cached) return content_rules::ToolsManifest{};
  return std::move(**cached);
}

Result<json::Value, ToolOpenError> CatalogueToolsState::with_entry(
    const ToolCallStep& step, std::string_view tool_id, const std::optional<std::string>& view, ToolEntryUse use,
    const std::function<Result<json::Value, ToolOpenError>(const content_rules::ToolEntry&, const ToolStageCall&)>&
        stage) const {
  return with_game_entry(step, tool_id, view, use,
                         [&](std::string_view, const content_rules::ToolEntry& entry, const ToolStageCall& call) {
                           return stage(entry, call);
                         });
}

// What a stage gets is looked up again in each pass, under the guard, and is valid only until the
// stage returns: the entry lives in the local `catalogue` and the game key in the mount. Stages
// therefore copy what later steps need into variables outside. The signed description is checked
// first, so a tool the game does not register is refused before the catalogue is read.
Result<json::Value, ToolOpenError> CatalogueToolsState::with_game_entry(
    const ToolCallStep& step, std::string_view tool_id, const std::optional<std::string>& view, ToolEntryUse use,
    const std::function<Result<json::Value, ToolOpenError>(std::string_view, const content_rules::ToolEntry&,
                                                           const ToolStageCall&)>& stage) const {
  return step.guarded([&](const BlockMount& mount) -> Result<json::Value, ToolOpenError> {
    if (!mount.signed_release) return fail(tools_refusal(C::unavailable, "no current signed tool declarations"));
    auto minimum =
        check_tool_open_registration(mount.game_key, mount.signed_release->game.description, tool_id, view);
    if (!minimum) return fail(minimum.error());
    auto catalogue = accepted_catalogue();
    if (!catalogue) return fail(catalogue.error());
    auto entry = find_accepted_tool_entry(*catalogue, tool_id, mount.game_key);
    if (!entry) return fail(entry.error());
    // A state read skips this check, so the page can still learn the state of an entry that may
    // not be opened or installed.
    if (use == ToolEntryUse::operation) RIDOD_TRY_VOID(check_tool_entry_usable(**entry, view));
    return stage(mount.game_key, **entry, ToolStageCall{std::move(*minimum), step.context.online});
  });
}

Result<void, ToolOpenError> CatalogueToolsState::preparation_gate(const ToolCallStep& step,
                                                                  ToolPreparationNeeds needs) const {
  std::optional<bool> accepted = false;
  if (needs == ToolPreparationNeeds::sign_in_and_agreement) {
    // Read before step.prepare and passed on as a fixed answer, so the agreement lookup does not
    // run within the guard. None is answered as unavailable, false later as not_logged_in.
    // external_.stages must be set whenever sign-in and agreement are needed.
    accepted = external_.stages->agreement_accepted();
    if (!accepted) return fail(tools_refusal(C::unavailable, "Lanternhall home unavailable"));
  }
  return step.prepare(needs, [&] { return *accepted; });
}

// Each guarded pass below looks the page, its permit, the sign-in and the
// catalogue entry up again, so a page gone, re-permitted or signed out
// while the installer ran gets no further; nothing is held across a wait.
Result<json::Value, ToolOpenError> CatalogueToolsState::staged_install(const ToolCallStep& step,
                                                                       const ToolTarget& target,
                                                                       ToolInstallMode mode) {
  ToolStages& stages = *external_.stages;
  std::optional<ToolInstallPlan> plan;
  // The first pass only plans. The guard carries JSON, so the plan leaves through the captured
  // variable; it is set whenever the pass succeeds, because admit_tool_call succeeds only with the
  // stage's own answer.
  RIDOD_TRY_VOID(with_entry(step, target.tool_id, std::nullopt, ToolEntryUse::operation,
                            [&](const content_rules::ToolEntry& entry,
                                const ToolStageCall& call) -> Result<json::Value, ToolOpenError> {
                              plan = RIDOD_TRY(stages.prepare_install(entry, mode, call));
                              return json::Value();
                            }));
  json::Object answer;
  // An installation that already serves is answered before a slot is taken and before sign-in and
  // agreement are asked for, so a signed-out user can get this answer.
  if (plan->serves) {
    std::optional<std::string> printed;
    if (plan->installed_version) printed = printed_version(*plan->installed_version);
    answer.insert_or_assign("installedVersion", version_or_null(printed));
    answer.insert_or_assign("changed", json::Value(false));
    return json::Value(std::move(answer));
  }
  // Held until this request answers, on every path.
  auto slot = RIDOD_TRY(stages.take_slot(plan->snapshot));
  // Sign-in and agreement come before the confirming pass, which gets the plan and the slot
  // together with a freshly looked-up entry, since the catalogue or the page may have changed
  // after the plan was made.
  RIDOD_TRY_VOID(preparation_gate(step, ToolPreparationNeeds::sign_in_and_agreement));
  RIDOD_TRY_VOID(with_entry(step, target.tool_id, std::nullopt, ToolEntryUse::operation,
                            [&](const content_rules::ToolEntry& entry,
                                const ToolStageCall& call) -> Result<json::Value, ToolOpenError> {
                              RIDOD_TRY_VOID(stages.confirm_install(*slot, entry, *plan, mode, call));
                              return json::Value();
                            }));
  // Runs outside the guard, since it may take long and the guard holds the mount lock and the
  // sign-in.
  auto ran = stages.run_install(*slot);
  if (!ran) return fail(ran.error().error);
  std::string installed;
  // The install has already run when this pass refuses, so a page that has gone gets an error
  // although the tool may be installed. The reported version comes from verify_install, not from
  // the plan.
  RIDOD_TRY_VOID(with_entry(step, target.tool_id, std::nullopt, ToolEntryUse::operation,
                            [&](const content_rules::ToolEntry& entry,
                                const ToolStageCall& call) -> Result<json::Value, ToolOpenError> {
                              installed = RIDOD_TRY(stages.verify_install(entry, call));
                              return json::Value();
                            }));
  answer.insert_or_assign("installedVersion", json::Value(installed));
  answer.insert_or_assign("changed", json::Value(true));
  return json::Value(std::move(answer));
}

Result<ToolOpenOutcome, ToolOpenError> CatalogueToolsState::staged_open(const ToolCallStep& step,
                                                                        const ToolOpenRequest& request) {
  ToolStages& stages = *external_.stages;
  std::optional<BegunToolOpen> open;
  RIDOD_TRY_VOID(with_game_entry(step, request.tool_id, request.view, ToolEntryUse::operation,
                                 [&](std::string_view game_key, const content_rules::ToolEntry& entry,
                                     const ToolStageCall& call) -> Result<json::Value, ToolOpenError> {
                                   open = RIDOD_TRY(stages.begin_open(game_key, entry, call));
                                   return json::Value();
                                 }));
  const bool prepares = open->plan == ToolOpenPlan::install || open->plan == ToolOpenPlan::update;
  RIDOD_TRY_VOID(preparation_gate(step, prepares ? ToolPreparationNeeds::sign_in_and_agreement
                                                 : ToolPreparationNeeds::nothing));
  if (prepares) {
    RIDOD_TRY_VOID(with_entry(step, request.tool_id, request.view, ToolEntryUse::operation,
                              [&](const content_rules::ToolEntry& entry,
                                  const ToolStageCall& call) -> Result<json::Value, ToolOpenError> {
                                RIDOD_TRY_VOID(stages.confirm_open_install(*open, entry, call));
                                return json::Value();
                              }));
    auto ran = stages.run_install(*open->slot);
    if (!ran) {
      if (ran.error().in_download) {
        // The page's view of the network, read again under the guard.
        bool online = true;
        RIDOD_TRY_VOID(step.guarded([&](const BlockMount&) -> Result<json::Value, ToolOpenError> {
          online = step.context.online;
          return json::Value();
        }));
        if (!online) return fail(tools_refusal(C::offline, "connection lost during tool preparation"));
      }
      return fail(ran.error().error);
    }
  } else if (open->plan == ToolOpenPlan::join) {
    // A join waits on the slot outside the guard and, like a plain launch, has not asked for
    // sign-in or agreement.
    RIDOD_TRY_VOID(stages.wait_joined_install(*open->slot));
  }
  // The entry is looked up once more after any wait, so launch gets current data and the minimum
  // version for the requested view; `prepares` tells it whether this call ran an install.
  RIDOD_TRY_VOID(with_entry(step, request.tool_id, request.view, ToolEntryUse::operation,
                            [&](const content_rules::ToolEntry& entry,
                                const ToolStageCall& call) -> Result<json::Value, ToolOpenError> {
                              RIDOD_TRY_VOID(stages.launch(*open->slot, entry, request.view, prepares, call));
                              return json::Value();
                            }));
  return stages.watch(*open->slot);
}

Result<json::Value, ToolOpenError> CatalogueToolsState::read_tool_state(const ToolCallStep& step,
                                                                        const ToolTarget& target) {
  if (!is_valid_tool_id(target.tool_id)) return fail(tools_refusal(C::invalid_params, "invalid tool ID"));
  return with_entry(step, target.tool_id, std::nullopt, ToolEntryUse::state_read,
                    [this](const content_rules::ToolEntry& entry,
                           const ToolStageCall&) -> Result<json::Value, ToolOpenError> {
                      if (external_.state) return external_.state(entry);
                      return unknown_installation_view(entry);
                    });
}

Result<json::Value, ToolOpenError> CatalogueToolsState::install_or_update_tool(const ToolCallStep& step,
                                                                               const ToolTarget& target,
                                                                               ToolInstallMode mode) {
  if (!is_valid_tool_id(target.tool_id)) return fail(tools_refusal(C::invalid_params, "invalid tool ID"));
  // The stages take precedence over external_.install. Without them the whole install callback
  // runs inside a single guarded pass, under the mount lock, and must not wait.
  if (external_.stages) return staged_install(step, target, mode);
  return with_entry(step, target.tool_id, std::nullopt, ToolEntryUse::operation,
                    [this, mode](const content_rules::ToolEntry& entry,
                                 const ToolStageCall& call) -> Result<json::Value, ToolOpenError> {
                      if (external_.install) return external_.install(entry, mode, call);
                      return fail(preparation_unavailable());
                    });
}

Result<ToolOpenOutcome, ToolOpenError> CatalogueToolsState::open_tool(const ToolCallStep& step,
                                                                      const ToolOpenRequest& request) {
  if (external_.stages) return staged_open(step, request);
  std::optional<ToolOpenOutcome> outcome;
  auto decided = with_entry(step, request.tool_id, request.view, ToolEntryUse::operation,
                            [this, &request, &outcome](const content_rules::ToolEntry& entry,
                                                       const ToolStageCall& call) -> Result<json::Value, ToolOpenError> {
                              if (!external_.open) return fail(preparation_unavailable());
                              auto opened = external_.open(entry, request.view, call);
                              if (!opened) return fail(opened.error());
                              // The guard can only return JSON, so the outcome leaves through the
                              // captured variable and the null value returned below is ignored.
                              outcome = *opened;
                              return json::Value();
                            });
  if (!decided) return fail(decided.error());
  if (!outcome) return fail(preparation_unavailable());
  return *outcome;
}

}  // namespace ridod::blocks
