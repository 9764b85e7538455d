/*
 * Answers which installation a page's request means, and packs that answer for the logs and cache
 * blocks as sets of callable lookups. A request is first tied to the mounted page: its
 * description, digest and generation are read together, then the installation that page shows is
 * tried, then a new search over the description's installs. cache_neighbours_from is built on
 * page_install_lookups, so both blocks resolve an identifier by the same path, and adds checks
 * over the process list. The program_ functions at the end supply the sources, reaching the shared
 * command states through weak pointers.
 */
#include "program/signed_content/logs_install_lookups.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "blocks/cache/cache_scope.hpp"
#include "blocks/configuration/config_install_records.hpp"
#include "blocks/game/builtin_description.hpp"
#include "blocks/game/game_host.hpp"
#include "content_rules/game_description/description_validation.hpp"
#include "core/crypto/sha256.hpp"
#include "blocks/permit/preview.hpp"
#include "platform/process_list.hpp"
#include "program/signed_content/program_install_lookups.hpp"
#include "program/signed_content/signed_commands.hpp"

namespace ridod::program {
namespace {

using blocks::logs::InstalledGame;
using payload::TaskError;

// The three values come from one mount and belong together: digest is that of the description, and
// generation is what shown_installation is asked with, so a page mounted in between is not mixed
// with them.
struct PageDescription {
  std::shared_ptr<const content_rules::GameDescription> description;
  std::string digest;
  std::uint32_t generation = 0;  // the mount's
};

// The description of the page mounted now, when that page is of the game.
Result<PageDescription, TaskError> mounted_page_description(const blocks::BlockApp& app, std::string_view game_key) {
  if (!app.preview) return fail(TaskError::unavailable);
  std::shared_ptr<const block_manifest::LoadedBlockRelease> release;
  std::uint32_t generation = 0;
  {
    // The lock covers just the copying of the release pointer and the generation, so both are of
    // one mount. Parsing the built-in description further down runs without it.
    auto locked = app.preview->mount.lock();
    if (!locked) return fail(TaskError::failed);
    const auto& mount = **locked;
    if (!mount || mount->game_key != game_key) return fail(TaskError::unavailable);
    release = mount->signed_release;
    generation = mount->generation;
  }
  if (release) {
    // The pointer shares ownership with the whole release while pointing at the description inside
    // it. The release therefore stays in memory as long as an InstalledGame refers to its
    // description, even after the page is unmounted.
    return PageDescription{
        std::shared_ptr<const content_rules::GameDescription>(release, &release->game.description),
        release->release.game.sha256, generation};
  }
  // A page mounted without a signed release is the built-in GTA6 page.
  if (game_key != "gta6") return fail(TaskError::unavailable);
  const auto text = blocks::game::builtin_gta6_game_description();
  auto parsed = content_rules::parse_and_validate_game_description(text);
  if (!parsed) return fail(TaskError::unavailable);
  return PageDescription{std::make_shared<const content_rules::GameDescription>(std::move(*parsed)),
                         crypto::sha256_hex(text), generation};
}

bool same_name(std::string_view a, std::string_view b) {
  // The length test comes first because std::equal reads as many characters from b as a has. Just
  // A to Z are folded, so "Vantle.EXE" equals "vantle.exe", while bytes outside ASCII must match
  // exactly.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The path's text for a comparison: lexically normal, "/" separated.
std::string comparable(const std::filesystem::path& path) { return path.lexically_normal().generic_string(); }

bool is_inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
  std::string root = comparable(folder);
  // The closing slash keeps sibling folders apart: with folder /games/a, /games/a/bin/x.exe is
  // inside and /games/ab/x.exe is not. The folder itself, written without a slash at its end, does
  // not count as inside.
  if (!root.ends_with('/')) root += '/';
  return comparable(path).starts_with(root);
}

}  // namespace

blocks::CacheNeighbours cache_neighbours_from(PageInstallSources sources) {
  blocks::CacheNeighbours neighbours;
  // Copied before sources is moved into page_install_lookups on the next line; find_managed_slot
  // needs it afterwards.
  const auto data_folder = sources.data_folder;
  auto lookups = page_install_lookups(std::move(sources));
  neighbours.find_page_install = [find = lookups.find_install](const payload::Scope& page)
      -> Result<blocks::PageInstall, TaskError> {
    auto installed = RIDOD_TRY(find(page));
    blocks::PageInstall install{installed.install_key, installed.game_root, {}};
    for (const auto& version : installed.description->versions) {
      // A version id the description does not list leaves process_names empty, and the install is
      // still returned.
      if (version.versionId == installed.version_id) install.process_names = version.processNames;
    }
    return install;
  };
  neighbours.find_managed_slot = [data_folder](std::string_view install_key)
      -> Result<blocks::ManagedSlotLookup, TaskError> {
    const auto facts = blocks::config::read_recorded_managed_install(data_folder, install_key);
    // No record is a regular answer with an empty root, not an error, so the caller can tell it
    // from a failed lookup.
    if (!facts) return blocks::ManagedSlotLookup{true, false, std::nullopt};
    return blocks::ManagedSlotLookup{true, true, facts->runtime_root};
  };
  neighbours.is_game_runtime_running = [](const std::filesystem::path& runtime_bin) -> Result<bool, TaskError> {
    auto processes = platform::snapshot_running_processes();
    if (!processes) return fail(TaskError::failed);
    return std::any_of(processes->begin(), processes->end(), [&](const platform::RunningProcess& p) {
      // The image must lie directly in runtime_bin: for /r/bin, /r/bin/vantle.exe counts and
      // /r/bin/sub/vantle.exe does not. A process whose image path is not known is passed over,
      // since the name alone does not tell which runtime it belongs to.
      return p.image && same_name(p.name, "vantle.exe") && comparable(p.image->parent_path()) == comparable(runtime_bin);
    });
  };
  // The install key is ignored; what decides is whether some process image lies anywhere below
  // game_root, whatever the program is called.
  neighbours.check_game_not_running = [](std::string_view, const std::filesystem::path& game_root)
      -> Result<void, TaskError> {
    auto processes = platform::snapshot_running_processes();
    if (!processes) return fail(TaskError::busy);
    const bool running = std::any_of(processes->begin(), processes->end(), [&](const platform::RunningProcess& p) {
      return p.image && is_inside(game_root, *p.image);
    });
    if (running) return fail(TaskError::busy);
    return ok;
  };
  neighbours.list_running_processes_by_name =
      [](const std::vector<std::string>& names) -> Result<std::vector<std::uint32_t>, TaskError> {
    auto processes = platform::snapshot_running_processes();
    if (!processes) return fail(TaskError::failed);
    std::vector<std::uint32_t> pids;
    for (const auto& p : *processes) {
      // Matches by name alone, without regard to the folder, so a process of the same name from
      // another place is listed too. An empty list of names gives no ids.
      if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return same_name(n, p.name); })) {
        pids.push_back(p.pid);
      }
    }
    return pids;
  };
  return neighbours;
}

