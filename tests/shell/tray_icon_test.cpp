// The tray icon: its size from the display, the six built-in images, the
// file the tray host reads, and where each menu choice goes.
#include <gtest/gtest.h>

#include "shell/core/tray_model.hpp"
#include "support/temp_dir.hpp"

namespace ridod::shell {
namespace {

// Reads four bytes with the most significant first, the order PNG uses for its integers. The
// caller must make sure that at + 4 is not past the end, since indexing a string_view checks
// nothing.
std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  // Without the cast, a byte of 0x80 or more would be negative where char is signed and would fill
  // the upper bits of v with ones. The bytes 00 00 01 2C give 300.
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The size is taken from the DPI just computed, not from the table, so a wrong DPI can fail both
// checks of its row.
TEST(TrayIcon, SizeFollowsTheDisplayScale) {
  struct Case {
    const char* what;
    int scale_factor;
    // In 1024ths of a dot per inch. The rows with -1 or 0 here expect 96 times the scale factor,
    // as if no font DPI were given.
    int font_dpi_1024;
    unsigned dpi;
    unsigned size;
  };
  // The sizes agree with taking the smallest image of at least 16 * dpi / 96 pixels. DPI 144 needs
  // exactly 24, 150 needs 25 and so takes 32, and 241 just passes 40 and takes 48. DPI 288 also
  // needs exactly 48, the largest image.
  const Case cases[] = {
      {"no monitor", 0, -1, 0, 16},
      {"plain display", 1, -1, 96, 16},
      {"font DPI unset reads as 0", 1, 0, 96, 16},
      {"double scale", 2, -1, 192, 32},
      {"font DPI 120", 1, 120 * 1024, 120, 20},
      {"font DPI 144", 1, 144 * 1024, 144, 24},
      {"font DPI 150 (e = 25)", 1, 150 * 1024, 150, 32},
      {"font DPI 144 at double scale", 2, 144 * 1024, 288, 48},
      {"font DPI 240", 1, 240 * 1024, 240, 40},
      {"font DPI 241", 1, 241 * 1024, 241, 48},
      {"negative scale", -1, 96 * 1024, 0, 16},
  };
  for (const Case& c : cases) {
    const unsigned dpi = tray_dpi_from_display(c.scale_factor, c.font_dpi_1024);
    EXPECT_EQ(dpi, c.dpi) << c.what;
    EXPECT_EQ(tray_icon_size_for_dpi(dpi), c.size) << c.what;
  }
}

TEST(TrayIcon, SixSquareRgbaImages) {
  const std::pair<unsigned, std::size_t> cases[] = {{16, 1024}, {20, 1600}, {24, 2304},
                                                    {32, 4096}, {40, 6400}, {48, 9216}};
  for (auto [size, rgba_bytes] : cases) {
    const std::string_view png = tray_icon_png(size);
    // The signature (8 bytes) and a whole IHDR chunk (25) make 33 bytes. This must stop the test,
    // because the fixed offsets below would otherwise be read past the end.
    ASSERT_GT(png.size(), 33u) << size;
    EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << size;
    EXPECT_EQ(png.substr(12, 4), "IHDR") << size;
    // The chunk's length is at 8 and its type at 12, so its data begins at 16: width, height at
    // 20, bit depth at 24, colour type at 25.
    const std::uint32_t width = read_be32(png, 16);
    const std::uint32_t height = read_be32(png, 20);
    EXPECT_EQ(width, size);
    EXPECT_EQ(height, size);
    EXPECT_EQ(static_cast<unsigned char>(png[24]), 8) << "bit depth, size " << size;
    EXPECT_EQ(static_cast<unsigned char>(png[25]), 6) << "RGBA colour type, size " << size;
    // Four bytes a pixel, so 16 * 16 * 4 = 1024. This follows from the header alone; the pixel
    // data is not decoded.
    EXPECT_EQ(std::size_t{width} * height * 4, rgba_bytes);
  }
  // A size without an image gives an empty view, not the nearest image.
  EXPECT_TRUE(tray_icon_png(0).empty());
  EXPECT_TRUE(tray_icon_png(64).empty());
}

TEST(TrayIcon, PlacedAsAFileForTheTrayHost) {
  testing::TempDir dir;
  // The test does not create this folder, so the first placement has to.
  const auto folder = dir / "tray";
  auto placed = place_tray_icon(folder, 24);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, folder / "ridod-tray-24.png");
  EXPECT_EQ(testing::read_bytes(*placed), tray_icon_png(24));

  // A damaged copy is put right; a good one stays.
  testing::write_bytes(*placed, "not a png");
  // The file is there under the right name with the wrong bytes, so a test for its existence alone
  // would not be enough.
  ASSERT_TRUE(place_tray_icon(folder, 24));
  EXPECT_EQ(testing::read_bytes(*placed), tray_icon_png(24));
  ASSERT_TRUE(place_tray_icon(folder, 24));
  EXPECT_EQ(testing::read_bytes(*placed), tray_icon_png(24));

