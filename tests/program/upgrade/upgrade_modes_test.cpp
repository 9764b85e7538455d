// The modes an earlier release left, met by this release's start
// (`open_program_folders`, then `give_back_game_file_modes`, as
// `Program::open` calls them), in a home planted from tests/upgrade_corpus:
// the GTA6 slot its bindings name (slots/gta6-claimed) and the install
// ledger of its installs (install_ledger/poe-and-mods), each game folder
// at the place its records name. The slot's disk and one game folder's
// disk are away at the first start and come back for a later one, and
// the earlier release's own record of its one-time closing is there, as
// the release before this one left it. Under the umask 022 and 002 the
// game's folders are as the game's installer left them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/private_game_files.hpp"
#include "core/fs/owner_only_tree.hpp"
#include "platform/fs.hpp"
#include "program/context/context.hpp"
#include "support/another_user.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::mode_bits_of;
using ridod::testing::read_bytes;
using ridod::testing::upgrade_corpus_dir;
using ridod::testing::upgrade_corpus_games;
using ridod::testing::write_bytes;

// A home of the earlier release: its data folders, closed by its own
// first start, and the folders its records name.
struct EarlierHome {
  testing::TempDir dir;
  DataFolders folders;
  stdfs::path local = dir / "home" / ".local" / "share" / "com.ridod.tidewell";
  stdfs::path roaming = dir / "home" / ".config" / "com.ridod.tidewell";

  EarlierHome() {
    folders.local_data = local;
    folders.app_data = local;
    folders.roaming = roaming;
    folders.cache = dir / "home" / ".cache" / "com.ridod.tidewell";
    stdfs::create_directories(local);
    stdfs::create_directories(roaming);
    write_bytes(local / std::string(fs::trees_closed_record), "1\n");
  }
  // The start in this home, its folders found as the program finds them.
  void start() const {
    testing::ScopedEnv home("HOME", (dir / "home").c_str());
    testing::ScopedEnv data("XDG_DATA_HOME", nullptr);
    testing::ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    testing::ScopedEnv cache("XDG_CACHE_HOME", nullptr);
    const DataFolders opened = open_program_folders();
    EXPECT_EQ(opened.local_data, local);
    EXPECT_EQ(opened.roaming, roaming);
    give_back_game_file_modes(opened);
  }
};

class UpgradeModes : public ::testing::TestWithParam<unsigned> {
protected:
  void SetUp() override { umask_.emplace(GetParam()); }
  unsigned folder_bits() const { return 0777u & ~GetParam(); }
  unsigned file_bits() const { return 0666u & ~GetParam(); }
  // A folder of the game as its installer made it under the umask.
  void make_game_folder(const stdfs::path& folder) const {
    stdfs::create_directories(folder);
    stdfs::permissions(folder, stdfs::perms(folder_bits()));
  }

  testing::CorpusLock lock_;
  std::optional<testing::ScopedUmask> umask_;
};

stdfs::path corpus_slot() { return upgrade_corpus_games() / "gta6-slot" / "game-RIDOD"; }

// The slot as the earlier release left it once the game ran: open folders
// and the game's saves.
void plant_open_slot() {
  testing::plant_corpus_tree(upgrade_corpus_dir() / "slots" / "gta6-claimed" / "game-RIDOD", corpus_slot());
  const auto saves = corpus_slot() / "Vantle" / "data" / "7952987A" / "saves";
  write_bytes(saves / "slot.sav", "LIVE");
  for (auto folder = saves; folder != corpus_slot().parent_path(); folder = folder.parent_path())
    stdfs::permissions(folder, stdfs::perms(0755));
  stdfs::permissions(saves / "slot.sav", stdfs::perms(0644));
  stdfs::permissions(corpus_slot() / ".ridod-gta6-slot.json", stdfs::perms(0644));
}

