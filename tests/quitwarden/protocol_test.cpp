#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quitwarden/pipe/protocol.hpp"

namespace ridod::quitwarden {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(QuitProtocol, RequestIsLaidOutByteForByte) {
  const ProcessIdentity target{u"/opt/\u00e9x", 0x0102030405060708ULL, 0xA1B2C3D4U};
  const std::vector<std::uint8_t> expected = {
      'K', 'O', 'R', 'V', 'O', 'Q', '1', 0,            // magic
      0xD4, 0xC3, 0xB2, 0xA1,                          // pid
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // creation time
      7, 0, 0, 0,                                      // path units
      '/', 0, 'o', 0, 'p', 0, 't', 0, '/', 0, 0xE9, 0, 'x', 0};
  EXPECT_EQ(encode_quit_request(target), expected);
  const auto decoded = decode_quit_request(expected);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(same_process_identity(*decoded, target));
}

TEST(QuitProtocol, LargestRequestRoundTrips) {
  const ProcessIdentity target{std::u16string(max_path_units, u'a'), 1, 2};
  const auto message = encode_quit_request(target);
  EXPECT_EQ(message.size(), 65558u);
  EXPECT_EQ(message.size(), max_quit_request_size);
  ASSERT_TRUE(decode_quit_request(message));
  EXPECT_EQ(decode_quit_request(message)->path.size(), max_path_units);
}

TEST(QuitProtocol, MalformedRequestsAreRefused) {
  const auto good = encode_quit_request({u"/a/b", 5, 6});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
  };
  std::vector<Case> cases;
  auto with = [&](const char* name, auto change) {
    auto m = good;
    change(m);
    cases.push_back({name, m});
  };
  with("wrong magic letter", [](auto& m) { m[0] = 'k'; });
  with("magic without its zero byte", [](auto& m) { m[7] = ' '; });
  with("zero units", [](auto& m) { m[20] = 0; });
  with("units above 32767", [](auto& m) { m[20] = 0x00; m[21] = 0x80; });
  with("length says more than sent", [](auto& m) { m[20] = 5; });
  with("length says less than sent", [](auto& m) { m[20] = 3; });
  with("one byte extra", [](auto& m) { m.push_back(0); });
  with("odd length", [](auto& m) { m.pop_back(); });
  with("path unit zero", [](auto& m) { m[26] = 0; m[27] = 0; });
  with("header cut short", [](auto& m) { m.resize(23); });
  cases.push_back({"empty", {}});
  for (const auto& c : cases) EXPECT_FALSE(decode_quit_request(c.message)) << c.name;
}

TEST(QuitProtocol, HeaderAnnouncesPathLength) {
  auto header = encode_quit_request({u"/abc", 1, 1});
  header.resize(quit_request_header_size);
  EXPECT_EQ(quit_request_path_units(header), 4u);
  header[20] = 0xff;
  header[21] = 0x7f;  // 32767
  EXPECT_EQ(quit_request_path_units(header), 32767u);
  header[20] = 0x00;
  header[21] = 0x80;  // 32768
  EXPECT_FALSE(quit_request_path_units(header));
  header[3] = 'x';
  header[20] = 1;
  header[21] = 0;
  EXPECT_FALSE(quit_request_path_units(header));
}

TEST(QuitProtocol, RepliesAndTheirJudgement) {
  EXPECT_EQ(encode_quit_reply(QuitReplyStatus::exiting), (std::array<std::uint8_t, 4>{0x45, 0x51, 0x01, 0x01}));
  EXPECT_EQ(encode_quit_reply(QuitReplyStatus::busy), (std::array<std::uint8_t, 4>{0x45, 0x51, 0x01, 0x02}));
  EXPECT_EQ(encode_quit_reply(QuitReplyStatus::not_for_this_process),
            (std::array<std::uint8_t, 4>{0x45, 0x51, 0x01, 0x03}));

  EXPECT_EQ(judge_quit_reply(bytes("EQ\x01\x01")), QuitReplyStatus::exiting);
  EXPECT_EQ(judge_quit_reply(bytes("EQ\x01\x02")), QuitReplyStatus::busy);
  for (const std::string_view refused : {std::string_view("EQ\x01\x03"), std::string_view("EQ\x01\x00", 4),
                                         std::string_view("EQ\x02\x01"), std::string_view("eQ\x01\x01"),
                                         std::string_view("EQ\x01"), std::string_view("EQ\x01\x01\x01")}) {
    EXPECT_FALSE(judge_quit_reply(bytes(refused))) << ::testing::PrintToString(std::string(refused));
  }
}

TEST(QuitProtocol, PipeNameCarriesPidAndCreationInDecimal) {
  EXPECT_EQ(format_quit_pipe_name(4242, 133515187200000000ULL), "Ridod.InstallQuit.4242.133515187200000000");
  EXPECT_EQ(format_quit_pipe_name(0, 0), "Ridod.InstallQuit.0.0");
  EXPECT_EQ(format_quit_pipe_name(4294967295U, 18446744073709551615ULL),
            "Ridod.InstallQuit.4294967295.18446744073709551615");
}

}  // namespace
}  // namespace ridod::quitwarden
