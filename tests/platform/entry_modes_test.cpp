#include "platform/entry_modes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/data_dirs.hpp"
#include "core/fs/durable_write.hpp"
#include "platform/fault_injection.hpp"
#include "platform/fs.hpp"
#include "platform/held_folder.hpp"
#include "platform/moved_modes.hpp"
#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

using ridod::testing::mode_bits_of;

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::ScopedEnv;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

TEST(EntryModes, OnlyThePathsInTheProgramsOwnFoldersArePrivate) {
  const std::vector<stdfs::path> own = {"/home/p/.local/share/com.ridod.tidewell", "/home/p/.config/com.ridod.tidewell/"};
  const struct {
    const char* path;
    OwnFoldersNamed named;
    EntryPrivacy privacy;
  } cases[] = {
      // Before the start names its folders, everything is private.
      {"/games/GTA6/settings.ini", OwnFoldersNamed::not_yet, EntryPrivacy::owner_only},
      {"/home/p/.local/share/com.ridod.tidewell/session.json", OwnFoldersNamed::not_yet, EntryPrivacy::owner_only},
      // The folders themselves and everything below them.
      {"/home/p/.local/share/com.ridod.tidewell", OwnFoldersNamed::named, EntryPrivacy::owner_only},
      {"/home/p/.local/share/com.ridod.tidewell/", OwnFoldersNamed::named, EntryPrivacy::owner_only},
      {"/home/p/.local/share/com.ridod.tidewell/local-saves/snapshots/1", OwnFoldersNamed::named,
       EntryPrivacy::owner_only},
      {"/home/p/.config/com.ridod.tidewell", OwnFoldersNamed::named, EntryPrivacy::owner_only},
      {"/home/p/.config/com.ridod.tidewell/cache/packs/a.bin", OwnFoldersNamed::named, EntryPrivacy::owner_only},
      // A game folder, a Steam library other accounts share, a Wine prefix,
      // a name that only begins like an own folder, the folder above one.
      {"/games/GTA6/settings.ini", OwnFoldersNamed::named, EntryPrivacy::as_umask},
      {"/mnt/second disk/SteamLibrary/steamapps/common/GTA6/saves", OwnFoldersNamed::named, EntryPrivacy::as_umask},
      {"/home/p/Games/前缀/drive_c/users/p/Documents", OwnFoldersNamed::named, EntryPrivacy::as_umask},
      {"/home/p/.local/share/com.ridod.tidewell-old/x", OwnFoldersNamed::named, EntryPrivacy::as_umask},
      {"/home/p/.local/share", OwnFoldersNamed::named, EntryPrivacy::as_umask},
      {"/home/p/.local/share/RIDOD Games/gta6/0123456789ab/x", OwnFoldersNamed::named, EntryPrivacy::as_umask},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(choose_entry_privacy(stdfs::path(c.path).lexically_normal(), own, c.named), c.privacy);
  }
}

TEST(EntryModes, AReplacedFileKeepsItsPermissionBitsOnlyOutsideTheProgramsOwnFolders) {
  const struct {
    EntryPrivacy privacy;
    FileType replaced;
    unsigned mode;
    std::optional<unsigned> kept;
  } cases[] = {
      {EntryPrivacy::as_umask, FileType::regular, 0644, 0644u},
      {EntryPrivacy::as_umask, FileType::regular, 0664, 0664u},
      {EntryPrivacy::as_umask, FileType::regular, 0600, 0600u},
      {EntryPrivacy::as_umask, FileType::regular, 0755, 0755u},
      // Set-user-id, set-group-id and sticky bits never pass to a new file.
      {EntryPrivacy::as_umask, FileType::regular, 06755, 0755u},
      {EntryPrivacy::as_umask, FileType::regular, 01777, 0777u},
      // Nothing regular replaced: the new file keeps what it was made with.
      {EntryPrivacy::as_umask, FileType::symlink, 0777, std::nullopt},
      {EntryPrivacy::as_umask, FileType::directory, 0755, std::nullopt},
      {EntryPrivacy::as_umask, FileType::other, 0644, std::nullopt},
      // In the program's own folders the new file stays 0600.
      {EntryPrivacy::owner_only, FileType::regular, 0644, std::nullopt},
      {EntryPrivacy::owner_only, FileType::regular, 0600, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode));
    EXPECT_EQ(choose_replacement_mode(c.privacy, c.replaced, c.mode), c.kept);
  }
  EXPECT_EQ(new_folder_mode(EntryPrivacy::owner_only), 0700u);
  EXPECT_EQ(new_file_mode(EntryPrivacy::owner_only), 0600u);
  EXPECT_EQ(new_folder_mode(EntryPrivacy::as_umask), 0777u);
  EXPECT_EQ(new_file_mode(EntryPrivacy::as_umask), 0666u);
}

