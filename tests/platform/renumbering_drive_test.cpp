/*
 * Checks a simulated drive that gives an entry a new inode number once its last handle is closed,
 * and the holding types that keep a number stable on such a drive. The tests arm the simulation
 * for one folder with a scoped object, note an entry's identity, open and close the entry, and
 * compare. Order matters: a handle meant to protect a number must be open before the first
 * identity is taken and stay open until the last.
 */
#include "platform/renumbering_drive.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/fs.hpp"
#include "platform/held_folder.hpp"
#include "support/temp_dir.hpp"

namespace ridod::platform {
namespace {

using ridod::testing::TempDir;
using ridod::testing::write_bytes;

// Reads the identity without following a link. A failure is recorded but does not stop the test,
// because the fatal assertions cannot be used in a function that returns a value; an empty
// identity is returned instead.
FileIdentity identity_of(const std::filesystem::path& path) {
  auto status = metadata_no_follow(path);
  EXPECT_TRUE(status) << path;
  return status ? status->identity : FileIdentity{};
}

// Opens and closes `path` once through the file layer.
void open_and_close(const std::filesystem::path& path, bool directory) {
  auto opened = File::open(path, {.mode = OpenMode::read, .no_follow = true, .directory = directory});
  ASSERT_TRUE(opened) << path;
  ASSERT_TRUE(opened->close());
}

TEST(RenumberingDrive, AnEntryGetsANewNumberOnceItsLastHandleClosesAndKeepsItWhileHeld) {
  TempDir dir;
  const auto drive = dir / "drive";
  write_bytes(drive / "sub" / "kept.pak", "k");
  write_bytes(drive / "loose.pak", "l");
  write_bytes(dir / "elsewhere.pak", "e");
  const ScopedVolumeRenumberingClosedFiles renumbering(drive);

  struct Case {
    std::string name;
    std::filesystem::path path;
    // True when the entry is opened as a folder.
    bool directory = false;
    // What stays open while `path` is opened and closed once more.
    std::optional<std::filesystem::path> held;
    // Whether the inode number must differ after the extra open and close.
    bool renumbered = false;
  };
  // The first and third rows use the same file and differ only in the second handle, so that
  // handle alone explains the different result. The fourth shows that an open file also protects
  // the folder it lies in. The last lies outside the armed folder and must not change.
  const std::vector<Case> cases{
      {"a closed file", drive / "loose.pak", false, std::nullopt, true},
      {"a closed folder", drive / "sub", true, std::nullopt, true},
      {"a file with another handle open", drive / "loose.pak", false, drive / "loose.pak", false},
      {"a folder with a file inside it open", drive / "sub", true, drive / "sub" / "kept.pak", false},
      {"a file on another drive", dir / "elsewhere.pak", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Declared outside the if block so that the handle lives until the end of the pass, after the
    // second identity is read. It then closes, which may renumber the entry, so each pass takes
    // its own starting identity.
    std::optional<File> held;
    if (c.held) {
      auto opened = File::open(*c.held, {.mode = OpenMode::read, .no_follow = true});
      ASSERT_TRUE(opened) << c.name;
      held = std::move(*opened);
    }
    const auto before = identity_of(c.path);
    open_and_close(c.path, c.directory);
    const auto after = identity_of(c.path);
    // Only the inode number moves; a changed device would make the entry look as if it were on
    // another drive.
    EXPECT_EQ(after.device, before.device) << c.name;
    EXPECT_EQ(after.inode != before.inode, c.renumbered) << c.name;
  }
}

TEST(RenumberingDrive, HeldAndKeptEntriesKeepTheirNumbersAndTheDisarmedDriveNumbersNothing) {
  TempDir dir;
  const auto drive = dir / "drive";
  write_bytes(drive / "folder" / "save.sav", "s");
  {
    const ScopedVolumeRenumberingClosedFiles renumbering(drive);
    auto chain = HeldFolderChain::open(drive / "folder");
    ASSERT_TRUE(chain);
    auto file = chain->hold("save.sav");
    ASSERT_TRUE(file);
    // The facts come from the held handles and not from the path, so the later comparison covers
    // what a holder sees; the last check in this block compares the path's view with it.
    const auto folder_before = chain->own_facts();
    const auto file_before = file->facts();
    ASSERT_TRUE(folder_before && file_before);
    // Without the chain and the held file, these two calls would renumber both entries, as the
    // closed rows of the test above show.
    open_and_close(drive / "folder", true);
    open_and_close(drive / "folder" / "save.sav", false);
    const auto folder_after = chain->own_facts();
    const auto file_after = file->facts();
    ASSERT_TRUE(folder_after && file_after);
    EXPECT_EQ(folder_after->inode, folder_before->inode);
    EXPECT_EQ(file_after->inode, file_before->inode);
    EXPECT_EQ(identity_of(drive / "folder" / "save.sav").inode, file_before->inode);
  }
  // A kept entry holds the same way, and refuses a link on its way.
  {
    const ScopedVolumeRenumberingClosedFiles renumbering(drive);
    auto kept = KeptEntry::hold(drive / "folder");
    ASSERT_TRUE(kept && kept->holds());
    const auto before = identity_of(drive / "folder");
    open_and_close(drive / "folder", true);
    EXPECT_EQ(identity_of(drive / "folder"), before);
    // The link lies outside the drive and leads to a folder that is really there, so the failure
    // below is caused by the link on the way and not by a missing file.
    std::filesystem::create_directory_symlink(drive / "folder", dir / "linked");
    auto through_link = KeptEntry::hold(dir / "linked" / "save.sav");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().os_code(), win_error::path_not_found);
  }
  // Once let go, the held ones were renumbered; with the seam disarmed the
  // system's own numbers come back and stay.
  const auto disarmed = identity_of(drive / "folder" / "save.sav");
  // The same open and close that renumbers an entry on an armed drive must now change nothing.
  open_and_close(drive / "folder" / "save.sav", false);
  EXPECT_EQ(identity_of(drive / "folder" / "save.sav"), disarmed);
  // Asks the system directly, past the file layer, to show that the number reported is the real
  // inode and not one left over from the simulation.
  struct stat st {};
  ASSERT_EQ(::stat((drive / "folder" / "save.sav").c_str(), &st), 0);
  EXPECT_EQ(disarmed.inode, static_cast<std::uint64_t>(st.st_ino));
}

}  // namespace
}  // namespace ridod::platform
