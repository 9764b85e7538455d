// The community-mod transaction on real files in a temporary home: receipts
// and their canonical text, the journal records, the file checks, the
// commit with its immediate rollback, the recovery tables with the failure
// record's moves, and a child killed at every named step.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "commands/community_mods/failure_records.hpp"
#include "commands/community_mods/mod_plan.hpp"
#include "commands/community_mods/state_file.hpp"
#include "commands/community_mods/transaction/mod_transaction.hpp"
#include "commands/community_mods/transaction/receipts.hpp"
#include "commands/game_runtime/journal/journal.hpp"
#include "core/crypto/sha256.hpp"
#include "core/log/log_sink.hpp"
#include "platform/fault_injection.hpp"
#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "runtime_fixture.hpp"

namespace ridod::mod_transaction {
namespace {

namespace stdfs = std::filesystem;
using community_mods::Entry;
using community_mods::LastFailure;
using community_mods::Rollback;
using content_rules::ModEntry;

// The two contents differ in use: index 0 is the script and index 1 the settings file, and several
// tests build a second version by changing one of them by index. A changed list must be handed to
// both mod_entry and stage, or the staged bytes no longer match the digests the entry declares.
const std::vector<std::pair<std::string, std::string>> lantern_files = {{"Scripts/main.lua", "print('lantern')"},
                                                                         {"config.ini", "brightness=3"}};

// Digest and size of each declared file are computed from the same contents that stage writes, so
// an entry and its staged folder agree unless a test breaks them on purpose.
ModEntry mod_entry(std::string id, std::string version,
                   const std::vector<std::pair<std::string, std::string>>& files = lantern_files) {
  ModEntry e;
  e.id = std::move(id);
  e.game = "pbz";
  // The quote marks, the non-ASCII character and the newline in the summary put JSON escaping to
  // work: the receipt text must escape the quotes and the newline but keep the character as raw
  // UTF-8, as the comparison with Python's output requires.
  e.name = "Lantern \"灯\"";
  e.summary = "Lights\nthe way";
  e.category = "visual";
  e.version = std::move(version);
  e.upstream.provider = "nexus";
  e.upstream.page_url = "https://example.invalid/lantern";
  e.upstream.version = e.version;
  e.upstream.authors = {"Ada"};
  e.upstream.permission_evidence_ref = "evidence/lantern";
  // This digest and size match nothing that is staged, yet the file checks pass, so those checks
  // rest on the per-file list filled in below and not on the delivered archive.
  e.delivery_artifact = {"https://dl.example.invalid/x.zip", std::string(64, 'a'), 100};
  e.install.adapter_id = "ue4ss-mods";
  e.install.mod_folder = "Lantern";
  for (const auto& [path, content] : files) {
    e.install.files.push_back({path, crypto::sha256_hex(content), content.size()});
  }
  return e;
}

// Builds the state entry a finished transaction is expected to store, so tests use it both as
// input and for comparison with what is read back. The install id comes from the root, which makes
// the same mod at two roots two different entries.
Entry state_entry(const ModEntry& mod, const stdfs::path& root, bool enabled = true) {
  Entry e;
  e.game = "pbz";
  e.install_id = community_mods::mod_root_id(root);
  e.mod_id = mod.id;
  e.installed_version = mod.version;
  // One flag sets both the wanted and the applied state; no test here builds an entry where the
  // two differ.
  e.desired_enabled = enabled;
  e.applied_enabled = enabled;
  e.receipt_id = *serialize_mod_receipt(mod);
  e.mod_folder = mod.install.mod_folder;
  return e;
}

// The running check for tests where the game is closed: it accepts whatever game and root it is
// asked about, so a recovery is never held back by it.
Result<void, RuntimeStatus> not_running(std::string_view, const stdfs::path&) { return ok; }

// The refusal a running check gives. The reason in the detail matters, because
// is_game_running_outcome must still recognise the error once a recovery has passed it on.
RuntimeStatus game_running_outcome() {
  RuntimeStatus s;
  s.state = RuntimeState::waiting;
  s.detail.reason = RuntimeBlockReason::game_running;
  return s;
}

// Not every status carries a message, so the display text stands in and a failed comparison still
// prints something useful.
std::string message_of(const RuntimeStatus& s) { return s.detail.message.value_or(s.display()); }

using testing::tree_of;

// Every test gets its own temporary home. Members are initialised in the order they are declared,
// so home must stay first: the paths after it are built from it. Only the game root exists at the
// start; the data folder is absent until something writes to it, and tests with a table delete it
// to begin each case afresh.
class ModTransactionTest : public ::testing::Test {
protected:
  testing::TempDir home;
  stdfs::path data = home / "data";
  stdfs::path root = home / "games" / "PBZ";
  stdfs::path other_root = home / "games" / "PBZ-2";
  stdfs::path ledger = home / "data" / "install_ledger.json";
  // Goes into the staging folder's name, so two releases of one mod get separate folders: the
  // first ends in "-1-0", the second in "-1-1".
  int stage_count = 0;

  void SetUp() override { stdfs::create_directories(root); }

  // Writes the files into a new staging folder and hands that folder to the returned release. A
  // release that is dropped takes its folder with it, so a test that wants to look at the folder
  // must keep the release alive or note its path first.
  ModRelease stage(const ModEntry& mod, const std::vector<std::pair<std::string, std::string>>& files = lantern_files) {
    const auto folder = data / "mods" / "staging" /
                        (*serialize_mod_receipt(mod) + "-1-" + std::to_string(stage_count++));
    for (const auto& [path, content] : files) testing::write_bytes(folder / path, content);
    return ModRelease(mod, folder);
  }

  // Collects everything one transaction needs for the first root, with the game closed. Tests for
  // another root or a bad game key overwrite that one field afterwards. The lists are taken by
  // value and moved on, so the caller's releases end up owned by the inputs.
  TransactionInputs inputs(std::vector<Entry> desired, std::vector<ModRelease> releases) {
    TransactionInputs in;
    in.data_folder = data;
    in.root = root;
    in.game = "pbz";
    in.ledger_path = ledger;
    in.desired.entries = std::move(desired);
    in.releases = std::move(releases);
    in.running = not_running;
    return in;
  }

  // A state file that cannot be read is recorded as a test failure and gives an empty list, so the
  // caller never dereferences an error.
  std::vector<Entry> state_entries() {
    auto state = community_mods::read_mods_state(data);
    EXPECT_TRUE(state) << state.error().display();
    return state ? state->entries : std::vector<Entry>{};
  }

  // The store folder depends on the mod's id and version, while the receipt path depends on the
  // digest of the whole entry. The transaction folder depends on game and root, which gives each
  // root a journal of its own.
  stdfs::path store_of(const ModEntry& mod) { return *community_mods::resolve_mod_store_dir(data, mod.id, mod.version); }
  stdfs::path receipt_of(const ModEntry& mod) { return *mod_receipt_path(data, *serialize_mod_receipt(mod)); }
  stdfs::path transaction_folder() { return *mod_transaction_dir(data, "pbz", root); }

