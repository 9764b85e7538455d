/*
 * Drives the managed install engine against real files: items built from small archives are
 * planned into a summary, a transaction carries the summary out, and the tests then read back the
 * game folder and the install folder. In the install folder a ledger says what is installed, a
 * journal named active.json exists while an operation is unfinished, and a blob store holds
 * contents under their digests. Order matters throughout: a summary is valid for the disk state it
 * was computed from, and a journal left behind blocks further planning. Failures come from armed
 * file-system faults or from guards that stop holding after a number of calls. The recovery and
 * registry tests write ledger and journal by hand instead, to start from the state a crash leaves.
 */
#include "blocks/managed/engine/transaction.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <functional>
#include <limits>

#include "blocks/managed/engine/file_swap.hpp"
#include "blocks/managed/engine/journal_progress.hpp"
#include "blocks/managed/engine/managed_paths.hpp"
#include "blocks/managed/engine/registry.hpp"
#include "managed_fixture.hpp"
#include "core/text/unicode.hpp"
#include "platform/fault_injection.hpp"
#include "platform/fs.hpp"
#include "platform/renumbering_drive.hpp"
#include "support/durability_order.hpp"

namespace ridod::managed {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::write_bytes;
using testing::FixtureInstall;
using testing::leftover_temps;
using testing::stamp_of_text;
using Kind = ManagedInstallError::Kind;

// What must hold after a finished operation and after a complete rollback alike: no journal and no
// temporary file. The install folder is searched on its own because it does not lie below the game
// root. The checks are EXPECTs, so the calling test runs on after a failure.
void expect_clean(const FixtureInstall& game) {
  EXPECT_FALSE(std::filesystem::exists(game.context().install_dir / "active.json"));
  EXPECT_TRUE(leftover_temps(game.root()).empty());
  EXPECT_TRUE(leftover_temps(game.context().install_dir).empty());
}

// Three operations on one installation, each starting from the ledger the one before left. The
// counts show how the engine sorts files: by comparing contents, not by comparing versions.
TEST(ManagedTransaction, InstallUpdateAndRestoreInAPbzGame) {
  FixtureInstall game;
  // One member lies in a subfolder, so the install also has to create a folder below the mods
  // folder.
  auto v1 = game.write_item("alpha", "1.0", {{"a.pak", "alpha one"}, {"sub/b.pak", "bee"}});
  auto installed = game.apply({v1}, FixtureInstall::select({v1}), "op-install");
  ASSERT_TRUE(installed) << describe(installed.error().error);
  EXPECT_EQ(installed->changed_count, 2u);
  EXPECT_EQ(read_bytes(game.game_file(game.mod_path("a.pak"))), "alpha one");
  EXPECT_EQ(read_bytes(game.game_file(game.mod_path("sub/b.pak"))), "bee");
  expect_clean(game);
  auto state = load_managed_install_state(game.context());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->last_operation, "op-install");
  EXPECT_EQ(state->files.size(), 2u);
  // The marker that tells an installation in use from a new one. With the marker there and the
  // ledger gone, loading reports damage instead of an empty state.
  EXPECT_EQ(read_bytes(game.context().install_dir / "initialized"), "1");

  // The version changes but sub/b.pak keeps its bytes, so of two files one is counted as changed
  // (a.pak) and one as kept.
  auto v2 = game.write_item("alpha", "2.0", {{"a.pak", "alpha two"}, {"sub/b.pak", "bee"}});
  auto updated = game.apply({v2}, FixtureInstall::select({v2}), "op-update");
  ASSERT_TRUE(updated) << describe(updated.error().error);
  EXPECT_EQ(updated->changed_count, 1u);
  EXPECT_EQ(updated->kept_count, 1u);
  EXPECT_EQ(read_bytes(game.game_file(game.mod_path("a.pak"))), "alpha two");
  expect_clean(game);

  // No items and an empty selection ask for nothing to stay installed. Neither file had an
  // original, so putting both back means deleting them, and both count as restored.
  auto restored = game.apply({}, {}, "op-restore");
  ASSERT_TRUE(restored) << describe(restored.error().error);
  EXPECT_EQ(restored->restored_count, 2u);
  EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("a.pak"))));
  EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("sub/b.pak"))));
  EXPECT_TRUE(load_managed_install_state(game.context())->files.empty());
  expect_clean(game);
  // No blob is kept once nothing refers to it.
  EXPECT_TRUE(std::filesystem::is_empty(game.context().install_dir / "blobs"));
}

// An original has to survive the whole round trip: taken into the blob store when the mod's file
// replaces it, and written back from there when the mod goes.
TEST(ManagedTransaction, AFileTheGameHadIsBackedUpAndPutBack) {
  FixtureInstall game;
  // Written before any operation, so the ledger has no record of this file and the engine must
  // treat it as foreign.
  write_bytes(game.game_file(game.mod_path("a.pak")), "the game's own");
  auto item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}});
  // A foreign file is refused unless an earlier plan accepted it.
  auto refused = game.plan({item}, FixtureInstall::select({item}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_conflict(ManagedConflictKind::external_change));

  // An acceptance names a path by its key and the exact contents by their stamp, so it covers this
  // one version of the file and not whatever may lie there later.
  std::map<std::string, FileStamp> accepted = {{path_key(game.mod_path("a.pak")), stamp_of_text("the game's own")}};
  auto summary = compute_managed_change(game.context(), {item}, FixtureInstall::select({item}), accepted, false, false);
  ASSERT_TRUE(summary) << describe(summary.error());
  // The transaction computes the change again and refuses a different result, so it has to get the
  // same accepted stamps as the planning did. Without them the foreign file would be refused here
  // as it was above.
  ASSERT_TRUE(run_managed_install_transaction(game.context(), "op-1", *summary, {item}, accepted, {}));
  EXPECT_EQ(read_bytes(game.game_file(game.mod_path("a.pak"))), "alpha");
  const auto original = stamp_of_text("the game's own");
  // The original is stored under its own digest, which is how the later restore finds it from the
  // record alone.
  EXPECT_EQ(read_bytes(game.context().install_dir / "blobs" / original.sha256), "the game's own");

  // With an original on record, restoring writes its bytes back instead of deleting the file.
  ASSERT_TRUE(game.apply({}, {}, "op-2"));
  EXPECT_EQ(read_bytes(game.game_file(game.mod_path("a.pak"))), "the game's own");
}

TEST(ManagedTransaction, AFileThePlayerEditedIsKeptAndListed) {
  FixtureInstall game;
  auto item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}, {"b.pak", "bee"}});
  ASSERT_TRUE(game.apply({item}, FixtureInstall::select({item}), "op-1"));
  // The bytes on disk now match neither what the install wrote nor an original. Deleting the file
  // would lose the player's work, so the removal has to pass over it.
  write_bytes(game.game_file(game.mod_path("a.pak")), "edited by the player");
  // The removal as a whole still succeeds: b.pak is untouched and goes, a.pak stays, which gives
  // one restored and one kept.
  auto removed = game.apply({}, {}, "op-2");
  ASSERT_TRUE(removed) << describe(removed.error().error);
  EXPECT_EQ(read_bytes(game.game_file(game.mod_path("a.pak"))), "edited by the player");
  EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("b.pak"))));
  EXPECT_EQ(removed->restored_count, 1u);
  EXPECT_EQ(removed->kept_count, 1u);
  // Asserted first, because at() throws on a missing key and would end the test with an exception
  // instead of a readable failure.
  ASSERT_EQ(removed->unprocessed.count("alpha"), 1u);
  EXPECT_TRUE(removed->unprocessed.at("alpha").contains(payload::RestoreBlockerKind::external_change));
  // The record of the kept file stays, so a later operation still knows it.
  EXPECT_EQ(load_managed_install_state(game.context())->files.size(), 1u);
}

TEST(ManagedTransaction, DisablingOneModOfTwoRemovesOnlyItsFiles) {
  FixtureInstall game;
  auto alpha = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}});
  auto beta = game.write_item("beta", "1.0", {{"b.pak", "beta"}});
  ASSERT_TRUE(game.apply({alpha, beta}, FixtureInstall::select({alpha, beta}), "op-1"));
  // No item is passed, though alpha stays selected: files already installed need no archive to
  // remain. Beta is missing from the selection, and that alone removes its file.
  auto disabled = game.apply({}, FixtureInstall::select({alpha}), "op-2");
  ASSERT_TRUE(disabled) << describe(disabled.error().error);
  EXPECT_TRUE(std::filesystem::exists(game.game_file(game.mod_path("a.pak"))));
  EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("b.pak"))));
}

TEST(ManagedTransaction, InstallsIntoAGta6Slot) {
  FixtureInstall game(FixtureInstall::Game::gta6);
  auto item = game.write_item("loader", "1.0", {{"mods/a.asi", "asi"}, {"bin/plugins/p.dll", "plugin"}});
  // The flag is set on the entries before planning and comes back from the ledger as is_gta6_mod()
  // on the file's record.
  for (auto& entry : item.entries) entry.gta6_mod = true;
  ASSERT_TRUE(game.apply({item}, FixtureInstall::select({item}), "op-1"));
  EXPECT_EQ(read_bytes(game.game_file("Vantle/mods/a.asi")), "asi");
  EXPECT_EQ(read_bytes(game.game_file("Vantle/bin/plugins/p.dll")), "plugin");
  auto state = load_managed_install_state(game.context());
  ASSERT_TRUE(state);
  // Records are found by path key, here the upper-case form of the path, so Vantle/mods/a.asi is
  // looked up as VANTLE/MODS/A.ASI.
  EXPECT_TRUE(state->files.at("VANTLE/MODS/A.ASI").is_gta6_mod());
  EXPECT_EQ(state->files.at("VANTLE/MODS/A.ASI").track, "gta6");
}

