// The pending automatic backup and VevidovORO installation records: their
// exact written bytes, the reading table, and the loaders' checks on real
// record files.
#include "saves/snapshot/pending_backup.hpp"

#include <gtest/gtest.h>

#include "core/crypto/sha256.hpp"
#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// Sixteen hex digits twice over, in lower case. The loader table turns the letters into capitals
// and expects a refusal, so the case is part of the key's form.
const std::string key32 = "0123456789abcdef0123456789abcdef";
// 64 characters, 32 of each kind. The loader table drops the last one to get the refused length of
// 63.
const std::string store64 = std::string(32, 'A') + std::string(32, '7');
// Twelve hex digits in mixed case, which the loader accepts as they are; the same text without its
// last digit is refused.
const std::string install_id = "00AA11bb22cc";

// The one declaration the loader accepts for these records: the table below changes nothing but
// its relative path and expects a refusal.
payload::VersionSaveSync pbz_declaration() {
  payload::VersionSaveSync declaration;
  declaration.members.push_back(payload::SaveMember{"saves", payload::SaveRoot::game_root, std::string(pbz_save_member_path), std::nullopt});
  return declaration;
}
// This text comes from the serializer itself, so the byte comparisons below pin where the
// declaration stands in a record, not how it is laid out inside.
std::string declaration_text() { return *json::to_json_text(pbz_declaration()); }

// The six required keys only.
std::string minimal_text(const std::string& game = "gta6") {
  // The keys stand in the order the writer uses, because the first test compares its output with
  // this text. The scope leaves out "local_player", which the reader allows.
  return R"({"key":")" + key32 + R"(","scope":{"account":7,"game":")" + game + R"(","install":")" + install_id +
         R"("},"storeKey":")" + store64 + R"(","installation":"/games/gta6","slot":"/games/gta6/slot","declaration":)" +
         declaration_text() + "}";
}

// Reading and writing back must be exact: a value that is none is left out of the text, not
// written as null, and so is an empty process list.
TEST(PendingBackupRecord, MinimalReadsWithEverythingNoneAndWritesBackItsSixKeys) {
  auto pending = read_pending_backup_record(minimal_text());
  ASSERT_TRUE(pending) << pending.error().display();
  EXPECT_FALSE(pending->retry || pending->exit || pending->launched_at || pending->profile_root || pending->profile_token ||
               pending->profile_origin || pending->cloud_account);
  EXPECT_TRUE(pending->processes.empty());
  EXPECT_EQ(*write_pending_backup_text(*pending), minimal_text());
}

TEST(PendingBackupRecord, FullRecordWrittenByteForByte) {
  // Several values sit on an edge. 255 is the last accepted attempt count, and
  // 18446744073709551615 is the largest unsigned 64-bit number, which would lose digits if it
  // passed through a double. The quote must be escaped, the non-ASCII folder name must stay raw,
  // and ".250" must survive while a whole second gets no fraction. A missing install is written as
  // null, unlike a missing local player, which is left out.
  const std::string text =
      R"({"retry":{"reason":"file_in_use","attempts":255,"nextAt":"2026-01-02T03:04:05.250Z"},"exit":"after_crash",)"
      R"("launchedAt":"2026-01-01T16:00:00Z","key":")" + key32 + R"(","scope":{"account":7,"game":"gta6","install":")" +
      install_id + R"(","local_player":"p\"1"},"storeKey":")" + store64 +
      R"(","installation":"/games/gta6","slot":"/games/gta6/slot","profileRoot":"/profiles/一",)"
      R"("profileToken":{"scope":"s","revision":"r","store_key":""},"profileOrigin":{"scope":{"account":7,"game":"gta6","install":null},)"
      R"("store_key":"k","durable_revision":3},"declaration":)" + declaration_text() +
      R"(,"cloudAccount":18446744073709551615,"processes":["GTA6.exe","PBZ.exe"]})";
  auto pending = read_pending_backup_record(text);
  ASSERT_TRUE(pending) << pending.error().display();
  EXPECT_EQ(pending->retry->attempts, 255);
  EXPECT_EQ(pending->retry->reason, BackupRetryReason::file_in_use);
  EXPECT_EQ(*pending->exit, SaveExitKind::after_crash);
  EXPECT_EQ(*pending->cloud_account, 18446744073709551615u);
  EXPECT_EQ(*write_pending_backup_text(*pending), text);
}

