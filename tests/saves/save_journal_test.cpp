// The restore journal on real files: its exact text, the strict reader,
// the work folder's place, finishing and setting aside.
#include "saves/store/save_journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// 32 lowercase hex digits. The form matters: FindPendingForTargets and WorkFolderPlaces use the
// same digits with capitals and expect them to be turned down.
const std::string journal_op = "0123456789abcdef0123456789abcdef";

// The two sides mirror each other: "saves" goes from a tree to nothing and "storage" from nothing
// to a tree, so an object and a null occur in both before and after. The flags keep their
// defaults, which are written as false. Targets are full paths in the order saves, storage, and
// tests that look the journal up must list theirs the same way.
Journal sample(const stdfs::path& parent) {
  Journal j;
  j.operation_id = journal_op;
  j.targets = {(parent / "saves").string(), (parent / "storage").string()};
  Tree t;
  t.directories = {"d"};
  // The digest belongs to no real content. It only has the length of a SHA-256 in hex, which is
  // enough because these tests compare text and hash nothing.
  t.files["d/f"] = FileDigest{1, std::string(64, 'c')};
  j.before = {{"saves", t}, {"storage", std::nullopt}};
  j.after = {{"saves", std::nullopt}, {"storage", t}};
  return j;
}

TEST(SaveJournal, WrittenTextIsExact) {
  TempDir dir;
  // A fixed parent, not the temp folder, keeps the target paths in the expected text constant.
  Journal j = sample("/g");
  ASSERT_TRUE(write_save_journal(dir / "restore.json", j));
  const std::string tree = R"({"directories":["d"],"files":{"d/f":{"bytes":1,"sha256":")" + std::string(64, 'c') + R"("}}})";
  EXPECT_EQ(read_bytes(dir / "restore.json"),
            R"({"operationId":")" + journal_op + R"(","targets":["/g/saves","/g/storage"],"before":{"saves":)" + tree +
                R"(,"storage":null},"after":{"saves":null,"storage":)" + tree +
                R"(},"committed":false,"rolledBack":false})");
  auto back = read_save_journal(dir / "restore.json");
  // Two layers are checked: the outer result says whether the read worked, the inner optional
  // whether there was a journal. Both must hold before the double dereference below.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, j);
}

TEST(SaveJournal, ReaderTable) {
  // The outer braces and "committed" are left out, so each row can close the object in its own
  // way.
  const std::string head = R"("operationId":")" + journal_op + R"(","targets":[],"before":{},"after":{})";
  struct Row {
    const char* what;
    std::string text;
    bool accepted;
    bool rolled_back;
  };
  // The array form follows the order operationId, targets, before, after, committed, rolledBack,
  // and only the last may be absent: five elements read with rolled_back false, six set it, four
  // and seven are refused. Rows with the id "x" are accepted, so the reader doesn't check the id's
  // form; that is left to the lookup by targets. Keys inside "before" must be single plain path
  // segments, so "a/b" and ".." are refused.
  const Row rows[] = {
      {"no rolledBack", "{" + head + R"(,"committed":true})", true, false},
      {"rolledBack", "{" + head + R"(,"committed":false,"rolledBack":true})", true, true},
      {"keys in another order", R"({"committed":false,"after":{},"before":{},"targets":[],"operationId":"x"})", true, false},
      {"positional five", R"(["x",[],{},{},false])", true, false},
      {"positional six", R"(["x",[],{},{},false,true])", true, true},
      {"positional four", R"(["x",[],{},{}])", false, false},
      {"positional seven", R"(["x",[],{},{},false,true,1])", false, false},
      {"extra key", "{" + head + R"(,"committed":true,"more":1})", false, false},
      {"repeated key", "{" + head + R"(,"committed":true,"committed":true})", false, false},
      {"missing committed", "{" + head + "}", false, false},
      {"key with a slash", R"({"operationId":"x","targets":[],"before":{"a/b":null},"after":{},"committed":false})", false, false},
      {"original/K segment", R"({"operationId":"x","targets":[],"before":{"..":null},"after":{},"committed":false})", false, false},
      {"not JSON", "{", false, false},
      {"trailing bytes", "{" + head + R"(,"committed":true} x)", false, false},
  };
  for (const auto& row : rows) {
    TempDir dir;
    write_bytes(dir / "restore.json", row.text);
    auto read = read_save_journal(dir / "restore.json");
    // A refused row has no journal to look at, so its rolled_back value is unused and the loop
    // moves on.
    if (!row.accepted) {
      ASSERT_FALSE(read) << row.what;
      EXPECT_EQ(read.error().kind, SaveErrorKind::integrity) << row.what;
      continue;
    }
    ASSERT_TRUE(read && *read) << row.what;
    EXPECT_EQ((*read)->rolled_back, row.rolled_back) << row.what;
  }
}

