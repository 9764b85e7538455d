/*
 * Checks Steam discovery from the text scanner up to finding artwork. Two builders produce library
 * and manifest text that is fed to the scanner directly or, for libraries, written into a
 * temporary machine's Steam folders. The later tests lay out files in a fixture before calling its
 * machine(), then compare the discovered paths. Order is part of most expectations: roots, library
 * folders and art candidates are ranked, and one folder reached by several routes must be listed
 * once.
 */
#include "discovery/steam_library.hpp"

#include <gtest/gtest.h>

#include "discovery_fixture.hpp"

namespace ridod::discovery {
namespace {

using testing::MachineFixture;

// A library folder file as the current Steam client writes it.
std::string current_library_file(const std::vector<std::string>& paths) {
  std::string out = "\"libraryfolders\"\n{\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Backslashes are doubled because the quoted form uses them as escapes: D:\SteamLibrary is
    // written as D:\\SteamLibrary and must read back with one.
    std::string escaped;
    for (char c : paths[i]) {
      if (c == '\\') escaped += "\\\\"; else escaped.push_back(c);
    }
    // The apps block holds numeric keys with numeric values, just like the numbered library
    // entries around it, so a reader that took every numbered value would return app sizes as
    // folders.
    out += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + escaped +
           "\"\n\t\t\"label\"\t\t\"\"\n\t\t\"contentid\"\t\t\"7406823710385425412\"\n\t\t\"totalsize\"\t\t\"0\"\n"
           "\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"482838498\"\n\t\t\t\"1599340\"\t\t\"77215310123\"\n\t\t}\n\t}\n";
  }
  return out + "}\n";
}

// The installdir text is inserted unescaped, so a caller must pass a name without quotes or
// backslashes. The nested depot block gives "size" a place two levels below the top one.
std::string app_manifest(std::string_view app_id, std::string_view installdir) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::string(app_id) +
         "\"\n\t\"Universe\"\t\t\"1\"\n\t\"name\"\t\t\"Game\"\n\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"" +
         std::string(installdir) +
         "\"\n\t\"buildid\"\t\t\"14926582\"\n\t\"InstalledDepots\"\n\t{\n\t\t\"1599341\"\n\t\t{\n\t\t\t\"manifest\"\t\t"
         "\"4265711938484186431\"\n\t\t\t\"size\"\t\t\"77215310123\"\n\t\t}\n\t}\n}\n";
}

TEST(VdfScanner, QuotedStringsAndPairs) {
  struct Case {
    std::string text;
    std::optional<std::string> string;
  };
  // Escapes are decoded and leading blanks skipped. A string with no closing quote, one that stops
  // right after a backslash, and unquoted text all give no value.
  const Case strings[] = {
      {R"(  "a\"b")", "a\"b"}, {R"("a\\b")", "a\\b"}, {R"("a\tb")", "a\tb"}, {R"("a\nb")", "a\nb"},
      {R"("open)", std::nullopt}, {"\"ends\\", std::nullopt}, {"bare", std::nullopt},
  };
  for (const auto& c : strings) {
    auto read = read_vdf_quoted_string(c.text);
    EXPECT_EQ(read ? std::optional<std::string>(read->first) : std::nullopt, c.string) << c.text;
  }
  // "outer" is followed by a brace, not a string, so it is no pair; the scan must go on into the
  // block and accept blanks and newlines between k and v.
  auto pair = next_vdf_pair("\"outer\" { \"k\"   \n\n \"v\" }");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(std::get<0>(*pair), "k");
  EXPECT_EQ(std::get<1>(*pair), "v");
  // The value breaks off inside an escape, so the complete key alone must not yield a pair.
  EXPECT_FALSE(next_vdf_pair("\"k\" \"v\\").has_value());
  EXPECT_FALSE(next_vdf_pair("{ }").has_value());
}

TEST(VdfScanner, ManifestValuesAnyDepthAnyCase) {
  // The extra buildid sits after the closing brace, which makes the key occur twice at different
  // depths; both values are expected, in text order.
  const std::string manifest = app_manifest("1599340", "LOST ARK") + "\"buildid\" \"2\"";
  EXPECT_EQ(find_app_manifest_value(manifest, "INSTALLDIR"), std::vector<std::string>{"LOST ARK"});
  EXPECT_EQ(find_app_manifest_value(manifest, "buildid"), (std::vector<std::string>{"14926582", "2"}));
  // Keys match whole: "build" must not find "buildid".
  EXPECT_TRUE(find_app_manifest_value(manifest, "build").empty());
  EXPECT_EQ(find_app_manifest_value(manifest, "size"), std::vector<std::string>{"77215310123"});
}

TEST(VdfScanner, BothLibraryFileForms) {
  EXPECT_EQ(library_folder_values(current_library_file({"D:\\SteamLibrary", "E:\\Games"})),
            (std::vector<std::string>{"D:\\SteamLibrary", "E:\\Games"}));
  // In this form the numbered key holds the path itself. Key "3" is numbered too, but its value
  // 12345 is not a path, so the key alone cannot decide; F:/Steam shows that forward slashes
  // count.
  const std::string older =
      "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1561832478\"\n\t\"ContentStatsID\"\t\t\"-158337411\"\n"
      "\t\"1\"\t\t\"E:\\\\Games\"\n\t\"2\"\t\t\"F:/Steam\"\n\t\"3\"\t\t\"12345\"\n}\n";
  EXPECT_EQ(library_folder_values(older), (std::vector<std::string>{"E:\\Games", "F:/Steam"}));
}