TEST(PendingBackupRecord, ReadingTable) {
  const std::string body = minimal_text();
  // With the brace gone, a row can append further members and close the object itself, so what it
  // appends is its one difference from a record known to read.
  const std::string open = body.substr(0, body.size() - 1);  // without the closing brace
  struct Row {
    const char* name;
    std::string text;
    bool reads;
  };
  // The reader judges form, not meaning: the array rows read with a key of "k" and a game of "g",
  // which the loader would have to judge. In an array, nulls hold the places of absent values up
  // to the declaration, the twelfth; the cloud account and the processes may be left off the end.
  // Hence 12 and 14 values read, 11 lack the declaration, and 15 are one too many. An absent
  // process list is fine, but null in its place is not.
  const std::vector<Row> rows = {
      {"processes null", open + R"(,"processes":null})", false},
      {"processes empty", open + R"(,"processes":[]})", true},
      {"optional values null", open + R"(,"retry":null,"exit":null,"profileToken":null,"profileOrigin":null})", true},
      {"exit with a hyphen", open + R"(,"exit":"after-crash"})", false},
      {"exit as a one-key object", open + R"(,"exit":{"after_crash":null}})", true},
      {"launch time with an offset", open + R"(,"launchedAt":"2026-01-02T08:00:00+08:00"})", true},
      {"launch time without an offset", open + R"(,"launchedAt":"2026-01-02T08:00:00"})", false},
      {"cloud account -1", open + R"(,"cloudAccount":-1})", false},
      {"cloud account with a fraction", open + R"(,"cloudAccount":1.5})", false},
      {"attempts 256", open + R"(,"retry":{"reason":"other","attempts":256,"nextAt":"2026-01-02T08:00:00Z"}})", false},
      {"attempts -1", open + R"(,"retry":{"reason":"other","attempts":-1,"nextAt":"2026-01-02T08:00:00Z"}})", false},
      {"reason with a capital", open + R"(,"retry":{"reason":"Disk_full","attempts":1,"nextAt":"2026-01-02T08:00:00Z"}})",
       false},
      {"reason as a one-key object", open + R"(,"retry":{"reason":{"disk_full":null},"attempts":1,"nextAt":"2026-01-02T08:00:00Z"}})",
       true},
      {"a second key", open + R"(,"key":")" + key32 + "\"}", false},
      {"an unknown key", open + R"(,"note":1})", false},
      {"no declaration", R"({"key":"k","scope":{"account":1,"game":"g","install":null},"storeKey":"s","installation":"i","slot":"s"})",
       false},
      {"array of 12", R"([null,null,null,"k",{"account":1,"game":"g","install":null},"s","/i","/s",null,null,null,)" +
                          declaration_text() + "]",
       true},
      {"array of 14", R"([null,null,null,"k",{"account":1,"game":"g","install":null},"s","/i","/s",null,null,null,)" +
                          declaration_text() + R"(,5,["a.exe"]])",
       true},
      {"array of 11", R"([null,null,null,"k",{"account":1,"game":"g","install":null},"s","/i","/s",null,null,null])", false},
      {"array of 15", R"([null,null,null,"k",{"account":1,"game":"g","install":null},"s","/i","/s",null,null,null,)" +
                          declaration_text() + R"(,5,[],1])",
       false},
  };
  for (const auto& row : rows) {
    auto read = read_pending_backup_record(row.text);
    EXPECT_EQ(read.has_value(), row.reads) << row.name << (read ? "" : ": " + read.error().display());
  }
  // The offset is folded into UTC and written back with Z; an empty list
  // is left out again.
  auto shifted = read_pending_backup_record(open + R"(,"launchedAt":"2026-01-02T08:00:00+08:00","processes":[]})");
  ASSERT_TRUE(shifted);
  // 08:00 at +08:00 is eight hours ahead of UTC, so the text must say 00:00 on the same day.
  const std::string written = *write_pending_backup_text(*shifted);
  EXPECT_NE(written.find(R"("launchedAt":"2026-01-02T00:00:00Z")"), std::string::npos) << written;
  EXPECT_EQ(written.find("processes"), std::string::npos) << written;
}

// A record the loader accepts unchanged, from which each table row departs. Its values are tied
// together: the slot equals the installation, and the local player equals the store key.
PendingBackup pbz_pending() {
  PendingBackup pending;
  pending.key = key32;
  pending.scope = payload::Scope{7, "pbz", install_id, store64};
  pending.store_key = store64;
  pending.installation = "/games/pbz";
  pending.slot = "/games/pbz";
  pending.declaration = pbz_declaration();
  pending.processes = {"PBZ.exe"};
  return pending;
}