TEST_P(UpgradeModes, ASlotWhoseDiskWasAwayAtTheFirstStartIsClosedAtTheFirstStartThatSeesIt) {
  EarlierHome home;
  testing::plant_corpus_tree(upgrade_corpus_dir() / "slots" / "gta6-claimed" / "data", home.local);
  // The slot is the program's own while its disk is away too.
  const auto own = own_program_folders(home.folders);
  EXPECT_NE(std::find(own.begin(), own.end(), corpus_slot()), own.end());

  home.start();
  EXPECT_FALSE(stdfs::exists(corpus_slot()));

  make_game_folder(upgrade_corpus_games() / "gta6-slot" / "game");
  plant_open_slot();
  home.start();
  const auto saves = corpus_slot() / "Vantle" / "data" / "7952987A" / "saves";
  EXPECT_EQ(mode_bits_of(corpus_slot()), 0700u);
  EXPECT_EQ(mode_bits_of(corpus_slot() / "Vantle"), 0700u);
  EXPECT_EQ(mode_bits_of(saves), 0700u);
  EXPECT_EQ(mode_bits_of(saves / "slot.sav"), 0600u);
  EXPECT_EQ(read_bytes(saves / "slot.sav"), "LIVE");
  EXPECT_EQ(read_bytes(corpus_slot() / std::string(fs::trees_closed_record)), "1\n");
  EXPECT_EQ(mode_bits_of(upgrade_corpus_games() / "gta6-slot" / "game"), folder_bits()) << "the game's own folder";

  // Closed once: a later start leaves what the game wrote since.
  write_bytes(saves / "later.sav", "LATER");
  stdfs::permissions(saves / "later.sav", stdfs::perms(0644));
  home.start();
  EXPECT_EQ(mode_bits_of(saves / "later.sav"), 0644u);
}

// The slot was open to all, and another user wrote its closing record
// there: the record is theirs, not the player's, and does not count.
TEST_P(UpgradeModes, ASlotRecordAnotherUserWroteDoesNotKeepTheSlotOpen) {
  if (!testing::can_act_as_other_users()) GTEST_SKIP() << "needs root to plant a file of another user";
  EarlierHome home;
  testing::plant_corpus_tree(upgrade_corpus_dir() / "slots" / "gta6-claimed" / "data", home.local);
  make_game_folder(upgrade_corpus_games() / "gta6-slot" / "game");
  plant_open_slot();
  const auto record = corpus_slot() / std::string(fs::trees_closed_record);
  write_bytes(record, "1\n");
  testing::hand_to(record, testing::another_uid, 0666);
  home.start();
  const auto saves = corpus_slot() / "Vantle" / "data" / "7952987A" / "saves";
  EXPECT_EQ(mode_bits_of(saves / "slot.sav"), 0600u);
  EXPECT_EQ(mode_bits_of(corpus_slot()), 0700u);
  struct stat st {};
  ASSERT_EQ(::lstat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid()) << "the player's own record now";
}