  EXPECT_EQ(place_tray_icon(folder, 30).error(), "no tray icon of 30 pixels");
  // A plain file at the folder's path stops the folder from being made even for root, so the
  // result does not depend on the user who runs the test.
  testing::write_bytes(dir / "blocked", "a file where the folder should be");
  EXPECT_FALSE(place_tray_icon(dir / "blocked", 16));
}

TEST(MainWindowClose, HidesOnlyWhereATrayHostAnswersAndIsSwallowedWhileExiting) {
  struct Case {
    TrayHost host;
    bool exiting;
    CloseAction action;
  };
  const Case cases[] = {
      {TrayHost::answers, false, CloseAction::hide_to_tray},
      // Hidden without a tray, the program could not be reached again.
      {TrayHost::absent, false, CloseAction::request_quit},
      {TrayHost::answers, true, CloseAction::swallow},
      {TrayHost::absent, true, CloseAction::swallow},
  };
  // The exiting flag is shared by the process and not passed in, so every row puts it in the state
  // it needs instead of inheriting that of the row before.
  for (const Case& c : cases) {
    if (c.exiting) {
      set_exiting();
    } else {
      clear_exiting();
    }
    EXPECT_EQ(decide_main_window_close(c.host), c.action)
        << (c.host == TrayHost::answers ? "tray host" : "no tray host") << (c.exiting ? ", exiting" : "");
  }
  // The last row leaves the flag set, and later tests in this process would see an exit under way.
  clear_exiting();
}

TEST(MainWindowAtStart, StartsInTheTrayOnlyWhereATrayHostAnswers) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    bool exiting;
    TrayHost host;
    StartWindow window;
  };
  // --minimized counts only as a whole argument, so "--minimizedx" shows the window as usual. With
  // --ridod-open beside it and no tray host, the answer is plain show and not show_without_tray.
  const Case cases[] = {
      {{"p"}, false, TrayHost::answers, StartWindow::show},
      {{"p"}, false, TrayHost::absent, StartWindow::show},
      {{"p", "--minimized"}, false, TrayHost::answers, StartWindow::keep_hidden},
      // Hidden without a tray, the program could not be reached at all.
      {{"p", "--minimized"}, false, TrayHost::absent, StartWindow::show_without_tray},
      {{"p", "--minimized", "--ridod-open=tool:a"}, false, TrayHost::absent, StartWindow::show},
      {{"p", "--minimizedx"}, false, TrayHost::absent, StartWindow::show},
      // An exit that began first shows nothing, tray or not.
      {{"p"}, true, TrayHost::absent, StartWindow::keep_hidden},
      {{"p", "--minimized"}, true, TrayHost::absent, StartWindow::keep_hidden},
  };
  for (const Case& c : cases) {
    std::string words;
    for (const auto& a : c.args) words += a + " ";
    EXPECT_EQ(decide_start_window(c.args, c.exiting, c.host), c.window)
        << words << (c.host == TrayHost::answers ? "tray host" : "no tray host") << (c.exiting ? ", exiting" : "");
  }
}

TEST(TrayMenuRouting, EachChoiceGoesToItsHandler) {
  using Kind = TrayChoice::Kind;
  struct Case {
    std::string id;
    TrayChoice choice;
  };
  // What follows the first colon is the tool's id, taken whole: "tool-quit:a:b" gives "a:b", and
  // "tool-open:" gives an empty id instead of being refused. An unknown prefix or another letter
  // case gives the default choice.
  const Case cases[] = {
      {"open", {Kind::open_main_window, "", RunningToolAction::open}},
      {"quit", {Kind::quit_requested, "", RunningToolAction::open}},
      {"tool-open:poe-helper", {Kind::running_tool, "poe-helper", RunningToolAction::open}},
      {"tool-quit:poe-helper", {Kind::running_tool, "poe-helper", RunningToolAction::quit}},
      {"tool-open:", {Kind::running_tool, "", RunningToolAction::open}},
      {"tool-quit:a:b", {Kind::running_tool, "a:b", RunningToolAction::quit}},
      {"tool-title:poe-helper", {}},
      {"Open", {}},
      {"", {}},
  };
  clear_exiting();
  for (const Case& c : cases) EXPECT_EQ(route_tray_menu_event(c.id), c.choice) << c.id;

  // Once the exit has begun every choice is ignored.
  set_exiting();
  // Ignored choices equal the default TrayChoice, the same value an unknown id gives.
  for (const Case& c : cases) EXPECT_EQ(route_tray_menu_event(c.id), TrayChoice{}) << c.id;
  clear_exiting();
}

}  // namespace
}  // namespace ridod::shell