TEST(EntryModes, WhatAMoveOutOfTheProgramsOwnFoldersBringsTakesTheModesOfItsNewPlace) {
  constexpr auto own = EntryPrivacy::owner_only;
  constexpr auto other = EntryPrivacy::as_umask;
  const struct {
    const char* what;
    EntryPrivacy from;
    EntryPrivacy to;
    FileType moved;
    unsigned mode;
    std::optional<unsigned> replaced;
    unsigned umask;
    std::optional<unsigned> given;
  } cases[] = {
      {"a staged folder into a game", own, other, FileType::directory, 0700, std::nullopt, 022, 0755u},
      {"a staged folder, umask 002", own, other, FileType::directory, 0700, std::nullopt, 002, 0775u},
      {"a staged folder, umask 077", own, other, FileType::directory, 0700, std::nullopt, 077, 0700u},
      {"a staged file", own, other, FileType::regular, 0600, std::nullopt, 022, 0644u},
      {"a staged file, umask 002", own, other, FileType::regular, 0600, std::nullopt, 002, 0664u},
      {"a staged runnable file", own, other, FileType::regular, 0700, std::nullopt, 022, 0755u},
      // A name taken: the replaced entry's permission bits, never its
      // set-user-id, set-group-id or sticky bits.
      {"a staged file over a group-shared save", own, other, FileType::regular, 0600, 0664u, 022, 0664u},
      {"a staged folder over an empty game folder", own, other, FileType::directory, 0700, 0750u, 022, 0750u},
      {"a folder over a sticky one", own, other, FileType::directory, 0700, 01777u, 022, 0777u},
      {"a file beside a game file moved over it", other, other, FileType::regular, 0644, 0600u, 022, 0600u},
      // Modes the program did not give came from the entry's owner.
      {"a game's saves moved aside and back", own, other, FileType::directory, 0750, std::nullopt, 022, std::nullopt},
      {"a game's save moved aside and back", own, other, FileType::regular, 0640, std::nullopt, 022, std::nullopt},
      {"a game's shared save moved back", own, other, FileType::regular, 0664, std::nullopt, 002, std::nullopt},
      // Inside the game's places, to a free name: the entry keeps its mode.
      {"a move inside a game", other, other, FileType::directory, 0700, std::nullopt, 022, std::nullopt},
      // Into the own folders, or inside them: private stays private.
      {"a move inside the own folders", own, own, FileType::directory, 0700, std::nullopt, 022, std::nullopt},
      {"a file over one in the own folders", own, own, FileType::regular, 0600, 0644u, 022, std::nullopt},
      {"a game's saves moved aside", other, own, FileType::directory, 0755, std::nullopt, 022, std::nullopt},
      // A link moves as itself and has no mode of its own.
      {"a link", own, other, FileType::symlink, 0777, std::nullopt, 022, std::nullopt},
      {"a special file", own, other, FileType::other, 0600, std::nullopt, 022, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(choose_moved_entry_mode(c.from, c.to, c.moved, c.mode, c.replaced, c.umask), c.given);
  }
}

struct UmaskFor {
  explicit UmaskFor(mode_t mask) : earlier(::umask(mask)) {}
  ~UmaskFor() { ::umask(earlier); }
  mode_t earlier;
};

// A home whose data and configuration folders the real owner resolves,
// named to the file layer as the start names them, with a game folder and
// a Wine prefix beside them (names with spaces and Chinese).
struct PlayerHome {
  TempDir home;
  ScopedEnv data{"XDG_DATA_HOME", (home.path() / ".local" / "share").c_str()};
  ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / ".config").c_str()};
  stdfs::path local = *ridod::fs::resolve_local_data_dir();
  stdfs::path roaming = *ridod::fs::resolve_roaming_data_dir();
  std::optional<ScopedOwnFolders> named;
  stdfs::path game = home.path() / "Steam Library" / "steamapps" / "common" / "GTA6";
  stdfs::path prefix = home.path() / "Games" / "前缀" / "drive_c" / "users" / "player";

  PlayerHome() {
    stdfs::create_directories(local);
    stdfs::create_directories(roaming / "cache");
    stdfs::create_directories(game);
    stdfs::create_directories(prefix);
    named.emplace(std::vector<stdfs::path>{local, roaming});
  }
};

