/*
 * Builds Windows .lnk files in memory and checks which target is read from them, then does the
 * same for the text of .url shortcuts. The reader takes the bytes and the name of an ANSI encoding
 * and gives facts, or nothing if the bytes are no link; the target is chosen from those facts in a
 * second step. One test also writes links to disk and compares with the lnkinfo tool where it is
 * installed.
 */
#include "discovery/shell_link.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "discovery_fixture.hpp"

namespace ridod::discovery {
namespace {

using testing::LnkShape;
using testing::make_lnk;

std::string target_of(const std::string& bytes, std::string_view encoding = "windows-1252") {
  auto facts = read_shell_link(bytes, encoding);
  EXPECT_TRUE(facts.has_value());
  return facts ? shell_link_target(*facts) : std::string("<none>");
}

TEST(ShellLink, TargetsFromLinkInfoOrTheWorkingFolder) {
  struct Case {
    const char* what;
    LnkShape shape;
    std::string encoding;
    std::string target;
  };
  // A path from the LinkInfo wins over the working folder, which serves only when there is no such
  // path. Base and suffix are joined with one separator, added only where it is missing:
  // "C:\Games" and "a.exe" give "C:\Games\a.exe". The encoding matters for the ANSI rows, where
  // the byte E9 is read as "é" in windows-1252.
  const Case cases[] = {
      {"unicode local path", {"C:\\Games\\Path of Exile 2\\PathOfExile.exe", "", true, {}, "C:\\Games", true, {}},
       "windows-1252", "C:\\Games\\Path of Exile 2\\PathOfExile.exe"},
      {"base and suffix", {"C:\\Games\\", "Lost Ark\\LOSTARK.exe", false, {}, {}, true, {}}, "windows-1252",
       "C:\\Games\\Lost Ark\\LOSTARK.exe"},
      {"base without separator", {"C:\\Games", "a.exe", false, {}, {}, true, {}}, "windows-1252", "C:\\Games\\a.exe"},
      {"ANSI in GBK", {"", "", false, std::string("C:\\\xC3\xFC\xD4\xCB\xB7\xBD\xD6\xDB\\a.exe"), {}, true, {}}, "GBK",
       "C:\\命运方舟\\a.exe"},
      {"advertised: working folder only", {{}, "", true, {}, "C:\\Program Files\\App", true, {}}, "windows-1252",
       "C:\\Program Files\\App"},
      {"ANSI working folder", {{}, "", true, {}, "C:\\Caf\xE9", false, {}}, "windows-1252", "C:\\Caf\u00e9"},
      {"network share", {{}, "Games\\x.exe", false, {}, {}, true, "\\\\server\\share"}, "windows-1252",
       "\\\\server\\share\\Games\\x.exe"},
      {"nothing at all", {{}, "", true, {}, {}, true, {}}, "windows-1252", ""},
      // The header's ForceNoLinkInfo flag beside a LinkInfo naming another
      // folder: the LinkInfo is ignored and the working folder is the
      // target; with no working folder the target is empty, never the
      // LinkInfo's; with a working folder in ANSI the same.
      {"ForceNoLinkInfo: working folder",
       {"C:\\Other\\elsewhere.exe", "", true, {}, "C:\\Games\\Lost Ark", true, {}, true}, "windows-1252",
       "C:\\Games\\Lost Ark"},
      {"ForceNoLinkInfo: network LinkInfo ignored",
       {{}, "Games\\x.exe", false, {}, "D:\\命运方舟", true, "\\\\server\\share", true}, "windows-1252",
       "D:\\命运方舟"},
      {"ForceNoLinkInfo without a working folder", {"C:\\Other\\elsewhere.exe", "", true, {}, {}, true, {}, true},
       "windows-1252", ""},
      {"ForceNoLinkInfo, ANSI working folder", {"C:\\Other\\a.exe", "", false, {}, "C:\\Caf\xE9", false, {}, true},
       "windows-1252", "C:\\Caf\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(target_of(make_lnk(c.shape), c.encoding), c.target);
  }
}

TEST(ShellLink, DamagedFilesGiveNothingOrWhatWasRead) {
  const std::string good = make_lnk({"C:\\Games\\a.exe", "", true, {}, "C:\\Games", true, {}});
  EXPECT_FALSE(read_shell_link("", "windows-1252").has_value());
  EXPECT_FALSE(read_shell_link("not a link", "windows-1252").has_value());
  std::string wrong_clsid = good;
  // The class id follows the four bytes of the header size, so byte 5 lies inside it, and a file
  // with another id is not taken for a link.
  wrong_clsid[5] = 'x';
  EXPECT_FALSE(read_shell_link(wrong_clsid, "windows-1252").has_value());
  // Every truncation ends in a value or none, never a read past the end.
  for (std::size_t n = 0; n < good.size(); ++n) (void)read_shell_link(good.substr(0, n), "windows-1252");
  // A LinkInfo whose offsets point outside it gives no LinkInfo target.
  std::string bad = good;
  // The header is 0x4C bytes long and the LinkInfo begins right after it here. Its ANSI and its
  // Unicode offset of the local path are both changed, so that neither form can still lead to the
  // old path.
  bad[0x4C + 16] = '\x7F';
  bad[0x4C + 28] = '\x7F';
  auto facts = read_shell_link(bad, "windows-1252");
  // Refusing the file and reading it without that path are both accepted; only the original target
  // must not come back.
  if (facts) {
    EXPECT_NE(facts->link_info_target, std::optional<std::string>("C:\\Games\\a.exe"));
  }
}

// A code page without an entry of its own, such as 437, falls back to windows-1252.
TEST(ShellLink, CodePagesNameTheirEncodings) {
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {866, "IBM866"}, {874, "windows-874"}, {932, "Shift_JIS"}, {936, "GBK"}, {949, "EUC-KR"},
      {950, "Big5"}, {1250, "windows-1250"}, {1258, "windows-1258"}, {54936, "gb18030"}, {65001, "UTF-8"},
      {437, "windows-1252"}};
  for (const auto& [page, name] : cases) EXPECT_EQ(ansi_encoding_for_code_page(page), name) << page;
  EXPECT_EQ(decode_ansi("\xA4\x6A", "Big5"), "大");
}

TEST(ShellLink, AgreesWithLnkinfo) {
  if (!std::filesystem::exists("/usr/bin/lnkinfo")) GTEST_SKIP() << "lnkinfo (liblnk-utils) is not installed";
  ridod::testing::TempDir dir;
  const std::pair<LnkShape, std::string> cases[] = {
      {{"C:\\Games\\Path of Exile 2\\PathOfExile.exe", "", true, {}, "C:\\Games\\Path of Exile 2", true, {}},
       "C:\\Games\\Path of Exile 2\\PathOfExile.exe"},
      {{"C:\\Games\\", "Lost Ark\\LOSTARK.exe", false, {}, {}, true, {}}, "C:\\Games\\Lost Ark\\LOSTARK.exe"},
      {{{}, "", true, {}, "C:\\Program Files\\App", true, {}}, "C:\\Program Files\\App"},
  };
  int index = 0;
  for (const auto& [shape, expected] : cases) {
    const auto path = dir / ("case" + std::to_string(index++) + ".lnk");
    const std::string bytes = make_lnk(shape);
    ridod::testing::write_bytes(path, bytes);
    EXPECT_EQ(target_of(bytes), expected);
    // Error output is joined to the normal output, so the trace of a failed check shows what the
    // tool complained about.
    const std::string command = "lnkinfo '" + path.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    // Closed before the checks, since a failed ASSERT leaves the test at once and would skip it.
    pclose(pipe);
    SCOPED_TRACE(output);
    // lnkinfo names the LinkInfo path "Local path" and the working folder
    // "Working directory"; the reader's target is one of them.
    const bool local = output.find("Local path") != std::string::npos;
    // Only the last case has no base path; its target is the working folder, so that label is
    // looked for instead.
    if (shape.base_path) {
      ASSERT_TRUE(local);
      // Reader and tool are each held against the same expected path. The colon before it makes
      // sure that the path begins the printed value and is not the tail of a longer one.
      EXPECT_NE(output.find(": " + expected), std::string::npos);
    } else {
      EXPECT_NE(output.find("Working directory"), std::string::npos);
      EXPECT_NE(output.find(": " + expected), std::string::npos);
    }
  }
}

// An empty "URL=" line is passed over and the next one is used; the key ignores letter case and
// the blanks around the address are trimmed. Without an address the result is an empty text. No
// section header is needed, and the first address wins over later ones.
TEST(UrlShortcut, FirstUrlLineWithAnAddress) {
  EXPECT_EQ(read_url_shortcut_target("[InternetShortcut]\r\nURL=\r\nurl= steam://rungameid/1599340 \r\n"),
            "steam://rungameid/1599340");
  EXPECT_EQ(read_url_shortcut_target("[InternetShortcut]\nIconFile=x\n"), "");
  EXPECT_EQ(read_url_shortcut_target("URL=vkplay://play/0.2001086\nURL=other"), "vkplay://play/0.2001086");
}

}  // namespace
}  // namespace ridod::discovery