  // Runs a whole transaction that wants just this mod. It has to return void because the ASSERT
  // macros return from the enclosing function; a failure here ends the helper and marks the test
  // as failed, but does not itself leave the test body.
  void install(const ModEntry& mod) {
    std::vector<ModRelease> releases;
    releases.push_back(stage(mod));
    auto done = run_mod_transaction(inputs({state_entry(mod, root)}, std::move(releases)));
    ASSERT_TRUE(done) << done.error().status.display();
  }

  // Puts a failure record in place by hand, as an earlier failed operation would have left it, so
  // that a recovery has something to move on.
  void write_failure(Rollback rollback) {
    LastFailure f;
    f.op_id = "mods-1-2-3";
    f.mod_ids = {"lantern"};
    f.rollback = rollback;
    f.at = "2026-12-19T09:00:00Z";
    ASSERT_TRUE(community_mods::write_mods_failure_record(data, "pbz", root, f));
  }
  // A record that cannot be read and one that is absent both give nullopt, which equals no
  // expected rollback value, so either fails the comparison in the test.
  std::optional<Rollback> failure_rollback() {
    auto read = community_mods::read_mods_failure_record(data, "pbz", root);
    if (!read || !*read) return std::nullopt;
    return (*read)->rollback;
  }
};

// The receipt text must equal, byte for byte, what Python's json.dumps gives with sorted keys, no
// spaces and non-ASCII characters left as they are. The text is parsed and written again by Python
// and the two files are compared.
TEST(ModReceipts, TextIsPythonsSortedCompactJson) {
  const auto mod = mod_entry("lantern", "1.0");
  const auto text = *write_mod_receipt_text(mod);
  EXPECT_TRUE(text.starts_with("{\"entry\":{"));
  EXPECT_NE(text.find("\"permissionEvidenceRef\":\"evidence/lantern\""), std::string::npos);
  // The id is the SHA-256 of the exact text. A writer that changed key order, spacing or escaping
  // would therefore change the id of each receipt.
  EXPECT_EQ(*serialize_mod_receipt(mod), crypto::sha256_hex(text));
  // The skip returns from the test, but the checks above have run by then, so a machine without
  // Python loses only the comparison.
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3 here";
  testing::TempDir dir;
  testing::write_bytes(dir / "receipt.json", text);
  const auto script = "python3 -c 'import json,sys; d=json.load(open(sys.argv[1],encoding=\"utf-8\")); "
                      "open(sys.argv[2],\"w\",encoding=\"utf-8\").write(json.dumps(d,sort_keys=True,"
                      "separators=(\",\",\":\"),ensure_ascii=False))' " +
                      (dir / "receipt.json").string() + " " + (dir / "python.json").string();
  ASSERT_EQ(std::system(script.c_str()), 0);
  EXPECT_EQ(testing::read_bytes(dir / "python.json"), text);
}

TEST(ModReceipts, IdsNameOneEntryText) {
  auto mod = mod_entry("lantern", "1.0");
  const auto id = *serialize_mod_receipt(mod);
  auto changed = mod;
  // Id, version and files stay the same here and only the evidence reference changes. The id must
  // still differ, since it covers the whole entry text.
  changed.upstream.permission_evidence_ref = "evidence/other";
  EXPECT_NE(*serialize_mod_receipt(changed), id);
  testing::TempDir home;
  // An id is exactly 64 lowercase hex digits: 63 and 65 digits are refused, and so are 64
  // uppercase ones. The refusal comes while the path is being built, before any file is touched.
  for (const auto& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A')}) {
    auto path = mod_receipt_path(home.path(), bad);
    ASSERT_FALSE(path);
    EXPECT_EQ(message_of(path.error()), receipt_id_invalid_text);
  }
  ASSERT_TRUE(write_mod_receipt(home.path(), id, mod));
  auto read = read_verified_mod_receipt(home.path(), id);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*serialize_mod_receipt(*read), id);
  // The same entry pretty-printed still verifies; one changed character does not.
  const auto path = *mod_receipt_path(home.path(), id);
  // The text begins with the nine characters of {"entry": and ends with one closing brace. Taking
  // size minus 10 characters from position 9 leaves just what lies between them, which is then
  // wrapped again with spaces and newlines. The file's bytes now differ from the canonical text,
  // so verification must work on the parsed entry written out again, not on the raw bytes.
  auto text = testing::read_bytes(path);
  testing::write_bytes(path, "{\n  \"entry\" : " + text.substr(9, text.size() - 10) + "\n}\n");
  EXPECT_TRUE(read_verified_mod_receipt(home.path(), id));
  // Changing "Ada" to "Eda" keeps the JSON well formed and the entry readable, so the digest is
  // the only thing that can give the change away. The variable still holds the canonical text,
  // which replaces the pretty-printed file.
  const auto at = text.find("Ada");
  text[at] = 'E';
  testing::write_bytes(path, text);
  auto refused = read_verified_mod_receipt(home.path(), id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message_of(refused.error()), receipt_mismatch_text);
}

// Only entries whose receipt reads, verifies and says what the entry says
// name a mod of the install.
TEST(ModReceipts, VerifiedNamesOfAnInstallAreThoseTheirReceiptsVouchFor) {
  testing::TempDir home;
  const stdfs::path root = home.path() / "Games" / "PBZ";
  const stdfs::path other_root = home.path() / "Games" / "Other";
  // Writes a mod's receipt to disk and gives back its id. Entries that should fail for another
  // reason still get a receipt that really exists.
  const auto stored = [&](const ModEntry& mod) {
    const auto id = *serialize_mod_receipt(mod);
    EXPECT_TRUE(write_mod_receipt(home.path(), id, mod));
    return id;
  };
  // The receipt id is passed apart from the mod, so that an entry can name the receipt of another
  // version or one that was never written.
  const auto entry = [&](const ModEntry& mod, const stdfs::path& at, std::string receipt) {
    Entry e;
    e.game = "pbz";
    e.install_id = community_mods::mod_root_id(at);
    e.mod_id = mod.id;
    e.installed_version = mod.version;
    e.receipt_id = std::move(receipt);
    e.mod_folder = mod.install.mod_folder;
    return e;
  };
  // Each by its folder, the name the mod list and the marker know it by.
  const auto in_folder = [](ModEntry mod, std::string folder) {
    mod.install.mod_folder = std::move(folder);
    return mod;
  };
  const auto lantern = in_folder(mod_entry("lantern", "1.0"), "LanternLights");
  const auto harbor = in_folder(mod_entry("harbor", "2.0"), "HarborHelper");
  // Same id and folder as the first lantern but another version. Its receipt is valid in itself
  // and serves as the wrong receipt for the harbor entry.
  const auto newer = in_folder(mod_entry("lantern", "1.1"), "LanternLights");
  const auto beacon = in_folder(mod_entry("beacon", "1.0"), "BeaconGlow");
  community_mods::State state;
  state.entries.push_back(entry(lantern, root, stored(lantern)));  // verified
  auto of_another_version = entry(harbor, root, stored(newer));    // names lantern 1.1's receipt
  state.entries.push_back(of_another_version);
  state.entries.push_back(entry(beacon, root, std::string(64, 'c')));  // no such receipt
  state.entries.push_back(entry(beacon, other_root, stored(beacon)));  // another install
  // Beacon's receipt is good and the root is the one asked about, so the game key alone keeps this
  // entry out.
  auto of_another_game = entry(beacon, root, stored(beacon));
  of_another_game.game = "lostark";
  state.entries.push_back(of_another_game);
  // Of the five entries one is left: harbor's receipt speaks of another mod, one beacon entry
  // names no stored receipt, and the other two belong to another root or another game.
  EXPECT_EQ(verified_mod_names_for_install(home.path(), state, "pbz", root),
            std::vector<std::string>{"LanternLights"});
  // The same state asked about the other root gives only beacon, which shows that the entry's
  // install id is compared with the root in the question.
  EXPECT_EQ(verified_mod_names_for_install(home.path(), state, "pbz", other_root),
            std::vector<std::string>{"BeaconGlow"});
  EXPECT_TRUE(verified_mod_names_for_install(home.path(), {}, "pbz", root).empty());
}

// A scope entry counts only when both its identifier (byte for byte) and its
// stored path (as paths compare) name the record.
TEST(ModReceipts, AScopeListHoldsARecordOnlyUnderItsOwnIdentifierAndPath) {
  // The stored paths are spelled in different ways on purpose: plain, with the verbatim prefix and
  // a trailing separator, and with forward slashes. Both the stored path and the one asked about
  // must be brought to one form before they are compared.
  const std::vector<ReceiptScopeEntry> scope = {
      {"lantern", "C:\\Games\\PBZ\\mods\\LanternLights"},
      {"harbor", "\\\\?\\C:\\Games\\PBZ\\mods\\HarborHelper\\"},
      {"beacon", "D:/Mods/Beacon"},
  };
  struct Case {
    std::string id;
    std::string path;
    bool held;
  };
  // The rows that hold vary only the spelling of the path. The others change the identifier by one
  // character, pair it with another entry's path, or name a folder above or below the recorded
  // one, so neither a prefix match nor a match on one half is enough.
  const std::vector<Case> cases = {
      {"lantern", "C:\\Games\\PBZ\\mods\\LanternLights", true},
      {"lantern", "c:\\games\\pbz\\MODS\\lanternlights", true},     // case does not count
      {"lantern", "C:/Games/PBZ/mods/LanternLights/", true},        // nor separators or a trailing one
      {"lantern", "\\\\?\\C:\\Games\\PBZ\\mods\\LanternLights", true},  // nor the verbatim prefix
      {"harbor", "C:\\Games\\PBZ\\mods\\HarborHelper", true},
      {"beacon", "d:\\mods\\beacon", true},
      {"Lantern", "C:\\Games\\PBZ\\mods\\LanternLights", false},  // the identifier is exact
      {"lantern ", "C:\\Games\\PBZ\\mods\\LanternLights", false},
      {"lanter", "C:\\Games\\PBZ\\mods\\LanternLights", false},
      {"lantern", "C:\\Games\\PBZ\\mods\\HarborHelper", false},  // another entry's path
      {"harbor", "C:\\Games\\PBZ\\mods\\LanternLights", false},
      {"lantern", "C:\\Games\\PBZ\\mods\\LanternLights\\sub", false},
      {"lantern", "C:\\Games\\PBZ\\mods", false},
      {"missing", "D:/Mods/Beacon", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list_contains_scope_entry(scope, c.id, c.path), c.held) << c.id << " at " << c.path;
  }
  EXPECT_FALSE(list_contains_scope_entry({}, "lantern", "C:\\Games\\PBZ\\mods\\LanternLights"));
  // A later entry with the same identifier is still found after one whose
  // path does not match.
  const std::vector<ReceiptScopeEntry> twice = {{"lantern", "C:\\Old"}, {"lantern", "C:\\New"}};
  EXPECT_TRUE(list_contains_scope_entry(twice, "lantern", "c:\\new"));
}

// Tests the text readers without touching the disk: the root named here need not exist. The first
// part writes an index, reads it and writes it again; equal texts show that no field was lost on
// the way.
TEST(ModTransactionRecords, ReadersTable) {
  TransactionIndex index;
  index.game = "pbz";
  index.root = "/games/PBZ";
  index.install_id = std::string(16, '0');
  index.stores.push_back({mod_entry("lantern", "1.0"), "x-1", "r", true, false});
  index.created_dirs = {"mods/store"};
  const auto text = *write_mod_transaction_index_text(index);
  EXPECT_TRUE(text.starts_with("{\"schema\":1,\"game\":\"pbz\",\"root\":\"/games/PBZ\",\"install_id\":"));
  auto back = read_mod_transaction_index(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*write_mod_transaction_index_text(*back), text);

  struct Case {
    std::string text;
    bool accepted;
    std::string needle;
  };
  // The index reader accepts an unknown extra field, which the first row adds by cutting off the
  // closing brace and appending "later". It refuses a missing or repeated field and a schema of
  // 256. The array form is accepted too, but only with all eight values in field order; seven are
  // refused.
  const std::vector<Case> index_cases = {
      {text.substr(0, text.size() - 1) + ",\"later\":[1]}", true, ""},
      {"{\"schema\":1,\"game\":\"g\",\"root\":\"r\",\"install_id\":\"i\",\"state_existed\":false,\"committed\":false,"
       "\"stores\":[]}",
       false, "missing field `created_dirs`"},
      {"{\"schema\":1,\"game\":\"g\",\"root\":\"r\",\"install_id\":\"i\",\"state_existed\":false,\"committed\":false,"
       "\"committed\":true,\"stores\":[],\"created_dirs\":[]}",
       false, "duplicate field `committed`"},
      {"[1,\"g\",\"r\",\"i\",false,false,[],[]]", true, ""},
      {"[1,\"g\",\"r\",\"i\",false,false,[]]", false, "struct Index with 8 elements"},
      {"{\"schema\":256,\"game\":\"g\",\"root\":\"r\",\"install_id\":\"i\",\"state_existed\":false,\"committed\":false,"
       "\"stores\":[],\"created_dirs\":[]}",
       false, "256"},
  };
  // The expected piece of the message is looked for only after a refusal. A text that is wrongly
  // accepted has already failed the comparison before it.
  for (const auto& c : index_cases) {
    auto read = read_mod_transaction_index(c.text);
    EXPECT_EQ(static_cast<bool>(read), c.accepted) << c.text;
    if (!read) {
      EXPECT_NE(message_of(read.error()).find(c.needle), std::string::npos) << message_of(read.error());
    }
  }
  // This reader is stricter than the one for the index: an extra field is refused here. In the
  // array form the size comes first and the digest second, so swapping them is a type error.
  const std::vector<Case> content_cases = {
      {"[5,\"abc\"]", true, ""},
      {"[\"abc\",5]", false, "invalid type"},
      {"{\"size\":1,\"sha256\":\"x\",\"extra\":0}", false, "unknown field `extra`"},
      {"[5]", false, "struct Content with 2 elements"},
  };
  for (const auto& c : content_cases) {
    auto read = read_content_size_sha256(c.text);
    EXPECT_EQ(static_cast<bool>(read), c.accepted) << c.text;
    if (!read) {
      EXPECT_NE(message_of(read.error()).find(c.needle), std::string::npos) << message_of(read.error());
    }
  }
  // Being accepted does not show that the values reached the right fields, so the array form is
  // also compared with the expected content.
  auto five = read_content_size_sha256("[5,\"abc\"]");
  EXPECT_EQ(*five, (Content{5, "abc"}));
}

// Each case stages a fresh copy of the mod, changes it and runs the file check on the folder
// directly, with no transaction involved.
TEST_F(ModTransactionTest, FileChecksTable) {
  const auto mod = mod_entry("lantern", "1.0");
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> change;
    std::string expected;  // empty: passes
  };
  // The shortened file has 11 bytes in place of the declared 12. The changed one keeps 12, so the
  // size cannot reveal it and the digest must. An empty folder passes because only files are
  // compared with the list, while a link is refused even though its target lies inside the same
  // folder.
  const std::vector<Case> cases = {
      {"as declared", {}, ""},
      {"an empty sub-folder", [](const stdfs::path& f) { stdfs::create_directories(f / "logs"); }, ""},
      {"one file more", [](const stdfs::path& f) { testing::write_bytes(f / "Scripts" / "game.log", "x"); },
       std::string(file_list_mismatch_text)},
      {"one file shorter", [](const stdfs::path& f) { testing::write_bytes(f / "config.ini", "brightness="); },
       std::string(file_check_mismatch_text)},
      {"one byte changed", [](const stdfs::path& f) { testing::write_bytes(f / "config.ini", "brightness=4"); },
       std::string(file_check_mismatch_text)},
      {"a link", [](const stdfs::path& f) { stdfs::create_directory_symlink(f / "Scripts", f / "alias"); },
       "路径含链接或 reparse point"},
  };
  for (const auto& c : cases) {
    auto release = stage(mod);
    // The first case has no change function, and calling an empty std::function would throw.
    if (c.change) c.change(release.staging_dir());
    auto checked = verify_managed_mod_files(release.staging_dir(), mod);
    if (c.expected.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().display();
    } else {
      ASSERT_FALSE(checked) << c.name;
      // Looks for a part of the message rather than the whole, because the text expected for the
      // link is only a fragment.
      EXPECT_NE(message_of(checked.error()).find(c.expected), std::string::npos) << c.name << ": "
                                                                                 << message_of(checked.error());
    }
  }
}

