/*
 * Runs the folder search through its entry points and checks the folders, flags, errors, progress
 * events and JSON text that come out. The scan tests take a ScanMachineFixture, which supplies
 * game folders, drives and a registry, then build a target and start a scan under an id. The scan
 * registers itself under that id and a worker does the walking; the worker can outlive the answer,
 * which is why wait_for_idle stands between many runs. Callbacks in the environment, often with a
 * gate, place a cancel, a running game or a second scan at a chosen moment of the walk.
 */
#include "commands/game_folder/folder_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "commands/game_folder/block_folder_discovery.hpp"
#include "commands/game_folder/scan_checks.hpp"
#include "core/json/json.hpp"
#include "core/json/writer.hpp"
#include "scan_fixture.hpp"

namespace ridod::game_folder {
namespace {

using testing::ScanMachineFixture;

// The set drops order and duplicates, so comparisons through it say which folders were found, not
// in what order or how often. Tests that care about those look at the folders list itself.
std::set<std::string> found_directories(const FolderScanResult& result) {
  std::set<std::string> out;
  for (const auto& f : result.folders) out.insert(f.directory);
  return out;
}

// An answer does not mean the worker has ended, so this polls the registry up to 400 times at 10
// ms, about four seconds, and returns false if a scan is still registered then.
bool wait_for_idle(const FolderScanRegistry& registry) {
  for (int i = 0; i < 400; ++i) {
    if (!registry.has_active_scan()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The table pins both ends of the length, with 64 characters accepted and 65 or none refused.
// Letters of both cases, digits and the hyphen pass; the underscore, space, slash and a letter
// outside ASCII do not.
TEST(FolderScanIds, LengthAndCharacters) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"scan-1", true},          {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
      {"", false},               {"scan_1", false},            {"scan 1", false},
      {"ABC-xyz-09", true},      {"ä", false},                 {"a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_scan_id(c.id), c.valid) << c.id;
}

// listing_may_match looks only at the names in a folder's listing, before any marker is probed. A
// false answer rules the folder out, so it must be certain; a true answer only means that the
// markers still have to be checked.
TEST(FolderScanListing, ListingRulesOutOnlyGroupsWithAnUnlistedFirstComponent) {
  using content_rules::MarkerKind;
  ScanTarget target;
  ScanRule legacy;
  legacy.version_id = "pc";
  // Groups are alternatives, and within a group every marker is needed. Only the first component
  // of a marker path can be seen in a listing, with either slash as separator: the first group
  // asks for "game.exe" and "data", the second for "bin". A listing of "game.exe" alone fails the
  // first group for want of "data", while "bin" alone satisfies the second.
  legacy.any_of = {{{"game.exe", MarkerKind::file}, {"data\\core.rpf", MarkerKind::file}},
                   {{"bin/launcher.exe", MarkerKind::file}}};
  legacy.exclude = {{"excluded.txt", MarkerKind::file}};
  // A rule with no groups offers no alternative to satisfy, so it adds no match, not even for the
  // empty listing in the table. The rule "bare" at the end of the test is different: it has one
  // group, and that group is empty.
  ScanRule no_groups;
  no_groups.version_id = "empty";
  ScanRule other;
  other.version_id = "other";
  other.any_of = {{{"only-other.exe", MarkerKind::file}}};
  target.rules = {legacy, no_groups};
  target.other_rules = {other};  // remembered folders only: never offered by a walk
  struct Row {
    std::vector<std::string> listed;
    bool may_match;
  };
  const Row rows[] = {
      {{"game.exe", "data"}, true},
      {{"game.exe"}, false},
      {{"data"}, false},
      {{"bin"}, true},
      {{"Bin", "GAME.EXE", "Data"}, false},  // names compare byte for byte
      {{"excluded.txt"}, false},
      {{"only-other.exe"}, false},
      {{}, false},
      {{"game.exe", "data", "excluded.txt"}, true},  // the probes still judge the exclusion
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.listed));
    const auto listed = [&row](std::string_view name) {
      return std::find(row.listed.begin(), row.listed.end(), name) != row.listed.end();
    };
    EXPECT_EQ(listing_may_match(target, listed), row.may_match);
  }
  // A group without markers is present in any folder.
  ScanTarget bare;
  // The inner braces make one group holding no markers. The lookup denies every name, so the true
  // result can only come from that group having nothing left to ask for.
  bare.rules = {ScanRule{"bare", {{}}, {}}};
  EXPECT_TRUE(listing_may_match(bare, [](std::string_view) { return false; }));
}

// The quick search is expected to find two games and the deep search one more. The whole set is
// compared, so a decoy that was accepted would fail the test just as a missed game would.
TEST(FolderScan, QuickAndDeepFindTheGamesAndPassTheDecoys) {
  ScanMachineFixture machine;
  struct Case {
    SearchDepth depth;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {SearchDepth::quick, {machine.known_game().string(), machine.quick_game().string()}},
      {SearchDepth::deep,
       {machine.known_game().string(), machine.quick_game().string(), machine.deep_game().string()}},
  };
  for (const auto& c : cases) {
    ScanOptions options;
    options.depth = c.depth;
    auto answer = run_folder_scan(build_legacy_scan_target(std::nullopt), "walk", options, machine.environment());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(found_directories(*answer), c.expected);
    EXPECT_FALSE(answer->timed_out);
    for (const auto& f : answer->folders) {
      EXPECT_EQ(f.version_id, "pc");
      EXPECT_FALSE(f.confirm);
    }
    // The known folders are walked before the drives.
    ASSERT_FALSE(answer->folders.empty());
    EXPECT_EQ(answer->folders.front().directory, machine.known_game().string());
    // Both depths use the same registry and the same id, so the first scan has to be gone before
    // the loop starts the next.
    EXPECT_TRUE(wait_for_idle(machine.registry));
  }
}

// The same folders are searched with the disks walked one after another and then in parallel. The
// order of a parallel walk is not fixed, so the finds are compared as sets; the separate count of
// three catches a folder listed twice, which a set would hide.
TEST(FolderScan, ParallelDisksFindWhatTheSequentialWalkFinds) {
  ScanMachineFixture machine;
  ScanOptions options;
  options.depth = SearchDepth::deep;
  auto sequential = run_folder_scan(build_legacy_scan_target(std::nullopt), "seq", options, machine.environment(false));
  ASSERT_TRUE(sequential);
  auto parallel = run_folder_scan(build_legacy_scan_target(std::nullopt), "par", options, machine.environment(true));
  ASSERT_TRUE(parallel);
  EXPECT_EQ(found_directories(*sequential), found_directories(*parallel));
  EXPECT_EQ(parallel->folders.size(), 3u);
}

TEST(FolderScan, RememberedFoldersComeFirstAndAreJudged) {
  ScanMachineFixture machine;
  // A version "pc" searched for, a version "old" only known.
  ScanTarget target = build_legacy_scan_target(std::nullopt);
  // A rule in other_rules is known but not searched for. Without it the folder holding old.exe
  // would look like a folder with no game at all, and the difference between the two kinds of
  // rejection could not be tested.
  target.other_rules.push_back(ScanRule{"old", {{ScanMarker{"old.exe", content_rules::MarkerKind::file}}}, {}});
  const auto remembered_game = machine.root() / "elsewhere" / "GTA6";
  testing::plant_legacy_game(remembered_game);
  const auto other_version = machine.root() / "elsewhere" / "Old";
  ridod::testing::write_bytes(other_version / "old.exe", "MZ");
  const auto nothing_there = machine.root() / "elsewhere";
  // The optional has three outcomes. None means the folder is accepted; true means the path is
  // unusable or the folder matches no known version; false means the folder is a real game folder,
  // but of a version other than the one searched for.
  struct Case {
    std::string text;
    std::optional<bool> rejected_invalid;  // none: accepted
  };
  const Case cases[] = {
      {remembered_game.string(), std::nullopt},
      {remembered_game.string() + "/", std::nullopt},  // the same folder again: handled once
      {(machine.root() / "gone").string(), true},
      {"relative/GTA6", true},
      {"/x/\"quoted\"", true},
      {other_version.string(), false},
      {nothing_there.string(), true},
  };
  ScanOptions options;
  for (const auto& c : cases) options.remembered_directories.push_back(c.text);
  auto answer = run_folder_scan(target, "remembered", options, machine.environment());
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_FALSE(answer->folders.empty());
  EXPECT_EQ(answer->folders.front().directory, remembered_game.string());
  // The count goes by prefix because the same folder is given a second time with a slash at its
  // end. Comparing for equality would overlook a second entry that kept the slash.
  EXPECT_EQ(std::count_if(answer->folders.begin(), answer->folders.end(),
                          [&](const DirectoryChoiceView& f) { return f.directory.starts_with(remembered_game.string()); }),
            1);
  // The expected rejections are built in input order with the text as it was given, since the
  // answer is compared entry by entry. The size is asserted first so that the loop cannot index
  // past the end of the shorter list.
  std::vector<InvalidDirectoryView> expected_rejected;
  for (const auto& c : cases) {
    if (c.rejected_invalid) expected_rejected.push_back(InvalidDirectoryView{c.text, *c.rejected_invalid});
  }
  ASSERT_EQ(answer->rejected_remembered.size(), expected_rejected.size());
  for (std::size_t i = 0; i < expected_rejected.size(); ++i) {
    EXPECT_EQ(answer->rejected_remembered[i].directory, expected_rejected[i].directory);
    EXPECT_EQ(answer->rejected_remembered[i].invalid, expected_rejected[i].invalid) << expected_rejected[i].directory;
  }
}

// The folder passed to build_legacy_scan_target holds one subfolder per tool, each with a
// launch-library.json. The launcher's game_confirmation_required comes back as confirm on the
// folder found; the doctor's entry names a missing folder and adds nothing to the answer.
TEST(FolderScan, ToolLaunchLibrariesAreReadBeforeTheWalk) {
  struct Case {
    bool with_options;
    std::vector<std::pair<std::string, bool>> expected;  // directory, confirm
  };
  ScanMachineFixture machine;
  const auto tools = machine.root() / "tools";
  // The launcher names the game on D (to be confirmed); the doctor names a
  // folder that does not exist.
  ridod::testing::write_bytes(tools / "tools.ridod.trellan-launcher" / "launch-library.json",
                              R"({"game":")" + machine.quick_game().string() + R"(","game_confirmation_required":true})");
  ridod::testing::write_bytes(tools / "tools.ridod.trellan-doctor" / "launch-library.json",
                              R"({"game":")" + (machine.root() / "gone").string() + R"("})");
  const Case cases[] = {
      // Without options a folder accepted from a library ends the worker.
      {false, {{machine.quick_game().string(), true}}},
      // With options the walk goes on; the folder it finds again is listed once.
      {true, {{machine.quick_game().string(), true}, {machine.known_game().string(), false}}},
  };
  for (const auto& c : cases) {
    std::optional<ScanOptions> options;
    if (c.with_options) options = ScanOptions{};
    auto answer = run_folder_scan(build_legacy_scan_target(tools), "tools", options, machine.environment());
    ASSERT_TRUE(answer) << answer.error();
    // Pairs in a vector keep the order, unlike found_directories. The library's folder has to come
    // before the known folder and keep its confirm flag, even though the walk meets the same
    // folder again without one.
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& f : answer->folders) got.emplace_back(f.directory, f.confirm);
    EXPECT_EQ(got, c.expected);
    EXPECT_TRUE(wait_for_idle(machine.registry));
  }
}

// A cancel for an id that has no scan yet is kept in the registry until a scan with that id is
// started. This test covers what such a scan answers, how many pending ids are kept and what
// happens to ids that are not valid.
TEST(FolderScan, CancelBeforeStartAndPendingLimit) {
  ScanMachineFixture machine;
  const auto target = build_legacy_scan_target(std::nullopt);
  // Without options a cancelled id is an error, with options an empty
  // answer that timed out; no worker runs either way.
  cancel_folder_scan("early", machine.registry);
  auto plain = run_folder_scan(target, "early", std::nullopt, machine.environment());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), scan_cancelled);
  // Cancelled again so that the run with options finds a pending cancel whether or not the run
  // above used up the first one.
  cancel_folder_scan("early", machine.registry);
  auto with_options = run_folder_scan(target, "early", ScanOptions{}, machine.environment());
  ASSERT_TRUE(with_options);
  EXPECT_TRUE(with_options->timed_out);
  EXPECT_TRUE(with_options->folders.empty());
  // Thirty-three pending ids push out the first; malformed ids are ignored.
  for (int i = 0; i < 33; ++i) cancel_folder_scan("pending-" + std::to_string(i), machine.registry);
  cancel_folder_scan("bad_id", machine.registry);
  // The loop cancels pending-0 to pending-32, which is one more than is kept. The oldest has been
  // dropped, so pending-0 runs as an ordinary scan and finds folders, while pending-32 further
  // down is still cancelled.
  auto first = run_folder_scan(target, "pending-0", std::nullopt, machine.environment());
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->folders.empty());
  // The scan that just ran has to leave the registry first, or the next call could fail as busy
  // instead of as cancelled.
  EXPECT_TRUE(wait_for_idle(machine.registry));
  auto last = run_folder_scan(target, "pending-32", std::nullopt, machine.environment());
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), scan_cancelled);
  // The id was also cancelled above, yet the error is the one for an invalid id and not the one
  // for a cancel.
  auto malformed = run_folder_scan(target, "bad_id", std::nullopt, machine.environment());
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error(), scan_invalid_id);
}

