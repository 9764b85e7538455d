/*
 * Gathers what is recorded about an installation's runtime and hands it to the launch checks as
 * plain values. For the build check it makes a set of callbacks that share one lazily loaded
 * profile, so that the build list, the file list, the status and the marker comparison all refer
 * to the same package. For a slot's channel it compares the recorded runtime folder with the
 * slot's own before it reads facts from disk. Anything that cannot be read becomes an empty
 * optional, or false for the marker.
 */
#include "program/game/managed_runtime_facts.hpp"

#include "blocks/configuration/config_install_records.hpp"
#include "blocks/game/vantle_plan.hpp"
#include "commands/game_runtime/api/build_gate.hpp"
#include "commands/game_runtime/api/ensure.hpp"
#include "commands/game_runtime/api/status.hpp"
#include "commands/game_runtime/engine/folder_probes.hpp"
#include "commands/game_runtime/engine/marker.hpp"
#include "discovery/finders.hpp"

namespace ridod::program {
namespace {

constexpr std::string_view runtime_facts_game = "pbz";

// A profile path below its base folder, split at its last "/".
launch::RuntimeFile runtime_facts_file_of(std::string_view base, std::string_view path) {
  const std::string joined = runtime_engine::under_base(base, path);
  // `a/b/c.dll` gives folder `a/b` and name `c.dll`; a joined path without a slash gives an empty
  // folder and the whole text as the name.
  const auto slash = joined.rfind('/');
  if (slash == std::string::npos) return launch::RuntimeFile{std::string(), joined};
  return launch::RuntimeFile{joined.substr(0, slash), joined.substr(slash + 1)};
}

std::optional<content_rules::RuntimeProfile> runtime_facts_profile(const RuntimeServicesSource& source) {
  // The source is asked at each lookup, so services set up later are found then; an empty source
  // counts as no services.
  const auto services = source ? source() : nullptr;
  if (!services || !services->runtime_profiles) return std::nullopt;
  auto profile = runtime_api::find_runtime_package_for_game(*services, runtime_facts_game);
  if (!profile) return std::nullopt;
  return std::move(*profile);
}

// A status that names no block reason carries a detail no rule reads.
constexpr std::uint8_t runtime_facts_no_detail = 0xFF;

}  // namespace

launch::PbzRuntimeFacts program_pbz_runtime_facts(RuntimeServicesSource source) {
  // One profile for the whole check: the package the walk looks at is the
  // one whose builds were compared and whose status was read.
  auto profile = std::make_shared<std::optional<content_rules::RuntimeProfile>>();
  // Kept apart from the profile so that a lookup that found nothing is remembered too and not
  // repeated. Neither value is locked, so the callbacks of one facts object must not run at the
  // same time.
  auto loaded = std::make_shared<bool>(false);
  auto profile_of = [source, profile, loaded]() -> const std::optional<content_rules::RuntimeProfile>& {
    if (!*loaded) {
      *profile = runtime_facts_profile(source);
      *loaded = true;
    }
    return *profile;
  };
  launch::PbzRuntimeFacts facts;
  facts.read_build_id = [](std::string_view root) -> std::optional<std::string> {
    auto manifest = discovery::read_steam_app_manifest_for_install(runtime_facts_game, root);
    if (!manifest) return std::nullopt;
    return runtime_api::read_steam_build_id(*manifest);
  };
  facts.find_package = [profile_of]() -> std::optional<launch::PbzRuntimePackage> {
    const auto& found = profile_of();
    if (!found) return std::nullopt;
    // `builds` is set before the loop, so a profile that lists no builds gives an empty list,
    // which differs from an unset one.
    launch::PbzRuntimePackage package;
    package.builds.emplace();
    for (const auto& build : found->builds) package.builds->push_back(build.steam_build_id);
    for (const auto& file : found->files) package.files.push_back(runtime_facts_file_of(found->base, file.path));
    // The gate's file is reported apart from the profile's files, and stays unset when the profile
    // has no gate.
    if (found->gate) package.extra_file = runtime_facts_file_of(found->base, found->gate->path);
    return package;
  };
  facts.runtime_status = [source, profile_of](std::string_view root,
                                               std::string_view) -> std::optional<launch::PbzRuntimeStatus> {
    const auto& found = profile_of();
    // The services are fetched again while the profile stays the remembered one; if either is
    // lacking, the status is unknown.
    const auto services = source ? source() : nullptr;
    if (!found || !services) return std::nullopt;
    auto status = runtime_api::get_game_runtime_status(*services, runtime_facts_game, root, *found);
    if (!status) return std::nullopt;
    // State and reason cross as bare numbers, so the check reading them depends on the numeric
    // order of both enums. A status without a reason carries 255.
    return launch::PbzRuntimeStatus{
        static_cast<std::uint8_t>(status->state),
        status->detail.reason ? static_cast<std::uint8_t>(*status->detail.reason) : runtime_facts_no_detail};
  };
  facts.record_names_package = [profile_of](std::string_view root) {
    const auto& found = profile_of();
    if (!found) return false;
    auto marker = runtime_engine::read_runtime_marker(std::filesystem::path(root), found->base);
    // The first test covers a marker that could not be read, the second a read that found none.
    if (!marker || !*marker) return false;
    // Id and version must both match and the marker must say the runtime is owned: the same id at
    // version 1.2 against a profile at 1.3 gives false.
    return (*marker)->id == found->id && (*marker)->version == found->version && (*marker)->owned_runtime;
  };
  return facts;
}

std::function<launch::PbzBuildCheck(const std::optional<std::string>& root)> program_pbz_build_check(
    RuntimeServicesSource source) {
  // Fresh facts are made for every check, so the remembered profile lasts for one check and the
  // next one looks it up again.
  return [source = std::move(source)](const std::optional<std::string>& root) {
    return launch::check_pbz_build(program_pbz_runtime_facts(source), root);
  };
}

std::optional<launch::ChannelRecord> recorded_runtime_channel(const std::filesystem::path& data_folder,
                                                              std::string_view install_id,
                                                              const std::filesystem::path& slot) {
  const auto recorded = blocks::config::read_recorded_managed_install(data_folder, install_id);
  if (!recorded) return std::nullopt;
  const auto runtime_root = slot / "Vantle";
  // The comparison works on the text of the paths: `/s/x/../Vantle` equals `/s/Vantle`, but a
  // symbolic link to the same folder does not match.
  if (recorded->runtime_root.lexically_normal() != runtime_root.lexically_normal()) return std::nullopt;
  const auto facts = blocks::game::read_vantle_runtime_facts(runtime_root, false);
  // Only the missing DLSS files come from the folder itself; version, id and both hashes are taken
  // from the record.
  return launch::ChannelRecord{std::string(blocks::config::runtime_track), facts.dlss_files_missing,
                               recorded->artifact_version,  recorded->artifact_id,
                               recorded->artifact_sha256,   recorded->runtime_sha256};
}

}  // namespace ridod::program
