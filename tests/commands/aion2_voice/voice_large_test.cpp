// The largest pack the install takes, 100,000 payload files, installed on
// its extraction threads and restored to the game's own bytes: every file
// lands where the pack names it and the restore removes every one.
#include <gtest/gtest.h>

#include "platform/free_space.hpp"
#include "voice_fixture.hpp"

namespace ridod::aion2_voice::test {
namespace {

class VoiceLargeTest : public VoiceTree {};

TEST_F(VoiceLargeTest, AHundredThousandFilesInstallAndRestore) {
  platform::ScopedFreeSpace space(std::uint64_t{1} << 40);
  const auto before = snapshot();
  constexpr std::size_t count = 100000;
  std::vector<PackEntry> files;
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    files.push_back(PackEntry{"pack/payload/d" + std::to_string(i % 250) + "/v" + std::to_string(i) + ".wem",
                              "voice line " + std::to_string(i)});
  }
  const auto zip = write_pack(files);
  auto installed = install(zip);
  ASSERT_TRUE(installed) << installed.error();
  std::size_t seen = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(loose())) seen += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(seen, count);
  for (const std::size_t i : {std::size_t{0}, count / 2, count - 1}) {
    EXPECT_EQ(read_bytes(loose() / ("d" + std::to_string(i % 250)) / ("v" + std::to_string(i) + ".wem")),
              "voice line " + std::to_string(i));
  }
  auto status = voice_status_command(folders_, root_.string());
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(status->installed);
  EXPECT_EQ(status->installed->files, count);
  EXPECT_EQ(status->installed->bytes, sum_of(files));

  auto restored = voice_restore_command(folders_, root_.string());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->removed, count);
  EXPECT_EQ(restored->needs_repair, 0u);
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace ridod::aion2_voice::test
