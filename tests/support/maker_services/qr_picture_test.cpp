// The stand-in's WeChat code pictures read back from their pixels by the
// tests' own reader: every size the writer makes reads as the text it was
// given, and a text too long for the sizes it makes is refused.
#include "support/maker_services/qr_picture.hpp"

#include <gtest/gtest.h>

#include "support/maker_services/qr_reading.hpp"

namespace ridod::testing::maker {
namespace {

std::string text_of(const qr_reading::Read& read) {
  if (const auto* refused = std::get_if<qr_reading::Refused>(&read)) return "refused: " + refused->reason;
  return std::get<std::string>(read);
}

TEST(QrPicture, EveryVersionItMakesReadsBackAsItsText) {
  struct Case {
    std::size_t length;
    int version;
  };
  // The longest text of each version and the first that needs the next.
  for (const Case c : {Case{1, 1}, Case{17, 1}, Case{18, 2}, Case{32, 2}, Case{33, 3}, Case{53, 3}, Case{54, 4},
                       Case{78, 4}, Case{79, 5}, Case{106, 5}}) {
    SCOPED_TRACE(c.length);
    std::string text;
    for (std::size_t i = 0; i < c.length; ++i) text.push_back(static_cast<char>("https://ridod.invalid/?t=0123456789"[i % 35]));
    const auto code = make_qr_code(text);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->version, c.version);
    EXPECT_EQ(code->size, 17 + 4 * c.version);
    for (const int scale : {1, 6}) {
      SCOPED_TRACE(scale);
      const std::string png = draw_qr_png(*code, scale);
      EXPECT_EQ(text_of(qr_reading::read_qr_picture(png)), text);
    }
  }
}

TEST(QrPicture, ATextPastTheLargestVersionIsRefused) {
  EXPECT_FALSE(make_qr_code(std::string(107, 'x')).has_value());
  EXPECT_EQ(qr_picture_address(std::string(107, 'x')), "");
}

// The reader is no rubber stamp: one module changed in the data, or one
// byte of the picture, is caught.
TEST(QrPicture, TheReaderRefusesAChangedModuleAndAChangedByte) {
  const std::string text = "https://api.ridod.invalid/users/signin/wechat/scan?ticketId=wx-ticket-1";
  auto code = make_qr_code(text);
  ASSERT_TRUE(code.has_value());
  // A data module far from every function pattern (bottom right, left of
  // the alignment pattern's rows).
  const int row = code->size - 1;
  const int column = code->size - 12;
  code->dark[static_cast<std::size_t>(row * code->size + column)] = !code->at(row, column);
  EXPECT_EQ(text_of(qr_reading::read_qr_picture(draw_qr_png(*code, 2))),
            "refused: a Reed-Solomon syndrome is not zero");
  std::string png = draw_qr_png(*make_qr_code(text), 2);
  png[png.size() / 2] = static_cast<char>(png[png.size() / 2] ^ 0x01);
  EXPECT_EQ(text_of(qr_reading::read_qr_picture(png)).rfind("refused: ", 0), 0u);
}

TEST(QrPicture, AnImageAddressCarriesThePicture) {
  const std::string address = qr_picture_address("wx-ticket-7");
  ASSERT_EQ(address.rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(text_of(qr_reading::read_qr_address(address)), "wx-ticket-7");
}

}  // namespace
}  // namespace ridod::testing::maker
