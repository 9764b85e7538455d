// A voice pack install killed at each point where it writes (the ledger's
// records, mid-extraction, just before and after the folder moves into
// place, the commit, the stub, the companions, before the archive is
// deleted): the restore then gives back every game file byte for byte,
// and a second install instead completes and can itself be restored.
#include <gtest/gtest.h>

#include "platform/system.hpp"
#include "support/child_process.hpp"
#include "voice_fixture.hpp"

namespace ridod::aion2_voice::test {
namespace {

class VoiceCrash : public VoiceTree, public ::testing::WithParamInterface<std::string_view> {
public:
  // Runs the install in a child that ends at the crash point.
  void install_until_crash(const stdfs::path& zip) {
    const auto ended = testing::run_in_child(
        [&] {
          auto result = install_voice_command(folders_, request(zip), [](const VoiceStageProgress&) {});
          return result ? 0 : 1;
        },
        {{"RIDOD_CRASH_AT", std::string(GetParam())}});
    ASSERT_TRUE(ended.exited) << "signal " << ended.signal;
    ASSERT_EQ(ended.code, platform::crash_exit_code) << "the install did not reach " << GetParam();
  }
};

TEST_P(VoiceCrash, TheRestoreGivesBackTheGamesFiles) {
  const auto before = snapshot();
  const auto zip = write_pack(payload(9));
  install_until_crash(zip);
  auto restored = voice_restore_command(folders_, root_.string());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->needs_repair, 0u);
  EXPECT_EQ(snapshot(), before);
}

TEST_P(VoiceCrash, ASecondInstallCompletes) {
  const auto before = snapshot();
  const auto files = payload(9);
  const auto zip = write_pack(files);
  install_until_crash(zip);
  auto again = install(zip);
  ASSERT_TRUE(again) << again.error();
  for (const auto& f : files) {
    EXPECT_EQ(read_bytes(loose() / f.name.substr(std::string("pack/payload/").size())), f.content) << f.name;
  }
  auto restored = voice_restore_command(folders_, root_.string());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(EachPoint, VoiceCrash, ::testing::ValuesIn(voice_install_crash_points),
                         [](const ::testing::TestParamInfo<std::string_view>& info) {
                           std::string name;
                           for (char c : info.param) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
                           return name;
                         });

}  // namespace
}  // namespace ridod::aion2_voice::test