// A runtime build's package over a slot where the player keeps settings:
// each settings file that exists stays the player's, the slot's options
// file is created only while it is absent, and a package that would write
// where the runtime keeps its own files, or a settings file the player
// does not have, is refused.
TEST(ManagedTransaction, ARuntimePackageKeepsThePlayersSettingsFilesAndCreatesOnlyAMissingOptionsFile) {
  // One package over one slot. Either `refused` is set and planning must fail with that conflict,
  // or `written` and `kept` say exactly what the plan does.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> player;  // slot files the player has
    std::vector<std::pair<std::string, std::string>> extra;   // package files besides the program
    std::optional<ManagedConflictKind> refused;
    std::vector<std::string> written;  // slot paths the install writes, in order
    std::uint64_t kept = 0;
  };
  // In the first case the package carries three files: the program and options.ini are written,
  // while the player's controls.ini is kept, so kept is 1. In the second the player has both
  // settings files, so only the program is written and kept is 2. The upper-case CONTROLS.INI
  // shows that a settings file is recognised whatever the case of its name.
  const std::vector<Case> cases{
      {"no options file yet: created", {{"bin/controls.ini", "my keys"}},
       {{"options.ini", "defaults"}, {"bin/controls.ini", "package keys"}}, std::nullopt,
       {"Vantle/bin/vantle.exe", "Vantle/options.ini"}, 1},
      {"the player's options file stays", {{"options.ini", "my options"}, {"bin/CONTROLS.INI", "my keys"}},
       {{"options.ini", "defaults"}, {"bin/CONTROLS.INI", "package keys"}}, std::nullopt, {"Vantle/bin/vantle.exe"}, 2},
      {"a settings file the player lacks", {}, {{"bin/controls.ini", "package keys"}},
       ManagedConflictKind::protected_path, {}, 0},
      {"a file where the runtime keeps its data", {}, {{"data/cache.bin", "data"}}, ManagedConflictKind::protected_path,
       {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureInstall game(FixtureInstall::Game::gta6);
    for (const auto& [path, bytes] : c.player) write_bytes(game.game_file("Vantle/" + path), bytes);
    // The program comes first and the case's own files follow, which is the order the expected
    // `written` lists rely on.
    std::vector<std::pair<std::string, std::string>> files{{"bin/vantle.exe", "runtime"}};
    files.insert(files.end(), c.extra.begin(), c.extra.end());
    auto runtime = game.write_item("runtime", "1.4.0", files);
    runtime.mode = ManagedItemMode::full;
    runtime.takeover = true;
    auto summary = game.plan({runtime}, FixtureInstall::select({runtime}));
    // A refused package ends at planning: there is no summary to run, so the loop moves on to the
    // next case.
    if (c.refused) {
      ASSERT_FALSE(summary);
      EXPECT_TRUE(summary.error().is_conflict(*c.refused));
      continue;
    }
    ASSERT_TRUE(summary) << static_cast<int>(summary.error().kind);
    std::vector<std::string> written;
    for (const auto& write : summary->writes) {
      written.push_back(write.path);
      // The options file must be the one write that carries this flag. Set on the program as well
      // it would blur the rule that only the options file is created when absent; missing from the
      // options file, that rule would have nothing to go by.
      EXPECT_EQ(write.initialize_options, write.path == "Vantle/options.ini") << write.path;
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(summary->foreign_files_kept, c.kept);
    // The accepted map is empty on purpose: settings files the plan keeps are not replaced, so
    // they need no acceptance even though the engine did not write them.
    ASSERT_TRUE(run_managed_install_transaction(game.context(), "op-runtime", *summary, {runtime}, {}, {}));
    // The player's files are compared after the transaction too, since a correct plan alone does
    // not show that the write left them as they were.
    for (const auto& [path, bytes] : c.player) EXPECT_EQ(read_bytes(game.game_file("Vantle/" + path)), bytes) << path;
    for (const auto& [path, bytes] : c.extra) {
      // A package file missing from `written` is one the player already had, and the loop above
      // has checked its bytes. Comparing it with the package's bytes here would fail.
      if (std::find(c.written.begin(), c.written.end(), "Vantle/" + path) != c.written.end()) {
        EXPECT_EQ(read_bytes(game.game_file("Vantle/" + path)), bytes) << path;
      }
    }
    expect_clean(game);
  }
}

// The options file a runtime package created is the player's once it is
// there (the runtime writes the player's choices into it): taking the
// runtime out removes its other files, leaves that one and names the
// runtime as kept for a protected path.
TEST(ManagedTransaction, RemovingARuntimeLeavesTheOptionsFileItCreated) {
  FixtureInstall game(FixtureInstall::Game::gta6);
  auto runtime = game.write_item("runtime", "1.4.0", {{"bin/vantle.exe", "runtime"}, {"options.ini", "defaults"}});
  runtime.mode = ManagedItemMode::full;
  runtime.takeover = true;
  auto installed = game.apply({runtime}, FixtureInstall::select({runtime}), "op-runtime");
  ASSERT_TRUE(installed) << describe(installed.error().error);
  // Asserted, because the check after the removal means something only if the install really wrote
  // these bytes.
  ASSERT_EQ(read_bytes(game.game_file("Vantle/options.ini")), "defaults");

  auto removed = game.apply({}, {}, "op-remove");
  ASSERT_TRUE(removed) << describe(removed.error().error);
  EXPECT_FALSE(std::filesystem::exists(game.game_file("Vantle/bin/vantle.exe")));
  EXPECT_EQ(read_bytes(game.game_file("Vantle/options.ini")), "defaults");
  // Two files were installed: the program is removed and counts as restored, the options file
  // stays and counts as kept. The player has not changed it, so it is the path and not its
  // contents that keeps it.
  EXPECT_EQ(removed->restored_count, 1u);
  EXPECT_EQ(removed->kept_count, 1u);
  ASSERT_EQ(removed->unprocessed.count("runtime"), 1u);
  // The whole set is compared, not just membership, so a second reason such as external_change
  // would fail the test.
  EXPECT_EQ(removed->unprocessed.at("runtime"),
            (std::set<payload::RestoreBlockerKind>{payload::RestoreBlockerKind::protected_path}));
  expect_clean(game);
}

TEST(ManagedTransaction, TheCorePackagesLoaderFilesInstallAndRollBackAndOtherBinFilesAreRefusedBeforeAnyJournal) {
  FixtureInstall game(FixtureInstall::Game::gta6);
  // Both members lie directly in bin, where the stray item's x.asi is refused further down: the
  // folder is not open to plug-ins in general, yet these two names are let through.
  auto core = game.write_item("core", "1.0", {{"bin/xinput1_4.dll", "proxy"}, {"bin/plimsoll.ini", "ini"}});
  for (auto& entry : core.entries) entry.gta6_mod = true;
  // A permit withdrawn after the first file makes the transaction roll back.
  int checks = 0;
  WriteGuards stop_after_first;
  // The first call counts to 1 and holds, the second counts to 2 and fails, and so does each one
  // after it. The lambda refers to the local counter, which therefore has to outlive the apply
  // call.
  stop_after_first.permit_holds = [&] { return ++checks < 2; };
  auto stopped = game.apply({core}, FixtureInstall::select({core}), "op-stopped", stop_after_first);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().error.kind, Kind::revoked);
  // The permit is still withdrawn while the files go back, yet the rollback completes: undoing a
  // write does not wait for the permit.
  EXPECT_EQ(stopped.error().recovery.kind, RecoveryOutcome::Kind::rolled_back);
  expect_clean(game);
  EXPECT_FALSE(std::filesystem::exists(game.game_file("Vantle/bin/xinput1_4.dll")));
  // The same item under a new operation id goes through, so the stopped attempt left nothing that
  // blocks or alters the next one.
  ASSERT_TRUE(game.apply({core}, FixtureInstall::select({core}), "op-core"));
  EXPECT_EQ(read_bytes(game.game_file("Vantle/bin/xinput1_4.dll")), "proxy");
  expect_clean(game);

  auto stray = game.write_item("stray", "1.0", {{"bin/x.asi", "asi"}});
  for (auto& entry : stray.entries) entry.gta6_mod = true;
  auto refused = game.plan({stray}, FixtureInstall::select({stray}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_conflict(ManagedConflictKind::protected_path));
  // The refusal comes from planning, before a journal could exist, so there is nothing to recover
  // after it.
  EXPECT_FALSE(std::filesystem::exists(game.context().install_dir / "active.json"));
}

TEST(ManagedTransaction, ALedgerThatBreaksTheStateRulesIsDamaged) {
  // `change` edits a snapshot that was just loaded from a good installation, and `valid` says
  // whether the edited one may still be loaded.
  struct Case {
    std::string name;
    std::function<void(Snapshot&)> change;
    bool valid;
  };
  // Each change breaks one rule and leaves the rest of the ledger as it was. The size case uses
  // max_stamp_size itself, so that bound is exclusive: a size equal to it is already too large.
  const std::vector<Case> cases = {
      {"as written", [](Snapshot&) {}, true},
      {"another schema", [](Snapshot& s) { s.schema = 2; }, false},
      {"another install", [](Snapshot& s) { s.scope.install_id = "install-2"; }, false},
      {"a written digest that is a path", [](Snapshot& s) { s.files.begin()->second.written.sha256 = "../x"; }, false},
      {"an original too large", [](Snapshot& s) { s.files.begin()->second.original = FileStamp{max_stamp_size, std::string(64, 'c')}; }, false},
      {"a file under another key",
       [](Snapshot& s) {
         // The record has to be a copy, because clear() destroys the one in the map. It is put
         // back under its plain path instead of its path key, so the contents are right and only
         // the key is wrong.
         auto record = s.files.begin()->second;
         s.files.clear();
         s.files[record.path] = record;
       },
       false},
      {"an artifact without a digest", [](Snapshot& s) { s.files.begin()->second.artifact.sha256 = "ABC"; }, false},
      // The previous release's removal left such references: dropped on reading.
      {"a reference to nothing", [](Snapshot& s) { s.selections.begin()->second.references.insert("ghost"); }, true},
      {"a full install without its selection",
       [](Snapshot& s) { s.full_by_track["gta6"] = FullReceipt{"ghost", Artifact{"g", "1", std::string(64, 'a')}}; },
       false},
      {"a disabled mod still selected",
       [](Snapshot& s) {
         // Alpha is now both selected and disabled, two states that exclude each other. Its
         // selection, artifact and file are taken from the real records, so nothing else about the
         // entry is out of place.
         s.disabled_mods["alpha"] = DisabledMod{s.selections.at("alpha"), s.files.begin()->second.artifact,
                                                {s.files.begin()->second.path}};
       },
       false},
      {"a disabled mod outside the mods folder",
       [](Snapshot& s) {
         // Beta is not selected, so this entry does not repeat the contradiction of the case
         // above; what sets it apart is a file outside the mods folder.
         s.disabled_mods["beta"] = DisabledMod{Selection{"", "1.0", true, {}}, Artifact{"beta", "1.0", std::string(64, 'a')},
                                               {"Other/b.pak"}};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureInstall game;
    auto item = game.write_item("alpha", "1.0", {{"a.pak", "abc"}});
    ASSERT_TRUE(game.apply({item}, FixtureInstall::select({item}), "op-1"));
    auto state = load_managed_install_state(game.context());
    ASSERT_TRUE(state);
    c.change(*state);
    // Saved with the engine's own writer, so a refusal comes from the changed value and not from a
    // badly formed file. The unchanged first case shows that this way of writing and loading is
    // accepted.
    ASSERT_TRUE(write_managed_snapshot(game.context().install_dir / "ledger.json", *state));
    auto loaded = load_managed_install_state(game.context());
    EXPECT_EQ(loaded.has_value(), c.valid);
    if (!loaded) {
      EXPECT_EQ(loaded.error().kind, Kind::inconsistent_state);
    }
  }
  // A journal without the ledger it belongs to.
  FixtureInstall game;
  // A journal describes a step from one ledger to another, so without a ledger it cannot be
  // judged. The state is reported as inconsistent instead of being taken for a new installation.
  write_bytes(game.context().install_dir / "active.json", "{}");
  auto lost = load_managed_install_state(game.context());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, Kind::inconsistent_state);
}

TEST(ManagedTransaction, TheSummarysTextNamesSignedResourcesOnlyWhenSetAndNoDisabledModAction) {
  FixtureInstall game;
  auto item = game.write_item("alpha", "1.0", {{"a.pak", "abc"}});
  auto summary = game.plan({item}, FixtureInstall::select({item}));
  ASSERT_TRUE(summary);
  // The summary's text has to come out the same for the same change, since a change is recognised
  // by its digest. The checks therefore pin the first key, the order of the parts and the last
  // key.
  const auto text = canonical_summary_text(*summary);
  EXPECT_TRUE(text.starts_with("{\"prior\":{")) << text;
  EXPECT_NE(text.find("},\"writes\":["), std::string::npos);
  EXPECT_TRUE(text.ends_with(",\"repair_backups\":{}}")) << text;
  EXPECT_EQ(text.find("pbz_change"), std::string::npos);
  // A field at its default is left out altogether instead of being written as false, so a summary
  // without signed resources reads as though the field did not exist.
  EXPECT_EQ(text.find("signed_resources"), std::string::npos);
  // A copy that differs in this one flag, so the different ending and the different digest below
  // can have no other cause.
  auto signed_summary = *summary;
  signed_summary.signed_resources = true;
  EXPECT_TRUE(canonical_summary_text(signed_summary).ends_with(",\"signed_resources\":true}"));
  // The flag has to count in the digest. Otherwise a confirmation given for one of the two changes
  // would also fit the other.
  EXPECT_NE(digest_managed_change(signed_summary), digest_managed_change(*summary));
}

// A full update that keeps a file of the runtime as it is writes nothing
// there and keeps the file's record (the artifact it came from, its
// contents and its original), owned by the update at the update's version.
TEST(ManagedTransaction, AFileAFullUpdateKeepsKeepsItsRecordUnderTheUpdatesVersion) {
  FixtureInstall game{FixtureInstall::Game::gta6};
  // The entries keep the order given here, and the expectations further down are set by index:
  // entry 0 is the file that is kept, entry 1 the one that is replaced.
  auto runtime = game.write_item("runtime", "1.0", {{"bin/kept.dat", "kept"}, {"bin/changed.dat", "one"}});
  runtime.mode = ManagedItemMode::full;
  runtime.takeover = true;
  // The kept file took the place of one of the game's own, which the
  // first install keeps as its original.
  write_bytes(game.game_file(runtime.entries[0].path), "the game's own");
  const std::map<std::string, FileStamp> accepted = {
      {path_key(runtime.entries[0].path), stamp_of_text("the game's own")}};
  auto first = compute_managed_change(game.context(), {runtime}, FixtureInstall::select({runtime}), accepted, false,
                                      false);
  ASSERT_TRUE(first) << describe(first.error());
  ASSERT_TRUE(run_managed_install_transaction(game.context(), "op-1", *first, {runtime}, accepted, {}));
  auto update = game.write_item("runtime", "2.0", {{"bin/kept.dat", "kept"}, {"bin/changed.dat", "two"}});
  update.mode = ManagedItemMode::full_update;
  // An update names the artifact it builds on, here the one the first install recorded.
  update.base = runtime.artifact;
  // Keeping needs no digest, while replacing names the contents it expects to find: the stamp of
  // "one", which is what version 1.0 wrote to changed.dat.
  update.entries[0].expectation = ManagedFileExpectation{ManagedFileExpectation::Kind::keep_existing, {}};
  update.entries[1].expectation =
      ManagedFileExpectation{ManagedFileExpectation::Kind::replace_if_sha256, stamp_of_text("one").sha256};
  auto summary = game.plan({update}, FixtureInstall::select({update}));
  ASSERT_TRUE(summary) << describe(summary.error());
  const auto key = path_key(update.entries[0].path);
  // The expected record starts as the one from before the update, and just owner and version are
  // set. Any other field the update altered, the original included, then fails the comparison.
  FileReceipt expected = summary->prior.files.at(key);
  // Guards the setup: had the first install recorded no original, the comparison below would pass
  // without showing that an original is carried over.
  ASSERT_TRUE(expected.original.has_value());
  expected.owner = "runtime";
  expected.version = "2.0";
  EXPECT_EQ(summary->next.files.at(key), expected);
  // The record now says version 2.0 but still names the artifact of 1.0, because that is the
  // archive the bytes on disk came from.
  EXPECT_EQ(summary->next.files.at(key).artifact, runtime.artifact);
  // The replaced file takes the update's artifact, and only it is written.
  EXPECT_EQ(summary->next.files.at(path_key(update.entries[1].path)).artifact, update.artifact);
  ASSERT_EQ(summary->writes.size(), 1u);
  EXPECT_EQ(summary->writes[0].path, update.entries[1].path);
}

TEST(ManagedTransaction, APlugInIsNotInstalledWhereTheRuntimeWouldLoadTheSameModTwice) {
  // One file of the player's and one plug-in to place. `planned` says whether the two may stand
  // side by side.
  struct Case {
    std::string name;
    std::string players;  // a file the player keeps, empty: none
    bool planned;
    // Where `players` lies: below the game root, or below the game's own
    // LocalAppData.
    bool in_local_app_data = false;
    // The plug-in's member, installed below the slot folder.
    std::string placed = "mods/foo.asi";
  };
  // With the plug-in at mods/foo.asi, the player's bin/mods/foo.asi is the same mod by name and
  // blocks it, while bin/mods/bar.asi does not. A name ending in .disabled still counts as the
  // mod, so an install cannot put an active copy beside a form the player switched off. The fourth
  // value moves the player's file below LocalAppData, the fifth changes where the plug-in goes.
  const std::vector<Case> cases = {
      {"nothing else there", "", true},
      {"the same mod in the other mod folder", "Vantle/bin/mods/foo.asi", false},
      {"its own disabled form", "Vantle/mods/foo.asi.disabled", false},
      {"another mod beside it", "Vantle/bin/mods/bar.asi", true},
      {"the same mod in the player's own vantle mods", "vantle/mods/foo.asi", false, true},
      {"another mod in the player's own vantle mods", "vantle/mods/bar.asi", true, true},
      {"bin/mods: its own disabled form", "Vantle/bin/mods/foo.asi.disabled", false, false, "bin/mods/foo.asi"},
      {"bin/mods: the same mod in mods", "Vantle/mods/foo.asi", false, false, "bin/mods/foo.asi"},
      {"bin/mods: the same mod in the player's own vantle mods", "vantle/mods/foo.asi", false, true,
       "bin/mods/foo.asi"},
      {"bin/plugins: nothing else there", "", true, false, "bin/plugins/foo.asi"},
      {"bin/plugins: its own disabled form", "Vantle/bin/plugins/foo.asi.disabled", false, false,
       "bin/plugins/foo.asi"},
      {"bin/plugins: the same mod in mods", "Vantle/mods/foo.asi", false, false, "bin/plugins/foo.asi"},
      {"bin/plugins: the same mod in the player's own vantle mods", "vantle/mods/foo.asi", false, true,
       "bin/plugins/foo.asi"},
      // The other folder of a plug-in is "mods" alone.
      {"bin/plugins: the same mod in bin/mods", "Vantle/bin/mods/foo.asi", true, false, "bin/plugins/foo.asi"},
      {"bin/plugins: another mod in mods", "Vantle/mods/bar.asi", true, false, "bin/plugins/foo.asi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureInstall game(FixtureInstall::Game::gta6);
    // The game's LocalAppData where the program finds it: the Wine
    // prefix's, for the user Wine runs as.
    const auto local = game.home() / "prefix" / "drive_c" / "users" / "player" / "AppData" / "Local";
    // The folder is created even for cases that put nothing in it, so that the lookup meets an
    // existing LocalAppData each time.
    std::filesystem::create_directories(local);
    game.set_game_local_app_data(local);
    if (!c.players.empty()) {
      write_bytes(c.in_local_app_data ? local / c.players : game.game_file(c.players), "the player's");
    }
    auto item = game.write_item("foo", "1.0", {{c.placed, "asi"}});
    for (auto& entry : item.entries) entry.gta6_mod = true;
    auto summary = game.plan({item}, FixtureInstall::select({item}));
    EXPECT_EQ(summary.has_value(), c.planned);
    // The same question put to the lookup itself: it has a value exactly where planning succeeds.
    // If the two drifted apart, a plan could pass that the lookup would refuse.
    EXPECT_EQ(find_vantle_mod_locations(game.context().layout, game.context().local_app_data, item.entries.front().path).has_value(), c.planned);
    // The other copy belongs to the player and not to the plan, hence external_change. Two copies
    // within one plan give unresolved_conflict instead, as the next test shows.
    if (!summary) {
      EXPECT_TRUE(summary.error().is_conflict(ManagedConflictKind::external_change));
    }
  }
}

// Within one plan a mod belongs to one mod folder and one item.
TEST(ManagedTransaction, APlanPlacesEachPlugInModInOneFolderForOneItem) {
  // The members of one or two items and whether a single plan may hold them together.
  struct Case {
    std::string name;
    std::vector<std::string> first;   // members of the first item
    std::vector<std::string> second;  // members of the second item, none: no second item
    bool planned;
  };
  // A mod is named by the first part below its mod folder. So mods/foo/a.asi and mods/foo/b.asi
  // are both files of foo: fine from one item, refused from two. FOO.ASI and foo.asi are one mod
  // as well, since names are compared without regard to case.
  const std::vector<Case> cases = {
      {"one mod's files in its folder", {"mods/foo/a.asi", "mods/foo/b.asi"}, {}, true},
      {"two mods of two items", {"mods/foo.asi"}, {"bin/mods/bar.asi"}, true},
      {"one mod in two folders of one item", {"mods/foo.asi", "bin/mods/foo.asi"}, {}, false},
      {"one mod in two folders of two items", {"bin/plugins/foo.asi"}, {"bin/mods/FOO.ASI"}, false},
      {"one mod's folder shared by two items", {"mods/foo/a.asi"}, {"mods/foo/b.asi"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureInstall game(FixtureInstall::Game::gta6);
    const auto make = [&](const std::string& id, const std::vector<std::string>& members) {
      std::vector<std::pair<std::string, std::string>> files;
      // The bytes contain the id and the member, so no two files are alike and equal contents
      // cannot play a part in the result.
      for (const auto& member : members) files.emplace_back(member, id + " " + member);
      auto item = game.write_item(id, "1.0", files);
      for (auto& entry : item.entries) entry.gta6_mod = true;
      return item;
    };
    std::vector<ManagedPlannedItem> items = {make("first", c.first)};
    // An empty member list means that there is no second item, not an item without files.
    if (!c.second.empty()) items.push_back(make("second", c.second));
    auto summary = game.plan(items, FixtureInstall::select(items));
    EXPECT_EQ(summary.has_value(), c.planned);
    if (!summary) {
      EXPECT_TRUE(summary.error().is_conflict(ManagedConflictKind::unresolved_conflict)) << describe(summary.error());
    }
  }
}

// The archive's digest is taken beside the work that reads the archive,
// and answered where it always was: after the lookups' refusals, before
// anything is journaled, and by the staging whatever its entries held.
TEST(ManagedTransaction, AnArchiveThatIsNotTheConfirmedOneIsRefusedWhereItAlwaysWas) {
  FixtureInstall game;
  auto item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}, {"b.pak", "bee"}});
  const auto selected = FixtureInstall::select({item});
  auto confirmed = game.plan({item}, selected);
  ASSERT_TRUE(confirmed) << describe(confirmed.error());
  const auto staging = game.home() / "staging-check";
  std::filesystem::create_directories(staging);
  // Staging the untouched archive works first, so the refusal further down is due to the exchanged
  // archive and not to the way staging is called.
  ASSERT_TRUE(stage_item_files(item, staging));
  // Staged files are found by the entry's position in the item, not by name: index 1 is b.pak.
  EXPECT_EQ(read_bytes(staged_entry_path(staging, 1)), "bee");

  // Another archive in its place, holding the same members and one more:
  // every entry still reads as planned.
  const auto other = testing::write_archive_item(game.home() / "other", game.mods(), "alpha", "1.0",
                                        {{"a.pak", "alpha"}, {"b.pak", "bee"}, {"c.pak", "sea"}});
  // The copy goes to the path the item already names, while the item keeps the digest of the first
  // archive. The members it lists still read correctly, so nothing but the digest over the whole
  // archive can give the exchange away.
  std::filesystem::copy_file(other.archive, item.archive, std::filesystem::copy_options::overwrite_existing);
  auto replaced = game.plan({item}, selected);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind, Kind::invalid_artifact);
  // A new folder, so the files staged by the first pass cannot stand in for those of the second.
  const auto staged_again = staging / "again";
  std::filesystem::create_directories(staged_again);
  auto staged = stage_item_files(item, staged_again);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind, Kind::invalid_artifact);
  // This summary was computed while the archive was still the right one, so planning alone would
  // not protect the write. The transaction checks the archive again, before it journals or moves
  // anything.
  auto written = run_managed_install_transaction(game.context(), "op-1", *confirmed, {item}, {}, {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().error.kind, Kind::invalid_artifact);
  EXPECT_FALSE(std::filesystem::exists(game.context().install_dir / "active.json"));
  EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("a.pak"))));

  // The case next to it: a path the lookup refuses is answered first.
  auto outside = item;
  outside.entries[0].path = "VevidovORO/Content/a.pak";
  auto refused = game.plan({outside}, selected);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_conflict(ManagedConflictKind::protected_path)) << describe(refused.error());
}

