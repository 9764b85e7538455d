// The save roots' entries on real folders: what is listed, what is passed
// over, and which roots are refused, as one table.
#include "blocks/cloud_saves/bundle/save_root_entries.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "support/temp_dir.hpp"

namespace ridod::cloud_bundle {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// Makes the missing parent folders too, so a case can name a nested path such as d / "s" / "b" /
// "SGTA2" in one call. The number of bytes given is the size the listing must report.
void write_root_entry_file(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Sets the file's last-write time to whole seconds since the epoch.
std::chrono::system_clock::time_point set_root_entry_time(const stdfs::path& path, std::time_t seconds) {
  // Access and modification time get the same value with no nanoseconds, so the time point built
  // from the whole seconds equals the file's time exactly.
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  return std::chrono::system_clock::from_time_t(seconds);
}

// One row of the table. The make function runs inside the loop, because the folder it fills exists
// only then; it builds the tree and returns the roots to collect.
struct RootEntriesCase {
  const char* name;
  std::function<std::vector<saves::SaveTarget>(const stdfs::path&)> make;
  // "key/relative=size" in index order, or the refusal.
  std::vector<std::string> listed;
  // With a value here the collection must fail with that fault and the listed field is not looked
  // at; with none the listing must match exactly.
  std::optional<SaveRootEntriesFault> refused;
};

std::vector<RootEntriesCase> root_entries_cases() {
  return {
      {"a missing root holds nothing",
       [](const stdfs::path& d) { return std::vector<saves::SaveTarget>{{"saves", d / "gone" / "deeper" / "saves"}}; },
       {},
       std::nullopt},
      {"nested files of two roots, sorted by root then path",
       [](const stdfs::path& d) {
         write_root_entry_file(d / "s" / "b" / "SGTA2", "22");
         write_root_entry_file(d / "s" / "a", "1");
         write_root_entry_file(d / "t" / "x" / "y" / "z", "333");
         // An empty folder holds no file, so it adds no entry of its own.
         stdfs::create_directories(d / "s" / "empty");
         // The roots are handed over as storage, then saves, yet the expected listing has saves
         // first: the order comes from the index text, not from the argument.
         return std::vector<saves::SaveTarget>{{"storage", d / "t"}, {"saves", d / "s"}};
       },
       {"saves/a=1", "saves/b/SGTA2=2", "storage/x/y/z=3"},
       std::nullopt},
      {"links and special files below a root are neither followed nor listed",
       [](const stdfs::path& d) {
         write_root_entry_file(d / "s" / "real", "4444");
         // This file lies outside the root and has five bytes, so following either link would show
         // as an extra entry ending in "=5".
         write_root_entry_file(d / "outside" / "folder" / "f", "55555");
         stdfs::create_symlink(d / "outside" / "folder" / "f", d / "s" / "file-link");
         stdfs::create_directory_symlink(d / "outside" / "folder", d / "s" / "folder-link");
         // A pipe has no file content to list, and opening one for reading would normally wait for
         // a writer.
         EXPECT_EQ(::mkfifo((d / "s" / "pipe").c_str(), 0600), 0);
         return std::vector<saves::SaveTarget>{{"saves", d / "s"}};
       },
       {"saves/real=4"},
       std::nullopt},
      {"a root that is a link is refused",
       [](const stdfs::path& d) {
         write_root_entry_file(d / "outside" / "f", "1");
         stdfs::create_directory_symlink(d / "outside", d / "s");
         return std::vector<saves::SaveTarget>{{"saves", d / "s"}};
       },
       {},
       SaveRootEntriesFault::invalid},
      {"a root below a linked folder is refused",
       [](const stdfs::path& d) {
         write_root_entry_file(d / "outside" / "saves" / "f", "1");
         // Here the root itself is a plain folder and the link is its parent, so looking at the
         // last path component alone would not find it.
         stdfs::create_directory_symlink(d / "outside", d / "via");
         return std::vector<saves::SaveTarget>{{"saves", d / "via" / "saves"}};
       },
       {},
       SaveRootEntriesFault::invalid},
      {"a root that is a file is refused, even after a good root",
       [](const stdfs::path& d) {
         // The good root comes first, so its file may already have been found when the second is
         // refused; the caller still gets an error and no partial listing.
         write_root_entry_file(d / "s" / "a", "1");
         write_root_entry_file(d / "t", "not a folder");
         return std::vector<saves::SaveTarget>{{"saves", d / "s"}, {"storage", d / "t"}};
       },
       {},
       SaveRootEntriesFault::invalid},
  };
}

TEST(SaveRootEntries, ListsFilesOfPlainFoldersAndRefusesLinkedRoots) {
  for (const auto& c : root_entries_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto roots = c.make(dir.path());
    auto entries = collect_save_root_entries(roots);
    if (c.refused) {
      ASSERT_FALSE(entries);
      EXPECT_EQ(entries.error().fault, *c.refused);
      EXPECT_EQ(entries.error().code, payload::TaskError::failed);
      continue;
    }
    ASSERT_TRUE(entries) << entries.error().detail;
    std::vector<std::string> listed;
    // The index must be the root key, a slash and the relative path. Building the list in
    // iteration order makes the comparison below check the order as well.
    for (const auto& [index, entry] : *entries) {
      EXPECT_EQ(index, entry.root_key + "/" + entry.relative);
      listed.push_back(index + "=" + std::to_string(entry.size));
    }
    EXPECT_EQ(listed, c.listed);
  }
}

// The facts are the files' own: size and last-write time as set on disk,
// and the newest time is the latest of them; one root alone reads the same.
TEST(SaveRootEntries, CarriesEachFilesFactsAndTheNewestTime) {
  TempDir dir;
  write_root_entry_file(dir / "s" / "old", "abc");
  write_root_entry_file(dir / "s" / "deep" / "new", "abcdefg");
  // The times are set once both files are written, because a later write would move them again.
  const auto old_time = set_root_entry_time(dir / "s" / "old", 1700000000);
  const auto new_time = set_root_entry_time(dir / "s" / "deep" / "new", 1700018000);
  auto entries = collect_save_root_entries(saves::SaveTarget{"saves", dir / "s"});
  ASSERT_TRUE(entries) << entries.error().detail;
  ASSERT_EQ(entries->size(), 2u);
  const auto& old_entry = entries->at("saves/old");
  const auto& new_entry = entries->at("saves/deep/new");
  EXPECT_EQ(old_entry.size, 3u);
  EXPECT_EQ(new_entry.size, 7u);
  EXPECT_EQ(old_entry.modified, old_time);
  EXPECT_EQ(new_entry.modified, new_time);
  // In index order "saves/deep/new" comes before "saves/old", so the newest entry is not the last
  // one: the times have to be compared.
  EXPECT_EQ(newest_save_root_entry(*entries), new_entry.modified);
  // Without entries there is no newest time, and the result is empty rather than some default
  // time.
  EXPECT_FALSE(newest_save_root_entry(SaveRootEntries{}));
}

}  // namespace
}  // namespace ridod::cloud_bundle
