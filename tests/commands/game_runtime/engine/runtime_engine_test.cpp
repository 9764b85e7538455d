// The runtime engine's standalone pieces: mods.txt lines kept byte for
// byte, the folder probes and their limits, tool Mod folders, and runtime
// packages with unlisted, case-variant and link entries and lying headers.
#include <gtest/gtest.h>

#include "commands/game_runtime/engine/folder_probes.hpp"
#include "commands/game_runtime/engine/mods_txt.hpp"
#include "commands/game_runtime/engine/runtime_inputs.hpp"
#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::runtime_engine {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// ---- mods.txt ----

TEST(ModsTxt, KeepsThePlayersLinesByteForByte) {
  // drop names the mods whose enabled lines go; add names those written as new enabled lines at
  // the top.
  struct Case {
    const char* name;
    std::string old_content;
    std::vector<std::string> drop, add;
    std::string expected;
  };
  // In the second row the line for A is dropped and written again first, ending in \r\n like the
  // old text; empty text gets \n. A line goes only when it is a name, one colon and 1, whatever
  // the spaces: a 0, a trailing note, a second colon or a broken byte keeps it. Dropping the
  // unended "B : 1" leaves "Y : 1\n" with its own newline, below the new T line.
  const Case cases[] = {
      {"empty, two added", "", {}, {"A", "B"}, "A : 1\nB : 1\n"},
      {"crlf kept, dropped line re-added first", "X : 1\r\nA : 1\r\n", {"A"}, {"A"}, "A : 1\r\nX : 1\r\n"},
      {"every spelling of an enabled line goes", "A:1\nA : 1\n  A   :   1  \nA : 0\nA : 1 ; note\n", {"A"}, {},
       "A : 0\nA : 1 ; note\n"},
      {"names compare byte for byte", "a : 1\n", {"A"}, {}, "a : 1\n"},
      {"nothing dropped: added twice", "A : 1\n", {}, {"A"}, "A : 1\nA : 1\n"},
      {"last line without newline stays last", "Y : 1\nB : 1", {"B"}, {"T"}, "T : 1\nY : 1\n"},
      {"last line without newline kept as it is", "B : 1\nY : 1", {"B"}, {"T"}, "T : 1\nY : 1"},
      {"two colons stay", "A : 1 : x\n", {"A"}, {}, "A : 1 : x\n"},
      {"invalid text stays", "A : 1\xff\n; comment\n", {"A"}, {}, "A : 1\xff\n; comment\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_mods_txt(c.old_content, c.drop, c.add), c.expected) << c.name;
}

// ---- probes ----

class Probes : public ::testing::Test {
protected:
  // Spells out base_ with ue4ss below it. Change one without the other and the probes look at a
  // folder the tests never fill.
  stdfs::path ue4ss() const { return root_ / "Game" / "Binaries" / "Win64" / "ue4ss"; }
  TempDir dir_;
  // Built from dir_, so it has to be declared after it.
  stdfs::path root_ = dir_ / "root";
  std::string base_ = "Game/Binaries/Win64";
};

TEST_F(Probes, LogFilesAndTheVortexMarkerAreNotForeign) {
  // A missing folder is a successful answer of false, not an error.
  EXPECT_FALSE(scan_runtime_folder_for_foreign_files(root_, base_).value());  // no folder
  // The upper-case ending still counts as a log, and the marker below is accepted two folders
  // down.
  write_bytes(ue4ss() / "UE4SS.LOG", "x");
  write_bytes(ue4ss() / "a" / "b" / "__FOLDER_MANAGED_BY_VORTEX", "");
  EXPECT_FALSE(scan_runtime_folder_for_foreign_files(root_, base_).value());
  write_bytes(ue4ss() / "a" / "settings.txt", "x");
  // One ordinary file two levels down is enough to turn the answer.
  EXPECT_TRUE(scan_runtime_folder_for_foreign_files(root_, base_).value());
}

TEST_F(Probes, OnlyTheModListItselfIsNotForeign) {
  struct Case {
    std::string relative;
    bool foreign;
  };
  // Paths are relative to the ue4ss folder. Only the list directly in Mods is let through, in any
  // case; the same name one level higher or deeper, or with a further ending, is foreign.
  const std::vector<Case> cases = {{"Mods/mods.txt", false},
                                   {"MODS/Mods.TXT", false},
                                   {"mods.txt", true},
                                   {"Mods/PlayerMod/mods.txt", true},
                                   {"Other/mods.txt", true},
                                   {"Mods/mods.txt.bak", true}};
  for (const auto& c : cases) {
    // Without this a foreign file from an earlier case would decide the later ones.
    stdfs::remove_all(ue4ss());
    write_bytes(ue4ss() / c.relative, "PlayerMod : 1\n");
    EXPECT_EQ(scan_runtime_folder_for_foreign_files(root_, base_).value(), c.foreign) << c.relative;
  }
}

TEST_F(Probes, DepthAndEntryLimitsStopAsForeignRuntime) {
  auto deep = ue4ss();
  // 64 nested folders are still scanned and hold nothing foreign; the 65th, added below, ends the
  // scan.
  for (int i = 0; i < 64; ++i) deep /= "d";
  stdfs::create_directories(deep);
  EXPECT_FALSE(scan_runtime_folder_for_foreign_files(root_, base_).value());
  stdfs::create_directories(deep / "d");
  auto blocked = scan_runtime_folder_for_foreign_files(root_, base_);
  // Hitting a limit is an error with a reason, not a plain true: the scan has not seen the whole
  // folder.
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().state, RuntimeState::blocked);
  EXPECT_EQ(blocked.error().detail.reason, RuntimeBlockReason::foreign_runtime);

  stdfs::remove_all(ue4ss());
  stdfs::create_directories(ue4ss() / "logs");
  // Logs are not foreign by themselves, so only the number of entries can stop this scan.
  for (int i = 0; i < 20000; ++i) write_bytes(ue4ss() / "logs" / (std::to_string(i) + ".log"), "");
  // 20000 files and their folder: 20001 listed entries.
  auto many = scan_runtime_folder_for_foreign_files(root_, base_);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().detail.reason, RuntimeBlockReason::foreign_runtime);
}

