// The cloud bundle and its import with the stand-in save tool on real
// folders: a snapshot bundled into "backup.zip" and taken back as a new
// local snapshot, one fault per case, and a child killed at the import's
// commit points.
#include "blocks/cloud_saves/bundle/cloud_bundle.hpp"
#include "blocks/cloud_saves/bundle/cloud_import.hpp"

#include <gtest/gtest.h>

#include <set>

#include "blocks/cloud_saves/python_zip.hpp"
#include "blocks/cloud_saves/transfer/object_store.hpp"
#include "core/crypto/digests.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json.hpp"
#include "core/zip/reader.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "saves/snapshot/snapshot_unpack.hpp"
#include "saves/snapshot/snapshot_writer.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::cloud_bundle {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

// The bundled snapshot and the imported one get different ids, both 32 lower-case hex digits, so a
// check on the folder of one can never be met by the folder of the other.
const std::string bundled_id = "0123456789abcdef0123456789abcdef";
const std::string imported_id = "fedcba9876543210fedcba9876543210";

saves::SaveToolHandle bundle_stand_in() {
  auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
  EXPECT_TRUE(file);
  return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
}

// GTA6 saves in a temporary home: "saves" with slots and the files a
// bundle leaves out, "storage" holding only a temporary folder.
struct BundleHome {
  // Members are initialised in the order they are declared, and the paths below are built from
  // "dir", so it has to stand first. It is then also destroyed last, after the handle that holds
  // the tool's open file.
  TempDir dir;
  stdfs::path live = dir / "live";
  stdfs::path snapshots = dir / "snapshots";
  stdfs::path work = dir / "work";
  saves::SaveToolHandle tool = bundle_stand_in();
  // This keeps the address of the "tool" member, so "tool" has to be declared before it and a home
  // has to stay where it was built: a copy would still point into the first home.
  BundleTool bundle_tool{&tool, {}, 60s};
  // The save members the installed version declares.
  std::vector<std::string> declared{"saves", "storage"};

  // Kept and dropped files stand side by side and differ in little: "v12.new" is left out while
  // "v.new" stays for want of digits. "storage" gets nothing but a temporary file, so it has no
  // file to bundle and yet remains a member.
  BundleHome() {
    write_bytes(live / "saves" / "SGTA50000", "slot one");
    write_bytes(live / "saves" / "sub" / "SGTA50001", "slot two");
    write_bytes(live / "saves" / "v.new", "kept: no digits");
    write_bytes(live / "saves" / "v12.new", "transient");
    write_bytes(live / "saves" / "pc_settings.ini.new", "transient");
    write_bytes(live / "saves" / "old.gone", "transient");
    // The length 4 is given because the content ends in a zero byte; built from the plain literal,
    // the string would stop after three bytes.
    write_bytes(live / "saves" / "program.bin", std::string("MZ\x90\0", 4));
    write_bytes(live / "saves" / "Logs" / "run.log", "log");
    write_bytes(live / "storage" / "temp" / "x.tmp", "temporary");
    stdfs::create_directories(snapshots);
  }

  saves::Receipt snapshot(const std::string& id = bundled_id) {
    saves::SnapshotRequest request;
    request.game_key = "gta6";
    request.members = {{"saves", live / "saves"}, {"storage", live / "storage"}};
    request.snapshots_folder = snapshots;
    request.snapshot_id = id;
    request.tool_time_limit = 60s;
    auto written = saves::write_save_snapshot(request, tool);
    EXPECT_TRUE(written) << written.error().detail;
    // A successful write holds one of several alternatives. std::get throws if it is not a
    // receipt, so a test cannot go on without its snapshot.
    return std::get<saves::Receipt>(*written);
  }

  // Fills in what an import of a current bundle needs; the legacy tests add the kind, the expected
  // size and digest and the live folders. The order's copy of bundle_tool still points at this
  // home's tool, so an order must not outlive its home.
  ImportOrder import_order(const stdfs::path& archive, const stdfs::path& staging) {
    ImportOrder order;
    order.archive = archive;
    order.staging = staging;
    order.game_key = "gta6";
    order.member_ids = {"saves", "storage"};
    order.tool = bundle_tool;
    return order;
  }
};

