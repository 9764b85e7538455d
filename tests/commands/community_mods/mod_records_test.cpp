/*
 * Pins down how mod records are turned from JSON text into values and back, first as strings in
 * memory and then as a state file on disk. The in-memory tests feed hand-written JSON to a reader,
 * check the fields or the error text, and compare the writer's output with literal text, so key
 * order and left-out keys count as part of the format. Most entry cases start from one shared
 * valid object, with a key dropped or text appended. The file tests work in temporary directories
 * and run as a sequence, where later steps rely on what earlier ones left on disk.
 */
#include "commands/community_mods/state_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace ridod::community_mods {
namespace {

const std::string install_hex(64, 'a');

// Builds an entry object holding only the keys a test needs for a successful read. `extra` is
// pasted in raw before the closing brace, so it has to bring its own leading comma; it may also
// repeat a key on purpose. `drop` leaves one key out.
std::string entry_text(const std::string& extra = "", const std::string& drop = "") {
  std::vector<std::pair<std::string, std::string>> members = {
      {"game", R"("pbz")"},          {"installId", "\"" + install_hex + "\""}, {"modId", R"("lantern")"},
      {"installedVersion", R"("1.0")"}, {"desiredEnabled", "true"},     {"appliedEnabled", "false"},
      {"pending", "true"},           {"receiptId", R"("r1")"},         {"modFolder", R"("Lantern")"}};
  std::string text = "{";
  for (const auto& [k, v] : members) {
    if (k == drop) continue;
    // The text starts as "{", so a size above 1 means a member is already there. This keeps the
    // commas right even when the first key is the dropped one.
    if (text.size() > 1) text += ",";
    text += "\"" + k + "\":" + v;
  }
  return text + extra + "}";
}

TEST(EntryForms, OptionalKeysDefaultAndAreLeftOutWhenWrittenBack) {
  // The unknown key `note` carries a nested value, which shows that the reader skips whole values
  // it doesn't know. It is gone from the text written back.
  auto entry = read_entry(entry_text(R"(,"note":{"x":[1]})"));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_FALSE(entry->pending_external);
  EXPECT_FALSE(entry->pending_action);
  EXPECT_FALSE(entry->remove_requested);
  EXPECT_FALSE(entry->unverified_override);
  // An unset override is still written as null, whereas the unset external flag, action and remove
  // flag leave no key at all.
  EXPECT_EQ(write_entry_text(*entry),
            R"({"game":"pbz","installId":")" + install_hex +
                R"(","modId":"lantern","installedVersion":"1.0","desiredEnabled":true,"appliedEnabled":false,)"
                R"("pending":true,"unverifiedOverride":null,"receiptId":"r1","modFolder":"Lantern"})");
}

TEST(EntryForms, SetFlagsAndOverrideAreWritten) {
  auto entry = read_entry(entry_text(
      R"(,"pendingExternal":true,"pendingAction":"update","removeRequested":true,"unverifiedOverride":{"modVersion":"1.0","buildid":"19"})"));
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->pending_action, ModAction::update);
  const std::string text = write_entry_text(*entry);
  // The searched piece runs from `pending` through the override, so it fixes the order of these
  // neighbours as well as their values.
  EXPECT_NE(text.find(R"("pending":true,"pendingExternal":true,"pendingAction":"update","removeRequested":true,)"
                      R"("unverifiedOverride":{"modVersion":"1.0","buildid":"19"},)"),
            std::string::npos)
      << text;
  auto again = read_entry(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *entry);
}

// `name` becomes the test's suffix, so it must be unique and made of characters GoogleTest
// accepts. `expected` need only occur somewhere in the error.
struct EntryRefusal {
  std::string name;
  std::string text;
  std::string expected;
};
class EntryRefusals : public ::testing::TestWithParam<EntryRefusal> {};
TEST_P(EntryRefusals, FailWithTheReaderText) {
  auto entry = read_entry(GetParam().text);
  ASSERT_FALSE(entry);
  EXPECT_NE(entry.error().find(GetParam().expected), std::string::npos) << entry.error();
}
INSTANTIATE_TEST_SUITE_P(
    Table, EntryRefusals,
    ::testing::Values(EntryRefusal{"NoReceiptId", entry_text("", "receiptId"), "missing field `receiptId`"},
                      EntryRefusal{"NoModFolder", entry_text("", "modFolder"), "missing field `modFolder`"},
                      EntryRefusal{"ActionCase", entry_text(R"(,"pendingAction":"Enable")"), "Enable"},
                      EntryRefusal{"DuplicateModId", entry_text(R"(,"modId":"x")"), "duplicate field `modId`"},
                      EntryRefusal{"WrongType", entry_text(R"(,"removeRequested":"yes")"), "a boolean"}),
    [](const auto& info) { return info.param.name; });

