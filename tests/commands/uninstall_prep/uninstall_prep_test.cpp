// The uninstall preparation on a temporary home: two game folders changed
// by installs the ledger records, a signed tools catalogue naming two
// tools whose uninstallers are real programs (native here; a Windows one
// through Wine in its own test), their data and a linked account. Each run
// is a child process, as the removal script starts one; runs are cut at
// every crash point and run again; a run after a finished one changes
// nothing. One test starts the program itself in its preparation mode.
#include <csignal>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <tuple>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/account_link/link_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "commands/community_mods/failure_records.hpp"
#include "commands/community_mods/mod_plan.hpp"
#include "commands/community_mods/state_file.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/restore.hpp"
#include "commands/signed_sources/signed_sources.hpp"
#include "commands/uninstall_prep/pending_mod_removals.hpp"
#include "commands/uninstall_prep/uninstall_steps.hpp"
#include "core/json/json.hpp"
#include "platform/program_location.hpp"
#include "platform/secrets/credential_store.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/ready_wine_prefix.hpp"
#include "support/windowed_wine_program.hpp"
#include "support/temp_dir.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::uninstall_prep {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::write_bytes;

// The four backslashes in the source text become two in the file, the way a hive writes a
// separator inside a key. The leading line break sets the section apart from whatever the text
// held before it.
std::string hive_section(const std::string& key, const std::string& values) {
  return "\n[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\" + key + "] 1\n" + values;
}
// A Windows path text in a hive's escaped form.
std::string escaped(const std::string& text) {
  // Puts a backslash before each backslash and each quote, so C:\T becomes C:\\T. A command that
  // holds quotes has to pass through here before it is placed between the hive's own quotes.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}
// A native path as the prefix's drive Z: names it.
std::string z_path(const stdfs::path& native) {
  // /home/a becomes Z:\home\a. It needs an absolute path, and it holds in the test prefix because
  // SetUp() links drive z: to the root folder.
  std::string out = "Z:" + native.string();
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// Every file below a folder with its bytes (folders as "<dir>").
std::map<std::string, std::string> tree_of(const stdfs::path& root, const std::set<std::string>& skip = {}) {
  std::map<std::string, std::string> tree;
  // A missing folder compares equal to an empty one, so a test that cares about the difference has
  // to check for existence itself.
  if (!stdfs::exists(root)) return tree;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const auto rel = stdfs::relative(e.path(), root).string();
    if (skip.count(e.path().filename().string())) continue;
    // The folder check follows links, so a link to a folder is noted as "<dir>" and only other
    // links as "<link>". The iterator does not enter linked folders, which keeps the prefix's z:
    // link from leading it through the whole file system.
    tree[rel] = e.is_directory() ? "<dir>" : e.is_symlink() ? "<link>" : read_bytes(e.path());
  }
  return tree;
}

// One line of the report, reduced to its four texts. The figures a restore adds are left out, so
// comparing lists of items does not depend on them.
struct Item {
  std::string action, target, status, reason;
  friend bool operator==(const Item&, const Item&) = default;
};
// Lets a failed comparison print its items as readable text instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Item& i) {
  return os << i.action << "|" << i.target << "|" << i.status << "|" << i.reason;
}

// Builds a complete home in a temporary folder, starts the preparation on it in a child process,
// and judges the run by the files it left, its report and its exit code. The report and the
// uninstallers' argument record lie outside home_, so snapshots of the home do not contain them.
class UninstallHome : public ::testing::Test {
protected:
  UninstallHome()
      : keys_(signed_sources::SignedSourceKeyTexts{first_.public_key_base64(), second_.public_key_base64()}) {}

  // Tests that go through several cases remove the home and call this again. The removal has to
  // come first: creating the z: link throws when it already exists.
  void SetUp() override {
    stdfs::create_directories(local_);
    stdfs::create_directories(roaming_);
    stdfs::create_directories(dir_ / "report");
    stdfs::create_directories(prefix_ / "dosdevices");
    stdfs::create_symlink("/", prefix_ / "dosdevices" / "z:");
    // A bare hive header, without any tool in it; the tools' entries go to the hive that
    // hive_path() names.
    write_bytes(prefix_ / "user.reg", "WINE REGISTRY Version 2\n");
    lay_out_games();
    lay_out_tools();
    link_account();
  }

  // Lost Ark: a.dat replaced (its original backed up) and Data/new.dat
  // created; Throne and Liberty: b.dat replaced.
  void lay_out_games() {
    write_bytes(lostark_ / "a.dat", "original a");
    write_bytes(lostark_ / "keep.dat", "the game's own");
    write_bytes(throne_ / "b.dat", "original b");
    // The snapshots are taken before anything is installed, so they are what games_original()
    // later compares with.
    originals_lostark_ = tree_of(lostark_);
    originals_throne_ = tree_of(throne_);
    ledger::Ledger ledger;
    const auto install = [&ledger](const std::string& game, const stdfs::path& root, const std::string& relative,
                                   const std::string& content) {
      const auto target = root / relative;
      // The entry has to be made while the game's own file is still in place, since the original
      // is backed up from it. Then our bytes are written, and last the digest of the file as it
      // now stands is recorded. With the write first, the backup would hold our content.
      ASSERT_TRUE(ledger::replace_ledger_entry_for_install(ledger.entries, game, root.string(), target,
                                                           ledger::fingerprint_bytes(content), std::nullopt,
                                                           ledger::MustExist::no));
      write_bytes(target, content);
      ledger::refresh_recorded_file_digest(ledger, target);
    };
    install("lostark", lostark_, "a.dat", "ours a");
    // This file has no original, so putting the game back means removing it, and the Data folder
    // with it: the tree must equal the snapshot.
    install("lostark", lostark_, "Data/new.dat", "ours new");
    install("throneAndLiberty", throne_, "b.dat", "ours b");
    ASSERT_TRUE(ledger::save_install_ledger(ledger_path(), ledger));
  }

