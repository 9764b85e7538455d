// What the registry reads back from a managed-install folder: the open
// journal's operation, a kept artifact, the full installs, the runtime's
// Direct3D 12 core and its footprint, on real records written by real
// transactions in a temporary home.
#include <gtest/gtest.h>

#include <functional>

#include "blocks/managed/engine/footprint.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "managed_fixture.hpp"

namespace ridod::managed {
namespace {

using ridod::testing::write_bytes;
using testing::FixtureInstall;
using testing::stamp_of_text;
using Kind = ManagedInstallError::Kind;

// An installation's context comes only from folders free of links, for an
// install id and a well-formed layout; its scope names the game folder as
// the file system reports it, and nothing is created.
TEST(ManagedRegistryReads, AnInstallationsContextIsResolvedOnlyThroughFoldersFreeOfLinks) {
  namespace stdfs = std::filesystem;
  // The cases are filled by position and stop at the last field that differs from its default, so
  // the order of these fields matters.
  struct Case {
    std::string name;
    // How the case spells its folders, below one temporary home that holds
    // "data", "game", "game/slot" and links to each of them.
    std::string data = "data";
    std::string game = "game";
    // The folder the layout writes into. It equals the game folder for pbz and lies below it for a
    // GTA6 slot, so it is checked for links separately.
    std::string layout_root = "game";
    bool gta6 = false;
    std::string install = "install-1";
    std::vector<std::string> protected_paths = {};
    // None means the context must resolve.
    std::optional<Kind> error = std::nullopt;
  };
  // Links are refused wherever they appear: on the data folder, the game folder or the way to the
  // slot. A detour is not a link: game/slot/.. resolves to game, and the scope must then name
  // game. Missing folders and links are io errors, whereas a bad id or an escaping protected path
  // is an invalid plan.
  const std::vector<Case> cases = {
      {"a pbz installation"},
      {"a GTA6 installation writing into its slot", "data", "game", "game/slot", true},
      {"a game folder spelled through a detour", "data", "game/slot/..", "game"},
      {"a link on the way to the data folder", "data-link", "game", "game", false, "install-1", {}, Kind::io},
      {"a game folder that is a link", "data", "game-link", "game", false, "install-1", {}, Kind::io},
      {"a slot reached through a link", "data", "game", "game-link/slot", true, "install-1", {}, Kind::io},
      {"a game folder that is not there", "data", "gone", "game", false, "install-1", {}, Kind::io},
      {"no install id", "data", "game", "game", false, "", {}, Kind::invalid_plan},
      {"a protected path leaving the game", "data", "game", "game", false, "install-1", {"../elsewhere"},
       Kind::invalid_plan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ridod::testing::TempDir home;
    const auto base = home.path();
    stdfs::create_directories(base / "data");
    stdfs::create_directories(base / "game" / "slot");
    // The link targets are created first. These calls throw when the platform denies the process
    // symbolic links, as Windows may, and the test then fails before checking anything.
    stdfs::create_directory_symlink(base / "data", base / "data-link");
    stdfs::create_directory_symlink(base / "game", base / "game-link");
    Layout layout;
    layout.root = (base / c.layout_root).string();
    if (c.gta6) layout.adapter = Gta6Adapter{"vantle", "Vantle", "gta6", std::nullopt, "7952987A"};
    layout.protected_paths = c.protected_paths;
    const auto context = resolve_managed_install_dir(base / c.data, c.install, base / c.game, layout);
    if (c.error) {
      ASSERT_FALSE(context);
      EXPECT_EQ(context.error().kind, *c.error) << describe(context.error());
      continue;
    }
    ASSERT_TRUE(context) << describe(context.error());
    // The function is given no game name, so the one in the scope and in the folder path has to
    // come from the layout's adapter.
    const std::string game = c.gta6 ? "gta6" : "pbz";
    EXPECT_EQ(context->scope, (InstallScope{game, c.install, (base / "game").string()}));
    // The install id enters the path as its SHA-256, so the folder name is 64 hex digits whatever
    // characters the id contains.
    EXPECT_EQ(context->install_dir, base / c.data / "managed-installs" / game / crypto::sha256_hex(c.install));
    EXPECT_EQ(context->layout, layout);
    EXPECT_FALSE(stdfs::exists(base / "data" / "managed-installs")) << "nothing is created";
  }
  // A relative data folder names no place of its own.
  Layout layout;
  layout.root = "/";
  // Refused as an invalid plan rather than an io error: the path is wrong in itself, whatever
  // exists on disk.
  const auto relative = resolve_managed_install_dir("data", "install-1", "/", layout);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind, Kind::invalid_plan);
}

TEST(ManagedRegistryReads, TheOpenJournalsOperationIsReadOnlyForItsOwnInstallation) {
  // The read always asks for install-1; a case varies the game name, the journal left in the
  // folder and the install its scope names.
  struct Case {
    std::string name;
    std::string game = "pbz";
    // The journal left in the folder: none, a record of `scope_install`,
    // or damaged bytes.
    enum class Journal { none, written, damaged } journal = Journal::none;
    std::string scope_install = "install-1";
    std::optional<std::string> operation;
    std::optional<Kind> error;
  };
  // A missing journal is a success holding nothing, while a journal that is present but foreign or
  // damaged is an error. Treating the latter as no journal would let a caller start over an
  // unfinished operation.
  const std::vector<Case> cases = {
      {"no journal", "pbz", Case::Journal::none, "install-1", std::nullopt, std::nullopt},
      {"its own journal", "pbz", Case::Journal::written, "install-1", "op-7", std::nullopt},
      {"a journal naming another installation", "pbz", Case::Journal::written, "install-2", std::nullopt,
       Kind::inconsistent_state},
      {"a damaged journal", "pbz", Case::Journal::damaged, "install-1", std::nullopt, Kind::inconsistent_state},
      {"a game that has no managed installs", "doom", Case::Journal::none, "install-1", std::nullopt,
       Kind::invalid_plan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureInstall game;
    const auto journal = game.context().install_dir / "active.json";
    std::filesystem::create_directories(game.context().install_dir);
    if (c.journal == Case::Journal::written) {
      // The two checksums are fillers of the right length. The record is still sound, because its
      // envelope gets a proper checksum when written; the scope is what makes the install-2 case
      // fail.
      Decision decision{"op-7", InstallScope{"pbz", c.scope_install, game.root().string()},
                        std::string(64, 'a'), std::string(64, 'b'), {}, 0, game.context().layout};
      ASSERT_TRUE(write_managed_decision(journal, decision));
    } else if (c.journal == Case::Journal::damaged) {
      // Well-formed JSON with both envelope keys, so the refusal comes from the contents and not
      // from a syntax error.
      write_bytes(journal, "{\"payload\":{},\"checksum\":\"0\"}");
    }
    // The folder is found from the data folder, game name and install id alone, without a context,
    // so the path built here must agree with the one the context uses above.
    auto read = read_active_operation_id(game.home() / "data", c.game, "install-1");
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, *c.error);
    } else {
      ASSERT_TRUE(read) << describe(read.error());
      EXPECT_EQ(*read, c.operation);
    }
  }
}

// Walks one artifact through its states in order, each step altering what the previous one left:
// not kept, kept, record of other content, damaged record, archive gone. Three of these read as
// success with nothing inside; the damaged record alone is an error.
TEST(ManagedRegistryReads, AKeptArtifactIsReadBackOnlyWhileRecordAndArchiveAgree) {
  FixtureInstall game;
  auto item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}});
  auto before = read_retained_artifact_record(game.context(), item.artifact);
  ASSERT_TRUE(before) << describe(before.error());
  EXPECT_FALSE(*before);

  // The proof is opaque text stored next to the archive and must come back unchanged.
  ASSERT_TRUE(retain_managed_artifact(game.context(), item.artifact, item.archive, item.archive_size, "the proof"));
  auto paths = retained_artifact_paths(game.context().install_dir, item.artifact);
  ASSERT_TRUE(paths);
  auto kept = read_retained_artifact_record(game.context(), item.artifact);
  ASSERT_TRUE(kept) << describe(kept.error());
  ASSERT_TRUE(*kept);
  EXPECT_EQ((*kept)->archive, paths->archive);
  EXPECT_EQ((*kept)->proof, "the proof");
  // The stamp must equal the size and hash the artifact was kept under; the later steps break this
  // agreement from either side.
  EXPECT_EQ((*kept)->stamp, (FileStamp{item.archive_size, item.artifact.sha256}));

  // A sound record of other content is nothing usable; a damaged one is an
  // error; an archive gone is nothing usable.
  ASSERT_TRUE(write_checked_file_stamp(paths->record, FileStamp{item.archive_size, std::string(64, 'c')}));
  auto other = read_retained_artifact_record(game.context(), item.artifact);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  write_bytes(paths->record, "{\"payload\":{\"size\":1,\"sha256\":\"x\"},\"checksum\":\"0\"}");
  auto damaged = read_retained_artifact_record(game.context(), item.artifact);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, Kind::inconsistent_state);
  // Puts the matching record back before the archive is removed. Otherwise the damaged record
  // would answer first and the missing archive would not be tested.
  ASSERT_TRUE(write_checked_file_stamp(paths->record, FileStamp{item.archive_size, item.artifact.sha256}));
  std::filesystem::remove(paths->archive);
  auto gone = read_retained_artifact_record(game.context(), item.artifact);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// A runtime build installed as the slot's full install.
