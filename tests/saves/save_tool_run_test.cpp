// The save tool's configuration document, byte for byte, and its runs with
// real processes: small stand-in programs that echo what they were given,
// fail, flood their output or hang.
#include "saves/tool/save_tool_run.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <fstream>
#include <thread>

#include "core/json/json.hpp"
#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

TEST(SaveToolConfig, BackupFormIsExactWithGlobEscapes) {
  ToolConfigInput input;
  input.game_key = "gta6";
  input.members = {"saves", "we[i]rd"};
  input.source_root = "/snap/source";
  auto config = build_ludusavi_config(input);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config,
            R"({"manifest":{"enable":false,"secondary":[]},"cloud":{"synchronize":false,"remote":null},)"
            R"("release":{"check":false},"roots":[],"customGames":[{"name":"ridod/gta6","files":)"
            R"(["/snap/source/saves","/snap/source/we[[]i[]]rd"],"registry":[]}],"redirects":[],)"
            R"("backup":{"format":{"chosen":"zip"},"retention":{"full":1,"differential":0}}})");
}

TEST(SaveToolConfig, RestoreFormRedirectsUnescaped) {
  ToolConfigInput input;
  input.game_key = "pbz";
  input.members = {"a[1]"};
  input.source_root = "/snap/source";
  input.target_root = "/snap/readback";
  input.full = 2;
  input.differential = 3;
  auto config = build_ludusavi_config(input);
  ASSERT_TRUE(config);
  EXPECT_NE(config->find(R"("files":[])"), std::string::npos);
  EXPECT_NE(config->find(R"("redirects":[{"kind":"restore","source":"/snap/source/a[1]","target":"/snap/readback/a[1]"}])"),
            std::string::npos);
  EXPECT_NE(config->find(R"("retention":{"full":2,"differential":3})"), std::string::npos);
}

TEST(SaveToolConfig, InexpressibleDocumentsAreNone) {
  struct Row {
    const char* what;
    ToolConfigInput input;
  };
  const Row rows[] = {
      {"full count 0", {"pbz", {"m"}, "/s", std::nullopt, 0, 0}},
      {"target inside source", {"pbz", {"m"}, "/s", stdfs::path("/s/readback"), 1, 0}},
      {"source inside target", {"pbz", {"m"}, "/t/source", stdfs::path("/t"), 1, 0}},
      {"question mark", {"pbz", {"m?"}, "/s", std::nullopt, 1, 0}},
      {"brace", {"pbz", {"{m}"}, "/s", std::nullopt, 1, 0}},
      {"control character", {"pbz", {"m\x01"}, "/s", std::nullopt, 1, 0}},
      {"relative root", {"pbz", {"m"}, "s", std::nullopt, 1, 0}},
      {"dot dot", {"pbz", {".."}, "/s", std::nullopt, 1, 0}},
  };
  for (const auto& row : rows) EXPECT_FALSE(build_ludusavi_config(row.input)) << row.what;
  EXPECT_TRUE(build_ludusavi_config({"pbz", {"m"}, "/s", stdfs::path("/sx"), 1, 0}));
}

TEST(SaveToolConfig, ToolFormOfPaths) {
  EXPECT_EQ(to_save_tool_path("\\\\?\\C:\\x"), std::nullopt);  // not absolute once the prefix goes
  EXPECT_EQ(to_save_tool_path("/a\\b"), "/a/b");
  EXPECT_EQ(to_save_tool_path("/a/b"), "/a/b");
  EXPECT_FALSE(to_save_tool_path("/a/\xff"));
  EXPECT_EQ(save_tool_game_name("gta6"), "ridod/gta6");
  EXPECT_EQ(save_tool_game_folder("gta6"), "ridod_gta6");
}

