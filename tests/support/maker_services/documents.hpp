// The maker's signed documents as the stand-in services publish them, and
// as tests that script single answers build them: block lists, block
// releases (a page archive written with the program's ZIP writer plus the
// game description, each with its minisign file), the voice manifest, the
// finder rules and the bulletin envelope. Every builder signs with a key
// the caller hands in; no key is kept in the tree.
//
// A builder that cannot produce its document (the ZIP writer refusing, a
// key that does not describe itself) throws: these are fixtures, and a
// half-built document must never reach a test as if it were whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/block_manifest/model.hpp"
#include "commands/block_manifest/instant.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::testing {

// The block download host the unit tests name (the stand-in uses the
// build's own host instead).
inline constexpr std::string_view test_download_host = "dl.example.test";

std::string key_id_text(const TestSigningKey& key);
std::string fingerprint_of(const TestSigningKey& key);

block_manifest::Instant to_instant(std::chrono::system_clock::time_point t);

// One release's files and its record in the list.
struct ReleaseFiles {
  std::string page_zip;
  std::string page_sig;
  std::string game_json;
  std::string game_sig;
  // library.json and its signature when the release has a mod library.
  std::string library_json;
  std::string library_sig;
  block_manifest::Release release;
};

struct ReleaseOptions {
  std::string game_key = "gta6";
  std::uint64_t page_number = 3;
  std::uint64_t game_number = 4;
  std::string version = "1.0.0";
  std::vector<std::string> page_groups{"ui", "download"};
  std::vector<std::string> release_groups{"ui"};
  // The page manifest's "preferences" member (a JSON object of declared
  // rules); empty: the manifest has none.
  std::string preferences;
  std::string min_api_version = "1.2.0";
  std::string min_program_version = "2.10.0";
  std::string index_html = "<html>hello</html>";
  // Further page files besides manifest.json and index.html (path, bytes).
  std::vector<std::pair<std::string, std::string>> extra_files;
  // The game description inside game.json; empty gives a small valid one
  // for `game_key` that registers the tool "cleaner".
  std::string definition;
  // The host the release's addresses name.
  std::string host = std::string(test_download_host);
  // The "items" array of the release's signed mod library (JSON text);
  // empty: the release has none.
  std::string library_items;
  std::uint64_t library_seq = 1;
};

// A release signed by `key`: page.zip and game.json with their signature
// files, and the Release record that names them on `options.host`.
ReleaseFiles make_release(const TestSigningKey& key, const ReleaseOptions& options = {});

// The program a fixture home puts into a game's folder for the page's
// description to recognise and launch. A run that starts it under a
// machine's other runs gives the stand-in a name of its own instead: the
// running checks count every process of a game's name as that game.
inline constexpr std::string_view page_game_executable = "ridod-page-game.exe";

// The runtime executable a configured GTA6 installation holds in its slot
// ("Vantle/bin/vantle.exe"): the configuration build of GTA6's description
// (below) is declared for these bytes unless a run names a program of its own.
inline constexpr std::string_view configured_runtime_bytes = "stand-in vantle runtime 1.4.0\n";
inline constexpr std::string_view configured_runtime_artifact = "runtime";