blocks::logs::LogInstallLookups page_install_lookups(PageInstallSources sources) {
  blocks::logs::LogInstallLookups lookups;
  lookups.data_folder = sources.data_folder;
  lookups.local_app_data = sources.local_app_data;
  lookups.find_install = [app_of = sources.block_app, finder = sources.find_installs,
                          shown = sources.shown_installation](const payload::Scope& scope) -> Result<InstalledGame, TaskError> {
    // A scope without an installation is a malformed request and is refused before the page is
    // looked at.
    if (!scope.install) return fail(TaskError::invalid_params);
    const auto app = app_of ? app_of() : nullptr;
    if (!app) return fail(TaskError::unavailable);
    auto page = RIDOD_TRY(mounted_page_description(*app, scope.game));
    // The page's own installation, as it shows it: its folder was checked
    // again just now, so one moved or removed is not served. A version the
    // mounted description does not have (a page of another mount shown
    // it) is searched for instead.
    if (shown) {
      // Asking with the generation read beside the description ties the answer to the same mount.
      // A refusal here is not passed on; it leads to the search below.
      auto held = shown(scope.game, page.generation, *scope.install);
      const auto& versions = page.description->versions;
      if (held && std::any_of(versions.begin(), versions.end(),
                              [&](const auto& version) { return version.versionId == held->version_id; })) {
        return InstalledGame{*scope.install, std::filesystem::path(held->folder), held->version_id, page.description,
                             page.digest};
      }
    }
    // Any other one is found afresh: an install moved or removed since the
    // page got its identifier is not found again.
    const auto registry = blocks::game::load_version_registry(*page.description, finder);
    for (const auto& [version_id, installs] : registry) {
      for (const auto& [root, facts] : installs) {
        // The identifier is computed again from game, version and folder and compared with the one
        // asked for, so no table of handed-out identifiers is kept here.
        if (blocks::game::installation_identifier(scope.game, version_id, facts.folder) != *scope.install) continue;
        return InstalledGame{*scope.install, std::filesystem::path(facts.folder), version_id, page.description,
                             page.digest};
      }
    }
    return fail(TaskError::not_installed);
  };
  // A GTA6 install the managed engine runs has its runtime root in the
  // engine's records below the data folder (slot binding and install
  // ledger); the runtime's own logs lie there. Other games have none.
  lookups.find_managed_entry = [data_folder = sources.data_folder](const payload::Scope& scope)
      -> Result<std::optional<blocks::logs::ManagedInstallEntry>, TaskError> {
    if (scope.game != "gta6" || !scope.install) {
      return std::optional<blocks::logs::ManagedInstallEntry>();
    }
    const auto facts = blocks::config::read_recorded_managed_install(data_folder, *scope.install);
    if (!facts) return std::optional<blocks::logs::ManagedInstallEntry>();
    return std::optional(blocks::logs::ManagedInstallEntry{facts->runtime_root});
  };
  return lookups;
}

