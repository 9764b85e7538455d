/*
 * Runs the link refusal, the checked file helpers, the relative-path rules and the root-bounded
 * lookups against real files and links in a fresh TempDir. One parameterized suite turns the
 * components of a four-level path into links, one at a time, and runs a single helper over the
 * result. The other tests take the path functions in turn, mostly as tables of inputs and expected
 * answers. Operating-system failures are armed by code through platform faults, and a ScopedFaults
 * object limits them to the test or loop round. Errors are compared by code, kind or exact text,
 * so rewording a message breaks cases here.
 */
#include "core/fs/path_safety.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "fs_test_support.hpp"
#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::fs {
namespace {

using ridod::fs::testing::is_link_refusal;
using ridod::fs::testing::is_text_failure;
using ridod::fs::testing::make_link;
using ridod::testing::read_bytes;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Every checked helper, run on one path; each must refuse a link anywhere on
// the path's chain and leave the link's target untouched.
struct CheckedHelper {
  const char* name;
  // nullopt means the helper succeeded, which the link test counts as a failure; otherwise this is
  // the error to inspect.
  std::function<std::optional<RuntimeStatus>(const std::filesystem::path&)> run;
};

// The table is rebuilt on every call, and the suite size, the test names and the test body each
// call it separately. They agree only because the order is fixed, so an index means the same
// helper in all three.
std::vector<CheckedHelper> checked_helpers() {
  auto status_of = [](auto result) -> std::optional<RuntimeStatus> {
    if (result) return std::nullopt;
    return result.error();
  };
  return {
      {"refuse", [=](const auto& p) { return status_of(refuse_link_or_reparse_path(p)); }},
      {"write_file_atomically", [=](const auto& p) { return status_of(write_file_atomically(p, "new")); }},
      {"write_file_synced", [=](const auto& p) { return status_of(write_file_synced(p, "new")); }},
      {"write_scratch_file", [=](const auto& p) { return status_of(write_scratch_file(p, "new")); }},
      {"remove_file_checked", [=](const auto& p) { return status_of(remove_file_checked(p)); }},
      {"retire_file", [=](const auto& p) { return status_of(retire_file(p)); }},
      {"read_regular_file_capped", [=](const auto& p) { return status_of(read_regular_file_capped(p, 100)); }},
      {"move_file_replace_checked (to)",
       [=](const auto& p) {
         // The source sits beside the checked chain, outside it.
         const auto source = p.parent_path().parent_path().parent_path().parent_path() / "source";
         // Four parent_path calls take root/a/b/c/file.txt back to root, so the source is
         // root/source. It has to exist, or the move could fail for want of a source and not
         // because of the link in the destination.
         write_bytes(source, "new");
         return status_of(move_file_replace_checked(source, p));
       }},
      {"move_file_replace_checked (from)",
       [=](const auto& p) {
         // Now the linked chain is the source. The destination root/to has no link below root, so
         // a link refusal can only come from p.
         return status_of(move_file_replace_checked(p, p.parent_path().parent_path().parent_path().parent_path() / "to"));
       }},
      {"join_checked_relative_path",
       [=](const auto& p) { return status_of(join_checked_relative_path(p.parent_path(), p.filename().string())); }},
  };
}

class LinkOnChain : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LinkOnChain, IsRefusedAtEveryPositionAndItsTargetLeftAlone) {
  const auto helper = checked_helpers()[GetParam()];
  // root/a/b/c/file.txt; each position in turn becomes a link to a real
  // copy elsewhere, which must stay as it was.
  const std::vector<std::string> positions = {"a", "a/b", "a/b/c", "a/b/c/file.txt"};
  for (const auto& position : positions) {
    SCOPED_TRACE(std::string(helper.name) + " with a link at " + position);
    // A new folder for each position keeps the previous round's link out of this one, so exactly
    // one link lies on the tested chain.
    TempDir dir;
    const auto root = dir / "root";
    const auto elsewhere = dir / "elsewhere";
    write_bytes(root / "a/b/c/file.txt", "old");
    write_bytes(elsewhere / "a/b/c/file.txt", "old");
    // The link takes the place of a component just written. With position a/b, root/a/b points to
    // elsewhere/a/b, and the remaining c/file.txt would resolve to the copy if a helper followed
    // the link.
    make_link(root / position, elsewhere / position);

    auto status = helper.run(root / "a/b/c/file.txt");
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(is_link_refusal(*status)) << status->display();
    EXPECT_EQ(read_bytes(elsewhere / "a/b/c/file.txt"), "old");
    // The content check above would not notice a temporary file left beside the target, so that
    // name is looked for separately.
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "a/b/c/file.durable-tmp"));
  }
}