TEST(SteamRoots, RegistryRootsThenNativeRootsOnceEach) {
  MachineFixture fx;
  std::filesystem::create_directories(fx.wine_steam() / "steamapps");
  std::filesystem::create_directories(fx.native_steam() / "steamapps");
  std::filesystem::create_directories(fx.home() / ".steam");
  // This link is a second route to the native installation, which must still appear once.
  std::filesystem::create_directory_symlink(fx.native_steam(), fx.home() / ".steam" / "root");
  // The padded, lower-case SteamPath must be trimmed and matched to the real folder regardless of
  // case, while the blank InstallPath must add no root.
  fx.write(fx.prefix() / "user.reg",
           "WINE REGISTRY Version 2\n\n[Software\\\\Valve\\\\Steam] 1\n\"SteamPath\"=\"  c:\\\\program files (x86)\\\\steam \"\n"
           "\"InstallPath\"=\"   \"\n");
  // Another spelling of the same Wine folder, so both registry files together give one root.
  fx.write(fx.prefix() / "system.reg",
           "WINE REGISTRY Version 2\n\n[Software\\\\Wow6432Node\\\\Valve\\\\Steam] 1\n"
           "\"InstallPath\"=\"C:\\\\PROGRAM FILES (X86)\\\\STEAM\"\n");
  auto m = fx.machine();
  const auto roots = find_steam_roots(*m);
  EXPECT_EQ(roots, (std::vector<std::string>{std::filesystem::canonical(fx.wine_steam()).string(),
                                             std::filesystem::canonical(fx.native_steam()).string()}));
}

TEST(SteamLibraries, FoldersFromBothFilesKeptWhenTheyHoldSteamapps) {
  MachineFixture fx;
  const auto root = fx.native_steam();
  const auto a = fx.root() / "A";
  const auto b = fx.root() / "B";
  const auto c = fx.root() / "C";
  std::filesystem::create_directories(root / "steamapps");
  std::filesystem::create_directories(a / "steamapps");
  std::filesystem::create_directories(b);
  std::filesystem::create_directories(c);
  // Here steamapps exists but is a regular file, so a mere existence check would wrongly keep C; B
  // has no steamapps at all.
  fx.write(c / "steamapps", "a file");
  fx.write(root / "steamapps" / "libraryfolders.vdf", current_library_file({root.string(), a.string(), b.string()}));
  // The trailing slash makes A a differently spelled duplicate of the entry in the other file.
  fx.write(root / "config" / "libraryfolders.vdf", current_library_file({c.string(), a.string() + "/"}));
  auto m = fx.machine();
  const auto folders = list_steam_library_folders(*m, {std::filesystem::canonical(root).string()});
  EXPECT_EQ(folders, (std::vector<std::string>{std::filesystem::canonical(root).string(),
                                               std::filesystem::canonical(a).string()}));
  // The filter edits the list in place and leaves the surviving path's spelling as given.
  std::vector<std::string> kept{a.string(), b.string(), c.string()};
  keep_steam_libraries_with_steamapps(kept);
  EXPECT_EQ(kept, std::vector<std::string>{a.string()});
}

TEST(SteamArt, LibraryCacheOrderAndInstallationOrder) {
  MachineFixture fx;
  const auto cache = fx.root() / "cache";
  std::filesystem::create_directories(cache);
  fx.write(cache / "10_header.jpg", "h");
  EXPECT_EQ(find_steam_librarycache_art(cache, "10", "header"), cache / "10_header.jpg");
  EXPECT_FALSE(find_steam_librarycache_art(cache, "10", "hero").has_value());
  // Neither leftover may serve as art, and the upper-case TMP shows that the extension check
  // ignores case.
  fx.write(cache / "10" / "x.bak", "b");
  fx.write(cache / "10" / "y.TMP", "t");
  EXPECT_FALSE(find_steam_librarycache_art(cache, "10", "hero").has_value());
  // From here each added file outranks those already present, and none is removed: any image in
  // the app's folder, then the named one there, then the flat file beside it.
  fx.write(cache / "10" / "hash.jpg", "any");
  EXPECT_EQ(find_steam_librarycache_art(cache, "10", "hero"), cache / "10" / "hash.jpg");
  fx.write(cache / "10" / "library_hero.jpg", "named");
  EXPECT_EQ(find_steam_librarycache_art(cache, "10", "hero"), cache / "10" / "library_hero.jpg");
  fx.write(cache / "10_library_hero.jpg", "flat");
  EXPECT_EQ(find_steam_librarycache_art(cache, "10", "hero"), cache / "10_library_hero.jpg");

  // Two installations: the first root wins.
  std::filesystem::create_directories(fx.wine_steam() / "appcache" / "librarycache");
  // The two files differ only in content, so the bytes read back tell which installation supplied
  // the art.
  fx.write(fx.wine_steam() / "appcache" / "librarycache" / "7_library_hero.jpg", "wine");
  fx.write(fx.native_steam() / "appcache" / "librarycache" / "7_library_hero.jpg", "native");
  fx.write(fx.prefix() / "user.reg",
           "WINE REGISTRY Version 2\n\n[Software\\\\Valve\\\\Steam] 1\n\"SteamPath\"=\"C:\\\\Program Files (x86)\\\\Steam\"\n");
  auto m = fx.machine();
  auto hero = find_steam_hero_art(*m, "7");
  ASSERT_TRUE(hero.has_value());
  EXPECT_EQ(ridod::testing::read_bytes(*hero), "wine");
  // Both caches hold only a flat hero image for this app, which must not be passed off as a
  // header.
  EXPECT_FALSE(find_steam_header_art(*m, "7").has_value());
}

TEST(SteamArt, NoInstallationGivesNothing) {
  MachineFixture fx;
  auto m = fx.machine();
  EXPECT_FALSE(find_steam_hero_art(*m, "7").has_value());
  EXPECT_FALSE(find_steam_header_art(*m, "7").has_value());
}

}  // namespace
}  // namespace ridod::discovery