TEST(EntryForms, NullActionIsNoneAndArrayFormReads) {
  auto entry = read_entry(entry_text(R"(,"pendingAction":null)"));
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->pending_action);
  // The array form has no keys, so position decides the field: thirteen values in the order of the
  // written keys. The action sits at index 8, here as an object with one null member instead of a
  // plain word.
  auto array = read_entry(R"(["pbz","id","m","1",true,true,false,false,{"remove":null},false,null,"r","F"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->pending_action, ModAction::remove);
}

TEST(ModActionForms, WordsAndReaders) {
  // The list is kept by hand, so a new action is not covered until it is added here.
  for (const auto action : {ModAction::install, ModAction::enable, ModAction::disable, ModAction::update,
                            ModAction::remove}) {
    const auto text = write_mod_action_json(action);
    auto back = read_mod_action(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, action);
  }
  EXPECT_FALSE(read_mod_action(R"("Remove")"));
  EXPECT_TRUE(read_mod_action(R"({"enable":null})"));
  // The result is the field's zero-based place in the written order, from `game` at 0 to
  // `modFolder` at 12. Matching is exact, so a change of case gives no match.
  EXPECT_EQ(match_mod_state_field("installId"), std::optional<std::size_t>(1));
  EXPECT_EQ(match_mod_state_field("modFolder"), std::optional<std::size_t>(12));
  EXPECT_EQ(match_mod_state_field("installid"), std::nullopt);
  EXPECT_EQ(match_mod_state_field("note"), std::nullopt);
}

TEST(IndexForms, OnlyFilesReadsWithEmptyDefaultsAndAllKeysAreWritten) {
  auto index = read_index(R"({"files":[{"path":"a.ini","sha256":"s","size":3}]})");
  ASSERT_TRUE(index) << index.error();
  EXPECT_TRUE(index->upstream.empty());
  EXPECT_TRUE(index->folder.empty());
  // Empty defaults are written out here, unlike the optional flags of an entry. Only `files` is
  // required when reading.
  EXPECT_EQ(write_index_text(*index), R"({"files":[{"path":"a.ini","sha256":"s","size":3}],"upstream":[],"folder":""})");
  EXPECT_FALSE(read_index(R"({"upstream":[]})"));
}

TEST(StoredForms, SchemaRangeRollbackFormsAndOmissions) {
  const std::string failure = R"("failure":{"opId":"op","modIds":["a"],"rollback":"clean","at":"2026-01-01T00:00:00Z"})";
  // 256 is one more than an unsigned byte can hold. The same text with schema 2 reads, so the
  // number alone causes the refusal.
  EXPECT_FALSE(read_stored(R"({"schema":256,"game":"pbz","installId":"i",)" + failure + "}"));
  auto stored = read_stored(R"({"schema":2,"game":"pbz","installId":"i",)" + failure + "}");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->schema, 2);
  EXPECT_EQ(write_last_failure_text(stored->failure), R"({"opId":"op","modIds":["a"],"rollback":"clean","at":"2026-01-01T00:00:00Z"})");
  // Rollback may also arrive as an object with a null member, but is written back as the plain
  // word. A null `reason` reads as unset and its key is then left out.
  auto object_form = read_stored(R"({"schema":1,"game":"pbz","installId":"i","failure":{"opId":"op","modIds":[],"rollback":{"pending":null},"reason":null,"relatedModIds":["b"],"at":"x"}})");
  ASSERT_TRUE(object_form) << object_form.error();
  EXPECT_EQ(object_form->failure.rollback, Rollback::pending);
  EXPECT_FALSE(object_form->failure.reason);
  EXPECT_EQ(write_last_failure_text(object_form->failure),
            R"({"opId":"op","modIds":[],"rollback":"pending","relatedModIds":["b"],"at":"x"})");
  EXPECT_FALSE(read_stored(R"({"schema":1,"game":"pbz","installId":"i","failure":{"opId":"op","modIds":[],"rollback":"dirty","at":"x"}})"));
}