// The range excludes its end, so a helper added to the table gets its own instance with no change
// here.
INSTANTIATE_TEST_SUITE_P(CheckedHelpers, LinkOnChain, ::testing::Range<std::size_t>(0, checked_helpers().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name;
                           for (const char c : std::string_view(checked_helpers()[info.param].name)) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "move_file_replace_checked (to)" becomes
                             // "movefilereplacecheckedto". Names must still differ after the
                             // stripping. The cast is needed because isalnum is undefined for
                             // negative char values.
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           }
                           return name;
                         });

TEST(PathSafety, MissingComponentsPassButALinkedParentOfAMissingPathDoesNot) {
  TempDir dir;
  EXPECT_TRUE(refuse_link_or_reparse_path(dir / "not/yet/there.json"));
  std::filesystem::create_directories(dir / "real");
  make_link(dir / "parent", dir / "real");
  // The full path leads to a file that does not exist in real. A check that took "not found" as a
  // pass without looking at the parents would miss the link.
  auto refused = refuse_link_or_reparse_path(dir / "parent" / "new.json");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_link_refusal(refused.error()));
  // A dangling link is still a link.
  make_link(dir / "dangling", dir / "nowhere");
  EXPECT_FALSE(refuse_link_or_reparse_path(dir / "dangling"));
}

// The refusal answers most paths in one resolution that follows no link
// and walks the components only when that cannot tell; an armed fault (here
// on a path no case touches) always takes the walk. Both ways give the same
// answer for every shape of path.
TEST(PathSafety, TheOneResolutionAnswerIsTheWalksAnswer) {
  TempDir dir;
  write_bytes(dir / "a/b/file", "x");
  make_link(dir / "a/dirlink", dir / "a/b");
  make_link(dir / "a/filelink", dir / "a/b/file");
  make_link(dir / "a/dangling", dir / "a/nowhere");
  struct Case {
    std::string path;
    bool passes;
    bool link;  // refused as a link (else some other failure)
  };
  const std::vector<Case> cases = {
      {"a/b/file", true, false},         {"a/b/missing", true, false},      {"a/missing/deeper/x", true, false},
      {"a/b/file/below", true, false} /* no link: a file ends the way */, {"a/dirlink/file", false, true},   {"a/dirlink/missing", false, true},
      {"a/filelink", false, true},       {"a/dangling", false, true},       {"a/dangling/below", false, true},
      {"a/b/../b/file", true, false},    {"a/b/", true, false},
  };
  for (const bool walk : {false, true}) {
    platform::ScopedFaults faults;
    if (walk) platform::arm_fault(platform::FsOp::metadata, dir / "untouched", 5, 1000);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + (walk ? " walked" : " resolved once"));
      auto refused = refuse_link_or_reparse_path(dir / c.path);
      // A value here means the path passed; a refusal is carried in the error, which is why the
      // link flag is compared only when there is no value.
      EXPECT_EQ(refused.has_value(), c.passes);
      if (!refused) {
        EXPECT_EQ(is_link_refusal(refused.error()), c.link) << refused.error().display();
      }
    }
  }
}

TEST(PathSafety, OtherMetadataFailuresKeepTheirCodeAndClass) {
  platform::ScopedFaults faults;
  TempDir dir;
  write_bytes(dir / "a" / "f", "x");
  struct Case {
    std::int32_t code;
    RuntimeBlockReason reason;
  };
  for (const auto& c : {Case{5, RuntimeBlockReason::access_denied}, Case{32, RuntimeBlockReason::in_use},
                        Case{33, RuntimeBlockReason::in_use}, Case{112, RuntimeBlockReason::disk_full}}) {
    SCOPED_TRACE(c.code);
    // The fault sits on the parent folder while the file is the path asked about, so a failure
    // partway along the chain must surface with its own code and not be taken for a link or a
    // missing component.
    platform::arm_fault(platform::FsOp::metadata, dir / "a", c.code);
    auto refused = refuse_link_or_reparse_path(dir / "a" / "f");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail.os_code, c.code);
    EXPECT_EQ(refused.error().detail.reason, c.reason);
    const auto suffix = " (os error " + std::to_string(c.code) + ")";
    EXPECT_TRUE(refused.error().detail.message->ends_with(suffix)) << *refused.error().detail.message;
  }
}