TEST(FolderScan, CancelMidWalk) {
  // With options the cancel comes the moment the walk reaches drive D (from
  // the progress report): the known folders were walked, nothing of the
  // drives is found, and the answer is what was found with `timedOut`.
  ScanMachineFixture machine;
  auto env = machine.environment();
  ScanOptions options;
  options.depth = SearchDepth::deep;
  std::vector<std::string> reported;
  // The cancel is called from inside the progress report, so it falls between the known folders
  // and the first folder of drive D without any timing. The drive is recorded first, so the list
  // shows every report up to and including the one that cancelled.
  options.progress = [&](std::string_view drive) {
    reported.emplace_back(drive);
    if (drive == "D") cancel_folder_scan("mid", machine.registry);
  };
  auto answer = run_folder_scan(build_legacy_scan_target(std::nullopt), "mid", options, env);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->timed_out);
  EXPECT_EQ(found_directories(*answer), std::set<std::string>{machine.known_game().string()});
  // D as the only report shows that the walk stopped there and did not go on to the next drive.
  EXPECT_EQ(reported, std::vector<std::string>{"D"});
  EXPECT_TRUE(wait_for_idle(machine.registry));
}

TEST(FolderScan, CancelWhileWorkingWithoutOptionsIsAnError) {
  ScanMachineFixture machine;
  // The cancel arrives while the worker lists the game processes; the walk
  // that would follow never starts.
  std::atomic<int> listings{0};
  // Only the first listing cancels; later calls just count. The list returned is empty, so the
  // error in the answer comes from the cancel and not from a game seen running.
  auto env = machine.environment(false, [&](const std::vector<std::string>&) {
    if (listings.fetch_add(1) == 0) cancel_folder_scan("working", machine.registry);
    return Result<std::vector<discovery::RunningProcess>, IoError>(std::vector<discovery::RunningProcess>{});
  });
  auto answer = run_folder_scan(build_legacy_scan_target(std::nullopt), "working", std::nullopt, env);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), scan_cancelled);
  EXPECT_TRUE(wait_for_idle(machine.registry));
  // At least one listing must have happened, or the cancel could not have come from this callback.
  EXPECT_GE(listings.load(), 1);
}

