// The previous release's uninstall preparation cut at each of its steps
// (tests/upgrade_corpus/uninstall/prep-cut-*): a home with Lost Ark and
// Throne and Liberty folders its install ledger changed, a pbz runtime
// with the community Mod "lantern" in two installs, a signed tools
// catalogue of two tools with their uninstall entries in the program's
// hive, their data and a linked account, and the preparation run with
// every option, cut after the link was cleared, after the first game was
// restored, between the pbz runtime's restore and its Mods' removal, after
// the first tool's uninstall and after the first tool's purge. Each is
// planted where its records name it and the preparation run again with
// this release's own steps, as the removal script runs it: it must end
// with everything done and nothing lost or refused (the games as they were
// before the installs, the other install's Mod and the player's own lines
// kept, the tools gone with their data, the link cleared), and a further
// run must change nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "commands/community_mods/failure_records.hpp"
#include "commands/community_mods/state_file.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "commands/uninstall_prep/pending_mod_removals.hpp"
#include "commands/uninstall_prep/uninstall_steps.hpp"
#include "core/json/json.hpp"
#include "platform/secrets/credential_store.hpp"
#include "program/upgrade/record_kinds.hpp"
#include "support/child_process.hpp"
#include "support/own_process_case.hpp"
#include "support/temp_dir.hpp"
#include "support/upgrade_corpus.hpp"

namespace ridod::program {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using namespace upgrade_home;

// Every file and folder below `root` with its bytes ("<dir>" for a folder).
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> tree;
  if (!stdfs::exists(root)) return tree;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    tree[stdfs::relative(entry.path(), root).generic_string()] =
        entry.is_directory() ? "<dir>" : read_bytes(entry.path());
  }
  return tree;
}

// The home of one scenario, as the previous release's run left it.
struct CutHome {
  std::string scenario;
  stdfs::path base = ridod::testing::upgrade_corpus_games() / scenario;
  stdfs::path home = base / "home";
  stdfs::path local = home / ".local" / "share" / "com.ridod.tidewell";
  stdfs::path roaming = home / ".config" / "com.ridod.tidewell";
  stdfs::path prefix = home / ".wine";
  stdfs::path pbz = home / "Games" / "PBZ";
  stdfs::path pbz_other = home / "Games" / "PBZ Other";

  stdfs::path hive() const { return local / "registry" / "user.reg"; }
  stdfs::path report() const { return base / "report" / "prep.json"; }
  stdfs::path user_folder(const stdfs::path& root) const {
    return local / "mods" / "user" / community_mods::mod_root_id(root) / "lantern";
  }

  // Plants the scenario, its prefix's drive Z: and the tools' uninstallers
  // (this release's stand-in, a program of the test, not a record).
  void plant() const {
    ridod::testing::plant_with_empty_folders(ridod::testing::upgrade_corpus_dir() / "uninstall" / scenario, base);
    stdfs::create_directories(prefix / "dosdevices");
    stdfs::create_symlink("/", prefix / "dosdevices" / "z:");
    for (const auto* tool : {"Maple", "Birch"}) {
      stdfs::copy_file(NATIVE_STUB, home / "Tools" / tool / "uninstall.exe");
    }
  }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", home.string()},
            {"XDG_DATA_HOME", (home / ".local" / "share").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"WINEPREFIX", prefix.string()},
            {"RIDOD_NATIVE_STUB_HIVE", hive().string()},
            {"RIDOD_NATIVE_STUB_RECORD", (base / "uninstall-args.txt").string()}};
  }

  // The preparation as the removal script starts it again, every option on.
  ridod::testing::ChildExit run() const {
    const std::vector<std::string> args = {"--ridod-uninstall-prep", "--report",          report().string(),
                                           "--restore-games",        "--uninstall-tools", "--purge-tool-data",
                                           "--clear-poe-link"};
    const std::shared_ptr<platform::CredentialStore> credentials =
        platform::CredentialStore::open_memory("com.ridod.lanternhall");
    return ridod::testing::run_in_child(
        [&] {
          uninstall_prep::UninstallContext context;
          context.app_id = "com.ridod.tidewell";
          context.credentials = credentials;
          context.tool_time_limit = std::chrono::seconds(15);
          return uninstall_prep::run_uninstall_preparation(context, args);
        },
        environment());
  }

  // The report's items that failed, one "action target: reason" each.
  std::vector<std::string> failed_items() const {
    std::vector<std::string> out;
    auto value = json::from_text<json::Value>(read_bytes(report()));
    EXPECT_TRUE(value) << read_bytes(report());
    if (!value) return out;
    for (const auto& item : value->as_object().find("items")->as_array()) {
      const auto& o = item.as_object();
      if (o.find("status")->as_string() == "failed") {
        out.push_back(o.find("action")->as_string() + " " + o.find("target")->as_string() + ": " +
                      o.find("reason")->as_string());
      }
    }
    return out;
  }

  std::string link_state() const {
    auto value = json::from_text<json::Value>(read_bytes(local / "account-link" / "poe.json"));
    EXPECT_TRUE(value);
    return value ? value->as_object().find("view")->as_object().find("state")->as_string() : std::string();
  }

  std::set<std::string> mods_installs() const {
    std::set<std::string> out;
    auto state = community_mods::read_mods_state(local);
    EXPECT_TRUE(state) << "the mods state";
    if (state) {
      for (const auto& entry : state->entries) out.insert(entry.mod_id + " " + entry.install_id);
    }
    return out;
  }
};