// Path of Exile's folder is there at the first start, the VevidovORO one
// is on a disk that is away then. What the earlier release wrote there
// (the index it replaced and its original, the runtime's proxy) it made
// 0600; the game's own files and a mode the player gave stay as they are.
TEST_P(UpgradeModes, TheGameFilesAnEarlierReleaseMadePrivateGetTheirFoldersModesOnce) {
  EarlierHome home;
  testing::plant_corpus_tree(upgrade_corpus_dir() / "install_ledger" / "poe-and-mods" / "data", home.roaming);
  const auto poe = upgrade_corpus_games() / "poe" / "game";
  const auto pbz = upgrade_corpus_games() / "pbz" / "game";
  for (const auto& folder : {poe, poe / "Bundles2", poe / "backups"}) make_game_folder(folder);
  write_bytes(poe / "Bundles2" / "_.index.bin", "index");
  write_bytes(poe / "backups" / "0001.bin", "orig");
  write_bytes(poe / "Bundles2" / "game.dat", "the game's");
  for (const auto& file : {poe / "Bundles2" / "_.index.bin", poe / "backups" / "0001.bin"})
    stdfs::permissions(file, stdfs::perms(0600));
  const auto given = file_bits();

  home.start();
  EXPECT_EQ(mode_bits_of(poe / "Bundles2" / "_.index.bin"), given);
  EXPECT_EQ(mode_bits_of(poe / "backups" / "0001.bin"), given);
  EXPECT_EQ(mode_bits_of(poe / "Bundles2" / "game.dat"), file_bits()) << "the game's own";
  EXPECT_EQ(read_bytes(poe / "Bundles2" / "_.index.bin"), "index");
  const auto record = home.local / std::string(ledger::game_file_modes_record);
  EXPECT_EQ(read_bytes(record), ledger::game_root_line(pbz.string()) + "\n") << "the folder that was away";
  EXPECT_EQ(mode_bits_of(record), 0600u);

  // The player makes the index private again; the other disk comes back.
  stdfs::permissions(poe / "Bundles2" / "_.index.bin", stdfs::perms(0600));
  for (const auto& folder : {pbz, pbz / "VevidovORO", pbz / "VevidovORO" / "Binaries", pbz / "VevidovORO" / "Binaries" / "Win64"})
    make_game_folder(folder);
  write_bytes(pbz / "VevidovORO" / "Binaries" / "Win64" / "dxgi.dll", "proxy");
  stdfs::permissions(pbz / "VevidovORO" / "Binaries" / "Win64" / "dxgi.dll", stdfs::perms(0600));
  home.start();
  EXPECT_EQ(mode_bits_of(pbz / "VevidovORO" / "Binaries" / "Win64" / "dxgi.dll"), given);
  EXPECT_EQ(mode_bits_of(poe / "Bundles2" / "_.index.bin"), 0600u) << "given back once, then the player's";
  EXPECT_EQ(read_bytes(record), "\n");

  // Nothing is looked at again.
  stdfs::permissions(pbz / "VevidovORO" / "Binaries" / "Win64" / "dxgi.dll", stdfs::perms(0600));
  home.start();
  EXPECT_EQ(mode_bits_of(pbz / "VevidovORO" / "Binaries" / "Win64" / "dxgi.dll"), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Umask, UpgradeModes, ::testing::Values(022u, 002u),
                         [](const auto& info) { return info.param == 022u ? "umask022" : "umask002"; });

// What a file or folder the earlier release made private gets in a folder
// of the game's: the folder's bits for group and others, read and write
// for a file, all of them for a runnable file or a folder, never more than
// the umask leaves; any other mode, a file with a second name, a link,
// stay as they are.
TEST(UpgradeModesRule, AFileOrFolderMadePrivateGetsItsFoldersBitsAndNothingElseChanges) {
  using platform::FileType;
  const struct {
    const char* what;
    FileType type;
    unsigned mode;
    unsigned folder;
    unsigned umask;
    std::uint64_t names;
    std::optional<unsigned> given;
  } cases[] = {
      {"a file in a 0755 folder", FileType::regular, 0600, 0755, 022, 1, 0644u},
      {"a file in a group's 0775 folder", FileType::regular, 0600, 0775, 002, 1, 0664u},
      {"a file in a set-group-id 2775 folder", FileType::regular, 0600, 02775, 002, 1, 0664u},
      {"a file in a group's folder, umask 022", FileType::regular, 0600, 0775, 022, 1, 0644u},
      {"a file under the umask 077", FileType::regular, 0600, 0755, 077, 1, std::nullopt},
      {"a file in a 0711 folder", FileType::regular, 0600, 0711, 022, 1, std::nullopt},
      {"a file in a private folder", FileType::regular, 0600, 0700, 022, 1, std::nullopt},
      {"a runnable file", FileType::regular, 0700, 0755, 022, 1, 0755u},
      {"a folder it made", FileType::directory, 0700, 0775, 002, 1, 0775u},
      {"a folder it made in a 0750 one", FileType::directory, 0700, 0750, 022, 1, 0750u},
      {"a file the player made 0640", FileType::regular, 0640, 0755, 022, 1, std::nullopt},
      {"a file already the game's", FileType::regular, 0644, 0755, 022, 1, std::nullopt},
      {"a folder the player made 0750", FileType::directory, 0750, 0755, 022, 1, std::nullopt},
      {"a file with a second name", FileType::regular, 0600, 0755, 022, 2, std::nullopt},
      {"a link", FileType::symlink, 0600, 0755, 022, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ledger::choose_given_back_mode(c.type, c.mode, c.folder, c.umask, c.names), c.given);
  }
}

}  // namespace
}  // namespace ridod::program