  // Two native tools: maple-map uninstalls through its quiet command,
  // birch-dps through its plain one; each has data the program keeps.
  void lay_out_tools() {
    // The same text is gathered for both tools and written once, so that the hive holds both
    // entries side by side.
    std::string hive = "WINE REGISTRY Version 2\n";
    for (const auto& [key, folder, quiet] : std::vector<std::tuple<std::string, stdfs::path, bool>>{
             {"MapleMap", maple_, true}, {"BirchDps", birch_, false}}) {
      stdfs::create_directories(folder);
      // A native program under an .exe name: the preparation sees an ordinary registered Windows
      // path, and the test needs no Wine.
      stdfs::copy_file(NATIVE_STUB, folder / "uninstall.exe");
      write_bytes(folder / (key + ".exe"), "the tool");
      // The program is quoted, with its own entry's name as the argument. The stub removes the
      // entry named there, which is what the preparation waits for.
      const std::string command = "\"" + z_path(folder / "uninstall.exe") + "\" /key=" + key;
      // The display name differs from the name in the catalogue, so the report shows which of the
      // two it uses. The quiet and the plain command go under different value names, because the
      // plain one is given a silent switch and the quiet one is not.
      hive += hive_section(key, "\"DisplayName\"=\"" + key + " 工具\"\n\"InstallLocation\"=\"" +
                                    escaped(z_path(folder)) + "\"\n\"" +
                                    (quiet ? "QuietUninstallString" : "UninstallString") + "\"=\"" +
                                    escaped(command) + "\"\n");
    }
    write_bytes(hive_path(), hive);
    // Two entries must leave no item behind: maple-map is listed a second time under another name,
    // and ash-absent has no entry in the hive.
    const std::string catalogue = R"({"schema": 1, "seq": 3, "tools": [
      {"id": "maple-map", "game": "lostark", "name": "Maple", "contract": {"min": 1, "max": 1},
       "install": {"uninstallKey": "MapleMap", "exe": "MapleMap.exe"}},
      {"id": "birch-dps", "game": "poe1", "name": "Birch", "contract": {"min": 1, "max": 1},
       "install": {"uninstallKey": "BirchDps", "exe": "BirchDps.exe"}},
      {"id": "maple-map", "game": "lostark", "name": "Maple again", "contract": {"min": 1, "max": 1},
       "install": {"uninstallKey": "MapleMap", "exe": "MapleMap.exe"}},
      {"id": "ash-absent", "game": "lostark", "name": "Ash", "contract": {"min": 1, "max": 1},
       "install": {"uninstallKey": "AshAbsent"}}]})";
    // Accepted as a v2 copy, hence signed with the second key, which is how the preparation,
    // reading the data folder alone, can find it.
    auto accepted = signed_sources::accept_signed_document(
        signed_sources::tools_source(local_), signed_sources::CacheLayout::v2,
        signed_sources::Signed{catalogue, second_.sign(catalogue, "t")}, signed_sources::tools_manifest_verifier({}));
    ASSERT_TRUE(accepted) << signed_sources::kind_name(accepted.error());
    // The data that a purge removes: a session file and a file one folder deeper. It lies in the
    // program's folder, apart from the tool's installation under Tools.
    for (const auto* id : {"maple-map", "birch-dps"}) {
      write_bytes(local_ / "tools" / id / "session.json", R"({"token":"x"})");
      write_bytes(local_ / "tools" / id / "facts" / "games.json", "{}");
    }
  }

  // Links both tools through the account link's own store function, so the state file the
  // preparation clears is a real one. It starts as "bound".
  void link_account() {
    account_link::LinkStore store;
    store.local = local_;
    store.credentials = credentials_;
    auto stored = account_link::store_link_token(store, 42, account_link::test::sample_token(),
                                                 account_link::ToolIds{"maple-map", "birch-dps"});
    ASSERT_TRUE(stored) << account_link::code_wire_name(stored.error().code);
  }

  stdfs::path ledger_path() const { return roaming_ / "install_ledger.json"; }
  // The hive lies in the program's data folder and not in the prefix. The stub is told this same
  // path, so its removal is visible to the preparation.
  stdfs::path hive_path() const { return local_ / "registry" / "user.reg"; }
  stdfs::path report() const { return dir_ / "report" / "prep.json"; }

  // Points the folders of the user into the temporary home, so that a run touches nothing of the
  // person who starts the tests. The last two variables are for the stub uninstaller.
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / ".local" / "share").string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"WINEPREFIX", prefix_.string()},
            {"RIDOD_NATIVE_STUB_HIVE", hive_path().string()},
            {"RIDOD_NATIVE_STUB_RECORD", (dir_ / "uninstall-args.txt").string()}};
  }

  // Who reaps the run's own children: the run itself, or the system (the
  // run then cannot wait for them).
  enum class ChildReaping { by_the_run, by_the_system };

  // Runs the preparation's own function in a child process, with the test's keys and credentials
  // at hand, and gives how that child ended. A crash point is passed through the environment and
  // ends the run at that step.
  testing::ChildExit run(std::vector<std::string> options, const std::string& crash_at = {},
                         ChildReaping reaping = ChildReaping::by_the_run) {
    std::vector<std::string> args = {"--ridod-uninstall-prep", "--report", report().string()};
    args.insert(args.end(), options.begin(), options.end());
    auto env = environment();
    if (!crash_at.empty()) env["RIDOD_CRASH_AT"] = crash_at;
    return testing::run_in_child(
        [&] {
          // With SIGCHLD ignored, the system discards ended children and waiting for one fails. It
          // is set inside the child, so the test process keeps its own handling.
          if (reaping == ChildReaping::by_the_system) std::signal(SIGCHLD, SIG_IGN);
          UninstallContext context;
          context.app_id = "com.ridod.tidewell";
          context.credentials = credentials_;
          // The limit an uninstaller has to make its entry disappear.
          // AnUninstallerThatLeavesItsEntryTimesOut measures against these same 15 seconds.
          context.tool_time_limit = 15s;
          return run_uninstall_preparation(context, args);
        },
        env);
  }

  // The program itself started with the preparation's switch and `args`,
  // as the package's removal script starts it; its error stream goes to
  // stderr.txt.
  testing::ChildExit run_program(const std::vector<std::string>& args,
                                 const stdfs::path& program = RIDOD_PROGRAM) const {
    // The runtime folder is given to its owner alone, as the XDG base directory rules ask of it.
    stdfs::create_directories(home_ / "run");
    stdfs::permissions(home_ / "run", stdfs::perms::owner_all);
    auto env = environment();
    env["XDG_RUNTIME_DIR"] = (home_ / "run").string();
    const std::string out = program_errors().string();
    return testing::run_in_child(
        [&]() -> int {
          std::vector<std::string> argv = {program.string(), "--ridod-uninstall-prep"};
          argv.insert(argv.end(), args.begin(), args.end());
          // The pointers lead into the strings of argv, so argv has to be complete before they are
          // collected: a later insertion could move the strings. The closing null ends the list
          // for execv.
          std::vector<char*> raw;
          for (auto& a : argv) raw.push_back(a.data());
          raw.push_back(nullptr);
          // The redirected stream survives execv, so the program's own messages land in the file.
          // Mode "w" empties it, so the file holds the output of the latest start alone.
          std::freopen(out.c_str(), "w", stderr);
          ::execv(raw[0], raw.data());
          // Reached only when execv failed; 127 is what a shell returns for a command it cannot
          // find.
          return 127;
        },
        env);
  }
  stdfs::path program_errors() const { return dir_ / "stderr.txt"; }

  // On an unreadable report the test is marked failed here and an empty value goes back, so the
  // callers can finish with an ordinary comparison.
  json::Value report_value() const {
    auto value = json::from_text<json::Value>(read_bytes(report()));
    EXPECT_TRUE(value) << read_bytes(report());
    return value ? *value : json::Value();
  }
  std::vector<Item> items() const {
    std::vector<Item> out;
    const auto value = report_value();
    // A report that is no object, or has no items, gives an empty list and not a crash of the
    // test.
    const auto* list = value.kind() == json::Kind::object ? value.as_object().find("items") : nullptr;
    if (!list) return out;
    for (const auto& item : list->as_array()) {
      const auto& o = item.as_object();
      out.push_back({o.find("action")->as_string(), o.find("target")->as_string(), o.find("status")->as_string(),
                     o.find("reason")->as_string()});
    }
    return out;
  }

  // Both games must match, names and bytes, so a leftover file counts as much as a changed one.
  bool games_original() const { return tree_of(lostark_) == originals_lostark_ && tree_of(throne_) == originals_throne_; }
  bool entry_present(const std::string& key) const {
    // The closing bracket belongs to the search: it ends the key, so an entry whose name merely
    // starts with `key` is not taken for it.
    return read_bytes(hive_path()).find("Uninstall\\\\" + key + "]") != std::string::npos;
  }
  std::string link_state() const {
    const auto text = read_bytes(local_ / "account-link" / "poe.json");
    const auto at = text.find("\"state\":\"");
    // Skips the nine characters of "state":" and takes the text up to the next quote, for instance
    // bound. Without such a field the entire text is returned, which then shows up in the failed
    // comparison.
    return at == std::string::npos ? text : text.substr(at + 9, text.find('"', at + 9) - at - 9);
  }

  // The order counts: the paths below are derived from dir_ and from each other, and both signing
  // keys must exist before keys_ is built from them.
  testing::TempDir dir_;
  stdfs::path home_ = dir_ / "home";
  stdfs::path local_ = home_ / ".local" / "share" / "com.ridod.tidewell";
  stdfs::path roaming_ = home_ / ".config" / "com.ridod.tidewell";
  stdfs::path prefix_ = home_ / ".wine";
  stdfs::path lostark_ = home_ / "Games" / "Lost Ark";
  stdfs::path throne_ = home_ / "Games" / "Throne";
  stdfs::path maple_ = home_ / "Tools" / "Maple";
  stdfs::path birch_ = home_ / "Tools" / "Birch";
  std::map<std::string, std::string> originals_lostark_, originals_throne_;
  ridod::testing::TestSigningKey first_ = ridod::testing::TestSigningKey::generate();
  ridod::testing::TestSigningKey second_ = ridod::testing::TestSigningKey::generate();
  signed_sources::ScopedSignedSourceKeys keys_;
  std::shared_ptr<platform::CredentialStore> credentials_ =
      platform::CredentialStore::open_memory("com.ridod.lanternhall");
};