TEST(FolderScan, RunningGameSeenByTheWorkerEndsItsSearch) {
  // Without options a worker that saw running game processes offers their
  // folders and ends: no known folder or drive is walked. A failed listing
  // ends it too; an empty one lets the walk go on.
  struct Case {
    std::string listing;  // "game", "none", "fails"
    std::size_t found;
  };
  // The count found tells how far the worker got: one folder from the running process, none after
  // a failed listing, and two when the empty list lets the walk reach the known game and the quick
  // one.
  const Case cases[] = {{"game", 1}, {"fails", 0}, {"none", 2}};
  for (const auto& c : cases) {
    ScanMachineFixture machine;
    const auto running_in = machine.quick_game();
    // The folder is captured by value because the callback can be called from the worker. The case
    // is captured by reference, and the wait for idle at the end of the loop body keeps the worker
    // from using it past its turn.
    auto env = machine.environment(false, [&c, running_in](const std::vector<std::string>& names) {
      using Listing = Result<std::vector<discovery::RunningProcess>, IoError>;
      if (c.listing == "fails") return Listing(fail(IoError::custom(IoErrorKind::other, "no process list")));
      if (c.listing == "none") return Listing(std::vector<discovery::RunningProcess>{});
      EXPECT_EQ(names, legacy_process_names());
      // The process carries the full path of its executable, and the folder offered in the answer
      // is the one that contains it.
      return Listing(std::vector<discovery::RunningProcess>{discovery::RunningProcess{
          "game_scarlett_master.exe", (running_in / "game_scarlett_master.exe").string(), std::nullopt, 42}});
    });
    auto answer = run_folder_scan(build_legacy_scan_target(std::nullopt), "running", std::nullopt, env);
    ASSERT_TRUE(answer) << c.listing << ": " << answer.error();
    EXPECT_EQ(answer->folders.size(), c.found) << c.listing;
    if (c.listing == "game") {
      EXPECT_EQ(answer->folders.front().directory, running_in.string());
    }
    EXPECT_TRUE(wait_for_idle(machine.registry));
  }
}