TEST_F(ModTransactionTest, FirstInstallMovesTheStagedCopyAndLeavesNoJournal) {
  const auto mod = mod_entry("lantern", "1.0");
  std::vector<ModRelease> releases;
  releases.push_back(stage(mod));
  // The path is noted now because the release is moved into the transaction on the next line.
  const auto staged = releases[0].staging_dir();
  auto done = run_mod_transaction(inputs({state_entry(mod, root)}, std::move(releases)));
  ASSERT_TRUE(done) << done.error().status.display();
  EXPECT_EQ(testing::read_bytes(store_of(mod) / "config.ini"), "brightness=3");
  EXPECT_TRUE(verify_stored_mod_version(data, mod));
  EXPECT_TRUE(read_verified_mod_receipt(data, *serialize_mod_receipt(mod)));
  // The stored entry must equal the wanted one in all compared fields, including the receipt id
  // derived from the mod.
  EXPECT_EQ(state_entries(), std::vector<Entry>{state_entry(mod, root)});
  EXPECT_FALSE(stdfs::exists(staged));
  EXPECT_FALSE(stdfs::exists(transaction_folder()));
  EXPECT_TRUE(tree_of(data / "mods" / "staging").empty());
}

TEST_F(ModTransactionTest, CommitFailureRollsBackToTheEmptyFolder) {
  const auto mod = mod_entry("lantern", "1.0");
  std::vector<ModRelease> releases;
  releases.push_back(stage(mod));
  // Must outlive the transaction call, because the armed fault belongs to this guard's scope.
  platform::ScopedFaults faults;
  // The state write's move fails with a sharing violation after the store
  // move and the receipt.
  platform::arm_fault(platform::FsOp::rename, community_mods::mods_state_path(data), 32);
  auto done = run_mod_transaction(inputs({state_entry(mod, root)}, std::move(releases)));
  ASSERT_FALSE(done);
  // The rollback ran at once inside the failed call, so no later recovery is needed and the caller
  // still sees the operating system's code of the original failure, 32.
  EXPECT_EQ(done.error().rollback, Rollback::clean);
  EXPECT_FALSE(done.error().leftover);
  EXPECT_EQ(done.error().status.detail.os_code, 32);
  EXPECT_FALSE(stdfs::exists(community_mods::mods_state_path(data)));
  // Neither folder existed before the transaction. A rollback that deleted only the files and left
  // the folders it had made would fail here.
  EXPECT_FALSE(stdfs::exists(data / "mods" / "store"));
  EXPECT_FALSE(stdfs::exists(data / "mods" / "receipts"));
  EXPECT_FALSE(stdfs::exists(transaction_folder()));
  EXPECT_TRUE(tree_of(data / "mods" / "staging").empty());
}