TEST(StateFile, MissingReadsEmptyRoundTripsAndRefusesOversizeAndLinks) {
  ridod::testing::TempDir dir;
  auto empty = read_mods_state(dir.path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());

  State state;
  auto entry = read_entry(entry_text());
  ASSERT_TRUE(entry);
  state.entries = {*entry, *entry};
  // Gives the second copy its own id, so the round trip also shows that entry order is kept.
  state.entries[1].mod_id = "second";
  ASSERT_TRUE(write_mods_state(state, dir.path()));
  std::ifstream in(mods_state_path(dir.path()));
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test. The file is indented, while the single-record writers give compact text.
  EXPECT_EQ(written.rfind("{\n  \"entries\": [\n    {\n      \"game\": \"pbz\",", 0), 0U) << written;
  auto back = read_mods_state(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, state);

  // Over 8 MiB of JSON is never written; the file keeps what it held.
  State huge;
  Entry big = *entry;
  // Nine entries with a 1 MiB receipt id each come to 9 MiB before any other text, which is past
  // the cap.
  big.receipt_id = std::string(1 << 20, 'r');
  huge.entries.assign(9, big);
  auto refused = write_mods_state(huge, dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail.message, std::optional<std::string>("Mod 状态文件超过上限"));
  auto kept = read_mods_state(dir.path());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, state);

  // A state file reached through a link is refused.
  ridod::testing::TempDir other;
  std::filesystem::create_directories(other.path() / "real");
  // The valid file is moved, not damaged, so the refusals below can come only from the link. The
  // link is the `mods` directory, not the file itself.
  std::filesystem::rename(dir.path() / "mods" / "state.json", other.path() / "real" / "state.json");
  std::filesystem::remove_all(dir.path() / "mods");
  std::filesystem::create_directory_symlink(other.path() / "real", dir.path() / "mods");
  EXPECT_FALSE(read_mods_state(dir.path()));
  EXPECT_FALSE(write_mods_state(state, dir.path()));

  // A damaged file is a classed failure, not an empty state.
  std::filesystem::remove(dir.path() / "mods");
  std::filesystem::create_directories(dir.path() / "mods");
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // read.
  std::ofstream(mods_state_path(dir.path())) << R"({"entries":[{"game":1}]})";
  EXPECT_FALSE(read_mods_state(dir.path()));
}

// What each mode makes of a damaged state file: the plain reader refuses
// it, a question reads it as empty and leaves it, the paths that go on to
// write move it aside (kept beside it) and read it as empty.
TEST(StateFile, ADamagedFileIsRefusedReadAsEmptyOrMovedAsideByMode) {
  // `reads` says whether a value comes back, and `stays` whether the file is still at its own path
  // afterwards.
  struct Case {
    const char* name;
    std::string bytes;
    DamagedState mode;
    bool reads;
    bool stays;
  };
  // One byte past the cap is the smallest size that counts as too large.
  const std::string oversize(max_state_bytes + 1, ' ');
  const std::vector<Case> cases = {
      {"unparsable, plain", "{", DamagedState::fail, false, true},
      {"unparsable, question", "{", DamagedState::read_as_empty, true, true},
      {"unparsable, moved aside", "{", DamagedState::move_aside, true, false},
      {"wrong shape, moved aside", R"({"entries":[{"game":1}]})", DamagedState::move_aside, true, false},
      {"over the cap, moved aside", oversize, DamagedState::move_aside, true, false},
      {"empty file, moved aside", "", DamagedState::move_aside, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ridod::testing::TempDir dir;
    ridod::testing::write_bytes(mods_state_path(dir.path()), c.bytes);
    auto read = read_mods_state_file(dir.path(), c.mode);
    ASSERT_EQ(read.has_value(), c.reads);
    if (read) {
      EXPECT_TRUE(read->entries.empty());
    }
    EXPECT_EQ(std::filesystem::exists(mods_state_path(dir.path())), c.stays);
    std::size_t copies = 0;
    for (const auto& item : std::filesystem::directory_iterator(dir.path() / "mods")) {
      if (item.path().filename().string().starts_with("state.json.broken-")) {
        ++copies;
        // The copy must hold the original bytes unchanged, so nothing is lost by moving it.
        EXPECT_EQ(ridod::testing::read_bytes(item.path()), c.bytes);
      }
    }
    // A file that stays must leave no copy, and one that was moved must leave exactly one.
    EXPECT_EQ(copies, c.stays ? 0u : 1u);
  }
  // A sound file reads the same in every mode, and a missing one as empty.
  ridod::testing::TempDir dir;
  auto entry = read_entry(entry_text());
  ASSERT_TRUE(entry);
  State state;
  state.entries = {*entry};
  ASSERT_TRUE(write_mods_state(state, dir.path()));
  for (auto mode : {DamagedState::fail, DamagedState::read_as_empty, DamagedState::move_aside}) {
    auto read = read_mods_state_file(dir.path(), mode);
    ASSERT_TRUE(read);
    // Comparing with the full state matters, because a sound file wrongly taken as damaged could
    // still read successfully, but as empty.
    EXPECT_EQ(*read, state);
  }
  ridod::testing::TempDir none;
  auto missing = read_mods_state_file(none.path(), DamagedState::move_aside);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->entries.empty());
}

}  // namespace
}  // namespace ridod::community_mods
