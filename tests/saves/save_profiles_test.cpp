// The save profiles ledger "active.json": its exact text, the strict
// reader, every rule of a stored ledger as a table, and the load from a
// real profile folder.
#include "saves/snapshot/save_profiles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

using payload::ProfileKind;
using testing::TempDir;
using testing::write_bytes;

// Each id repeats one hex digit, so the table rows can rebuild them in place. 'e' and 'f' name no
// profile.
const std::string default_scope(32, 'a');
const std::string local_scope(32, 'b');
const std::string library_scope(32, 'c');
const std::string operation_id(32, 'd');

// Other tests rely on the positions: 0 is the default profile, 1 the local one, 2 the library one.
// The default profile stays active and return_to stays empty, so this ledger passes the rules as
// it is.
ProfilesLedger stored_ledger() {
  ProfilesLedger ledger = default_profiles_ledger(default_scope);
  ledger.revision = 3;
  ledger.operation = operation_id;
  ledger.profiles.push_back(SaveProfile{local_scope, "Second run", ProfileKind::local});
  ledger.profiles.push_back(SaveProfile{library_scope, "Featured", ProfileKind::library});
  return ledger;
}

TEST(SaveProfilesLedger, WrittenCompactInKeyOrderAndReadBack) {
  ProfilesLedger ledger = stored_ledger();
  // The text is pinned byte for byte: fixed key order, no blanks, the label as raw UTF-8, and an
  // empty return_to written as null instead of being left out.
  const std::string text = write_save_profiles_ledger_text(ledger);
  EXPECT_EQ(text, R"({"active":")" + default_scope + R"(","revision":3,"profiles":[{"scope":")" + default_scope +
                      R"(","label":"默认个人档","kind":"default"},{"scope":")" + local_scope +
                      R"(","label":"Second run","kind":"local"},{"scope":")" + library_scope +
                      R"(","label":"Featured","kind":"library"}],"return_to":null,"operation":")" + operation_id +
                      R"("})");
  auto read = read_save_profiles_ledger(text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, ledger);
  // The positional form.
  auto positional = read_save_profiles_ledger(R"([")" + default_scope + R"(",1,[[")" + default_scope +
                                              R"(","默认个人档","default"]],null,")" + operation_id + R"("])");
  ASSERT_TRUE(positional) << positional.error().display();
  EXPECT_EQ(positional->revision, 1u);
}

TEST(SaveProfilesLedger, ReaderRefusals) {
  const std::string good = write_save_profiles_ledger_text(stored_ledger());
  // Replaces the first occurrence only. The searched text must occur in the good ledger: otherwise
  // find gives npos and replace throws.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Row {
    std::string text;
    const char* error;
  };
  // Each error is just a part of the message to look for. Kinds are matched with their case, so
  // "Local" is unknown, and -1 fails because a revision is unsigned.
  const Row rows[] = {
      {with(R"("operation")", R"("extra":1,"operation")"), "unknown field `extra`"},
      {with(R"("revision":3)", R"("revision":3,"revision":4)"), "duplicate field `revision`"},
      {with(R"("kind":"local")", R"("kind":"Local")"), "unknown variant `Local`"},
      {with(R"("active":")" + default_scope + R"(",)", ""), "missing field `active`"},
      {with(R"("revision":3)", R"("revision":-1)"), "invalid"},
      {"[\"" + default_scope + "\",1]", "invalid length"},
      {"\"ledger\"", "invalid type"},
      {good + "x", "trailing"},
  };
  for (const auto& row : rows) {
    auto read = read_save_profiles_ledger(row.text);
    ASSERT_FALSE(read) << row.text;
    EXPECT_NE(read.error().display().find(row.error), std::string::npos) << row.error << " / " << read.error().display();
  }
  // A null operation reads, and only the rules refuse it.
  auto null_operation = read_save_profiles_ledger(with(R"("operation":")" + operation_id + "\"", R"("operation":null)"));
  ASSERT_TRUE(null_operation);
  // The check returns something when a rule is broken and nothing when the ledger is valid, so
  // true here means refused.
  EXPECT_TRUE(check_save_profiles_ledger(*null_operation, default_scope));
}

