// "session.json": epochs across writes, the unchanged case, signing out
// without a subject, and damaged files starting over.
#include "commands/sessions/session_file.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ridod::sessions {
namespace {

// Returns 0 on a failed write and lets the test go on. No test here expects epoch 0, so the
// comparison fails as well.
std::uint64_t epoch_of(const Result<std::uint64_t, IoError>& written) {
  EXPECT_TRUE(written.has_value());
  return written ? *written : 0;
}

// The epochs run 1, 1, 2, 3, 4, 4. An unchanged write under only_if_changed returns the stored
// epoch, while always raises it even for equal content. The nested folder is not made beforehand,
// so the first write has to create it.
TEST(SessionFileTest, EpochsFollowTheWriteMode) {
  testing::TempDir home;
  const auto folder = home / "nested" / "data";
  EXPECT_EQ(epoch_of(write_session_file(folder, SignedInState::signed_in, "u-1", WriteWhen::only_if_changed)), 1u);
  EXPECT_EQ(epoch_of(write_session_file(folder, SignedInState::signed_in, "u-1", WriteWhen::only_if_changed)), 1u);
  EXPECT_EQ(epoch_of(write_session_file(folder, SignedInState::signed_in, "u-1", WriteWhen::always)), 2u);
  EXPECT_EQ(epoch_of(write_session_file(folder, SignedInState::signed_in, "u-2", WriteWhen::only_if_changed)), 3u);
  EXPECT_EQ(testing::read_bytes(folder / "session.json"),
            "{\n  \"epoch\": 3,\n  \"state\": \"signedIn\",\n  \"sub\": \"u-2\"\n}");
  // Signing out writes no subject, whatever the caller passed.
  EXPECT_EQ(epoch_of(write_session_file(folder, SignedInState::signed_out, "u-2", WriteWhen::only_if_changed)), 4u);
  EXPECT_EQ(testing::read_bytes(folder / "session.json"),
            "{\n  \"epoch\": 4,\n  \"state\": \"signedOut\",\n  \"sub\": null\n}");
  // Same epoch as before: the comparison is with the stored null subject, not with the u-2 the
  // last caller passed.
  EXPECT_EQ(epoch_of(write_session_file(folder, SignedInState::signed_out, std::nullopt, WriteWhen::only_if_changed)), 4u);
}

TEST(SessionFileTest, UnreadableFilesCountAsAbsent) {
  // The last two are valid JSON but lack an epoch or hold a negative one. All five start over at
  // 1.
  const char* damaged[] = {"", "{", "[1,2]", R"({"state":"signedIn"})", R"({"epoch":-1,"state":"signedIn"})"};
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    testing::TempDir home;
    testing::write_bytes(home / "session.json", text);
    EXPECT_EQ(epoch_of(write_session_file(home.path(), SignedInState::signed_in, "s", WriteWhen::only_if_changed)), 1u);
  }
  // Keys the file does not list are ignored on reading.
  testing::TempDir home;
  // Getting 41 back shows the file was read and found equal; an unreadable file would give 1, a
  // change 42.
  testing::write_bytes(home / "session.json", R"({"epoch":41,"state":"signedIn","sub":"s","extra":true})");
  EXPECT_EQ(epoch_of(write_session_file(home.path(), SignedInState::signed_in, "s", WriteWhen::only_if_changed)), 41u);
}

TEST(SessionFileTest, WriteFailureIsReturned) {
  testing::TempDir home;
  testing::write_bytes(home / "blocker", "a file where a folder should be");
  // The path runs through a regular file, so the folder cannot be created.
  auto written = write_session_file(home / "blocker" / "data", SignedInState::signed_in, "s", WriteWhen::always);
  EXPECT_FALSE(written.has_value());
}

}  // namespace
}  // namespace ridod::sessions