// Six runs, each on a newly laid out home. Without its option a restore, uninstall or purge still
// lists its targets, as skipped, while the link appears only when clearing it was asked for. The
// items come in a fixed order: games, uninstalls, purges, link.
TEST_F(UninstallHome, EachOptionAloneAndAllTogether) {
  const std::string la = "lostark:" + lostark_.string();
  const std::string tl = "throneAndLiberty:" + throne_.string();
  const Item restore_la{"restore", la, "success", "已按现有台账规则还原"};
  const Item restore_tl{"restore", tl, "success", "已按现有台账规则还原"};
  const Item skip_la{"restore", la, "skipped", "未选择还原游戏"};
  const Item skip_tl{"restore", tl, "skipped", "未选择还原游戏"};
  const Item keep_maple{"uninstall", "maple-map", "skipped", "未请求卸载工具"};
  const Item keep_birch{"uninstall", "birch-dps", "skipped", "未请求卸载工具"};
  const Item gone_maple{"uninstall", "maple-map", "success", "工具已静默卸载"};
  const Item gone_birch{"uninstall", "birch-dps", "success", "工具已静默卸载"};
  const Item data_maple{"purge", "maple-map", "skipped", "保留工具数据"};
  const Item data_birch{"purge", "birch-dps", "skipped", "保留工具数据"};
  const Item purged_maple{"purge", "maple-map", "success", "仅删除Lanternhall管理的工具凭证与本机事实"};
  const Item purged_birch{"purge", "birch-dps", "success", "仅删除Lanternhall管理的工具凭证与本机事实"};
  const Item link{"clearPoeLink", "lanternhall", "success", "cleared"};
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::vector<Item> items;
    // Each flag states what the disk must show afterwards. False is checked as well: an option
    // that was not given must not have done its work.
    bool restored, uninstalled, purged, unlinked;
    std::string args;  // what the uninstallers were handed
  };
  // The recorded arguments show the rules for the two commands: maple-map's quiet command is used
  // as it is, birch-dps's plain one gains /S, and a purge adds /RIDOD_PURGE=1 to both.
  const std::vector<Case> cases = {
      {"no option", {}, {skip_la, skip_tl, keep_maple, keep_birch, data_maple, data_birch}, false, false, false,
       false, ""},
      {"restore games", {"--restore-games"}, {restore_la, restore_tl, keep_maple, keep_birch, data_maple, data_birch},
       true, false, false, false, ""},
      {"uninstall tools", {"--uninstall-tools"}, {skip_la, skip_tl, gone_maple, gone_birch, data_maple, data_birch},
       false, true, false, false, "/key=MapleMap\n/key=BirchDps\n/S\n"},
      {"purge tool data", {"--purge-tool-data"}, {skip_la, skip_tl, keep_maple, keep_birch, purged_maple, purged_birch},
       false, false, true, false, ""},
      {"clear the link", {"--clear-poe-link"},
       {skip_la, skip_tl, keep_maple, keep_birch, data_maple, data_birch, link}, false, false, false, true, ""},
      {"everything",
       {"--restore-games", "--uninstall-tools", "--purge-tool-data", "--clear-poe-link"},
       {restore_la, restore_tl, gone_maple, gone_birch, purged_maple, purged_birch, link}, true, true, true, true,
       "/key=MapleMap\n/RIDOD_PURGE=1\n/key=BirchDps\n/S\n/RIDOD_PURGE=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_.path() / "home");
    // The stub appends to this file, and the file lies outside the home removed above, so the
    // arguments of an earlier case would otherwise be read again.
    stdfs::remove_all(dir_.path() / "uninstall-args.txt");
    SetUp();
    const auto ended = run(c.options);
    ASSERT_TRUE(ended.exited);
    EXPECT_EQ(ended.code, 0) << read_bytes(report());
    EXPECT_EQ(items(), c.items);
    EXPECT_EQ(games_original(), c.restored);
    EXPECT_EQ(!entry_present("MapleMap") && !entry_present("BirchDps"), c.uninstalled);
    EXPECT_EQ(!stdfs::exists(local_ / "tools" / "maple-map") && !stdfs::exists(local_ / "tools" / "birch-dps"),
              c.purged);
    EXPECT_EQ(link_state(), c.unlinked ? "none" : "bound");
    // No file means that no uninstaller was started, which is the same as an empty record.
    EXPECT_EQ(stdfs::exists(dir_ / "uninstall-args.txt") ? read_bytes(dir_ / "uninstall-args.txt") : "", c.args);
    const auto value = report_value();
    const auto& o = value.as_object();
    EXPECT_TRUE(o.find("ledgerOk")->as_bool());
    EXPECT_TRUE(o.find("catalogOk")->as_bool());
    // The names come from DisplayName in the hive, not from the catalogue's Maple and Birch. They
    // are listed whether or not the run removed the tools.
    EXPECT_EQ(json::to_text(*o.find("tools")), R"(["MapleMap 工具","BirchDps 工具"])");
    // The label joins the game's shown name with its folder, shortened by the function that
    // NamesShown tests, because the temporary path may be long.
    EXPECT_EQ(json::to_text(*o.find("games")),
              "[\"命运方舟（装在 " + shortened_root(lostark_.string()) + "）\",\"王权与自由（装在 " +
                  shortened_root(throne_.string()) + "）\"]");
    EXPECT_EQ(json::to_text(*o.find("failedTools")), "[]");
  }
}

// Runs with all options twice and compares the entire home, prefix, hive and ledger included.
TEST_F(UninstallHome, ASecondRunChangesNothing) {
  const std::vector<std::string> all = {"--restore-games", "--uninstall-tools", "--purge-tool-data",
                                        "--clear-poe-link"};
  auto first = run(all);
  ASSERT_TRUE(first.exited);
  ASSERT_EQ(first.code, 0) << read_bytes(report());
  const auto before = tree_of(home_);
  auto second = run(all);
  ASSERT_TRUE(second.exited);
  EXPECT_EQ(second.code, 0) << read_bytes(report());
  EXPECT_EQ(tree_of(home_), before);
  // Restored games have left the ledger and removed tools have left the hive, so nothing remains
  // to be listed for them. Clearing the link is done on request and reports success also when no
  // link is left.
  EXPECT_EQ(items(), (std::vector<Item>{{"clearPoeLink", "lanternhall", "success", "cleared"}}));
  EXPECT_TRUE(games_original());
}

// For each crash point: one run that ends there, one that must finish the work, and one that must
// find nothing more to do.
TEST_F(UninstallHome, ARunCutAtEveryStepAndRunAgainLeavesEverythingDone) {
  const std::vector<std::string> all = {"--restore-games", "--uninstall-tools", "--purge-tool-data",
                                        "--clear-poe-link"};
  std::vector<std::string> points(uninstall_crash_points.begin(), uninstall_crash_points.end());
  // The list of the uninstall steps does not include the points inside a restore, between the
  // copied file and its ledger entry and after that entry, so they are added here.
  points.emplace_back(ledger::crash_restore_after_copy);
  points.emplace_back(ledger::crash_restore_after_entry);
  for (const auto& point : points) {
    SCOPED_TRACE(point);
    stdfs::remove_all(dir_.path() / "home");
    SetUp();
    const auto cut = run(all, point);
    ASSERT_TRUE(cut.exited);
    // This exit code proves that the run got as far as the point. Without the check, a point that
    // is never reached would pass as an ordinary complete run.
    ASSERT_EQ(cut.code, platform::crash_exit_code) << "the run never reached " << point;
    const auto again = run(all);
    ASSERT_TRUE(again.exited);
    EXPECT_EQ(again.code, 0) << read_bytes(report());
    EXPECT_TRUE(games_original());
    EXPECT_FALSE(entry_present("MapleMap"));
    EXPECT_FALSE(entry_present("BirchDps"));
    EXPECT_FALSE(stdfs::exists(local_ / "tools" / "maple-map"));
    EXPECT_FALSE(stdfs::exists(local_ / "tools" / "birch-dps"));
    EXPECT_EQ(link_state(), "none");
    auto ledger = ledger::load_ledger_file(ledger_path());
    ASSERT_TRUE(ledger);
    // The restored files alone do not show this: an entry left over would make a later run restore
    // the same game again.
    EXPECT_TRUE(ledger->entries.empty());
    const auto settled = tree_of(home_);
    // A third run on the settled home must change nothing, so the repeated run did not leave a
    // half-finished step behind.
    ASSERT_EQ(run(all).code, 0);
    EXPECT_EQ(tree_of(home_), settled);
  }
}