TEST(PathSafety, ChainOfPlainFolders) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  write_bytes(dir / "a/file", "x");
  make_link(dir / "link", dir / "a");
  EXPECT_EQ(check_path_chain_plain_dirs(dir / "a/b"), PathChainState::complete);
  // The part that exists, a/b, is made of plain folders and the rest is merely absent, which is a
  // different answer from meeting something that is not a folder.
  EXPECT_EQ(check_path_chain_plain_dirs(dir / "a/b/new/deeper"), PathChainState::incomplete);
  EXPECT_EQ(check_path_chain_plain_dirs(dir / "a/file"), PathChainState::unsafe);
  EXPECT_EQ(check_path_chain_plain_dirs(dir / "link/b"), PathChainState::unsafe);
  // A file in the middle of the chain is unsafe here, although refuse_link_or_reparse_path lets a
  // path below a file pass because it looks only for links.
  EXPECT_EQ(check_path_chain_plain_dirs(dir / "a/file/below"), PathChainState::unsafe);
  platform::ScopedFaults faults;
  // The same a/b was complete a few lines up. A component that cannot be examined has no state of
  // its own and counts as unsafe.
  platform::arm_fault(platform::FsOp::metadata, dir / "a", 5);
  EXPECT_EQ(check_path_chain_plain_dirs(dir / "a/b"), PathChainState::unsafe);
}

TEST(PathSafety, SafeRelativePathRules) {
  // 260 characters is the last accepted length; the table adds one more to cross the limit.
  const std::string longest(260, 'x');
  struct Case {
    std::string text;
    bool safe;
  };
  // The last rows pin the control-character bounds: 0x1F, 0x7F and U+0080 to U+009F are refused,
  // and U+00A0 is the first accepted again. Backslash, colon and braces are refused anywhere in
  // the text, as are empty, "." and ".." components.
  const std::vector<Case> cases = {
      {"mods/a.pak", true},
      {"存档/槽位1.sav", true},
      {longest, true},
      {longest + "x", false},
      {"", false},
      {"/abs", false},
      {"a//b", false},
      {"a/", false},
      {"./a", false},
      {"a/../b", false},
      {"a\\b", false},
      {"c:x", false},
      {"a{b", false},
      {"a}b", false},
      {std::string("a\x1f"), false},
      {"a\x7f", false},
      {"a\xc2\x80", false},   // U+0080
      {"a\xc2\x9f", false},   // U+009F
      {"a\xc2\xa0", true},    // U+00A0
      {"a\xff", false},       // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_relative_path(c.text), c.safe) << c.text;
  }
  // The limit counts characters, not bytes.
  std::string chinese;
  // This character takes three bytes in UTF-8, so the text is 780 bytes long and would fail a
  // limit counted in bytes.
  for (int i = 0; i < 260; ++i) chinese += "存";
  EXPECT_TRUE(is_safe_relative_path(chinese));
}

TEST(PathSafety, JoinRefusesWindowsAliasesAndUnsafeTexts) {
  TempDir dir;
  struct Case {
    const char* relative;
    const char* failure;  // nullptr: accepted
  };
  const char* alias = "路径包含 Windows 别名";
  const char* unsafe = "路径不安全";
  // The device name is compared without regard to case and up to the first dot, in any component:
  // nul.tar.gz and dir/COM9/x are refused, while com0, com10 and auxiliary are ordinary names. A
  // trailing dot or space and the characters < > " * ? | give the alias failure too. A colon gives
  // the unsafe failure instead, as in file:stream, because the relative-path rules already exclude
  // it.
  const std::vector<Case> cases = {
      {"aux", alias},         {"Aux.txt", alias},      {"com1", alias},       {"LPT9.log", alias},
      {"con.d", alias},       {"PRN", alias},          {"nul.tar.gz", alias}, {"dir/COM9/x", alias},
      {"name.", alias},       {"name ", alias},        {"a<b", alias},        {"a>b", alias},
      {"a\"b", alias},        {"a*b", alias},          {"a?b", alias},        {"a|b", alias},
      {"com0", nullptr},      {"com10", nullptr},      {"auxiliary", nullptr}, {"lpt", nullptr},
      {"mods/存档.sav", nullptr}, {".hidden", nullptr},
      {"", unsafe},           {"/etc", unsafe},        {"a/../b", unsafe},    {"a\\b", unsafe},
      {"C:/x", unsafe},       {"file:stream", unsafe}, {"a/./b", unsafe},     {"x\xc2\x85", unsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto joined = join_checked_relative_path(dir.path(), c.relative);
    if (!c.failure) {
      ASSERT_TRUE(joined);
      EXPECT_EQ(*joined, dir.path() / c.relative);
    } else {
      ASSERT_FALSE(joined);
      EXPECT_TRUE(is_text_failure(joined.error(), c.failure)) << joined.error().display();
    }
  }
  // "a" is acceptable by itself, so this failure comes from the root, which must be absolute.
  auto relative_root = join_checked_relative_path("relative/root", "a");
  ASSERT_FALSE(relative_root);
  EXPECT_TRUE(is_text_failure(relative_root.error(), unsafe));
}

TEST(PathSafety, DirectoryIdentityOfPlainFoldersOnly) {
  TempDir dir;
  std::filesystem::create_directories(dir / "folder");
  write_bytes(dir / "file", "x");
  make_link(dir / "link", dir / "folder");

  auto identity = read_directory_identity(dir / "folder");
  ASSERT_TRUE(identity);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "folder").c_str(), &st), 0);
  EXPECT_EQ(identity->device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(identity->inode, static_cast<std::uint64_t>(st.st_ino));

  auto of_file = read_directory_identity(dir / "file");
  ASSERT_FALSE(of_file);
  EXPECT_TRUE(is_text_failure(of_file.error(), "路径不是普通目录"));
  // The link points to a folder that has an identity of its own, yet the link is refused and not
  // resolved to it.
  auto of_link = read_directory_identity(dir / "link");
  ASSERT_FALSE(of_link);
  EXPECT_TRUE(is_link_refusal(of_link.error()));
  auto missing = read_directory_identity(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail.os_code, 2);
}