TEST(ManagedTransaction, PlanningRefusals) {
  FixtureInstall game;
  // The two names differ in case only and so share one path key: the item would write two contents
  // to the same file.
  auto item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}, {"A.PAK", "upper"}});
  auto clash = game.plan({item}, FixtureInstall::select({item}));
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().is_conflict(ManagedConflictKind::unresolved_conflict));

  auto plain = game.write_item("beta", "1.0", {{"b.pak", "b"}});
  // Beta is selected, but it is neither installed nor among the items passed, so nothing can
  // supply its files.
  auto missing = game.plan({}, FixtureInstall::select({plain}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_conflict(ManagedConflictKind::missing_artifact));

  auto wrong_version = FixtureInstall::select({plain});
  wrong_version["beta"].version = "0.9";
  wrong_version["beta-other"] = Selection{"", "1", true, {}};
  // The item is version 1.0 while the selection asks for 0.9. An item that does not fit the
  // selection is refused rather than installed in its place.
  auto unselected = game.plan({plain}, {{"beta", Selection{"", "0.9", true, {}}}});
  ASSERT_FALSE(unselected);

  auto broken = plain;
  // The entry names a member that the archive does not hold. The fault is then in the item and not
  // in the game folder, hence invalid_artifact.
  broken.entries[0].archive_member = "not-there.pak";
  auto member = game.plan({broken}, FixtureInstall::select({broken}));
  ASSERT_FALSE(member);
  EXPECT_EQ(member.error().kind, Kind::invalid_artifact);

  std::filesystem::create_directories(game.context().install_dir);
  // The journal's mere presence blocks planning; its text is an empty object. This step comes last
  // because later plans in the test would be answered with busy as well.
  write_bytes(game.context().install_dir / "active.json", "{}");
  auto busy = game.plan({plain}, FixtureInstall::select({plain}));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, Kind::busy);
}