// The staging step checked the folder, but the folder can change before the
// transaction runs: the transaction checks every staged file again itself,
// and a folder that no longer matches its entry reaches neither the store,
// the receipts nor the state file.
TEST_F(ModTransactionTest, AStagedFolderChangedAfterStagingIsRefusedBeforeAnythingMoves) {
  const auto installed = mod_entry("lantern", "1.0");
  // With one mod installed first, the store, the receipts and the state file have content, so the
  // comparisons below can notice a loss as well as an addition.
  install(installed);
  const std::vector<std::pair<std::string, std::string>> compass_files = {{"compass.lua", "north"},
                                                                          {"needle/pin.txt", "iron"}};
  const auto compass = mod_entry("compass", "1.0", compass_files);
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> change;
    std::string expected;  // empty: any refusal
  };
  // "south" is as long as "north", so only the digest shows the first change. The second adds a
  // file to a folder the mod already has, and the third takes a declared file away.
  const std::vector<Case> cases = {
      {"a file changed", [](const stdfs::path& f) { testing::write_bytes(f / "compass.lua", "south"); },
       std::string(file_check_mismatch_text)},
      {"a file added", [](const stdfs::path& f) { testing::write_bytes(f / "needle" / "rust.txt", "x"); },
       std::string(file_list_mismatch_text)},
      {"a file removed", [](const stdfs::path& f) { stdfs::remove(f / "needle" / "pin.txt"); }, ""},
  };
  for (const auto& c : cases) {
    std::vector<ModRelease> releases;
    releases.push_back(stage(compass, compass_files));
    const auto staged = releases[0].staging_dir();
    // Shows that the folder was good before the change, so the refusal that follows is due to the
    // change alone.
    ASSERT_TRUE(verify_managed_mod_files(staged, compass)) << c.name;
    c.change(staged);
    // The snapshots are taken after staging and just before the transaction. Each case must leave
    // them equal, which also gives the next case the same starting point.
    const auto store_before = tree_of(data / "mods" / "store");
    const auto receipts_before = tree_of(data / "mods" / "receipts");
    const auto state_before = testing::read_bytes(community_mods::mods_state_path(data));
    // Both mods are wanted but only compass brings a release; lantern is already in the store and
    // needs none.
    auto refused =
        run_mod_transaction(inputs({state_entry(installed, root), state_entry(compass, root)}, std::move(releases)));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_FALSE(refused.error().leftover) << c.name;
    EXPECT_EQ(refused.error().rollback, Rollback::clean) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(message_of(refused.error().status), c.expected) << c.name;
    }
    EXPECT_EQ(tree_of(data / "mods" / "store"), store_before) << c.name;
    EXPECT_EQ(tree_of(data / "mods" / "receipts"), receipts_before) << c.name;
    EXPECT_EQ(testing::read_bytes(community_mods::mods_state_path(data)), state_before) << c.name;
    EXPECT_FALSE(stdfs::exists(store_of(compass))) << c.name;
    EXPECT_FALSE(stdfs::exists(receipt_of(compass))) << c.name;
    EXPECT_FALSE(stdfs::exists(transaction_folder())) << c.name;
    // The refused release was dropped with its staging folder.
    EXPECT_FALSE(stdfs::exists(staged)) << c.name;
  }
}