// The search has two readers of the process list: the worker, which reads it before walking, and
// the driver, which polls while it waits for the worker. This test makes them see different things
// and checks that the driver's view cancels the search.
TEST(FolderScan, GameStartedDuringTheSearchCancelsItAtThePoll) {
  ScanMachineFixture machine;
  // The worker's own listing is held until the driver's poll has seen the
  // game running.
  auto polled = std::make_shared<testing::Gate>();
  // The gate and the counter are shared pointers copied into the callback, so they live as long as
  // any copy of the environment that still holds it.
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto env = machine.environment(false, [polled, calls](const std::vector<std::string>&) {
    using Listing = Result<std::vector<discovery::RunningProcess>, IoError>;
    // The first call waits at the gate and then reports no game, so the worker itself finds no
    // reason to end. Any later call opens the gate and reports the game. If both calls gave the
    // same list, it would not be clear which reader had cancelled the search.
    if (calls->fetch_add(1) == 0) {
      polled->arrive_and_wait();
      return Listing(std::vector<discovery::RunningProcess>{});
    }
    polled->open();
    // The process has a name but no path, so no folder could be offered from it; the name alone is
    // enough to cancel the search.
    return Listing(std::vector<discovery::RunningProcess>{
        discovery::RunningProcess{"vantle.exe", std::nullopt, std::nullopt, 7}});
  });
  auto answer = run_folder_scan(build_legacy_scan_target(std::nullopt), "poll", std::nullopt, env);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), scan_cancelled);
  EXPECT_GE(calls->load(), 2);
  EXPECT_TRUE(wait_for_idle(machine.registry));
}

// One registry holds one active scan at a time. The first scan is stopped at its first drive
// report so that it is certainly active while the others are tried.
TEST(FolderScan, SecondScanIsBusyUntilTheFirstEnds) {
  ScanMachineFixture machine;
  auto env = machine.environment();
  testing::Gate gate;
  ScanOptions deep;
  deep.depth = SearchDepth::deep;
  deep.progress = [&gate](std::string_view) { gate.arrive_and_wait(); };
  // Written by the runner thread and read only after the join below, so it needs no lock.
  std::optional<ScanAnswer> first;
  std::thread runner([&] { first = run_folder_scan(build_legacy_scan_target(std::nullopt), "first", deep, env); });
  // Without this wait the calls below could register before the first scan does, and would then
  // run instead of being refused.
  ASSERT_TRUE(gate.wait_reached());
  struct Case {
    std::string id;
    std::optional<ScanOptions> options;
  };
  // Neither options nor using the id of the running scan gets past an active scan that has not
  // been cancelled.
  const Case cases[] = {{"second", std::nullopt}, {"second", ScanOptions{}}, {"first", std::nullopt}};
  for (const auto& c : cases) {
    auto busy = run_folder_scan(build_legacy_scan_target(std::nullopt), c.id, c.options, env);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), scan_busy);
  }
  // A scan with options waits for a cancelled one to end.
  cancel_folder_scan("first", machine.registry);
  // The cancel comes before the gate is opened, so the walk finds itself cancelled as soon as it
  // goes on. In the other order the first scan might finish normally and its timed_out would be
  // false.
  gate.open();
  auto after = run_folder_scan(build_legacy_scan_target(std::nullopt), "second", ScanOptions{}, env);
  runner.join();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(*first) << first->error();
  EXPECT_TRUE((*first)->timed_out);
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE(after->timed_out);
  // These options keep the default depth, which gives the same two folders as a quick search.
  EXPECT_EQ(after->folders.size(), 2u);
}

