/*
 * Drives check_page_package with whole archives through its stages: size limit, signature, ZIP
 * structure, entry names and kinds, unpacking, and the manifest. Most tests build bytes with
 * PageBuilder, patch them if the writer could not produce the fault, and hand them to
 * expect_refused, which signs them through check. Signing comes after patching, so the signature
 * stage passes and the refusal must come from another one. Tests that call check_page_package
 * directly supply their own signature or game key.
 */
#include "content_rules/page_package.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "page_fixture.hpp"

namespace ridod::content_rules {
namespace {

using testing::find_entry_records;
using testing::get_u32;
using testing::PageBuilder;
using testing::put_u16;
using testing::put_u32;
using testing::TestSigner;

constexpr std::string_view html = "<!doctype html><title>page</title>";

class PagePackageTest : public ::testing::Test {
protected:
  // The builder keeps a reference to signer_, so it is usable only while the fixture lives. The
  // same signer stands behind the manifest's key id and the archive's signature, and the header
  // check needs the two to match.
  PageBuilder base() const {
    PageBuilder builder(signer_);
    builder.add("index.html", std::string(html)).add("js/app.js", "console.log(1)");
    return builder;
  }

  // The trusted comment puts a timestamp field before the file field, with a TAB between them, so
  // an accepted package also shows that other fields are tolerated.
  SubmissionResult<CheckedPage> check(const std::vector<std::uint8_t>& bytes) const {
    return check_page_package(bytes, signer_.sign(std::span<const std::uint8_t>(bytes), "timestamp:1\tfile:page.zip"),
                              signer_.info(), "lostark");
  }

  // An empty message leaves the wording open and requires only that there is some. ASSERT_FALSE
  // leaves this helper, not the calling test, so later checks in the same test still run.
  void expect_refused(const std::vector<std::uint8_t>& bytes, std::string_view path, std::string_view message,
                      const char* what) const {
    const auto result = check(bytes);
    ASSERT_FALSE(result.has_value()) << what;
    EXPECT_EQ(result.error().path, path) << what;
    if (!message.empty()) {
      EXPECT_EQ(result.error().message, message) << what;
    } else {
      EXPECT_FALSE(result.error().message.empty()) << what;
    }
  }

  TestSigner signer_;
};

TEST_F(PagePackageTest, ValidPackageIsAccepted) {
  // The archive comment lies inside the signed bytes and is allowed.
  const auto result = check(base().comment("release 7").build());
  ASSERT_TRUE(result.has_value()) << result.error().path << ": " << result.error().message;
  EXPECT_EQ(result->header.game_key, "lostark");
  EXPECT_EQ(result->header.seq, 7u);
  EXPECT_EQ(result->manifest.entry, "index.html");
  // Three entries were stored, but the manifest is not handed on as a page file.
  ASSERT_EQ(result->files.size(), 2u);
  EXPECT_FALSE(result->files.contains("manifest.json"));
  const auto& js = result->files.at("js/app.js");
  EXPECT_EQ(std::string(js.begin(), js.end()), "console.log(1)");
}

// The last extension counts, so a.sh.txt passes although run.SH is refused in EntryNameRules. A
// name with no extension passes too.
TEST_F(PagePackageTest, HarmlessNamesPassTheExtensionTest) {
  const auto result = check(base().add("README", "r").add("a.sh.txt", "t").add("lib/x.js", "x").build());
  EXPECT_TRUE(result.has_value()) << result.error().path << ": " << result.error().message;
}

TEST_F(PagePackageTest, SizeLimitIsExact) {
  // Pad with an incompressible stored entry, then hit the limit exactly
  // with the archive comment.
  std::string noise(2097152 - 4096, '\0');
  // A fixed seed gives the same bytes on each run, and unsigned arithmetic wraps modulo 2^32 by
  // definition. The top byte is used because the low bits of such a generator repeat quickly.
  std::uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  // With x in front, the content cannot begin with the MZ or ELF marks that are refused as native
  // programs.
  noise[0] = 'x';
  zip::ZipEntryOptions stored;
  // Method 0 is Stored, so the entry's data takes exactly its own length in the archive.
  stored.method = 0;
  auto builder = base();
  builder.add_with("noise.dat", noise, stored);
  const std::size_t without_comment = builder.build().size();
  // Guards the unsigned subtraction below, which would wrap to a huge length if the archive were
  // already over the limit.
  ASSERT_LT(without_comment, 2097152u);
  // The gap is under 4096 bytes, well within the 65535 that a ZIP comment can hold, and each
  // comment byte lengthens the archive by one.
  builder.comment(std::string(2097152 - without_comment, 'c'));
  const auto exact = builder.build();
  ASSERT_EQ(exact.size(), 2097152u);
  const auto accepted = check(exact);
  EXPECT_TRUE(accepted.has_value()) << accepted.error().path << ": " << accepted.error().message;

  auto over = exact;
  // One byte more, 2097153 in all, is enough to be refused.
  over.push_back(0);
  // The signature is not looked at: an empty text would fail it.
  const auto refused = check_page_package(over, "", signer_.info(), "lostark");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SubmissionFieldError("page.zip", "包体超过 2 MiB"));
}

TEST_F(PagePackageTest, SignatureIsCheckedBeforeAnythingIsUnpacked) {
  const auto bytes = base().build();
  // A second signer has its own key, so its signature is well formed but does not match
  // signer_.info().
  TestSigner other;
  struct Case {
    const char* what;
    std::string signature;
    std::string message;
  };
  // The legacy case passes false to sign without prehashing. The last signature does cover these
  // bytes and is refused because its trusted comment names game.json.
  const std::vector<Case> cases = {
      {"other key", other.sign(std::span<const std::uint8_t>(bytes), "file:page.zip"),
       "签名与公钥或原始文件不匹配，须使用预哈希 minisign 签名"},
      {"legacy", signer_.sign(std::span<const std::uint8_t>(bytes), "file:page.zip", false),
       "签名与公钥或原始文件不匹配，须使用预哈希 minisign 签名"},
      {"other file", signer_.sign(std::span<const std::uint8_t>(bytes), "file:game.json"),
       "trusted comment 须有且只有一个匹配文件名的 file: 字段，并用 TAB 分隔"},
  };
  for (const auto& c : cases) {
    const auto result = check_page_package(bytes, c.signature, signer_.info(), "lostark");
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), SubmissionFieldError("page.zip.minisig", c.message)) << c.what;
  }
  // Signed garbage gets as far as the ZIP reader.
  const std::vector<std::uint8_t> garbage = testing::to_bytes("not a zip at all");
  expect_refused(garbage, "page.zip", "", "garbage");
}