// Where the reading table tests the text, this one tests the values and the file name: the changed
// record is written as well-formed text, and the loader has to refuse it for what it says or where
// it lies.
TEST(PendingBackupRecord, LoaderChecksTable) {
  struct Row {
    const char* name;
    std::function<void(PendingBackup&)> change;
    std::string file;  // empty: the live name
    bool accepted;
  };
  // A row that aims at one rule keeps the tied values in step. The 63-character store key is
  // copied to the local player, and the relative path goes into both installation and slot;
  // otherwise the mismatch alone could explain the refusal. The last two rows hold the same
  // process names and differ in order, so sorting decides between them.
  const std::vector<Row> rows = {
      {"as written", [](PendingBackup&) {}, "", true},
      {"frozen copy", [](PendingBackup&) {}, "frozen-" + key32 + "/pending.json", true},
      {"set-aside copy", [](PendingBackup&) {}, "unprotected-in-use-" + key32 + ".json", true},
      {"another's frozen copy", [](PendingBackup&) {}, "frozen-" + std::string(32, 'f') + "/pending.json", false},
      {"an unrelated name", [](PendingBackup&) {}, "pbz-other.json", false},
      {"key in capitals", [](PendingBackup& p) { p.key = "0123456789ABCDEF0123456789ABCDEF"; }, "", false},
      {"store key of 63", [](PendingBackup& p) { p.store_key.pop_back(); p.scope.local_player = p.store_key; }, "", false},
      {"another game", [](PendingBackup& p) { p.scope.game = "gta5"; }, "", false},
      {"no install", [](PendingBackup& p) { p.scope.install.reset(); }, "", false},
      {"install of 11", [](PendingBackup& p) { p.scope.install = "00AA11bb22c"; }, "", false},
      {"relative installation", [](PendingBackup& p) { p.installation = p.slot = "games/pbz"; }, "", false},
      {"slot apart from the installation", [](PendingBackup& p) { p.slot = "/games/pbz/x"; }, "", false},
      {"local player apart from the store", [](PendingBackup& p) { p.scope.local_player = "x"; }, "", false},
      {"another declaration", [](PendingBackup& p) { p.declaration.members[0].relative_path = "Saved"; }, "", false},
      {"processes not canonical", [](PendingBackup& p) { p.processes = {"PBZ.exe", "A.exe"}; }, "", false},
      {"processes with the extra name sorted", [](PendingBackup& p) { p.processes = {"A.exe", "PBZ.exe"}; }, "", true},
  };
  for (const auto& row : rows) {
    TempDir dir;
    PendingBackup pending = pbz_pending();
    row.change(pending);
    // The live name is taken after the change, so the file carries the name that the changed
    // values give and not that of the unchanged record.
    const stdfs::path file = dir / (row.file.empty() ? live_pending_backup_name(pending) : row.file);
    write_bytes(file, *write_pending_backup_text(pending));
    const auto loaded = load_pending_backup(dir.path(), file);
    EXPECT_EQ(loaded.has_value(), row.accepted) << row.name;
    if (loaded) {
      // The loaded copy has its origin filled in and the expected one does not, so this equality
      // holds only while the comparison leaves the origin out.
      EXPECT_EQ(*loaded, pending) << row.name;
      // The copy carries the place it was read from, which the record's
      // own text never holds.
      EXPECT_EQ(loaded->read_from.file, file) << row.name;
      EXPECT_EQ(*write_pending_backup_text(*loaded), *write_pending_backup_text(pending)) << row.name;
    }
  }
  // GTA6: the live name is the digest of the profile root, else the slot.
  PendingBackup gta6 = pbz_pending();
  gta6.scope.game = "gta6";
  gta6.slot = "/games/gta6/slot";
  // The digest is taken over the bare path text. No profile root is set yet, so the slot supplies
  // it.
  EXPECT_EQ(live_pending_backup_name(gta6), crypto::sha256_hex("/games/gta6/slot") + ".json");
  gta6.profile_root = "/profiles/one";
  EXPECT_EQ(live_pending_backup_name(gta6), crypto::sha256_hex("/profiles/one") + ".json");
  // A file over 64 KiB is no record, even when it would parse.
  TempDir dir;
  PendingBackup big = pbz_pending();
  const stdfs::path file = dir / live_pending_backup_name(big);
  // The padding is as long as the cap itself, so the file exceeds it by the length of the record.
  // Trailing spaces are legal in JSON, which leaves the size as the reason for the refusal.
  write_bytes(file, *write_pending_backup_text(big) + std::string(pending_backup_cap, ' '));
  EXPECT_FALSE(load_pending_backup(dir.path(), file));
}

