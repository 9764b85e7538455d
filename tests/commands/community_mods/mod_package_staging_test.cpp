// The staging of a downloaded community-mod package: every refusal with
// its text and what becomes of the downloaded file, and what is staged.
#include <gtest/gtest.h>

#include "commands/community_mods/mod_package_staging.hpp"
#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "platform/fault_injection.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace ridod::community_mods {
namespace {

namespace stdfs = std::filesystem;
using content_rules::ModEntry;

// An entry to be written into a test ZIP. The mode defaults to a regular file with 0644, so a case
// names one only when the entry's type is the point, such as 0120777 for a link.
struct ArchiveMember {
  std::string name;
  std::string content;
  std::optional<std::uint32_t> mode = 0100644;
};

// Members go in exactly in the order given, with no check for duplicates or case variants on this
// side, because some cases need such archives. The bytes come back as a string so that a case can
// shorten or flip them before they reach the disk.
std::string build_archive(const std::vector<ArchiveMember>& members) {
  auto writer = zip::ZipWriter::in_memory();
  for (const auto& m : members) {
    zip::ZipEntryOptions options;
    options.unix_mode = m.mode;
    auto added = writer.add(m.name, std::as_bytes(std::span(m.content.data(), m.content.size())), options);
    EXPECT_TRUE(added) << m.name;
  }
  EXPECT_TRUE(writer.finish());
  const auto& bytes = writer.bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Size and digest of the package are taken from the archive passed in, so an archive altered after
// this call no longer matches its entry. The two declared files are fixed: five bytes each, with
// the digests of "alpha" and "beta!", whatever the archive really holds.
ModEntry entry_for(const std::string& archive, std::string source = {}) {
  ModEntry e;
  e.id = "lantern";
  e.version = "1.0";
  e.install.adapter_id = "ue4ss-mods";
  e.install.mod_folder = "Lantern_1";
  e.install.source = std::move(source);
  e.delivery_artifact = {"https://x/y.zip", crypto::sha256_hex(archive), archive.size()};
  e.install.files = {{"Scripts/a.lua", crypto::sha256_hex(std::string_view("alpha")), 5},
                     {"Scripts/b.lua", crypto::sha256_hex(std::string_view("beta!")), 5}};
  return e;
}

// The digest is constant so that the start of the staging folder's name can be predicted.
Result<std::string, RuntimeStatus> fixed_digest(const ModEntry&) { return std::string(64, 'd'); }

TEST(ModPackageStaging, RefusalsDeleteTheDownload) {
  const std::vector<ArchiveMember> good = {{"Scripts/a.lua", "alpha"}, {"Scripts/b.lua", "beta!"}};
  struct Case {
    std::string name;
    std::vector<ArchiveMember> members;
    // Left empty where the archive itself is already at fault; the loop tests for that, since
    // calling an empty std::function throws.
    std::function<void(ModEntry&, std::string&)> spoil;
    std::string expected;
  };
  // The first two rows alter the archive after it was announced; the others announce the faulty
  // archive truthfully, so the package digest matches and an entry is at fault. "alpha+" has 6
  // bytes against the declared 5 and is refused for its size, while "alphA" has the right 5 bytes
  // and fails only on its digest.
  const std::vector<Case> cases = {
      {"one byte short", good, [](ModEntry&, std::string& a) { a.pop_back(); }, "Mod 压缩包大小或 SHA256 不符"},
      {"one byte changed", good, [](ModEntry&, std::string& a) { a[10] ^= 1; }, "Mod 压缩包大小或 SHA256 不符"},
      {"spelled in capitals", {{"SCRIPTS/A.LUA", "alpha"}, {"Scripts/b.lua", "beta!"}}, {},
       "Mod ZIP 条目重复、类型或大小不符"},
      {"declared twice", {{"Scripts/a.lua", "alpha"}, {"scripts/a.lua", "alpha"}, {"Scripts/b.lua", "beta!"}}, {},
       "Mod ZIP 条目重复、类型或大小不符"},
      {"a link", {{"Scripts/a.lua", "alpha", 0120777}, {"Scripts/b.lua", "beta!"}}, {},
       "Mod ZIP 条目重复、类型或大小不符"},
      {"another size", {{"Scripts/a.lua", "alpha+"}, {"Scripts/b.lua", "beta!"}}, {},
       "Mod ZIP 条目重复、类型或大小不符"},
      {"another content", {{"Scripts/a.lua", "alphA"}, {"Scripts/b.lua", "beta!"}}, {}, "Mod 文件大小或 SHA256 不符"},
      {"one missing", {{"Scripts/a.lua", "alpha"}, {"README.md", "x"}}, {}, "Mod ZIP 缺少声明的文件"},
  };
  for (const auto& c : cases) {
    testing::TempDir home;
    auto archive = build_archive(c.members);
    auto entry = entry_for(archive);
    // This must follow entry_for: the entry keeps the size and digest of the unspoiled archive,
    // which is what makes the spoiled one differ.
    if (c.spoil) c.spoil(entry, archive);
    testing::write_bytes(home / "download.zip", archive);
    auto staged = verify_and_stage_mod_package(home / "data", home / "download.zip", entry, fixed_digest);
    ASSERT_FALSE(staged) << c.name;
    EXPECT_EQ(staged.error().detail.message, c.expected) << c.name;
    EXPECT_FALSE(stdfs::exists(home / "download.zip")) << c.name;
    // Even the parent of the staging folders must be absent, which is stricter than after a failed
    // write, where the parent stays and is empty.
    EXPECT_FALSE(stdfs::exists(home / "data" / "mods" / "staging")) << c.name;
  }
}

TEST(ModPackageStaging, AReceiptFailureKeepsTheDownload) {
  testing::TempDir home;
  // The archive lacks the declared Scripts/b.lua, which by itself would be refused with the
  // download deleted. Seeing the receipt's message instead shows that the receipt is worked out
  // before the missing file is reported.
  auto archive = build_archive({{"Scripts/a.lua", "alpha"}});
  testing::write_bytes(home / "download.zip", archive);
  auto staged = verify_and_stage_mod_package(home / "data", home / "download.zip", entry_for(archive),
                                             [](const ModEntry&) -> Result<std::string, RuntimeStatus> {
                                               return fail(classify_failure_text("Mod 回执超过上限"));
                                             });
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().detail.message, "Mod 回执超过上限");
  EXPECT_TRUE(stdfs::exists(home / "download.zip"));
}

TEST(ModPackageStaging, OnlyDeclaredFilesBelowTheSourceAreStaged) {
  testing::TempDir home;
  // With the source "mod", mod/Scripts/a.lua is staged as Scripts/a.lua. The source is matched by
  // exact case, so Mod/Scripts/b.lua is passed over, although a declared file spelled in another
  // case is refused in RefusalsDeleteTheDownload.
  auto archive = build_archive({{"mod/Scripts/a.lua", "alpha"},
                                {"other/Scripts/a.lua", "wrong"},
                                {"Mod/Scripts/b.lua", "wrong"},
                                {"mod/Scripts/b.lua", "beta!"},
                                {"mod/readme.txt", "ignored"}});
  const auto pid = std::to_string(platform::current_process_id());
  std::vector<stdfs::path> folders;
  for (int run = 0; run < 2; ++run) {
    // A successful staging deletes the download too, so each run needs its own copy.
    testing::write_bytes(home / "download.zip", archive);
    auto staged =
        verify_and_stage_mod_package(home / "data", home / "download.zip", entry_for(archive, "mod"), fixed_digest);
    ASSERT_TRUE(staged) << staged.error().display();
    EXPECT_FALSE(stdfs::exists(home / "download.zip"));
    EXPECT_EQ(testing::read_bytes(staged->staging_dir / "Scripts" / "a.lua"), "alpha");
    EXPECT_EQ(testing::read_bytes(staged->staging_dir / "Scripts" / "b.lua"), "beta!");
    EXPECT_FALSE(stdfs::exists(staged->staging_dir / "readme.txt"));
    EXPECT_EQ(staged->entry.id, "lantern");
    folders.push_back(staged->staging_dir);
  }
  const auto prefix = std::string(64, 'd') + "-" + pid + "-";
  EXPECT_EQ(folders[0].parent_path(), home / "data" / "mods" / "staging");
  EXPECT_TRUE(folders[0].filename().string().starts_with(prefix));
  // Both runs share digest and process id, so only the rest of the name can keep them apart.
  EXPECT_NE(folders[0], folders[1]);
  // "<clock>-<sequence>" after the prefix: the sequence goes up by one.
  auto sequence_of = [&](const stdfs::path& folder) {
    const auto name = folder.filename().string();
    // Everything after the last dash is the sequence: a name ending in "-1700-7" gives 7.
    return std::stoull(name.substr(name.rfind('-') + 1));
  };
  EXPECT_EQ(sequence_of(folders[1]), sequence_of(folders[0]) + 1);
  const auto clock_part = folders[0].filename().string().substr(prefix.size());
  EXPECT_NE(clock_part.find('-'), std::string::npos);
  EXPECT_GT(std::stoull(clock_part.substr(0, clock_part.find('-'))), 0u);
}

// A write into the new staging folder that fails (a full disk) takes the
// partly written folder with it: nothing owns it yet, so nothing else
// would ever remove it.
TEST(ModPackageStaging, AFailedWriteLeavesNoStagingFolder) {
  testing::TempDir home;
  platform::ScopedFaults faults;
  const auto archive = build_archive({{"Scripts/a.lua", "alpha"}, {"Scripts/b.lua", "beta!"}});
  testing::write_bytes(home / "download.zip", archive);
  const auto staging = home / "data" / "mods" / "staging";
  // Armed only after the download is on disk and limited to paths below the staging folder, so the
  // fault hits the unpacking and nothing the test writes itself.
  platform::arm_fault_below(platform::FsOp::write, staging, 112);
  auto staged = verify_and_stage_mod_package(home / "data", home / "download.zip", entry_for(archive), fixed_digest);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().detail.reason, std::optional(RuntimeBlockReason::disk_full)) << staged.error().display();
  ASSERT_TRUE(stdfs::exists(staging));
  EXPECT_TRUE(stdfs::is_empty(staging));
}