struct Maker {
  const char* what;
  bool folder;
  std::function<stdfs::path(const stdfs::path& where)> make;
};

const std::vector<Maker>& makers() {
  static const std::vector<Maker> all = {
      {"make_directory", true,
       [](const stdfs::path& d) {
         EXPECT_TRUE(make_directory(d / "saves"));
         return d / "saves";
       }},
      {"make_directories, the deepest", true,
       [](const stdfs::path& d) {
         EXPECT_TRUE(make_directories(d / "storage" / "a b" / "c"));
         return d / "storage" / "a b" / "c";
       }},
      {"make_directories, an ancestor it made", true,
       [](const stdfs::path& d) {
         EXPECT_TRUE(make_directories(d / "x" / "y"));
         return d / "x";
       }},
      {"make_directory_at", true,
       [](const stdfs::path& d) {
         auto parent = Dir::open(d);
         EXPECT_TRUE(parent && make_directory_at(*parent, "存档"));
         return d / "存档";
       }},
      {"a new file", false,
       [](const stdfs::path& d) {
         EXPECT_TRUE(File::open(d / "new.sav", {.mode = OpenMode::write_new}));
         return d / "new.sav";
       }},
      {"a truncating write", false,
       [](const stdfs::path& d) {
         EXPECT_TRUE(File::open(d / "settings.ini", {.mode = OpenMode::write_truncate}));
         return d / "settings.ini";
       }},
      {"an appended log", false,
       [](const stdfs::path& d) {
         EXPECT_TRUE(File::open(d / "run.log", {.mode = OpenMode::append}));
         return d / "run.log";
       }},
      {"a new file below an open folder", false,
       [](const stdfs::path& d) {
         auto parent = Dir::open(d);
         EXPECT_TRUE(parent && File::open_at(*parent, "at.sav", {.mode = OpenMode::write_new}));
         return d / "at.sav";
       }},
      {"a lock file", false,
       [](const stdfs::path& d) {
         EXPECT_TRUE(lock_file_exclusive(d / "saves.lock"));
         return d / "saves.lock";
       }},
      {"a durable record", false,
       [](const stdfs::path& d) {
         EXPECT_TRUE(ridod::fs::write_file_atomically(d / "state.json", "{}"));
         return d / "state.json";
       }},
  };
  return all;
}

TEST(EntryModes, WhatTheLayerMakesIsPrivateInTheProgramsFoldersAndAsTheUmaskLeavesItElsewhere) {
  for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{0}, mode_t{077}}) {
    const UmaskFor umask(mask);
    for (const auto& m : makers()) {
      PlayerHome p;
      const struct {
        const char* where;
        stdfs::path folder;
        bool own;
      } places[] = {
          {"local data", p.local, true},
          {"roaming cache", p.roaming / "cache", true},
          {"game folder", p.game, false},
          {"Wine prefix", p.prefix, false},
      };
      for (const auto& place : places) {
        SCOPED_TRACE(std::string(m.what) + " in the " + place.where + ", umask 0" + std::to_string(mask / 8) +
                     std::to_string(mask % 8));
        const auto made = m.make(place.folder);
        const unsigned asked = m.folder ? 0777u : 0666u;
        const unsigned expected = place.own ? (m.folder ? 0700u : 0600u) : (asked & ~static_cast<unsigned>(mask));
        EXPECT_EQ(mode_bits_of(made), expected);
      }
    }
  }
}

TEST(EntryModes, UntilTheStartNamesItsFoldersEverythingTheLayerMakesIsPrivate) {
  const UmaskFor umask(022);
  TempDir dir;
  for (const auto& m : makers()) {
    SCOPED_TRACE(m.what);
    const auto where = dir / m.what;
    stdfs::create_directory(where);
    EXPECT_EQ(mode_bits_of(m.make(where)), m.folder ? 0700u : 0600u);
  }
}