// A VevidovORO install whose runtime the program placed and whose one Mod
// it installed; a second install shares that Mod's stored content and
// receipt. The marker is gone, so only the names the receipts vouch for
// may take the runtime's lines out of the mod list.
class UninstallRuntimeHome : public UninstallHome {
protected:
  void SetUp() override {
    UninstallHome::SetUp();
    // The player's list is there before the runtime, so the ledger backs it up as the original,
    // and the snapshot below contains it.
    write_bytes(pbz_ / "Binaries" / "ue4ss" / "Mods" / "mods.txt", player_lines_);
    originals_pbz_ = tree_of(pbz_);
    // Loads the ledger that the base class saved and adds to it, so that a restore run meets the
    // two other games as well.
    auto ledger = ledger::load_ledger_file(ledger_path()).value();
    const auto install = [&](const std::string& relative, const std::string& content) {
      const auto target = pbz_ / "Binaries" / relative;
      ASSERT_TRUE(ledger::replace_ledger_entry_for_install(ledger.entries, "pbz-runtime", pbz_.string(), target,
                                                           ledger::fingerprint_bytes(content), std::nullopt,
                                                           ledger::MustExist::no));
      write_bytes(target, content);
      ledger::refresh_recorded_file_digest(ledger, target);
    };
    // The Mod's line is put before the player's lines. After the restore exactly the player's
    // bytes must be left.
    install("ue4ss/Mods/mods.txt", "lantern : 1\r\n" + player_lines_);
    install("dwmapi.dll", "proxy");
    install("ue4ss/UE4SS.dll", "runtime");
    install("ue4ss/ridod-runtime.json", "{}");
    // The marker is installed first and then deleted, so the ledger still has an entry for a file
    // that is missing.
    stdfs::remove(pbz_ / "Binaries" / "ue4ss" / "ridod-runtime.json");
    ASSERT_TRUE(ledger::save_install_ledger(ledger_path(), ledger));

    content_rules::ModEntry mod;
    mod.id = "lantern";
    mod.game = "pbz";
    mod.name = "Lantern";
    mod.version = "1.0.0";
    mod.install.adapter_id = "ue4ss-mods";
    mod.install.mod_folder = "lantern";
    // The receipt is identified by its serialised form. Both state entries below refer to that one
    // receipt, which makes it shared.
    receipt_ = *mod_transaction::serialize_mod_receipt(mod);
    ASSERT_TRUE(mod_transaction::write_mod_receipt(local_, receipt_, mod));
    community_mods::State state;
    for (const auto& root : {pbz_, pbz_other_}) {
      community_mods::Entry entry;
      entry.game = "pbz";
      // The install is known by an id derived from its folder; user_folder() and state_installs()
      // use the same derivation.
      entry.install_id = community_mods::mod_root_id(root);
      entry.mod_id = mod.id;
      entry.installed_version = mod.version;
      entry.desired_enabled = entry.applied_enabled = true;
      entry.receipt_id = receipt_;
      entry.mod_folder = mod.install.mod_folder;
      state.entries.push_back(entry);
    }
    ASSERT_TRUE(community_mods::write_mods_state(state, local_));
    write_bytes(store() / "Scripts" / "main.lua", "print('lantern')");
    // Settings are kept for each install separately, unlike the stored content, so one install's
    // folder can go while the other's stays.
    write_bytes(user_folder(pbz_) / "settings.ini", "the player's");
    write_bytes(user_folder(pbz_other_) / "settings.ini", "the other install's");
  }

  stdfs::path store() const { return *community_mods::resolve_mod_store_dir(local_, "lantern", "1.0.0"); }
  // Contains the id of the install, so the same Mod has one such folder in each game folder that
  // uses it.
  stdfs::path user_folder(const stdfs::path& root) const {
    return local_ / "mods" / "user" / community_mods::mod_root_id(root) / "lantern";
  }
  std::vector<std::string> state_installs() const {
    std::vector<std::string> out;
    const auto state = community_mods::read_mods_state(local_);
    EXPECT_TRUE(state);
    if (state) {
      for (const auto& e : state->entries) out.push_back(e.install_id);
    }
    return out;
  }
  // Shared by the uninterrupted run and the repeated one: both roads have to end in the same
  // state.
  void expect_runtime_and_mods_gone() {
    // Compares the whole install with the snapshot taken before the runtime, so a leftover folder
    // of the runtime would show as well.
    EXPECT_EQ(tree_of(pbz_), originals_pbz_);
    EXPECT_EQ(read_bytes(pbz_ / "Binaries" / "ue4ss" / "Mods" / "mods.txt"), player_lines_);
    EXPECT_FALSE(stdfs::exists(user_folder(pbz_)));
    // What the other install still uses stays.
    EXPECT_TRUE(stdfs::exists(user_folder(pbz_other_)));
    EXPECT_TRUE(stdfs::exists(store() / "Scripts" / "main.lua"));
    EXPECT_TRUE(stdfs::exists(*mod_transaction::mod_receipt_path(local_, receipt_)));
    // One of the two entries is gone and the other is unchanged, which is why the receipt and the
    // stored content had to stay.
    EXPECT_EQ(state_installs(), std::vector<std::string>{community_mods::mod_root_id(pbz_other_)});
    // The note about Mods still to be removed must be withdrawn once they are gone, or the next
    // run would take them up again.
    EXPECT_FALSE(stdfs::exists(pending_mod_removals_path(local_)));
    auto ledger = ledger::load_ledger_file(ledger_path()).value();
    EXPECT_FALSE(ledger::ledger_has_install(ledger, "pbz-runtime", pbz_.string()));
  }

  // The line breaks are CRLF and one line is a comment: the player's text has to come back byte
  // for byte, not merely with the same meaning.
  const std::string player_lines_ = "PlayerA : 1\r\n; the player's note\r\n";
  stdfs::path pbz_ = home_ / "Games" / "PBZ";
  stdfs::path pbz_other_ = home_ / "Games" / "PBZ Other";
  std::map<std::string, std::string> originals_pbz_;
  std::string receipt_;
};

// The preparation puts back what the installs changed in the game folders
// as the game's own installer left it: the restored originals, the
// player's mod list and the game's own files keep the modes the umask gave
// them, whether the steps run in the preparation itself or in the program
// started with its switch, while what the run writes in the program's own
// folders stays the player's alone.
TEST_F(UninstallRuntimeHome, TheRestoredGameFilesKeepTheGamesModesOnEitherRoad) {
  enum class Road { preparation, program };
  for (const mode_t mask : {mode_t{022}, mode_t{002}}) {
    for (const Road road : {Road::preparation, Road::program}) {
      // Writes the mask in octal by hand: 022 is 18, and both 18 / 8 and 18 % 8 give 2, so the
      // trace says umask 022.
      SCOPED_TRACE(std::string(road == Road::program ? "the program" : "the preparation") + ", umask 0" +
                   std::to_string(mask / 8) + std::to_string(mask % 8));
      // Set before SetUp(), because the game files get their modes when they are created there.
      // The child process inherits the mask.
      const testing::ScopedUmask umask(mask);
      stdfs::remove_all(dir_.path() / "home");
      SetUp();
      // 0666 without the bits of the mask: 0644 for 022 and 0664 for 002. With two masks, a fixed
      // mode written by the restore could not pass both times.
      const unsigned file = 0666u & ~static_cast<unsigned>(mask);
      const std::vector<stdfs::path> game_files = {lostark_ / "a.dat", lostark_ / "keep.dat", throne_ / "b.dat",
                                                   pbz_ / "Binaries" / "ue4ss" / "Mods" / "mods.txt"};
      // Checked before the run too, so that a later mismatch can be laid to the restore and not to
      // the way the files were laid out.
      for (const auto& path : game_files) ASSERT_EQ(testing::mode_bits_of(path), file) << path;
      // The program holds no test keys: the catalogue stored here would not
      // verify, so it goes, and the games are restored all the same.
      if (road == Road::program) stdfs::remove_all(local_ / "signed-content");
      const auto ended = road == Road::program
                             ? run_program({"--report", report().string(), "--restore-games"})
                             : run({"--restore-games"});
      ASSERT_TRUE(ended.exited);
      EXPECT_EQ(ended.code, 0) << read_bytes(program_errors()) << read_bytes(report());
      EXPECT_TRUE(games_original());
      EXPECT_EQ(read_bytes(pbz_ / "Binaries" / "ue4ss" / "Mods" / "mods.txt"), player_lines_);
      for (const auto& path : game_files) EXPECT_EQ(testing::mode_bits_of(path), file) << path;
      // The ledger the run saved again is the program's own.
      EXPECT_EQ(testing::mode_bits_of(ledger_path()), 0600u);
    }
  }
}