TEST(SaveProfilesLedger, RulesOfAStoredLedger) {
  struct Row {
    const char* what;
    // A plain function pointer, so the row lambdas can't capture anything.
    void (*change)(ProfilesLedger&);
    bool valid;
  };
  // Apart from the rows marked true, each change breaks a ledger that was valid before it, so a
  // false result can be laid to that change. In the last row the literal is split because "\x7fb"
  // would be read as one longer hex escape.
  const Row rows[] = {
      {"as stored", [](ProfilesLedger&) {}, true},
      {"second default", [](ProfilesLedger& l) { l.profiles[1].kind = ProfileKind::default_profile; }, false},
      {"first label", [](ProfilesLedger& l) { l.profiles[0].label = "Default"; }, false},
      {"first scope", [](ProfilesLedger& l) { l.profiles[0].scope = std::string(32, 'e'); }, false},
      {"no profiles", [](ProfilesLedger& l) { l.profiles.clear(); }, false},
      {"64 profiles",
       [](ProfilesLedger& l) {
         // Three profiles are there already, so 61 are added to reach the largest accepted count.
         while (l.profiles.size() < 64) {
           char hex[33];
           // Gives 32 lowercase hex digits padded with zeros, plus the terminator that makes the
           // buffer 33. The first one is 3 + 0x100 = 0x103, and the growing size keeps them all
           // distinct, so neither the scope form nor the repeat rule gets in the way.
           std::snprintf(hex, sizeof hex, "%032zx", l.profiles.size() + 0x100);
           l.profiles.push_back(SaveProfile{hex, "p", ProfileKind::local});
         }
       },
       true},
      {"65 profiles",
       [](ProfilesLedger& l) {
         // One more than the accepted 64, with everything else still valid, so the count alone is
         // refused.
         while (l.profiles.size() < 65) {
           char hex[33];
           std::snprintf(hex, sizeof hex, "%032zx", l.profiles.size() + 0x100);
           l.profiles.push_back(SaveProfile{hex, "p", ProfileKind::local});
         }
       },
       false},
      {"scope repeated", [](ProfilesLedger& l) { l.profiles[2].scope = l.profiles[1].scope; }, false},
      {"scope form", [](ProfilesLedger& l) { l.profiles[1].scope = std::string(32, 'B'); }, false},
      {"operation none", [](ProfilesLedger& l) { l.operation.reset(); }, false},
      {"revision 0", [](ProfilesLedger& l) { l.revision = 0; }, false},
      {"active names nothing", [](ProfilesLedger& l) { l.active = std::string(32, 'f'); }, false},
      {"library without return", [](ProfilesLedger& l) { l.active = std::string(32, 'c'); }, false},
      {"library with return",
       [](ProfilesLedger& l) {
         // An active library profile needs a return_to that names a profile which isn't itself a
         // library; here that is the local one.
         l.active = std::string(32, 'c');
         l.return_to = std::string(32, 'b');
       },
       true},
      {"return to a library",
       [](ProfilesLedger& l) {
         // The scope exists, but it is a library, so it can't be returned to.
         l.active = std::string(32, 'c');
         l.return_to = std::string(32, 'c');
       },
       false},
      {"local with return",
       [](ProfilesLedger& l) {
         // return_to goes with an active library only. It is refused for a local profile even
         // though it names an existing one.
         l.active = std::string(32, 'b');
         l.return_to = std::string(32, 'a');
       },
       false},
      {"label 128 BMP", [](ProfilesLedger& l) {
         // 128 characters of three UTF-8 bytes each make 384 bytes and are accepted, so the limit
         // isn't counted in bytes.
         l.profiles[1].label.clear();
         for (int i = 0; i < 128; ++i) l.profiles[1].label += "档";
       }, true},
      {"label 65 astral", [](ProfilesLedger& l) {
         // 65 code points in 260 bytes, fewer of both than in the row above, yet refused. What is
         // larger is the count of UTF-16 units: two each, 130 in all, against the 128 accepted.
         l.profiles[1].label.clear();
         for (int i = 0; i < 65; ++i) l.profiles[1].label += "\xF0\x9F\x98\x80";
       }, false},
      {"label empty", [](ProfilesLedger& l) { l.profiles[1].label.clear(); }, false},
      {"label blank end", [](ProfilesLedger& l) { l.profiles[1].label = "x "; }, false},
      {"label control", [](ProfilesLedger& l) { l.profiles[1].label = "a\x7f" "b"; }, false},
  };
  for (const auto& row : rows) {
    // A fresh ledger for each row, so that changes don't add up.
    ProfilesLedger ledger = stored_ledger();
    row.change(ledger);
    EXPECT_EQ(!check_save_profiles_ledger(ledger, default_scope), row.valid) << row.what;
  }
}

