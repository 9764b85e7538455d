// The previous release's stored files (tests/upgrade_corpus), planted in a
// home for the tests that read them with this release's readers.
//
// What it promises:
// - `upgrade_corpus_dir()` is the checked-in corpus (RIDOD_UPGRADE_CORPUS_DIR,
//   set by the consumer's CMakeLists.txt).
// - Managed records hold the game folder they were written for, an absolute
//   path inside their checksums, so the corpus was written with every game
//   folder below "/tmp/ridod-upgrade-corpus/<scenario>/game" and a scenario is
//   planted back there byte for byte. A `CorpusLock` holds the whole of
//   "/tmp/ridod-upgrade-corpus" for one test at a time (an exclusive lock
//   on "/tmp/ridod-upgrade-corpus.lock", so test programs running at once
//   take turns) and removes what it planted when it goes.
// - Each managed scenario was written with its own installation id
//   (`corpus_install_id`), so several can be planted in one data folder.
// - `plant_managed_scenario` copies "managed/<scenario>/game" to that game
//   folder (empty folders included: the corpus keeps none, so the game
//   folder itself is made), "managed/<scenario>/data" into `data_dir` and,
//   where there is one, "managed/<scenario>/local" (the game's own
//   LocalAppData) beside the game folder (`corpus_local_app_data`).
// - The release before last wrote the corpus's area folders; every later
//   release has a set of its own, "<commit>/" (8 hexadecimal digits,
//   written by make_release_set.sh), whose scenarios are named
//   "<commit>-<name>". `release_sets` lists those sets in name order,
//   `managed_scenarios_of` the managed scenarios of one, and
//   `corpus_area` names the area of any corpus folder, in a set or not.
// - `plant_corpus_tree` copies any other folder of the corpus as it stands.
//
// Consumers link ridod_crypto.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/sha256.hpp"

namespace ridod::testing {

inline std::filesystem::path upgrade_corpus_dir() { return std::filesystem::path(RIDOD_UPGRADE_CORPUS_DIR); }

inline const std::filesystem::path& upgrade_corpus_games() {
  static const std::filesystem::path games("/tmp/ridod-upgrade-corpus");
  return games;
}

class CorpusLock {
public:
  CorpusLock() {
    fd_ = ::open("/tmp/ridod-upgrade-corpus.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
    std::error_code ignored;
    std::filesystem::remove_all(upgrade_corpus_games(), ignored);
  }
  ~CorpusLock() {
    std::error_code ignored;
    std::filesystem::remove_all(upgrade_corpus_games(), ignored);
    if (fd_ >= 0) ::close(fd_);
  }
  CorpusLock(const CorpusLock&) = delete;
  CorpusLock& operator=(const CorpusLock&) = delete;

private:
  int fd_ = -1;
};

inline void plant_corpus_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

// The installation id a managed scenario was written with: the first 24
// hexadecimal digits of the SHA-256 of its name, so every scenario has a
// folder of its own in one data folder.
inline std::string corpus_install_id(std::string_view scenario) { return crypto::sha256_hex(scenario).substr(0, 24); }

// The game folder the scenario was written for.
inline std::filesystem::path corpus_game_root(std::string_view scenario) {
  return upgrade_corpus_games() / std::string(scenario) / "game";
}

// The game's own LocalAppData the scenario was written with (a GTA6
// player's per-user "vantle/mods" lies in it).
inline std::filesystem::path corpus_local_app_data(std::string_view scenario) {
  return upgrade_corpus_games() / std::string(scenario) / "local";
}

// Whether a corpus folder's name is a later release's set: its commit.
inline bool names_release_set(std::string_view name) {
  return name.size() == 8 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The later releases' sets, by name.
inline std::vector<std::string> release_sets() {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(upgrade_corpus_dir())) {
    const auto name = entry.path().filename().string();
    if (names_release_set(name) && entry.is_directory()) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The area a corpus folder belongs to ("cloud" for "cloud/upload-failed"
// and for "73e305a1/cloud/73e305a1-upload-failed"), so that a later
// release's scenarios are planted as their area's are.
inline std::string_view corpus_area(std::string_view folder) {
  auto slash = folder.find('/');
  if (slash != std::string_view::npos && names_release_set(folder.substr(0, slash))) {
    folder.remove_prefix(slash + 1);
    slash = folder.find('/');
  }
  return folder.substr(0, slash);
}

inline std::vector<std::string> managed_scenarios_of(std::string_view set) {
  std::vector<std::string> out;
  const auto folder = upgrade_corpus_dir() / std::string(set) / "managed";
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The corpus folder of a managed scenario: a later release's in its set.
inline std::filesystem::path managed_scenario_folder(std::string_view scenario) {
  const auto dash = scenario.find('-');
  if (dash != std::string_view::npos) {
    const auto in_set = upgrade_corpus_dir() / std::string(scenario.substr(0, dash)) / "managed" / std::string(scenario);
    if (std::filesystem::exists(in_set)) return in_set;
  }
  return upgrade_corpus_dir() / "managed" / std::string(scenario);
}

inline std::filesystem::path plant_managed_scenario(std::string_view scenario, const std::filesystem::path& data_dir) {
  const auto from = managed_scenario_folder(scenario);
  const auto root = corpus_game_root(scenario);
  if (std::filesystem::exists(from / "game")) {
    plant_corpus_tree(from / "game", root);
  } else {
    std::filesystem::create_directories(root);
  }
  if (std::filesystem::exists(from / "data")) plant_corpus_tree(from / "data", data_dir);
  if (std::filesystem::exists(from / "local")) plant_corpus_tree(from / "local", corpus_local_app_data(scenario));
  return root;
}

// Git keeps no empty folder, and a cut restore's recovery needs the empty
// folders of its work folder: the scenario names those its writer left in
// ".empty-folders" (one path a line, relative to it), made again here.
inline void plant_with_empty_folders(const std::filesystem::path& from, const std::filesystem::path& to) {
  plant_corpus_tree(from, to);
  const auto listing = from / ".empty-folders";
  if (!std::filesystem::exists(listing)) return;
  std::filesystem::remove(to / ".empty-folders");
  std::ifstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) std::filesystem::create_directories(to / line);
  }
}

}  // namespace ridod::testing