// Running out of time is not an error: the answer succeeds with timed_out set. The number of
// folders is not checked, because it depends on how far the worker got within one millisecond.
TEST(FolderScan, TimeLimitAnswersWhatWasFound) {
  ScanMachineFixture machine;
  auto env = machine.environment();
  env.limits.time_limit = std::chrono::milliseconds(1);
  auto answer = run_folder_scan(build_legacy_scan_target(std::nullopt), "timed", ScanOptions{}, env);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->timed_out);
  auto text = json::to_json_text(*answer);
  ASSERT_TRUE(text);
  // No rejected remembered folder: the key is left out.
  EXPECT_EQ(text->find("rejectedRemembered"), std::string::npos);
  EXPECT_TRUE(wait_for_idle(machine.registry));
}

TEST(FolderScan, ARegistryGoingAwayWaitsForTheWorkerOfAnAnsweredScan) {
  ScanMachineFixture machine;
  // The flag is shared with the worker's callback and lives outside the inner block, so the
  // callback can set it whatever has become of the block's own variables.
  auto worker_ended = std::make_shared<std::atomic<bool>>(false);
  {
    // The registry a quick scan registered in goes away (as the program's
    // own does at exit) while that scan's worker still reads the known
    // folders: it waits for the worker instead of leaving it a dangling
    // registry to clear.
    auto registry = std::make_unique<FolderScanRegistry>();
    auto env = machine.environment();
    env.registry = registry.get();
    // The limit of 50 ms is well below the 400 ms the callback sleeps, so the answer is given
    // while the worker is still asleep. The flag must then be false after the answer and true once
    // the registry has been destroyed.
    env.limits.time_limit = std::chrono::milliseconds(50);
    const auto base = machine.home();
    env.machine.known_folders = [base, worker_ended] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      worker_ended->store(true);
      return std::vector<std::filesystem::path>{base / "Downloads"};
    };
    auto answer = run_folder_scan(build_legacy_scan_target(std::nullopt), "leaving", ScanOptions{}, env);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->timed_out);
    EXPECT_FALSE(worker_ended->load()) << "the answer came before the worker ended";
    // Destroying the registry has to block until the worker is done. If it returned early, the
    // check on the next line would still find the flag unset.
    registry.reset();
    EXPECT_TRUE(worker_ended->load());
  }
}

// The texts are compared as a whole, so a renamed or moved key fails the test. An empty result
// still writes folders and timedOut, and rejectedRemembered appears only when it has entries.
TEST(FolderScanAnswer, KeysInDeclaredOrder) {
  struct Case {
    FolderScanResult result;
    std::string text;
  };
  const Case cases[] = {
      {FolderScanResult{}, R"({"folders":[],"timedOut":false})"},
      {FolderScanResult{{DirectoryChoiceView{"pc", "/g", true}}, true, {InvalidDirectoryView{"/r", false}}},
       R"({"folders":[{"versionId":"pc","directory":"/g","confirm":true}],"timedOut":true,)"
       R"("rejectedRemembered":[{"directory":"/r","invalid":false}]})"},
  };
  for (const auto& c : cases) {
    auto text = json::to_json_text(c.result);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
  }
}

// The search reports the drive it is about to walk as an event that carries the scan id. Compared
// in order, the list shows both the sequence of the walk and that no drive is reported a second
// time.
TEST(BlockFolderDiscovery, ProgressOncePerDriveInWalkOrder) {
  ScanMachineFixture machine;
  auto env = machine.environment(false);
  // The home is a drive too: the known folders report it first.
  auto drives = machine.drives(false);
  // With the home registered as drive C, the known folders below it count as part of that drive. C
  // is then due both for the known folders and for its own walk, and the expected list allows it
  // only once.
  drives.insert(drives.begin(), ScanDrive{"C", machine.home(), std::nullopt});
  drives.push_back(ScanDrive{"/mnt/data", machine.root() / "data", std::nullopt});
  std::filesystem::create_directories(machine.root() / "data");
  env.machine.list_drives = [drives] { return drives; };
  testing::EmittedEvents events;
  EmitEvent emit = [&events](std::string_view name, json::Value payload) {
    // The emitter can be called from the scan's worker, so each append takes the lock of the event
    // list.
    std::lock_guard lock(events.mutex);
    events.events.emplace_back(std::string(name), json::to_text(payload));
  };
  auto answer = start_block_host_folder_scan(build_legacy_scan_target(std::nullopt), "progress", SearchDepth::quick,
                                             {}, [] { return true; }, emit, env);
  ASSERT_TRUE(answer) << answer.error();
  const std::vector<std::pair<std::string, std::string>> expected{
      {"game-folder-scan-progress", R"({"drive":"C:","scanId":"progress"})"},
      {"game-folder-scan-progress", R"({"drive":"D:","scanId":"progress"})"},
      {"game-folder-scan-progress", R"({"drive":"E:","scanId":"progress"})"},
      {"game-folder-scan-progress", R"({"drive":"/mnt/data","scanId":"progress"})"},
  };
  EXPECT_EQ(events.taken(), expected);
}