// An old version may be deleted only when no entry of any root names it any more. The loop runs
// the same update twice, first with one root using version 1.0 and then with two.
TEST_F(ModTransactionTest, UpdateReleasesTheOldVersionUnlessAnotherRootUsesIt) {
  const auto v1 = mod_entry("lantern", "1.0");
  auto v2_files = lantern_files;
  v2_files[1].second = "brightness=5";
  const auto v2 = mod_entry("lantern", "2.0", v2_files);
  for (const bool shared : {false, true}) {
    // The second pass must not see the first one's store or state, and all of that lives under the
    // data folder.
    stdfs::remove_all(data);
    install(v1);
    if (shared) {
      // The second root's entry is written straight into the state file. No transaction is needed
      // for it, because the check for other users of a version goes by the state entries.
      auto state = state_entries();
      state.push_back(state_entry(v1, other_root));
      ASSERT_TRUE(community_mods::write_mods_state(community_mods::State{state}, data));
    }
    std::vector<ModRelease> releases;
    releases.push_back(stage(v2, v2_files));
    auto done = run_mod_transaction(inputs({state_entry(v2, root)}, std::move(releases)));
    ASSERT_TRUE(done) << done.error().status.display();
    // The store copy and the receipt of 1.0 must stay or go together: both remain exactly when the
    // other root's entry still names them.
    EXPECT_EQ(stdfs::exists(store_of(v1)), shared);
    EXPECT_EQ(stdfs::exists(receipt_of(v1)), shared);
    EXPECT_TRUE(verify_stored_mod_version(data, v2));
    // In the shared pass the state also holds the other root's entry, and the updated entry of
    // this root comes last.
    EXPECT_EQ(state_entries().back(), state_entry(v2, root));
  }
}