TEST_F(Probes, ALinkInsideTheRuntimeFolderFailsTheScan) {
  write_bytes(dir_ / "elsewhere" / "x.log", "");
  stdfs::create_directories(ue4ss());
  // The link leads to a folder holding just a log, which would pass as a real folder. The link
  // itself is what fails the scan.
  stdfs::create_directory_symlink(dir_ / "elsewhere", ue4ss() / "linked");
  EXPECT_FALSE(scan_runtime_folder_for_foreign_files(root_, base_));
}

TEST_F(Probes, IntactRuntimeAndGateFiles) {
  write_bytes(ue4ss() / "UE4SS.dll", "runtime");
  // The path is relative to base_, and 7 is the length of "runtime".
  const content_rules::RuntimeFile file{"ue4ss/UE4SS.dll", crypto::sha256_hex("runtime"), 7};
  EXPECT_TRUE(runtime_files_intact(root_, base_, {file}).value());
  // An empty list would be intact by default if each listed file were merely checked in turn; it
  // has to answer false.
  EXPECT_FALSE(runtime_files_intact(root_, base_, {}).value());
  {
    // One byte longer than listed: answered from the size, never read.
    platform::ScopedFaults faults;
    platform::arm_fault(platform::FsOp::open_read, ue4ss() / "UE4SS.dll", 5, 5);
    // A read would meet the armed fault and give an error, so a plain false shows that the size
    // alone settled it.
    EXPECT_FALSE(runtime_files_intact(root_, base_, {{"ue4ss/UE4SS.dll", file.sha256, 8}}).value());
  }
  // "other!!" is 7 bytes long as well, so the size agrees and only the digest can tell the files
  // apart.
  EXPECT_FALSE(runtime_files_intact(root_, base_, {{"ue4ss/UE4SS.dll", crypto::sha256_hex("other!!"), 7}}).value());
  // A listed file that is absent makes the runtime not intact, without an error.
  EXPECT_FALSE(runtime_files_intact(root_, base_, {{"ue4ss/missing.dll", file.sha256, 7}}).value());

  write_bytes(root_ / base_ / "gate.json", "{}");
  // The record starts as not owned. The file matches it all along; the second probe also asks for
  // ownership, so the same bytes give no until owned is set.
  GateRecord gate{"gate.json", crypto::sha256_hex("{}"), 2, false, 1};
  EXPECT_TRUE(gate_file_matches_record(gate, root_, base_).value());
  EXPECT_FALSE(owned_gate_file_matches_record(gate, root_, base_));
  gate.owned = true;
  EXPECT_TRUE(owned_gate_file_matches_record(gate, root_, base_));
}