// Reads the manifest out of the archive and returns the member paths in the manifest's own order.
// Nothing is sorted here, so comparing the result with a vector tests the order as well as the
// names.
std::vector<std::string> manifest_paths(const stdfs::path& archive) {
  auto zip = zip::ZipArchive::open_file(archive);
  EXPECT_TRUE(zip);
  auto index = zip->find("ridod-save-backup.json");
  EXPECT_TRUE(index);
  auto bytes = zip->read_entry(*index);
  EXPECT_TRUE(bytes);
  auto manifest = json::from_text<cloud_archive::Manifest>(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  EXPECT_TRUE(manifest);
  std::vector<std::string> paths;
  for (const auto& member : manifest->members) paths.push_back(member.path);
  return paths;
}

// One full round trip: live saves to snapshot, snapshot to bundle, bundle to a new snapshot
// elsewhere, and that one unpacked to plain files. The digests are compared with the first receipt
// and the bytes with what the home wrote, so a loss at any step shows.
TEST(CloudBundle, BundlesTheSnapshotsSaveFilesAndImportsThemBackAsANewSnapshot) {
  BundleHome home;
  const saves::Receipt original = home.snapshot();
  const stdfs::path snapshot_folder = home.snapshots / bundled_id;
  // The receipt's text is kept from before the bundling, to be compared byte for byte afterwards.
  const std::string receipt_before = read_bytes(snapshot_folder / "snapshot.json");
  auto bundle = build_cloud_bundle(snapshot_folder, "gta6", home.declared, home.work, home.bundle_tool);
  ASSERT_TRUE(bundle) << bundle.error().detail;
  EXPECT_EQ(bundle->path, home.work / "backup.zip");
  EXPECT_EQ(bundle->size, stdfs::file_size(bundle->path));
  // Sorted by path; the temporary-only member is one marker; transient
  // files, logs and the program stay out and leave the work copy.
  EXPECT_EQ(manifest_paths(bundle->path),
            (std::vector<std::string>{"saves/SGTA50000", "saves/sub/SGTA50001", "saves/v.new", "storage/"}));
  // The build works on an unpacked copy in "source" below the work folder and leaves it there,
  // which lets the test look at what was removed from it.
  for (const char* gone : {"v12.new", "pc_settings.ini.new", "old.gone", "program.bin", "Logs"})
    EXPECT_FALSE(stdfs::exists(home.work / "source" / "saves" / gone)) << gone;
  EXPECT_FALSE(stdfs::exists(home.work / "source" / "storage" / "temp"));
  // The snapshot itself is only read.
  EXPECT_EQ(read_bytes(snapshot_folder / "snapshot.json"), receipt_before);
  // The program file is gone from the work copy only; the live folder still has it.
  EXPECT_TRUE(stdfs::exists(home.live / "saves" / "program.bin"));

  // Imported into another install's snapshots: the bundled files, nothing else.
  const stdfs::path other = home.dir / "other-snapshots";
  // Only the staging folder is made here. The folder of the other snapshots does not exist yet,
  // and the import has to create it.
  const stdfs::path staging = home.dir / "staging";
  stdfs::create_directories(staging);
  stdfs::copy_file(bundle->path, staging / "backup.zip");
  // The empty last field of the target means that no guard is given; the tests on a changed
  // context and on legacy imports pass one.
  auto imported = import_archive_as_snapshot(home.import_order(staging / "backup.zip", staging),
                                             SnapshotTarget{other, imported_id, {}});
  ASSERT_TRUE(imported) << imported.error().detail;
  EXPECT_EQ(imported->reason, saves::Reason::cloud);
  // A member's tree can be absent, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(imported->tree.at("saves"));
  std::set<std::string> files;
  for (const auto& [path, digest] : imported->tree.at("saves")->files) files.insert(path);
  EXPECT_EQ(files, (std::set<std::string>{"SGTA50000", "sub/SGTA50001", "v.new"}));
  // The "storage/" marker has to come back as a member that is present and has no files, which is
  // not the same as a member that is absent.
  ASSERT_TRUE(imported->tree.at("storage"));
  EXPECT_TRUE(imported->tree.at("storage")->files.empty());
  // Each kept file has the digest the original snapshot recorded.
  for (const auto& [path, digest] : imported->tree.at("saves")->files)
    EXPECT_EQ(digest, original.tree.at("saves")->files.at(path)) << path;
  // The new snapshot unpacks to the same bytes.
  const stdfs::path unpack_work = home.dir / "unpack";
  stdfs::create_directories(unpack_work);
  // Unpacking works from the imported receipt and the folder of the imported snapshot, so neither
  // the first snapshot nor the bundle can supply the bytes checked below.
  auto unpacked = saves::unpack_snapshot_files(
      *imported, saves::SnapshotUnpack{other / imported_id, "gta6", unpack_work, unpack_work / "out", {}, 60s}, home.tool);
  ASSERT_TRUE(unpacked) << unpacked.error().detail;
  EXPECT_EQ(read_bytes(unpack_work / "out" / "saves" / "SGTA50000"), "slot one");
  EXPECT_EQ(read_bytes(unpack_work / "out" / "saves" / "sub" / "SGTA50001"), "slot two");
  EXPECT_EQ(read_bytes(unpack_work / "out" / "saves" / "v.new"), "kept: no digits");
}

// The bundle's one pass over the finished archive proves what its upload
// checks: the size and SHA-256 the digest of the file gives, the CRC-64 of
// its bytes and the file's modification time.
TEST(CloudBundle, TheBundlesOnePassProvesWhatItsUploadChecks) {
  BundleHome home;
  home.snapshot();
  auto bundle = build_cloud_bundle(home.snapshots / bundled_id, "gta6", home.declared, home.work, home.bundle_tool);
  ASSERT_TRUE(bundle) << bundle.error().detail;
  // The file is digested again by a separate call after the build, so the bundle's own figures are
  // compared with a fresh reading and not with themselves.
  const auto digest = cloud_transfer::digest_backup_file(bundle->path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(bundle->size, digest->size);
  EXPECT_EQ(bundle->sha256, digest->sha256);
  const auto status = platform::metadata_no_follow(bundle->path);
  ASSERT_TRUE(status);
  const auto modified = cloud_transfer::file_time_of(status->modified);
  ASSERT_TRUE(modified);
  // The proof is optional in the bundle, so it is asserted before the four values are compared as
  // one record.
  ASSERT_TRUE(bundle->verified);
  EXPECT_EQ(*bundle->verified, (cloud_transfer::VerifiedArchive{digest->size, digest->sha256, *modified,
                                                                crypto::crc64(read_bytes(bundle->path))}));
}

// Each row spoils one thing and expects three results: the kind of the error, the backup code that
// kind is turned into, and no "backup.zip" in the work folder that a caller could take for a
// finished bundle.
TEST(CloudBundle, RefusesWhatTheToolOrTheSavesGetWrong) {
  struct Row {
    const char* case_name;
    const char* fault;  // of the stand-in
    bool only_transient;
    saves::SaveErrorKind kind;
    const char* code;
  };
  // Saves with nothing to bundle give not_created and the storage code. Each answer of the tool
  // that does not describe exactly one full backup gives integrity and the invalid-object code,
  // and so does a tool that exits with 1.
  const Row rows[] = {
      {"every member empty", "", true, saves::SaveErrorKind::not_created, "BACKUP_STORAGE_UNAVAILABLE"},
      {"two folders in the backup path", "two-folders", false, saves::SaveErrorKind::integrity, "BACKUP_OBJECT_INVALID"},
      {"a differential backup", "diff", false, saves::SaveErrorKind::integrity, "BACKUP_OBJECT_INVALID"},
      {"two backups listed", "two", false, saves::SaveErrorKind::integrity, "BACKUP_OBJECT_INVALID"},
      {"the tool exits 1", "exit1", false, saves::SaveErrorKind::integrity, "BACKUP_OBJECT_INVALID"},
      {"an answer over 8 MiB", "big", false, saves::SaveErrorKind::integrity, "BACKUP_OBJECT_INVALID"},
  };
  for (const auto& row : rows) {
    BundleHome home;
    // With the saves replaced by a log and "v7.new", and "storage" holding its temporary file
    // alone, neither member has a file left to bundle. The folder is "logs" here and "Logs" in the
    // home's own saves: both spellings are left out.
    if (row.only_transient) {
      stdfs::remove_all(home.live / "saves");
      write_bytes(home.live / "saves" / "logs" / "a.log", "log");
      write_bytes(home.live / "saves" / "v7.new", "transient");
    }
    home.snapshot();
    // Set only now, after the snapshot was taken by a tool without a fault. The guard object lasts
    // to the end of the row, so the next row starts without this fault.
    ScopedEnv fault("STAND_IN_FAULT", row.fault);
    auto bundle = build_cloud_bundle(home.snapshots / bundled_id, "gta6", home.declared, home.work, home.bundle_tool);
    ASSERT_FALSE(bundle) << row.case_name;
    EXPECT_EQ(bundle.error().kind, row.kind) << row.case_name << ": " << bundle.error().detail;
    EXPECT_EQ(backup_code_for_save_error(bundle.error()), row.code) << row.case_name;
    EXPECT_FALSE(stdfs::exists(home.work / "backup.zip")) << row.case_name;
  }
}

// The bundle carries the members the installed version declares: a
// snapshot recorded with other members is refused before the tool runs.
TEST(CloudBundle, ABundleTakesTheDeclaredMembersAndRefusesASnapshotOfOthers) {
  struct Row {
    const char* case_name;
    std::vector<std::string> declared;
    bool built;
  };
  // The declared members are matched without regard to order but each may appear once: "storage",
  // "saves" builds, while "saves", "storage", "saves" is refused although it names the same two
  // members.
  const Row rows[] = {
      {"the declaration's order differs from the receipt's", {"storage", "saves"}, true},
      {"one member fewer declared", {"saves"}, false},
      {"one member more declared", {"saves", "storage", "profiles"}, false},
      {"another member declared", {"saves", "settings"}, false},
      {"nothing declared", {}, false},
      {"a member declared twice", {"saves", "storage", "saves"}, false},
  };
  for (const auto& row : rows) {
    BundleHome home;
    home.snapshot();
    auto bundle = build_cloud_bundle(home.snapshots / bundled_id, "gta6", row.declared, home.work, home.bundle_tool);
    // Asserting equality with the row's flag covers both outcomes, and the code below may then use
    // the value or the error according to "row.built".
    ASSERT_EQ(bundle.has_value(), row.built) << row.case_name;
    if (row.built) {
      // "saves" comes first even though this row declares "storage" first: the manifest is ordered
      // by path and not by declaration.
      EXPECT_EQ(manifest_paths(bundle->path).front(), "saves/SGTA50000") << row.case_name;
      continue;
    }
    EXPECT_EQ(bundle.error().kind, saves::SaveErrorKind::integrity) << row.case_name << ": " << bundle.error().detail;
    EXPECT_EQ(backup_code_for_save_error(bundle.error()), "BACKUP_OBJECT_INVALID") << row.case_name;
    // This folder is where a run of the tool would have left its backup, so its absence shows that
    // the refusal came before the tool was started.
    EXPECT_FALSE(stdfs::exists(home.work / "archive" / "ridod_gta6")) << row.case_name << ": the tool ran";
    EXPECT_FALSE(stdfs::exists(home.work / "backup.zip")) << row.case_name;
  }
}

// All rows start from the same good archive, built once without a fault. A row then changes either
// the archive's bytes, the members the import expects or the behaviour of the tool during the
// restore, so a refusal can be traced to that one change.
TEST(CloudBundle, ImportRefusesArchivesAndToolRunsThatDoNotProveTheMembers) {
  BundleHome home;
  home.snapshot();
  auto bundle = build_cloud_bundle(home.snapshots / bundled_id, "gta6", home.declared, home.work, home.bundle_tool);
  ASSERT_TRUE(bundle) << bundle.error().detail;
  const std::string bytes = read_bytes(bundle->path);
  struct Row {
    const char* case_name;
    // Null means that the archive is imported as it was built.
    std::function<void(std::string&)> edit;  // of the archive's bytes
    const char* fault;
    std::vector<std::string> members;
    ImportFailure kind;
  };
  // The tool's ZIP is stored inside the archive: the first byte after a
  // save's local header name is that save's packed data.
  const auto flip_slot = [](std::string& archive) {
    const std::string name = "drive-C/__ridod_save_backup__/saves/SGTA50000";
    // The name also stands in the ZIP's directory at the end, but find returns the first place,
    // which is the local header in front of the data.
    const auto at = archive.find(name);
    // An assertion that fails in a lambda leaves only the lambda, yet the test is still marked as
    // failed.
    ASSERT_NE(at, std::string::npos);
    // Flipping the lowest bit changes the byte whatever its value was and keeps the archive's
    // length, so only a check of the content can notice it.
    archive[at + name.size()] = static_cast<char>(archive[at + name.size()] ^ 0x01);
  };
  // Halving the archive takes away the end of the ZIP, where its directory is recorded. The three
  // rows with a fault leave the archive intact, so there it is the tool's run that has to be found
  // wanting.
  const Row rows[] = {
      {"a flipped byte in a save", flip_slot, "", {"saves", "storage"}, ImportFailure::invalid},
      {"cut short", [](std::string& archive) { archive.resize(archive.size() / 2); }, "", {"saves", "storage"},
       ImportFailure::invalid},
      {"other members declared", nullptr, "", {"saves"}, ImportFailure::invalid},
      {"the restore skips the redirect", nullptr, "skip-redirect", {"saves", "storage"}, ImportFailure::invalid},
      {"the report misses a file", nullptr, "missing", {"saves", "storage"}, ImportFailure::invalid},
      {"the tool exits 1", nullptr, "exit1", {"saves", "storage"}, ImportFailure::invalid},
  };
  int n = 0;
  for (const auto& row : rows) {
    const stdfs::path staging = home.dir / ("staging-" + std::to_string(n));
    // The counter is raised here, after both names used it, so a row's staging and snapshot
    // folders share one number and no row sees files of another.
    const stdfs::path snapshots = home.dir / ("imported-" + std::to_string(n++));
    std::string archive = bytes;
    if (row.edit) row.edit(archive);
    write_bytes(staging / "backup.zip", archive);
    ScopedEnv fault("STAND_IN_FAULT", row.fault);
    auto order = home.import_order(staging / "backup.zip", staging);
    // Replaces the two members the helper filled in; the row with "saves" alone has to be refused
    // although the archive itself is good.
    order.member_ids = row.members;
    auto imported = import_archive_as_snapshot(order, SnapshotTarget{snapshots, imported_id, {}});
    ASSERT_FALSE(imported) << row.case_name;
    EXPECT_EQ(imported.error().kind, row.kind) << row.case_name << ": " << imported.error().detail;
    EXPECT_FALSE(stdfs::exists(snapshots / imported_id)) << row.case_name;
  }
}

TEST(CloudBundle, ImportRefusesARestoredMemberWhoseBytesDifferWhereverItStands) {
  BundleHome home;
  home.snapshot();
  auto bundle = build_cloud_bundle(home.snapshots / bundled_id, "gta6", home.declared, home.work, home.bundle_tool);
  ASSERT_TRUE(bundle) << bundle.error().detail;
  // The tool restores one file with a changed first byte and reports it
  // as restored: its size is right, its digest is not. The members are
  // judged each on its own, so the first, a middle and the last file are
  // all caught, and a name that matches no file changes nothing.
  struct Row {
    const char* garbled;
    bool imported;
  };
  // The last row is the control: the fault is switched on but names no file, and the import
  // succeeds. That shows that the refusals above come from the changed bytes and not from the
  // fault being set.
  const Row rows[] = {
      {"saves/SGTA50000", false}, {"saves/sub/SGTA50001", false}, {"saves/v.new", false}, {"saves/none", true}};
  int n = 0;
  for (const auto& row : rows) {
    const stdfs::path staging = home.dir / ("garbled-staging-" + std::to_string(n));
    const stdfs::path snapshots = home.dir / ("garbled-imported-" + std::to_string(n++));
    write_bytes(staging / "backup.zip", read_bytes(bundle->path));
    // The two variables work together: the first chooses the fault, the second names the file it
    // applies to.
    ScopedEnv fault("STAND_IN_FAULT", "garble");
    ScopedEnv touch("STAND_IN_TOUCH", row.garbled);
    auto imported = import_archive_as_snapshot(home.import_order(staging / "backup.zip", staging),
                                               SnapshotTarget{snapshots, imported_id, {}});
    if (row.imported) {
      ASSERT_TRUE(imported) << row.garbled << ": " << imported.error().detail;
      EXPECT_EQ(imported->tree.at("saves")->files.size(), 3u) << row.garbled;
      continue;
    }
    ASSERT_FALSE(imported) << row.garbled;
    EXPECT_EQ(imported.error().kind, ImportFailure::invalid) << row.garbled;
    // ImportFailure::invalid has many causes, so the text is compared too: it proves that the
    // check of the restored members refused the import and not an earlier one.
    EXPECT_EQ(imported.error().detail, "a member was not restored as recorded") << row.garbled;
    EXPECT_FALSE(stdfs::exists(snapshots / imported_id)) << row.garbled;
  }
}

// The guard stands for a caller whose context can end while the import runs. An import that has
// already restored everything still must not commit once the guard refuses.
TEST(CloudBundle, ImportAfterAChangedContextTakesNoSnapshot) {
  BundleHome home;
  home.snapshot();
  auto bundle = build_cloud_bundle(home.snapshots / bundled_id, "gta6", home.declared, home.work, home.bundle_tool);
  ASSERT_TRUE(bundle);
  const stdfs::path staging = home.dir / "staging";
  write_bytes(staging / "backup.zip", read_bytes(bundle->path));
  int checks = 0;
  // The page goes away after the restore, before the commit.
  auto guard = [&checks]() -> saves::SaveResult<void> {
    // The first two questions are answered with success and the third with an error. An import
    // that asked only twice would succeed and fail the assertion below.
    if (++checks > 2) return fail(saves::SaveError::of(saves::SaveErrorKind::scope_changed, "page gone"));
    return {};
  };
  const stdfs::path snapshots = home.dir / "imported";
  auto imported = import_archive_as_snapshot(home.import_order(staging / "backup.zip", staging),
                                             SnapshotTarget{snapshots, imported_id, guard});
  ASSERT_FALSE(imported);
  // The guard's scope_changed reaches the caller as context_changed, apart from the failures that
  // blame the archive.
  EXPECT_EQ(imported.error().kind, ImportFailure::context_changed);
  EXPECT_FALSE(stdfs::exists(snapshots / imported_id));
}

// The two crash points lie on either side of the commit. Before the receipt is in place nothing
// may be readable as a snapshot; after it the snapshot has to be complete, even though the import
// never returned to its caller.
TEST(CloudBundle, AKilledImportLeavesNoSnapshotOrAWholeOne) {
  struct Row {
    const char* point;
    bool snapshot_listed;
  };
  const Row rows[] = {{"snapshot.receipt-pending", false}, {"cloud-import.after-snapshot", true}};
  for (const auto& row : rows) {
    BundleHome home;
    home.snapshot();
    auto bundle = build_cloud_bundle(home.snapshots / bundled_id, "gta6", home.declared, home.work, home.bundle_tool);
    ASSERT_TRUE(bundle);
    const stdfs::path staging = home.dir / "staging";
    write_bytes(staging / "backup.zip", read_bytes(bundle->path));
    const stdfs::path snapshots = home.dir / "imported";
    // The order is prepared before the child starts, so the import is the only work the child does
    // and the crash point cannot be met while the bundle is being built.
    const auto order = home.import_order(staging / "backup.zip", staging);
    const auto end = testing::run_in_child(
        [&] {
          auto imported = import_archive_as_snapshot(order, SnapshotTarget{snapshots, imported_id, {}});
          // A child that gets past the crash point ends with 0 or 1; the exit code checked below
          // tells a stop at the named point from a normal end.
          return imported ? 0 : 1;
        },
        {{"RIDOD_CRASH_AT", row.point}});
    ASSERT_TRUE(end.exited) << row.point;
    EXPECT_EQ(end.code, platform::crash_exit_code) << row.point;
    // The result is judged from the files on disk alone, since the child's return value is lost
    // when it is killed.
    auto receipt = saves::read_snapshot_record(snapshots / imported_id);
    EXPECT_EQ(receipt.has_value(), row.snapshot_listed) << row.point;
    if (receipt) {
      // A listed snapshot is whole: its archive proves its receipt.
      EXPECT_EQ(saves::snapshot_archive_digest(snapshots / imported_id / "archive", "gta6", *receipt->backup_id).value(),
                *receipt->archive_sha256);
    }
    // The live saves were never touched.
    EXPECT_EQ(read_bytes(home.live / "saves" / "SGTA50000"), "slot one");
  }
}

// An older single-object checkpoint of slot "SARC0001" written as
// `staging`/"backup.zip"; its bytes.
std::string write_legacy_checkpoint(const BundleHome& home, const stdfs::path& staging) {
  cloud_legacy::Manifest manifest;
  manifest.schema = 1;
  manifest.slots = {"SARC0001"};
  manifest.tree.directories = {"SARC0001"};
  // Tree paths start at the slot, while the inner archive puts the same file under "slots/":
  // "SARC0001/a.dat" here is "slots/SARC0001/a.dat" there. The size 3 is that of "abc" and, with
  // one file, also the total.
  manifest.tree.files = {{"SARC0001/a.dat", "SARC0001", 3, 0, crypto::sha256_hex("abc")}};
  manifest.total_bytes = 3;
  // Written beside the staging folder and not in it, so that staging holds nothing but the
  // finished "backup.zip".
  const stdfs::path inner = home.dir / "inner.zip";
  EXPECT_TRUE(testing::write_python_zip(inner, {{"slots/SARC0001/a.dat", "abc"}})) << "python3 zipfile";
  const std::string inner_bytes = read_bytes(inner);
  // The manifest records the digest of the inner archive, so that archive has to be written and
  // read back before the manifest can be turned into text.
  manifest.archive = {"slots", crypto::sha256_hex(inner_bytes)};
  stdfs::create_directories(staging);
  EXPECT_TRUE(testing::write_python_zip(staging / "backup.zip", {{"manifest.json", *json::to_json_text(manifest), false, true},
                                                                 {"snapshot.zip", inner_bytes}}));
  return read_bytes(staging / "backup.zip");
}

// The live saves are looked at twice, before and after they are copied:
// a change of their file facts in between (other bytes, or the same bytes
// written again) takes no snapshot; untouched, the snapshot holds the
// saves as they were copied.
TEST(CloudBundle, ALegacyImportTakesNoSnapshotWhenTheLiveSavesChangeDuringTheCopy) {
  struct Row {
    const char* case_name;
    std::function<void(const stdfs::path& live)> change;
    bool imported;
  };
  const Row rows[] = {
      {"a save rewritten with other bytes",
       [](const stdfs::path& live) { write_bytes(live / "saves" / "keep.sav", "changed meanwhile"); }, false},
      {"a save written again with its own bytes",
       [](const stdfs::path& live) {
         // Only the modification time moves, by five seconds; the bytes stay "kept". A comparison
         // of contents alone would let this row through.
         stdfs::last_write_time(live / "saves" / "keep.sav",
                                stdfs::last_write_time(live / "saves" / "keep.sav") + std::chrono::seconds(5));
       },
       false},
      {"a new save beside them", [](const stdfs::path& live) { write_bytes(live / "storage" / "new.bin", "new"); },
       false},
      {"nothing changed", nullptr, true},
  };
  for (const auto& row : rows) {
    BundleHome home;
    // The home's usual saves are removed so that the live folders hold just the two files named
    // here.
    stdfs::remove_all(home.live);
    write_bytes(home.live / "saves" / "keep.sav", "kept");
    write_bytes(home.live / "storage" / "profile.bin", "profile");
    const stdfs::path staging = home.dir / "staging";
    const std::string object = write_legacy_checkpoint(home, staging);
    auto order = home.import_order(staging / "backup.zip", staging);
    order.kind = ImportKind::legacy;
    // Size and digest are taken from the very bytes the helper wrote, so the object passes as
    // listed and only the change of the live saves can stop the import.
    order.expected_size = object.size();
    order.expected_sha256 = crypto::sha256_hex(object);
    order.live_targets = {{"saves", home.live / "saves"}, {"storage", home.live / "storage"}};
    // The import asks whether it is still wanted before it starts and
    // again once the copy is made: the change comes in between.
    int asked = 0;
    auto guard = [&]() -> saves::SaveResult<void> {
      // The change is made at the second question only, and the guard still answers with success.
      // A refusal therefore comes from the import's own second look at the saves and not from the
      // guard.
      if (++asked == 2 && row.change) row.change(home.live);
      return {};
    };
    const stdfs::path snapshots = home.dir / "imported";
    auto imported = import_archive_as_snapshot(order, SnapshotTarget{snapshots, imported_id, guard});
    ASSERT_EQ(imported.has_value(), row.imported) << row.case_name;
    // Without a second question the change would never have been made, and the row would prove
    // nothing.
    EXPECT_GE(asked, 2) << row.case_name;
    if (!imported) {
      EXPECT_EQ(imported.error().kind, ImportFailure::context_changed) << row.case_name << ": " << imported.error().detail;
      EXPECT_FALSE(stdfs::exists(snapshots / imported_id)) << row.case_name;
      continue;
    }
    EXPECT_EQ(imported->tree.at("saves")->files.at("keep.sav").sha256, crypto::sha256_hex("kept")) << row.case_name;
    // Both sources are present in the result: "keep.sav" from the copied live saves and "a.dat"
    // from the checkpoint's slot.
    EXPECT_EQ(imported->tree.at("saves")->files.at("SARC0001/a.dat").sha256, crypto::sha256_hex("abc")) << row.case_name;
  }
}

// An older single-object checkpoint: its slots are laid over a copy of
// the install's current saves; the live saves are never changed.
TEST(CloudBundle, ALegacyCheckpointsSlotsAreLaidOverACopyOfTheLiveSaves) {
  BundleHome home;
  stdfs::remove_all(home.live);
  // This file lies in the slot that the checkpoint also holds but is not part of the checkpoint,
  // which shows whether a slot is merged or replaced.
  write_bytes(home.live / "saves" / "SARC0001" / "old.dat", "old slot file");
  write_bytes(home.live / "saves" / "keep.sav", "kept");
  write_bytes(home.live / "storage" / "profile.bin", "profile");
  const stdfs::path staging = home.dir / "staging";
  const std::string object = write_legacy_checkpoint(home, staging);
  struct Row {
    const char* case_name;
    std::string sha256;
    bool imported;
  };
  const Row rows[] = {{"another digest than listed", std::string(64, '0'), false},
                      {"the listed digest", crypto::sha256_hex(object), true}};
  for (const auto& row : rows) {
    // The flag gives "run-0" and "run-1", so each row imports its own copy of the object from a
    // folder of its own.
    const stdfs::path run = home.dir / ("run-" + std::to_string(row.imported));
    stdfs::create_directories(run);
    stdfs::copy_file(staging / "backup.zip", run / "backup.zip");
    auto order = home.import_order(run / "backup.zip", run);
    order.kind = ImportKind::legacy;
    order.expected_size = object.size();
    order.expected_sha256 = row.sha256;
    order.live_targets = {{"saves", home.live / "saves"}, {"storage", home.live / "storage"}};
    const stdfs::path snapshots = home.dir / ("imported-" + std::to_string(row.imported));
    auto imported = import_archive_as_snapshot(order, SnapshotTarget{snapshots, imported_id, {}});
    ASSERT_EQ(imported.has_value(), row.imported) << row.case_name;
    // Checked before the outcomes part, so the live slot is known to be untouched after a refused
    // import and after a successful one.
    EXPECT_EQ(read_bytes(home.live / "saves" / "SARC0001" / "old.dat"), "old slot file") << row.case_name;
    if (!imported) {
      EXPECT_EQ(imported.error().kind, ImportFailure::invalid) << row.case_name;
      EXPECT_FALSE(stdfs::exists(snapshots / imported_id)) << row.case_name;
      continue;
    }
    std::set<std::string> files;
    for (const auto& [path, digest] : imported->tree.at("saves")->files) files.insert(path);
    // "old.dat" is missing from the new snapshot: the checkpoint's slot replaces the live slot as
    // a whole. "keep.sav" lies outside that slot and is carried over.
    EXPECT_EQ(files, (std::set<std::string>{"SARC0001/a.dat", "keep.sav"}));
    EXPECT_EQ(imported->tree.at("saves")->files.at("SARC0001/a.dat").sha256, crypto::sha256_hex("abc"));
    ASSERT_TRUE(imported->tree.at("storage"));
    // The checkpoint says nothing about "storage", so that member comes from the live saves alone.
    EXPECT_EQ(imported->tree.at("storage")->files.at("profile.bin").sha256, crypto::sha256_hex("profile"));
  }
}

// The collection takes the digest a walk of the same folder measured for
// a file still of that size, and measures every other file itself.
TEST(CloudBundle, CollectingTakesTheMeasuredDigestOfAFileOfTheMeasuredSize) {
  TempDir dir;
  const stdfs::path source = dir / "source";
  write_bytes(source / "saves" / "SGTA50000", "slot one");
  write_bytes(source / "saves" / "sub" / "SGTA50001", "slot two");
  const std::string one = crypto::sha256_hex(std::string_view("slot one"));
  const std::string two = crypto::sha256_hex(std::string_view("slot two"));
  // A digest no file has: taken only when the measured tree is used.
  const std::string measured = std::string(64, 'a');
  struct Row {
    const char* case_name;
    std::optional<saves::FileDigest> first;  // what the tree measured for "SGTA50000"
    bool with_tree;
    std::string first_sha256;
  };
  // "slot one" has 8 bytes. A tree entry of size 8 is believed and its made-up digest appears in
  // the result; an entry of size 9 no longer fits the file, so the real digest is computed.
  const Row rows[] = {
      {"measured at the present size", saves::FileDigest{8, measured}, true, measured},
      {"measured at another size", saves::FileDigest{9, measured}, true, one},
      {"not in the measured tree", std::nullopt, true, one},
      {"no measured tree", saves::FileDigest{8, measured}, false, one},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.case_name);
    saves::RootTreeMap tree;
    saves::Tree saves_tree;
    saves_tree.directories = {"sub"};
    if (row.first) saves_tree.files["SGTA50000"] = *row.first;
    tree["saves"] = saves_tree;
    std::vector<cloud_archive::Member> members;
    // The first path is the root that member paths are relative to, the second is the folder that
    // is walked; hence "saves/SGTA50000" below. A null tree means that every file is measured.
    auto collected = collect_bundle_members(source, source / "saves", members, row.with_tree ? &tree : nullptr);
    ASSERT_TRUE(collected) << collected.error().detail;
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].path, "saves/SGTA50000");
    EXPECT_EQ(members[0].size, 8u);
    EXPECT_EQ(members[0].sha256, row.first_sha256);
    // The file the tree does not hold is measured.
    EXPECT_EQ(members[1].path, "saves/sub/SGTA50001");
    EXPECT_EQ(members[1].sha256, two);
  }
}

}  // namespace
}  // namespace ridod::cloud_bundle