struct InstalledRuntime {
  // Must stay declared before item: members are initialized in declaration order, and the
  // initializer of item writes its archive through game.
  FixtureInstall game{FixtureInstall::Game::gta6};
  ManagedPlannedItem item = [this] {
    auto made = game.write_item("vantle-runtime", "3.1",
                                {{"bin/vantle.exe", "exe"}, {"bin/D3D12/D3D12Core.dll", "d3d12"}});
    // Full mode with takeover makes this the slot's full install, which the reads of full
    // installs, the Direct3D core and the footprint look for.
    made.mode = ManagedItemMode::full;
    made.takeover = true;
    return made;
  }();
  // Uses EXPECT because the fatal ASSERT macros return from the function and cannot be used in a
  // constructor. A failed install therefore does not stop the test; the reads after it fail as
  // well.
  InstalledRuntime() { EXPECT_TRUE(game.apply({item}, FixtureInstall::select({item}), "op-1")); }
};

TEST(ManagedRegistryReads, TheFullInstallsAreKeyedByTheirItem) {
  InstalledRuntime runtime;
  auto full = read_full_installs_by_track(runtime.game.context());
  ASSERT_TRUE(full) << describe(full.error());
  // The map is keyed by item id, here vantle-runtime, and holds the whole artifact, so a change of
  // version or hash would show.
  EXPECT_EQ(full->by_item, (std::map<std::string, Artifact>{{"vantle-runtime", runtime.item.artifact}}));
  EXPECT_EQ(full->selections, FixtureInstall::select({runtime.item}));
  // An installation with no records gives an empty map, not an error.
  FixtureInstall fresh;
  auto none = read_full_installs_by_track(fresh.context());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->by_item.empty());
}