TEST(PathSafety, TrustedBackupStat) {
  platform::ScopedFaults faults;
  TempDir dir;
  write_bytes(dir / "save" / "slot", "abc");
  auto status = stat_trusted_backup_path(dir / "save" / "slot");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->size, 3u);

  make_link(dir / "linked", dir / "save");
  auto linked = stat_trusted_backup_path(dir / "linked" / "slot");
  ASSERT_FALSE(linked);
  // A link on the way is reported as invalid data with a fixed text, while the armed failure below
  // keeps its system code, so callers can tell an untrusted path from an unreadable one.
  EXPECT_EQ(linked.error().kind(), IoErrorKind::invalid_data);
  EXPECT_EQ(linked.error().display(), "untrusted backup path");

  platform::arm_fault(platform::FsOp::metadata, dir / "save", 5);
  auto denied = stat_trusted_backup_path(dir / "save" / "slot");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().os_code(), 5);
}

TEST(PathSafety, PlainPathUnderRoot) {
  TempDir dir;
  const auto root = dir / "root";
  write_bytes(root / "a/b/file", "x");
  write_bytes(dir / "outside/file", "x");
  make_link(root / "linked", dir / "outside");
  struct Case {
    std::filesystem::path path;
    bool plain;
  };
  // Only the folders between the root and the last component are examined. That is why a/b/missing
  // passes and missing/file does not: in the second, the absent name is a parent. Paths with "."
  // or ".." are refused even though they lead to the same existing file as the first case.
  const std::vector<Case> cases = {
      {root / "a/b/file", true},
      {root / "a/b/missing", true},  // the path itself is not examined
      {root / "top", true},
      {root, false},                  // nothing below the root
      {dir / "outside/file", false},
      {root / "a/../a/b/file", false},
      {root / "a/./b/file", false},
      {root / "linked/file", false},
      {root / "missing/file", false},
      {root / "a/b/file/below", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_path_under_root(root, c.path), c.plain) << c.path;
  }
}

TEST(PathSafety, OpenFileUnderRootChecksTheFinalPath) {
  TempDir dir;
  const auto root = dir / "root";
  write_bytes(root / "a/file", "12345");
  write_bytes(dir / "outside/file", "x");
  std::filesystem::create_directories(root / "folder");

  auto opened = open_file_under_root(root, root / "a/file");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size, 5u);
  EXPECT_TRUE(opened->file.is_open());

  // A root reached through a link is canonicalized first and still works.
  make_link(dir / "root-link", root);
  EXPECT_TRUE(open_file_under_root(dir / "root-link", dir / "root-link" / "a/file"));

  make_link(root / "via", dir / "outside");
  make_link(root / "file-link", dir / "outside/file");
  // Each of these leads to something that exists, so the refusal cannot be a plain "not found".
  // They share the kind invalid_input, whereas the absent file below keeps system code 2.
  for (const auto& bad : {root, root / "via/file", root / "file-link", root / "folder", dir / "outside/file",
                          root / "a/../a/file"}) {
    SCOPED_TRACE(bad);
    auto refused = open_file_under_root(root, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), IoErrorKind::invalid_input);
  }
  auto missing = open_file_under_root(root, root / "a/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), 2);
}

}  // namespace
}  // namespace ridod::fs
