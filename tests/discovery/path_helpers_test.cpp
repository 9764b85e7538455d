/*
 * Checks the helpers that turn recorded install paths, launcher files and shortcut names into
 * folders and matches on this machine. Plain text rules (cleaning, percent references, decoding,
 * name folding) are tables of input and expected output, while mapping and folder lookups run on a
 * real directory tree from MachineFixture. In those tests the folders, drive links and variables
 * are put in place before fx.machine() is called, and the resulting machine is what the helpers
 * are asked about. The reports of unmapped paths are remembered for the whole process, so the
 * tests on them use paths of their own.
 */
#include "discovery/path_helpers.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "discovery_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/planted_fifo.hpp"

namespace ridod::discovery {
namespace {

using testing::MachineFixture;

// Cleaning turns slashes into backslashes and drops them at the end, even where that leaves a bare
// drive ("C:") or nothing at all. Blanks around the text stay, so a caller that needs them gone
// must trim first.
TEST(PathText, CleaningFoldsSlashesAndDropsTrailingSeparators) {
  const std::pair<const char*, const char*> cases[] = {
      {"D:/Games/Lost Ark/", "D:\\Games\\Lost Ark"},
      {"C:\\", "C:"},
      {"\\\\\\", ""},
      {" C:\\a ", " C:\\a "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_path_text(in), out) << in;
}

// A reference that can't be resolved stays as written, percent signs included, so
// "%NOT_SET_ANYWHERE%\x" comes back unchanged. A lone percent sign is kept and a doubled one
// becomes a single one.
TEST(PathText, PercentReferencesExpandFromTheEnvironmentThenThePrefix) {
  MachineFixture fx;
  std::filesystem::create_directories(fx.drive_c());
  // No usual prefix folder lies on X:, so getting this value back shows that the variable was
  // taken from the environment.
  fx.environment["ProgramFiles(x86)"] = "X:\\pf86";
  auto m = fx.machine();
  const std::pair<const char*, const char*> cases[] = {
      {"%ProgramFiles(x86)%\\NC", "X:\\pf86\\NC"},
      {"100%", "100%"},
      {"a%%b", "a%b"},
      {"%NOT_SET_ANYWHERE%\\x", "%NOT_SET_ANYWHERE%\\x"},
      {"%ProgramData%\\Epic", "C:\\ProgramData\\Epic"},  // from the prefix
      {"%LOCALAPPDATA%", ""},                            // user folder below
  };
  for (const auto& [in, out] : cases) {
    // The result holds the name of a user folder, so only its end is compared and the empty text
    // in the table row is not used.
    if (std::string_view(in) == "%LOCALAPPDATA%") {
      EXPECT_TRUE(expand_percent_env_vars(*m, in).ends_with("\\AppData\\Local"));
      continue;
    }
    EXPECT_EQ(expand_percent_env_vars(*m, in), out) << in;
  }
}

// The first call for a path answers true and records it, later calls answer false. A path below a
// reported one is a text of its own and is reported as well.
TEST(PathText, AnUnmappedPathIsReportedOncePerRun) {
  const std::string path = "Q:\\Reported\\Once\\" + std::to_string(::getpid());
  EXPECT_TRUE(first_unmapped_report(path));
  EXPECT_FALSE(first_unmapped_report(path));
  EXPECT_FALSE(first_unmapped_report(path));
  EXPECT_TRUE(first_unmapped_report(path + "\\Other"));
}

// How many lines of the log tail end in `text` (each line starts with its
// time stamp).
std::size_t lines_ending_in(const std::string& tail, const std::string& text) {
  std::size_t count = 0;
  std::size_t start = 0;
  // The bound includes the size itself, so what follows the last newline counts as a line even
  // when it is empty: "a\nb" has two lines, and so has "a\n". An empty `text` matches each line,
  // so a count with it gives the number of lines, and an empty tail gives one.
  while (start <= tail.size()) {
    std::size_t end = tail.find('\n', start);
    // For the last line `end` becomes the size and `start` then moves one past it, which ends the
    // loop.
    if (end == std::string::npos) end = tail.size();
    if (std::string_view(tail).substr(start, end - start).ends_with(text)) ++count;
    start = end + 1;
  }
  return count;
}

// Rescans meet the same install paths again and again; the log must name an
// unmapped one once, as mapping meets it, and not once per rescan.
TEST(PathText, MappingLogsAnUnmappedPathOncePerRun) {
  MachineFixture fx;
  std::filesystem::create_directories(fx.drive_c());
  auto m = fx.machine();
  // The log is taken before the first mapping call, because the closing count of two lines holds
  // only if nothing was logged earlier.
  auto& log = ridod::testing::fresh_log();
  // The start of this path differs from the one in the test above: within one process a path that
  // was already reported would not be logged again, and the count of one would fail.
  const std::string path = "Q:\\MappedOnce\\Run" + std::to_string(::getpid());
  const std::string other = path + "\\Other";
  // Matched together with the path at the end of a line, so the line for `other`, which runs on
  // after `path`, is never counted as one for `path`.
  const std::string line = "[discovery] path not mapped to this machine: ";
  EXPECT_EQ(normalize_install_path(*m, path), "");
  EXPECT_EQ(normalize_install_path(*m, path), "");
  EXPECT_EQ(normalize_install_path(*m, path + "\\"), "");  // the same path once cleaned
  EXPECT_EQ(lines_ending_in(log.tail(), line + path), 1u) << log.tail();
  EXPECT_EQ(normalize_install_path(*m, other), "");
  EXPECT_EQ(normalize_install_path(*m, other), "");
  EXPECT_EQ(lines_ending_in(log.tail(), line + other), 1u) << log.tail();
  // Nothing else was reported: the two lines are the log's only ones.
  EXPECT_EQ(lines_ending_in(log.tail(), ""), 2u) << log.tail();
}

// A byte order mark decides first. Without one, zero bytes speak for UTF-16 only if the length is
// even: the 10 bytes of "Steam" are decoded, while the 7 bytes of the "a\0b" row stay UTF-8 with
// their zeros kept. A byte that is not valid UTF-8 becomes U+FFFD. The lengths are passed to
// std::string because it would otherwise stop at the first zero.
TEST(TextFiles, DecodingFollowsTheMarksAndTheZeroBytes) {
  const std::string text = "Steam";
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\xFF\xFE", 2) + testing::utf16le("Steam"), "Steam"},
      {std::string("\xFE\xFF", 2) + std::string("\0S\0t", 4), "St"},
      {testing::utf16le("Steam"), "Steam"},                     // 10 bytes, no mark
      {"\xEF\xBB\xBFkey", "key"},                               // UTF-8 mark removed
      {"", ""},
      {std::string("a\0b\0c\0d", 7), std::string("a\0b\0c\0d", 7)},  // 7 bytes: UTF-8
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& [bytes, decoded] : cases) EXPECT_EQ(decode_text_file_bytes(bytes), decoded);
}

TEST(TextFiles, ReadsAreCappedAndNeverBlockOnAFifo) {
  MachineFixture fx;
  const auto small = fx.root() / "small.vdf";
  fx.write(small, "\"a\" \"b\"");
  EXPECT_EQ(read_text_file(small), "\"a\" \"b\"");
  const auto big = fx.root() / "big.acf";
  // One byte over the cap. The file is refused whole, not cut to the cap, so a caller never parses
  // half a file.
  fx.write(big, std::string(discovery_text_file_cap + 1, 'x'));
  EXPECT_FALSE(read_text_file(big).has_value());
  // The content is exactly 7 bytes long, so a cap of 7 still reads it and a cap of 6 gives no
  // value: the cap is inclusive.
  EXPECT_EQ(read_file_bytes_capped(small, 7), "\"a\" \"b\"");
  EXPECT_FALSE(read_file_bytes_capped(small, 6).has_value());

  // Opening a FIFO for reading waits for as long as no writer opens it, so the read is made under
  // a deadline. It has to come back, and without a value.
  ridod::testing::PlantedFifo fifo(fx.root() / "planted.url");
  const auto read = fifo.call_before_deadline("read_text_file", [&] { return read_text_file(fifo.path()); });
  EXPECT_FALSE(read.has_value());

  // A link is refused where the caller refuses links, followed elsewhere.
  std::filesystem::create_symlink(small, fx.root() / "link.vdf");
  EXPECT_TRUE(read_text_file(fx.root() / "link.vdf").has_value());
  EXPECT_FALSE(read_text_file(fx.root() / "link.vdf", LinkPolicy::refuse).has_value());
}

TEST(WinePaths, DriveLettersMapThroughTheDriveTableIgnoringLetterCase) {
  MachineFixture fx;
  std::filesystem::create_directories(fx.drive_c() / "Program Files (x86)" / "Steam");
  std::filesystem::create_directories(fx.drive_d() / "Games");
  std::filesystem::create_directories(fx.prefix() / "dosdevices");
  // One drive link is relative and resolves from dosdevices to the prefix's drive_c, the other is
  // the path drive_d() gives. Both kinds have to lead to their folder.
  std::filesystem::create_directory_symlink("../drive_c", fx.prefix() / "dosdevices" / "c:");
  std::filesystem::create_directory_symlink(fx.drive_d(), fx.prefix() / "dosdevices" / "d:");
  auto m = fx.machine();
  ASSERT_TRUE(m->wine_prefix.has_value());
  // The expected paths are canonical because mapping an existing folder yields the spelling on
  // disk with links resolved: "c:/program files (x86)/steam/" ends in "Program Files (x86)/Steam".
  const auto steam = std::filesystem::canonical(fx.drive_c() / "Program Files (x86)" / "Steam").string();
  EXPECT_EQ(normalize_install_path(*m, "c:/program files (x86)/steam/"), steam);
  EXPECT_EQ(normalize_install_path(*m, "C:\\PROGRAM FILES (X86)\\Steam"), steam);
  EXPECT_EQ(normalize_install_path(*m, "D:\\games"), std::filesystem::canonical(fx.drive_d() / "Games").string());
  // A folder that does not exist keeps the mapped, cleaned path.
  EXPECT_EQ(normalize_install_path(*m, "D:\\Games\\Gone\\"),
            (std::filesystem::canonical(fx.drive_d() / "Games") / "Gone").string());
  // Unknown drives, UNC paths and relative texts map to nothing.
  EXPECT_EQ(normalize_install_path(*m, "Q:\\x"), "");
  EXPECT_EQ(normalize_install_path(*m, "\\\\server\\share"), "");
  EXPECT_EQ(normalize_install_path(*m, "games\\x"), "");
  // Three backslashes are cleaned to an empty text, which names no folder.
  EXPECT_EQ(normalize_install_path(*m, "\\\\\\"), "");
  // Native paths pass through.
  EXPECT_EQ(normalize_install_path(*m, fx.root().string() + "/"), std::filesystem::canonical(fx.root()).string());
}

TEST(Folders, NearestFolderMarkersAndClimbing) {
  MachineFixture fx;
  const auto game = fx.root() / "Lost Ark";
  std::filesystem::create_directories(game / "EFGame");
  std::filesystem::create_directories(game / "a" / "b" / "c" / "d" / "e");
  const std::vector<std::string> markers{"EFGame"};
  auto m = fx.machine();
  const auto canonical = std::filesystem::canonical(game).string();
  // The marker lies in the game folder only. From "c" that is three steps up and is found; from
  // "e" it is five steps up, beyond the reach of the climb, and the folder started from comes back
  // instead.
  EXPECT_EQ(climb_to_marker_root(*m, (game / "a" / "b" / "c").string(), markers), canonical);
  EXPECT_EQ(climb_to_marker_root(*m, (game / "a" / "b" / "c" / "d" / "e").string(), markers),
            std::filesystem::canonical(game / "a" / "b" / "c" / "d" / "e").string());
  // An empty marker list asks for nothing and so is met by any folder; otherwise one marker that
  // exists is enough.
  EXPECT_TRUE(any_root_marker_exists(game, {}));
  EXPECT_TRUE(any_root_marker_exists(game, {"nope", "EFGame"}));
  EXPECT_FALSE(any_root_marker_exists(game, {"nope"}));
  // Neither "x.exe" nor "gone" exists, so the search moves up twice and stops at "a".
  EXPECT_EQ(nearest_existing_folder(*m, (game / "a" / "gone" / "x.exe").string()),
            std::filesystem::canonical(game / "a").string());
  EXPECT_FALSE(nearest_existing_folder(*m, "").has_value());
}

// A rule folds its names once and a shortcut's name is folded once when it
// is gathered; the folded forms match exactly where the names do.
TEST(Matchers, FoldedNamesMatchWhereTheNamesDo) {
  struct Case {
    std::vector<std::string> names;
    bool compact;
    std::string_view shortcut;
    bool matches;
  };
  // Names are compared whole, not by their beginnings. The plain form ignores letter case and
  // outer blanks, the ideographic space U+3000 included; the compact form also drops inner spaces
  // and marks, so "Lost_Ark." becomes "lostark" and equals "Lost Ark". An empty shortcut name
  // matches nothing.
  const Case cases[] = {
      {{"LOSTARK"}, false, "Lost Ark", false},
      {{"LOSTARK"}, true, "Lost Ark", true},
      {{"LOSTARK"}, true, " lost-ark ", true},
      {{"Lost Ark"}, false, "  LOST ARK\t", true},
      {{"Lost Ark"}, false, "Lost_Ark", false},
      {{"Lost Ark"}, true, "Lost_Ark.", true},
      {{"命运方舟"}, false, "\u3000命运方舟 ", true},
      {{"Ärger Spiel"}, false, "ÄRGER SPIEL", true},
      {{"Ärger Spiel"}, true, "ärgerspiel", true},
      {{"Throne", "Throne and Liberty"}, false, "throne and liberty", true},
      {{"Throne and Liberty"}, true, "Throne of Liberty", false},
      {{}, true, "", false},
      {{"x"}, true, "", false},
  };
  for (const auto& c : cases) {
    content_rules::FinderRule rule;
    rule.names = c.names;
    rule.compact_match = c.compact;
    // Built once the names and the compact flag are set, since the folding happens here.
    const ShortcutNameRule folded_rule(rule);
    EXPECT_EQ(folded_rule.matches(fold_name(c.shortcut)), c.matches) << c.shortcut;
    // The one-call form has to agree with the folded one on the same row, or a shortcut would
    // match in one place and not in another.
    EXPECT_EQ(shortcut_name_matches_rule(c.shortcut, rule), c.matches) << c.shortcut;
  }
  const auto folded = fold_name(" Lost-Ark ");
  EXPECT_EQ(folded.lowered, "lost-ark");
  EXPECT_EQ(folded.compact, "lostark");
}

TEST(Matchers, ShortcutNamesLinksAndLaunchers) {
  content_rules::FinderRule rule;
  rule.names = {"LOSTARK"};
  EXPECT_FALSE(shortcut_name_matches_rule("Lost Ark", rule));
  rule.compact_match = true;
  EXPECT_TRUE(shortcut_name_matches_rule("Lost Ark", rule));
  EXPECT_TRUE(shortcut_name_matches_rule(" lost-ark ", rule));
  rule.names = {"命运方舟"};
  EXPECT_TRUE(shortcut_name_matches_rule("\u3000命运方舟 ", rule));
  rule.names.clear();
  EXPECT_FALSE(shortcut_name_matches_rule("", rule));

  // Scheme and host ignore letter case and outer blanks are trimmed. The id ends at the next
  // slash, so "0.2001086/?x=1" gives "0.2001086"; an empty id gives no value.
  EXPECT_EQ(vkplay_product_id_from_link("  VKPlay://Play/0.3000012 "), "0.3000012");
  EXPECT_EQ(vkplay_product_id_from_link("vkplay://play/0.2001086/?x=1"), "0.2001086");
  EXPECT_FALSE(vkplay_product_id_from_link("vkplay://play/").has_value());
  EXPECT_FALSE(vkplay_product_id_from_link("steam://rungameid/1").has_value());

  // The root is two levels above the launcher: the file name and the folder that holds it are both
  // taken off.
  EXPECT_EQ(purple_root_from_launcher_path("C:\\Program Files (x86)\\NC\\PurpleLauncher\\PurpleLauncher.exe"),
            "C:\\Program Files (x86)\\NC");
  EXPECT_FALSE(purple_root_from_launcher_path("PurpleLauncher.exe").has_value());
  EXPECT_FALSE(purple_root_from_launcher_path("C:\\NC\\Other.exe").has_value());

  EXPECT_TRUE(file_name_in_list("C:\\NC\\PurpleLauncher.EXE", {"PurpleLauncher.exe"}));
  EXPECT_FALSE(file_name_in_list("C:\\NC\\x.exe", {"PurpleLauncher.exe"}));

  // The first matching key wins, whatever its letter case, and blanks, quotes and the carriage
  // return are stripped from the value.
  EXPECT_EQ(read_games_install_path("[Main]\r\n gamesinstallpath = \"D:\\VK Games\" \r\nGamesInstallPath=E:\\x\n"),
            "D:\\VK Games");
  EXPECT_FALSE(read_games_install_path("[Main]\nOther=1\n").has_value());
  // A key without a value gives an empty text, while a missing key gives none; no section header
  // is needed.
  EXPECT_EQ(read_games_install_path("GamesInstallPath="), "");
}

}  // namespace
}  // namespace ridod::discovery
