// The player's configuration carried over on real files: a data folder
// with receipts and user folders, a game folder with placed files and the
// install ledger's records of them.
#include "commands/community_mods/operation/player_configs.hpp"

#include <gtest/gtest.h>

#include "commands/community_mods/failure_records.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "commands/ledger/file_checks.hpp"
#include "core/crypto/sha256.hpp"
#include "support/temp_dir.hpp"

namespace ridod::player_configs {
namespace {

namespace stdfs = std::filesystem;
using content_rules::ModEntry;

// Both "brightness=1" and the edited "brightness=9" used below are 12 bytes long, so a size check
// cannot tell them apart; only the content or its hash can.
const std::string shipped_main = "print('lantern')";
const std::string shipped_ini = "brightness=1";

ModEntry lantern_release(std::string version) {
  ModEntry e;
  e.id = "lantern";
  e.game = "pbz";
  e.name = "Lantern";
  e.summary = "Lights";
  e.category = "visual";
  e.version = std::move(version);
  e.upstream.provider = "nexus";
  e.upstream.page_url = "https://example.invalid/lantern";
  // Copied from e.version because the parameter has already been moved from.
  e.upstream.version = e.version;
  e.upstream.authors = {"Ada"};
  e.upstream.permission_evidence_ref = "evidence/lantern";
  e.delivery_artifact = {"https://dl.example.invalid/x.zip", std::string(64, 'a'), 100};
  e.install.adapter_id = "ue4ss-mods";
  e.install.mod_folder = "Lantern";
  // Hashes and sizes are computed from the same constants that SetUp writes to disk, so untouched
  // files match the release exactly.
  e.install.files = {{"Scripts/main.lua", crypto::sha256_hex(shipped_main), shipped_main.size()},
                     {"config.ini", crypto::sha256_hex(shipped_ini), shipped_ini.size()}};
  return e;
}

std::string player_config_message(const RuntimeStatus& s) { return s.detail.message.value_or(s.display()); }

// Sets up one installed mod as four things that must agree: its receipt, its state entry, its
// files in the game folder and the ledger records of those files. Each test then upsets one of
// them and stages from inputs().
class PlayerConfigs : public ::testing::Test {
protected:
  void SetUp() override {
    release = lantern_release("1.0");
    // The installed version: receipt, state entry, the placed files and
    // their ledger records.
    const auto receipt = *mod_transaction::serialize_mod_receipt(release);
    // The state entry below refers to this receipt by id, and both carry version 1.0; a test
    // further down breaks that match on purpose.
    ASSERT_TRUE(mod_transaction::write_mod_receipt(data, receipt, release));
    community_mods::Entry entry;
    entry.game = "pbz";
    entry.install_id = community_mods::mod_root_id(root);
    entry.mod_id = "lantern";
    entry.installed_version = "1.0";
    entry.desired_enabled = entry.applied_enabled = true;
    entry.receipt_id = receipt;
    entry.mod_folder = "Lantern";
    current.entries.push_back(entry);
    place_in_game("Scripts/main.lua", shipped_main, Recorded::yes);
    place_in_game("config.ini", shipped_ini, Recorded::yes);
    // The package this operation downloaded and verified.
    testing::write_bytes(package / "Scripts" / "main.lua", shipped_main);
    testing::write_bytes(package / "config.ini", shipped_ini);
  }

  enum class Recorded : std::uint8_t { no, yes };
  // "Bin" and "Lantern" repeat inputs().base and the release's mod_folder; if they drift apart,
  // staging looks for the placed files elsewhere.
  stdfs::path in_game(std::string_view file) const { return root / "Bin" / "ue4ss" / "Mods" / "Lantern" / file; }
  void place_in_game(std::string_view file, const std::string& bytes, Recorded recorded) {
    testing::write_bytes(in_game(file), bytes);
    if (recorded == Recorded::yes) {
      ledger::Entry e;
      // The ledger uses its own game key, "pbz-runtime", while the state entry and the inputs say
      // "pbz".
      e.game = "pbz-runtime";
      e.root = ledger::path_text(root);
      e.path = ledger::path_text(in_game(file));
      records.entries.push_back(e);
    }
  }
  // Takes the fixture as it stands at the call, so records and state must be changed first. An
  // operation is described by targets, the releases wanted afterwards, and place, the ids to put
  // into the game; emptying both describes a removal.
  StageInputs inputs() const {
    StageInputs in;
    in.data_folder = data;
    in.root = root;
    in.game = "pbz";
    in.base = "Bin";
    in.ledger = records;
    in.current = current;
    in.targets = {release};
    in.downloaded = {{"lantern", package}};
    in.place = {"lantern"};
    return in;
  }
  stdfs::path user() const { return data / "mods" / "user" / community_mods::mod_root_id(root) / "lantern"; }
  // Three answers: a null pointer means no write is planned for the path, a pointer to an empty
  // optional means the file is to be removed, and a pointer to text gives its new content. The
  // pointer leads into the stage and is valid only while that lives.
  const std::optional<std::string>* write_of(const PlayerConfigStage& stage, const stdfs::path& path) const {
    auto found = stage.writes.find(path);
    return found == stage.writes.end() ? nullptr : &found->second;
  }

