#include "program/managed/managed_library_hooks.hpp"

#include "blocks/download/staging.hpp"
#include "blocks/game/managed_launch.hpp"
#include "blocks/managed/library/artifact_library.hpp"
#include "blocks/managed/library/planner.hpp"
#include "blocks/managed/library/proven_library_item.hpp"
#include "blocks/permit/preview.hpp"
#include "commands/block_manifest/library_proof.hpp"
#include "commands/game_runtime/api/build_gate.hpp"
#include "commands/launch/compatibility.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/codec.hpp"
#include "core/json/writer.hpp"
#include "core/zip/byte_io.hpp"
#include "discovery/finders.hpp"
#include "discovery/folder_recognition.hpp"
#include "discovery/path_helpers.hpp"
#include "games/slots/gta6_slots.hpp"
#include "platform/system.hpp"

namespace ridod::managed {

namespace {

using Release = std::shared_ptr<const block_manifest::LoadedBlockRelease>;
using AppSource = std::function<std::shared_ptr<const blocks::BlockApp>()>;

Result<Release, TaskError> mounted_release(const AppSource& source, const std::string& game_key) {
  const auto app = source ? source() : nullptr;
  if (!app || !app->preview) return fail(TaskError::unavailable);
  auto packages = app->preview->mounted_packages.lock();
  if (!packages) return fail(TaskError::unavailable);
  const auto found = (*packages)->find(game_key);
  if (found == (*packages)->end() || !found->second) return fail(TaskError::unavailable);
  return found->second;
}

std::optional<ArtifactLibrary> library_of(const block_manifest::LoadedBlockRelease& release, std::string_view game_key) {
  if (!release.library) return std::nullopt;
  return build_artifact_library(game_key, release.library->items, release.game.description.artifacts);
}

// The verified download of a library item's artifact, handed out by the
// staging store to the plan's caller while its permit admits it: opened,
// verified through the open handle and found again as the same file. The
// plan keeps that handle, so the engine reads the very file that was
// verified even if another is put at its path later.
LocateLibraryArtifact store_locator(std::filesystem::path staging_root, std::string game_key, PlanCaller caller) {
  return [staging_root = std::move(staging_root), game_key = std::move(game_key),
          caller = std::move(caller)](const LibraryItem& item) -> Result<std::optional<LocatedArchive>, TaskError> {
    std::optional<std::filesystem::path> path;
    const blocks::LocateVerifiedArtifact locate = [&]() -> Result<std::optional<std::filesystem::path>, TaskError> {
      auto found = blocks::find_verified_artifact_file(staging_root, game_key, item.artifact);
      if (!found) return fail(TaskError::failed);
      path = *found;
      return std::move(*found);
    };
    const blocks::ArtifactKey request{game_key, item.artifact.artifactId, item.artifact.version, item.artifact.sha256};
    const auto strictness = caller.permit == PlanPermit::permitted ? blocks::PermitStrictness::mounted_and_permitted
                                                                   : blocks::PermitStrictness::mounted;
    auto opened = blocks::open_verified_artifact_for_managed(
        blocks::HandOutCaller{caller.caller, caller.caller.binding.scope.game}, strictness, request,
        item.artifact.size, locate);
    if (!opened) return fail(opened.error());
    if (!*opened || !path) return std::optional<LocatedArchive>();
    auto source = zip::file_source(std::move((*opened)->file));
    if (!source) return fail(TaskError::failed);
    return std::optional<LocatedArchive>(LocatedArchive{std::move(*path), HeldArchive{std::move(*source)}});
  };
}

// The game's executable below the checked install root, as the version
// names it: GTA6's fixed program; otherwise the version's launch entry, or,
// for a version started the way its finder reports, the first of the
// executables its find rules list (each rule's own, then its list) that is
// a file below the root. None when nothing names one that is there.
std::optional<std::filesystem::path> game_executable(std::string_view game_key,
                                                     const content_rules::GameVersion& version,
                                                     const std::filesystem::path& root) {
  if (game_key == "gta6") return root / std::string(blocks::game::gta6_game_program);
  if (const auto* executable = std::get_if<content_rules::LaunchExecutable>(&version.launch.form)) {
    if (!executable->entry.empty()) return root / executable->entry;
    return std::nullopt;
  }
  if (!version.launch.is_finder()) return std::nullopt;
  for (const auto& rule : version.findRules.rules) {
    std::vector<std::string_view> candidates;
    if (rule.exe_rel) candidates.emplace_back(*rule.exe_rel);
    candidates.insert(candidates.end(), rule.exe_rels.begin(), rule.exe_rels.end());
    for (const auto candidate : candidates) {
      auto program = discovery::join_rule_path(root, candidate);
      if (discovery::is_existing_file(program)) return program;
    }
  }
  return std::nullopt;
}

// Where the install's managed files and data lie: the layout's root, and
// for a vantle slot its runtime folder and that runtime's data folder.
std::vector<std::string> layout_data_paths(const Layout& layout) {
  std::vector<std::string> out{layout.root};
  if (const auto* gta6 = layout.gta6()) {
    const auto root = std::filesystem::path(layout.root);
    out.push_back((root / gta6->slot).generic_string());
    if (gta6->data_root) out.push_back((root / *gta6->data_root).generic_string());
  }
  return out;
}

// The slot a GTA6 install's runtime is bound to, named by the install's id;
// none for another game or an id that cannot name a slot.
std::optional<std::string> declared_slot_id(const ManagedInstallContext& context) {
  if (context.layout.gta6() == nullptr || !games::is_slot_id(context.scope.install_id)) return std::nullopt;
  return context.scope.install_id;
}

// The executable's evidence in the form its version identifies it by; none
// when it cannot be read.
std::optional<launch::LaunchEvidence> executable_evidence(const content_rules::GameVersion& version,
                                                          const std::filesystem::path& program) {
  if (version.executableIdentity == content_rules::ExecutableIdentity::sha256) {
    auto digest = blocks::game::sha256_of_runtime_program(program);
    if (!digest) return std::nullopt;
    return launch::LaunchEvidence(launch::Sha256Evidence{std::move(*digest)});
  }
  auto stamp = blocks::game::read_game_program_stamp(program);
  if (!stamp) return std::nullopt;
  return launch::LaunchEvidence(*stamp);
}

// The digest of what is about to be installed: [selection, items], the
// items as {itemId, version, artifact}.
Result<std::string, TaskError> selection_and_items_digest(const CompatibilityQuestion& question) {
  json::Writer w(json::Style::compact);
  w.begin_array();
  w.begin_object();
  for (const auto& [id, selection] : question.selection) {
    w.key(id);
    json::write(w, selection);
  }
  w.end_object();
  w.begin_array();
  for (const auto& item : question.items) {
    w.begin_object();
    w.key("itemId");
    w.string(item.item_id);
    w.key("version");
    w.string(item.version);
    w.key("artifact");
    json::write(w, item.artifact);
    w.end_object();
  }
  w.end_array();
  w.end_array();
  auto text = std::move(w).finish();
  if (!text) return fail(TaskError::failed);
  return crypto::sha256_hex(*text);
}

std::vector<ManagedPlanIssue> plan_issues_of(const std::vector<launch::KindItems>& found) {
  std::vector<ManagedPlanIssue> out;
  for (const auto& entry : found) {
    out.push_back(ManagedPlanIssue{entry.kind, std::set<std::string>(entry.item_ids.begin(), entry.item_ids.end())});
  }
  return out;
}

// The compatibility declaration of an install as the mounted release
// tells it: the game description in force, the installation as its version
// recognises it (a root its folder rule refuses has no executable facts,
// so the installation is unknown), the game's build where Steam records it,
// the track's full install, and each planned item with the builds the
// signed library declares it for.
DeclareCompatibility release_declaration(Release release, std::optional<ArtifactLibrary> library) {
  return [release = std::move(release), library = std::move(library)](
             const ManagedInstallContext& context,
             const CompatibilityQuestion& question) -> Result<CompatibilityAnswer, TaskError> {
    const auto& description = release->game.description;
    if (description.versions.empty()) return fail(TaskError::unavailable);
    const content_rules::GameVersion* version = nullptr;
    std::optional<std::string> checked_root;
    for (const auto& candidate : description.versions) {
      if (auto root = discovery::resolve_folder_by_rule(context.scope.root, candidate.folder)) {
        version = &candidate;
        checked_root = std::move(root);
        break;
      }
    }
    if (version == nullptr) {
      version = &description.versions.front();
      for (const auto& candidate : description.versions) {
        if (description.defaultVersionId && candidate.versionId == *description.defaultVersionId) version = &candidate;
      }
    }
    const std::string& game_key = context.scope.game;

    launch::CompatibilityDeclaration declaration;
    declaration.intent = launch::LaunchIntent::install;
    declaration.game_key = game_key;
    declaration.declaration_sha256 = release->release.game.sha256;
    declaration.build_check = version->buildCheck == content_rules::BuildCheck::verify ? launch::BuildCheck::verify
                                                                                         : launch::BuildCheck::disabled;
    declaration.preflight_sha256 = RIDOD_TRY(selection_and_items_digest(question));
    if (checked_root) {
      const auto program = game_executable(game_key, *version, *checked_root);
      auto evidence = program ? executable_evidence(*version, *program) : std::nullopt;
      if (evidence) {
        launch::InstallBuildRef installation;
        installation.install_id = context.scope.install_id;
        installation.version_id = version->versionId;
        if (question.track_install) {
          const auto* gta6 = context.layout.gta6();
          installation.installed =
              launch::RuntimeChannelRef{gta6 != nullptr ? gta6->track : question.track_install->artifact_id,
                                        question.track_install->version, question.track_install->artifact_id,
                                        question.track_install->sha256};
        }
        if (game_key == "pbz") {
          if (auto manifest = discovery::read_steam_app_manifest_for_install(game_key, *checked_root)) {
            installation.build_id = runtime_api::read_steam_build_id(*manifest);
          }
        }
        installation.executable = std::move(*evidence);
        declaration.installation = std::move(installation);
      }
    }
    // The items are vouched for by the signed library that declares their
    // builds.
    const std::string evidence = crypto::sha256_hex(release->library_text.value_or(std::string()));
    for (const auto& item : question.items) {
      launch::RuntimeVersionEvidence entry;
      entry.version = item.version;
      entry.artifact_sha256 = item.artifact.sha256;
      entry.evidence_sha256 = evidence;
      if (library) {
        if (const auto found = library->items.find(item.item_id); found != library->items.end()) {
          const auto& builds = found->second.declaration;
          entry.verified_builds.insert(builds.builds.begin(), builds.builds.end());
          entry.incompatible_builds.insert(builds.incompatible_builds.begin(), builds.incompatible_builds.end());
        }
      }
      declaration.items.insert_or_assign(item.item_id, std::move(entry));
    }
    const ManagedDeclarationRecord record{std::move(declaration), layout_data_paths(context.layout),
                                          declared_slot_id(context)};
    const auto result = launch::evaluate_compatibility_declaration(record.declaration);
    return CompatibilityAnswer{plan_issues_of(result.warnings), plan_issues_of(result.blockers),
                               RIDOD_TRY(write_managed_declaration_record(record))};
  };
}

// The proof of the release's signed library as its retained copies keep
// it: the document and signature as verified, under the key and sequence
// the release names; empty without a library.
std::string library_proof_of(const block_manifest::LoadedBlockRelease& release) {
  if (!release.library_text || !release.library_signature || !release.release.mod_library) return {};
  return block_manifest::write_library_proof(block_manifest::LibraryProof{
      block_manifest::ChannelField{release.channel}, release.release.mod_library->key_id,
      release.release.mod_library->seq, *release.library_text, *release.library_signature});
}

// A retained copy's library proof, judged against the block list the app
// has accepted (read afresh from disk) at the local clock.
ResolveProvenItem proven_item_resolver(const AppSource& source, Release release, std::optional<ArtifactLibrary> library,
                                       std::string game_key) {
  return [source, release = std::move(release), library = std::move(library), game_key = std::move(game_key)](
             const std::string& item_id, const Artifact& expected,
             std::string_view proof) -> Result<std::optional<LibraryInstallView>, TaskError> {
    const auto app = source ? source() : nullptr;
    const ProofAuthority authority{app ? app->block_list.get() : nullptr,
                                   std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::wall_now())};
    return resolve_proven_library_item(game_key, ProofBlock{library, release->game.description.artifacts}, item_id,
                                       expected, proof, authority);
  };
}

}  // namespace