TEST(SaveProfilesLedger, LoadFromTheProfileFolder) {
  TempDir dir;
  // No file: the default ledger at revision 0, not written.
  auto none = load_save_profiles_ledger(dir.path(), default_scope);
  ASSERT_TRUE(none);
  // A missing file isn't an error. Revision 0 marks a ledger that has not been stored: the same
  // value read from a file is refused below.
  EXPECT_EQ(*none, default_profiles_ledger(default_scope));
  EXPECT_EQ(none->revision, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "active.json"));
  write_bytes(dir / "active.json", write_save_profiles_ledger_text(stored_ledger()));
  auto stored = load_save_profiles_ledger(dir.path(), default_scope);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, stored_ledger());
  // A rule broken, a damaged text or an oversized file: integrity, and the
  // file is left as it is.
  ProfilesLedger broken = stored_ledger();
  // The text writer doesn't apply the rules, so it can produce this ledger and the refusal has to
  // come from loading it.
  broken.revision = 0;
  // The third text is a valid ledger followed by 262144 blanks, so only its size is out of bounds.
  for (const std::string& text : {write_save_profiles_ledger_text(broken), std::string("{"),
                                  write_save_profiles_ledger_text(stored_ledger()) + std::string(262144, ' ')}) {
    write_bytes(dir / "active.json", text);
    auto loaded = load_save_profiles_ledger(dir.path(), default_scope);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, SaveErrorKind::integrity) << loaded.error().detail;
    EXPECT_EQ(testing::read_bytes(dir / "active.json"), text);
  }
}

// Stores go through the profile state's lock and check the disk again
// under it.
const std::string writer_operation(32, 'e');

TEST(SaveProfilesLedgerWrite, FirstWriteStoresRevisionOneAndTheOperation) {
  TempDir dir;
  SaveProfileState state(dir.path(), default_scope);
  ProfilesLedger next = default_profiles_ledger(default_scope);
  next.profiles.push_back(SaveProfile{local_scope, "Second run", ProfileKind::local});
  // nullopt as the expectation means that no file should be on disk yet.
  auto written = write_save_profiles_ledger(state, std::nullopt, next, writer_operation);
  ASSERT_TRUE(written) << written.error().detail;
  EXPECT_EQ(*written, ProfilesWrite::written);
  // The caller passed revision 0; the write raised it by one and put in its own operation
  // argument. The local copy is brought to the same state to compare the bytes.
  next.revision = 1;
  next.operation = writer_operation;
  EXPECT_EQ(testing::read_bytes(dir / "active.json"), write_save_profiles_ledger_text(next));
  auto loaded = state.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, next);
  // The next change starts from what was stored.
  ProfilesLedger after = *loaded;
  after.active = local_scope;
  // The ledger just loaded serves as the expectation and matches the disk, so the revision goes
  // from 1 to 2.
  ASSERT_EQ(*write_save_profiles_ledger(state, *loaded, after, operation_id), ProfilesWrite::written);
  EXPECT_EQ(state.load()->revision, 2u);
  EXPECT_EQ(state.load()->operation, operation_id);
  // No temporary file may be left beside the ledger after a successful write.
  EXPECT_FALSE(std::filesystem::exists(dir / "active.durable-tmp"));
}

TEST(SaveProfilesLedgerWrite, StaleExpectationsWriteNothing) {
  struct Row {
    const char* what;
    // What the caller expects, given what the disk holds.
    std::function<std::optional<ProfilesLedger>(const ProfilesLedger& stored)> expectation;
  };
  const Row rows[] = {
      {"expects no file", [](const ProfilesLedger&) { return std::optional<ProfilesLedger>(); }},
      {"expects an older revision",
       [](const ProfilesLedger& stored) {
         ProfilesLedger older = stored;
         // The disk holds revision 3 and the caller expects 2.
         older.revision -= 1;
         return std::optional<ProfilesLedger>(older);
       }},
      {"expects another active profile",
       [](const ProfilesLedger& stored) {
         ProfilesLedger other = stored;
         // The revision agrees here, so comparing revisions alone would let this write through.
         // The other fields count too.
         other.active = local_scope;
         return std::optional<ProfilesLedger>(other);
       }},
  };
  for (const auto& row : rows) {
    TempDir dir;
    const std::string text = write_save_profiles_ledger_text(stored_ledger());
    write_bytes(dir / "active.json", text);
    SaveProfileState state(dir.path(), default_scope);
    // The new ledger is valid in itself, which leaves the expectation as the only ground for
    // refusal.
    auto written = write_save_profiles_ledger(state, row.expectation(stored_ledger()), stored_ledger(), writer_operation);
    // A stale expectation is an ordinary outcome, not an error: the result holds a value, and that
    // value says state_changed.
    ASSERT_TRUE(written) << row.what << ": " << written.error().detail;
    EXPECT_EQ(*written, ProfilesWrite::state_changed) << row.what;
    EXPECT_EQ(testing::read_bytes(dir / "active.json"), text) << row.what;
  }
  // A ledger stored by someone else after the caller read it: the write
  // reads the disk again and refuses.
  TempDir dir;
  SaveProfileState state(dir.path(), default_scope);
  auto read = state.load();
  ASSERT_TRUE(read);
  const std::string theirs = write_save_profiles_ledger_text(stored_ledger());
  // The file is written directly, past the state object, after its load. A write that relied on
  // the earlier read would replace it.
  write_bytes(dir / "active.json", theirs);
  EXPECT_EQ(*write_save_profiles_ledger(state, std::nullopt, *read, writer_operation), ProfilesWrite::state_changed);
  EXPECT_EQ(testing::read_bytes(dir / "active.json"), theirs);
}