  // Must stay declared before the paths below, whose initializers use it; members are initialized
  // in declaration order.
  testing::TempDir home;
  stdfs::path data = home / "data";
  stdfs::path root = home / "games" / "PBZ";
  stdfs::path package = home / "data" / "mods" / "staging" / "downloaded";
  ModEntry release;
  community_mods::State current;
  ledger::Ledger records;
};

TEST_F(PlayerConfigs, AnEditedRecordedFileIsCapturedAndStagedInPlaceOfTheShippedOne) {
  struct Case {
    std::string name;
    Recorded recorded;
    std::string bytes;
    bool captured;
  };
  // A file is captured only if the ledger records it and its bytes differ from the shipped ones;
  // the second and third rows each fail one of these conditions.
  const std::vector<Case> cases = {
      {"edited and ours", Recorded::yes, "brightness=9", true},
      {"edited but not recorded under the runtime key", Recorded::no, "brightness=9", false},
      {"the shipped bytes", Recorded::yes, shipped_ini, false},
  };
  for (const auto& c : cases) {
    // SetUp and earlier rows have already added records. Left in place, they would make the
    // unrecorded row find config.ini recorded.
    records.entries.clear();
    place_in_game("Scripts/main.lua", shipped_main, Recorded::yes);
    place_in_game("config.ini", c.bytes, c.recorded);
    auto stage = stage_player_mod_configs(inputs());
    ASSERT_TRUE(stage) << c.name << ": " << player_config_message(stage.error());
    // An index is planned in each row, even when no file was captured; its files list is then
    // empty.
    const auto* index = write_of(*stage, user() / "index.json");
    ASSERT_TRUE(index != nullptr && *index) << c.name;
    auto read = community_mods::read_index(**index);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->upstream.size(), 2u) << c.name;
    EXPECT_EQ(read->folder, "Lantern") << c.name;
    ASSERT_EQ(read->files.size(), c.captured ? 1u : 0u) << c.name;
    const auto copy = write_of(*stage, user() / "files" / "config.ini");
    ASSERT_EQ(copy != nullptr, c.captured) << c.name;
    if (c.captured) {
      EXPECT_EQ(read->files[0].path, "config.ini");
      EXPECT_EQ(read->files[0].sha256, crypto::sha256_hex(shipped_ini)) << "the declared entry it overrides";
      EXPECT_EQ(**copy, c.bytes);
    }
    const auto staged = stage->staged.at("lantern");
    // The staged folder is the package with the player's bytes laid over it, so files without an
    // edit still come from the package.
    EXPECT_EQ(testing::read_bytes(staged / "config.ini"), c.captured ? c.bytes : shipped_ini) << c.name;
    EXPECT_EQ(testing::read_bytes(staged / "Scripts" / "main.lua"), shipped_main) << c.name;
    // Nothing outside the staging folder was written.
    EXPECT_FALSE(stdfs::exists(user())) << c.name;
  }
}

TEST_F(PlayerConfigs, AKeptCopyGoesWhenTheShippedBytesAreBackAndOutlivesTheModsRemoval) {
  testing::write_bytes(user() / "files" / "config.ini", "brightness=9");
  // The hash and the size of 12 describe the shipped file that the copy overrides, not the copy
  // itself.
  const std::string kept = R"({"files":[{"path":"config.ini","sha256":")" + crypto::sha256_hex(shipped_ini) +
                           R"(","size":12}],"upstream":[],"folder":""})";
  testing::write_bytes(user() / "index.json", kept);

  // The game folder still holds the shipped bytes from SetUp, so the kept copy no longer stands
  // for an edit.
  auto back = stage_player_mod_configs(inputs());
  ASSERT_TRUE(back) << player_config_message(back.error());
  const auto* removal = write_of(*back, user() / "files" / "config.ini");
  ASSERT_NE(removal, nullptr);
  EXPECT_FALSE(*removal);
  // Staging only plans the writes; this call carries them out on the user folder.
  ASSERT_TRUE(apply_player_config_writes(*back));
  EXPECT_FALSE(stdfs::exists(user() / "files" / "config.ini"));
  EXPECT_EQ(community_mods::read_index(testing::read_bytes(user() / "index.json"))->files.size(), 0u);

  // Kept while the game holds the player's bytes, and when the mod goes:
  // the index stays with the copy and the release it was kept for, so an
  // install of the mod again places the player's bytes.
  testing::write_bytes(in_game("config.ini"), "brightness=9");
  auto in = inputs();
  ASSERT_TRUE(apply_player_config_writes(*stage_player_mod_configs(in)));
  EXPECT_EQ(testing::read_bytes(user() / "files" / "config.ini"), "brightness=9");
  // Read before the removal is staged, to have the list and folder that the removal must leave
  // unchanged.
  const auto before = community_mods::read_index(testing::read_bytes(user() / "index.json"));
  ASSERT_TRUE(before);
  // The state entry still lists the mod as installed, while no release is wanted and nothing is to
  // be placed: this is the removal.
  in.targets.clear();
  in.place.clear();
  auto gone = stage_player_mod_configs(in);
  ASSERT_TRUE(gone) << player_config_message(gone.error());
  const auto* index = write_of(*gone, user() / "index.json");
  ASSERT_NE(index, nullptr);
  ASSERT_TRUE(*index);
  const auto kept_index = community_mods::read_index(**index);
  ASSERT_TRUE(kept_index);
  ASSERT_EQ(kept_index->files.size(), 1u);
  EXPECT_EQ(kept_index->files[0].path, "config.ini");
  ASSERT_EQ(kept_index->upstream.size(), before->upstream.size());
  ASSERT_FALSE(before->upstream.empty());
  for (std::size_t i = 0; i < before->upstream.size(); ++i) {
    EXPECT_EQ(kept_index->upstream[i].path, before->upstream[i].path);
    EXPECT_EQ(kept_index->upstream[i].sha256, before->upstream[i].sha256);
  }
  EXPECT_EQ(kept_index->folder, before->folder);
  EXPECT_TRUE(gone->staged.empty());
  ASSERT_TRUE(apply_player_config_writes(*gone));

  // Back again: the kept copy is what is placed.
  stdfs::remove(in_game("config.ini"));
  auto again = stage_player_mod_configs(inputs());
  ASSERT_TRUE(again) << player_config_message(again.error());
  // The game's config.ini was deleted just before staging, so these bytes can only come from the
  // kept copy.
  EXPECT_EQ(testing::read_bytes(again->staged.at("lantern") / "config.ini"), "brightness=9");

  // With no copy left the index goes with the mod.
  testing::write_bytes(user() / "index.json", R"({"files":[],"upstream":[],"folder":""})");
  stdfs::remove(user() / "files" / "config.ini");
  // The game file is gone as well, so there is no edit to capture afresh and nothing left for the
  // index to describe.
  auto none = stage_player_mod_configs(in);
  ASSERT_TRUE(none) << player_config_message(none.error());
  const auto* dropped = write_of(*none, user() / "index.json");
  ASSERT_NE(dropped, nullptr);
  EXPECT_FALSE(*dropped);
}