TEST(BlockFolderDiscovery, ParallelDisksReportEachDriveOnce) {
  ScanMachineFixture machine;
  auto env = machine.environment(true);
  testing::EmittedEvents events;
  EmitEvent emit = [&events](std::string_view name, json::Value payload) {
    std::lock_guard lock(events.mutex);
    events.events.emplace_back(std::string(name), json::to_text(payload));
  };
  auto answer = start_block_host_folder_scan(build_legacy_scan_target(std::nullopt), "each", SearchDepth::deep, {},
                                             [] { return true; }, emit, env);
  ASSERT_TRUE(answer) << answer.error();
  auto taken = events.taken();
  // Drives walked in parallel report in no fixed order, so the payloads are compared without it. A
  // multiset still counts repeats, so a drive reported twice would fail where a plain set would
  // pass. The home is not listed as a drive here, and no report for it is expected.
  std::multiset<std::string> drives;
  for (const auto& [name, payload] : taken) drives.insert(payload);
  EXPECT_EQ(drives, (std::multiset<std::string>{R"({"drive":"D:","scanId":"each"})", R"({"drive":"E:","scanId":"each"})"}));
}

// None of the 200 folders exists, so each one that is looked at ends up as a rejection, and the
// number of rejections shows how many were looked at. Entries 0 to 128 come back in input order;
// entries 129 to 199 are dropped without being reported.
TEST(BlockFolderDiscovery, RememberedListIsCutAt129) {
  ScanMachineFixture machine;
  std::vector<std::string> remembered;
  for (int i = 0; i < 200; ++i) remembered.push_back((machine.root() / ("gone-" + std::to_string(i))).string());
  auto answer = start_block_host_folder_scan(build_legacy_scan_target(std::nullopt), "cut", SearchDepth::quick,
                                             remembered, [] { return true; }, {}, machine.environment());
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->rejected_remembered.size(), 129u);
  for (std::size_t i = 0; i < 129; ++i) {
    EXPECT_EQ(answer->rejected_remembered[i].directory, remembered[i]);
    EXPECT_TRUE(answer->rejected_remembered[i].invalid);
  }
}

// A cancel asked for by id gives a scan with options a successful answer with timed_out set. A
// lost mount is treated differently: the answer is the cancelled error at either depth.
TEST(BlockFolderDiscovery, LostMountCancelsEvenWithOptions) {
  struct Case {
    SearchDepth depth;
    bool lost_at_start;
  };
  const Case cases[] = {{SearchDepth::quick, true}, {SearchDepth::quick, false}, {SearchDepth::deep, false}};
  for (const auto& c : cases) {
    ScanMachineFixture machine;
    // The mount is lost while the walk is held at its first drive report;
    // the walk goes on only once the driver has seen the loss.
    auto lost = std::make_shared<std::atomic<bool>>(c.lost_at_start);
    auto seen = std::make_shared<testing::Gate>();
    // The scan calls this to ask whether the mount is still there. On the first loss it sees, it
    // opens the gate, which lets a walk held in the emitter go on.
    MountCheck mount = [lost, seen] {
      if (!lost->load()) return true;
      seen->open();
      return false;
    };
    // The report marks the mount as lost and then holds the walk. The walk therefore cannot finish
    // before the loss has been noticed, and the result does not depend on timing.
    EmitEvent emit = [lost, seen](std::string_view, json::Value) {
      lost->store(true);
      seen->arrive_and_wait();
    };
    auto answer = start_block_host_folder_scan(build_legacy_scan_target(std::nullopt), "mount", c.depth, {}, mount,
                                               emit, machine.environment());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), scan_cancelled);
    // Opened once more so that no worker is left waiting at the gate, which would make the wait
    // for idle below run out.
    seen->open();
    EXPECT_TRUE(wait_for_idle(machine.registry));
  }
}

// The two entry points treat a target without rules differently: start_block_host_folder_scan
// refuses it as unavailable, while run_folder_scan without options gives an empty, successful
// answer.
TEST(BlockFolderDiscovery, TargetWithoutRulesIsUnavailable) {
  ScanMachineFixture machine;
  auto answer = start_block_host_folder_scan(ScanTarget{}, "none", SearchDepth::quick, {}, [] { return true; }, {},
                                             machine.environment());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), scan_unavailable);
  // Without options an empty target answers at once and registers nothing.
  auto plain = run_folder_scan(ScanTarget{}, "none", std::nullopt, machine.environment());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->folders.empty());
  EXPECT_FALSE(plain->timed_out);
  EXPECT_FALSE(machine.registry.has_active_scan());
}