// The block page of our own that the stand-in publishes for a game: a
// small page whose script talks to the program only through the block
// SDK's `ridod` object (can, call, on). Once bound it reads the hardware
// facts, then (where its permit allows) the game state and the selected
// installation's launch options, and follows "game.changed" and
// "download.changed".
//
// A player meets its upper half: the game's name and state in words
// (#summary, #account-line) and one card per action a maker's page offers,
// each telling its outcome in a sentence: play (#play, #quit, #play-line),
// GTA6's settings (#settings-show, #settings-fps, #settings-line), mods
// (#mods-open: VevidovORO's opens the built-in community mods area, GTA6's
// lists its managed mods; #mods-line), saves (#saves-backup,
// #saves-restore, #saves-line), cloud saves (#cloud-show, #cloud-upload,
// #cloud-line) and the page's download (#pack-get, #pack-resume, a
// progress bar #pack-bar and #pack-line). Its first reads are asked only
// where the page was offered them.
//
// Below, folded in #console, each request has a button and an element
// that shows its last answer ("ok …" or "error <code>"), for tests:
//
//   button           element          request(s)
//   #read-state      #game-state      game.state (install state, running count)
//                    #versions        the versions of that state ("id:label")
//                    #last-operation  the state's last game operation
//                                     (as JSON, or "none")
//   #read-options    #launch-options  game.launchoptions
//   #launch          #launch-result   game.launch of the selected installation
//   #stop            #stop-result     game.stop of the first running session
//   #config-read     #config-result   config.read of the file "settings"
//   #config-apply    #config-result   config.read, config.preview (write,
//                                     at the version read), config.apply
//   #config-undo     #config-result   config.undo of the last apply
//   #download        #download-result download.start of the page's artifact
//   #download-resume #download-result download.state, then download.resume
//                                     (or .retry) of its paused (failed) row
//                    #download-progress  the artifact's row from download.changed
//
// The game description published with it gives each game one version
// ("pc") whose folder holds `executable` (`page_game_executable` unless
// the stand-in was given a run's own name), found in a Steam
// library under `page_game_steam_app_id(game)`, launched as that program,
// with one launch option ("hud"), and one downloadable artifact
// (`page_artifact_id`) at `page_artifact_address(game, artifact_host)`.
// The GTA6 description also declares, for the runtime artifact
// (`configured_runtime_artifact`) built as `configured_runtime_bytes`, the
// settings file "7952987A/settings.ini" of the data root with the keys
// "fps" (integer 30 to 240, section "Graphics") and "vsync" (boolean,
// section "Display"), so its page is offered the configuration requests;
// its version is also recognised by a folder holding "GTA6.exe" (as a
// managed installation has it), though only `executable` is named as its
// process. #config-apply sets "fps" to 120. `runtime_executable` is the
// "bin/vantle.exe" of the runtime build GTA6's description offers and
// declares its configuration for (see gta6_mod_library.hpp).
ReleaseOptions sdk_page_release_options(std::string_view game_key,
                                        std::string_view artifact_host = test_download_host,
                                        std::string_view executable = page_game_executable,
                                        std::string_view runtime_executable = configured_runtime_bytes);

// The Steam app id whose library entry names the page's game folder.
std::string page_game_steam_app_id(std::string_view game_key);
// The page's downloadable artifact: its id, where it is served and its
// bytes (a ZIP archive of one stored entry, 8 MiB of mixed bytes, the
// same in every run).
inline constexpr std::string_view page_artifact_id = "sample-pack";
std::string page_artifact_path(std::string_view game_key);
std::string page_artifact_address(std::string_view game_key, std::string_view artifact_host);
const std::string& page_artifact_bytes();
// GTA6's save library: one curated save (`gta6_save_library_node`, title
// "精选存档") whose archive, the resource `gta6_save_library_artifact_id`
// in "zip" form, holds a GTA6 data folder ("7952987A/saves" with one slot
// folder, "7952987A/storage"); served at `gta6_save_library_path()` with
// the page artifact's faults (cut, server_error, slow).
inline constexpr std::string_view gta6_save_library_artifact_id = "curated-save";
inline constexpr std::string_view gta6_save_library_node = "curated-1";
std::string gta6_save_library_path();
const std::string& gta6_save_library_bytes();
// The game description of the page's release for a game.
std::string page_game_description(std::string_view game_key, std::string_view artifact_host,
                                  std::string_view executable = page_game_executable,
                                  std::string_view runtime_executable = configured_runtime_bytes);


struct KeyEntry {
  const TestSigningKey* key = nullptr;
  std::string game_key = "gta6";
  std::string status = "active";
  std::vector<std::string> types{"game-description", "page-package", "mod-library"};
};