TEST(SaveJournal, SizeCapAndPlaces) {
  TempDir dir;
  std::string text = R"(["x",[],{},{},false])";
  // Spaces fill the text to exactly journal_cap bytes. Blanks after the value are accepted, so the
  // extra space written below changes nothing but the size, and the refusal that follows comes
  // from the cap alone.
  text += std::string(journal_cap - text.size(), ' ');
  write_bytes(dir / "restore.json", text);
  EXPECT_TRUE(read_save_journal(dir / "restore.json"));
  write_bytes(dir / "restore.json", text + " ");
  auto over = read_save_journal(dir / "restore.json");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, SaveErrorKind::integrity);

  // A missing file in an existing folder is a success without a journal. With the folder itself
  // missing, read fails while peek still answers that there is none, so the two aren't
  // interchangeable.
  auto absent = read_save_journal(dir / "none.json");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto missing_folder = read_save_journal(dir / "gone" / "restore.json");
  ASSERT_FALSE(missing_folder);
  auto peek = peek_save_journal(dir / "gone" / "restore.json");
  ASSERT_TRUE(peek);
  EXPECT_FALSE(*peek);
  stdfs::create_directories(dir / "real");
  // The real folder holds no journal, so without the link this read would succeed with nothing, as
  // for none.json. The failure therefore comes from the linked folder.
  stdfs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_FALSE(read_save_journal(dir / "link" / "restore.json"));
}

TEST(SaveJournal, FindPendingForTargets) {
  TempDir dir;
  const std::vector<SaveTarget> targets{{"saves", dir / "g" / "saves"}, {"storage", dir / "g" / "storage"}};
  Journal j = sample(dir / "g");
  ASSERT_TRUE(write_save_journal(dir / "restore.json", j));
  EXPECT_TRUE(find_pending_save_journal_for_targets(targets, dir / "restore.json"));
  // The path is joined as a string to get a doubled slash into it. Targets are matched as paths,
  // not byte by byte.
  const std::vector<SaveTarget> with_separators{{"saves", dir.path().string() + "//g/saves"},
                                                {"storage", dir / "g" / "storage"}};
  EXPECT_TRUE(find_pending_save_journal_for_targets(with_separators, dir / "restore.json"));
  // The same two targets in the other order don't match: position counts as well as content.
  const std::vector<SaveTarget> swapped{targets[1], targets[0]};
  EXPECT_FALSE(find_pending_save_journal_for_targets(swapped, dir / "restore.json"));
  // A committed journal is no longer pending, even though its file is still there and its targets
  // match.
  j.committed = true;
  ASSERT_TRUE(write_save_journal(dir / "restore.json", j));
  EXPECT_FALSE(find_pending_save_journal_for_targets(targets, dir / "restore.json"));
  j.committed = false;
  // Writing accepts this id, but the lookup doesn't report a journal whose id has capitals.
  j.operation_id = "0123456789ABCDEF0123456789abcdef";
  ASSERT_TRUE(write_save_journal(dir / "restore.json", j));
  EXPECT_FALSE(find_pending_save_journal_for_targets(targets, dir / "restore.json"));
}