// Builds a version for the tests below. Each inner list becomes one group of file markers, and
// every version also excludes a folder named Demo, even when it has no groups.
content_rules::GameVersion described_version(std::string id, std::vector<std::vector<std::string>> any_of,
                                              bool folder_scan, std::vector<std::string> processes) {
  content_rules::GameVersion version;
  version.versionId = std::move(id);
  for (const auto& group : any_of) {
    std::vector<content_rules::Marker> markers;
    for (const auto& path : group) markers.push_back(content_rules::Marker{path, content_rules::MarkerKind::file, {}});
    version.folder.anyOf.push_back(std::move(markers));
  }
  version.folder.exclude.push_back(content_rules::Marker{"Demo", content_rules::MarkerKind::directory, {}});
  // The folderScan rule goes in before the steam rule, and a later test depends on that: it erases
  // the first rule to make a version unsearchable.
  if (folder_scan) version.findRules.rules.push_back(content_rules::FinderRule{.kind = "folderScan"});
  version.findRules.rules.push_back(content_rules::FinderRule{.kind = "steam"});
  version.processNames = std::move(processes);
  return version;
}

TEST(BlockFolderDiscovery, TargetFromADescription) {
  content_rules::GameDescription description;
  description.versions.push_back(described_version("global", {{"Game.exe", "data/pak0.pak"}}, true, {"Game.exe"}));
  description.versions.push_back(described_version("cn", {{"GameCN.exe"}}, false, {"GameCN.exe", "Launcher.exe"}));
  description.versions.push_back(described_version("empty", {}, false, {}));
  struct Case {
    std::string game_key;
    std::optional<std::string> version_id;
    std::vector<std::string> rules;
    std::vector<std::string> other_rules;
    std::vector<std::string> processes;
    bool tools;
  };
  // Without a version id only versions with a folderScan rule are searched, and the others are not
  // kept as known. With an id that version is searched even without the rule, as cn is, and all
  // the others become other_rules; an unknown id leaves rules empty. Process names come from every
  // version in each case. Only gta6 keeps the tools folder, and it adds vantle.exe; pbz drops the
  // folder although it is passed in.
  const Case cases[] = {
      {"pbz", std::nullopt, {"global"}, {}, {"Game.exe", "GameCN.exe", "Launcher.exe"}, false},
      {"pbz", "cn", {"cn"}, {"global", "empty"}, {"Game.exe", "GameCN.exe", "Launcher.exe"}, false},
      {"pbz", "missing", {}, {"global", "cn", "empty"}, {"Game.exe", "GameCN.exe", "Launcher.exe"}, false},
      {"gta6", "global", {"global"}, {"cn", "empty"}, {"Game.exe", "GameCN.exe", "Launcher.exe", "vantle.exe"}, true},
  };
  const auto ids = [](const std::vector<ScanRule>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.version_id);
    return out;
  };
  for (const auto& c : cases) {
    description.gameKey = c.game_key;
    const auto target = build_block_scan_target(description, c.version_id, std::filesystem::path("/data/local"));
    EXPECT_EQ(ids(target.rules), c.rules);
    EXPECT_EQ(ids(target.other_rules), c.other_rules);
    EXPECT_EQ(target.process_names, c.processes);
    EXPECT_EQ(target.tools_folder.has_value(), c.tools);
  }
  // The markers carry path and kind, group by group, excludes kept.
  const auto target = build_block_scan_target(description, std::string("global"), std::nullopt);
  ASSERT_EQ(target.rules.size(), 1u);
  ASSERT_EQ(target.rules[0].any_of.size(), 1u);
  ASSERT_EQ(target.rules[0].any_of[0].size(), 2u);
  EXPECT_EQ(target.rules[0].any_of[0][1].path, "data/pak0.pak");
  ASSERT_EQ(target.rules[0].exclude.size(), 1u);
  EXPECT_EQ(target.rules[0].exclude[0].kind, content_rules::MarkerKind::directory);
}

