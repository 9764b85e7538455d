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
//   folder itself is made) and "managed/<scenario>/data" into `data_dir`.
// - `plant_corpus_tree` copies any other folder of the corpus as it stands.
//
// Consumers link ridod_crypto.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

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

inline std::filesystem::path plant_managed_scenario(std::string_view scenario, const std::filesystem::path& data_dir) {
  const auto from = upgrade_corpus_dir() / "managed" / std::string(scenario);
  const auto root = corpus_game_root(scenario);
  if (std::filesystem::exists(from / "game")) {
    plant_corpus_tree(from / "game", root);
  } else {
    std::filesystem::create_directories(root);
  }
  if (std::filesystem::exists(from / "data")) plant_corpus_tree(from / "data", data_dir);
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