TEST_F(UninstallRuntimeHome, ARestoredRuntimeTakesTheProgramsModsWithIt) {
  const auto ended = run({"--restore-games"});
  ASSERT_TRUE(ended.exited);
  EXPECT_EQ(ended.code, 0) << read_bytes(report());
  const Item restored{"restore", "pbz-runtime:" + pbz_.string(), "success", "已按现有台账规则还原"};
  const auto listed = items();
  // Searched for instead of compared by position, since the two other games have items of their
  // own. Exactly one is expected although the runtime has several files in the ledger.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), restored), 1) << read_bytes(report());
  expect_runtime_and_mods_gone();
  EXPECT_TRUE(games_original());
}

// A run cut after the runtime was put back leaves the ledger without the
// runtime, so the install is no target of the next run: the note left
// before the restore makes that run remove the Mods all the same.
TEST_F(UninstallRuntimeHome, ARunCutBetweenTheRuntimeAndItsModsFinishesTheModsNextTime) {
  const auto cut = run({"--restore-games"}, std::string(crash_after_runtime_restore));
  ASSERT_TRUE(cut.exited);
  ASSERT_EQ(cut.code, platform::crash_exit_code) << "the run never reached the runtime restore";
  // Both entries are still in the state file, so the cut did fall between the restored runtime and
  // the removal of its Mods.
  EXPECT_EQ(state_installs().size(), 2u);  // the Mods are still there
  ASSERT_TRUE(stdfs::exists(pending_mod_removals_path(local_)));

  const auto again = run({"--restore-games"});
  ASSERT_TRUE(again.exited);
  EXPECT_EQ(again.code, 0) << read_bytes(report());
  const Item finished{"restore", "pbz-runtime:" + pbz_.string(), "success", "已按现有台账规则还原"};
  const auto listed = items();
  // The ledger no longer knows the runtime at this point, so this item can only come from the
  // note. It reads the same as after an uninterrupted run.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), finished), 1) << read_bytes(report());
  expect_runtime_and_mods_gone();

  const auto settled = tree_of(home_);
  // With the note withdrawn, a third run finds nothing for the runtime and leaves the home as it
  // is.
  const auto third = run({"--restore-games"});
  ASSERT_TRUE(third.exited);
  EXPECT_EQ(third.code, 0) << read_bytes(report());
  EXPECT_EQ(tree_of(home_), settled);
}

// Lets one tool fail at its uninstall and the other at its purge, and checks that each failure
// stops neither the other tool nor the games.
TEST_F(UninstallHome, FailuresStayWithTheirItem) {
  // birch-dps's uninstaller fails; its data is still purged; the games are
  // still restored; the exit code says something failed.
  auto hive = read_bytes(hive_path());
  // The 13 characters of "/key=BirchDps" make way for "/fail", so the stub ends with 3, the code
  // the item's reason shows, and leaves the entry in the hive.
  hive.replace(hive.find("/key=BirchDps"), 13, "/fail");
  write_bytes(hive_path(), hive);
  // A tool folder reached through a link is not purged.
  stdfs::rename(local_ / "tools" / "maple-map", dir_ / "elsewhere");
  stdfs::create_directory_symlink(dir_ / "elsewhere", local_ / "tools" / "maple-map");
  const auto ended = run({"--restore-games", "--uninstall-tools", "--purge-tool-data"});
  ASSERT_TRUE(ended.exited);
  EXPECT_EQ(ended.code, 1);
  const auto got = items();
  // Two restores, two uninstalls and two purges, with the tools in catalogue order inside each
  // group.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[2], (Item{"uninstall", "maple-map", "success", "工具已静默卸载"}));
  EXPECT_EQ(got[3], (Item{"uninstall", "birch-dps", "failed", "卸载程序退出失败: exit code: 3"}));
  EXPECT_EQ(got[4], (Item{"purge", "maple-map", "failed", "路径含链接，未修改"}));
  EXPECT_EQ(got[5], (Item{"purge", "birch-dps", "success", "仅删除Lanternhall管理的工具凭证与本机事实"}));
  EXPECT_TRUE(stdfs::exists(dir_ / "elsewhere" / "session.json"));
  EXPECT_TRUE(games_original());
  // The order follows the failures, not the catalogue: birch-dps failed at its uninstall, before
  // maple-map failed at its purge. A tool that was uninstalled is still named when its data could
  // not be removed.
  EXPECT_EQ(json::to_text(*report_value().as_object().find("failedTools")), R"(["BirchDps 工具","MapleMap 工具"])");
  const auto ini = read_bytes(ini_report_path(report()));
  // The INI holds counts of the failures but not their reasons, so the report rebuilt here can use
  // "x" for each reason and leave out the items that succeeded.
  EXPECT_EQ(ini, utf16le_with_bom(uninstall_report_ini([&] {
              UninstallPreparationReport r;
              r.ledger_ok = r.catalog_ok = true;
              r.games = {"命运方舟（装在 " + shortened_root(lostark_.string()) + "）",
                         "王权与自由（装在 " + shortened_root(throne_.string()) + "）"};
              r.tools = {"MapleMap 工具", "BirchDps 工具"};
              r.failed_tools = {"BirchDps 工具", "MapleMap 工具"};
              r.push_failed("uninstall", "birch-dps", "x");
              r.push_failed("purge", "maple-map", "x");
              return r;
            }())));
}

// A Path of Exile 2 install is put back only when it is a Steam client that
// Steam is not updating or verifying; one without Steam's word is left as
// it is, its item failed with the reset's own refusal, and the other games
// are restored all the same.
TEST_F(UninstallHome, APathOfExile2InstallSteamDoesNotVouchForIsLeftAsItIs) {
  const auto poe2 = home_ / "Games" / "Path of Exile 2";
  write_bytes(poe2 / "Bundles2" / "_.index.bin", "the game's index");
  {
    // The block ends the life of this ledger before the run, which has to read the saved file.
    // DamagedLedger::leave makes the load leave a damaged file alone.
    auto ledger = ledger::load_install_ledger(ledger_path(), ledger::DamagedLedger::leave);
    ASSERT_TRUE(ledger) << ledger.error();
    const auto target = poe2 / "Bundles2" / "new.bundle.bin";
    // The entry records a file of ours that has no original, so a restore that went ahead would
    // delete it and the tree below would differ.
    ASSERT_TRUE(ledger::replace_ledger_entry_for_install(ledger->entries, "poe2", poe2.string(), target,
                                                         ledger::fingerprint_bytes("ours"), std::nullopt,
                                                         ledger::MustExist::no));
    write_bytes(target, "ours");
    ledger::refresh_recorded_file_digest(*ledger, target);
    ASSERT_TRUE(ledger::save_install_ledger(ledger_path(), *ledger));
  }
  const auto before = tree_of(poe2);
  const auto ended = run({"--restore-games"});
  ASSERT_TRUE(ended.exited);
  EXPECT_EQ(ended.code, 1);
  // The folder must be the same as before, our file included: the refusal comes before the first
  // change and not halfway.
  EXPECT_EQ(tree_of(poe2), before) << "changed without the readiness checks";
  const auto got = items();
  // Looks for the fixed beginning only; what follows the colon tells the particular cause and is
  // not tested here.
  const auto refused = std::find_if(got.begin(), got.end(), [](const Item& i) {
    return i.action == "restore" && i.status == "failed" && i.reason.starts_with("官方客户端安装需要确认: ");
  });
  EXPECT_NE(refused, got.end()) << ::testing::PrintToString(got);
  EXPECT_TRUE(games_original());
}

// An uninstaller that started but cannot be waited for is told apart from
// one that could not be started.
TEST_F(UninstallHome, AnUninstallerThatCannotBeWaitedForIsToldSo) {
  const auto ended = run({"--uninstall-tools"}, {}, ChildReaping::by_the_system);
  ASSERT_TRUE(ended.exited);
  EXPECT_EQ(ended.code, 1);
  const auto got = items();
  ASSERT_GE(got.size(), 3u);
  // The first two items are the skipped restores, so index 2 is the first tool, maple-map.
  EXPECT_EQ(got[2].action, "uninstall");
  EXPECT_EQ(got[2].status, "failed");
  EXPECT_TRUE(got[2].reason.starts_with("无法等待卸载程序: ")) << got[2].reason;
}