// Runs a built target through a real walk. The folder "PBZ Demo" holds the same two files as the
// game and differs only by the Demo folder in it, so its absence from the result is due to the
// exclude marker.
TEST(BlockFolderDiscovery, DescribedVersionsFoundAndExcluded) {
  ScanMachineFixture machine;
  content_rules::GameDescription description;
  description.gameKey = "pbz";
  description.versions.push_back(described_version("global", {{"Game.exe", "data/pak0.pak"}}, true, {}));
  description.versions.push_back(described_version("empty", {}, true, {}));
  const auto game = machine.drive_d() / "PBZ";
  ridod::testing::write_bytes(game / "Game.exe", "MZ");
  ridod::testing::write_bytes(game / "data" / "pak0.pak", "PAK");
  const auto demo = machine.drive_d() / "PBZ Demo";
  ridod::testing::write_bytes(demo / "Game.exe", "MZ");
  ridod::testing::write_bytes(demo / "data" / "pak0.pak", "PAK");
  std::filesystem::create_directories(demo / "Demo");
  struct Case {
    std::optional<std::string> version_id;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {std::string("global"), {game.string()}},
      // A version whose folder rule has no group is searched and matches nothing.
      {std::string("empty"), {}},
  };
  for (const auto& c : cases) {
    const auto target = build_block_scan_target(description, c.version_id, std::nullopt);
    auto answer = start_block_host_folder_scan(target, "described", SearchDepth::quick, {}, [] { return true; }, {},
                                               machine.environment());
    ASSERT_TRUE(answer) << answer.error();
    std::vector<std::string> found;
    for (const auto& f : answer->folders) found.push_back(f.directory);
    EXPECT_EQ(found, c.found);
    EXPECT_TRUE(wait_for_idle(machine.registry));
  }
  // No version searchable without a version id: answered at once, nothing
  // registered.
  description.versions[0].findRules.rules.erase(description.versions[0].findRules.rules.begin());
  description.versions[1].findRules.rules.erase(description.versions[1].findRules.rules.begin());
  const auto none = build_block_scan_target(description, std::nullopt, std::nullopt);
  auto answer = run_host_folder_scan(none, "none", std::nullopt, [] { return true; }, machine.environment());
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->folders.empty());
  EXPECT_FALSE(answer->timed_out);
  EXPECT_FALSE(machine.registry.has_active_scan());
}

// A folder rule with two exclude markers: a folder holding either of them
// is refused by the walk, not only one holding the first; a folder holding
// both too. A folder holding a file where a marker names a folder holds no
// such marker and is found, as is the game's own folder.
TEST(BlockFolderDiscovery, AFolderHoldingAnyOfTwoExcludeMarkersIsRefused) {
  ScanMachineFixture machine;
  content_rules::GameDescription description;
  description.gameKey = "pbz";
  description.versions.push_back(described_version("global", {{"Game.exe", "data/pak0.pak"}}, true, {}));
  // described_version already added the Demo folder as an exclude marker, so this makes the
  // second, of the other kind.
  description.versions[0].folder.exclude.push_back(
      content_rules::Marker{"Benchmark.exe", content_rules::MarkerKind::file, {}});
  // Every planted folder gets both files the rule asks for. What is added to a folder afterwards
  // is then the only thing that can change its verdict.
  const auto plant = [&machine](const std::string& name) {
    const auto folder = machine.drive_d() / name;
    ridod::testing::write_bytes(folder / "Game.exe", "MZ");
    ridod::testing::write_bytes(folder / "data" / "pak0.pak", "PAK");
    return folder;
  };
  const auto game = plant("PBZ 游戏");
  const auto demo = plant("PBZ Demo");
  std::filesystem::create_directories(demo / "Demo");
  const auto bench = plant("PBZ Bench");
  ridod::testing::write_bytes(bench / "Benchmark.exe", "MZ");
  const auto both = plant("PBZ Both");
  std::filesystem::create_directories(both / "Demo");
  ridod::testing::write_bytes(both / "Benchmark.exe", "MZ");
  const auto demo_file = plant("PBZ Demo file");
  // The exclude marker asks for a folder named Demo, so a file with that name must not trigger it.
  // This fails if excludes are checked by name alone.
  ridod::testing::write_bytes(demo_file / "Demo", "not a folder");
  const auto target = build_block_scan_target(description, std::string("global"), std::nullopt);
  ASSERT_EQ(target.rules.size(), 1u);
  ASSERT_EQ(target.rules[0].exclude.size(), 2u);
  auto answer = start_block_host_folder_scan(target, "two-excludes", SearchDepth::quick, {}, [] { return true; }, {},
                                             machine.environment());
  ASSERT_TRUE(answer) << answer.error();
  // The comparison also covers a folder name outside ASCII, which has to come back exactly as the
  // path was planted.
  EXPECT_EQ(found_directories(*answer), (std::set<std::string>{game.string(), demo_file.string()}));
  EXPECT_TRUE(wait_for_idle(machine.registry));
  // The remembered-folder check judges the same way.
  for (const auto& [folder, matches] : std::vector<std::pair<std::filesystem::path, bool>>{
           {game, true}, {demo, false}, {bench, false}, {both, false}, {demo_file, true}}) {
    EXPECT_EQ(matches_any_scan_rule(target, folder.string()), matches) << folder;
  }
}

// A one-letter drive gets a colon and keeps its case, so "z" becomes "z:" and not "Z:". A mount
// point is passed on unchanged, without a colon.
TEST(BlockFolderDiscovery, ProgressPayloadTable) {
  struct Case {
    std::string drive;
    std::string payload;
  };
  const Case cases[] = {
      {"D", R"({"drive":"D:","scanId":"s"})"},
      {"z", R"({"drive":"z:","scanId":"s"})"},
      {"/mnt/data", R"({"drive":"/mnt/data","scanId":"s"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    emit_folder_scan_progress(
        [&seen](std::string_view name, json::Value payload) {
          EXPECT_EQ(name, folder_scan_progress_event);
          seen.push_back(json::to_text(payload));
        },
        "s", c.drive);
    // Comparing with a list of one entry also checks that each call emits exactly one event, and
    // that it has done so by the time it returns.
    EXPECT_EQ(seen, std::vector<std::string>{c.payload});
  }
}

}  // namespace
}  // namespace ridod::game_folder