TEST_F(Probes, OnlyNotFoundReadsAsAnEmptyModList) {
  const auto mods = ue4ss() / "Mods" / "mods.txt";
  // A list that does not exist reads as empty text, which lets a caller build a new one from it.
  EXPECT_EQ(read_file_if_present(mods).value(), "");
  write_bytes(mods, "PlayerMod : 1\n");
  EXPECT_EQ(read_file_if_present(mods).value(), "PlayerMod : 1\n");
  // Any other failure has to come back with its code. Taken for an empty list, it could lead to
  // the player's lines being written over.
  for (const int code : {5, 32, 33}) {
    platform::ScopedFaults faults;
    platform::arm_fault(platform::FsOp::metadata, mods, code);
    auto read = read_file_if_present(mods);
    ASSERT_FALSE(read) << code;
    EXPECT_EQ(read.error().detail.os_code, code);
  }
}

// ---- tool Mod folders ----

TEST(ToolModFolder, ReadsAllowedFilesByTheirSlashedNames) {
  TempDir dir;
  // The ending is accepted in upper case, and the name keeps its spelling in the result.
  write_bytes(dir / "Mod" / "Scripts" / "main.LUA", "print(1)");
  write_bytes(dir / "Mod" / "enabled.txt", "");
  auto files = read_tool_mod_folder(dir / "Mod");
  ASSERT_TRUE(files) << files.error().display();
  // Keys are relative to the Mod folder with forward slashes, and an empty file keeps its place
  // with empty content.
  EXPECT_EQ(*files, (FileMap{{"Scripts/main.LUA", "print(1)"}, {"enabled.txt", ""}}));
  stdfs::create_directories(dir / "Empty");
  // An empty folder is a valid Mod without files; a missing one is refused in the next test.
  EXPECT_TRUE(read_tool_mod_folder(dir / "Empty").value().empty());
}