struct BlockEntry {
  std::string game_key = "gta6";
  bool enabled = true;
  std::optional<block_manifest::Release> primary;
  std::optional<block_manifest::Release> fallback;
  std::optional<std::string> rollout_cohort;
  std::optional<block_manifest::Release> rollout_primary;
};

struct ListOptions {
  std::uint64_t seq = 1;
  std::chrono::system_clock::time_point issued_at;
  std::chrono::system_clock::time_point expires_at;
  std::vector<KeyEntry> keys;
  std::vector<BlockEntry> blocks;
};

// The list text; a signature of it names "block-list.json".
std::string make_list_text(const ListOptions& options);
std::string sign_list(const TestSigningKey& list_key, const std::string& text,
                      const std::string& file_name = "block-list.json");

// The download address the voice manifest gives its pack by default.
inline constexpr std::string_view voice_pack_url = "https://download.ridod.example/packs/aion2-voice-zh-1.2.3.zip";

// A voice pack manifest (the pack manifest schema) offering one pack;
// `extra` is JSON members added to the pack (", \"key\": value");
// `url_member` is the download's address member with its comma, or empty
// for a pack without one.
std::string make_voice_manifest_text(std::uint64_t seq, std::string_view pack_id = "aion2-voice-zh",
                                     std::string_view extra = "",
                                     std::string_view url_member = "default");

// The finder rules document: one game ("pbz") with a Steam rule of its own
// label ("Steam 远程版") and a second row the rules reader drops.
std::string make_finder_rules_text(std::uint64_t seq);