TEST_F(ModTransactionTest, ToggleWithoutReleasesKeepsTheStoreAndReusesNothingDamaged) {
  const auto mod = mod_entry("lantern", "1.0");
  install(mod);
  // No release is passed: the files are in the store, so switching a mod off changes the state
  // file only.
  auto done = run_mod_transaction(inputs({state_entry(mod, root, false)}, {}));
  ASSERT_TRUE(done) << done.error().status.display();
  EXPECT_FALSE(state_entries()[0].desired_enabled);
  EXPECT_TRUE(stdfs::exists(store_of(mod)));
  EXPECT_TRUE(stdfs::exists(receipt_of(mod)));

  // A damaged store copy is never reused; nothing changes.
  testing::write_bytes(store_of(mod) / "extra.txt", "x");
  std::vector<ModRelease> releases;
  // A good staged copy of the same version is offered along with the request, and the transaction
  // must still refuse rather than reuse the damaged folder or replace it.
  releases.push_back(stage(mod));
  const auto before = tree_of(data / "mods" / "store");
  auto refused = run_mod_transaction(inputs({state_entry(mod, root)}, std::move(releases)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(message_of(refused.error().status), file_list_mismatch_text);
  EXPECT_EQ(tree_of(data / "mods" / "store"), before);
  // The refused request would have enabled the mod, so the flag that is still off shows that the
  // state file was not written.
  EXPECT_FALSE(state_entries()[0].desired_enabled);
}

// Inputs that make no sense are refused before any state is written, which the last check confirms
// for all the refusals together.
TEST_F(ModTransactionTest, BatchAndGameKeyRefusals) {
  const auto mod = mod_entry("lantern", "1.0");
  // Two releases of one mod in a single batch, while the wanted list is empty. Their staging
  // folders differ, so the batch itself is what gets refused.
  std::vector<ModRelease> twice;
  twice.push_back(stage(mod));
  twice.push_back(stage(mod));
  auto refused = run_mod_transaction(inputs({}, std::move(twice)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(message_of(refused.error().status), release_batch_mismatch_text);
  // An empty key, a hyphen and an underscore must each be refused as game keys.
  for (const auto bad : {"", "pb-z", "pb_z"}) {
    auto in = inputs({}, {});
    in.game = bad;
    auto failed = run_mod_transaction(std::move(in));
    ASSERT_FALSE(failed) << bad;
    EXPECT_EQ(message_of(failed.error().status), game_key_invalid_text) << bad;
  }
  EXPECT_FALSE(stdfs::exists(community_mods::mods_state_path(data)));
}

// Follows the failure record through a recovery. Each case writes a record, optionally leaves an
// uncommitted journal behind, recovers and compares the record's new rollback value.
TEST_F(ModTransactionTest, RecoveryMovesTheFailureRecord) {
  struct Case {
    std::string name;
    Rollback before;
    bool uncommitted_journal;
    // Stands for two things at once: a game-side journal lies in the transaction folder, and the
    // running check refuses.
    bool game_journal_and_running;
    Rollback after;
  };
  // A pending record with no journal to settle becomes partial, while a journal that is rolled
  // back turns pending or partial into clean. A record that is already clean stays so. When the
  // running game blocks the recovery nothing has been settled, so the record must remain pending
  // for the next try.
  const std::vector<Case> cases = {
      {"pending, no journal", Rollback::pending, false, false, Rollback::partial},
      {"pending, journal rolled back", Rollback::pending, true, false, Rollback::clean},
      {"partial, journal rolled back", Rollback::partial, true, false, Rollback::clean},
      {"clean is not followed", Rollback::clean, true, false, Rollback::clean},
      {"pending, game running", Rollback::pending, true, true, Rollback::pending},
  };
  const auto mod = mod_entry("lantern", "1.0");
  for (const auto& c : cases) {
    stdfs::remove_all(data);
    write_failure(c.before);
    if (c.uncommitted_journal) {
      std::vector<ModRelease> releases;
      releases.push_back(stage(mod));
      auto in = inputs({state_entry(mod, root)}, std::move(releases));
      // The committed mark fails to be written: the commit is rolled back
      // at once, so the journal is made again below by hand.
      const auto child = testing::run_in_child(
          [&] {
            auto copy = std::move(in);
            return run_mod_transaction(std::move(copy)) ? 0 : 1;
          },
          {{"RIDOD_CRASH_AT", std::string(crash_after_state)}});
      ASSERT_TRUE(child.exited) << c.name;
      // Without this check a child that never reached the crash point would leave no journal, and
      // the case would quietly test something else.
      ASSERT_EQ(child.code, platform::crash_exit_code) << c.name << " (crash points are needed)";
      if (c.game_journal_and_running) testing::write_bytes(transaction_folder() / "game" / "active.json", "{}");
    }
    // The return type is spelled out because the two returns have different types and both must
    // convert to the Result.
    auto running = [&](std::string_view, const stdfs::path&) -> Result<void, RuntimeStatus> {
      if (c.game_journal_and_running) return fail(game_running_outcome());
      return ok;
    };
    auto recovered = recover_mod_transaction_of_root(data, root, "pbz", ledger, running);
    EXPECT_EQ(static_cast<bool>(recovered), !c.game_journal_and_running) << c.name;
    EXPECT_EQ(failure_rollback(), c.after) << c.name;
    if (!c.game_journal_and_running) {
      // The killed transaction was a first install, so rolling it back means no state file and no
      // store folder at all, not merely empty ones.
      EXPECT_FALSE(stdfs::exists(transaction_folder())) << c.name;
      EXPECT_FALSE(stdfs::exists(community_mods::mods_state_path(data))) << c.name;
      EXPECT_FALSE(stdfs::exists(data / "mods" / "store")) << c.name;
    } else {
      // The blocked recovery must keep the index, since a later recovery needs it to finish the
      // rollback.
      EXPECT_TRUE(stdfs::exists(transaction_folder() / "active.json")) << c.name;
    }
  }
}

// The recovery of every root of a game: which roots it visits, and how far
// it asks whether the game runs before it puts a root's game files back.
// Both roots hold an uncommitted transaction whose game-side journal saved
// "Game/file.txt" before it was changed.
TEST_F(ModTransactionTest, EveryRootOfAGameTable) {
  // Where the game's process was started: not at all, from a folder that is neither root, or from
  // the second root. The two checks below turn this into an answer for one root or for the whole
  // machine.
  enum class Runs { nowhere, elsewhere, from_other_root };
  struct Case {
    std::string name;
    RunningReach reach;
    Runs runs;
    std::string asked_game;
    bool game_running_outcome;
    std::optional<bool> root_settled;  // none: the listing's order decides
    bool other_settled;
  };
  // A game running from elsewhere blocks both roots when any process counts, but neither when each
  // root is asked about itself. Run from the second root, it always blocks that root; whether the
  // first was settled before the error depends on the order of the visit. The key "PBZ" matches no
  // folder of "pbz", so the recovery succeeds and leaves both journals alone.
  const std::vector<Case> cases = {
      {"nothing runs, any process", RunningReach::any_process, Runs::nowhere, "pbz", false, true, true},
      {"runs from elsewhere, each root", RunningReach::at_each_root, Runs::elsewhere, "pbz", false, true, true},
      {"runs from elsewhere, any process", RunningReach::any_process, Runs::elsewhere, "pbz", true, false, false},
      {"runs from the other root, each root", RunningReach::at_each_root, Runs::from_other_root, "pbz", true,
       std::nullopt, false},
      {"runs from the other root, any process", RunningReach::any_process, Runs::from_other_root, "pbz", true, false,
       false},
      {"another letter case visits nothing", RunningReach::any_process, Runs::nowhere, "PBZ", false, false, false},
  };
  const auto mod = mod_entry("lantern", "1.0");
  const auto game_file = [](const stdfs::path& r) { return r / "Game" / "file.txt"; };
  const auto folder_of = [&](const stdfs::path& r) { return *mod_transaction_dir(data, "pbz", r); };
  for (const auto& c : cases) {
    stdfs::remove_all(data);
    std::vector<Entry> desired;
    for (const auto& r : {root, other_root}) {
      testing::write_bytes(game_file(r), "original");
      // The wanted list grows with the loop, so the second root's transaction also carries the
      // first root's entry, which the first killed child has already written to the state file.
      desired.push_back(state_entry(mod, r));
      std::vector<ModRelease> releases;
      releases.push_back(stage(mod));
      auto in = inputs(desired, std::move(releases));
      in.root = r;
      const auto child = testing::run_in_child(
          [&] {
            auto copy = std::move(in);
            return run_mod_transaction(std::move(copy)) ? 0 : 1;
          },
          {{"RIDOD_CRASH_AT", std::string(crash_after_state)}});
      ASSERT_EQ(child.code, platform::crash_exit_code) << c.name << " (crash points are needed)";
      // The order matters: the journal has to save the file while it still says "original", and
      // only then is it changed. The other way round, a recovery would restore "changed" and prove
      // nothing. It goes into the folder the killed child left, where the recovery looks for the
      // game-side part.
      auto journal = runtime_journal::write_runtime_journal(r, ledger, runtime_ledger_key("pbz"), {game_file(r)},
                                                            folder_of(r) / "game");
      ASSERT_TRUE(journal) << c.name << ": " << journal.error().display();
      testing::write_bytes(game_file(r), "changed");
    }
    // Answers for one root and refuses only the second, and only when the game was started from
    // there.
    auto at_root = [&](std::string_view, const stdfs::path& r) -> Result<void, RuntimeStatus> {
      if (c.runs == Runs::from_other_root && r == other_root) return fail(game_running_outcome());
      return ok;
    };
    // Answers for the whole machine, so it refuses as soon as the game runs from anywhere.
    auto anywhere = [&](std::string_view) -> Result<void, RuntimeStatus> {
      if (c.runs != Runs::nowhere) return fail(game_running_outcome());
      return ok;
    };
    auto recovered =
        recover_mod_transactions_of_game(data, c.asked_game, ledger, running_check_of_reach(c.reach, at_root, anywhere));
    if (c.game_running_outcome) {
      ASSERT_FALSE(recovered) << c.name;
      EXPECT_TRUE(is_game_running_outcome(recovered.error())) << c.name << ": " << recovered.error().display();
    } else {
      EXPECT_TRUE(recovered) << c.name << ": " << recovered.error().display();
    }
    // Tells whether a root's transaction folder is gone and checks that its game file agrees, so a
    // root that is half settled fails whichever way the case was meant to go.
    const auto settled = [&](const stdfs::path& r) {
      const bool gone = !stdfs::exists(folder_of(r));
      // A settled root has its game file back; a pending one keeps its
      // journal and the changed file.
      EXPECT_EQ(testing::read_bytes(game_file(r)), gone ? "original" : "changed") << c.name;
      if (!gone) {
        EXPECT_TRUE(stdfs::exists(folder_of(r) / "active.json")) << c.name;
      }
      return gone;
    };
    const bool root_gone = settled(root);
    if (c.root_settled) {
      EXPECT_EQ(root_gone, *c.root_settled) << c.name;
    }
    EXPECT_EQ(settled(other_root), c.other_settled) << c.name;
    // The state file is shared by both roots, so it can be empty only once both transactions are
    // undone.
    if (root_gone && c.other_settled) {
      EXPECT_TRUE(state_entries().empty()) << c.name;
    }
  }
}

// A rollback that cannot put a saved file back fails and keeps the
// transaction's journal for the next try; that try, with the file free
// again, finishes it. The update was cut off after its state write, and its
// game-side journal saved "Game/file.txt" before it was changed.
TEST_F(ModTransactionTest, ARecoveryThatCannotPutAFileBackKeepsItsJournal) {
  const auto game_file = root / "Game" / "file.txt";
  // Names the file operation that fails and the path it fails on, together with what the game file
  // holds after the failed try.
  struct Case {
    std::string name;
    platform::FsOp op;
    stdfs::path path;
    std::string game_file_after_failure;
  };
  // The two faults strike at different stages. When the game file cannot be opened it still says
  // "changed"; when the state file's move fails the game file already says "original". The game's
  // files are thus put back before the state file.
  const std::vector<Case> cases = {
      {"the game file from the game-side journal", platform::FsOp::open_write, game_file, "changed"},
      {"the state file from the snapshot", platform::FsOp::rename, community_mods::mods_state_path(data), "original"},
  };
  const auto v1 = mod_entry("lantern", "1.0");
  auto v2_files = lantern_files;
  v2_files[0].second = "print('lantern 2')";
  const auto v2 = mod_entry("lantern", "2.0", v2_files);
  // The transaction and staging folders are left out, since a killed run may leave something in
  // them that is not installed data.
  auto data_tree = [&] {
    auto tree = tree_of(data / "mods");
    std::erase_if(tree, [](const auto& item) {
      return item.first.starts_with("transactions") || item.first.starts_with("staging");
    });
    return tree;
  };
  for (const auto& c : cases) {
    stdfs::remove_all(data);
    testing::write_bytes(game_file, "original");
    install(v1);
    const auto old_tree = data_tree();
    const auto old_state = testing::read_bytes(community_mods::mods_state_path(data));
    std::vector<ModRelease> releases;
    releases.push_back(stage(v2, v2_files));
    auto in = inputs({state_entry(v2, root)}, std::move(releases));
    const auto killed = testing::run_in_child(
        [&] {
          auto copy = std::move(in);
          return run_mod_transaction(std::move(copy)) ? 0 : 1;
        },
        {{"RIDOD_CRASH_AT", std::string(crash_after_state)}});
    ASSERT_EQ(killed.code, platform::crash_exit_code) << c.name << " (crash points are needed)";
    // The journal is made by hand after the child is gone and before the file is changed, so that
    // it holds the original content.
    auto journal = runtime_journal::write_runtime_journal(root, ledger, runtime_ledger_key("pbz"), {game_file},
                                                          transaction_folder() / "game");
    ASSERT_TRUE(journal) << c.name << ": " << journal.error().display();
    testing::write_bytes(game_file, "changed");
    const auto cut_state = testing::read_bytes(community_mods::mods_state_path(data));
    // If the child had died before its state write, the two states would be equal and the later
    // comparison with the old one would pass without any rollback.
    ASSERT_NE(cut_state, old_state) << c.name;
    {
      // Ends with this block, so the second recovery below runs with no fault armed.
      platform::ScopedFaults faults;
      platform::arm_fault(c.op, c.path, 5);
      auto failed = recover_mod_transaction_of_root(data, root, "pbz", ledger, not_running);
      ASSERT_FALSE(failed) << c.name;
      EXPECT_EQ(failed.error().detail.os_code, 5) << c.name << ": " << failed.error().display();
      EXPECT_TRUE(stdfs::exists(transaction_folder() / "active.json")) << c.name;
      EXPECT_TRUE(stdfs::exists(transaction_folder() / "state.bin")) << c.name;
      // In both cases the state file still holds what the cut-off update wrote. The failed try may
      // restore the game file, but it must not lose the index or the snapshot that the next try
      // depends on.
      EXPECT_EQ(testing::read_bytes(community_mods::mods_state_path(data)), cut_state) << c.name;
      EXPECT_EQ(testing::read_bytes(game_file), c.game_file_after_failure) << c.name;
    }
    // The repeated recovery meets a folder that was partly worked through, and must accept a game
    // file that is already restored as well as one that is not.
    auto recovered = recover_mod_transaction_of_root(data, root, "pbz", ledger, not_running);
    ASSERT_TRUE(recovered) << c.name << ": " << recovered.error().display();
    EXPECT_FALSE(stdfs::exists(transaction_folder())) << c.name;
    EXPECT_EQ(testing::read_bytes(game_file), "original") << c.name;
    EXPECT_EQ(testing::read_bytes(community_mods::mods_state_path(data)), old_state) << c.name;
    EXPECT_EQ(data_tree(), old_tree) << c.name;
  }
}

TEST_F(ModTransactionTest, AMalformedFolderFailsOnlyItsOwnRootAndClaimsEverything) {
  // Starts the log afresh, so that the message searched for later comes from this test.
  testing::fresh_log();
  const auto mod = mod_entry("lantern", "1.0");
  // The other root's transaction folder is damaged.
  const auto other = *mod_transaction_dir(data, "pbz", other_root);
  testing::write_bytes(other / "active.json", "{not json");
  testing::write_bytes(other / "state.bin", "{\"entries\":[]}");
  // This root's journal is left uncommitted after the store move.
  std::vector<ModRelease> releases;
  releases.push_back(stage(mod));
  auto in = inputs({state_entry(mod, root)}, std::move(releases));
  const auto child = testing::run_in_child(
      [&] {
        auto copy = std::move(in);
        return run_mod_transaction(std::move(copy)) ? 0 : 1;
      },
      {{"RIDOD_CRASH_AT", std::string(crash_after_receipt)}});
  ASSERT_EQ(child.code, platform::crash_exit_code);
  // The child got as far as its store move and receipt, so the rollback below has something it
  // could delete.
  ASSERT_TRUE(stdfs::exists(store_of(mod)));

  // This root recovers in spite of its damaged neighbour. Without one, rolling back such a first
  // install also removes the store folder, as RecoveryMovesTheFailureRecord expects; here the
  // stored files have to stay.
  auto recovered = recover_mod_transaction_of_root(data, root, "pbz", ledger, not_running);
  ASSERT_TRUE(recovered) << recovered.error().display();
  EXPECT_FALSE(stdfs::exists(transaction_folder()));
  // Nothing the damaged folder might name was deleted.
  EXPECT_TRUE(stdfs::exists(store_of(mod)));
  EXPECT_TRUE(stdfs::exists(receipt_of(mod)));
  EXPECT_NE(log::installed_log_sink()->tail().find(malformed_folder_log_prefix), std::string::npos);
  // Asked about the damaged root itself, the recovery must fail rather than treat it as having
  // nothing to do.
  auto own = recover_mod_transaction_of_root(data, other_root, "pbz", ledger, not_running);
  EXPECT_FALSE(own);
  // Listing still succeeds and gives nothing: this root's journal is settled, and the damaged
  // folder does not count as a pending transaction.
  auto listed = list_pending_mod_transactions(data);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(ModTransactionTest, AFolderWithoutIndexIsRemovedByTheNextTransaction) {
  // There is a state snapshot but no active.json. The index is what marks a transaction as begun,
  // so a recovery reports success and leaves the folder where it is.
  testing::write_bytes(transaction_folder() / "state.bin", "{\"entries\":[]}");
  EXPECT_TRUE(recover_mod_transaction_of_root(data, root, "pbz", ledger, not_running));
  EXPECT_TRUE(stdfs::exists(transaction_folder()));
  install(mod_entry("lantern", "1.0"));
  EXPECT_FALSE(stdfs::exists(transaction_folder()));
}

// A child killed at every named step of an update leaves, once recovered,
// exactly the old or the new data folder, nothing staged or journalled, and
// a second recovery changes nothing.
TEST_F(ModTransactionTest, ACrashAtEveryPointLeavesTheOldOrTheNewData) {
  const auto v1 = mod_entry("lantern", "1.0");
  auto v2_files = lantern_files;
  v2_files[0].second = "print('lantern 2')";
  const auto v2 = mod_entry("lantern", "2.0", v2_files);
  // Together the two mods make the update replace one version and add a new mod, so one run covers
  // both kinds of store change.
  const auto other = mod_entry("compass", "1.0", {{"compass.lua", "north"}});

  // Stages both releases here and runs the transaction in a child. Without a crash point the
  // environment stays empty and the child runs to its end, which is how the new tree is produced.
  auto run_update = [&](std::optional<std::string_view> crash_at) {
    std::vector<ModRelease> releases;
    releases.push_back(stage(v2, v2_files));
    releases.push_back(stage(other, {{"compass.lua", "north"}}));
    auto in = inputs({state_entry(v2, root), state_entry(other, root)}, std::move(releases));
    std::map<std::string, std::string> env;
    if (crash_at) env["RIDOD_CRASH_AT"] = std::string(*crash_at);
    return testing::run_in_child(
        [&] {
          auto copy = std::move(in);
          return run_mod_transaction(std::move(copy)) ? 0 : 1;
        },
        env);
  };
  // A transaction folder without its index is left for the next
  // transaction of the root to delete; it holds no data.
  auto snapshot_tree = [&] {
    auto tree = tree_of(data / "mods");
    std::erase_if(tree, [](const auto& item) { return item.first.starts_with("transactions"); });
    return tree;
  };

  install(v1);
  const auto old_tree = snapshot_tree();
  ASSERT_EQ(run_update(std::nullopt).code, 0);
  const auto new_tree = snapshot_tree();
  // If the two trees were equal, the comparison at each crash point would accept anything.
  ASSERT_NE(old_tree, new_tree);

  std::vector<std::string> points(transaction_crash_points.begin(), transaction_crash_points.end());
  // Besides the transaction's own points, these stop the child inside the shared steps of writing
  // a file durably and retiring a folder.
  for (const auto p : {"durable-write.after-temp-synced", "durable-write.after-replace", "retire.after-move"}) {
    points.emplace_back(p);
  }
  for (const auto& point : points) {
    stdfs::remove_all(data);
    install(v1);
    // The reinstall must give the very tree recorded at the start; the comparisons with the old
    // and new trees rest on that.
    ASSERT_EQ(snapshot_tree(), old_tree);
    const auto child = run_update(point);
    ASSERT_TRUE(child.exited) << point;
    // Code 0 means the child finished without stopping at the point, and its data must then be the
    // new tree. Code 1, a transaction that failed without crashing, is not accepted.
    ASSERT_TRUE(child.code == platform::crash_exit_code || child.code == 0) << point << ": " << child.code;
    auto recovered = recover_mod_transaction_of_root(data, root, "pbz", ledger, not_running);
    ASSERT_TRUE(recovered) << point << ": " << recovered.error().display();
    // Stray staging folders of the killed run are not part of the data.
    stdfs::remove_all(data / "mods" / "staging");
    stdfs::create_directories(data / "mods" / "staging");
    const auto after = snapshot_tree();
    // Whole trees are compared, so a mix such as the new store folder beside the old state file
    // matches neither and fails.
    EXPECT_TRUE(after == old_tree || after == new_tree) << point;
    EXPECT_FALSE(stdfs::exists(transaction_folder() / "active.json")) << point;
    ASSERT_TRUE(recover_mod_transaction_of_root(data, root, "pbz", ledger, not_running)) << point;
    EXPECT_EQ(snapshot_tree(), after) << point;
    // The next transaction of the root starts from a clean folder.
    const auto entries = state_entries();
    ASSERT_TRUE(run_mod_transaction(inputs(entries, {}))) << point;
    EXPECT_FALSE(stdfs::exists(transaction_folder())) << point;
    EXPECT_EQ(snapshot_tree(), after) << point;
  }
}

// A recovery killed at each of its steps (and at the durable writer's and
// retire steps it uses) is finished by the next one: the data is the old
// data, nothing is journalled, and a further recovery changes nothing.
TEST_F(ModTransactionTest, ARecoveryKilledAtEveryPointIsFinishedByTheNext) {
  const auto v1 = mod_entry("lantern", "1.0");
  auto v2_files = lantern_files;
  v2_files[0].second = "print('lantern 2')";
  const auto v2 = mod_entry("lantern", "2.0", v2_files);
  // Leaves out journals and staged copies, because the interrupted update's staging folder may
  // still be there.
  auto data_tree = [&] {
    auto tree = tree_of(data / "mods");
    std::erase_if(tree, [](const auto& item) {
      return item.first.starts_with("transactions") || item.first.starts_with("staging");
    });
    return tree;
  };
  std::vector<std::string> points(recovery_crash_points.begin(), recovery_crash_points.end());
  // The list also has the point after a retired folder is removed, as a recovery can be cut off
  // there too.
  for (const auto p : {"durable-write.after-temp-synced", "durable-write.after-replace", "retire.after-move",
                       "retire.after-remove"}) {
    points.emplace_back(p);
  }
  for (const auto& point : points) {
    stdfs::remove_all(data);
    install(v1);
    const auto old_tree = data_tree();
    // The update is killed after its state write: an uncommitted journal.
    std::vector<ModRelease> releases;
    releases.push_back(stage(v2, v2_files));
    auto in = inputs({state_entry(v2, root)}, std::move(releases));
    const auto killed = testing::run_in_child(
        [&] {
          auto copy = std::move(in);
          return run_mod_transaction(std::move(copy)) ? 0 : 1;
        },
        {{"RIDOD_CRASH_AT", std::string(crash_after_state)}});
    // The recovery can only be interrupted if there is one to run, so the first kill must have
    // happened where it was meant to.
    ASSERT_EQ(killed.code, platform::crash_exit_code) << point;
    // A second child runs the recovery itself and is stopped at the point under test. With code 0
    // the point was not reached and the recovery is already complete.
    const auto recovery = testing::run_in_child(
        [&] { return recover_mod_transaction_of_root(data, root, "pbz", ledger, not_running) ? 0 : 1; },
        {{"RIDOD_CRASH_AT", point}});
    ASSERT_TRUE(recovery.exited) << point;
    ASSERT_TRUE(recovery.code == platform::crash_exit_code || recovery.code == 0) << point << ": " << recovery.code;
    // Runs in the test's own process, where the crash variable given to the child was not passed,
    // and picks up whatever the killed recovery left.
    auto recovered = recover_mod_transaction_of_root(data, root, "pbz", ledger, not_running);
    ASSERT_TRUE(recovered) << point << ": " << recovered.error().display();
    // Only the old tree is accepted here. The update was never marked as committed, so however
    // often the rollback is interrupted it must still end as a rollback.
    EXPECT_EQ(data_tree(), old_tree) << point;
    EXPECT_FALSE(stdfs::exists(transaction_folder() / "active.json")) << point;
    ASSERT_TRUE(recover_mod_transaction_of_root(data, root, "pbz", ledger, not_running)) << point;
    EXPECT_EQ(data_tree(), old_tree) << point;
  }
}

}  // namespace
}  // namespace ridod::mod_transaction