TEST_F(UninstallHome, AnUninstallerThatLeavesItsEntryTimesOut) {
  auto hive = read_bytes(hive_path());
  // With "/keep" the stub ends with 0 but removes nothing. A good exit code is therefore not
  // enough: the preparation watches for the entry to disappear.
  hive.replace(hive.find("/key=MapleMap"), 13, "/keep");
  write_bytes(hive_path(), hive);
  const auto started = std::chrono::steady_clock::now();
  const auto ended = run({"--uninstall-tools"});
  // The run has to use up its full time limit; ending earlier would mean that it gave up on a tool
  // that might still be removing its entry.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);
  ASSERT_TRUE(ended.exited);
  EXPECT_EQ(ended.code, 1);
  EXPECT_EQ(items()[2], (Item{"uninstall", "maple-map", "failed", "等待工具移除卸载项超时"}));
}

TEST_F(UninstallHome, TheProgramRunsThePreparationFromItsOwnCommandLine) {
  // The program itself, as the package's removal script starts it: it
  // holds no test keys, so the tools catalogue stored here does not verify
  // and the games are still restored.
  stdfs::remove_all(local_ / "signed-content");
  const int code = run_program({"--report", report().string(), "--restore-games"}).code;
  EXPECT_EQ(code, 0) << read_bytes(program_errors()) << read_bytes(report());
  EXPECT_TRUE(games_original());
  const auto got = items();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], (Item{"restore", "lostark:" + lostark_.string(), "success", "已按现有台账规则还原"}));
  EXPECT_EQ(got[1], (Item{"restore", "throneAndLiberty:" + throne_.string(), "success", "已按现有台账规则还原"}));
  // Without the mode's report path nothing runs.
  const auto refused = run_program({"--report", "relative.json"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(read_bytes(program_errors()).find("需要卸载模式及报告文件的完整路径\n"), std::string::npos)
      << read_bytes(program_errors());

  // Run as the superuser from a folder every user may write, it does
  // nothing at all.
  if (!platform::running_as_superuser()) return;
  const auto open = dir_ / "open";
  stdfs::create_directories(open);
  stdfs::permissions(open, stdfs::perms::all);
  std::error_code linked;
  // A hard link gives the same program a second path inside the open folder without copying it. It
  // works only within one file system, hence the separate error code and its message.
  stdfs::create_hard_link(RIDOD_PROGRAM, open / "ridod_tidewell", linked);
  ASSERT_FALSE(linked) << linked.message();
  // The report of the first start has to go, so that its absence at the end proves that the
  // refused run wrote none.
  stdfs::remove(report());
  const auto unsafe = run_program({"--report", report().string(), "--restore-games"}, open / "ridod_tidewell");
  stdfs::remove(open / "ridod_tidewell");
  // The refusal names the folder and not the program in it, because the folder is what others may
  // change.
  EXPECT_EQ(unsafe.code, 1);
  EXPECT_NE(read_bytes(program_errors()).find(std::string(changeable_location_prefix) + open.string()),
            std::string::npos)
      << read_bytes(program_errors());
  EXPECT_FALSE(stdfs::exists(report()));
}

// Run as the superuser, the preparation starts only from a location that
// no other user can change.
TEST(UninstallLocation, AFolderAnotherUserCanWriteIsNamed) {
  using platform::LocationWriter;
  // The chain runs from the program up to the root. After the path come the ownership by the
  // superuser, the right of others to write, and the sticky bit; this chain is the one in which
  // nothing is named.
  const std::vector<LocationWriter> safe = {{"/usr/lib/x/prog", true, false, false}, {"/usr/lib/x", true, false, false},
                                            {"/usr", true, false, false}, {"/", true, false, false}};
  EXPECT_FALSE(platform::first_location_others_can_change(safe));
  auto open_folder = safe;
  // Index 2 is /usr. An open folder high up is enough, since whoever can write there can replace
  // what lies below it.
  open_folder[2].others_may_write = true;
  EXPECT_EQ(platform::first_location_others_can_change(open_folder), stdfs::path("/usr"));
  auto user_owned = safe;
  // A file's owner can change it whatever its other rights say, so the program itself is named.
  user_owned[0].owned_by_superuser = false;
  EXPECT_EQ(platform::first_location_others_can_change(user_owned), stdfs::path("/usr/lib/x/prog"));
  // A sticky folder everyone may write (as /tmp) keeps the superuser's
  // entry in it; a plain one, or a sticky one above another user's entry,
  // does not.
  auto sticky = safe;
  sticky[2].others_may_write = true;
  sticky[2].sticky = true;
  EXPECT_FALSE(platform::first_location_others_can_change(sticky));
  auto sticky_above_user = sticky;
  sticky_above_user[1].owned_by_superuser = false;
  // The sticky bit lets only the owner of an entry rename or remove it. Here the entry below
  // belongs to another user, so that entry is named and not the sticky folder.
  EXPECT_EQ(platform::first_location_others_can_change(sticky_above_user), stdfs::path("/usr/lib/x"));
  auto sticky_file = safe;
  // The sticky bit protects the entries of a folder. On the program file it does not keep others
  // from writing, so the file is named.
  sticky_file[0].others_may_write = true;
  sticky_file[0].sticky = true;
  EXPECT_EQ(platform::first_location_others_can_change(sticky_file), stdfs::path("/usr/lib/x/prog"));

  // Real folders: a program in a folder everyone may write.
  testing::TempDir dir;
  const auto open = dir / "open";
  stdfs::create_directories(open / "bin");
  write_bytes(open / "bin" / "prog", "x");
  stdfs::permissions(open, stdfs::perms::all);
  auto chain = platform::location_writers(open / "bin" / "prog");
  ASSERT_TRUE(chain);
  ASSERT_GE(chain->size(), 3u);
  EXPECT_EQ((*chain)[0].path, open / "bin" / "prog");
  // The chain starts with prog, then bin, then the folder opened above, so index 2 is the open
  // one.
  EXPECT_TRUE((*chain)[2].others_may_write);
  EXPECT_EQ(chain->back().path, stdfs::path("/"));
  // As an ordinary user the test owns prog itself, and the search would already stop at index 0.
  if (platform::running_as_superuser()) {
    EXPECT_EQ(platform::first_location_others_can_change(*chain), open);
  }
}

// ---- the command line and the report's form ----

// The release of a tool's link hand-off logs its failures and nothing
// else: the reserved id its three lines in order, an invalid id one, a
// tool without any link nothing. No file is made.
TEST(DetachToolAccountLink, EachIdLogsItsOwnLinesOnly) {
  ridod::testing::TempDir dir;
  struct Case {
    std::string id;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"_lanternhall",
       {"[account-link] result=reservedToolId", "[account-link] result=reservedToolId", "[account-link] result=detachFailed"}},
      {"Bad_Id", {"[account-link] result=detachFailed"}},
      {"trellan-map", {}},
  };
  for (const Case& c : cases) {
    // A new log for each id, so that the lines of the one before are not counted again.
    auto& log = ridod::testing::fresh_log();
    detach_tool_account_link(dir.path(), c.id, nullptr);
    std::vector<std::string> lines;
    std::istringstream tail(log.tail());
    for (std::string line; std::getline(tail, line);) {
      // Drops what precedes the tag in a log line and skips lines without it, leaving texts that
      // can be compared exactly.
      const auto at = line.find("[account-link]");
      if (at != std::string::npos) lines.push_back(line.substr(at));
    }
    EXPECT_EQ(lines, c.lines) << c.id;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(UninstallArguments, RefusalsAndOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // empty: accepted
    // The four options stand in the order restore, uninstall, purge, clear the link, so the second
    // case, with the first and the third, reads true, false, true, false.
    UninstallOptions options;
  };
  // The cases also fix which refusal wins: a repeated option is named even when the report path is
  // missing too. The word after --report is taken as its path whatever it looks like, so
  // "--restore-games" there is refused as no full path. Options are matched by exact case.
  const std::vector<Case> cases = {
      {{"--ridod-uninstall-prep", "--report", "/r.json"}, "", {}},
      {{"--ridod-uninstall-prep", "--report", "/r.json", "--restore-games", "--purge-tool-data"},
       "",
       {true, false, true, false}},
      {{"--ridod-uninstall-prep", "--restore-games", "--restore-games"}, "重复的卸载参数", {}},
      {{"--report", "/a", "--report", "/b", "--ridod-uninstall-prep"}, "重复的卸载参数", {}},
      {{"--ridod-uninstall-prep", "--report"}, "缺少报告路径", {}},
      {{"--ridod-uninstall-prep", "--report", "r.json"}, "需要卸载模式及报告文件的完整路径", {}},
      {{"--ridod-uninstall-prep", "--report", "--restore-games"}, "需要卸载模式及报告文件的完整路径", {}},
      {{"--report", "/r.json"}, "需要卸载模式及报告文件的完整路径", {}},
      {{"--ridod-uninstall-prep", "--report", "/r.json", "--Restore-Games"}, "未知的卸载参数，未执行任何操作", {}},
      {{"--ridod-uninstall-prep", "--report", "/r.json", "\xff"}, "未知的卸载参数，未执行任何操作", {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_uninstall_arguments(c.args);
    if (c.refusal.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->options, c.options);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), c.refusal);
    }
  }
}