TEST(ManagedTransaction, ARecomputedChangeThatDiffersWritesNothing) {
  FixtureInstall game;
  auto item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}, {"b.pak", "bee"}});
  auto summary = game.plan({item}, FixtureInstall::select({item}));
  ASSERT_TRUE(summary);
  // The new file holds just the bytes the mod would write, so the end result would be the same.
  // The recomputed change nevertheless has one file fewer to write than the summary, and a summary
  // that no longer fits is refused whatever the reason.
  write_bytes(game.game_file(game.mod_path("b.pak")), "bee");  // one more unchanged file now
  auto result = run_managed_install_transaction(game.context(), "op-1", *summary, {item}, {}, {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().error.is_conflict(ManagedConflictKind::external_change));
  EXPECT_EQ(result.error().recovery.kind, RecoveryOutcome::Kind::not_journaled);
  EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("a.pak"))));
  // Not even the install folder exists: the comparison comes before the engine creates anything.
  EXPECT_FALSE(std::filesystem::exists(game.context().install_dir));

  // The stray b.pak is still there, so the recomputed change would differ here too. Getting
  // invalid_plan shows that the empty id is caught before the change is compared.
  auto empty_id = run_managed_install_transaction(game.context(), "", *summary, {item}, {}, {});
  ASSERT_FALSE(empty_id);
  EXPECT_EQ(empty_id.error().error.kind, Kind::invalid_plan);
  EXPECT_EQ(empty_id.error().recovery.kind, RecoveryOutcome::Kind::not_journaled);
}

TEST(ManagedTransaction, AFailureAtStagingStillLeavesTheInitialisedFolder) {
  FixtureInstall game;
  auto item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}});
  auto summary = game.plan({item}, FixtureInstall::select({item}));
  ASSERT_TRUE(summary);
  platform::ScopedFaults faults;
  // Creating the staging folder fails, a step that comes after the ledger and the marker are
  // written but before a game file is touched.
  platform::arm_fault(platform::FsOp::create_dir, game.context().install_dir / "staging", 5);
  auto result = run_managed_install_transaction(game.context(), "op-1", *summary, {item}, {}, {});
  ASSERT_FALSE(result);
  // Ledger and marker have to be there together. A marker without its ledger would make the next
  // load report damage.
  EXPECT_TRUE(std::filesystem::exists(game.context().install_dir / "ledger.json"));
  EXPECT_EQ(read_bytes(game.context().install_dir / "initialized"), "1");
  EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("a.pak"))));
}

// A game that starts (or a permit withdrawn) after `allowed` checks.
struct StopAfter {
  int allowed;
  int seen = 0;
  // The count is compared before it goes up: with allowed 2 the first two calls hold, the third
  // and later ones do not. Once it has failed it stays failed, like a game that keeps running.
  bool operator()() { return seen++ < allowed; }
};

TEST(ManagedTransaction, AGameStartedMidWriteStopsItAndTheWrittenFilesGoBack) {
  // The two guards end differently. A withdrawn permit still lets the rollback run, while a
  // running game stops the rollback as well.
  for (const bool by_permit : {false, true}) {
    FixtureInstall game;
    // The file already holds what the first item brings, so op-0 may take it over without an
    // accepted stamp. The later rollback then has to bring back exactly these bytes.
    write_bytes(game.game_file(game.mod_path("b.pak")), "old bee");
    auto first = game.write_item("alpha", "1.0", {{"b.pak", "old bee"}});
    ASSERT_TRUE(game.apply({first}, FixtureInstall::select({first}), "op-0"));
    auto item = game.write_item("alpha", "2.0", {{"a.pak", "alpha"}, {"b.pak", "new bee"}, {"c.pak", "sea"}});
    // Shared, because a std::function copies its target: copies of the lambda then still count on
    // one StopAfter. With 2 the permit covers the batch's start and one file, so a.pak is moved
    // and b.pak is not.
    auto stop = std::make_shared<StopAfter>(StopAfter{by_permit ? 2 : 4});
    WriteGuards guards;
    if (by_permit) {
      guards.permit_holds = [stop] { return (*stop)(); };
    } else {
      guards.game_idle = [stop] { return (*stop)(); };
    }
    auto result = game.apply({item}, FixtureInstall::select({item}), "op-1", guards);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.kind, by_permit ? Kind::revoked : Kind::busy);
    if (by_permit) {
      EXPECT_EQ(result.error().recovery.kind, RecoveryOutcome::Kind::rolled_back);
      EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("a.pak"))));
      EXPECT_EQ(read_bytes(game.game_file(game.mod_path("b.pak"))), "old bee");
      expect_clean(game);
    } else {
      // The game keeps running: the rollback stops before its first file
      // and the journal stays for a later recovery.
      EXPECT_EQ(result.error().recovery.kind, RecoveryOutcome::Kind::recovery_failed);
      // The failure of the recovery is separate from the error that stopped the write. It is an
      // optional, so its presence is asserted before it is read.
      ASSERT_TRUE(result.error().recovery.error);
      EXPECT_EQ(result.error().recovery.error->kind, Kind::busy);
      EXPECT_TRUE(std::filesystem::exists(game.context().install_dir / "active.json"));
      // The later recovery gets empty guards, so nothing reports a running game this time, and the
      // journal that was left is enough to put both files back.
      auto later = recover_managed_install_transaction(game.context(), "op-1", RecoveryMode::standalone, {});
      ASSERT_TRUE(later) << describe(later.error());
      EXPECT_EQ(later->kind, RecoveryOutcome::Kind::rolled_back);
      EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("a.pak"))));
      EXPECT_EQ(read_bytes(game.game_file(game.mod_path("b.pak"))), "old bee");
      expect_clean(game);
    }
  }
}

// The batch's copies are written several at once; a failure is reported as
// the batch's order meets it first, and the rollback removes every copy,
// also those written past the failure.
TEST(ManagedTransaction, TheBatchsFirstFailingCopyIsTheOneReportedAndEveryCopyGoes) {
  FixtureInstall game;
  std::vector<std::pair<std::string, std::string>> files;
  // Numbering from 100 gives names of equal width, f100.pak to f123.pak, so that sorting them by
  // name and by number gives the same order.
  for (int n = 0; n < 24; ++n) files.emplace_back("f" + std::to_string(100 + n) + ".pak", "bytes " + std::to_string(n));
  auto item = game.write_item("alpha", "1.0", files);
  auto summary = game.plan({item}, FixtureInstall::select({item}));
  ASSERT_TRUE(summary);
  ASSERT_EQ(summary->writes.size(), files.size());
  // The temporary name follows from the target, the operation id and the game path, so a fault can
  // be armed for a file that does not exist yet. The id has to be the one passed to the
  // transaction below.
  const auto temp_of = [&](std::size_t i) {
    const auto& path = summary->writes[i].path;
    return make_hashed_temp_path(game.game_file(path), "op-1", path);
  };
  platform::ScopedFaults faults;
  platform::arm_fault(platform::FsOp::open_write, temp_of(17), 5);
  // File 6 comes before file 17 in the batch, so its code 13 must be reported, although the fault
  // for 17 was armed first and 17 may well fail first when copies run side by side.
  platform::arm_fault(platform::FsOp::open_write, temp_of(6), 13);
  auto result = run_managed_install_transaction(game.context(), "op-1", *summary, {item}, {}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, ManagedInstallError::io_code(13));
  EXPECT_EQ(result.error().recovery.kind, RecoveryOutcome::Kind::rolled_back);
  // The whole batch is checked, not just the two failing files, since the other copies may have
  // been complete when the failure was noticed.
  for (const auto& write : summary->writes) EXPECT_FALSE(std::filesystem::exists(game.game_file(write.path)));
  expect_clean(game);
}

TEST(ManagedTransaction, SharingViolationsAreRetriedAfter25And50And100Milliseconds) {
  // Codes 32 and 33 are the Windows sharing and lock violations; both are treated as something
  // that may pass.
  for (const std::int32_t code : {32, 33}) {
    FixtureInstall game;
    auto item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}});
    platform::ScopedFaults faults;
    // The count of 3 makes three moves fail and the fourth succeed. The waits between them add up
    // to 25 + 50 + 100 = 175 milliseconds.
    platform::arm_fault(platform::FsOp::rename, game.game_file(game.mod_path("a.pak")), code, 3);
    const auto start = std::chrono::steady_clock::now();
    auto result = game.apply({item}, FixtureInstall::select({item}), "op-1");
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result) << describe(result.error().error);
    // A lower bound only: the rest of the install takes time too, so an upper bound would make the
    // test depend on the machine.
    EXPECT_GE(waited, std::chrono::milliseconds(175));
    EXPECT_EQ(read_bytes(game.game_file(game.mod_path("a.pak"))), "alpha");
  }
  // A fourth violation is not waited out: the write fails and goes back.
  FixtureInstall game;
  auto item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}});
  platform::ScopedFaults faults;
  // Five faults for a move that is tried four times: the first attempt and three retries use four
  // of them. The one left over shows at the end that there was no fifth attempt.
  platform::arm_fault(platform::FsOp::rename, game.game_file(game.mod_path("a.pak")), 32, 5);
  auto result = game.apply({item}, FixtureInstall::select({item}), "op-1");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, ManagedInstallError::io_code(32));
  EXPECT_EQ(result.error().recovery.kind, RecoveryOutcome::Kind::rolled_back);
  EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("a.pak"))));
  expect_clean(game);
  // The fifth armed fault was never consumed.
  EXPECT_TRUE(platform::take_fault(platform::FsOp::rename, game.game_file(game.mod_path("a.pak"))));
}