namespace {

PageInstallSources program_sources(std::shared_ptr<SignedCommandStates> states, std::filesystem::path data_folder,
                                   std::filesystem::path local_app_data) {
  PageInstallSources sources;
  // Weakly: the hosts holding these lookups live as long as the states,
  // and a strong hold would keep both alive past the program's end.
  sources.block_app = [weak = std::weak_ptr<SignedCommandStates>(states)]() -> std::shared_ptr<const blocks::BlockApp> {
    // The strong pointer lasts for this one call. Once the states are gone the answer is null,
    // which find_install turns into unavailable.
    auto held = weak.lock();
    return held ? held->block_app() : nullptr;
  };
  sources.find_installs = [](const blocks::game::GameDescription& description) {
    return blocks::game::discover_description_installs(description);
  };
  sources.shown_installation = [weak = std::weak_ptr<SignedCommandStates>(states)](
                                   std::string_view game_key, std::uint32_t generation,
                                   std::string_view install_id) -> Result<blocks::game::VerifiedInstallation, TaskError> {
    const auto held = weak.lock();
    const auto pages = held ? held->game_pages() : nullptr;
    // game_pages is null when the game host's slot is gone. find_install takes this refusal like
    // having no shown installation and goes on to its search.
    if (!pages) return fail(TaskError::unavailable);
    return blocks::game::check_selected_installation(*pages, game_key, generation, install_id);
  };
  sources.data_folder = std::move(data_folder);
  sources.local_app_data = std::move(local_app_data);
  return sources;
}

}  // namespace

blocks::CacheNeighbours program_cache_neighbours(std::shared_ptr<SignedCommandStates> states,
                                                 std::filesystem::path data_folder,
                                                 std::filesystem::path local_app_data) {
  return cache_neighbours_from(program_sources(std::move(states), std::move(data_folder), std::move(local_app_data)));
}

PageInstallSources program_page_install_sources(std::shared_ptr<SignedCommandStates> states,
                                                std::filesystem::path data_folder,
                                                std::filesystem::path local_app_data) {
  return program_sources(std::move(states), std::move(data_folder), std::move(local_app_data));
}

blocks::logs::LogInstallLookups program_page_install_lookups(std::shared_ptr<SignedCommandStates> states,
                                                             std::filesystem::path data_folder,
                                                             std::filesystem::path local_app_data) {
  return page_install_lookups(program_sources(std::move(states), std::move(data_folder), std::move(local_app_data)));
}

}  // namespace ridod::program