// Compares both forms letter by letter, because the readers of these files depend on names, order
// and line breaks. The JSON keeps the texts in full, while the INI flattens and shortens them.
TEST(UninstallReport, ExactJsonAndIniForms) {
  UninstallPreparationReport r;
  r.ledger_ok = true;
  r.games = {"流放之路（装在 C:\\Games\\PoE）"};
  // A line break inside a name is escaped in the JSON. In the INI it becomes two spaces, as it
  // would otherwise start a new line there.
  r.tools = {"Maple\r\nMap"};
  ledger::RestoreResultView restored;
  restored.restored = 2;
  restored.needs_repair = 6;
  // Six names for a list of which the INI shows five: needs_repair is 6 and needs_repair_more is
  // 1. The fifth is long enough to be cut.
  restored.needs_repair_files = {"a", "b", "c", "d", std::string(100, 'x'), "f"};
  r.items.push_back({"restore", "poe1:C:\\Games\\PoE", "已按现有台账规则还原", restored, ItemStatus::success});
  // A failure of the catalogue counts among the tool failures of the INI, yet failed_tools stays
  // empty, because no particular tool is concerned.
  r.push_failed("catalog", "tools", "路径必须是完整路径");
  EXPECT_EQ(uninstall_report_json(r), R"({
  "schema": 1,
  "ledgerOk": true,
  "catalogOk": false,
  "games": [
    "流放之路（装在 C:\\Games\\PoE）"
  ],
  "tools": [
    "Maple\r\nMap"
  ],
  "failedTools": [],
  "items": [
    {
      "action": "restore",
      "target": "poe1:C:\\Games\\PoE",
      "status": "success",
      "reason": "已按现有台账规则还原",
      "restore": {
        "restored": 2,
        "removed": 0,
        "kept": 0,
        "stale": 0,
        "needsRepair": 6,
        "needsRepairFiles": [
          "a",
          "b",
          "c",
          "d",
          "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
          "f"
        ]
      }
    },
    {
      "action": "catalog",
      "target": "tools",
      "status": "failed",
      "reason": "路径必须是完整路径"
    }
  ]
})");
  // Five characters of label, 74 of the name and the ellipsis make 80, the length a shown line is
  // cut to. The JSON has all 100.
  const std::string long_line = "流放之路：" + std::string(74, 'x') + "…";
  EXPECT_EQ(uninstall_report_ini(r),
            "[prep]\r\nschema=1\r\nledger_ok=true\r\ncatalog_ok=false\r\ngame_count=1\r\ntool_count=1\r\n"
            "games=流放之路（装在 C:\\Games\\PoE）\r\ntools=Maple  Map\r\nfailures=1\r\nrestore_failures=0\r\n"
            "tool_failures=1\r\nfailed_tools=\r\nneeds_repair=6\r\nneeds_repair_more=1\r\n"
            "needs_repair_file_0=流放之路：a\r\nneeds_repair_file_1=流放之路：b\r\nneeds_repair_file_2=流放之路：c\r\n"
            "needs_repair_file_3=流放之路：d\r\nneeds_repair_file_4=" +
                long_line + "\r\n");
  // The mark FF FE, then 61 00 for a, 41 6D for the Chinese character and the pair D83D DE00 for
  // the emoji, each low byte first: 2 + 2 + 2 + 4 = 10 bytes. The length is passed because the
  // text contains zero bytes, and the literal is split so that the a is not read as part of \xFE.
  EXPECT_EQ(utf16le_with_bom("a流😀"), std::string("\xFF\xFE" "a\0\x41\x6D\x3D\xD8\x00\xDE", 10));
  // The ending is added to the report's full name and does not replace .json, so both files can
  // stand side by side.
  EXPECT_EQ(ini_report_path("/r/prep.json"), stdfs::path("/r/prep.json.ini"));
}

TEST(UninstallReport, NamesShown) {
  EXPECT_EQ(game_display_name("pbz-runtime"), "影之刃零");
  EXPECT_EQ(game_display_name("aion2-voice"), "永恒之塔2");
  // An id without a name of its own is shown as it is. The ids of a runtime and of a voice pack
  // above lead to the name of their game.
  EXPECT_EQ(game_display_name("gta6"), "gta6");
  EXPECT_EQ(games_list_label("poe1", "\\\\?\\C:\\Games\\PoE", std::nullopt), "流放之路（装在 C:\\Games\\PoE）");
  // When an edition is given it takes the place of the folder in the label.
  EXPECT_EQ(games_list_label("lostark", "/x", std::string("美服")), "命运方舟 · 美服");
  // The long form of a network path gets its two leading backslashes back; cutting off the prefix
  // alone would leave UNC\srv\share.
  EXPECT_EQ(shortened_root("\\\\?\\UNC\\srv\\share"), "\\\\srv\\share");
  const std::string long_root = std::string(30, 'a') + std::string(30, 'b');
  // From 60 characters the first 23 and the last 24 remain around the ellipsis, 48 in all, so both
  // the drive and the innermost folder stay visible.
  EXPECT_EQ(shortened_root(long_root), std::string(23, 'a') + "…" + std::string(24, 'b'));
}

// Tests the choice between the two registered commands, the arguments added to them, and the
// refusals that must come before anything is started.
TEST(SilentUninstall, ArgumentsOfTheRegisteredCommands) {
  struct Case {
    std::string quiet, plain;
    bool purge;
    std::vector<std::string> args;  // empty: refused with `refusal`
    std::string refusal;
  };
  // The quiet command wins when there is one, and even an unreadable quiet command is refused and
  // not replaced by the plain one. /S is added to a plain command, and neither it nor the purge
  // argument is added again when present in another case. MsiExec gets no purge argument. The
  // explicit length of 13 keeps the zero byte inside its text.
  const std::vector<Case> cases = {
      {"", "C:\\T\\uninstall.exe", false, {"C:\\T\\uninstall.exe", "/S"}, ""},
      {"", "C:\\T\\uninstall.exe", true, {"C:\\T\\uninstall.exe", "/S", "/RIDOD_PURGE=1"}, ""},
      {"\"C:\\Program Files\\T\\un.EXE\" /quiet", "x", false, {"C:\\Program Files\\T\\un.EXE", "/quiet"}, ""},
      {"", "C:\\T\\uninstall.exe /s /ridod_purge=1", true, {"C:\\T\\uninstall.exe", "/s", "/ridod_purge=1"}, ""},
      {"C:\\Windows\\System32\\MsiExec.exe /x{1}", "", true, {"C:\\Windows\\System32\\MsiExec.exe", "/x{1}"}, ""},
      {"", "uninstall.exe", false, {}, "卸载程序须提供明确的完整 exe 路径"},
      {"", "C:\\T\\uninstall.bat", false, {}, "卸载程序须提供明确的完整 exe 路径"},
      {"  ", " \t", false, {}, "未登记卸载命令"},
      {std::string("C:\\T\\u.exe\0x", 13), "", false, {}, "卸载命令包含无效字符"},
      {"", "C:\\T\\u\xff.exe /S", false, {}, "无法解析卸载命令"},
      {"\"C:\\T\\un.exe\" /x\xc3", "C:\\T\\uninstall.exe", false, {}, "无法解析卸载命令"},
  };
  for (const auto& c : cases) {
    auto got = silent_uninstall_arguments(c.quiet, c.plain, c.purge);
    // No arguments means a refusal is expected, so an accepted case must list at least its
    // program.
    if (c.args.empty()) {
      ASSERT_FALSE(got) << c.plain;
      EXPECT_EQ(got.error(), c.refusal);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.args);
    }
  }
}