// The place is the whole path in the pending-backups folder, not the file
// name alone: the same valid record copied elsewhere under its own name,
// or reached through a link, is no record of this folder.
TEST(PendingBackupRecord, LoaderAdmitsOnlyTheRecordsOwnPlacesInItsFolder) {
  // How the record gets to its path: written there directly, through a link in place of the file,
  // or through a link in place of the frozen folder around it.
  enum class Reach : std::uint8_t { plain, linked_file, linked_frozen_folder };
  struct Row {
    const char* name;
    std::string file;  // under the temporary folder; "{live}" is the live name
    std::string folder;  // the pending-backups folder handed to the loader
    Reach reach;
    bool accepted;
  };
  const std::string frozen = "frozen-" + key32 + "/pending.json";
  // The earlier table has "in-use" where this name has "other"; the loader accepts both words in
  // front of the key.
  const std::string marker = "unprotected-other-" + key32 + ".json";
  // Paths are compared by the place they lead to, not letter by letter: "./pending/" still names
  // the folder, while "pending/../elsewhere" starts with the right name and leaves it. A frozen
  // copy counts directly below the folder, not inside another frozen folder, even when both carry
  // the right key.
  const std::vector<Row> rows = {
      {"live place", "pending/{live}", "pending", Reach::plain, true},
      {"live place, folder given with a dot and a slash", "pending/{live}", "./pending/", Reach::plain, true},
      {"frozen copy", "pending/" + frozen, "pending", Reach::plain, true},
      {"outcome marker", "pending/" + marker, "pending", Reach::plain, true},
      {"live name in another folder", "elsewhere/{live}", "pending", Reach::plain, false},
      {"live name one folder down", "pending/nested/{live}", "pending", Reach::plain, false},
      {"frozen copy in another folder", "elsewhere/" + frozen, "pending", Reach::plain, false},
      {"frozen copy nested in a frozen folder", "pending/frozen-" + key32 + "/" + frozen, "pending", Reach::plain,
       false},
      {"marker in another folder", "elsewhere/" + marker, "pending", Reach::plain, false},
      {"live place through a parent step", "pending/../elsewhere/{live}", "pending", Reach::plain, false},
      {"live place that is a link", "pending/{live}", "pending", Reach::linked_file, false},
      {"frozen folder that is a link", "pending/" + frozen, "pending", Reach::linked_frozen_folder, false},
  };
  const PendingBackup pending = pbz_pending();
  const std::string text = *write_pending_backup_text(pending);
  for (const auto& row : rows) {
    TempDir dir;
    std::string relative = row.file;
    // 6 is the length of "{live}". Rows without the placeholder keep their path as it stands.
    if (const auto at = relative.find("{live}"); at != std::string::npos)
      relative.replace(at, 6, live_pending_backup_name(pending));
    const stdfs::path file = dir / relative;
    // Needed even when the record goes elsewhere: a path through "pending/.." resolves on POSIX
    // only if "pending" exists, and neither link below can be created without its parent folder.
    stdfs::create_directories(dir / "pending");
    switch (row.reach) {
      case Reach::plain: write_bytes(file, text); break;
      case Reach::linked_file:
        write_bytes(dir / "elsewhere" / "record.json", text);
        stdfs::create_symlink(dir / "elsewhere" / "record.json", file);
        break;
      case Reach::linked_frozen_folder:
        write_bytes(dir / "elsewhere" / "pending.json", text);
        // The link takes the place of the "frozen-" folder, so the path still ends in
        // "pending.json" and opens the record in "elsewhere". The spelling is right, and the link
        // is the one thing to refuse.
        stdfs::create_directory_symlink(dir / "elsewhere", file.parent_path());
        break;
    }
    const auto loaded = load_pending_backup(dir / row.folder, file);
    EXPECT_EQ(loaded.has_value(), row.accepted) << row.name;
    // This check looks at the record's values and the spelling of the path but not at links. The
    // two link rows therefore pass here and fail in the loader; for plain rows both answers agree.
    EXPECT_EQ(accept_pending_backup(pending, dir / row.folder, file), row.accepted || row.reach != Reach::plain)
        << row.name << ": the values and the place alone";
  }
}