// Under Wine a path takes its Windows form through the prefix's drive
// table: the drive whose folder holds it most closely, forward slashes, the
// same characters refused; none when no drive reaches it.
TEST(SaveToolConfig, WineFormThroughTheDriveTable) {
  TempDir dir;
  const stdfs::path prefix = dir / "prefix";
  stdfs::create_directories(prefix / "drive_c");
  stdfs::create_directories(dir / "games");
  stdfs::create_directories(prefix / "dosdevices");
  stdfs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  stdfs::create_directory_symlink(dir / "games", prefix / "dosdevices" / "d:");
  const SaveToolHost wine{platform::ProgramHost::wine, prefix};
  const std::string root = stdfs::canonical(dir.path()).string();
  const stdfs::path base = root;
  EXPECT_EQ(to_save_tool_path(base / "games" / "snap" / "source", wine), "D:/snap/source");
  EXPECT_EQ(to_save_tool_path(base / "games", wine), "D:/");
  EXPECT_EQ(to_save_tool_path(base / "prefix" / "drive_c" / "users", wine), "C:/users");
  // No Z: drive: a folder outside every drive has no form.
  EXPECT_FALSE(to_save_tool_path(base / "elsewhere", wine));
  stdfs::create_directory_symlink("/", prefix / "dosdevices" / "z:");
  EXPECT_EQ(to_save_tool_path(base / "elsewhere", wine), "Z:" + root + "/elsewhere");
  EXPECT_EQ(to_save_tool_path(base / "games" / "x", wine), "D:/x");  // the closer drive wins
  EXPECT_FALSE(to_save_tool_path(base / "games" / "a?b", wine));
  EXPECT_FALSE(to_save_tool_path(base / "games" / ".." / "x", wine));
  EXPECT_FALSE(to_save_tool_path("relative", wine));
  // The configuration document takes the same form.
  auto config = build_ludusavi_config(ToolConfigInput{"gta6", {"saves"}, base / "games" / "source",
                                                      base / "games" / "readback", 1, 0, wine});
  ASSERT_TRUE(config);
  EXPECT_NE(config->find(R"("redirects":[{"kind":"restore","source":"D:/source/saves","target":"D:/readback/saves"}])"),
            std::string::npos);
  // The command line too.
  SaveToolRun run;
  run.mode = SaveToolMode::backups;
  run.config_folder = base / "games" / "cli-1";
  run.path = base / "games" / "archive";
  run.game_name = "ridod/gta6";
  run.host = wine;
  EXPECT_EQ(build_save_tool_command_line(run),
            (std::vector<std::string>{"--config", "D:/cli-1", "--no-manifest-update", "backups", "--api", "--path",
                                      "D:/archive", "ridod/gta6"}));
}

// A stand-in tool written as a Python program, opened and handed over as
// the proved tool would be.
SaveToolHandle stand_in(const TempDir& dir, const std::string& body) {
  const stdfs::path exe = dir / "ludusavi.exe";
  write_bytes(exe, "#!/usr/bin/env python3\nimport json, os, sys, time\n" + body);
  stdfs::permissions(exe, stdfs::perms::owner_all);
  auto file = platform::File::open(exe, {});
  EXPECT_TRUE(file);
  return SaveToolHandle{exe, std::move(*file)};
}

SaveToolRun backups_run(const TempDir& dir) {
  SaveToolRun run;
  run.mode = SaveToolMode::backups;
  run.config_folder = dir / "cli-1";
  run.path = dir / "archive";
  run.game_name = "ridod/gta6";
  return run;
}

TEST(SaveToolProcess, CommandLineOrderAndSurroundings) {
  TempDir dir;
  const auto tool = stand_in(dir, "json.dump({'argv': sys.argv[1:], 'stdin': sys.stdin.read(), 'nice': os.nice(0),"
                                  " 'group': os.getpgrp() == os.getpid()}, sys.stdout)\n");
  struct Row {
    SaveToolMode mode;
    std::vector<std::string> words;
  };
  const Row rows[] = {
      {SaveToolMode::backup, {"backup", "--force", "--no-cloud-sync", "--format", "zip"}},
      {SaveToolMode::backups, {"backups"}},
      {SaveToolMode::restore_preview, {"restore", "--force", "--no-cloud-sync", "--preview", "--backup", "b.zip"}},
      {SaveToolMode::restore, {"restore", "--force", "--no-cloud-sync", "--backup", "b.zip"}},
  };
  for (const auto& row : rows) {
    SaveToolRun run = backups_run(dir);
    run.mode = row.mode;
    run.backup_id = "b.zip";
    auto out = run_save_tool_process(tool, run);
    ASSERT_TRUE(out) << out.error().detail;
    auto value = json::from_text<json::Value>(*out);
    ASSERT_TRUE(value);
    std::vector<std::string> expected{"--config", (dir / "cli-1").string(), "--no-manifest-update"};
    expected.insert(expected.end(), row.words.begin(), row.words.end());
    expected.insert(expected.end(), {"--api", "--path", (dir / "archive").string(), "ridod/gta6"});
    json::Array argv;
    for (const auto& a : expected) argv.emplace_back(a);
    EXPECT_EQ(*value->as_object().find("argv"), json::Value(argv));
    EXPECT_EQ(*value->as_object().find("stdin"), json::Value(""));
    EXPECT_EQ(*value->as_object().find("nice"), json::Value(10));
    EXPECT_EQ(*value->as_object().find("group"), json::Value(true));
  }
}

TEST(SaveToolProcess, RunsTheProvedBytesEvenWhenThePathChanges) {
  TempDir dir;
  const auto tool = stand_in(dir, "print('proved')\n");
  // The name now points at other bytes; the open descriptor does not.
  write_bytes(dir / "other", "#!/usr/bin/env python3\nprint('swapped')\n");
  stdfs::permissions(dir / "other", stdfs::perms::owner_all);
  stdfs::rename(dir / "other", dir / "ludusavi.exe");
  auto out = run_save_tool_process(tool, backups_run(dir));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "proved\n");
}

