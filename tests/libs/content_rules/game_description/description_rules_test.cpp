// The stand-alone checks: download artifacts, log sources with exit-code
// rules, log file names, and the text rules of descriptions.
#include <gtest/gtest.h>

#include <functional>

#include "content_rules/game_description/description_rules.hpp"

namespace ridod::content_rules {
namespace {

// Gives an artifact that passes each rule, so that a case can spoil one field and be sure which
// rule answers. The digest is 64 lower-case hex digits, and neither the archive digest nor the
// repackage note is set, since those two are required together.
DownloadArtifact sound_artifact() {
  DownloadArtifact a;
  a.artifactId = "mod-pack";
  a.version = "1.0";
  a.purpose = ArtifactPurpose::mod;
  a.format = "zip";
  a.url = "https://download.ridod.example/mods/pack.zip";
  a.size = 10;
  a.sha256 = std::string(64, 'e');
  a.upstreamLicense = UpstreamLicense{"author", "https://example.org/licence", "MIT", {}, std::nullopt};
  return a;
}

// The check returns the name of the first rule that fails, or nothing for a sound artifact, so the
// order of the rules is part of what is tested. The last row breaks both url and size and must be
// told about url.
TEST(DownloadArtifactCheck, FirstFailingRuleIsNamed) {
  using Change = std::function<void(DownloadArtifact&)>;
  // Limits are tested from both sides. A size of 9007199254740991, which is 2^53 - 1, passes and
  // one more fails; a host label of 63 characters passes and 64 fails. The scheme, hosts, format
  // and digest must be in lower case. Evidence for a bundled component may be free text, but its
  // version may not be empty.
  const std::vector<std::tuple<std::string, Change, std::optional<std::string>>> cases = {
      {"sound", [](DownloadArtifact&) {}, std::nullopt},
      {"id spaces", [](DownloadArtifact& a) { a.artifactId = "   "; }, "artifacts.identity"},
      {"version tab", [](DownloadArtifact& a) { a.version = "1\t0"; }, "artifacts.identity"},
      {"resource 7z", [](DownloadArtifact& a) { a.purpose = ArtifactPurpose::resource; a.format = "7z"; }, std::nullopt},
      {"mod ZIP", [](DownloadArtifact& a) { a.format = "ZIP"; }, "artifacts.format"},
      {"mod blank zip", [](DownloadArtifact& a) { a.format = " zip"; }, "artifacts.format"},
      {"upper scheme", [](DownloadArtifact& a) { a.url = "HTTPS://download.ridod.example/a.zip"; }, "artifacts.url"},
      {"http", [](DownloadArtifact& a) { a.url = "http://download.ridod.example/a.zip"; }, "artifacts.url"},
      {"user", [](DownloadArtifact& a) { a.url = "https://me@download.ridod.example/a.zip"; }, "artifacts.url"},
      {"user and password", [](DownloadArtifact& a) { a.url = "https://me:pw@download.ridod.example/a.zip"; }, "artifacts.url"},
      {"space", [](DownloadArtifact& a) { a.url = "https://download.ridod.example/a b.zip"; }, "artifacts.url"},
      {"no-break space", [](DownloadArtifact& a) { a.url = "https://download.ridod.example/a\u00a0b.zip"; }, "artifacts.url"},
      {"backslash", [](DownloadArtifact& a) { a.url = "https://download.ridod.example\\a.zip"; }, "artifacts.url"},
      {"fragment", [](DownloadArtifact& a) { a.url = "https://download.ridod.example/a.zip#"; }, "artifacts.url"},
      {"empty authority", [](DownloadArtifact& a) { a.url = "https:///a.zip"; }, "artifacts.url"},
      {"port and query", [](DownloadArtifact& a) { a.url = "https://download.ridod.example:8443/a.zip?x=1"; }, std::nullopt},
      {"host without dot", [](DownloadArtifact& a) { a.redirectHosts = {"localhost"}; }, "artifacts.redirectHosts"},
      {"host upper", [](DownloadArtifact& a) { a.redirectHosts = {"CDN.example.org"}; }, "artifacts.redirectHosts"},
      {"host ipv4", [](DownloadArtifact& a) { a.redirectHosts = {"10.0.0.1"}; }, "artifacts.redirectHosts"},
      {"host trailing dot", [](DownloadArtifact& a) { a.redirectHosts = {"cdn.example.org."}; }, "artifacts.redirectHosts"},
      {"host long label", [](DownloadArtifact& a) { a.redirectHosts = {std::string(64, 'a') + ".org"}; }, "artifacts.redirectHosts"},
      {"host label 63", [](DownloadArtifact& a) { a.redirectHosts = {std::string(63, 'a') + ".org"}; }, std::nullopt},
      {"host dash", [](DownloadArtifact& a) { a.redirectHosts = {"-cdn.example.org"}; }, "artifacts.redirectHosts"},
      {"host twice", [](DownloadArtifact& a) { a.redirectHosts = {"cdn.example.org", "cdn.example.org"}; }, "artifacts.redirectHosts"},
      {"host punycode", [](DownloadArtifact& a) { a.redirectHosts = {"xn--bcher-kva.example"}; }, std::nullopt},
      {"size 0", [](DownloadArtifact& a) { a.size = 0; }, "artifacts.size"},
      {"size above safe", [](DownloadArtifact& a) { a.size = 9007199254740992ULL; }, "artifacts.size"},
      {"size at safe", [](DownloadArtifact& a) { a.size = 9007199254740991ULL; }, std::nullopt},
      {"digest upper", [](DownloadArtifact& a) { a.sha256 = std::string(64, 'E'); }, "artifacts.sha256"},
      {"digest 63", [](DownloadArtifact& a) { a.sha256 = std::string(63, 'e'); }, "artifacts.sha256"},
      {"licence source blank", [](DownloadArtifact& a) { a.upstreamLicense.source = ""; }, "artifacts.upstreamLicense"},
      {"component version empty",
       [](DownloadArtifact& a) { a.upstreamLicense.bundledComponents = {{"zlib", "", "https://zlib.net", "zlib"}}; },
       "artifacts.upstreamLicense.bundledComponents"},
      {"component evidence any text",
       [](DownloadArtifact& a) { a.upstreamLicense.bundledComponents = {{"zlib", "1", "see the readme", "zlib"}}; },
       std::nullopt},
      {"archive digest alone", [](DownloadArtifact& a) { a.sourceArchiveSha256 = std::string(64, 'a'); }, "artifacts.sourceArchiveSha256"},
      {"repackage alone", [](DownloadArtifact& a) { a.upstreamLicense.repackage = "re-zipped"; }, "artifacts.sourceArchiveSha256"},
      {"both on 7z resource",
       [](DownloadArtifact& a) {
         // A 7z resource is accepted without these two fields, as an earlier row shows. Setting
         // both satisfies the rule that they go together, so what is refused here is having them
         // on a 7z resource.
         a.purpose = ArtifactPurpose::resource;
         a.format = "7z";
         a.sourceArchiveSha256 = std::string(64, 'a');
         a.upstreamLicense.repackage = "re-packed";
       },
       "artifacts.sourceArchiveSha256"},
      {"both sound",
       [](DownloadArtifact& a) {
         // On the zip mod the two fields are accepted once both are given; either one alone is
         // refused in the rows above.
         a.sourceArchiveSha256 = std::string(64, 'a');
         a.upstreamLicense.repackage = "re-zipped";
       },
       std::nullopt},
      {"url before size", [](DownloadArtifact& a) { a.url = "ftp://x"; a.size = 0; }, "artifacts.url"},
  };
  for (const auto& [name, change, expected] : cases) {
    SCOPED_TRACE(name);
    // Each case starts from a new artifact, so changes do not add up.
    DownloadArtifact artifact = sound_artifact();
    change(artifact);
    const auto found = find_invalid_download_artifact_field(artifact);
    if (expected) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, *expected);
    } else {
      // The streamed value is only evaluated when the expectation fails, and then the optional
      // does hold a name, so the dereference is valid.
      EXPECT_FALSE(found.has_value()) << *found;
    }
  }
}

