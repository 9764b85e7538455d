// The pure rules of installs, starts and running tools, as tables: the
// installer's arguments and the version rule, the tools' argument lists,
// the answers' JSON forms, a failed download's meaning, the install
// registry's admissions and exit, and which processes are a tool.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/ext_tools/install_registry.hpp"
#include "commands/ext_tools/removal_guard.hpp"
#include "commands/ext_tools/running_tools.hpp"
#include "commands/ext_tools/tool_block_answers.hpp"
#include "commands/ext_tools/tool_install.hpp"
#include "commands/ext_tools/tool_launch.hpp"
#include "core/json/json.hpp"
#include "core/text/path_text.hpp"
#include "support/temp_dir.hpp"

namespace ridod::ext_tools {
namespace {

namespace stdfs = std::filesystem;

// Comparing whole canonical strings checks names, values and absent members at once. The expected
// texts list members in alphabetical order, such as "exitCode" before "kind", so the order in
// which the code sets them does not matter.
std::string canonical(const json::Value& value) { return json::to_canonical_text(value); }

// The lenient version rule: leading v or V letters are dropped, even two of them, a suffix after
// "-" or "+" is ignored, and exactly three numeric parts must remain. 18446744073709551616 is
// 2^64, one more than an unsigned 64-bit number holds, so it gives no version instead of wrapping
// to 0.
TEST(ToolVersionRule, Table) {
  struct Case {
    std::string text;
    std::optional<ToolVersion> version;
  };
  const std::vector<Case> cases{
      {"1.4.0", ToolVersion{1, 4, 0}},
      {"v1.4.0-rc.1+7", ToolVersion{1, 4, 0}},
      {"VV2.0.10", ToolVersion{2, 0, 10}},
      {"1.4", std::nullopt},
      {"1.4.0.2", std::nullopt},
      {"1.x.0", std::nullopt},
      {"", std::nullopt},
      {"1..0", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tool_version(c.text), c.version) << c.text;
}

// The strict counterpart of parse_tool_version: the text must be a whole semantic version, and
// printing the parsed value must give back the same text, suffixes included. A leading v, which
// the lenient rule drops, is refused here, so the two parsers cannot stand in for each other.
TEST(PageToolVersion, ReadsOnlyWholeSemanticVersionsAndPrintsWhatItRead) {
  struct Case {
    std::string text;
    std::optional<std::string> printed;
  };
  // The first hyphen starts the pre-release and later ones belong to its identifiers, so
  // "1.0.0-alpha-1.x.0" is whole. A numeric pre-release identifier may not start with a zero,
  // which refuses "1.4.0-01", but build identifiers may, which admits "+007".
  const std::vector<Case> cases{
      {"1.4.0", "1.4.0"},
      {"1.4.0-rc.1+7", "1.4.0-rc.1+7"},
      {"0.0.0", "0.0.0"},
      {"1.0.0-alpha-1.x.0", "1.0.0-alpha-1.x.0"},
      {"1.0.0+007.sha-5", "1.0.0+007.sha-5"},
      {"v1.4.0", std::nullopt},
      {"01.4.0", std::nullopt},
      {"1.04.0", std::nullopt},
      {"1.4.0-01", std::nullopt},
      {"1.4", std::nullopt},
      {"1.4.0.2", std::nullopt},
      {"1.4.0-", std::nullopt},
      {"1.4.0+", std::nullopt},
      {"1.4.0-rc..1", std::nullopt},
      {"1.4.0-rc_1", std::nullopt},
      {" 1.4.0", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_page_tool_version(c.text);
    // A refused text becomes nullopt, as in the rows that expect a refusal, so one comparison
    // checks both whether the text is accepted and how it prints.
    EXPECT_EQ(parsed ? std::optional(print_page_tool_version(*parsed)) : std::nullopt, c.printed) << c.text;
  }
}

// Semantic versioning leaves build metadata out of precedence; here it decides between versions
// that are otherwise equal. A version without a build ranks below one with a build, numeric
// identifiers compare as numbers and rank below words, and a longer list ranks above its own
// prefix: 1.0.0 < +1 < +2 < +10 < +10.1 < +build.
TEST(PageToolVersion, PrecedenceWithBuildMetadataAsTheLastTieBreak) {
  // Each version ranks strictly below the next.
  const std::vector<std::string> ascending{
      "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11",    "1.0.0-rc.1",    "1.0.0",            "1.0.0+1",    "1.0.0+2",
      "1.0.0+10",         "1.0.0+10.1",    "1.0.0+build",      "1.0.1-0",    "1.0.1",
      "1.2.0",            "1.10.0",        "2.0.0",            "10.0.0",
  };
  // Each of the 19 versions is compared with all 19, itself included. That covers both directions
  // and equality, so a comparison that is right for (a, b) but wrong for (b, a) fails as well.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const auto a = parse_page_tool_version(ascending[i]);
      const auto b = parse_page_tool_version(ascending[j]);
      ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
      // The positions in the list give the expected ordering. "1.0.0-beta.2" at 4 and
      // "1.0.0-beta.11" at 5 must compare as less, though as plain text "11" would come before
      // "2".
      EXPECT_EQ(compare_page_tool_versions(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Leading zeros in build identifiers do not change their number.
  EXPECT_EQ(compare_page_tool_versions(*parse_page_tool_version("1.0.0+007"), *parse_page_tool_version("1.0.0+7")),
            std::strong_ordering::equal);
}

// A package without silent arguments gets "/S", while an empty list stays empty. Update flags in
// the package's own list are removed whatever their letter case, and one "/UPDATE" is appended
// only when the installed version can be read and is lower than the package's. So 1.1.0 over
// "v1.0.9" gets the flag, and 2.0.0 over "bad" loses both copies it listed.
TEST(InstallerArguments, Table) {
  struct Case {
    std::optional<std::vector<std::string>> silent;
    std::string package;
    std::optional<std::string> installed;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases{
      {std::vector<std::string>{"/S", "/Update"}, "1.1.0", "1.0.0", {"/S", "/UPDATE"}},
      {std::nullopt, "1.1.0", std::nullopt, {"/S"}},
      {std::nullopt, "1.1.0", "1.1.0", {"/S"}},
      {std::nullopt, "1.1.0", "1.2.0", {"/S"}},
      {std::vector<std::string>{"--quiet", "/UPDATE", "/update"}, "2.0.0", "bad", {"--quiet"}},
      {std::vector<std::string>{}, "1.1.0", "v1.0.9", {"/UPDATE"}},
  };
  for (const auto& c : cases) {
    content_rules::PackageInfo package;
    package.version = c.package;
    package.silent_args = c.silent;
    EXPECT_EQ(installer_arguments(package, c.installed), c.args);
  }
}

// The action decides which optional values are considered: open takes folder, region and view,
// update takes folder and region, play takes the folder alone. A value that fails its test is left
// out and the command line is still built, so a caller gets no error for a bad folder here.
TEST(ToolCommandLine, OptionalValuesPassTheirTestsOrAreLeftOut) {
  const std::string home = "/home/u/.local/share/ridod";
  struct Case {
    ToolAction action;
    std::optional<std::string> game_dir;
    std::optional<std::string> region;
    std::optional<std::string> view;
    // What must follow the five fixed arguments, in this order; an empty tail means that no
    // optional value passed.
    std::vector<std::string> tail;
  };
  // One slash and 1024 letters make 1025 bytes, one over the longest path that is accepted.
  const std::string long_dir = "/" + std::string(1024, 'a');
  // Region and view hold at most 32 bytes: 33 letters are refused and 32 pass. Capitals are
  // refused in both, and so is an empty view. The literal with \x01 is split in two because a hex
  // escape takes in every hex digit after it, and the c of "ctl" is one.
  const std::vector<Case> cases{
      {ToolAction::open, "/games/poe", "cn", "map", {"--ridod-game-dir=/games/poe", "--ridod-region=cn", "--ridod-view=map"}},
      {ToolAction::update, "/games/poe", "cn", "map", {"--ridod-game-dir=/games/poe", "--ridod-region=cn"}},
      {ToolAction::play, "/games/poe", "cn", std::nullopt, {"--ridod-game-dir=/games/poe"}},
      {ToolAction::open, "relative/dir", std::string(33, 'a'), "Map", {}},
      {ToolAction::open, "/games/\"quoted\"", "CN", "", {}},
      {ToolAction::open, "/games/\x01" "ctl", "a-1", std::string(32, 'v'), {"--ridod-region=a-1", "--ridod-view=" + std::string(32, 'v')}},
      {ToolAction::open, long_dir, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto args = build_tool_command_line(home, c.action, c.game_dir, c.region, c.view);
    // The whole list is compared, so the place of the fixed arguments is part of the check as well
    // as their text. The action's name comes from tool_action_name, the same function that the
    // launch action test ties to parse_launch_action.
    std::vector<std::string> head{"--ridod-launch", "--ridod-contract=1", "--ridod-home=" + home, "--ridod-lang=zh-CN",
                                  "--ridod-action=" + std::string(tool_action_name(c.action))};
    head.insert(head.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(args, head);
  }
}

// Unlike the optional values above, a missing process number or game fails the whole call. Process
// number 0 counts as none. The messages are compared word for word, so rewording one means
// changing it here too.
TEST(ToolCommandLine, AutoOpenNeedsAProcessAndAGame) {
  EXPECT_EQ(build_tool_action_command_line("/h", ToolAction::auto_open, std::nullopt, std::nullopt, "poe2", 0).error(),
            "随游戏打开需要有效进程号");
  EXPECT_EQ(build_tool_action_command_line("/h", ToolAction::auto_open, std::nullopt, std::nullopt, "", 42).error(),
            "工具没有对应游戏");
  auto ok = build_tool_action_command_line("/h", ToolAction::auto_open, std::nullopt, std::nullopt, "poe2", 42);
  ASSERT_TRUE(ok);
  // The process number comes last and the game just before it, which is why both are looked up
  // from the end: the number of arguments in front depends on the optional values.
  EXPECT_EQ(ok->back(), "--ridod-game-pid=42");
  EXPECT_EQ((*ok)[ok->size() - 2], "--ridod-game=poe2");
}

// A PathForm turns a native path into the form the tool is given, or answers nullopt when there is
// no such form. It is applied to the home and to the game folder alike.
TEST(ToolCommandLine, WindowsFormOfPaths) {
  const PathForm form = [](const std::string& native) -> std::optional<std::string> {
    // Stands for a folder that cannot be expressed as a Windows path.
    if (native.starts_with("/unmapped")) return std::nullopt;
    std::string out = "Z:" + native;
    for (char& c : out) c = c == '/' ? '\\' : c;
    return out;
  };
  auto args = build_tool_command_line("/home/u", ToolAction::open, "/games/poe", std::nullopt, std::nullopt, form);
  // Index 2 is the home among the five fixed arguments, and index 5 is the first optional one.
  EXPECT_EQ(args[2], "--ridod-home=Z:\\home\\u");
  EXPECT_EQ(args[5], "--ridod-game-dir=Z:\\games\\poe");
  auto unmapped = build_tool_command_line("/h", ToolAction::open, "/unmapped/x", std::nullopt, std::nullopt, form);
  // A game folder without a Windows form is dropped like any other unfit value, which leaves the
  // five fixed arguments. The tool still starts, without being told the folder.
  EXPECT_EQ(unmapped.size(), 5u);
}

// Parsing and naming must be inverses, so a new action needs its name in both directions. Letter
// case and a trailing space matter.
TEST(LaunchAction, OnlyTheSixNamesExactly) {
  for (std::string_view name : {"open", "play", "update", "autoOpen", "quit", "showOverlay"}) {
    auto action = parse_launch_action(name);
    ASSERT_TRUE(action) << name;
    EXPECT_EQ(tool_action_name(*action), name);
  }
  // "collectDiagnostics" is an action that build_diagnostics_command_line writes by itself. It is
  // refused here, so a launch request cannot ask for it by name and go round that function's
  // folder checks.
  for (std::string_view name : {"Open", "collectDiagnostics", "", "open "}) EXPECT_FALSE(parse_launch_action(name)) << name;
}

// The two answer forms treat missing values differently. A failed start always shows osCode, as
// null when the system gave no code, while an install error leaves out a code or raw text it does
// not have. A reader of these answers may depend on either form.
TEST(AnswerForms, ExitViewsAndInstallErrors) {
  EXPECT_EQ(canonical(tool_exit_view_value({ToolExitView::Kind::running, std::nullopt})), R"({"kind":"running"})");
  EXPECT_EQ(canonical(tool_exit_view_value({ToolExitView::Kind::handed_off, std::nullopt})), R"({"kind":"handedOff"})");
  EXPECT_EQ(canonical(tool_exit_view_value({ToolExitView::Kind::exited_early, -1})), R"({"exitCode":-1,"kind":"exitedEarly"})");
  EXPECT_EQ(canonical(tool_exit_view_value({ToolExitView::Kind::spawn_failed, std::nullopt})), R"({"kind":"spawnFailed","osCode":null})");
  EXPECT_EQ(canonical(tool_exit_view_value({ToolExitView::Kind::spawn_failed, 2})), R"({"kind":"spawnFailed","osCode":2})");

  ToolInstallError failed = ToolInstallError::of(InstallErrorKind::install_failed, "installer timeout");
  failed.code = 258;
  EXPECT_EQ(canonical(install_error_value(failed)), R"({"code":258,"kind":"installFailed","raw":"installer timeout"})");
  ToolInstallError incomplete = ToolInstallError::of(InstallErrorKind::install_incomplete);
  // Zero is a real exit code here, so it must appear in the answer and not be taken for a missing
  // one.
  incomplete.code = 0;
  EXPECT_EQ(canonical(install_error_value(incomplete)), R"({"code":0,"kind":"installIncomplete"})");
  ToolInstallError full = ToolInstallError::of(InstallErrorKind::disk_full);
  full.drive = "/data";
  full.need = 5;
  full.free = 3;
  EXPECT_EQ(canonical(install_error_value(full)), R"({"drive":"/data","free":3,"kind":"diskFull","need":5})");
  // These kinds carry no detail: the raw text passed in is dropped and "kind" is the only member
  // left.
  for (auto kind : {InstallErrorKind::unavailable, InstallErrorKind::busy, InstallErrorKind::paused,
                    InstallErrorKind::hash_mismatch}) {
    EXPECT_EQ(install_error_value(ToolInstallError::of(kind, "dropped")).as_object().size(), 1u);
  }
  EXPECT_EQ(canonical(install_progress_value("trellan-map", Stage::download, 1048576, 20971520)),
            R"({"done":1048576,"id":"trellan-map","stage":"download","total":20971520})");
}

// The download reports its failure as text, and classify_download_failure derives the kind from
// it, so rewording a message in the download code can change its kind. The call also has a side
// effect: a hash mismatch deletes the download folder, while the other kinds keep it so that the
// part already fetched can be continued.
TEST(DownloadFailure, MeaningOfItsText) {
  ridod::testing::TempDir dir;
  const auto folder = dir.path() / "tools" / "t" / "dl";
  content_rules::PackageInfo package;
  package.size = 100 * 1048576;
  package.sha256 = std::string(64, 'A');
  struct Case {
    std::string text;
    InstallErrorKind kind;
    bool folder_kept;
  };
  // "磁盘空间不够" talks about disk space too but is a plain download failure, because disk_full hangs
  // on the prefix and not on the subject. The prefix alone, with nothing after it, is enough.
  const std::vector<Case> cases{
      {std::string(disk_full_prefix) + "还差 90 MiB", InstallErrorKind::disk_full, true},
      {std::string(disk_full_prefix), InstallErrorKind::disk_full, true},
      {"磁盘空间不够", InstallErrorKind::download, true},
      {"下载的文件校验不对，已经删了，请重新下载", InstallErrorKind::hash_mismatch, false},
      {"下载的文件大小不对，没下", InstallErrorKind::hash_mismatch, false},
      {"下载已暂停", InstallErrorKind::paused, true},
      {"下载失败，HTTP状态码: 404", InstallErrorKind::download, true},
  };
  for (const auto& c : cases) {
    // Made anew for each row, because a row may delete the folder and the checkpoint and part file
    // must exist before the failure is classified.
    stdfs::create_directories(folder);
    // 10 MiB kept under a matching checkpoint.
    const auto paths = transfer::resumable_paths_for(folder, installer_file_name(package));
    transfer::Metadata meta;
    // The checkpoint's version is the digest in small letters, while the package writes it in
    // capitals.
    meta.version = std::string(64, 'a');
    meta.size = package.size;
    meta.sha256 = package.sha256;
    ASSERT_TRUE(transfer::write_resume_checkpoint(paths, meta));
    { std::ofstream part(paths.part); }
    // resize_file needs an existing file, which is why the part file is opened and closed first.
    // It then grows to 10 MiB without those bytes being written out.
    stdfs::resize_file(paths.part, 10 * 1048576);
    // The free space is passed as a function, so the fixed answer 777 makes the result independent
    // of the disk the test runs on.
    auto error = classify_download_failure(c.text, folder, package, [] { return std::optional<std::uint64_t>(777); }, "/data");
    EXPECT_EQ(error.kind, c.kind) << c.text;
    EXPECT_EQ(stdfs::exists(folder), c.folder_kept) << c.text;
    if (c.kind == InstallErrorKind::disk_full) {
      EXPECT_EQ(error.drive, "/data");
      // What is still to be fetched plus 64 MiB: 100 MiB less the 10 MiB kept leaves 94371840
      // bytes, and with 67108864 more that is 161480704. Without a matching checkpoint and part
      // file the kept bytes could not be taken off.
      EXPECT_EQ(error.need, 90u * 1048576 + 67108864);
      EXPECT_EQ(error.free, 777u);
    }
    if (c.kind == InstallErrorKind::download) {
      // An unclassified failure keeps its original text, so the cause is not lost.
      EXPECT_EQ(error.raw, c.text);
    }
    stdfs::remove_all(folder);
  }
  // The file name uses the digest in small letters though the package gives capitals, so the same
  // package leads to the same file whichever way its digest is written.
  EXPECT_EQ(installer_file_name(package), "setup-" + std::string(64, 'a') + ".exe");
}

// Admissions are held by the objects the registry returns and end when those are destroyed. The
// inner blocks are therefore part of the test: leaving one is what frees its slots. Installs of
// different tools run side by side, while the game runtime shares the registry with no tool
// install.
TEST(InstallRegistry, AdmissionsAndTheGameRuntime) {
  auto registry = ToolInstallRegistry::create();
  const std::string runtime_id(game_runtime_registry_id);
  {
    // This name must stay alive for the checks below; a discarded result would give the slot back
    // at once.
    auto a = registry->begin_install_task("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(registry->begin_install_task("a").error(), RegistryRefusal::busy);
    // The runtime is refused because some tool is installing, not because its own id is taken.
    EXPECT_EQ(registry->register_install_task(runtime_id, nullptr, std::nullopt).error(), RegistryRefusal::busy);
    auto b = registry->begin_install_task("b");
    EXPECT_TRUE(b);
    EXPECT_TRUE(registry->is_tool_busy("a"));
    EXPECT_TRUE(registry->any_install_running());
    // An operation joins an install begun by the command, not without join.
    EXPECT_EQ(registry->begin_tool_operation("a", JoinInstall::no).error(), RegistryRefusal::busy);
    auto joined = registry->begin_tool_operation("a", JoinInstall::yes);
    ASSERT_TRUE(joined);
    // joined() holds a value because the operation attached itself to the running install instead
    // of starting its own.
    EXPECT_TRUE(joined->joined().has_value());
  }
  // a, b and the joined operation went out of scope above, so both the install slots and the
  // operation slot must be free again.
  EXPECT_FALSE(registry->any_install_running());
  EXPECT_FALSE(registry->is_tool_operation_active("a"));
  {
    auto game = registry->register_install_task(runtime_id, nullptr, std::nullopt);
    ASSERT_TRUE(game);
    EXPECT_TRUE(registry->is_game_runtime_installing());
    EXPECT_EQ(registry->begin_install_task("a").error(), RegistryRefusal::busy);
    // Starts are kept out along with installs while the runtime is being replaced.
    auto launch = registry->start_tool_launch_process("a", [] { return 1; });
    EXPECT_FALSE(launch);
  }
  // A block-page install with its own operation slot; no outcome to join.
  auto op = registry->begin_tool_operation("c", JoinInstall::yes);
  // With nothing to join, JoinInstall::yes still grants an operation of its own.
  ASSERT_TRUE(op);
  // The operation already holds the tool's slot, so the install names it as its own. Passing
  // nullptr, as the second registration below does, is refused as busy.
  auto page_install = registry->register_install_task("c", &*op, std::nullopt);
  ASSERT_TRUE(page_install);
  EXPECT_EQ(registry->register_install_task("c", nullptr, std::nullopt).error(), RegistryRefusal::busy);

  // A start in flight keeps block-page operations of the tool away.
  auto started = registry->start_tool_launch_process("d", [] { return 7; });
  ASSERT_TRUE(started);
  // The pair holds the start function's own result first and the hold on the launch second. The
  // launch counts as in flight until that hold is destroyed, not until the function returns.
  EXPECT_EQ(started->first, 7);
  EXPECT_EQ(registry->launches_in_flight("d"), 1u);
  EXPECT_EQ(registry->begin_tool_operation("d", JoinInstall::yes).error(), RegistryRefusal::busy);
  { auto done = std::move(started->second); }
  // Moving the hold into the inner block destroyed it at the closing brace, which ended the
  // launch. Reading the count before that would still give 1.
  EXPECT_EQ(registry->launches_in_flight("d"), 0u);
}

// A removal must hold three things together: the under-way mark, a permit and the game runtime
// registration. Each part of the test makes one step refuse and then checks that whatever had been
// taken earlier was given back, since a leftover would block later installs or removals.
TEST(ToolRemovalGuard, RefusalsLeaveNothingTakenAndTheGuardGivesAllBack) {
  auto registry = ToolInstallRegistry::create();
  auto sets = std::make_shared<ToolRemovalSets>();
  // One permit, counted: taken while its holder lives.
  int permits = 1;
  // Switches the supply off without touching the count, so a refusal for want of a permit can be
  // told from a permit that leaked.
  bool permit_free = true;
  const std::function<RuntimePermitHold()> take = [&]() -> RuntimePermitHold {
    // An empty hold is how the supplier says that there is no permit.
    if (!permit_free || permits == 0) return {};
    --permits;
    // The deleter returns the permit, so it comes back when the last holder goes, whichever path
    // drops it. It refers to the local counter, which must outlive every hold.
    return RuntimePermitHold(new int(0), [&](int* p) {
      delete p;
      ++permits;
    });
  };
  // Checks all three resources after a refusal or a release; permits must be exactly 1, so a
  // permit given back twice fails as well as one that is lost.
  auto nothing_taken = [&](const std::string& id) {
    EXPECT_FALSE(sets->is_under_way(id)) << id;
    EXPECT_EQ(permits, 1) << id;
    EXPECT_FALSE(registry->is_game_runtime_installing()) << id;
  };

  // Tried in this run: refused first, before anything is taken.
  ASSERT_TRUE(sets->mark_tried("tried"));
  // mark_tried answers true only the first time for an id, which lets a caller learn that a
  // removal was already attempted.
  EXPECT_FALSE(sets->mark_tried("tried"));
  EXPECT_EQ(begin_tool_removal_guard(sets, "tried", take, *registry).error(), RemovalRefusal::already_tried);
  nothing_taken("tried");

  // No free permit: busy, and the tool is not left marked under way.
  permit_free = false;
  EXPECT_EQ(begin_tool_removal_guard(sets, "map", take, *registry).error(), RemovalRefusal::operation_busy);
  nothing_taken("map");
  permit_free = true;

  // A tool installs: the runtime registration is refused; the permit and
  // the mark are given back.
  {
    auto installing = registry->begin_install_task("other");
    ASSERT_TRUE(installing);
    EXPECT_EQ(begin_tool_removal_guard(sets, "map", take, *registry).error(), RemovalRefusal::job_busy);
    EXPECT_FALSE(sets->is_under_way("map"));
    EXPECT_EQ(permits, 1);
  }
  // The closing registry refuses the same way.
  ASSERT_TRUE(registry->close_registry_if_idle());
  EXPECT_EQ(begin_tool_removal_guard(sets, "map", take, *registry).error(), RemovalRefusal::job_busy);
  nothing_taken("map");
  // Needed for the rest of the test: a closed registry goes on refusing removals, installs and
  // starts.
  registry->reopen_registry();

  // Granted: the mark, the permit and the registration are held; installs
  // and starts are kept out and a second removal of the tool is busy.
  {
    auto guard = begin_tool_removal_guard(sets, "map", take, *registry);
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->id(), "map");
    EXPECT_TRUE(sets->is_under_way("map"));
    EXPECT_EQ(permits, 0);
    EXPECT_TRUE(registry->is_game_runtime_installing());
    // Another tool's id is used on purpose: the guard for "map" keeps out installs and starts of
    // every tool, because it occupies the runtime registration and not just its own tool.
    EXPECT_FALSE(registry->begin_install_task("other"));
    EXPECT_FALSE(registry->start_tool_launch_process("other", [] { return 0; }));
    EXPECT_FALSE(ensure_game_runtime_not_installing(*registry));
    EXPECT_EQ(ensure_game_runtime_not_installing(*registry).error(), "工具正在安装或Lanternhall正在退出");
    // The refused call must undo only what it took itself. Clearing the mark here would show the
    // first removal as finished while it is still under way.
    EXPECT_EQ(begin_tool_removal_guard(sets, "map", take, *registry).error(), RemovalRefusal::operation_busy);
    EXPECT_TRUE(sets->is_under_way("map")) << "a refused second removal takes the first one's mark away";
    // Moved, the guard still holds everything once.
    ToolRemovalGuard moved = std::move(*guard);
    EXPECT_EQ(permits, 0);
  }
  nothing_taken("map");
  EXPECT_FALSE(sets->was_tried("map")) << "the caller marks a removal tried, not the guard";
  // The returned hold is a temporary and ends with this statement, so no start is in flight when
  // the next removal is asked for.
  EXPECT_TRUE(registry->start_tool_launch_process("other", [] { return 0; }));
  // A removal that was released, and not marked tried, can be asked for again. This guard lives to
  // the end of the test, where it is destroyed before the counter its deleter uses, because locals
  // go in reverse order.
  auto again = begin_tool_removal_guard(sets, "map", take, *registry);
  EXPECT_TRUE(again);
}

// start_tool_process tries a second time only after permission_denied, and whatever the second try
// answers is final. The first part feeds it scripted answers, the second a refusal by the system
// itself.
TEST(ToolStart, OnlyAccessDeniedIsTriedAgainInsideTheJob) {
  const auto denied = IoError::custom(IoErrorKind::permission_denied, "denied");
  const auto missing = IoError::custom(IoErrorKind::not_found, "missing");
  struct Row {
    std::string name;
    std::vector<std::optional<IoError>> answers;  // none: the start succeeds
    std::size_t tries;
    bool started;
  };
  // The rows that expect failure end in an answer that would succeed. One try too many would
  // therefore show twice: in the count and as a tool that started.
  const std::vector<Row> rows{
      {"started at once", {std::nullopt}, 1, true},
      {"denied, then started", {denied, std::nullopt}, 2, true},
      {"denied twice: the second answer is final", {denied, denied, std::nullopt}, 2, false},
      {"denied, then another failure", {denied, missing, std::nullopt}, 2, false},
      {"another failure is final at once", {missing, std::nullopt}, 1, false},
  };
  ridod::testing::TempDir dir;
  const auto handoff = dir / "handoff.sh";
  // The stream is a temporary, closed at the end of this statement. That matters because Linux
  // refuses to run a file that is still open for writing.
  std::ofstream(handoff) << "#!/bin/sh\nexit 0\n";
  stdfs::permissions(handoff, stdfs::perms::owner_all);
  for (const auto& row : rows) {
    std::size_t tries = 0;
    const ToolStartFn start = [&](const platform::ChildCommand& command) -> Result<platform::DetachedChild, IoError> {
      // The counter is also the index of the next scripted answer; at() throws if there are more
      // tries than the row provides.
      const auto& answer = row.answers.at(tries++);
      if (answer) return fail(*answer);
      return platform::start_detached_child(command);
    };
    auto started = start_tool_process(start, platform::ChildCommand{handoff, {}, dir.path(), {}});
    EXPECT_EQ(tries, row.tries) << row.name;
    EXPECT_EQ(started.has_value(), row.started) << row.name;
  }
  // The system's own refusal: a tool file that may not be run is tried
  // twice and ends as a failed start with the system's code.
  const auto locked = dir / "locked.sh";
  std::ofstream(locked) << "#!/bin/sh\nexit 0\n";
  // No execute bit for anyone: Linux then refuses to run the file even for root, so the result
  // does not depend on the user who runs the test.
  stdfs::permissions(locked, stdfs::perms::owner_read | stdfs::perms::owner_write);
  std::size_t tries = 0;
  const ToolStartFn counted = [&](const platform::ChildCommand& command) {
    ++tries;
    return platform::start_detached_child(command);
  };
  auto refused = start_tool_process(counted, platform::ChildCommand{locked, {}, dir.path(), {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(tries, 2u);
  EXPECT_EQ(refused.error().kind(), IoErrorKind::permission_denied);
  // A start that failed has no process to watch, so the view comes straight from the error and
  // carries the system's code.
  EXPECT_EQ(watch_tool_early_exit(refused, std::chrono::milliseconds(100)),
            (ToolExitView{ToolExitView::Kind::spawn_failed, refused.error().os_code()}));
}

// The answer is the real path of the folder, not the text that was passed in, or nullopt. A few
// bytes are enough as file contents, because the check looks at what each name is and not at what
// is in it.
TEST(GameFolderFiles, OnlyARealFolderHoldingEachFileAsAFile) {
  ridod::testing::TempDir dir;
  const auto game = dir / "games" / "GTA VI";
  stdfs::create_directories(game);
  std::ofstream(game / "game_scarlett_master.exe") << "MZ";
  std::ofstream(game / "shaders.rpf") << "RPF";
  // Made canonical for the comparison, since the temporary folder may itself lie behind a link.
  const auto real = stdfs::canonical(game).string();
  EXPECT_EQ(check_game_folder_files(play_game_files, game.string()), std::optional<std::string>(real));
  // Reached through a link: the real folder is answered.
  stdfs::create_directory_symlink(game, dir / "linked");
  EXPECT_EQ(check_game_folder_files(play_game_files, (dir / "linked").string()), std::optional<std::string>(real));

  // The three folders below each hold a proper game_scarlett_master.exe and spoil only
  // shaders.rpf, so a check that stopped after the first listed file would accept them.
  const auto other = dir / "other";
  stdfs::create_directories(other / "shaders.rpf");
  std::ofstream(other / "game_scarlett_master.exe") << "MZ";
  const auto linked_file = dir / "linked-file";
  stdfs::create_directories(linked_file);
  std::ofstream(linked_file / "game_scarlett_master.exe") << "MZ";
  // The link leads to a good file and is still refused. A folder may be reached through a link, as
  // above, but a listed file must be a regular file itself.
  stdfs::create_symlink(game / "shaders.rpf", linked_file / "shaders.rpf");
  const auto missing = dir / "missing";
  stdfs::create_directories(missing);
  std::ofstream(missing / "game_scarlett_master.exe") << "MZ";
  // The rows with "." and ".." lead to the real game folder, so they are refused for their text
  // alone. Joining paths with "/" does not tidy such parts away, which keeps them in the string
  // that is checked.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"a listed name that is a folder", other.string()},
      {"a listed name that is a link", linked_file.string()},
      {"a listed name missing", missing.string()},
      {"no such folder", (dir / "nowhere").string()},
      {"a file, not a folder", (game / "shaders.rpf").string()},
      {"relative", "games/GTA VI"},
      {"a dot-dot part", (dir / "games" / ".." / "games" / "GTA VI").string()},
      {"a dot part", (dir / "games" / "." / "GTA VI").string()},
      {"a double quote", (dir / "a\"b").string()},
      {"a control character", (dir / "a\nb").string()},
      {"empty", ""},
      {"over 1024 bytes", "/" + std::string(1100, 'a')},
  };
  for (const auto& [name, folder] : refused) {
    EXPECT_EQ(check_game_folder_files(play_game_files, folder), std::nullopt) << name;
  }
}

// The answer leans to refusal: true means that play must not go on. Names match whatever their
// letter case, and a process list that cannot be read counts as running, because nothing then
// shows that the game is closed.
TEST(PlayCheck, TheGameOrALauncherRunningOrAnUnreadableListRefuses) {
  auto process = [](std::string name) {
    platform::RunningProcess p;
    p.pid = 7;
    p.name = std::move(name);
    return p;
  };
  using Snapshot = Result<std::vector<platform::RunningProcess>, IoError>;
  EXPECT_FALSE(is_gta6_or_launcher_running(Snapshot(std::vector<platform::RunningProcess>{process("bash")})));
  EXPECT_TRUE(is_gta6_or_launcher_running(Snapshot(std::vector{process("bash"), process("GAME_SCARLETT_MASTER.EXE")})));
  EXPECT_TRUE(is_gta6_or_launcher_running(Snapshot(std::vector{process("ScarlettLauncher.exe")})));
  EXPECT_TRUE(is_gta6_or_launcher_running(Snapshot(fail(IoError::custom(IoErrorKind::other, "no /proc")))));
}

// Two decisions share the same tool and lookups: whether a requested install or update has work to
// do, and what opening the tool calls for. Both compare versions by strict precedence, so
// 2.0.0-rc.1 is older than package 2.0.0 and 2.0.0+9 is newer.
TEST(BlockToolDecisions, InstallNeedAndOpenActionTables) {
  content_rules::ToolEntry entry;
  entry.id = "map";
  entry.game = "gta6";
  entry.listed = true;
  entry.install.uninstall_key = "Map";
  entry.install.package = content_rules::PackageInfo{"2.0.0", "https://x/p.exe", "ab", 1, std::nullopt};
  auto lookup = [](discovery::AppInstallState state, std::optional<std::string> version, bool executable) {
    discovery::InstallLookup l;
    l.state = state;
    l.version = std::move(version);
    // State and executable are set apart from each other, so a tool can be recorded as installed
    // with no program to start.
    if (executable) {
      l.executable = stdfs::path("/t/map.exe");
      l.folder = stdfs::path("/t");
    }
    return l;
  };
  using S = discovery::AppInstallState;
  using M = blocks::ToolInstallMode;
  const auto absent = lookup(S::not_installed, std::nullopt, false);
  const auto old_one = lookup(S::installed, std::string("1.0.0"), true);
  const auto current = lookup(S::installed, std::string("2.0.0"), true);
  const auto garbled = lookup(S::installed, std::string("two"), true);
  const auto unreadable = lookup(S::unreadable, std::nullopt, false);
  const auto pre_release = lookup(S::installed, std::string("2.0.0-rc.1"), true);
  const auto lettered = lookup(S::installed, std::string("v1.0.0"), true);
  const auto built_later = lookup(S::installed, std::string("2.0.0+9"), true);
  bool runs = false;
  int asked = 0;
  // Reads runs by reference, so each row can set its own answer, and counts its calls so that the
  // test can also tell when the question is put.
  const std::function<Result<bool, blocks::ToolOpenError>()> running = [&]() -> Result<bool, blocks::ToolOpenError> {
    ++asked;
    return runs;
  };
  struct Need {
    std::string name;
    discovery::InstallLookup installed;
    M mode;
    std::string minimum;
    bool listed;
    bool tool_runs;
    std::string answer;  // "serves", "install" or the refusal's message
  };
  // A readable installed version serves an install request before the minimum is looked at, which
  // is why 1.0.0 serves with a minimum of 9.0.0. For a missing tool the package itself must reach
  // the minimum: 2.0.0 passes 2.0.0-rc.1 but not 2.0.1-0. "v1.0.0" cannot be compared, because the
  // strict rule refuses the leading v.
  const std::vector<Need> needs{
      {"install a missing tool", absent, M::install, "1.0.0", true, false, "install"},
      {"install an installed tool: it serves", old_one, M::install, "9.0.0", true, false, "serves"},
      {"install with an unreadable installed version", garbled, M::install, "1.0.0", true, false,
       "installed version could not be verified"},
      {"update a missing tool", absent, M::update, "1.0.0", true, false, "install the tool before updating"},
      {"update an old tool", old_one, M::update, "1.0.0", true, false, "install"},
      {"update a current tool: it serves", current, M::update, "1.0.0", true, false, "serves"},
      {"update while the tool runs", old_one, M::update, "1.0.0", true, true, "close the tool before updating"},
      {"update an unreadable version", garbled, M::update, "1.0.0", true, false, "installed version cannot be compared"},
      {"the package below the minimum", absent, M::install, "2.1.0", true, false, "no compatible accepted package"},
      {"delisted", absent, M::install, "1.0.0", false, false, "tool is no longer listed"},
      {"installation unreadable", unreadable, M::install, "1.0.0", true, false, "could not verify tool installation"},
      {"the package is the release of a pre-release minimum", absent, M::install, "2.0.0-rc.1", true, false, "install"},
      {"the package is below a pre-release of the next patch", absent, M::install, "2.0.1-0", true, false,
       "no compatible accepted package"},
      {"update a pre-release of the package's version", pre_release, M::update, "1.0.0", true, false, "install"},
      {"update a tool whose version has a leading v", lettered, M::update, "1.0.0", true, false,
       "installed version cannot be compared"},
      {"update a tool already past the package by its build", built_later, M::update, "1.0.0", true, false, "serves"},
      {"the minimum is no version", absent, M::install, "2", true, false, "no compatible accepted package"},
  };
  for (const auto& row : needs) {
    auto e = entry;
    e.listed = row.listed;
    runs = row.tool_runs;
    auto need = evaluate_tool_install_need(e, row.installed, row.minimum, row.mode, running);
    // Brings the three possible results down to one text, so a row also checks which refusal was
    // given and not just that there was one.
    const std::string answer = need ? (need->serves ? "serves" : "install") : need.error().message;
    EXPECT_EQ(answer, row.answer) << row.name;
  }
  // The three are the old tool, the old tool that runs and the pre-release. The other update rows
  // already serve or are refused earlier, so they never reach the question.
  EXPECT_EQ(asked, 3) << "the running check is asked only before an update that installs";

  struct Open {
    std::string name;
    discovery::InstallLookup installed;
    std::string minimum;
    bool listed;
    std::string answer;
  };
  // Launch needs an executable and a version at or above the minimum. Otherwise the package must
  // reach the minimum: 1.0.0 with minimum 1.5.0 becomes an update to 2.0.0, while minimum 3.0.0 is
  // refused. A missing tool that is delisted cannot be installed either.
  const std::vector<Open> opens{
      {"installed at the minimum", current, "2.0.0", true, "launch"},
      {"a pre-release of the minimum is below it", pre_release, "2.0.0", true, "update"},
      {"a build of the minimum meets it", built_later, "2.0.0", true, "launch"},
      {"installed below the minimum", old_one, "1.5.0", true, "update"},
      {"missing", absent, "1.0.0", true, "install"},
      {"below the minimum, no package reaches it", old_one, "3.0.0", true,
       "no accepted package meets tool version minimum"},
      {"missing, delisted", absent, "1.0.0", false, "tool executable and compatible package unavailable"},
      {"an entry without its executable counts as missing", lookup(S::installed, std::string("2.0.0"), false), "1.0.0",
       true, "install"},
  };
  for (const auto& row : opens) {
    auto e = entry;
    e.listed = row.listed;
    auto decision = decide_tool_open_action(e, row.installed, row.minimum);
    std::string answer;
    if (!decision) answer = decision.error().message;
    else if (*decision == ToolOpenDecision::launch) answer = "launch";
    else if (*decision == ToolOpenDecision::update) answer = "update";
    else answer = "install";
    EXPECT_EQ(answer, row.answer) << row.name;
  }
}

// The folder for diagnostics must lie inside "feedback" under the home, and here any unfit value
// refuses the whole call. That is stricter than build_tool_command_line, which drops an unfit game
// folder and goes on.
TEST(DiagnosticsCommandLine, OnlyInsideTheHomesFeedbackFolder) {
  const stdfs::path home = "/home/p/.local/share/app";
  auto args = build_diagnostics_command_line(home, "gta6", std::string("/games/gta"), home / "feedback" / "diag-1");
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(*args, (std::vector<std::string>{"--ridod-launch", "--ridod-contract=1", "--ridod-home=" + home.string(),
                                             "--ridod-lang=zh-CN", "--ridod-action=collectDiagnostics",
                                             "--ridod-game-dir=/games/gta", "--ridod-game=gta6",
                                             "--ridod-diag-dir=" + (home / "feedback" / "diag-1").string()}));
  struct Row {
    std::string name;
    stdfs::path home;
    std::string game;
    std::optional<std::string> game_dir;
    stdfs::path folder;
  };
  // Each row spoils one value and keeps the others good. "feedback2" begins with the same letters
  // as the allowed folder, so a plain text prefix would let it in; the ".." row begins with the
  // right folder but leads out to "logs".
  const std::vector<Row> refused{
      {"outside feedback", home, "gta6", std::nullopt, home / "logs" / "diag"},
      {"a sibling named like it", home, "gta6", std::nullopt, home.string() + "/feedback2/diag"},
      {"climbing out", home, "gta6", std::nullopt, home / "feedback" / ".." / "logs"},
      {"relative folder", home, "gta6", std::nullopt, "feedback/diag"},
      {"relative home", "app", "gta6", std::nullopt, home / "feedback" / "diag"},
      {"empty game", home, "", std::nullopt, home / "feedback" / "diag"},
      {"game with a hyphen", home, "gta-6", std::nullopt, home / "feedback" / "diag"},
      {"unsafe game folder", home, "gta6", std::string("/games/\"x"), home / "feedback" / "diag"},
      {"relative game folder", home, "gta6", std::string("games"), home / "feedback" / "diag"},
  };
  for (const auto& row : refused) {
    auto refusal = build_diagnostics_command_line(row.home, row.game, row.game_dir, row.folder);
    ASSERT_FALSE(refusal) << row.name;
    // One message covers all refusals, so a caller cannot tell from it which value was unfit.
    EXPECT_EQ(refusal.error(), "诊断上下文不合规") << row.name;
  }
}

// Three installs stand for the cases an exit meets: one still downloading, one already in its
// install stage and one the user paused. They stay registered to the end, because the registry's
// answers depend on their stages and stop requests.
TEST(InstallRegistry, PauseAndExit) {
  ridod::testing::TempDir dir;
  auto registry = ToolInstallRegistry::create();
  auto downloading = registry->begin_install_task("a");
  auto installing = registry->begin_install_task("b");
  auto paused_one = registry->begin_install_task("c");
  ASSERT_TRUE(downloading && installing && paused_one);
  const auto marker_a = resume_marker_path(dir.path(), "a");
  const auto marker_c = resume_marker_path(dir.path(), "c");
  // The record must be in place before an exit: it supplies the name to report, the marker's path
  // and the digest to write there.
  ASSERT_TRUE(registry->set_resume_record(*downloading->registration.task(), {"Tool A", marker_a, "ABCDEF"}));
  ASSERT_TRUE(registry->set_resume_record(*installing->registration.task(), {"Tool B", resume_marker_path(dir.path(), "b"), "00"}));
  ASSERT_TRUE(registry->set_resume_record(*paused_one->registration.task(), {"Tool C", marker_c, "11"}));
  ASSERT_TRUE(registry->set_install_stage(*installing->registration.task(), Stage::verify));
  ASSERT_TRUE(registry->set_install_stage(*installing->registration.task(), Stage::install));

  // A user's pause: true, stop stored, the marker deleted; never in install.
  stdfs::create_directories(marker_c.parent_path());
  // Put on disk first so that the pause has a marker to delete; otherwise the check that it is
  // gone would prove nothing.
  std::ofstream(marker_c) << "11";
  EXPECT_TRUE(registry->pause_install_by_id("c"));
  EXPECT_FALSE(stdfs::exists(marker_c));
  EXPECT_TRUE(paused_one->registration.task()->stop_requested());
  // An install whose installer may be running is not interrupted: the call answers false and no
  // stop is stored, so the task goes on.
  EXPECT_FALSE(registry->pause_install_by_id("b"));
  EXPECT_FALSE(installing->registration.task()->stop_requested());
  EXPECT_FALSE(registry->pause_install_by_id("missing"));
  // The stop wins over progress. A task that was paused as its download ended learns it here,
  // before it moves on to the next stage.
  EXPECT_EQ(registry->set_install_stage(*paused_one->registration.task(), Stage::verify).error(), RegistryRefusal::paused);

  std::vector<std::string> logged;
  auto writer = [](const stdfs::path& path, std::string_view text) -> Result<void, std::string> {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return ok;
  };
  // Closes the registry, asks the downloads to stop and writes their markers through the given
  // writer. The names returned are those of installs that could not be paused, here only "Tool B".
  auto names = registry->begin_exit_pause_installs(writer, [&](std::string line) { logged.push_back(line); });
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"Tool B"});
  EXPECT_TRUE(downloading->registration.task()->stop_requested());
  std::ifstream in(marker_a);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The marker holds the digest exactly as recorded, in capitals; the comparison that ignores case
  // happens when the marker is read.
  EXPECT_EQ(content, "ABCDEF");
  EXPECT_FALSE(stdfs::exists(marker_c));  // paused by the user: not queued
  // A second exit is refused while the first one holds the registry closed, and new installs are
  // refused for the same reason.
  EXPECT_EQ(registry->begin_exit_pause_installs(writer, {}).error(), RegistryRefusal::busy);
  EXPECT_EQ(registry->begin_install_task("z").error(), RegistryRefusal::busy);
  registry->reopen_registry();
  EXPECT_TRUE(registry->begin_install_task("z"));
  // Reopening admits new installs but does not take back stops already requested, so a download
  // paused for the exit has to be started again.
  EXPECT_TRUE(downloading->registration.task()->stop_requested());
}

// A marker counts only while the tool is listed and its text is the package's digest. A delisted
// tool fails even with the right digest, and an empty, overlong or differing text fails for a
// listed one.
TEST(ResumeMarker, MatchesTheDigestIgnoringCase) {
  ridod::testing::TempDir dir;
  content_rules::ToolEntry entry;
  entry.id = "t";
  // The package is optional and must hold a value before its digest can be set through it.
  entry.install.package = content_rules::PackageInfo{};
  entry.install.package->sha256 = "abcdef";
  const auto marker = resume_marker_path(dir.path(), "t");
  stdfs::create_directories(marker.parent_path());
  struct Case {
    std::string content;
    bool listed;
    bool matches;
  };
  for (const auto& c : std::vector<Case>{{"ABCDEF", true, true}, {"abcdef", false, false}, {"", true, false},
                                         {std::string(65, 'a'), true, false}, {"abcdeg", true, false}}) {
    // Truncating removes the previous row's text, and the temporary stream closes here, so the
    // check below reads the new content.
    std::ofstream(marker, std::ios::trunc) << c.content;
    entry.listed = c.listed;
    EXPECT_EQ(resume_marker_matches(dir.path(), entry), c.matches) << c.content;
  }
}

// A process belongs to a tool when its image path equals the tool's executable, letter case
// included, and it runs under the given user. The process name alone is not enough, so the "b.exe"
// row without a readable image is left out.
TEST(RunningTools, MatchedByExactImageAndUser) {
  content_rules::ToolEntry a;
  a.id = "a";
  content_rules::ToolEntry b;
  b.id = "b";
  const std::vector<InstalledTool> installed{{a, "/t/A/a.exe", "/t/A"}, {b, "/t/B/b.exe", "/t/B"}};
  const std::vector<platform::RunningProcess> rows{
      {30, "a.exe", stdfs::path("/t/A/a.exe"), 1000, 1},
      {20, "a.exe", stdfs::path("/t/A/a.exe"), 1000, 2},
      {20, "a.exe", stdfs::path("/t/A/a.exe"), 1000, 2},
      {40, "a.exe", stdfs::path("/t/A/a.exe"), 1001, 3},  // another user
      {50, "A.exe", stdfs::path("/t/A/A.exe"), 1000, 4},  // letter case differs
      {60, "b.exe", std::nullopt, 1000, 5},               // image unreadable
      {0, "b.exe", stdfs::path("/t/B/b.exe"), 1000, 6},
  };
  // Tool b has one row without an image and one with process number 0, so it drops out of the
  // result altogether.
  const auto running = match_running_tool_processes(installed, rows, 1000);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].tool.entry.id, "a");
  // Process numbers come back ascending and without repeats: 30, 20, 20 become 20, 30.
  EXPECT_EQ(running[0].pids, (std::vector<std::uint32_t>{20, 30}));
}

// The rule behind path values on a command line: absolute, valid UTF-8, at most 1024 bytes, with
// no double quote and no control character.
TEST(PathArgument, OneRuleForEveryCaller) {
  struct Case {
    std::string text;
    bool safe;
  };
  // Control characters are judged by code point, not by byte: \xc2\x85 is U+0085, a control
  // character, while \xc2\xa0 is U+00A0, a no-break space, and passes. \xff cannot occur in UTF-8.
  // The length counts the slash, so 1 + 1023 bytes pass and 1 + 1024 do not.
  const std::vector<Case> cases{
      {"/games/poe", true},          {"", false},
      {"games/poe", false},          {"/games/\"x\"", false},
      {"/games/\tx", false},         {"/games/\x7f", false},
      {"/games/\xc2\x85", false},    {"/games/\xc2\xa0" "ok", true},
      {"/games/\xff", false},        {"/" + std::string(1023, 'a'), true},
      {"/" + std::string(1024, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::is_safe_absolute_path_argument(c.text), c.safe) << c.text;
}

}  // namespace
}  // namespace ridod::ext_tools
