// Adopting a surviving marker into a ledger that lost its records.
#include <gtest/gtest.h>

#include "commands/game_runtime/engine/adoption.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "core/crypto/sha256.hpp"
#include "support/temp_dir.hpp"

namespace ridod::runtime_engine {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// Each test writes a few files under a temporary root's Bin folder, builds a Marker in memory,
// passes it to adopt_marker_into_ledger and then reads the ledger to see which files and folders
// were recorded. The marker arrives as a value, so adoption does not depend on a marker file being
// on disk. gtest builds a new fixture for each test, so every test starts with its own folder and
// an empty ledger.
class Adoption : public ::testing::Test {
protected:
  stdfs::path file(std::string_view relative) const { return root_ / "Bin" / relative; }
  // Keeps the ledger's own order, so a comparison with a whole list also pins the order of the
  // entries.
  std::vector<std::string> recorded_paths() const {
    std::vector<std::string> out;
    for (const auto& e : ledger_.entries) out.push_back(e.path);
    return out;
  }
  bool dir_recorded(std::string_view relative) const {
    const auto text = file(relative).string();
    return std::any_of(ledger_.created_dirs.begin(), ledger_.created_dirs.end(),
                       [&](const ledger::DirEntry& d) { return d.path == text; });
  }
  Marker marker(bool owned_runtime) const {
    Marker m;
    m.id = "rt";
    m.version = "1";
    m.owned_runtime = owned_runtime;
    // File and gate paths are relative to Bin, while the mod's path below starts at the root and
    // so carries the Bin prefix. Sizes and digests belong to the exact texts the tests write:
    // "runtime" is 7 bytes, "{}" is 2.
    m.files = {{"ue4ss/UE4SS.dll", crypto::sha256_hex("runtime"), 7}, {"dwmapi.dll", crypto::sha256_hex("proxy"), 5}};
    m.mods = {{"tool", "Tool", {"Bin/ue4ss/Mods/Tool/Scripts/main.lua"}}};
    m.gate = GateRecord{"gate.json", crypto::sha256_hex("{}"), 2, true, 1};
    return m;
  }

  // Must stay declared before root_, whose initializer uses it.
  TempDir dir_;
  stdfs::path root_ = dir_ / "root";
  ledger::Ledger ledger_;
  const std::string key_ = "lostark-runtime";
};

TEST_F(Adoption, AMarkerWithoutTheRuntimeAdoptsOnlyWhatItPlaced) {
  write_bytes(file("ue4ss/UE4SS.dll"), "runtime");
  write_bytes(file("gate.json"), "{}");
  write_bytes(file("ue4ss/Mods/Tool/Scripts/main.lua"), "tool");
  auto found = adopt_marker_into_ledger(ledger_, key_, root_, "Bin", marker(false), std::nullopt);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_TRUE(*found);
  // UE4SS.dll is on disk and matches its digest, yet is absent here because the marker does not
  // own the runtime. mods.txt and ridod-runtime.json are recorded although this test never wrote
  // them.
  EXPECT_EQ(recorded_paths(), (std::vector<std::string>{file("gate.json").string(),
                                                        file("ue4ss/Mods/Tool/Scripts/main.lua").string(),
                                                        file("ue4ss/Mods/mods.txt").string(),
                                                        file("ue4ss/ridod-runtime.json").string()}));
  EXPECT_TRUE(dir_recorded("ue4ss/Mods/Tool/Scripts"));
  EXPECT_TRUE(dir_recorded("ue4ss/Mods/Tool"));
  // Mods itself is left out; only the tool's folders below it count as created.
  EXPECT_FALSE(dir_recorded("ue4ss/Mods"));
}

TEST_F(Adoption, AnOwnedRuntimeAdoptsMissingFilesButNotChangedOnes) {
  // This text no longer matches the marker's digest of "runtime", so the file must stay out of the
  // ledger; the call still succeeds, but the value it carries is false.
  write_bytes(file("ue4ss/UE4SS.dll"), "changed by someone");
  auto found = adopt_marker_into_ledger(ledger_, key_, root_, "Bin", marker(true), std::nullopt);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_FALSE(*found);
  const auto paths = recorded_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), file("ue4ss/UE4SS.dll").string()), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), file("dwmapi.dll").string()), 1);  // missing: recorded as created
  EXPECT_TRUE(dir_recorded("ue4ss/Mods"));
  EXPECT_TRUE(dir_recorded("ue4ss"));
  EXPECT_FALSE(dir_recorded(""));
}

TEST_F(Adoption, AFileAnotherKeyRecordsIsNotRecordedTwiceAndABakBecomesTheBackup) {
  // The entry sits under the key "lostark", not key_, so the single count below shows that
  // adoption looks at other keys' entries too.
  ledger_.entries.push_back(ledger::make_entry("lostark", root_.string(), file("ue4ss/Mods/mods.txt").string(), std::nullopt));
  write_bytes(file("ue4ss/ridod-runtime.json"), "marker");
  write_bytes(file("ue4ss/ridod-runtime.json.bak"), "older");
  ASSERT_TRUE(adopt_marker_into_ledger(ledger_, key_, root_, "Bin", marker(false), std::nullopt));
  const auto paths = recorded_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), file("ue4ss/Mods/mods.txt").string()), 1);
  auto backup = ledger::find_ledger_backup_path(ledger_, key_, root_.string(), file("ue4ss/ridod-runtime.json"));
  ASSERT_TRUE(backup);
  EXPECT_EQ(*backup, file("ue4ss/ridod-runtime.json.bak"));
  EXPECT_TRUE(ledger_records_file_for_root(ledger_, key_, root_.string(), file("ue4ss/ridod-runtime.json")));
}

}  // namespace
}  // namespace ridod::runtime_engine