// What the program's settings change, its undo, a restore or a download
// does to a file that exists: the writer makes a new file beside it and
// moves it over the old one.
TEST(EntryModes, AFileTheProgramReplacesKeepsItsModeInAGameFolderAndIsPrivateInItsOwn) {
  const UmaskFor umask(022);
  using Replace = std::function<bool(const stdfs::path& target, const std::string& bytes)>;
  const struct {
    const char* what;
    Replace replace;
  } writers[] = {
      {"the durable writer",
       [](const stdfs::path& target, const std::string& bytes) {
         return static_cast<bool>(ridod::fs::write_file_atomically(target, bytes));
       }},
      {"the writer through a temporary file",
       [](const stdfs::path& target, const std::string& bytes) {
         return static_cast<bool>(ridod::fs::write_file_via_temp(target, bytes));
       }},
      {"a replacing move",
       [](const stdfs::path& target, const std::string& bytes) {
         const auto temp = target.parent_path() / (target.filename().string() + ".new");
         auto file = File::open(temp, {.mode = OpenMode::write_new});
         if (!file || !file->write_all(bytes) || !file->close()) return false;
         return static_cast<bool>(rename_replace(temp, target));
       }},
      {"an unflushed replacing move",
       [](const stdfs::path& target, const std::string& bytes) {
         const auto temp = target.parent_path() / (target.filename().string() + ".new");
         auto file = File::open(temp, {.mode = OpenMode::write_new});
         if (!file || !file->write_all(bytes) || !file->close()) return false;
         return static_cast<bool>(rename_replace_unflushed(temp, target));
       }},
  };
  for (const auto& w : writers) {
    PlayerHome p;
    const struct {
      const char* what;
      stdfs::path target;
      unsigned before;
      unsigned after;
    } cases[] = {
        {"settings.ini of the game", p.game / "settings.ini", 0644, 0644},
        {"a save of a group-shared library", p.game / "saves" / "slot 1.sav", 0664, 0664},
        {"a file the player made private", p.game / "private.cfg", 0600, 0600},
        {"a program of the prefix", p.prefix / "tool.exe", 0755, 0755},
        {"the program's own record an earlier release left open", p.local / "session.json", 0644, 0600},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w.what) + ": " + c.what);
      write_bytes(c.target, "old");
      stdfs::permissions(c.target, stdfs::perms(c.before));
      ASSERT_TRUE(w.replace(c.target, "new"));
      EXPECT_EQ(read_bytes(c.target), "new");
      EXPECT_EQ(mode_bits_of(c.target), c.after);
    }
  }
}

// What a move inside the program's own folders brings loses its group and
// other access, its owner's own bits kept; what is private already, a
// link, a file with a second name and another user's entry keep what they
// have.
TEST(EntryModes, WhatAMoveInsideTheProgramsOwnFoldersBringsIsMadeTheirs) {
  const struct {
    const char* what;
    FileType moved;
    unsigned mode;
    std::uint64_t names;
    std::optional<unsigned> given;
    MovedOwner owner = MovedOwner::this_user;
  } cases[] = {
      {"a file the save tool wrote, umask 022", FileType::regular, 0644, 1, 0600u},
      {"a file the save tool wrote, umask 002", FileType::regular, 0664, 1, 0600u},
      {"a folder it made, umask 022", FileType::directory, 0755, 1, 0700u},
      {"a folder it made, umask 002", FileType::directory, 0775, 2, 0700u},
      {"a runnable file", FileType::regular, 0755, 1, 0700u},
      {"a read-only file", FileType::regular, 0444, 1, 0400u},
      {"a file open to everyone, set-user-id", FileType::regular, 04777, 1, 0700u},
      {"a private file", FileType::regular, 0600, 1, std::nullopt},
      {"a private folder", FileType::directory, 0700, 3, std::nullopt},
      {"a file with a second name", FileType::regular, 0644, 2, std::nullopt},
      {"a link", FileType::symlink, 0777, 1, std::nullopt},
      {"a special file", FileType::other, 0666, 1, std::nullopt},
      {"another user's file set aside", FileType::regular, 0666, 1, std::nullopt, MovedOwner::another_user},
      {"another user's folder set aside", FileType::directory, 0777, 1, std::nullopt, MovedOwner::another_user},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(choose_mode_brought_in(c.moved, c.mode, c.names, c.owner), c.given);
  }
}