// On a drive that numbers its files as it meets them (exFAT through
// exfat-fuse), a temporary file closed before its move may come back under
// another number. The write, the rollback after a stop between two files
// and a single swap each find their own temporary file whatever numbers
// the drive hands out once a file is closed.
TEST(ManagedTransaction, ATemporaryFileRenumberedOnceClosedIsStillTheOneMoved) {
  // The three ways a temporary file gets moved: by a whole install, by an install that is stopped
  // and rolled back, and by one direct call of the swap.
  enum class Road : std::uint8_t { install, rollback_after_a_stop, single_swap };
  for (const auto road : {Road::install, Road::rollback_after_a_stop, Road::single_swap}) {
    SCOPED_TRACE(static_cast<int>(road));
    FixtureInstall game;
    // Declared after the fixture and so destroyed before it, which keeps the renumbering in force
    // for the whole of this round.
    const platform::ScopedVolumeRenumberingClosedFiles drive(game.home());
    auto first = game.write_item("alpha", "1.0", {{"a.pak", "old alpha"}, {"sub/b.pak", "old bee"}});
    auto installed_first = game.apply({first}, FixtureInstall::select({first}), "op-0");
    ASSERT_TRUE(installed_first) << describe(installed_first.error().error);
    auto item = game.write_item("alpha", "2.0", {{"a.pak", "alpha"}, {"sub/b.pak", "bee"}, {"c.pak", "sea"}});
    if (road == Road::single_swap) {
      auto summary = game.plan({item}, FixtureInstall::select({item}));
      ASSERT_TRUE(summary) << describe(summary.error());
      // The first write is a.pak, whose new contents are "alpha". The bytes stored below have to
      // match change.after, or the blob would not fit its digest.
      const auto& change = summary->writes.front();
      const auto source = game.home() / "bytes";
      write_bytes(source, "alpha");
      // A swap takes its new contents from the blob store by digest, so they have to be stored
      // before it is called. In a full transaction an earlier step does this.
      ASSERT_TRUE(store_blob(game.context().install_dir, source, *change.after));
      const WriteGuards guards;
      const SwapContext swap{game.context().layout, game.context().install_dir, "op-swap", guards, std::nullopt};
      auto swapped = swap_managed_file(swap, change, change.before, change.after, "0");
      ASSERT_TRUE(swapped) << describe(swapped.error());
      EXPECT_EQ(read_bytes(game.game_file(change.path)), "alpha");
      EXPECT_TRUE(leftover_temps(game.root()).empty());
      continue;
    }
    if (road == Road::install) {
      auto installed = game.apply({item}, FixtureInstall::select({item}), "op-1");
      ASSERT_TRUE(installed) << describe(installed.error().error);
      EXPECT_EQ(read_bytes(game.game_file(game.mod_path("a.pak"))), "alpha");
      EXPECT_EQ(read_bytes(game.game_file(game.mod_path("sub/b.pak"))), "bee");
      EXPECT_EQ(read_bytes(game.game_file(game.mod_path("c.pak"))), "sea");
      expect_clean(game);
      continue;
    }
    // The permit holds for the batch's start and two files: the third is
    // stopped, the two moved go back.
    auto stop = std::make_shared<StopAfter>(StopAfter{1 + 2});
    WriteGuards guards;
    guards.permit_holds = [stop] { return (*stop)(); };
    auto cut = game.apply({item}, FixtureInstall::select({item}), "op-1", guards);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().error.kind, Kind::revoked);
    EXPECT_EQ(cut.error().recovery.kind, RecoveryOutcome::Kind::rolled_back);
    EXPECT_EQ(read_bytes(game.game_file(game.mod_path("a.pak"))), "old alpha");
    EXPECT_EQ(read_bytes(game.game_file(game.mod_path("sub/b.pak"))), "old bee");
    EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("c.pak"))));
    expect_clean(game);
    // After the rollback the same item installs in full, so neither the renumbered files nor the
    // stopped attempt are in the way.
    auto installed = game.apply({item}, FixtureInstall::select({item}), "op-2");
    ASSERT_TRUE(installed) << describe(installed.error().error);
    EXPECT_EQ(read_bytes(game.game_file(game.mod_path("c.pak"))), "sea");
  }
}

// The blobs of new contents go while their batch is moved, but never one
// that a record or a rollback still needs: a new file holding the bytes
// another file had before keeps that blob, so the restore puts them back.
TEST(ManagedTransaction, ABlobOfANewContentThatIsAlsoAnOriginalIsKept) {
  FixtureInstall game;
  write_bytes(game.game_file(game.mod_path("a.pak")), "the game's a");
  std::map<std::string, FileStamp> accepted{{path_key(game.mod_path("a.pak")), stamp_of_text("the game's a")}};
  // The one content plays two parts: it is the original of a.pak and the new content of b.pak.
  // Cleaning up after b.pak by digest alone would delete the only copy of the original.
  auto item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}, {"b.pak", "the game's a"}, {"c.pak", "sea"}});
  auto summary = compute_managed_change(game.context(), {item}, FixtureInstall::select({item}), accepted, false, false);
  ASSERT_TRUE(summary) << describe(summary.error());
  auto installed = run_managed_install_transaction(game.context(), "op-1", *summary, {item}, accepted, {});
  ASSERT_TRUE(installed) << describe(installed.error().error);
  const auto blobs = game.context().install_dir / "blobs";
  EXPECT_EQ(read_bytes(blobs / stamp_of_text("the game's a").sha256), "the game's a");
  // Nothing else refers to these two contents: they now lie in the game folder, and neither is an
  // original of another file.
  EXPECT_FALSE(std::filesystem::exists(blobs / stamp_of_text("alpha").sha256));
  EXPECT_FALSE(std::filesystem::exists(blobs / stamp_of_text("sea").sha256));
  expect_clean(game);

  auto restored = game.apply({}, {}, "op-restore");
  ASSERT_TRUE(restored) << describe(restored.error().error);
  EXPECT_EQ(read_bytes(game.game_file(game.mod_path("a.pak"))), "the game's a");
  // b.pak is deleted although its bytes equal a blob that was kept: what decides is that its own
  // record has no original.
  EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("b.pak"))));
  EXPECT_FALSE(std::filesystem::exists(game.game_file(game.mod_path("c.pak"))));
  expect_clean(game);
}

// A batch holds a handle for each of its files until it moves them: it
// takes half the handles the process may hold, within its bounds.
TEST(ManagedTransaction, ABatchTakesHalfTheHandlesTheProcessMayHoldWithinItsBounds) {
  // Half of 1024 is 512, which lies within the bounds and is taken as it is. Half of 64 falls
  // below the minimum and half of 8192 reaches the maximum. The extreme limits 0 and the largest
  // size_t must end on a bound too, without wrapping around.
  const struct {
    std::size_t limit;
    std::size_t files;
  } cases[] = {
      {0, min_swap_batch_files},
      {64, min_swap_batch_files},
      {1024, 512},
      {8192, managed_swap_batch_files},
      {20000, managed_swap_batch_files},
      {std::numeric_limits<std::size_t>::max(), managed_swap_batch_files},
  };
  for (const auto& c : cases) EXPECT_EQ(swap_batch_files_for(c.limit), c.files) << c.limit;
}

TEST(ManagedSwap, AnAlteredBlobIsRefusedAndLeavesNoTemporaryFile) {
  FixtureInstall game;
  const auto target = game.mod_path("a.pak");
  const auto wanted = stamp_of_text("content");
  const auto blobs = game.context().install_dir / "blobs";
  WriteGuards guards;
  const SwapContext swap{game.context().layout, game.context().install_dir, "op", guards};
  Change change{target, "alpha", std::nullopt, wanted, false, std::nullopt};
  // Two kinds of damage: "CONTENT" has the right length and can only be told by its digest, while
  // "content+" differs in size as well.
  for (const std::string altered : {"CONTENT", "content+"}) {
    // Written straight into the store under the wanted digest, past the check that storing a blob
    // makes, so the swap itself has to notice.
    write_bytes(blobs / wanted.sha256, altered);
    // An empty `from` says that the target must not exist yet, and `to` names the contents it
    // shall have afterwards.
    auto result = swap_managed_file(swap, change, std::nullopt, wanted, "");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_conflict(ManagedConflictKind::external_change));
    EXPECT_TRUE(leftover_temps(game.root()).empty());
    EXPECT_FALSE(std::filesystem::exists(game.game_file(target)));
  }
  // A target already at `to` but not at `from` fails.
  write_bytes(blobs / wanted.sha256, "content");
  write_bytes(game.game_file(target), "content");
  auto early = swap_managed_file(swap, change, std::nullopt, wanted, "");
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is_conflict(ManagedConflictKind::external_change));
  // Deleting a file that is already missing succeeds.
  std::filesystem::remove(game.game_file(target));
  // Both states are empty: there is nothing to be found and nothing to be written. This is what
  // lets a removal be repeated after it was cut short.
  Change removal{target, "alpha", std::nullopt, std::nullopt, false, std::nullopt};
  EXPECT_TRUE(swap_managed_file(swap, removal, std::nullopt, std::nullopt, ""));
}

// A second copy of a plug-in's mod that appears after planning stops the
// swap right before its replacement, for each of the slot's mod folders.
TEST(ManagedSwap, APlugInIsNotPublishedBesideAnotherCopyOfItsMod) {
  // The file to publish and the other copy of the same mod that must hold it back.
  struct Case {
    std::string target;
    std::string other_copy;
  };
  // Two cases have the other copy in a second mod folder, and two have the disabled form right
  // beside the target.
  const std::vector<Case> cases = {
      {"Vantle/mods/foo.asi", "Vantle/bin/mods/foo.asi"},
      {"Vantle/bin/mods/foo.asi", "Vantle/bin/mods/foo.asi.disabled"},
      {"Vantle/bin/plugins/foo.asi", "Vantle/mods/foo.asi"},
      {"Vantle/bin/plugins/foo.asi", "Vantle/bin/plugins/foo.asi.disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " beside " + c.other_copy);
    FixtureInstall game(FixtureInstall::Game::gta6);
    const auto wanted = stamp_of_text("plug-in");
    write_bytes(game.context().install_dir / "blobs" / wanted.sha256, "plug-in");
    // Written before the swap and without any plan, so there was no planning check to catch it.
    // The swap has to look for other copies by itself.
    write_bytes(game.game_file(c.other_copy), "the player's");
    WriteGuards guards;
    const SwapContext swap{game.context().layout, game.context().install_dir, "op", guards};
    Change change{c.target, "foo", std::nullopt, wanted, false, true};
    auto refused = swap_managed_file(swap, change, std::nullopt, wanted, "");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_conflict(ManagedConflictKind::external_change)) << describe(refused.error());
    EXPECT_FALSE(std::filesystem::exists(game.game_file(c.target)));
    EXPECT_TRUE(leftover_temps(game.root()).empty());
    std::filesystem::remove(game.game_file(c.other_copy));
    // The same call with the same change succeeds once the other copy is gone, so the refusal was
    // due to that copy alone and used up neither the blob nor the change.
    ASSERT_TRUE(swap_managed_file(swap, change, std::nullopt, wanted, ""));
    EXPECT_EQ(read_bytes(game.game_file(c.target)), "plug-in");
  }
}