TEST(SaveProfilesLedgerWrite, RefusalsLeaveTheFile) {
  struct Row {
    const char* what;
    // Changes the ledger to be stored, not the one on disk.
    std::function<void(ProfilesLedger&)> change;
    std::string operation;
  };
  // A write raises the revision by one. The largest 64-bit value has no successor: adding one
  // would wrap to 0, which the rules refuse.
  const Row rows[] = {
      {"revision at its end", [](ProfilesLedger& l) { l.revision = std::numeric_limits<std::uint64_t>::max(); },
       writer_operation},
      {"second default profile", [](ProfilesLedger& l) { l.profiles[1].kind = ProfileKind::default_profile; },
       writer_operation},
      {"active names no profile", [](ProfilesLedger& l) { l.active = std::string(32, 'f'); }, writer_operation},
      {"operation id form", [](ProfilesLedger&) {}, std::string(32, 'E')},
  };
  for (const auto& row : rows) {
    TempDir dir;
    const std::string text = write_save_profiles_ledger_text(stored_ledger());
    write_bytes(dir / "active.json", text);
    SaveProfileState state(dir.path(), default_scope);
    ProfilesLedger next = stored_ledger();
    row.change(next);
    // The expectation equals what is on disk, so the outcome can't be state_changed and each row
    // has to fail through its own change or operation id.
    auto written = write_save_profiles_ledger(state, stored_ledger(), next, row.operation);
    ASSERT_FALSE(written) << row.what;
    EXPECT_EQ(written.error().kind, SaveErrorKind::integrity) << row.what;
    EXPECT_EQ(testing::read_bytes(dir / "active.json"), text) << row.what;
  }
  // A damaged ledger on disk is not written over.
  TempDir dir;
  write_bytes(dir / "active.json", "{");
  SaveProfileState state(dir.path(), default_scope);
  // With a damaged file the answer is an integrity error, not state_changed: the disk can't be
  // read as a ledger, so there is nothing to compare the expectation with.
  auto written = write_save_profiles_ledger(state, std::nullopt, default_profiles_ledger(default_scope), writer_operation);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, SaveErrorKind::integrity);
  EXPECT_EQ(testing::read_bytes(dir / "active.json"), "{");
}

TEST(SaveProfilesLedgerWrite, WritersRacingFromOneReadStoreOnce) {
  TempDir dir;
  SaveProfileState state(dir.path(), default_scope);
  // Read once before any thread starts, so all writers set out from the same empty folder.
  const auto read = *state.load();
  constexpr int writers = 8;
  std::atomic<int> stored{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    // The index is captured by value because it changes while the threads run. The rest is
    // captured by reference and outlives them, since they are joined below.
    threads.emplace_back([&, i] {
      ProfilesLedger next = read;
      // 31 letters and one digit from 0 to 7 make a valid scope that differs per thread. The
      // ledgers are therefore all acceptable and only the race decides.
      next.profiles.push_back(SaveProfile{std::string(31, 'b') + static_cast<char>('0' + i), "Run", ProfileKind::local});
      auto written = write_save_profiles_ledger(state, std::nullopt, next, writer_operation);
      if (written && *written == ProfilesWrite::written) ++stored;
      // An error raises neither counter. One stored and seven refused thus also proves that none
      // of the eight calls failed.
      if (written && *written == ProfilesWrite::state_changed) ++refused;
    });
  }
  // Both counters are final only after every thread has been joined.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(refused.load(), writers - 1);
  auto loaded = state.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->revision, 1u);
  // The default profile and the winner's one: nothing from the refused writers was merged in.
  EXPECT_EQ(loaded->profiles.size(), 2u);
}

}  // namespace
}  // namespace ridod::saves