TEST_F(PlayerConfigs, BadIndexesAndAReceiptOfAnotherVersionFailWithTheirTexts) {
  // The path goes into the JSON unescaped, so callers escape it themselves: "a\\\\b.ini" in the
  // source is a\\b.ini in the JSON and a\b.ini once parsed, which counts as the same path as
  // a/b.ini.
  const auto entry = [](std::string path) {
    return R"({"path":")" + path + R"(","sha256":")" + std::string(64, 'b') + R"(","size":1})";
  };
  std::string many;
  // The names run from f0.ini to f200.ini and are all different, so the row fails on the length of
  // the list and not on a repeated path.
  for (int i = 0; i < 201; ++i) many += (i ? "," : "") + entry("f" + std::to_string(i) + ".ini");
  struct Case {
    std::string name;
    std::optional<std::string> index;
    std::string installed_version;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"201 copies", R"({"files":[)" + many + R"(],"upstream":[],"folder":""})", "1.0", config_list_too_long_text},
      {"a path twice", R"({"files":[)" + entry("a\\\\b.ini") + "," + entry("a/b.ini") + R"(],"upstream":[],"folder":""})",
       "1.0", config_path_repeated_text},
      {"a bad folder", R"({"files":[],"upstream":[)" + entry("a.ini") + R"(],"folder":"../x"})", "1.0",
       config_folder_mismatch_text},
      {"the receipt of another version", std::nullopt, "2.0", config_receipt_scope_text},
  };
  for (const auto& c : cases) {
    // Without this the last row, which has no index of its own, would read the one left by the row
    // before and fail with the wrong text.
    stdfs::remove_all(user());
    if (c.index) testing::write_bytes(user() / "index.json", *c.index);
    auto in = inputs();
    // Only the state changes; the receipt on disk remains that of 1.0, so "2.0" makes the two
    // disagree.
    in.current.entries[0].installed_version = c.installed_version;
    auto stage = stage_player_mod_configs(in);
    ASSERT_FALSE(stage) << c.name;
    EXPECT_EQ(player_config_message(stage.error()), c.text) << c.name;
  }
}

TEST_F(PlayerConfigs, EachCallHasItsOwnStagingFolderRemovedWithTheStage) {
  // Declared outside the block so the path can still be checked after both stages are destroyed.
  stdfs::path first_dir;
  {
    auto first = stage_player_mod_configs(inputs());
    // Staged while the first is still alive, with the same inputs, so the two folders exist side
    // by side and need different names.
    auto second = stage_player_mod_configs(inputs());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->staging_dir, second->staging_dir);
    EXPECT_TRUE(first->staging_dir.filename().string().starts_with("user-"));
    EXPECT_TRUE(stdfs::exists(first->staging_dir / "lantern" / "config.ini"));
    first_dir = first->staging_dir;
  }
  EXPECT_FALSE(stdfs::exists(first_dir));
}

}  // namespace
}  // namespace ridod::player_configs