Result<std::string, TaskError> write_managed_declaration_record(const ManagedDeclarationRecord& record) {
  json::Writer w(json::Style::compact);
  w.begin_object();
  w.key("declaration");
  w.raw(launch::write_compatibility_declaration(record.declaration));
  w.key("data_paths");
  w.begin_array();
  for (const auto& path : record.data_paths) w.string(path);
  w.end_array();
  if (record.slot_id) {
    w.key("slot_id");
    w.string(*record.slot_id);
  }
  w.end_object();
  auto text = std::move(w).finish();
  if (!text) return fail(TaskError::failed);
  return std::move(*text);
}

void install_managed_library_hooks(ManagedServiceHooks& hooks, AppSource app, const std::filesystem::path& data_folder) {
  const auto staging_root = data_folder / std::string(blocks::staging_folder_name);
  hooks.plan = [app, staging_root](const ManagedInstallContext& context, const transfer::Request& request,
                                   const PlanCaller& caller) -> Result<ManagedPlan, TaskError> {
    auto release = mounted_release(app, context.scope.game);
    if (!release) return fail(release.error());
    const auto library = library_of(**release, context.scope.game);
    // A GTA6 release's runtime builds install the runtime the mods need.
    const auto runtimes = context.layout.gta6() != nullptr
                              ? collect_runtime_components((*release)->game.description.artifacts)
                              : RuntimeComponents{};
    auto plan = plan_managed_operation(context, request, library,
                                       store_locator(staging_root, context.scope.game, caller), runtimes,
                                       release_declaration(*release, library));
    if (plan) plan->library_proof = library_proof_of(**release);
    return plan;
  };
  hooks.plan_toggle = [app, staging_root](const ManagedInstallContext& context, const std::string& item_id,
                                          transfer::Intent intent, const PlanCaller& caller) -> Result<ManagedPlan, TaskError> {
    auto release = mounted_release(app, context.scope.game);
    if (!release) return fail(release.error());
    const auto library = library_of(**release, context.scope.game);
    const auto runtimes = context.layout.gta6() != nullptr
                              ? collect_runtime_components((*release)->game.description.artifacts)
                              : RuntimeComponents{};
    auto plan = plan_managed_item_toggle(context, item_id, intent, library,
                                         store_locator(staging_root, context.scope.game, caller),
                                         proven_item_resolver(app, *release, library, context.scope.game), runtimes);
    if (plan) plan->library_proof = library_proof_of(**release);
    return plan;
  };
  hooks.library_view = [app](const payload::Scope& scope,
                             const std::optional<ManagedInstallContext>& context) -> Result<json::Value, TaskError> {
    auto release = mounted_release(app, scope.game);
    if (!release) return fail(release.error());
    if (!(*release)->library) return fail(TaskError::unavailable);
    std::map<std::string, InstalledLibraryItem> installed;
    if (context) {
      auto state = load_managed_install_state(*context);
      if (!state) return fail(engine_error_to_task_error(state.error()));
      installed = installed_library_items(*state);
    }
    return build_library_view(scope.game, *(*release)->library, (*release)->game.description.artifacts, installed);
  };
}

std::function<RuntimeComponents(const std::string& game_key)> offered_runtime_components(AppSource app) {
  return [app = std::move(app)](const std::string& game_key) {
    auto release = mounted_release(app, game_key);
    if (!release) return RuntimeComponents{};
    return collect_runtime_components((*release)->game.description.artifacts);
  };
}

}  // namespace ridod::managed