TEST(SaveJournal, WorkFolderPlaces) {
  // The test creates none of these folders, so the place has to be worked out from the paths
  // alone.
  const stdfs::path profile = "/h/sp/0123456789abcdef01234567/p/0123456789abcdef0123456789abcdef";
  const std::vector<SaveTarget> gta{{"saves", profile / "data" / "7952987A" / "saves"},
                                    {"storage", profile / "data" / "7952987A" / "storage"}};
  // With the journal directly in the profile folder, the work folder goes there too, under the
  // short ".r-" prefix. With the journal elsewhere, it goes beside the targets, in their common
  // parent, under the longer prefix.
  auto in_profile = resolve_save_work_folder(gta, profile / "restore.json", journal_op);
  ASSERT_TRUE(in_profile);
  EXPECT_EQ(*in_profile, profile / (".r-" + journal_op));
  auto elsewhere = resolve_save_work_folder(gta, "/h/elsewhere/restore.json", journal_op);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(*elsewhere, profile / "data" / "7952987A" / (".ridod-save-" + journal_op));
  // Refused in turn: targets without a common parent, no targets at all, and an id with capitals.
  EXPECT_FALSE(resolve_save_work_folder({{"a", "/x/a"}, {"b", "/y/b"}}, "/j/restore.json", journal_op));
  EXPECT_FALSE(resolve_save_work_folder({}, "/j/restore.json", journal_op));
  EXPECT_FALSE(resolve_save_work_folder({{"a", "/x/a"}}, "/j/restore.json", "0123456789ABCDEF0123456789abcdef"));
}

TEST(SaveJournal, FinishDiscardAndArchive) {
  TempDir dir;
  const std::vector<SaveTarget> targets{{"saves", dir / "g" / "saves"}, {"storage", dir / "g" / "storage"}};
  const stdfs::path journal = dir / "restore.json";
  const stdfs::path work = dir / "g" / (".ridod-save-" + journal_op);
  write_bytes(work / "original" / "saves" / "f", "old");
  EXPECT_TRUE(finish_save_journal(targets, journal, journal_op));  // no journal: done

  Journal j = sample(dir / "g");
  ASSERT_TRUE(write_save_journal(journal, j));
  // An uncommitted restore can't be finished. The journal must survive the refusal, since it is
  // the record by which the pending restore is found.
  auto pending = finish_save_journal(targets, journal, journal_op);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().kind, SaveErrorKind::integrity);
  EXPECT_TRUE(stdfs::exists(journal));
  EXPECT_TRUE(has_original_copy_for_target(dir / "g" / "saves", journal) == false);  // two targets

  j.committed = true;
  ASSERT_TRUE(write_save_journal(journal, j));
  // Being committed isn't enough: the id passed in must be the journal's own. The same call with
  // the right id then removes the journal and the whole work folder, including the original copy
  // written above.
  EXPECT_FALSE(finish_save_journal(targets, journal, "ffffffffffffffffffffffffffffffff"));
  ASSERT_TRUE(finish_save_journal(targets, journal, journal_op));
  EXPECT_FALSE(stdfs::exists(journal));
  EXPECT_FALSE(stdfs::exists(work));

  // Setting aside: never over an existing abandoned journal.
  j.committed = false;
  ASSERT_TRUE(write_save_journal(journal, j));
  // The name for setting aside is built from the operation id, in the journal's folder, so a file
  // already there blocks the move. Once it is removed, the same call succeeds and the journal
  // changes its name.
  write_bytes(dir / ("restore-abandoned-" + journal_op + ".json"), "taken");
  auto taken = archive_save_journal(journal, j);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, SaveErrorKind::integrity);
  EXPECT_TRUE(stdfs::exists(journal));
  stdfs::remove(dir / ("restore-abandoned-" + journal_op + ".json"));
  ASSERT_TRUE(archive_save_journal(journal, j));
  EXPECT_FALSE(stdfs::exists(journal));
  EXPECT_TRUE(stdfs::exists(dir / ("restore-abandoned-" + journal_op + ".json")));
}

