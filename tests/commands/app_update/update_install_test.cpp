// A published build put in place of a program copy in a temporary folder,
// with real signatures made by a key of the test: only a build whose
// signature verifies replaces the program, by one rename, runnable.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/app_update/update_install.hpp"
#include "support/temp_dir.hpp"
#include "support_signing/test_signing.hpp"

namespace ridod::app_update {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

TEST(UpdateOffer, NewerSameOlderAndInvalid) {
  struct Case {
    std::string running, offered;
    std::optional<UpdateOffer> offer;  // none: refused
  };
  // Semantic version order applies: the pre-release 1.5.0-rc.1 comes before 1.5.0, and build
  // metadata does not count, so 1.5.0+build.7 equals 1.5.0. A leading "v" or an empty text is no
  // version and is refused, not treated as older.
  const std::vector<Case> cases = {
      {"1.4.2", "1.5.0", UpdateOffer::newer},   {"1.4.2", "1.4.2", UpdateOffer::same},
      {"1.4.2", "1.4.1", UpdateOffer::older},   {"1.5.0-rc.1", "1.5.0", UpdateOffer::newer},
      {"1.5.0", "1.5.0+build.7", UpdateOffer::same}, {"1.4.2", "v1.5.0", std::nullopt},
      {"1.4.2", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = judge_offered_version(c.running, c.offered);
    if (c.offer) {
      ASSERT_TRUE(got) << c.offered;
      EXPECT_EQ(*got, *c.offer) << c.offered;
    } else {
      ASSERT_FALSE(got) << c.offered;
      EXPECT_EQ(got.error(), version_invalid_text);
    }
  }
}

TEST(UpdatePlace, OnlyTheUsersOwnCopyIsReplaced) {
  using platform::LocationWriter;
  // The chain starts with the program file, goes on with its folder and ends at the root. The
  // checks below change entries 0 and 1 by position, so this order matters.
  const std::vector<LocationWriter> mine = {{"/home/u/app/prog", false, true, false}, {"/home/u/app", false, true, false},
                                            {"/home/u", false, true, false}, {"/", true, false, false}};
  EXPECT_EQ(install_place_of(mine, false), InstallPlace::user_owned);
  // The same chain counts as a system place once the second argument, which says whether the
  // program runs as superuser, is true.
  EXPECT_EQ(install_place_of(mine, true), InstallPlace::system);
  auto packaged = mine;
  packaged[0] = {"/usr/lib/x/prog", true, false, false};
  packaged[1] = {"/usr/lib/x", true, false, false};
  EXPECT_EQ(install_place_of(packaged, false), InstallPlace::system);
  // Write access to the folder is enough to swap the file in it, whoever owns the file. One folder
  // open to others therefore makes the place a system one.
  auto shared_folder = mine;
  shared_folder[1].others_may_write = true;
  EXPECT_EQ(install_place_of(shared_folder, false), InstallPlace::system);
  // A chain that names the file but no folder above it proves too little and also counts as a
  // system place.
  EXPECT_EQ(install_place_of({mine[0]}, false), InstallPlace::system);

  // Real folders: a copy in a folder of the user running the test.
  testing::TempDir dir;
  write_bytes(dir / "copy" / "prog", "x");
  // The mode is set outright because a loose umask could leave the new folder writable for its
  // group, and the folder would then count as shared.
  stdfs::permissions(dir / "copy", stdfs::perms::owner_all);
  auto chain = platform::location_writers(dir / "copy" / "prog");
  ASSERT_TRUE(chain);
  // The tests may themselves run as root, for example in a container; the expected place then
  // changes with the user.
  EXPECT_EQ(install_place_of(*chain, platform::running_as_superuser()),
            platform::running_as_superuser() ? InstallPlace::system : InstallPlace::user_owned);
  EXPECT_TRUE((*chain)[0].owned_by_current_user);
  EXPECT_TRUE((*chain)[1].owned_by_current_user);
}

TEST(UpdateInstall, OnlyAVerifiedBuildReplacesTheProgram) {
  const auto key = ridod::testing::TestSigningKey::generate();
  const auto other = ridod::testing::TestSigningKey::generate();
  const auto parsed = content_rules::parse_minisign_public_key(key.public_key_file());
  ASSERT_TRUE(parsed);
  const std::vector<content_rules::MinisignPublicKey> keys = {*parsed};
  const std::string build = "#!/bin/sh\necho new build\n";
  struct Case {
    std::string name;
    std::string downloaded;
    std::string signature;
    bool installed;
    // The program was given no key at all: nothing can prove the build.
    bool keyless = false;
  };
  // The refused cases start from the same build and mostly differ from the good one in a single
  // point: signature, key or content. The cut download keeps the signature of the full build, so
  // the first ten bytes must not pass as a valid part of it.
  const std::vector<Case> cases = {
      {"signed by the program's key", build, key.sign(build, "t"), true},
      {"unsigned", build, "", false},
      {"signed by another key", build, other.sign(build, "t"), false},
      {"a cut download", build.substr(0, 10), key.sign(build, "t"), false},
      {"altered after signing", build + "rm -rf ~\n", key.sign(build, "t"), false},
      {"a good signature but no key to check it with", build, key.sign(build, "t"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto program = dir / "copy" / "ridod_tidewell";
    write_bytes(program, "the running build");
    // The running program is executable beforehand, while the download is written without any mode
    // being set here. The owner_exec check at the end thus looks at what the install left in
    // place.
    stdfs::permissions(program, stdfs::perms::owner_all);
    write_bytes(dir / "download" / "build", c.downloaded);
    // An empty span stands for a program without keys. Naming the span type also gives both
    // branches of the conditional a common type, as the vector converts to it.
    const auto done = install_verified_build(program, dir / "download" / "build", c.signature,
                                             c.keyless ? std::span<const content_rules::MinisignPublicKey>() : keys);
    EXPECT_EQ(static_cast<bool>(done), c.installed) << (done ? "" : done.error());
    // A refused build must leave the old program byte for byte, not merely some file that still
    // runs.
    EXPECT_EQ(read_bytes(program), c.installed ? build : "the running build");
    // No staged copy may stay beside the program in either outcome: after success it has become
    // the program, after a refusal it would be an unproven build left lying around.
    EXPECT_FALSE(stdfs::exists(staged_build_path(program)));
    if (c.installed) {
      EXPECT_NE(stdfs::status(program).permissions() & stdfs::perms::owner_exec, stdfs::perms::none);
    } else {
      // The error is read only in this branch, where the result should hold one. Unsigned,
      // foreign, cut, altered and keyless builds all give the same text.
      EXPECT_EQ(done.error(), build_signature_refused_text);
    }
  }
}

}  // namespace
}  // namespace ridod::app_update