TEST(ManagedRegistryReads, TheDirect3DCoreIsCurrentOnlyAsWritten) {
  struct Case {
    std::string name;
    // Run between the install and the read; left empty when nothing should happen.
    std::function<void(const FixtureInstall&)> meanwhile;
    std::optional<bool> current;  // none: busy
  };
  // The item's bin/ files land under Vantle/, the slot's folder. Changed and removed files both
  // answer false. The open journal is a bare {} and no sound record, yet the answer is busy rather
  // than an inconsistent state.
  const std::vector<Case> cases = {
      {"as installed", {}, true},
      {"changed", [](const FixtureInstall& g) { write_bytes(g.game_file("Vantle/bin/D3D12/D3D12Core.dll"), "x"); },
       false},
      {"removed", [](const FixtureInstall& g) { std::filesystem::remove(g.game_file("Vantle/bin/D3D12/D3D12Core.dll")); },
       false},
      {"a transaction unfinished",
       [](const FixtureInstall& g) { write_bytes(g.context().install_dir / "active.json", "{}"); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new install for each case, since the change made by one would spoil the next.
    InstalledRuntime runtime;
    // Calling an empty std::function throws, so the case without a change has to be skipped here.
    if (c.meanwhile) c.meanwhile(runtime.game);
    auto current = is_managed_d3d12_core_current(runtime.game.context());
    if (c.current) {
      ASSERT_TRUE(current) << describe(current.error());
      EXPECT_EQ(*current, *c.current);
    } else {
      ASSERT_FALSE(current);
      EXPECT_EQ(current.error().kind, Kind::busy);
    }
  }
  // A slot that never had one managed, and a pbz installation.
  FixtureInstall slot(FixtureInstall::Game::gta6);
  // Having no recorded core is an ordinary false.
  auto unrecorded = is_managed_d3d12_core_current(slot.context());
  ASSERT_TRUE(unrecorded);
  EXPECT_FALSE(*unrecorded);
  FixtureInstall pbz;
  auto refused = is_managed_d3d12_core_current(pbz.context());
  ASSERT_FALSE(refused);
  // A pbz installation gets the same kind as an open journal, so the kind alone does not tell the
  // two apart.
  EXPECT_EQ(refused.error().kind, Kind::busy);
}

TEST(ManagedRegistryReads, TheFootprintIsTrustedOnlyWhileTheRuntimeIsTheRecordedBuild) {
  InstalledRuntime runtime;
  auto verified = read_verified_vantle_footprint(runtime.game.context());
  ASSERT_TRUE(verified) << describe(verified.error());
  ASSERT_TRUE(*verified);
  EXPECT_EQ((*verified)->exe_sha256, stamp_of_text("exe").sha256);
  // While the executable matches, the verified and the recorded footprint must be equal;
  // verification decides whether an answer is given and does not alter it.
  EXPECT_EQ(*verified, *collect_managed_install_footprint(runtime.game.context()));

  // The new bytes no longer hash to the recorded stamp of "exe". The read still succeeds but holds
  // nothing, so callers must test the inner value as well.
  write_bytes(runtime.game.game_file("Vantle/bin/vantle.exe"), "another build");
  auto replaced = read_verified_vantle_footprint(runtime.game.context());
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(*replaced);
  // The unverified footprint still reads, from the records alone.
  auto recorded = collect_managed_install_footprint(runtime.game.context());
  ASSERT_TRUE(recorded && *recorded);
  // A missing executable is treated like a replaced one: no footprint, and no io error.
  std::filesystem::remove(runtime.game.game_file("Vantle/bin/vantle.exe"));
  auto missing = read_verified_vantle_footprint(runtime.game.context());
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// For a GTA6 slot the item must be an add-on with at least one install plan, and each of its plans
// must use a vantle adapter. One foreign adapter among them is enough for refusal, and an empty
// list does not pass as having none foreign. A pbz installation skips the rule, as its last case
// shows.
TEST(ManagedRegistryReads, AnAddOnInstallIntoAVantleSlotTakesOnlyVantleAddOns) {
  using Game = FixtureInstall::Game;
  struct Case {
    std::string name;
    Game game = Game::gta6;
    ManagedItemMode mode = ManagedItemMode::addon;
    std::vector<std::string> adapters;
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {"a plug-in through the vantle mods folder", Game::gta6, ManagedItemMode::addon, {"vantle-mods"}, false},
      {"a plug-in through two vantle adapters", Game::gta6, ManagedItemMode::addon,
       {"vantle-bin-mods", "vantle-bin-plugins"}, false},
      {"an add-on through another adapter", Game::gta6, ManagedItemMode::addon, {"pak-mods-dir"}, true},
      {"an add-on with one plan of another adapter", Game::gta6, ManagedItemMode::addon,
       {"vantle-mods", "gta6-d3d12-core"}, true},
      {"an add-on without install plans", Game::gta6, ManagedItemMode::addon, {}, true},
      {"a full install", Game::gta6, ManagedItemMode::full, {"vantle-mods"}, true},
      {"a pbz add-on without install plans", Game::pbz, ManagedItemMode::addon, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureInstall game(c.game);
    auto item = game.write_item("alpha", "1.0", {{"mods/alpha/alpha.asi", "alpha plug-in"}});
    item.mode = c.mode;
    item.plan_adapters = c.adapters;
    // Marks the item's single file as a GTA6 mod just for the slot, so that the pbz case plans an
    // ordinary file.
    item.entries.front().gta6_mod = c.game == Game::gta6;
    const auto selections = FixtureInstall::select({item});
    if (c.refused) {
      // Refused before anything is read: an open journal, which any
      // computation answers `Busy`, is never looked at.
      std::filesystem::create_directories(game.context().install_dir);
      write_bytes(game.context().install_dir / "active.json", "{}");
      auto refused = compute_managed_addon_install(game.context(), {item}, selections);
      ASSERT_FALSE(refused);
      // The conflict kind is the evidence of order: had the journal been looked at first, the
      // error would be busy.
      EXPECT_TRUE(refused.error().is_conflict(ManagedConflictKind::unsupported_adapter)) << describe(refused.error());
      continue;
    }
    auto summary = compute_managed_addon_install(game.context(), {item}, selections);
    ASSERT_TRUE(summary) << describe(summary.error());
    // Nothing accepted, no repair, signed resources.
    auto expected = compute_managed_change(game.context(), {item}, selections, {}, false, true);
    ASSERT_TRUE(expected);
    // The add-on entry point must yield exactly what the general computation gives with these
    // fixed arguments, so new behaviour belongs in the general one.
    EXPECT_EQ(*summary, *expected);
    EXPECT_TRUE(summary->signed_resources);
    // One file in the item must give one write, at its path in the mod folder.
    ASSERT_EQ(summary->writes.size(), 1u);
    EXPECT_EQ(summary->writes.front().path, game.mod_path("mods/alpha/alpha.asi"));
  }
}

}  // namespace
}  // namespace ridod::managed