// The game folders as they were before the previous release's installs.
const std::map<std::string, std::map<std::string, std::string>>& original_games() {
  static const std::map<std::string, std::map<std::string, std::string>> games = {
      {"Lost Ark", {{"a.dat", "original a"}, {"keep.dat", "the game's own"}}},
      {"Throne", {{"b.dat", "original b"}}},
      {"PBZ",
       {{"Binaries", "<dir>"},
        {"Binaries/ue4ss", "<dir>"},
        {"Binaries/ue4ss/Mods", "<dir>"},
        {"Binaries/ue4ss/Mods/mods.txt", "PlayerA : 1\r\n; the player's note\r\n"}}},
  };
  return games;
}

const std::vector<std::string>& prep_cuts() {
  static const std::vector<std::string> cuts = {
      "prep-cut-uninstall-prep-after-link", "prep-cut-uninstall-prep-after-restore",
      "prep-cut-uninstall-prep-after-runtime-restore", "prep-cut-uninstall-prep-after-uninstall",
      "prep-cut-uninstall-prep-after-purge"};
  return cuts;
}

TEST(UpgradeUninstall, TheTableNamesEveryPreparationCutOfTheCorpus) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::only_thread);
  std::set<std::string> table;
  for (const auto& cut : prep_cuts()) table.insert("uninstall/" + cut);
  const auto opened = corpus_opened_by(Opening::uninstall_resume);
  EXPECT_EQ(std::set<std::string>(opened.begin(), opened.end()), table);
}

TEST(UpgradeUninstall, APreparationThePreviousReleaseCutEndsWhollyDoneWhenRunAgain) {
  RIDOD_RUN_CASE_WHERE(ridod::testing::CaseNeeds::only_thread);
  for (const auto& scenario : prep_cuts()) {
    SCOPED_TRACE(scenario);
    ridod::testing::CorpusLock lock;
    const CutHome cut{scenario};
    cut.plant();
    // The previous release's signed tools catalogue, trusted as the run
    // that accepted it trusted it.
    const auto from = ridod::testing::upgrade_corpus_dir() / "uninstall" / scenario;
    signed_sources::ScopedSignedSourceKeys keys(
        signed_sources::SignedSourceKeyTexts{read_bytes(from / "first-key.pub"), read_bytes(from / "second-key.pub")});
    // Every record the cut left reads with this release's readers.
    ASSERT_TRUE(ledger::load_ledger_file(cut.roaming / "install_ledger.json")) << "the install ledger";
    ASSERT_TRUE(uninstall_prep::read_pending_mod_removals(cut.local)) << "the Mods an uninstall still removes";
    ASSERT_FALSE(cut.mods_installs().empty()) << "the mods state as the cut left it";

    const auto again = cut.run();
    ASSERT_TRUE(again.exited);
    EXPECT_EQ(again.code, 0) << read_bytes(cut.report());
    EXPECT_EQ(cut.failed_items(), std::vector<std::string>{}) << "refused or failed";

    // The games as they were, the runtime and its Mod gone from the one
    // install with the player's own lines kept.
    for (const auto& [folder, files] : original_games()) {
      EXPECT_EQ(tree_of(cut.home / "Games" / folder), files) << folder << " is not as it was";
    }
    auto ledger = ledger::load_ledger_file(cut.roaming / "install_ledger.json");
    ASSERT_TRUE(ledger);
    EXPECT_TRUE(ledger->entries.empty()) << "an install the ledger still names";
    EXPECT_FALSE(stdfs::exists(uninstall_prep::pending_mod_removals_path(cut.local)));
    EXPECT_EQ(cut.mods_installs(), (std::set<std::string>{"lantern " + community_mods::mod_root_id(cut.pbz_other)}))
        << "the other install's Mod";
    EXPECT_FALSE(stdfs::exists(cut.user_folder(cut.pbz)));
    EXPECT_EQ(read_bytes(cut.user_folder(cut.pbz_other) / "settings.ini"), "the other install's");
    EXPECT_EQ(read_bytes(cut.local / "mods" / "store" / "lantern" / "1.0.0" / "Scripts" / "main.lua"),
              "print('lantern')");

    // The tools uninstalled, their data purged, the link cleared.
    const auto hive = read_bytes(cut.hive());
    EXPECT_EQ(hive.find("Uninstall\\\\MapleMap]"), std::string::npos);
    EXPECT_EQ(hive.find("Uninstall\\\\BirchDps]"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(cut.local / "tools" / "maple-map"));
    EXPECT_FALSE(stdfs::exists(cut.local / "tools" / "birch-dps"));
    EXPECT_EQ(cut.link_state(), "none");

    // A run after that finds everything done.
    const auto settled = tree_of(cut.home);
    const auto third = cut.run();
    ASSERT_TRUE(third.exited);
    EXPECT_EQ(third.code, 0) << read_bytes(cut.report());
    EXPECT_EQ(tree_of(cut.home), settled) << "a further run changed the home";
  }
}

}  // namespace
}  // namespace ridod::program
