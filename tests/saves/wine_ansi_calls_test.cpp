// Windows programs that name their files through the ANSI calls, started
// through Debian's Wine as the program starts every Windows program
// (`platform::start_child` of "wine"), in a fresh prefix made for the
// test. The stub (tests/support/wine_stubs/ansi_names.c) prints its ANSI
// code page, then opens a file beside itself or lists a folder.
//
// The locales the rows need are made for the test with `localedef` into a
// folder of its own, named by LOCPATH for the test process (whose lookup
// decides the character type) and for Wine alike: the system's own locale
// list is never changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "content_rules/identifier_rules.hpp"
#include "core/fs/path_safety.hpp"
#include "core/text/ansi_best_fit.hpp"
#include "core/text/utf8.hpp"
#include "core/zip/extract.hpp"
#include "platform/fs.hpp"
#include "platform/process_list.hpp"
#include "support/ready_wine_prefix.hpp"
#include "support/temp_dir.hpp"

namespace ridod::saves {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;

class WineAnsiCalls : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    locales_ = new TempDir();
    // zh_CN in both sets; de_DE is never made: its UTF-8 name does not load.
    const std::string line = "localedef -i zh_CN -f UTF-8 '" + (*locales_ / "zh_CN.UTF-8").string() +
                             "' && localedef -i zh_CN -f GB18030 '" + (*locales_ / "zh_CN.GB18030").string() +
                             "' >/dev/null 2>&1";
    locales_made_ = std::system(line.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete locales_;
    locales_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(locales_made_) << "localedef (Debian package locales) could not make zh_CN";
    const std::string failed = testing::copy_ready_wine_prefix(dir_.path(), prefix_);
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override {
    const std::string line = "HOME='" + dir_.path().string() + "' WINEPREFIX='" + prefix_.string() +
                             "' WINEDEBUG=-all sh -c 'wineserver -k; wineserver -w' </dev/null >/dev/null 2>&1";
    (void)std::system(line.c_str());
  }

  // The stub run through the program's Wine start with `arguments`; what
  // it printed, carriage returns left out.
  std::string run_stub(const stdfs::path& exe, const std::vector<std::string>& arguments) {
    const stdfs::path said = dir_ / "said.txt";
    std::error_code ignored;
    stdfs::remove(said, ignored);
    auto out = platform::File::open(said, {platform::OpenMode::write_new});
    EXPECT_TRUE(out) << out.error().display();
    if (!out) return {};
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::ChildCommand stub{"wine", argv, exe.parent_path(),
                                {{"WINEPREFIX", prefix_.string()}, {"WINEDEBUG", "-all"}, {"HOME", dir_.path().string()}}};
    stub.output_descriptor = out->native_handle();
    auto child = platform::start_child(stub);
    EXPECT_TRUE(child) << child.error().display();
    if (!child) return {};
    auto ended = child->wait_for_exit(180s);
    EXPECT_TRUE(ended && *ended) << "the stub did not end";
    std::string text = read_bytes(said);
    std::erase(text, '\r');
    return text;
  }

  static TempDir* locales_;
  static bool locales_made_;
  TempDir dir_;
  stdfs::path prefix_ = dir_ / "prefix";
};
TempDir* WineAnsiCalls::locales_ = nullptr;
bool WineAnsiCalls::locales_made_ = false;

// A game in a folder named in Chinese opens its own files through the
// ANSI calls under the player's own locale, whichever set it names: Wine
// is given the UTF-8 form of that locale, which keeps code page 936.
// A UTF-8 locale that was never generated is not trusted by its name:
// Wine gets C.UTF-8 and starts the program at all (code page 1252, which
// has no Chinese letters, so the ANSI open finds nothing).
TEST_F(WineAnsiCalls, AProgramInAChineseFolderFindsItsOwnFilesUnderThePlayersLocale) {
  const stdfs::path folder = dir_ / "玩家文件" / "游戏";
  stdfs::create_directories(folder);
  stdfs::copy_file(WINE_ANSI_NAMES_STUB, folder / "Game.exe");
  write_bytes(folder / "data.txt", "hello");
  ScopedEnv locpath("LOCPATH", locales_->path().c_str());
  ScopedEnv all("LC_ALL", nullptr);
  ScopedEnv ctype("LC_CTYPE", nullptr);
  const struct {
    const char* lang;
    const char* said;
  } rows[] = {
      {"zh_CN.GB18030", "acp 936\nopened hello\n"},
      {"zh_CN.UTF-8", "acp 936\nopened hello\n"},
      {"de_DE.UTF-8", "acp 1252\nmissing 123\n"},
  };
  for (const auto& row : rows) {
    ScopedEnv lang("LANG", row.lang);
    EXPECT_EQ(run_stub(folder / "Game.exe", {"self"}), row.said) << "LANG=" << row.lang;
  }
}

// What a program listing a folder through the ANSI calls reads under code
// page 1252 (the character type C.UTF-8 gives) is each name's best-fit
// form, look-alike for look-alike; and every name whose listed form is a
// path that leaves its folder is refused by the name rules.
TEST_F(WineAnsiCalls, AnAnsiListingReadsEachNameAsItsBestFitForm) {
  const stdfs::path folder = dir_ / "mods";
  stdfs::create_directories(folder);
  // Every look-alike code page 1252 has, each between two letters, the
  // name of the finding, and a plain name.
  std::vector<std::string> names = {"．．＼．．＼escape.txt", "plain.txt"};
  for (const char32_t look_alike : {U'\u01C0', U'\u02BA', U'\u0589', U'\u2044', U'\u2215', U'\u2216', U'\u2217', U'\u2223', U'\u2236', U'\u2329', U'\u232A', U'\u2758', U'\u3008', U'\u3009', U'\uFF02', U'\uFF0A', U'\uFF0E', U'\uFF0F', U'\uFF1A', U'\uFF1C', U'\uFF1E', U'\uFF3C', U'\uFF5C'}) {
    std::string name = "a";
    text::append_utf8(name, look_alike);
    names.push_back(name + "b");
  }
  for (const auto& name : names) write_bytes(folder / name, "x");
  const stdfs::path exe = dir_ / "lister.exe";
  stdfs::copy_file(WINE_ANSI_NAMES_STUB, exe);
  ScopedEnv lang("LANG", "C");
  ScopedEnv all("LC_ALL", nullptr);
  ScopedEnv ctype("LC_CTYPE", nullptr);
  std::string windows_folder = "Z:" + folder.string();
  std::replace(windows_folder.begin(), windows_folder.end(), '/', '\\');
  const std::string said = run_stub(exe, {"list", windows_folder});
  std::istringstream lines(said);
  std::string line;
  std::getline(lines, line);
  ASSERT_EQ(line, "acp 1252") << said;
  std::multiset<std::string> listed;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(line.starts_with("name ")) << said;
    std::string bytes;
    for (std::size_t i = 5; i + 1 < line.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
    listed.insert(bytes);
  }
  std::multiset<std::string> fitted;
  for (const auto& name : names) fitted.insert(text::ansi_best_fit_form(name));
  EXPECT_EQ(listed, fitted);
  EXPECT_EQ(listed.count("..\\..\\escape.txt"), 1u);
  for (const auto& name : names) {
    const std::string as_listed = text::ansi_best_fit_form(name);
    const bool leaves_its_part = as_listed.find_first_of("\\/:") != std::string::npos;
    EXPECT_EQ(zip::safe_relative_path("mods/" + name).has_value(), !leaves_its_part) << name;
    EXPECT_EQ(fs::is_safe_relative_path("mods/" + name), !leaves_its_part) << name;
    if (leaves_its_part) {
      EXPECT_FALSE(content_rules::is_portable_relative_path("mods/" + name)) << name;
    }
  }
}

}  // namespace
}  // namespace ridod::saves