TEST(ToolModFolder, RefusesKindsLinksAndLimits) {
  TempDir dir;
  // Turns a result into one comparable text: "ok" for success, empty for an error that carries no
  // message.
  auto message_of = [](const Result<FileMap, RuntimeStatus>& r) {
    return r ? std::string("ok") : r.error().detail.message.value_or("");
  };
  EXPECT_EQ(message_of(read_tool_mod_folder(dir / "missing")), "工具的 Mod 目录不存在");
  // A name without an ending is refused like one with an ending that is not allowed.
  write_bytes(dir / "A" / "README", "x");
  EXPECT_EQ(message_of(read_tool_mod_folder(dir / "A")), "Mod 文件类型不受支持");
  write_bytes(dir / "B" / "notes.markdown", "x");
  EXPECT_EQ(message_of(read_tool_mod_folder(dir / "B")), "Mod 文件类型不受支持");

  // Files 0 to 199 make exactly 200, which still pass; 200.lua is the 201st. They are empty, so
  // the byte limit plays no part.
  for (int i = 0; i < 200; ++i) write_bytes(dir / "C" / (std::to_string(i) + ".lua"), "");
  EXPECT_EQ(message_of(read_tool_mod_folder(dir / "C")), "ok");
  write_bytes(dir / "C" / "200.lua", "");
  EXPECT_EQ(message_of(read_tool_mod_folder(dir / "C")), "Mod 超过文件数或大小上限");

  // One file of exactly the limit passes, and a single further byte in another file does not: the
  // limit is on the sum.
  write_bytes(dir / "D" / "big.dll", std::string(tool_mod_byte_limit, 'x'));
  EXPECT_EQ(message_of(read_tool_mod_folder(dir / "D")), "ok");
  write_bytes(dir / "D" / "one.txt", "y");
  EXPECT_EQ(message_of(read_tool_mod_folder(dir / "D")), "Mod 超过文件数或大小上限");
  stdfs::remove_all(dir / "D");

  write_bytes(dir / "E" / "Scripts" / "main.lua", "x");
  // The link stays inside the Mod folder and leads to an allowed file, and is refused all the
  // same.
  stdfs::create_directory_symlink(dir / "E" / "Scripts", dir / "E" / "inside");
  EXPECT_FALSE(read_tool_mod_folder(dir / "E"));
}

// ---- runtime package ----