TEST(ManagedSwap, SizesUpToTheLargestSafeIntegerAreAcceptedAndNoMore) {
  ridod::testing::TempDir temp;
  write_bytes(temp / "source", "abc");
  const std::string digest = crypto::sha256_hex("abc");
  // The largest size allowed is 2^53 - 1 = 9007199254740991. It passes the range check and then
  // fails because the source holds three bytes, hence external_change. One more is refused as
  // invalid_plan, so the error kind tells which of the two checks answered.
  auto at_limit = place_verified_copy(temp / "source", temp / "t1", FileStamp{(1ULL << 53) - 1, digest});
  ASSERT_FALSE(at_limit);
  EXPECT_TRUE(at_limit.error().is_conflict(ManagedConflictKind::external_change));
  auto beyond = place_verified_copy(temp / "source", temp / "t2", FileStamp{1ULL << 53, digest});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind, Kind::invalid_plan);
  EXPECT_TRUE(leftover_temps(temp.path()).empty());
}

TEST(ManagedPlacement, ExistingTargetsAreIdempotentOnlyWhileTheSourceAgrees) {
  ridod::testing::TempDir temp;
  write_bytes(temp / "source", "abc");
  const auto stamp = stamp_of_text("abc");
  // The folders deep/er do not exist beforehand; the placement creates them.
  ASSERT_TRUE(place_verified_copy(temp / "source", temp / "deep/er/target", stamp));
  EXPECT_EQ(read_bytes(temp / "deep/er/target"), "abc");
  // Repeating a placement succeeds when the target already holds the wanted bytes, so an
  // interrupted operation can run the step again.
  EXPECT_TRUE(place_verified_copy(temp / "source", temp / "deep/er/target", stamp));
  // The new bytes have the same length, so the digest has to tell them apart. The target is still
  // right, and yet the call fails: a source that no longer matches is not passed over.
  write_bytes(temp / "source", "abd");
  auto changed = place_verified_copy(temp / "source", temp / "deep/er/target", stamp);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().is_conflict(ManagedConflictKind::external_change));
  // Now source and target both disagree with the stamp. Getting inconsistent_state and not
  // external_change shows that the existing target is judged before the source.
  write_bytes(temp / "other", "xyz");
  auto other = place_verified_copy(temp / "source", temp / "other", stamp);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, Kind::inconsistent_state);
}

// A staged file becomes the store's copy of its digest by a move, so its
// bytes are written once; a copy the store holds already is checked as a
// placement checks it, and the staged file goes either way unless the
// stored copy disagrees.
TEST(ManagedPlacement, AStagedFileMovesIntoTheBlobStoreUnlessItHoldsTheDigestAlready) {
  const auto stamp = stamp_of_text("abc");
  // What the store holds beforehand, what is staged, and how the two must look afterwards. A null
  // `stored_after` means that the store must not have the blob.
  const struct {
    const char* what;
    std::optional<std::string> stored;  // the store's file of the digest before
    bool staged_is_link;
    bool refused;
    std::optional<Kind> kind;  // of the refusal, where it is one of the engine's own
    const char* stored_after;
  } cases[] = {
      {"the store has no copy: the staged file itself moves in", std::nullopt, false, false, std::nullopt, "abc"},
      {"the store holds the same bytes", "abc", false, false, std::nullopt, "abc"},
      {"the store holds other bytes under the digest", "xyz", false, true, Kind::inconsistent_state, "xyz"},
      {"the staged file is a link", std::nullopt, true, true, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ridod::testing::TempDir temp;
    const auto install = temp / "install";
    const auto staged = install / "staging" / "op" / "0";
    std::filesystem::create_directories(staged.parent_path());
    if (c.staged_is_link) {
      write_bytes(temp / "elsewhere", "abc");
      // The link leads to the right bytes, so a check that followed it would accept it. Moving it
      // in would leave the store with a link to a file outside it.
      std::filesystem::create_symlink(temp / "elsewhere", staged);
    } else {
      write_bytes(staged, "abc");
    }
    const auto blob = blob_path(install, stamp.sha256);
    if (c.stored) {
      std::filesystem::create_directories(blob.parent_path());
      write_bytes(blob, *c.stored);
    }
    struct stat staged_before {};
    // lstat describes the staged path itself, so for the link it is the link and not the file
    // behind it. The number has to be taken now, because a successful move leaves nothing at this
    // path.
    ASSERT_EQ(::lstat(staged.c_str(), &staged_before), 0);

    auto moved = move_staged_into_blob_store(install, staged, stamp);
    if (c.refused) {
      ASSERT_FALSE(moved);
      if (c.kind) {
        EXPECT_EQ(moved.error().kind, *c.kind);
      }
      // symlink_status does not follow links, so a staged link counts as present whatever it leads
      // to.
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(staged)));
    } else {
      ASSERT_TRUE(moved) << describe(moved.error());
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(staged)));
    }
    if (c.stored_after == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(blob));
    } else {
      EXPECT_EQ(read_bytes(blob), c.stored_after);
    }
    if (!c.stored && !c.refused) {
      struct stat stored {};
      ASSERT_EQ(::stat(blob.c_str(), &stored), 0);
      // An equal inode number proves that the staged file itself was moved in; a copy would be
      // another file. The check is limited to the case where the store was empty, since otherwise
      // the store keeps the file it had.
      EXPECT_EQ(stored.st_ino, staged_before.st_ino);
    }
    EXPECT_TRUE(leftover_temps(install).empty());
  }
  ridod::testing::TempDir temp;
  write_bytes(temp / "staged", "abc");
  // Size and bytes are right, but the digest is in upper case. Blobs are named by their digest, so
  // a digest in another form is refused before a path is made of it.
  auto unnamed = move_staged_into_blob_store(temp.path(), temp / "staged", FileStamp{3, "ABC"});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().kind, Kind::invalid_plan);
}

// ---- Recovery of journals found as they are --------------------------------------------

struct JournalFixture {
  FixtureInstall game;
  ManagedPlannedItem item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}});
  Decision decision;

  JournalFixture() {
    auto summary = game.plan({item}, FixtureInstall::select({item}));
    EXPECT_TRUE(summary);
    // A constructor cannot use ASSERT, so a failed plan is noted with EXPECT and the constructor
    // returns before it would read the missing summary.
    if (!summary) return;
    std::filesystem::create_directories(game.context().install_dir);
    EXPECT_TRUE(write_managed_snapshot(game.context().install_dir / "ledger.json", summary->prior));
    Snapshot next = summary->next;
    // The journal holds the checksum of the ledger to come, so the operation id and receipt are
    // filled in before the checksum is taken. Recovery compares the ledger it finds with both
    // checksums to tell which side of the write it is on.
    next.last_operation = "op-1";
    next.last_receipt = summary->receipt;
    // The count of files begun is 0 here; tests that need a write under way set `attempted` before
    // calling write().
    decision = Decision{"op-1", game.context().scope, *checksum_snapshot(summary->prior), *checksum_snapshot(next),
                        summary->writes, 0, game.context().layout};
  }
  // Separate from the constructor, so a test can alter the decision first. A failed ASSERT leaves
  // this function only; the calling test goes on.
  void write() { ASSERT_TRUE(write_managed_decision(game.context().install_dir / "active.json", decision)); }
  ManagedResult<RecoveryOutcome> recover() {
    return recover_managed_install_transaction(game.context(), "op-1", RecoveryMode::standalone, {});
  }
};

TEST(ManagedRecovery, DamagedJournalsAreInconsistentAndLeftAsFound) {
  struct Case {
    std::string name;
    std::function<void(Decision&)> damage;
  };
  // With one file in the journal, an attempted count of size + 1 = 2 points past the end. The
  // duplicate differs from the first path in case only, which still makes it the same file. The
  // third state is a ledger that matches neither the checksum from before nor the one from after.
  const std::vector<Case> cases = {
      {"attempted beyond the files", [](Decision& d) { d.attempted = d.files.size() + 1; }},
      {"duplicate path", [](Decision& d) {
         d.files.push_back(d.files[0]);
         d.files[1].path = text::to_upper(d.files[1].path);
       }},
      {"upper-case digest", [](Decision& d) { d.files[0].after->sha256 = text::to_upper(d.files[0].after->sha256); }},
      {"size of 2^53", [](Decision& d) { d.files[0].after->size = 1ULL << 53; }},
      {"third state", [](Decision& d) { d.prior_checksum = std::string(64, '0'); }},
      {"other scope", [](Decision& d) { d.scope.install_id = "other"; }},
  };
  for (const auto& c : cases) {
    JournalFixture fixture;
    c.damage(fixture.decision);
    // The damaged decision goes through the engine's own writer, so the file is well formed and
    // what remains to refuse is the value that was changed.
    fixture.write();
    const auto before = read_bytes(fixture.game.context().install_dir / "active.json");
    auto result = fixture.recover();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, Kind::inconsistent_state) << c.name;
    // Recovery must not act on a journal it does not believe, and must not delete it either, since
    // nothing else records what was under way.
    EXPECT_EQ(read_bytes(fixture.game.context().install_dir / "active.json"), before) << c.name;
  }
}

TEST(ManagedRecovery, AJournalOfAnotherOperationIsBusyAndATransactionLeavesIt) {
  JournalFixture fixture;
  fixture.write();
  // Two modes, two answers for a journal that belongs to someone else. A standalone recovery was
  // asked to clear this operation and has to say that another one is in the way. A transaction
  // only asks whether it left a journal of its own, and the answer to that is a plain no.
  auto other = recover_managed_install_transaction(fixture.game.context(), "op-2", RecoveryMode::standalone, {});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, Kind::busy);
  auto in_transaction =
      recover_managed_install_transaction(fixture.game.context(), "op-2", RecoveryMode::transaction, {});
  ASSERT_TRUE(in_transaction);
  EXPECT_EQ(in_transaction->kind, RecoveryOutcome::Kind::not_journaled);
  EXPECT_TRUE(std::filesystem::exists(fixture.game.context().install_dir / "active.json"));
}

TEST(ManagedRecovery, NoJournalIsNotJournaled) {
  // write() is not called, so there is a ledger but no journal. Having nothing to recover is a
  // success with its own outcome and not an error.
  JournalFixture fixture;
  auto result = fixture.recover();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, RecoveryOutcome::Kind::not_journaled);
}

TEST(ManagedRecovery, AFileChangedDuringTheCrashIsKeptWithAReceipt) {
  JournalFixture fixture;
  // One file had been started, so the rollback has to look at it. Without this the changed file
  // would lie outside what it covers.
  fixture.decision.attempted = 1;
  fixture.write();
  // The file was absent before and would have held "alpha" after. These bytes are neither, so they
  // cannot come from the write that is being undone.
  write_bytes(fixture.game.game_file(fixture.game.mod_path("a.pak")), "written by the player");
  auto result = fixture.recover();
  ASSERT_TRUE(result) << describe(result.error());
  EXPECT_EQ(result->kind, RecoveryOutcome::Kind::rolled_back_with_receipt);
  EXPECT_EQ(result->receipt.kept_count, 1u);
  EXPECT_EQ(result->receipt.changed_count, 0u);
  EXPECT_EQ(read_bytes(fixture.game.game_file(fixture.game.mod_path("a.pak"))), "written by the player");
  auto receipt = read_recovery_receipt(fixture.game.context().install_dir / "recovered.json");
  // Two steps: reading worked, and there was a receipt to read. Both have to hold before the
  // fields are looked at.
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->operation_id, "op-1");
  EXPECT_TRUE((*receipt)->files.unprocessed.at("alpha").contains(payload::RestoreBlockerKind::external_change));
  // The kept file does not hold up the recovery. With the receipt written the journal is done
  // with, and the installation is free again.
  EXPECT_FALSE(std::filesystem::exists(fixture.game.context().install_dir / "active.json"));
}