// The rest of the failure table: each refusal's text, and whether the
// downloaded package is gone afterwards.
TEST(ModPackageStaging, FailureTableAndWhatBecomesOfTheDownload) {
  const auto good = build_archive({{"Scripts/a.lua", "alpha"}, {"Scripts/b.lua", "beta!"}});
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& home, ModEntry&)> arrange;  // after the good package is written
    std::string expected;
    bool download_kept;
  };
  // The junk row keeps the length of the good package and replaces the announced digest, so size
  // and digest pass and only opening it as a ZIP fails. 268'435'457 is 256 * 1024 * 1024 + 1, one
  // byte over the limit. In the last row a plain file occupies the path where the staging folder
  // has to go.
  const std::vector<Case> cases = {
      {"a declaration the rules refuse",
       [](const stdfs::path&, ModEntry& e) { e.install.files[0].sha256 = std::string(64, 'A'); },
       "Mod 文件声明不合规", false},
      {"a declared file in a folder of its own name",
       [](const stdfs::path& home, ModEntry& e) {
         const auto archive = build_archive({{"Scripts/a.lua", "", 040755}, {"Scripts/b.lua", "beta!"}});
         testing::write_bytes(home / "download.zip", archive);
         // The replaced archive is announced with its own size and digest, otherwise the package
         // check would refuse it before the folder entry is looked at.
         e.delivery_artifact.size = archive.size();
         e.delivery_artifact.sha256 = crypto::sha256_hex(archive);
       },
       "Mod ZIP 条目重复、类型或大小不符", false},
      {"announced bytes that are no ZIP archive",
       [&good](const stdfs::path& home, ModEntry& e) {
         const std::string junk(good.size(), 'j');
         testing::write_bytes(home / "download.zip", junk);
         e.delivery_artifact.sha256 = crypto::sha256_hex(junk);
       },
       "not a ZIP archive: no end-of-central-directory record", false},
      {"a package over 256 MiB",
       [](const stdfs::path& home, ModEntry&) { stdfs::resize_file(home / "download.zip", 268'435'457); },
       "文件超过上限或不是普通文件", false},
      {"a staging folder that cannot be made",
       [](const stdfs::path& home, ModEntry&) { testing::write_bytes(home / "data" / "mods" / "staging", "file"); },
       "File exists (os error 183)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    testing::write_bytes(home / "download.zip", good);
    auto entry = entry_for(good);
    c.arrange(home.path(), entry);
    auto staged = verify_and_stage_mod_package(home / "data", home / "download.zip", entry, fixed_digest);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().detail.message.value_or(""), c.expected);
    EXPECT_EQ(stdfs::exists(home / "download.zip"), c.download_kept);
    // This asks for a directory rather than for existence, because the last case leaves its plain
    // file at that path.
    EXPECT_FALSE(stdfs::is_directory(home / "data" / "mods" / "staging"));
  }
}

TEST(ModPackageStaging, APackageThatIsAFolderIsRefused) {
  testing::TempDir home;
  const auto good = build_archive({{"Scripts/a.lua", "alpha"}, {"Scripts/b.lua", "beta!"}});
  stdfs::create_directories(home / "download.zip");
  auto staged = verify_and_stage_mod_package(home / "data", home / "download.zip", entry_for(good), fixed_digest);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().detail.message.value_or(""), "文件超过上限或不是普通文件");
  EXPECT_FALSE(stdfs::exists(home / "data" / "mods" / "staging"));
}

}  // namespace
}  // namespace ridod::community_mods