// A tree the program stages in its own folder as a restore or an import
// does: folders and files made by the file layer, a runnable file, a file
// whose mode its owner gave, and a link to a private file elsewhere.
struct StagedTree {
  stdfs::path root;
  stdfs::path outside;  // the link's private target, which no move changes
};

StagedTree stage_tree(const stdfs::path& at, const stdfs::path& outside) {
  EXPECT_TRUE(make_directories(at / "存档 1"));
  for (const char* name : {"slot 1.sav", "存档 1/deep.sav", "存档 1/tool.exe", "kept.cfg"}) {
    auto file = File::open(at / name, {.mode = OpenMode::write_new});
    EXPECT_TRUE(file && file->write_all(name) && file->close()) << name;
  }
  stdfs::permissions(at / "存档 1" / "tool.exe", stdfs::perms(0700));
  stdfs::permissions(at / "kept.cfg", stdfs::perms(0640));
  EXPECT_TRUE(ridod::fs::write_file_atomically(outside, "secret"));
  stdfs::create_symlink(outside, at / "link");
  return {at, outside};
}

using Mover = std::function<bool(const stdfs::path& from, const stdfs::path& to)>;

const std::vector<std::pair<const char*, Mover>>& movers() {
  static const std::vector<std::pair<const char*, Mover>> all = {
      {"rename_replace", [](const stdfs::path& f, const stdfs::path& t) { return static_cast<bool>(rename_replace(f, t)); }},
      {"rename_replace_unflushed",
       [](const stdfs::path& f, const stdfs::path& t) { return static_cast<bool>(rename_replace_unflushed(f, t)); }},
      {"rename_no_replace",
       [](const stdfs::path& f, const stdfs::path& t) { return static_cast<bool>(rename_no_replace(f, t)); }},
      {"rename_no_replace_unflushed",
       [](const stdfs::path& f, const stdfs::path& t) { return static_cast<bool>(rename_no_replace_unflushed(f, t)); }},
      {"rename_no_replace_at",
       [](const stdfs::path& f, const stdfs::path& t) {
         auto from = Dir::open(f.parent_path());
         auto to = Dir::open(t.parent_path());
         return from && to &&
                static_cast<bool>(rename_no_replace_at(*from, f.filename().string(), *to, t.filename().string()));
       }},
      {"a held folder's move",
       [](const stdfs::path& f, const stdfs::path& t) {
         auto from = HeldFolderChain::open(f.parent_path());
         auto to = HeldFolderChain::open(t.parent_path());
         return from && to &&
                static_cast<bool>(from->move_no_replace_into(f.filename().string(), *to, t.filename().string()));
       }},
  };
  return all;
}

// The drives a move meets: one with no-replace renames, and the file
// layer's seams answering as NTFS through ntfs-3g (no flag) and exFAT (no
// hard links either) do, so each fallback moves too.
enum class Drive { plain, without_no_replace, without_hard_links };