// The tools catalogue: all three feature switches on (feedback, error
// reports, account linking) and one listed tool of "pbz" whose icon and
// latest-version note lie on `download_host`; with the page tool, also
// the tool GTA6's page declares ("cleaner").
// With the account-link tool a further tool, "poe-link-helper" (Path of
// Exile, installed as "Ridod PoE Link Helper" with "poe-link-helper.exe"),
// asks for the Path of Exile account link.
enum class CatalogueTools { harbor_helper, with_page_tool };
enum class AccountLinkTool { absent, listed };
inline constexpr std::string_view account_link_tool_id = "poe-link-helper";
inline constexpr std::string_view account_link_tool_uninstall_key = "Ridod PoE Link Helper";
inline constexpr std::string_view account_link_tool_exe = "poe-link-helper.exe";
// The Lost Ark game runtime and the tool whose game mod needs it, which
// the tools catalogue control publishes on request
// (tools_catalogue_control.cpp).
inline constexpr std::string_view game_mod_runtime_id = "ue4ss-la";
inline constexpr std::string_view game_mod_runtime_base = "Binaries/Win64";
inline constexpr std::string_view game_mod_build_id = "123";
// Where the runtime package and its allow-list are also served for
// VevidovORO's runtime ("ue4ss").
inline constexpr std::string_view mods_runtime_package_path = "/runtimes/ue4ss/runtime.zip";
inline constexpr std::string_view mods_runtime_gate_path = "/runtimes/ue4ss/allowlist.json";
inline constexpr std::string_view game_mod_tool_id = "trellan-map";
inline constexpr std::string_view game_mod_tool_uninstall_key = "Ridod Trellan Map";
// The name the tools catalogue gives that tool, as the player reads it.
inline constexpr std::string_view game_mod_tool_name = "特朗地图";
// The second tool GTA6's page declares, one whose installer may come
// unsigned: the control word "with-page-installer" lists it with a package,
// the stand-in's --tool-installer file, run with the arguments
// `page_installer_arguments` (the silent switch, then its uninstall key,
// version, folder and program name as Windows sees them, and a file it
// waits for before it installs anything).
inline constexpr std::string_view page_installer_tool_id = "trellan-doctor";
inline constexpr std::string_view page_installer_uninstall_key = "Ridod Trellan Doctor";
inline constexpr std::string_view page_installer_version = "1.0.0";
inline constexpr std::string_view page_installer_exe = "trellan-doctor.exe";
inline constexpr std::string_view page_installer_folder = "C:\\Tools\\TrellanDoctor";
inline constexpr std::string_view page_installer_release = "C:\\Tools\\release-installer";
inline std::vector<std::string> page_installer_arguments() {
  return {"/S",
          std::string(page_installer_uninstall_key),
          std::string(page_installer_version),
          std::string(page_installer_folder),
          std::string(page_installer_exe),
          std::string(page_installer_release)};
}
// Lost Ark's tool whose installer comes signed (its id is not one of
// those allowed an unsigned installer): the control word "local-run"
// lists it with the stand-in's --signed-tool-installer file as its
// package, run with `signed_tool_arguments` (those of the page's second
// tool with its own key, version, folder and program name: it waits for
// the same release file, which the road's home holds).
inline constexpr std::string_view signed_tool_id = "trellan-compass";
inline constexpr std::string_view signed_tool_name = "特朗罗盘";
inline constexpr std::string_view signed_tool_uninstall_key = "Ridod Trellan Compass";
inline constexpr std::string_view signed_tool_version = "1.2.0";
inline constexpr std::string_view signed_tool_exe = "trellan-compass.exe";
inline constexpr std::string_view signed_tool_folder = "C:\\Tools\\TrellanCompass";
inline std::vector<std::string> signed_tool_arguments() {
  return {"/S",
          std::string(signed_tool_uninstall_key),
          std::string(signed_tool_version),
          std::string(signed_tool_folder),
          std::string(signed_tool_exe),
          std::string(page_installer_release)};
}
// The tools the local run offers with the same signed installer besides
// that tool: GTA6's page's cleaner, and Lost Ark's map tool, whose
// installer also writes the game mod its entry names (the folder "Mod").
inline constexpr std::string_view cleaner_tool_id = "cleaner";
inline constexpr std::string_view cleaner_uninstall_key = "Ridod Cleaner";
inline constexpr std::string_view cleaner_version = "1.0.0";
inline constexpr std::string_view cleaner_exe = "cleaner.exe";
inline constexpr std::string_view cleaner_folder = "C:\\Tools\\Cleaner";
inline std::vector<std::string> cleaner_tool_arguments() {
  return {"/S",
          std::string(cleaner_uninstall_key),
          std::string(cleaner_version),
          std::string(cleaner_folder),
          std::string(cleaner_exe),
          std::string(page_installer_release)};
}
inline constexpr std::string_view game_mod_tool_version = "1.0.0";
inline constexpr std::string_view game_mod_tool_exe = "trellan-map.exe";
inline constexpr std::string_view game_mod_tool_folder = "C:\\Tools\\TrellanMap";
inline std::vector<std::string> game_mod_tool_arguments() {
  return {"/S",
          std::string(game_mod_tool_uninstall_key),
          std::string(game_mod_tool_version),
          std::string(game_mod_tool_folder),
          std::string(game_mod_tool_exe),
          std::string(page_installer_release),
          "/mod"};
}
// The script of the GTA6 page's mod library lines (gta6_library_page.cpp).
std::string gta6_library_script();
std::string make_tools_catalogue_text(std::uint64_t seq, std::string_view download_host,
                                      CatalogueTools tools = CatalogueTools::harbor_helper,
                                      AccountLinkTool link_tool = AccountLinkTool::absent);

// A bulletin document with one event per id, dated `checked_at`
// (RFC 3339), and its envelope (the document in Base64 with its minisign
// signature in Base64).
std::string make_bulletin_document(const std::vector<std::string>& event_ids, std::string_view checked_at);
std::string make_bulletin_envelope(const TestSigningKey& key, const std::string& document);

// The hub document of "pbz" naming one picture, "assets/cover.png".
std::string make_hub_document();
// A 1x1 PNG picture.
std::string make_hub_picture();

}  // namespace ridod::testing