// ---- Registry: unfinished installs and setting a damaged one aside -----------------------

TEST(ManagedRegistry, UnfinishedInstallsAreFoundAndRecoveredAtStart) {
  JournalFixture fixture;
  // The journal says that a.pak was started, but the file is not there. That is already the state
  // from before, so the rollback counts as complete and leaves no receipt.
  fixture.decision.attempted = 1;
  fixture.write();
  const auto data = fixture.game.home() / "data";
  auto listed = list_unfinished_installs(data);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The list is made from the data folder alone, so the context with its scope and layout has to
  // come out of the journal itself.
  ASSERT_TRUE((*listed)[0].context);
  EXPECT_EQ((*listed)[0].context->scope, fixture.game.context().scope);
  auto reports = recover_unfinished_installs(data, {});
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(reports[0].outcome);
  EXPECT_EQ(reports[0].outcome->kind, RecoveryOutcome::Kind::rolled_back);
  // Listing again finds nothing, so the next start does not repeat the recovery.
  EXPECT_TRUE(list_unfinished_installs(data)->empty());
}

// A journal whose layout breaks the layout rules (edited by hand, or
// written by something else) is listed without a context: nothing recovers
// by it, and re-registration sets it aside.
TEST(ManagedRegistry, AJournalWhoseLayoutIsNotWellFormedIsListedWithoutAContext) {
  // `change` edits the layout stored in the journal, and `recovered` says whether a context can
  // still be built from it.
  struct Case {
    std::string name;
    std::function<void(Layout&)> change;
    bool recovered;
  };
  // Each bad entry is added to a layout that is otherwise sound: one climbs out of the game
  // folder, one is empty, and one uses COM1, a name Windows reserves for a device.
  const std::vector<Case> cases = {
      {"as written", [](Layout&) {}, true},
      {"a protected entry leaving the game folder", [](Layout& l) { l.protected_paths.push_back("../outside"); }, false},
      {"an empty protected entry", [](Layout& l) { l.protected_paths.push_back(""); }, false},
      {"a protected entry with a device name", [](Layout& l) { l.protected_paths.push_back("VevidovORO/COM1"); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalFixture fixture;
    fixture.decision.attempted = 1;
    c.change(*fixture.decision.recovery_layout);
    fixture.write();
    auto listed = list_unfinished_installs(fixture.game.home() / "data");
    ASSERT_TRUE(listed);
    // The entry stays in the list in the bad cases too. Dropping it would hide that the
    // installation is blocked; it merely comes without a context.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].context.has_value(), c.recovered);
  }
}

TEST(ManagedRegistry, AnUnreadableJournalCountsAsDamageAndIsSetAside) {
  FixtureInstall game;
  auto item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}});
  ASSERT_TRUE(game.apply({item}, FixtureInstall::select({item}), "op-1"));
  // The result has two layers: the outer one says that the check could be made, the inner one
  // holds a fingerprint only where damage was found.
  auto sound = fingerprint_unverified_install_state(game.context());
  ASSERT_TRUE(sound);
  EXPECT_FALSE(*sound);

  // The text breaks off in the middle, so it does not parse. That is reported as damage with a
  // fingerprint and not as an error of the check.
  write_bytes(game.context().install_dir / "active.json", "{\"payload\":");
  auto damaged = fingerprint_unverified_install_state(game.context());
  ASSERT_TRUE(damaged) << describe(damaged.error());
  ASSERT_TRUE(*damaged);
  // The journal blocks the installation until it is set aside.
  auto blocked = game.plan({item}, FixtureInstall::select({item}));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, Kind::busy);

  // A fingerprint taken before the files changed no longer matches.
  write_bytes(game.context().install_dir / "active.json", "{\"payload\":1");
  auto stale = retain_damaged_install(game.context(), **damaged);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is_conflict(ManagedConflictKind::external_change));

  // Taken again after the change, and now the same call goes through.
  auto current = *fingerprint_unverified_install_state(game.context());
  ASSERT_TRUE(retain_damaged_install(game.context(), *current));
  EXPECT_FALSE(std::filesystem::exists(game.context().install_dir));
  bool retained = false;
  // The folder is renamed beside its old place instead of being deleted, so the search is for a
  // sibling whose name starts with the prefix. The rest of the name is left open.
  for (const auto& entry : std::filesystem::directory_iterator(game.context().install_dir.parent_path())) {
    retained = retained || entry.path().filename().string().starts_with("retained-");
  }
  EXPECT_TRUE(retained);
  // The next operation starts from a fresh folder and owns nothing.
  auto fresh = load_managed_install_state(game.context());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->files.empty());
}

TEST(ManagedRegistry, ALedgerLostBesideTheMarkerIsDamage) {
  FixtureInstall game;
  auto item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}});
  ASSERT_TRUE(game.apply({item}, FixtureInstall::select({item}), "op-1"));
  // The marker stays behind. Without a ledger and without a marker this would be a new
  // installation with nothing in it; the marker shows that a ledger has been lost.
  std::filesystem::remove(game.context().install_dir / "ledger.json");
  auto state = load_managed_install_state(game.context());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind, Kind::inconsistent_state);
  EXPECT_TRUE(*fingerprint_unverified_install_state(game.context()));
}

}  // namespace
}  // namespace ridod::managed

namespace ridod::managed {
namespace {

TEST(ManagedRetention, ArchiveProofAndRecordAreKeptUntilNoRecordNamesTheArtifact) {
  testing::FixtureInstall game;
  auto item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}});
  ASSERT_TRUE(game.apply({item}, testing::FixtureInstall::select({item}), "op-1"));
  // Archive, proof and record are kept under the artifact's digest, and retaining checks the
  // archive against the size and digest given here.
  ASSERT_TRUE(retain_managed_artifact(game.context(), item.artifact, item.archive, item.archive_size, "proof"));
  auto paths = retained_artifact_paths(game.context().install_dir, item.artifact);
  ASSERT_TRUE(paths);
  EXPECT_EQ(ridod::testing::read_bytes(paths->archive), ridod::testing::read_bytes(item.archive));
  EXPECT_EQ(ridod::testing::read_bytes(paths->proof), "proof");
  auto record = parse_checked_file_stamp(ridod::testing::read_bytes(paths->record));
  ASSERT_TRUE(record);
  // The record holds size and digest of the archive, enough to check the retained copy later
  // without the item it came from.
  EXPECT_EQ(*record, (FileStamp{item.archive_size, item.artifact.sha256}));
  // A stray file of another form is never touched by the prune.
  ridod::testing::write_bytes(game.context().install_dir / "retained-mods" / "notes.txt", "mine");

  // The first prune runs while the installed file's record still names the artifact, so it must
  // remove nothing. Only after op-2 has taken that record away may the second one delete the three
  // files.
  ASSERT_TRUE(prune_retained_artifacts(game.context()));
  EXPECT_TRUE(std::filesystem::exists(paths->archive));
  ASSERT_TRUE(game.apply({}, {}, "op-2"));
  ASSERT_TRUE(prune_retained_artifacts(game.context()));
  EXPECT_FALSE(std::filesystem::exists(paths->archive));
  EXPECT_FALSE(std::filesystem::exists(paths->proof));
  EXPECT_FALSE(std::filesystem::exists(paths->record));
  EXPECT_TRUE(std::filesystem::exists(game.context().install_dir / "retained-mods" / "notes.txt"));
}

TEST(ManagedRetention, OversizedProofsAndBadArtifactsAreRefusedBeforeWriting) {
  testing::FixtureInstall game;
  auto item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}});
  // One byte above the cap, the smallest size that must be refused.
  auto big = retain_managed_artifact(game.context(), item.artifact, item.archive, item.archive_size,
                                     std::string(retained_proof_cap + 1, 'p'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ManagedInstallError::Kind::invalid_plan);
  Artifact bad = item.artifact;
  bad.sha256 = text::to_upper(bad.sha256);
  EXPECT_FALSE(retain_managed_artifact(game.context(), bad, item.archive, item.archive_size, ""));
  // Checked after both refusals: neither got as far as creating the folder, so they came before
  // any writing.
  EXPECT_FALSE(std::filesystem::exists(game.context().install_dir / "retained-mods"));
  // An archive that is not the artifact's is refused by the verified copy.
  Artifact other = item.artifact;
  // The digest is well formed and passes the check that stopped the upper-case one, but it is not
  // this archive's. Only reading the bytes can show that.
  other.sha256 = std::string(64, 'a');
  auto wrong = retain_managed_artifact(game.context(), other, item.archive, item.archive_size, "");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is_conflict(ManagedConflictKind::external_change));
}

// ---- The journal's cost and its progress log -------------------------------------------

namespace journal_cost {

// Compares paths as text without touching the disk, so it also works for files that have since
// been moved. From folder a, the path a/b becomes "b" and counts, c becomes "../c" and does not.
// An empty result means that no relative path exists. Both sides are normalised first, so that
// dots in the middle cannot mislead it.
bool below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace journal_cost

// However many files change, the journal is written once, and every game
// file is moved only once its content is on disk, its folder flushed after.
TEST(ManagedTransaction, TheJournalIsWrittenOnceHoweverManyFilesChange) {
  // Two sizes far apart: a journal written per file would be counted 3 and 120 times, where 1 is
  // expected for both.
  for (const std::size_t count : {std::size_t{3}, std::size_t{120}}) {
    SCOPED_TRACE(count);
    FixtureInstall game;
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t n = 0; n < count; ++n) {
      // Spread over seven folders, so several files share one and each folder has to be flushed;
      // file 8, for example, goes to d1/f8.pak.
      files.emplace_back("d" + std::to_string(n % 7) + "/f" + std::to_string(n) + ".pak", "bytes of " + std::to_string(n));
    }
    auto item = game.write_item("alpha", "1.0", files);
    std::vector<platform::FsEvent> events;
    {
      platform::ScopedFsRecorder recorder;
      auto installed = game.apply({item}, FixtureInstall::select({item}), "op-many");
      ASSERT_TRUE(installed) << describe(installed.error().error);
      EXPECT_EQ(installed->changed_count, count);
      events = recorder.events();
    }
    const auto journal = (game.context().install_dir / "active.json").lexically_normal();
    std::size_t journal_writes = 0;
    std::size_t game_moves = 0;
    std::vector<platform::FsEvent> game_order;
    for (const auto& e : events) {
      // The journal is put in place by a rename, so counting renames onto its path counts how
      // often it was written.
      if (e.kind == platform::FsEventKind::rename && e.to.lexically_normal() == journal) ++journal_writes;
      // The order is checked for the game's files. Events other than renames are kept because the
      // flushes are among them, while renames outside the game folder, such as those of the
      // ledger, are left out.
      if (e.kind != platform::FsEventKind::rename) {
        game_order.push_back(e);
      } else if (journal_cost::below(e.to, game.root())) {
        ++game_moves;
        game_order.push_back(e);
      }
    }
    EXPECT_EQ(journal_writes, 1u);
    EXPECT_EQ(game_moves, count);
    ridod::testing::expect_durable_order(game_order);
    for (const auto& [member, bytes] : files) EXPECT_EQ(read_bytes(game.game_file(game.mod_path(member))), bytes);
    expect_clean(game);
    // The progress log serves an unfinished journal only and has to go with it.
    EXPECT_FALSE(std::filesystem::exists(game.context().install_dir / journal_progress_name));
  }
}