TEST(EntryModes, WhatAMoverBringsOutOfTheProgramsOwnFoldersGetsTheGamesModesAndStaysPrivateInside) {
  for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
    const UmaskFor umask(mask);
    const unsigned folder = 0777u & ~static_cast<unsigned>(mask);
    const unsigned file = 0666u & ~static_cast<unsigned>(mask);
    for (const auto drive : {Drive::plain, Drive::without_no_replace, Drive::without_hard_links}) {
      for (const auto& [what, move] : movers()) {
        PlayerHome p;
        std::optional<ScopedVolumeWithoutNoReplace> no_flag;
        std::optional<ScopedVolumeWithoutHardLinks> no_links;
        if (drive != Drive::plain) no_flag.emplace(p.home.path());
        if (drive == Drive::without_hard_links) no_links.emplace(p.home.path());
        SCOPED_TRACE(std::string(what) + ", drive " + std::to_string(static_cast<int>(drive)) + ", umask 0" +
                     std::to_string(mask / 8) + std::to_string(mask % 8));
        // Into the game: the tree as the game's installer would leave it.
        const auto staged = stage_tree(p.local / "staging", p.local / "secret.bin");
        ASSERT_TRUE(move(staged.root, p.game / "saves"));
        EXPECT_EQ(mode_bits_of(p.game / "saves"), folder);
        EXPECT_EQ(mode_bits_of(p.game / "saves" / "slot 1.sav"), file);
        EXPECT_EQ(mode_bits_of(p.game / "saves" / "存档 1"), folder);
        EXPECT_EQ(mode_bits_of(p.game / "saves" / "存档 1" / "deep.sav"), file);
        EXPECT_EQ(mode_bits_of(p.game / "saves" / "存档 1" / "tool.exe"), folder) << "still runnable";
        EXPECT_EQ(mode_bits_of(p.game / "saves" / "kept.cfg"), 0640u) << "a mode its owner gave";
        EXPECT_EQ(read_bytes(p.game / "saves" / "link"), "secret");
        EXPECT_EQ(mode_bits_of(staged.outside), 0600u) << "the link was not followed";
        // A single file into the Wine prefix.
        ASSERT_TRUE(ridod::fs::write_file_atomically(p.local / "profile.cfg", "cfg"));
        ASSERT_TRUE(move(p.local / "profile.cfg", p.prefix / "profile.cfg"));
        EXPECT_EQ(mode_bits_of(p.prefix / "profile.cfg"), file);
        // Inside the own folders, from the local data to the roaming cache.
        const auto inside = stage_tree(p.local / "staging 2", p.local / "secret 2.bin");
        ASSERT_TRUE(move(inside.root, p.roaming / "cache" / "moved"));
        EXPECT_EQ(mode_bits_of(p.roaming / "cache" / "moved"), 0700u);
        EXPECT_EQ(mode_bits_of(p.roaming / "cache" / "moved" / "slot 1.sav"), 0600u);
        EXPECT_EQ(mode_bits_of(p.roaming / "cache" / "moved" / "存档 1"), 0700u);
        EXPECT_EQ(mode_bits_of(p.roaming / "cache" / "moved" / "存档 1" / "deep.sav"), 0600u);
        // Moved aside into the own folders and back, a game folder keeps
        // what its owner gave it.
        ASSERT_TRUE(make_directories(p.game / "storage"));
        stdfs::permissions(p.game / "storage", stdfs::perms(0750));
        ASSERT_TRUE(move(p.game / "storage", p.local / "original"));
        EXPECT_EQ(mode_bits_of(p.local / "original"), 0750u);
        ASSERT_TRUE(move(p.local / "original", p.game / "storage"));
        EXPECT_EQ(mode_bits_of(p.game / "storage"), 0750u);
      }
    }
  }
}