TEST(PbzInstallationRecord, WrittenReadAndChecked) {
  // The two names are already in canonical order, so this installation can also serve as the
  // accepted starting point for the rows below.
  PbzInstallation installation{"/games/pbz", install_id, pbz_declaration(), {"PBZ.exe", "Tool.exe"}};
  const std::string text = R"({"root":"/games/pbz","id":")" + install_id + R"(","declaration":)" + declaration_text() +
                           R"(,"processes":["PBZ.exe","Tool.exe"]})";
  EXPECT_EQ(*write_pbz_installation_text(installation), text);
  EXPECT_EQ(*read_pbz_installation_record(text), installation);
  // The process list is required here, unlike in a pending backup, where a record without one
  // reads as an empty list.
  EXPECT_FALSE(read_pbz_installation_record(R"({"root":"/r","id":"i","declaration":)" + declaration_text() + "}"));
  struct Row {
    const char* name;
    std::vector<std::string> processes;
    bool accepted;
  };
  // The list must be sorted, contain "PBZ.exe", and hold bare file names with a lower-case
  // extension. "TOOL.EXE" does sort after "PBZ.exe", so that row fails on its extension and not on
  // its order.
  const Row rows[] = {
      {"canonical", {"PBZ.exe", "Tool.exe"}, true},
      {"not sorted", {"Tool.exe", "PBZ.exe"}, false},
      {"without PBZ.exe", {"Tool.exe"}, false},
      {"extension in capitals", {"PBZ.exe", "TOOL.EXE"}, false},
      {"a path", {"PBZ.exe", "bin/x.exe"}, false},
  };
  for (const auto& row : rows) {
    TempDir dir;
    PbzInstallation changed = installation;
    changed.processes = row.processes;
    // The name is derived from the root, which no row changes, so a refusal here comes from the
    // process list.
    const stdfs::path file = dir / pbz_installation_name(changed.root);
    write_bytes(file, *write_pbz_installation_text(changed));
    EXPECT_EQ(load_pbz_installation(file).has_value(), row.accepted) << row.name;
    // The same record under another name is not the root's.
    write_bytes(dir / "other.json", *write_pbz_installation_text(changed));
    // This must fail for the canonical row too, which shows that the loader compares the file's
    // name with the root inside the record.
    EXPECT_FALSE(load_pbz_installation(dir / "other.json")) << row.name;
  }
}

// Whether the local data shows a VevidovORO installation: only a record
// that loads at its own place, in a folder chain without a link, counts.
TEST(PbzInstallationRecord, ExistsOnlyForARecordThatLoadsAtItsOwnPlace) {
  const PbzInstallation installation{"/games/pbz", install_id, pbz_declaration(), {"PBZ.exe"}};
  const std::string record = *write_pbz_installation_text(installation);
  const std::string own_name = pbz_installation_name(installation.root);
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // under "installations"
    bool linked_folder;
    bool exists;
  };
  // An empty file name asks for the folder without a record in it. The damaged file beside a valid
  // one must not end the search: directory order is unspecified, so the answer has to be the same
  // whichever comes first.
  const std::vector<Row> rows = {
      {"no folder", {}, false, false},
      {"an empty folder", {{"", ""}}, false, false},
      {"a record at its own place", {{own_name, record}}, false, true},
      {"the record under another name", {{"other.json", record}}, false, false},
      {"a damaged record beside a valid one", {{"a.json", "{"}, {own_name, record}}, false, true},
      {"only a damaged record", {{own_name, "{\"root\":"}}, false, false},
      {"the folder reached through a link", {{own_name, record}}, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const stdfs::path local = dir / "local";
    const stdfs::path folder = local / "local-saves" / "pbz" / "installations";
    // For the linked row the record is written outside the local data, and the expected folder
    // later becomes a link to it.
    const stdfs::path written = row.linked_folder ? dir / "elsewhere" : folder;
    for (const auto& [name, bytes] : row.files) {
      if (name.empty()) {
        stdfs::create_directories(written);
      } else {
        write_bytes(written / name, bytes);
      }
    }
    if (row.linked_folder) {
      // Just the parent is created, because the link itself has to take the name "installations".
      stdfs::create_directories(folder.parent_path());
      stdfs::create_directory_symlink(written, folder);
      ASSERT_TRUE(stdfs::is_symlink(folder));
      // The record can be reached through the link, so the expected "does not exist" comes from
      // refusing the link and not from a missing file.
      ASSERT_TRUE(stdfs::exists(folder / own_name));
    }
    // The function gets the root of the local data, not the installations folder, so this also
    // pins the fixed path "local-saves/pbz/installations" below it.
    EXPECT_EQ(pbz_installation_record_exists(local), row.exists);
  }
}

}  // namespace
}  // namespace ridod::saves