// An item of more files than one batch holds. A write stopped in the later
// batch puts every file back as the game had it; once through, every file
// holds its own bytes and its record its own digests, and the blob store
// keeps each file the game had under that file's digest.
TEST(ManagedTransaction, AnItemPastOneBatchWritesAndPutsBackEachOfItsOwnFiles) {
  // A full batch and three more files, so that at least one further batch is needed however large
  // a batch turns out to be.
  const std::size_t count = managed_swap_batch_files + 3;
  FixtureInstall game;
  std::vector<std::pair<std::string, std::string>> files;
  std::map<std::string, std::string> originals;  // member -> the game's bytes
  std::map<std::string, FileStamp> accepted;
  for (std::size_t n = 0; n < count; ++n) {
    const std::string member = "d" + std::to_string(n % 7) + "/f" + std::to_string(n) + ".pak";
    files.emplace_back(member, "alpha bytes " + std::to_string(n));
    originals[member] = "the game's " + std::to_string(n);
    write_bytes(game.game_file(game.mod_path(member)), originals[member]);
    // Each original is accepted by its own stamp. The contents differ from file to file, so a
    // record or blob that ended up with the wrong file cannot go unnoticed.
    accepted[path_key(game.mod_path(member))] = stamp_of_text(originals[member]);
  }
  // The members whose game file does not hold what `bytes_of` says; a few
  // named, so a broken batch does not print thousands of lines.
  const auto wrong_files = [&](const std::function<std::string(const std::string&, const std::string&)>& bytes_of) {
    std::vector<std::string> wrong;
    for (const auto& [member, bytes] : files) {
      if (read_bytes(game.game_file(game.mod_path(member))) != bytes_of(member, bytes)) wrong.push_back(member);
    }
    return wrong;
  };
  const auto the_games = [&](const std::string& member, const std::string&) { return originals.at(member); };
  auto item = game.write_item("alpha", "1.0", files);
  auto summary = compute_managed_change(game.context(), {item}, FixtureInstall::select({item}), accepted, false, false);
  ASSERT_TRUE(summary) << describe(summary.error());
  ASSERT_EQ(summary->writes.size(), count);

  {
    const auto& last = summary->writes.back().path;
    platform::ScopedFaults faults;
    // The fault sits on the last file's flush. By then earlier batches have been moved into the
    // game folder, so the rollback has to undo finished moves and not just drop temporary files.
    platform::arm_fault(platform::FsOp::sync, make_hashed_temp_path(game.game_file(last), "op-cut", last), 5);
    auto cut = run_managed_install_transaction(game.context(), "op-cut", *summary, {item}, accepted, {});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().recovery.kind, RecoveryOutcome::Kind::rolled_back);
  }
  auto wrong = wrong_files(the_games);
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " files not put back, first " << wrong.front();
  expect_clean(game);

  // The same summary is used again. That works only because the rollback brought back the exact
  // state it was computed from; otherwise the transaction would refuse it as changed.
  auto installed = run_managed_install_transaction(game.context(), "op-install", *summary, {item}, accepted, {});
  ASSERT_TRUE(installed) << describe(installed.error().error);
  EXPECT_EQ(installed->changed_count, count);
  wrong = wrong_files([](const std::string&, const std::string& bytes) { return bytes; });
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " files not written, first " << wrong.front();
  auto state = load_managed_install_state(game.context());
  ASSERT_TRUE(state);
  ASSERT_EQ(state->files.size(), count);
  std::vector<std::string> wrong_records;
  for (const auto& [member, bytes] : files) {
    const auto& record = state->files.at(path_key(game.mod_path(member)));
    const auto original = stamp_of_text(originals.at(member));
    // Three things have to agree for each file: the digest written, the digest of the original,
    // and the bytes stored under that original's digest.
    const bool sound = record.written == stamp_of_text(bytes) && record.original == original &&
                       read_bytes(game.context().install_dir / "blobs" / original.sha256) == originals.at(member);
    if (!sound) wrong_records.push_back(member);
  }
  EXPECT_TRUE(wrong_records.empty()) << wrong_records.size() << " records or blobs wrong, first " << wrong_records.front();
  expect_clean(game);
}

// A batch's files are flushed several at once; one flush that fails among
// many fails the write before any file is moved, and the rollback leaves
// every file as the last install wrote it, whichever file it was.
TEST(ManagedTransaction, AFlushThatFailsAmongABatchOfFilesStopsTheWriteBeforeAnyMove) {
  constexpr std::size_t count = 40;
  // Both versions have the same members with different bytes, so the update touches all forty
  // files and the old bytes can be told from the new.
  const auto files_of = [](std::string_view version) {
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t n = 0; n < count; ++n) {
      files.emplace_back("d" + std::to_string(n % 3) + "/f" + std::to_string(n) + ".pak",
                         std::string(version) + " bytes " + std::to_string(n));
    }
    return files;
  };
  // The first file, one in the middle and the last, since flushes run side by side and a failure
  // must count wherever in the batch it lies.
  for (const std::size_t failing : {std::size_t{0}, std::size_t{17}, count - 1}) {
    SCOPED_TRACE(failing);
    FixtureInstall game;
    const auto first = files_of("one");
    auto v1 = game.write_item("alpha", "1.0", first);
    ASSERT_TRUE(game.apply({v1}, FixtureInstall::select({v1}), "op-first"));
    auto v2 = game.write_item("alpha", "2.0", files_of("two"));
    const auto failing_path = game.mod_path(first[failing].first);
    platform::ScopedFaults faults;
    platform::arm_fault(platform::FsOp::sync,
                        make_hashed_temp_path(game.game_file(failing_path), "op-second", failing_path), 5);
    std::vector<platform::FsEvent> events;
    {
      platform::ScopedFsRecorder recorder;
      auto result = game.apply({v2}, FixtureInstall::select({v2}), "op-second");
      // The events are taken while the recorder still exists, and before the ASSERT that could
      // leave the block.
      events = recorder.events();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().error, ManagedInstallError::io_code(5));
      EXPECT_EQ(result.error().recovery.kind, RecoveryOutcome::Kind::rolled_back);
    }
    std::size_t moved = 0;
    for (const auto& e : events) {
      if (e.kind == platform::FsEventKind::rename && journal_cost::below(e.to, game.root())) ++moved;
    }
    // Not a single move, not even one made by the rollback: the new contents were still in
    // temporary files, so undoing the write means deleting those.
    EXPECT_EQ(moved, 0u);
    for (const auto& [member, bytes] : first) EXPECT_EQ(read_bytes(game.game_file(game.mod_path(member))), bytes);
    auto state = load_managed_install_state(game.context());
    ASSERT_TRUE(state);
    // The ledger still speaks of the first install, so the failed one left no trace in what the
    // engine believes to be installed.
    EXPECT_EQ(state->last_operation, "op-first");
    expect_clean(game);
  }
}

// A journal of two files whose first was written and whose second the
// player created meanwhile: the progress log beside it says how many files
// had started, unless it is not this journal's log or is damaged past its
// last whole line.
TEST(ManagedRecovery, TheProgressLogOfItsJournalBoundsTheRollback) {
  // The log's text is made by a function, because it has to contain the checksum of a journal that
  // is built further down.
  struct Case {
    std::string name;
    // The log's text for the journal's checksum; none: no log.
    std::function<std::optional<std::string>(const std::string&)> log;
    RecoveryOutcome::Kind outcome;
  };
  const auto line = [](const std::string& checksum, std::uint64_t n) { return journal_progress_line(checksum, n); };
  // The journal says 2 files, the log says 1. With a valid log the rollback covers the first file
  // and does not look at the player's, so there is no receipt. A torn, zeroed or forged tail is
  // cut off and the line for 1 still counts. A well-formed line for 3 of 2 files discredits the
  // whole log: the journal's own 2 applies, the player's file is found changed, and a receipt is
  // written.
  const std::vector<Case> cases = {
      {"one started", [&](const std::string& c) { return c + "\n" + line(c, 1); }, RecoveryOutcome::Kind::rolled_back},
      {"torn line after it", [&](const std::string& c) { return c + "\n" + line(c, 1) + line(c, 2).substr(0, 5); },
       RecoveryOutcome::Kind::rolled_back},
      {"zeros after it", [&](const std::string& c) { return c + "\n" + line(c, 1) + std::string(40, '\0'); },
       RecoveryOutcome::Kind::rolled_back},
      {"a forged count", [&](const std::string& c) { return c + "\n" + line(c, 1) + "2 0123456789abcdef\n"; },
       RecoveryOutcome::Kind::rolled_back},
      {"no log: the journal's count", [](const std::string&) { return std::nullopt; },
       RecoveryOutcome::Kind::rolled_back_with_receipt},
      {"another journal's log",
       [&](const std::string&) {
         const std::string other(64, 'a');
         return other + "\n" + line(other, 1);
       },
       RecoveryOutcome::Kind::rolled_back_with_receipt},
      {"a count beyond the files", [&](const std::string& c) { return c + "\n" + line(c, 1) + line(c, 3); },
       RecoveryOutcome::Kind::rolled_back_with_receipt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureInstall game;
    auto item = game.write_item("alpha", "1.0", {{"a.pak", "alpha"}, {"b.pak", "bee"}});
    auto summary = game.plan({item}, FixtureInstall::select({item}));
    ASSERT_TRUE(summary) << describe(summary.error());
    ASSERT_EQ(summary->writes.size(), 2u);
    const auto& dir = game.context().install_dir;
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(write_managed_snapshot(dir / "ledger.json", summary->prior));
    Snapshot next = summary->next;
    next.last_operation = "op-1";
    next.last_receipt = summary->receipt;
    // The count of 2 is the upper bound written into the journal before the first move; the log
    // can narrow it.
    const Decision decision{"op-1", game.context().scope, *checksum_snapshot(summary->prior), *checksum_snapshot(next),
                            summary->writes, 2, game.context().layout};
    ASSERT_TRUE(write_managed_decision(dir / "active.json", decision));
    // The log opens with the checksum of its journal, which is what keeps a log left by another
    // operation from being applied to this one.
    if (auto log = c.log(*checksum_decision(decision))) write_bytes(dir / journal_progress_name, *log);
    const auto first = game.game_file(decision.files[0].path);
    const auto second = game.game_file(decision.files[1].path);
    std::filesystem::create_directories(first.parent_path());
    // Which of the two files comes first is decided by the plan, so the bytes are chosen by name
    // instead of assuming an order.
    write_bytes(first, decision.files[0].path.ends_with("a.pak") ? "alpha" : "bee");
    write_bytes(second, "written by the player");

    auto result = recover_managed_install_transaction(game.context(), "op-1", RecoveryMode::standalone, {});
    ASSERT_TRUE(result) << describe(result.error());
    EXPECT_EQ(result->kind, c.outcome);
    // The game's files end the same in all cases: the written one is gone and the player's stays.
    // What the log decides is whether the recovery has to report the second file.
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_EQ(read_bytes(second), "written by the player");
    EXPECT_EQ(std::filesystem::exists(dir / "recovered.json"),
              c.outcome == RecoveryOutcome::Kind::rolled_back_with_receipt);
    EXPECT_FALSE(std::filesystem::exists(dir / "active.json"));
    // Also true for logs that were not used, so a stale log cannot stay behind for a later
    // journal.
    EXPECT_FALSE(std::filesystem::exists(dir / journal_progress_name));
  }
}

}  // namespace
}  // namespace ridod::managed