TEST_F(PagePackageTest, EndRecordRules) {
  const auto plain = base().build();

  // The stub is 23 bytes long, so the directory now starts 23 bytes later than the end record
  // says.
  std::vector<std::uint8_t> stub = testing::to_bytes("MZ self-extracting stub");
  stub.insert(stub.end(), plain.begin(), plain.end());
  expect_refused(stub, "page.zip", "须为普通单卷 ZIP，目录结束记录不符", "data in front");

  // A directory that does not end where the end record starts.
  auto gap = plain;
  // An end record without a comment is 22 bytes long, and base() sets no comment, so this is where
  // the record starts.
  const std::size_t eocd = gap.size() - 22;
  // Offset 12 of the end record holds the directory size.
  put_u32(gap, eocd + 12, get_u32(gap, eocd + 12) - 1);
  expect_refused(gap, "page.zip", "", "directory size");

  // The same name twice (patched, since the writer refuses it).
  auto twice = base().add("b.txt", "same").add("c.txt", "same").build();
  // A name starts 30 bytes into the local record and 46 into the central one. Both copies are
  // changed from c.txt to b.txt, so that the two records of the entry still agree with each other.
  const auto c_records = find_entry_records(twice, "c.txt");
  twice[c_records.local + 30] = 'b';
  twice[c_records.central + 46] = 'b';
  expect_refused(twice, "page.zip", "ZIP 中存在重复条目或目录数量不符", "duplicate name");
}

