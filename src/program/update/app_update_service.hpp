// The program's own update as the front end drives it: check the signed
// feed, download the offered package with progress, install it over the
// running copy. Relaunching is the shell's (`shell:relaunch`).
//
// What the service promises:
// - A check answers the offer (a handle, the version, the running
//   version, the release date, the notes and the raw feed document) or
//   null when nothing newer is published for this platform; a feed that
//   cannot be fetched or read is an error text and changes nothing.
// - A download keeps its bytes only once their size and SHA-256 match the
//   feed; a cut download goes on from where it stopped, in this call or a
//   later one (the resumable engine's partial file and checkpoint in the
//   updates folder). Progress goes out as "Started" (the total size),
//   "Progress" (each chunk) and "Finished".
// - Nothing downloaded is installed or run before its minisign signature
//   verified under the update keys; a copy of the system (see
//   `app_update::install_place_of`) is never touched, and the answer says
//   that updates come through the package manager.
// - Where the copy stands is decided when the offer is made: the offer
//   says its place ("installPlace": "userOwned" or "system"), and a system
//   copy's offer is never downloaded (the download answers the same
//   refusal before a byte is fetched), and the check removes any package
//   an earlier release kept for it, so such a copy keeps nothing of a
//   release it cannot install.
// - The package a copy came from goes once that copy runs: the first
//   check of a service removes the running version's own package from the
//   updates folder (with a partial download of it and its checkpoint); the
//   packages of other releases stay (a newer one downloaded but not yet
//   installed is still wanted).
// - Handles live until closed or until the service ends; a handle that is
//   not known is an error, never another release.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "commands/app_update/update_feed.hpp"
#include "commands/app_update/update_install.hpp"
#include "content_rules/minisign.hpp"
#include "core/async/runtime.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"

namespace ridod::program {

inline constexpr std::string_view update_not_configured_text = "此版本未配置更新源";
inline constexpr std::string_view update_handle_unknown_text = "更新已失效，请重新检查";
inline constexpr std::string_view update_not_downloaded_text = "更新包尚未下载";

// The copy an update replaces: its file and the place its owners give it.
struct ProgramCopy {
  std::filesystem::path file;
  app_update::InstallPlace place = app_update::InstallPlace::system;
};
using ProgramLocator = std::function<Result<ProgramCopy, std::string>()>;
// The running program's own file, placed by who owns it and the folders
// above it and by whether the superuser runs it.
Result<ProgramCopy, std::string> locate_running_program();

struct AppUpdateSettings {
  // The feed's address; empty when this build has no update feed.
  std::string feed_url;
  std::vector<content_rules::MinisignPublicKey> keys;
  std::filesystem::path download_folder;
  std::string running_version;
  // Where the copy to replace is; a copy that cannot be located is never
  // offered an install.
  ProgramLocator locate_program = locate_running_program;
};

// The feed address on the maker's download host.
std::string update_feed_url(std::string_view download_host);
// The file a release's package is downloaded to in the updates folder.
std::string update_package_file_name(std::string_view version);

// The keys of a build setting: Base64 key lines, blank-separated; texts
// that are not a key are left out.
std::vector<content_rules::MinisignPublicKey> read_update_keys(std::string_view setting);

using UpdateProgressEvent = std::function<void(json::Value event)>;

class AppUpdateService {
public:
  explicit AppUpdateService(AppUpdateSettings settings);

  asio::awaitable<Result<json::Value, std::string>> check(async::Runtime& runtime);
  asio::awaitable<Result<void, std::string>> download(async::Runtime& runtime, std::uint32_t handle,
                                                      UpdateProgressEvent on_event);
  // Verifies the downloaded package and renames it over `program`.
  Result<void, std::string> install(std::uint32_t handle, const std::filesystem::path& program,
                                    app_update::InstallPlace place);
  // The same over the copy the settings locate, in its place.
  Result<void, std::string> install_over_program(std::uint32_t handle);
  void close(std::uint32_t handle);

private:
  struct Offer {
    app_update::UpdateFeed feed;
    app_update::InstallPlace place = app_update::InstallPlace::system;
    std::optional<std::filesystem::path> downloaded;
  };
  std::optional<Offer> offer_of(std::uint32_t handle);
  // Removes every package kept in the download folder.
  void discard_downloads();
  // Removes the package of the running version, once per service.
  void discard_installed_package();

  AppUpdateSettings settings_;
  std::mutex mutex_;
  std::uint32_t next_handle_ = 1;
  bool installed_package_discarded_ = false;
  std::map<std::uint32_t, Offer> offers_;
};

}  // namespace ridod::program