// What an outside program wrote in the local data folder (the save tool
// unpacks a snapshot there with the umask's modes) and a restore then
// moves into a GTA6 slot is the player's alone in the slot, by every mover
// on every drive: folders 0700, files 0600, a runnable file 0700; a link
// is not followed and a file with another name outside keeps its mode.
TEST(EntryModes, WhatAMoverBringsIntoASlotFromTheProgramsOwnFoldersIsThePlayersAlone) {
  for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
    const UmaskFor umask(mask);
    const unsigned file = 0666u & ~static_cast<unsigned>(mask);
    for (const auto drive : {Drive::plain, Drive::without_no_replace, Drive::without_hard_links}) {
      for (const auto& [what, move] : movers()) {
        PlayerHome p;
        const auto slot = p.game.parent_path() / "GTA6-RIDOD";
        stdfs::create_directories(slot / "Vantle" / "data");
        keep_private_also(slot);
        std::optional<ScopedVolumeWithoutNoReplace> no_flag;
        std::optional<ScopedVolumeWithoutHardLinks> no_links;
        if (drive != Drive::plain) no_flag.emplace(p.home.path());
        if (drive == Drive::without_hard_links) no_links.emplace(p.home.path());
        SCOPED_TRACE(std::string(what) + ", drive " + std::to_string(static_cast<int>(drive)) + ", umask 0" +
                     std::to_string(mask / 8) + std::to_string(mask % 8));
        // As the tool writes: the standard library under the umask.
        const auto unpacked = p.local / "unpacked" / "saves";
        write_bytes(unpacked / "slot 1.sav", "slot");
        write_bytes(unpacked / "存档 1" / "deep.sav", "deep");
        write_bytes(unpacked / "存档 1" / "tool.exe", "run");
        stdfs::permissions(unpacked / "存档 1" / "tool.exe", stdfs::perms(0777 & ~mask));
        write_bytes(p.game / "shared.sav", "shared");
        stdfs::create_hard_link(p.game / "shared.sav", unpacked / "shared.sav");
        ASSERT_TRUE(ridod::fs::write_file_atomically(p.local / "secret.bin", "secret"));
        stdfs::permissions(p.local / "secret.bin", stdfs::perms(0640));
        stdfs::create_symlink(p.local / "secret.bin", unpacked / "link");
        ASSERT_EQ(mode_bits_of(unpacked / "slot 1.sav"), file);
        ASSERT_TRUE(move(unpacked, slot / "Vantle" / "data" / "saves"));
        const auto saves = slot / "Vantle" / "data" / "saves";
        EXPECT_EQ(read_bytes(saves / "slot 1.sav"), "slot");
        EXPECT_EQ(mode_bits_of(saves), 0700u);
        EXPECT_EQ(mode_bits_of(saves / "slot 1.sav"), 0600u);
        EXPECT_EQ(mode_bits_of(saves / "存档 1"), 0700u);
        EXPECT_EQ(mode_bits_of(saves / "存档 1" / "deep.sav"), 0600u);
        EXPECT_EQ(mode_bits_of(saves / "存档 1" / "tool.exe"), 0700u) << "still runnable";
        EXPECT_EQ(mode_bits_of(p.game / "shared.sav"), file) << "its other name is the game's";
        EXPECT_EQ(mode_bits_of(p.local / "secret.bin"), 0640u) << "the link was not followed";
        // A single file the tool wrote.
        write_bytes(p.local / "unpacked" / "profile.bin", "profile");
        ASSERT_TRUE(move(p.local / "unpacked" / "profile.bin", slot / "Vantle" / "data" / "profile.bin"));
        EXPECT_EQ(read_bytes(slot / "Vantle" / "data" / "profile.bin"), "profile");
        EXPECT_EQ(mode_bits_of(slot / "Vantle" / "data" / "profile.bin"), 0600u);
      }
    }
  }
}

// A replacing move takes the name of what stands there: a staged folder
// over an empty game folder keeps that folder's bits, what lies below it
// the umask's; a staged file over a game file keeps the file's.
TEST(EntryModes, AStagedFolderOrFileThatReplacesAGamesOwnKeepsTheReplacedOnesBits) {
  const UmaskFor umask(022);
  PlayerHome p;
  const auto staged = stage_tree(p.local / "staging", p.local / "secret.bin");
  ASSERT_TRUE(make_directories(p.game / "storage"));
  stdfs::permissions(p.game / "storage", stdfs::perms(0770));
  ASSERT_TRUE(rename_replace(staged.root, p.game / "storage"));
  EXPECT_EQ(mode_bits_of(p.game / "storage"), 0770u);
  EXPECT_EQ(mode_bits_of(p.game / "storage" / "存档 1"), 0755u);
  EXPECT_EQ(mode_bits_of(p.game / "storage" / "slot 1.sav"), 0644u);

  ASSERT_TRUE(ridod::fs::write_file_atomically(p.local / "settings.ini", "new"));
  write_bytes(p.game / "settings.ini", "old");
  stdfs::permissions(p.game / "settings.ini", stdfs::perms(0664));
  ASSERT_TRUE(rename_replace(p.local / "settings.ini", p.game / "settings.ini"));
  EXPECT_EQ(read_bytes(p.game / "settings.ini"), "new");
  EXPECT_EQ(mode_bits_of(p.game / "settings.ini"), 0664u);

  // A held folder's replacing rename inside the game keeps the bits too.
  write_bytes(p.game / "settings.ini.new", "newer");
  stdfs::permissions(p.game / "settings.ini.new", stdfs::perms(0644));
  auto held = HeldFolderChain::open(p.game);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->rename_replace("settings.ini.new", "settings.ini"));
  EXPECT_EQ(read_bytes(p.game / "settings.ini"), "newer");
  EXPECT_EQ(mode_bits_of(p.game / "settings.ini"), 0664u);
}

TEST(EntryModes, TheUmaskIsReadWithoutChangingIt) {
  for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}, mode_t{0}}) {
    const UmaskFor umask(mask);
    EXPECT_EQ(current_umask(), static_cast<unsigned>(mask));
    EXPECT_EQ(::umask(mask), mask) << "still the same";
  }
}