TEST(SaveToolProcess, FailuresTable) {
  struct Row {
    const char* what;
    std::string body;
    std::optional<SaveToolErrorKind> kind;
    std::size_t output_size;
  };
  const Row rows[] = {
      {"exit 1", "sys.exit(1)\n", SaveToolErrorKind::integrity, 0},
      // A run that answered in full and then failed is a failure all the same.
      {"answered, then exit 1",
       "sys.stdout.write(json.dumps({'overall': {'totalGames': 1}, 'games': {}}))\nsys.exit(1)\n",
       SaveToolErrorKind::integrity, 0},
      {"printed, then exit 3", "print('restored')\nsys.exit(3)\n", SaveToolErrorKind::integrity, 0},
      {"exactly 8 MiB", "sys.stdout.write('x' * 8388608)\n", std::nullopt, 8388608},
      {"8 MiB and one byte", "sys.stdout.write('x' * 8388609)\n", SaveToolErrorKind::integrity, 0},
      {"killed by a signal", "os.kill(os.getpid(), 9)\n", SaveToolErrorKind::integrity, 0},
  };
  for (const auto& row : rows) {
    TempDir dir;
    const auto tool = stand_in(dir, row.body);
    auto out = run_save_tool_process(tool, backups_run(dir));
    if (!row.kind) {
      ASSERT_TRUE(out) << row.what;
      EXPECT_EQ(out->size(), row.output_size) << row.what;
      continue;
    }
    ASSERT_FALSE(out) << row.what;
    EXPECT_EQ(out.error().kind, *row.kind) << row.what;
  }
}

TEST(SaveToolProcess, HangIsKilledWithItsProcessGroup) {
  TempDir dir;
  // The tool starts a helper in its group, notes its id and hangs.
  const auto tool = stand_in(dir, "import subprocess\np = subprocess.Popen(['sleep', '600'])\n"
                                  "open(sys.argv[2] + '.helper', 'w').write(str(p.pid))\n"
                                  "sys.stdout.flush()\ntime.sleep(600)\n");
  SaveToolRun run = backups_run(dir);
  // Long enough for the helper to be started at nice 10 on a loaded machine.
  run.time_limit = 30s;
  const auto start = std::chrono::steady_clock::now();
  auto out = run_save_tool_process(tool, run);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, SaveToolErrorKind::io);
  const int helper = std::stoi(read_bytes(dir.path().string() + "/cli-1.helper"));
  // The helper went with the group (it may linger as a zombie of init).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    gone = text.empty() || text.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

// Wine is started by name and given the run's link to the proved file,
// never a "/proc/self" name that Wine's own processes would read as theirs.
TEST(SaveToolProcess, WineFormNamesTheRunsLinkToTheProvedFile) {
  TempDir dir;
  const auto tool = stand_in(dir, "print('x')\n");
  platform::BoundedRun run;
  run.host = platform::ProgramHost::wine;
  run.arguments = {"--api"};
  const stdfs::path link = dir / "ridod-run-a" / "program.exe";
  const auto argv = platform::bounded_run_argv(tool.exe_file, run, link);
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], "wine");
  EXPECT_EQ(argv[1], link.string());
  EXPECT_EQ(argv[2], "--api");
  run.host = platform::ProgramHost::native;
  EXPECT_EQ(platform::bounded_run_argv(tool.exe_file, run, link).front(), (dir / "ludusavi.exe").string());
}

// The host follows the proved file's first bytes: a Windows program runs
// through Wine in the configured prefix, a script or native program
// directly; the file is put back at its start either way.
TEST(SaveToolProcess, HostFollowsTheProvedFile) {
  TempDir dir;
  ScopedEnv prefix("WINEPREFIX", (dir / "prefix").c_str());
  auto script = stand_in(dir, "print('x')\n");
  auto native = save_tool_host_of(script);
  ASSERT_TRUE(native);
  EXPECT_EQ(native->program, platform::ProgramHost::native);
  write_bytes(dir / "pe.exe", std::string("MZ\x90\0", 4) + "rest");
  auto file = platform::File::open(dir / "pe.exe", {});
  ASSERT_TRUE(file);
  SaveToolHandle pe{dir / "pe.exe", std::move(*file)};
  auto wine = save_tool_host_of(pe);
  ASSERT_TRUE(wine);
  EXPECT_EQ(wine->program, platform::ProgramHost::wine);
  EXPECT_EQ(wine->wine_prefix, dir / "prefix");
  std::array<std::byte, 2> head{};
  ASSERT_TRUE(pe.exe_file.read_full(head));
  EXPECT_EQ(head[0], std::byte{'M'});
  // A Wine host without an absolute prefix runs nothing.
  SaveToolRun run = backups_run(dir);
  run.host = SaveToolHost{platform::ProgramHost::wine, "relative"};
  auto out = run_save_tool_process(script, run);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, SaveToolErrorKind::integrity);
}

TEST(SaveToolProcess, PathWithoutToolFormRunsNothing) {
  TempDir dir;
  const auto tool = stand_in(dir, "open(os.path.join(os.path.dirname(sys.argv[0]), 'ran'), 'w')\n");
  SaveToolRun run = backups_run(dir);
  run.path = dir / "a?b";
  auto out = run_save_tool_process(tool, run);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, SaveToolErrorKind::integrity);
}

}  // namespace
}  // namespace ridod::saves