#ifdef WINE_STUB
// Builds one shell line with the variables in front. The two paths stand between single quotes, so
// they may not contain one themselves. Input and output are cut off, and the shell's status is
// returned.
int run_wine_command(const stdfs::path& home, const stdfs::path& prefix, const std::string& command) {
  const std::string line = "HOME='" + home.string() + "' WINEPREFIX='" + prefix.string() +
                           "' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' " + command +
                           " </dev/null >/dev/null 2>&1";
  return std::system(line.c_str());
}

// A Windows tool whose uninstaller, run through Wine, deletes its own entry
// from the prefix's hive; the run waits until the entry is gone. The prefix
// is ready; `beside` is what else runs in it. The uninstaller is told its
// entry on its command line (`told_its_entry`), or finds its folder and
// its log by its own path as the common installer makers' do
// (`finds_its_own_place`, which removes the tool's files too).
enum class WineNeighbour : std::uint8_t { none, windowed_program };
enum class OakUninstaller : std::uint8_t { told_its_entry, finds_its_own_place };

class WindowsToolUninstall : public UninstallHome {
protected:
  void uninstall_oak_through_wine(WineNeighbour beside, OakUninstaller uninstaller = OakUninstaller::told_its_entry);
};

void WindowsToolUninstall::uninstall_oak_through_wine(WineNeighbour beside, OakUninstaller uninstaller) {
  // SetUp() made a bare prefix with a header and one link, which Wine could not use as it stands;
  // the ready copy takes its place.
  stdfs::remove_all(prefix_);
  // A private copy of the run's ready prefix, its user folders in this
  // test's home.
  const std::string failed = testing::copy_ready_wine_prefix(home_, prefix_);
  ASSERT_TRUE(failed.empty()) << failed;
  const auto folder = prefix_ / "drive_c" / "Tools" / "Oak";
  stdfs::create_directories(folder);
  write_bytes(folder / "oak.exe", "MZ the tool");
  std::string command;
  // The two kinds differ in how they learn what to remove: the first is given the entry's name in
  // its command, the second reads it from the file beside it. The command text already carries the
  // hive's quotes and escapes, so it is written below without escaped().
  if (uninstaller == OakUninstaller::told_its_entry) {
    stdfs::copy_file(WINE_STUB, folder / "uninstall.exe");
    command = "\"\\\"C:\\\\Tools\\\\Oak\\\\uninstall.exe\\\" /key=OakMeter\"";
  } else {
    stdfs::copy_file(SELF_LOCATING_UNINSTALLER, folder / "unins000.exe");
    // Names the entry and the tool's file. The uninstaller can find this only through its own
    // folder, so a start from another place would remove nothing.
    write_bytes(folder / "unins000.dat", "key=OakMeter\nfile=oak.exe\n");
    command = "\"\\\"C:\\\\Tools\\\\Oak\\\\unins000.exe\\\"\"";
  }
  {
    // Appended to the hive of the prefix, the one Wine itself works on, unlike the native tools'
    // entries. The block closes the file, so its bytes are written before anything of Wine starts.
    std::ofstream hive(prefix_ / "user.reg", std::ios::binary | std::ios::app);
    hive << hive_section("OakMeter", "\"DisplayName\"=\"Oak Meter\"\n\"InstallLocation\"=\"C:\\\\Tools\\\\Oak\"\n"
                                     "\"UninstallString\"=" + command + "\n");
  }
  // Started once the entry is in the hive: the prefix's server reads the
  // hive when it starts.
  std::optional<testing::WindowedWineProgram> windowed;
  if (beside == WineNeighbour::windowed_program) {
    windowed.emplace(home_, prefix_);
    ASSERT_TRUE(windowed->failure().empty()) << windowed->failure();
  }
  // The sequence is 4, above the 3 that SetUp() had accepted, so this catalogue takes the place of
  // the earlier one. That is why maple-map and birch-dps are missing from the expected items.
  const std::string catalogue = R"({"schema": 1, "seq": 4, "tools": [
      {"id": "oak-meter", "game": "lostark", "name": "Oak", "contract": {"min": 1, "max": 1},
       "install": {"uninstallKey": "OakMeter", "exe": "oak.exe"}}]})";
  ASSERT_TRUE(signed_sources::accept_signed_document(
      signed_sources::tools_source(local_), signed_sources::CacheLayout::v2,
      signed_sources::Signed{catalogue, second_.sign(catalogue, "t")}, signed_sources::tools_manifest_verifier({})));
  write_bytes(local_ / "tools" / "oak-meter" / "session.json", "{}");
  // The recording program runs under Wine, so it needs the path in its drive Z: form. The variable
  // reaches it through the environment that the run inherits.
  testing::ScopedEnv record("RIDOD_STUB_RECORD", (z_path(dir_ / "oak-args.txt")).c_str());
  const auto ended = run({"--uninstall-tools", "--purge-tool-data"});
  if (windowed) {
    // Asked before the test itself closes the program, so an ended one means that the run, or its
    // uninstaller, took it down.
    EXPECT_TRUE(windowed->is_running()) << "the windowed program ended during the run";
  }
  // The open program and the prefix's server are stopped before the assertions that may leave the
  // function, so a failed run leaves no Wine process behind. The hive file is read only after
  // that.
  windowed.reset();
  (void)run_wine_command(home_, prefix_, "wineserver -k");
  ASSERT_TRUE(ended.exited);
  EXPECT_EQ(ended.code, 0) << read_bytes(report());
  EXPECT_EQ(items(), (std::vector<Item>{{"restore", "lostark:" + lostark_.string(), "skipped", "未选择还原游戏"},
                                        {"restore", "throneAndLiberty:" + throne_.string(), "skipped", "未选择还原游戏"},
                                        {"uninstall", "oak-meter", "success", "工具已静默卸载"},
                                        {"purge", "oak-meter", "success", "仅删除Lanternhall管理的工具凭证与本机事实"}}));
  if (uninstaller == OakUninstaller::told_its_entry) {
    // The command was registered as a plain one, so /S follows its own argument, and the purge
    // argument comes last.
    EXPECT_EQ(read_bytes(dir_ / "oak-args.txt"), "/key=OakMeter\n/S\n/RIDOD_PURGE=1\n");
  } else {
    // It saw itself where the entry names it, in its own folder, and
    // removed the tool's files with its entry.
    EXPECT_EQ(read_bytes(folder / "uninstall-record.txt"),
              "module=C:\\Tools\\Oak\\unins000.exe\ncwd=C:\\Tools\\Oak\n/S\n/RIDOD_PURGE=1\n");
    EXPECT_FALSE(stdfs::exists(folder / "oak.exe"));
    EXPECT_FALSE(stdfs::exists(folder / "unins000.dat"));
  }
  // Looks in the file of the prefix's hive; the success in the report alone would only show what
  // the run believed.
  EXPECT_EQ(read_bytes(prefix_ / "user.reg").find("Uninstall\\\\OakMeter]"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(local_ / "tools" / "oak-meter"));
}

TEST_F(WindowsToolUninstall, AWindowsToolIsUninstalledThroughWine) {
  uninstall_oak_through_wine(WineNeighbour::none);
}

// A game or another tool left open in the prefix: the uninstaller still
// starts and the tool is gone at the first run.
TEST_F(WindowsToolUninstall, AWindowsToolIsUninstalledBesideAWindowedWineProgram) {
  uninstall_oak_through_wine(WineNeighbour::windowed_program);
}

// An uninstaller that finds its folder and its log by its own path is
// started from its own place, its folder the working folder, and the tool
// is gone, files and entry, beside the open program.
TEST_F(WindowsToolUninstall, AnUninstallerThatFindsItsOwnPlaceRemovesTheToolsFiles) {
  uninstall_oak_through_wine(WineNeighbour::windowed_program, OakUninstaller::finds_its_own_place);
}
#endif

}  // namespace
}  // namespace ridod::uninstall_prep