TEST(SaveJournal, OriginalCopyOfASingleTarget) {
  TempDir dir;
  const stdfs::path journal = dir / "restore.json";
  Journal j;
  j.operation_id = journal_op;
  j.targets = {(dir / "game" / "saves").string()};
  // An empty tree means the folder existed with nothing in it, unlike nullopt, which is written as
  // null.
  j.before = {{"saves", Tree{}}};
  j.after = {{"saves", std::nullopt}};
  ASSERT_TRUE(write_save_journal(journal, j));
  // The journal alone doesn't count as a copy. The folder "original/saves" must also exist in the
  // work folder beside the target, and a sibling that isn't the journal's target gets no for an
  // answer.
  EXPECT_FALSE(has_original_copy_for_target(dir / "game" / "saves", journal));
  stdfs::create_directories(dir / "game" / (".ridod-save-" + journal_op) / "original" / "saves");
  EXPECT_TRUE(has_original_copy_for_target(dir / "game" / "saves", journal));
  EXPECT_FALSE(has_original_copy_for_target(dir / "game" / "other", journal));
}

TEST(SaveFolderMove, NeverReplaces) {
  TempDir dir;
  write_bytes(dir / "staged" / "f", "new");
  write_bytes(dir / "final" / "f", "old");
  auto onto = move_folder_without_replace(dir / "staged", dir / "final");
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().kind, SaveErrorKind::integrity);
  EXPECT_EQ(read_bytes(dir / "final" / "f"), "old");
  // This also shows that the refused move left its source whole, since the same staged folder can
  // still be moved.
  ASSERT_TRUE(move_folder_without_replace(dir / "staged", dir / "moved"));
  EXPECT_EQ(read_bytes(dir / "moved" / "f"), "new");
  stdfs::create_directories(dir / "real" / "src");
  stdfs::create_directory_symlink(dir / "real", dir / "junction");
  // "src" is a real folder, but the way to it leads through a link, and that is enough for a
  // refusal.
  auto under_link = move_folder_without_replace(dir / "junction" / "src", dir / "elsewhere");
  ASSERT_FALSE(under_link);
  EXPECT_EQ(under_link.error().kind, SaveErrorKind::integrity);
}

TEST(SiblingEntries, FilterKeepsWhatItAcceptsAndUnsafeFoldersGiveNothing) {
  TempDir dir;
  const stdfs::path restores = dir / "restores";
  write_bytes(restores / "restore.json", "{}");
  write_bytes(restores / "restore-abandoned-1.json", "{}");
  write_bytes(restores / "notes.txt", "");
  // A folder with a matching name: the filter has to look at the type, not just the ending.
  stdfs::create_directories(restores / "sub.json");
  const std::function<std::optional<std::string>(const Result<platform::DirEntry, IoError>&)> json_files =
      [](const Result<platform::DirEntry, IoError>& entry) -> std::optional<std::string> {
    // Entries arrive as results, so a failed one reaches the filter too and has to be ruled out
    // before its fields are read.
    if (!entry || entry->type != platform::FileType::regular || !entry->name.ends_with(".json")) return std::nullopt;
    return entry->name;
  };
  auto names = list_sibling_entries_with<std::string>(restores / "restore.json", json_files);
  // Directory order isn't fixed, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"restore-abandoned-1.json", "restore.json"}));
  // The path itself need not exist; its folder must, as a plain folder.
  EXPECT_EQ(list_sibling_entries_with<std::string>(restores / "absent", json_files).size(), 2u);
  EXPECT_TRUE(list_sibling_entries_with<std::string>(dir / "missing" / "restore.json", json_files).empty());
  stdfs::create_directory_symlink(restores, dir / "linked");
  EXPECT_TRUE(list_sibling_entries_with<std::string>(dir / "linked" / "restore.json", json_files).empty());
  // A bare file name has no folder part; the answer is empty, not a listing of the current folder.
  EXPECT_TRUE(list_sibling_entries_with<std::string>("restore.json", json_files).empty());
}

}  // namespace
}  // namespace ridod::saves