// Whether the drive under `folder` keeps the modes given to its files.
bool drive_keeps_modes(const stdfs::path& folder) {
  const auto probe = folder / "mode-probe";
  write_bytes(probe, "p");
  std::error_code ec;
  stdfs::permissions(probe, stdfs::perms(0640), ec);
  const bool keeps = !ec && mode_bits_of(probe) == 0640u;
  stdfs::remove(probe);
  return keeps;
}

// A game folder on a second drive: one that keeps modes gets the replaced
// file's, and one that keeps none (exFAT, NTFS through ntfs-3g without a
// user mapping) still has its file replaced.
TEST(EntryModesOnADrive, AGameFileIsReplacedWhetherOrNotTheDriveKeepsModes) {
  const UmaskFor umask(022);
  TempDir drive;
  TempDir elsewhere;
  const ScopedOwnFolders named({elsewhere.path()});
  const auto game = drive / "SteamLibrary" / "steamapps" / "common" / "GTA6";
  stdfs::create_directories(game / "saves");
  const bool keeps = drive_keeps_modes(game);
  write_bytes(game / "settings.ini", "old");
  std::error_code ec;
  stdfs::permissions(game / "settings.ini", stdfs::perms(0644), ec);
  const auto before = mode_bits_of(game / "settings.ini");
  ASSERT_TRUE(ridod::fs::write_file_atomically(game / "settings.ini", "new"));
  EXPECT_EQ(read_bytes(game / "settings.ini"), "new");
  ASSERT_TRUE(make_directories(game / "saves" / "storage"));
  ASSERT_TRUE(ridod::fs::write_file_atomically(game / "saves" / "storage" / "slot.sav", "save"));
  EXPECT_EQ(read_bytes(game / "saves" / "storage" / "slot.sav"), "save");
  if (keeps) {
    EXPECT_EQ(mode_bits_of(game / "settings.ini"), 0644u);
    EXPECT_EQ(mode_bits_of(game / "saves" / "storage"), 0755u);
    EXPECT_EQ(mode_bits_of(game / "saves" / "storage" / "slot.sav"), 0644u);
  } else {
    // The drive's one mode, as before the replacement.
    EXPECT_EQ(mode_bits_of(game / "settings.ini"), before);
  }
}

// What a restore stages in the program's folder and moves into a game on a
// second drive: on a drive that keeps modes it gets the game's, and on one
// that keeps none (exFAT, NTFS through ntfs-3g, which also lack the
// no-replace flag) it still moves, by the fallbacks, whole.
TEST(EntryModesOnADrive, AStagedFolderMovesIntoTheGameWhetherOrNotTheDriveKeepsModes) {
  const UmaskFor umask(022);
  TempDir drive;
  const auto own = drive / "local data";
  const auto game = drive / "SteamLibrary" / "steamapps" / "common" / "GTA6";
  stdfs::create_directories(own);
  stdfs::create_directories(game);
  const ScopedOwnFolders named({own});
  const bool keeps = drive_keeps_modes(game);
  for (const auto& [what, move] : movers()) {
    SCOPED_TRACE(what);
    const auto staged = own / "staging";
    ASSERT_TRUE(make_directories(staged / "存档 1"));
    ASSERT_TRUE(ridod::fs::write_file_atomically(staged / "slot 1.sav", "slot"));
    ASSERT_TRUE(ridod::fs::write_file_atomically(staged / "存档 1" / "deep.sav", "deep"));
    ASSERT_TRUE(move(staged, game / "saves"));
    EXPECT_FALSE(stdfs::exists(staged));
    EXPECT_EQ(read_bytes(game / "saves" / "slot 1.sav"), "slot");
    EXPECT_EQ(read_bytes(game / "saves" / "存档 1" / "deep.sav"), "deep");
    if (keeps) {
      EXPECT_EQ(mode_bits_of(game / "saves"), 0755u);
      EXPECT_EQ(mode_bits_of(game / "saves" / "存档 1"), 0755u);
      EXPECT_EQ(mode_bits_of(game / "saves" / "存档 1" / "deep.sav"), 0644u);
    }
    stdfs::remove_all(game / "saves");
  }
}

}  // namespace
}  // namespace ridod::platform