TEST_F(PagePackageTest, EntryNameRules) {
  struct Case {
    const char* what;
    std::function<void(PageBuilder&)> add;
    std::string path;
    std::string message;
  };
  constexpr std::string_view bad_name = "路径非法或大小写冲突";
  constexpr std::string_view native = "页面包不能包含原生程序或安装脚本";
  // In the type bits of a Unix mode, 0120000 marks a symbolic link and 0010000 a fifo; method 12
  // is bzip2 in the ZIP format. The case lambdas capture these options by reference.
  zip::ZipEntryOptions link;
  link.unix_mode = 0120777;
  zip::ZipEntryOptions fifo;
  fifo.unix_mode = 0010644;
  zip::ZipEntryOptions bzip2;
  bzip2.method = 12;
  // The added entries are listed in the manifest too, so none of them is refused as unlisted. The
  // MZ and ELF cases have harmless names and are caught by their content. The ELF literal is split
  // in two because E is a hex digit and would otherwise be read as part of the escape before it.
  const std::vector<Case> cases = {
      {"folder entry", [](PageBuilder& b) { b.add("img/", ""); }, "page.zip/img/", std::string(bad_name)},
      {"space", [](PageBuilder& b) { b.add("a b.txt", "x"); }, "page.zip/a b.txt", std::string(bad_name)},
      {"backslash", [](PageBuilder& b) { b.add("a\\b.txt", "x"); }, "page.zip/a\\b.txt", std::string(bad_name)},
      {"device name", [](PageBuilder& b) { b.add("con.txt", "x"); }, "page.zip/con.txt", std::string(bad_name)},
      {"dot segment", [](PageBuilder& b) { b.add("a/../b.txt", "x"); }, "page.zip/a/../b.txt", std::string(bad_name)},
      {"case clash", [](PageBuilder& b) { b.add("Index.html", "x"); }, "page.zip/Index.html", std::string(bad_name)},
      {"symbolic link", [&](PageBuilder& b) { b.add_with("link.txt", "index.html", link); }, "page.zip/link.txt",
       "只收 Stored 或 Deflate 的未加密普通文件"},
      {"fifo", [&](PageBuilder& b) { b.add_with("pipe.txt", "x", fifo); }, "page.zip/pipe.txt",
       "只收 Stored 或 Deflate 的未加密普通文件"},
      {"bzip2", [&](PageBuilder& b) { b.add_with("z.txt", "x", bzip2); }, "page.zip/z.txt",
       "只收 Stored 或 Deflate 的未加密普通文件"},
      {".SH", [](PageBuilder& b) { b.add("run.SH", "x"); }, "page.zip/run.SH", std::string(native)},
      {".Exe", [](PageBuilder& b) { b.add("a.Exe", "x"); }, "page.zip/a.Exe", std::string(native)},
      {".desktop", [](PageBuilder& b) { b.add("a.desktop", "x"); }, "page.zip/a.desktop", std::string(native)},
      {".fish", [](PageBuilder& b) { b.add("a.fish", "x"); }, "page.zip/a.fish", std::string(native)},
      {"MZ content", [](PageBuilder& b) { b.add("logo.png", "MZ\x90"); }, "page.zip/logo.png", std::string(native)},
      {"ELF content", [](PageBuilder& b) { b.add("x.bin", "\x7f" "ELF\x02"); }, "page.zip/x.bin", std::string(native)},
      {"file and folder", [](PageBuilder& b) { b.add("a", "x").add("a/b.png", "p"); }, "page.zip/a/b.png",
       "文件与目录同名"},
      {"file and folder in other case", [](PageBuilder& b) { b.add("A", "x").add("a/b.png", "p"); },
       "page.zip/a/b.png", "文件与目录同名"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh base; Index.html clashes because base() already holds
    // index.html.
    auto builder = base();
    c.add(builder);
    expect_refused(builder.build(), c.path, c.message, c.what);
  }
}

TEST_F(PagePackageTest, EncryptedEntryIsRefused) {
  auto bytes = base().add("secret.txt", "x").build();
  const auto records = find_entry_records(bytes, "secret.txt");
  // Bit 0 of the general purpose flags marks an encrypted entry. The flags sit at offset 6 of the
  // local record and 8 of the central one. The data itself stays plain, so the refusal comes from
  // the flag alone.
  put_u16(bytes, records.local + 6, 0x0001);
  put_u16(bytes, records.central + 8, 0x0001);
  expect_refused(bytes, "page.zip/secret.txt", "只收 Stored 或 Deflate 的未加密普通文件", "encrypted");
}

TEST_F(PagePackageTest, DeclaredSizesAreBudgetedBeforeUnpacking) {
  // A real entry of 2 MiB, then one declaring 4.5 MiB (patched into a small
  // entry): the second is refused before anything of it is unpacked.
  auto bytes = base().add("one.txt", std::string(2 * 1024 * 1024, 'a')).add("two.txt", "2").build();
  // 2 MiB and 4.5 MiB make 6.5 MiB, over the 6 MiB total, though each alone would fit. The long
  // run of one letter compresses to very little, so the archive itself stays under its own 2 MiB
  // limit.
  const auto records = find_entry_records(bytes, "two.txt");
  // The uncompressed size is at offset 22 of the local record and 24 of the central one; 4608 *
  // 1024 is 4718592 bytes.
  put_u32(bytes, records.local + 22, 4608 * 1024);
  put_u32(bytes, records.central + 24, 4608 * 1024);
  expect_refused(bytes, "page.zip/two.txt", "解压总量超过 6 MiB", "declared sizes over the budget");
}

TEST_F(PagePackageTest, UnpackedSizeAndChecksumMustMatch) {
  // Declared one byte short: the reader stops one byte after it.
  auto short_size = base().add("data.txt", "0123456789").build();
  auto records = find_entry_records(short_size, "data.txt");
  // The content has 10 bytes, and both records are made to claim 9.
  put_u32(short_size, records.local + 22, 9);
  put_u32(short_size, records.central + 24, 9);
  expect_refused(short_size, "page.zip/data.txt", "解压后的大小与 ZIP 声明不符", "declared too small");

  // A damaged stored byte: the CRC-32 check at the end of the entry.
  zip::ZipEntryOptions stored;
  stored.method = 0;
  auto damaged = base().add_with("data.txt", "0123456789", stored).build();
  // Record positions belong to one archive, so they are looked up again for this one.
  records = find_entry_records(damaged, "data.txt");
  // 30 bytes of fixed header and 8 of name lead to the first content byte, as long as no extra
  // field lies between. The character 0 (0x30) becomes 1 (0x31); the length stays the same, so it
  // takes the checksum to notice.
  damaged[records.local + 30 + 8] ^= 0x01;
  expect_refused(damaged, "page.zip/data.txt", "", "crc");
}

TEST_F(PagePackageTest, ManifestMustBeAtTheRootInLowerCase) {
  expect_refused(base().without_manifest().build(), "page.zip/manifest.json", "缺少根目录清单", "no manifest");
  auto builder = base().without_manifest();
  // The name must match exactly, so a manifest in another case counts as absent.
  builder.add("Manifest.json", "{}");
  expect_refused(builder.build(), "page.zip/manifest.json", "缺少根目录清单", "capital M");
}

TEST_F(PagePackageTest, ManifestHeaderAndReaderFailures) {
  // A correct file list for index.html, so that a case using it fails for the part it changes.
  const std::string files =
      R"("files": [{"path": "index.html", "size": )" + std::to_string(html.size()) + R"(, "sha256": ")" +
      testing::sha256_of(html) + R"("}])";
  struct Case {
    const char* what;
    std::string body;
    std::string path;
    std::string message;
  };
  // Faults found while reading the JSON carry the page.zip/manifest.json prefix: a missing field
  // is reported at the object that lacks it, a wrong type at the value itself. The last case is
  // read without error and then breaks a manifest rule, whose path begins with manifest.json
  // instead.
  const std::vector<Case> cases = {
      {"missing max", R"("entry": "index.html", "minApiVersion": "1.2.0", "permissionGroups": ["preferences"], )" +
                          files + R"(, "preferences": {"theme": {"type": "integer", "min": 1}})",
       "page.zip/manifest.json.preferences.theme", "missing field `max`"},
      {"size as text", R"("entry": "index.html", "minApiVersion": "1.2.0", "permissionGroups": [], "files": [)"
                       R"({"path": "index.html", "size": "34", "sha256": "x"}])",
       "page.zip/manifest.json.files[0].size", "invalid type: string \"34\", expected u64"},
      {"unknown key", R"("entry": "index.html", "minApiVersion": "1.2.0", "permissionGroups": [], "extra": 1, )" + files,
       "page.zip/manifest.json.extra",
       "unknown field `extra`, expected one of `entry`, `minApiVersion`, `permissionGroups`, `files`, `preferences`"},
      {"missing entry", R"("minApiVersion": "1.2.0", "permissionGroups": [], )" + files, "page.zip/manifest.json",
       "missing field `entry`"},
      {"group not a string", R"("entry": "index.html", "minApiVersion": "1.2.0", "permissionGroups": ["ui", 3], )" + files,
       "page.zip/manifest.json.permissionGroups[1]", "invalid type: integer `3`, expected a string"},
      {"unknown preference type", R"("entry": "index.html", "minApiVersion": "1.2.0", "permissionGroups": [], )" + files +
                                       R"(, "preferences": {"a": {"type": "colour"}})",
       "page.zip/manifest.json.preferences.a.type", "unknown variant `colour`, expected one of `boolean`, `integer`, `enum`"},
      {"manifest rule", R"("entry": "index.htm", "minApiVersion": "1.2.0", "permissionGroups": [], )" + files,
       "manifest.json.entry", "入口须指向包内列明的 HTML 文件"},
  };
  for (const auto& c : cases) {
    PageBuilder builder(signer_);
    // manifest_body keeps the header and replaces what follows it, so these cases get past the
    // header check.
    builder.add("index.html", std::string(html)).manifest_body(c.body);
    expect_refused(builder.build(), c.path, c.message, c.what);
  }
}

TEST_F(PagePackageTest, ManifestHeaderMustMatchTheRelease) {
  const auto bytes = base().build();
  const auto signature = signer_.sign(std::span<const std::uint8_t>(bytes), "file:page.zip");
  // The archive and its signature are good; what differs is the game key the caller expects, so
  // the refusal comes from the header inside the manifest.
  const auto wrong_game = check_page_package(bytes, signature, signer_.info(), "poe1");
  ASSERT_FALSE(wrong_game.has_value());
  EXPECT_EQ(wrong_game.error(), SubmissionFieldError("page.zip/manifest.json.gameKey", "与登记的游戏键不符"));
}

}  // namespace
}  // namespace ridod::content_rules