class Package : public ::testing::Test {
protected:
  // One archive entry. The default mode is a regular file with 0644 rights; a case sets another to
  // make the entry something else.
  struct Member {
    std::string name;
    std::string content;
    std::optional<std::uint32_t> mode = 0100644;
  };
  // Builds the archive in memory and hands it to set_package, so the profile's digest and size fit
  // the file and a test gets past the package check to the entries.
  void write_package(const std::vector<Member>& members) {
    auto writer = zip::ZipWriter::in_memory();
    for (const auto& m : members) {
      zip::ZipEntryOptions options;
      options.unix_mode = m.mode;
      ASSERT_TRUE(writer.add(m.name, std::as_bytes(std::span(m.content.data(), m.content.size())), options));
    }
    ASSERT_TRUE(writer.finish());
    const auto& bytes = writer.bytes();
    set_package(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // Also needed after a test has changed the archive's bytes: otherwise the old digest would
  // refuse the package before the changed part is looked at.
  void set_package(const std::string& bytes) {
    write_bytes(dir_ / "runtime.zip", bytes);
    profile_.package = {"https://x.invalid/runtime.zip", crypto::sha256_hex(bytes), bytes.size()};
  }
  // Adds to the profile's list and never clears it, so a test with several cases empties the list
  // first.
  void list(std::string path, const std::string& content) {
    profile_.files.push_back({std::move(path), crypto::sha256_hex(content), content.size()});
  }
  std::string message() {
    auto read = read_runtime_package_archive(dir_ / "runtime.zip", profile_);
    // An error without a message shows its display text, so a failed comparison says what went
    // wrong.
    return read ? std::string("ok") : read.error().detail.message.value_or(read.error().display());
  }
  TempDir dir_;
  content_rules::RuntimeProfile profile_;
};

TEST_F(Package, TakesOutExactlyTheListedFilesAndIgnoresTheRest) {
  write_package({{"ue4ss/UE4SS.dll", "runtime"}, {"README.md", "unlisted"}, {"dwmapi.dll", "proxy"}});
  list("ue4ss/UE4SS.dll", "runtime");
  list("dwmapi.dll", "proxy");
  auto files = read_runtime_package_archive(dir_ / "runtime.zip", profile_);
  ASSERT_TRUE(files) << files.error().display();
  EXPECT_EQ(*files, (FileMap{{"dwmapi.dll", "proxy"}, {"ue4ss/UE4SS.dll", "runtime"}}));
  // With nothing listed, the same archive still reads without an error: entries outside the list
  // are no fault.
  profile_.files.clear();
  EXPECT_EQ(message(), "ok");
}

TEST_F(Package, RefusedEntriesAndChecks) {
  struct Case {
    const char* name;
    std::vector<Member> members;
    std::string expected;
  };
  // Each case is read against one listed file, ue4ss.dll with the 7 bytes "runtime". "runtime!"
  // has 8 bytes and fails on size; "RUNTIME" has 7 and fails only on its digest. A name differing
  // just in case is refused as a clash, not skipped as unlisted, while other.dll is skipped and
  // leaves the listed file missing. Mode 0120777 marks a symbolic link.
  const std::vector<Case> cases = {
      {"case variant", {{"UE4SS.dll", "runtime"}}, "运行库条目重复、类型或大小不符"},
      {"a link", {{"ue4ss.dll", "runtime", 0120777}}, "运行库条目重复、类型或大小不符"},
      {"another size", {{"ue4ss.dll", "runtime!"}}, "运行库条目重复、类型或大小不符"},
      {"another content", {{"ue4ss.dll", "RUNTIME"}}, "运行库文件校验失败"},
      {"missing", {{"other.dll", "runtime"}}, "运行库缺少列出的文件"},
  };
  for (const auto& c : cases) {
    profile_.files.clear();
    list("ue4ss.dll", "runtime");
    write_package(c.members);
    EXPECT_EQ(message(), c.expected) << c.name;
  }
}

TEST_F(Package, AListedFileGivenTwiceIsRefused) {
  // The writer keeps names apart; the second name is made equal afterwards.
  write_package({{"ue4ss.dll", "runtime"}, {"ue4ss.dlX", "runtime"}});
  auto bytes = read_bytes(dir_ / "runtime.zip");
  // A zip holds each name twice, in the local header and in the central directory, so the search
  // repeats until none is left. Index 8 is the X, and swapping one letter for another moves no
  // offset.
  for (auto at = bytes.find("ue4ss.dlX"); at != std::string::npos; at = bytes.find("ue4ss.dlX")) bytes[at + 8] = 'l';
  set_package(bytes);
  list("ue4ss.dll", "runtime");
  EXPECT_EQ(message(), "运行库条目重复、类型或大小不符");
}

TEST_F(Package, APackageThatIsNotTheProfilesIsRefusedBeforeOpening) {
  write_package({{"ue4ss.dll", "runtime"}});
  list("ue4ss.dll", "runtime");
  // Changed after write_package, which sets the right value. The size and the entries still fit,
  // so only the archive's digest can cause the refusal.
  profile_.package.sha256 = std::string(64, '0');
  EXPECT_EQ(message(), "运行库压缩包校验失败");
}

TEST_F(Package, AHeaderThatUnderstatesTheSizeCannotGrowTheFile) {
  const std::string real(64, 'r');
  write_package({{"ue4ss.dll", real}});
  auto bytes = read_bytes(dir_ / "runtime.zip");
  // Both headers claim 10 bytes; the data inflates to 64.
  auto patch = [&](std::string_view signature, std::size_t offset) {
    const auto at = bytes.find(signature);
    ASSERT_NE(at, std::string::npos);
    bytes[at + offset] = 10;
    for (std::size_t i = 1; i < 4; ++i) bytes[at + offset + i] = 0;
  };
  // The size field lies 22 bytes into a local header and 24 bytes into a central directory entry.
  patch(std::string_view("PK\x03\x04", 4), 22);
  patch(std::string_view("PK\x01\x02", 4), 24);
  set_package(bytes);
  // The list agrees with the false headers: 10 bytes, and the digest of the first 10. A reader
  // that quietly cut the data off at 10 would pass every check, so the surplus itself has to be
  // noticed.
  profile_.files = {{"ue4ss.dll", crypto::sha256_hex(real.substr(0, 10)), 10}};
  EXPECT_EQ(message(), "运行库文件校验失败");
}

}  // namespace
}  // namespace ridod::runtime_engine