// The defaults describe the smallest source: one file, no subfolders, read from the tail. Tests
// name only what differs from that.
LogSource source(std::string id, LogRoot root, std::string directory, std::vector<std::string> names,
                 std::uint8_t files = 1, std::uint8_t depth = 0, ReadMode mode = ReadMode::tail,
                 std::uint32_t bytes = 4096) {
  // The record takes bytes before depth and mode, while the parameters above have bytes last. Both
  // orders convert without complaint if the numbers are swapped, so keep them apart when adding a
  // parameter.
  return LogSource{std::move(id), root, std::move(directory), std::move(names), files, bytes, depth, mode};
}

// The texts only need to pass the text rules. There is no log match and there are no frame
// offsets, so the rule stands on its own without any source.
ExitRule rule(std::int64_t code, std::string id) { return ExitRule{code, std::move(id), "崩溃", "重启", std::nullopt, {}}; }

// Log sources are accepted by game: a source has to fit what is allowed for that game key in root,
// directory, names, limits and read mode. Most rows move a single property away from an accepted
// source.
TEST(VersionLogs, TemplatesAndLimits) {
  struct Case {
    std::string name;
    std::string game;
    std::vector<LogSource> sources;
    bool passes;
  };
  // The defaults sit exactly on the limits for these logs: 12 files, depth 2 and 65536 bytes pass,
  // while 13, 3 and 65537 are each refused below.
  const auto pbz_logs = [](std::string directory, std::vector<std::string> names, std::uint8_t files = 12,
                           std::uint8_t depth = 2, ReadMode mode = ReadMode::tail, std::uint32_t bytes = 65536) {
    return source("logs", LogRoot::localAppData, std::move(directory), std::move(names), files, depth, mode, bytes);
  };
  // Trailing slashes are dropped before the directory is compared, one or two alike, but a
  // backslash is not. The name pattern is compared with its case, so *.LOG is refused here even
  // though matching a real file name ignores case. The stalls source shows that the read mode
  // counts: tail is refused and append accepted. Source ids must differ within a version, even
  // when the sources themselves do.
  const std::vector<Case> cases = {
      {"pbz logs with slash", "pbz", {pbz_logs("VevidovORO/Saved/Logs/", {"*.log"})}, true},
      {"pbz logs two slashes", "pbz", {pbz_logs("VevidovORO/Saved/Logs//", {"*.log"})}, true},
      {"pbz logs backslash", "pbz", {pbz_logs("VevidovORO/Saved/Logs\\", {"*.log"})}, false},
      {"pbz logs append", "pbz", {pbz_logs("VevidovORO/Saved/Logs", {"*.log"}, 12, 2, ReadMode::append)}, false},
      {"pbz logs txt", "pbz", {pbz_logs("VevidovORO/Saved/Logs", {"*.txt"})}, false},
      {"pbz logs twice", "pbz", {pbz_logs("VevidovORO/Saved/PBZCrashes", {"*.log", "*.log"})}, false},
      {"pbz logs case", "pbz", {pbz_logs("VevidovORO/Saved/Logs", {"*.LOG"})}, false},
      {"pbz bytes 65537", "pbz", {pbz_logs("VevidovORO/Saved/Logs", {"*.log"}, 12, 2, ReadMode::tail, 65537)}, false},
      {"pbz files 13", "pbz", {pbz_logs("VevidovORO/Saved/Logs", {"*.log"}, 13)}, false},
      {"pbz depth 3", "pbz", {pbz_logs("VevidovORO/Saved/Logs", {"*.log"}, 12, 3)}, false},
      {"pbz four names", "pbz", {pbz_logs("VevidovORO/Saved/Krash", {"*.log", "*.txt", "*.xml", "*.log"})}, false},
      {"gta6 crashes two files", "gta6", {source("c", LogRoot::dataRoot, "7952987A", {"crashes.log"}, 2, 0, ReadMode::append)}, false},
      {"gta6 stalls default mode", "gta6", {source("s", LogRoot::dataRoot, "", {"stalls.log"})}, false},
      {"gta6 stalls append", "gta6", {source("s", LogRoot::dataRoot, "", {"stalls.log"}, 1, 0, ReadMode::append)}, true},
      {"gta6 vantle Logs", "gta6", {source("p", LogRoot::vantleRoot, "Logs", {"play.log"})}, false},
      {"gta6 launch depth 1", "gta6", {source("l", LogRoot::launchLog, "", {"gta6-launch-*.log"}, 1, 1)}, false},
      {"other game", "aion2", {source("l", LogRoot::launchLog, "", {"gta6-launch-*.log"})}, false},
      {"bad source id", "gta6", {source("-l", LogRoot::launchLog, "", {"gta6-launch-*.log"})}, false},
      {"repeated source id", "gta6",
       {source("l", LogRoot::launchLog, "", {"gta6-launch-*.log"}), source("l", LogRoot::vantleRoot, "logs", {"play.log"})},
       false},
      {"nine sources", "gta6", std::vector<LogSource>(9, source("l", LogRoot::launchLog, "", {"gta6-launch-*.log"})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No exit rules are passed, so the result depends on the sources alone.
    EXPECT_EQ(check_version_logs(c.game, c.sources, {}), c.passes);
  }
}

TEST(VersionLogs, ExitRules) {
  // The one declared source has the id crash, which the log matches below refer to.
  const std::vector<LogSource> sources = {source("crash", LogRoot::dataRoot, "7952987A", {"crashes.log"}, 1, 0, ReadMode::append)};
  // Exit rules need no log sources, and they are accepted for a game other than the two in the
  // source table.
  EXPECT_TRUE(check_version_logs("aion2", {}, std::vector<ExitRule>{rule(1, "a")}));
  std::vector<ExitRule> many;
  // Sixty-four rules are the most allowed. The ids d0 to d63 are all different, because a repeated
  // id would be refused for another reason; the added d65 is new as well, so only the count can
  // fail.
  for (int i = 0; i < 64; ++i) many.push_back(rule(i, "d" + std::to_string(i)));
  EXPECT_TRUE(check_version_logs("gta6", {}, many));
  many.push_back(rule(65, "d65"));
  EXPECT_FALSE(check_version_logs("gta6", {}, many));

  struct Case {
    std::string name;
    std::function<void(ExitRule&)> change;
    bool passes;
  };
  // Codes may run from -2147483648 to 4294967295, which covers a 32-bit exit code read either as
  // signed or as unsigned. A log match must name a declared source. An offset is a lower-case 0x
  // followed by 1 to 16 hex digits of either case, so the bare prefix and 17 digits both fail.
  const std::vector<Case> cases = {
      {"max unsigned", [](ExitRule& r) { r.code = 4294967295LL; }, true},
      {"min signed", [](ExitRule& r) { r.code = -2147483648LL; }, true},
      {"above unsigned", [](ExitRule& r) { r.code = 4294967296LL; }, false},
      {"below signed", [](ExitRule& r) { r.code = -2147483649LL; }, false},
      {"bad zh", [](ExitRule& r) { r.zh = "\n"; }, false},
      {"long action", [](ExitRule& r) { r.action = std::string(129, 'a'); }, false},
      {"match known", [](ExitRule& r) { r.matchLog = MatchLog{"crash", "EXCEPTION", "boot"}; }, true},
      {"match unknown source", [](ExitRule& r) { r.matchLog = MatchLog{"other", "EXCEPTION", std::nullopt}; }, false},
      {"match bad stage", [](ExitRule& r) { r.matchLog = MatchLog{"crash", "EXCEPTION", "a b"}; }, false},
      {"match blank fragment", [](ExitRule& r) { r.matchLog = MatchLog{"crash", " ", std::nullopt}; }, false},
      {"offsets mixed case", [](ExitRule& r) { r.firstFrameOffsets = {"0xAbC0", "0x0"}; }, true},
      {"offset bare", [](ExitRule& r) { r.firstFrameOffsets = {"0x"}; }, false},
      {"offset capital X", [](ExitRule& r) { r.firstFrameOffsets = {"0X10"}; }, false},
      {"offset no prefix", [](ExitRule& r) { r.firstFrameOffsets = {"10"}; }, false},
      {"offset 16 digits", [](ExitRule& r) { r.firstFrameOffsets = {"0x" + std::string(16, 'f')}; }, true},
      {"offset 17 digits", [](ExitRule& r) { r.firstFrameOffsets = {"0x" + std::string(17, 'f')}; }, false},
      {"17 offsets", [](ExitRule& r) { r.firstFrameOffsets = std::vector<std::string>(17, "0x1"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExitRule r = rule(5, "diag");
    c.change(r);
    EXPECT_EQ(check_version_logs("gta6", sources, std::vector<ExitRule>{r}), c.passes);
  }
  // Two rules may share a code as long as their ids differ, while a shared id is refused even with
  // different codes.
  EXPECT_TRUE(check_version_logs("gta6", sources, std::vector<ExitRule>{rule(1, "a"), rule(1, "b")}));
  EXPECT_FALSE(check_version_logs("gta6", sources, std::vector<ExitRule>{rule(1, "a"), rule(2, "a")}));
}

// A name must match a pattern as a whole, without regard to case, and a star stands for any run of
// characters, including none.
TEST(VersionLogs, FileNamesMatch) {
  const LogSource launch = source("l", LogRoot::launchLog, "", {"gta6-launch-*.log"});
  EXPECT_TRUE(launch.matches_file_name("GTA6-Launch-20260101-120000.log"));
  // The star matches nothing here, between the last dash and the dot. The next name fails because
  // that dash, which is part of the fixed text, is missing.
  EXPECT_TRUE(launch.matches_file_name("gta6-launch-.log"));
  EXPECT_FALSE(launch.matches_file_name("gta6-launch.log"));
  const LogSource logs = source("l", LogRoot::localAppData, "", {"*.log"});
  EXPECT_TRUE(logs.matches_file_name("Game.LOG"));
  EXPECT_FALSE(logs.matches_file_name("Game.txt"));
  const LogSource exact = source("u", LogRoot::gameRoot, "", {"UE4SS.log"});
  EXPECT_TRUE(exact.matches_file_name("ue4ss.log"));
  EXPECT_FALSE(exact.matches_file_name("xue4ss.log"));
  // A star alone accepts the empty name, and so does the empty pattern, which accepts nothing
  // else. A source with an empty list of patterns matches no file at all.
  EXPECT_TRUE(source("a", LogRoot::gameRoot, "", {"*"}).matches_file_name(""));
  EXPECT_TRUE(source("a", LogRoot::gameRoot, "", {""}).matches_file_name(""));
  EXPECT_FALSE(source("a", LogRoot::gameRoot, "", {""}).matches_file_name("a"));
  EXPECT_FALSE(source("a", LogRoot::gameRoot, "", {}).matches_file_name("a"));
  // All trailing slashes are removed, not just one, so logs// and logs name the same directory.
  EXPECT_EQ(log_source_directory(source("a", LogRoot::gameRoot, "logs//", {})), "logs");
  EXPECT_EQ(log_source_directory(source("a", LogRoot::gameRoot, "", {})), "");
}

TEST(DescriptionTextRules, Table) {
  // A tool version is three numbers with an optional lower-case v in front, then an optional part
  // after a dash and one after a plus, neither of which may be empty if its sign is there.
  EXPECT_TRUE(is_tool_version("v0.2.0"));
  EXPECT_TRUE(is_tool_version("0.2.0-beta.1"));
  EXPECT_TRUE(is_tool_version("v1.2.3-beta.1+7"));
  // The first dash opens the pre-release part and the plus ends it, giving a-b and x-y.z. Later
  // dashes belong to the parts themselves.
  EXPECT_TRUE(is_tool_version("1.2.3-a-b+x-y.z"));
  EXPECT_FALSE(is_tool_version("0.2"));
  EXPECT_FALSE(is_tool_version("0.2.0+"));
  EXPECT_FALSE(is_tool_version("0.2.0-"));
  EXPECT_FALSE(is_tool_version("V1.0.0"));
  // Each number may go up to 2^53 - 1, the largest integer that a double holds without gaps; one
  // more is refused.
  EXPECT_TRUE(is_version_triple("9007199254740991.0.0"));
  EXPECT_FALSE(is_version_triple("9007199254740992.0.0"));
  EXPECT_FALSE(is_version_triple("1..0"));
  EXPECT_FALSE(is_version_triple("+1.0.0"));
  EXPECT_TRUE(is_game_key("lostArk"));
  EXPECT_TRUE(is_game_key("lost-ark"));
  EXPECT_FALSE(is_game_key("Lost"));
  EXPECT_FALSE(is_game_key(""));
  // This general URL rule takes the scheme in either case, unlike the artifact check above, which
  // refuses an upper-case one. They are not interchangeable.
  EXPECT_TRUE(is_secure_url("HTTPS://a.example/x"));
  EXPECT_FALSE(is_secure_url("https://a.example/x#y"));
  EXPECT_FALSE(is_secure_url("https://u@a.example/x"));
  // The extension is matched without regard to case, but there must be a name before it and no
  // directory part.
  EXPECT_TRUE(is_exe_file_name("game.EXE"));
  EXPECT_FALSE(is_exe_file_name(".exe"));
  EXPECT_FALSE(is_exe_file_name("bin/game.exe"));
  // The general text rule has no limit at 1000 characters, while text for display is refused at
  // 129.
  EXPECT_TRUE(is_clean_text(std::string(1000, 'a')));
  EXPECT_FALSE(is_clean_display_text(std::string(129, 'a')));
  // U+0085 is a control character outside ASCII, stored as two bytes in UTF-8, so the check has to
  // look beyond the ASCII control range to find it.
  EXPECT_FALSE(is_clean_text("a\u0085b"));
  // An underscore may appear within a segment but not begin it.
  EXPECT_TRUE(is_xml_key_segment("Root_1-x"));
  EXPECT_FALSE(is_xml_key_segment("_root"));
}

}  // namespace
}  // namespace ridod::content_rules
