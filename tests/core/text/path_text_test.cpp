#include "core/text/path_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace ridod::text {
namespace {

struct TextCase {
  const char* input;
  const char* expected;
};

TEST(NormalizeInstallPathForGame, FoldsTrimsAndLowercases) {
  struct Case {
    const char* game;
    const char* input;
    const char* expected;
  } cases[] = {
      {"pbz", "C:/Games/PBZ/", "c:\\games\\pbz"},
      {"pbz", "C:\\Games\\PBZ\\\\\\", "c:\\games\\pbz"},
      {"lostark", "C:\\Games\\Lost Ark\\EFGame", "c:\\games\\lost ark"},
      {"lostark", "C:\\Games\\Lost Ark\\EFGame\\", "c:\\games\\lost ark"},
      {"lostark", "c:/games/lost ark/", "c:\\games\\lost ark"},
      // Only a whole last component named efgame is cut.
      {"lostark", "C:\\Games\\NotEFGame", "c:\\games\\notefgame"},
      {"lostark", "EFGame", "efgame"},
      {"gta6", "C:\\Games\\Lost Ark\\EFGame", "c:\\games\\lost ark\\efgame"},
      {"LostArk", "C:\\Games\\Lost Ark\\EFGame", "c:\\games\\lost ark\\efgame"},
      {"pbz", "\\\\\\", ""},
      {"pbz", "", ""},
      {"pbz", "D:\\ΟΔΟΣ", "d:\\οδος"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_install_path_for_game(c.game, c.input), c.expected) << c.game << " " << c.input;
  }
}

TEST(StripVerbatimPrefix, RemovesOnlyTheVerbatimForms) {
  const TextCase cases[] = {
      {"\\\\?\\C:\\Games\\", "C:\\Games\\"},
      {"//?/C:/Games", "C:\\Games"},
      {"\\\\?\\UNC\\Server\\Share", "\\\\Server\\Share"},
      {"\\\\?\\unc\\Server\\Share", "\\\\Server\\Share"},
      // A leading "unc\" is turned into "\\" even without the prefix.
      {"Unc\\Server", "\\\\Server"},
      {"C:\\Games", "C:\\Games"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_verbatim_prefix(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(strip_verbatim_prefix("C:\\a\xFF"), "C:\\a\xEF\xBF\xBD");
}

TEST(NormalizeWindowsPathText, Cases) {
  const TextCase cases[] = {
      {"\\\\?\\UNC\\Server\\Share\\Game\\", "\\\\server\\share\\game"},
      {"\\\\?\\unc\\Server\\Share", "\\\\server\\share"},
      {"//?/UNC/Server/Share", "\\\\server\\share"},
      {"\\\\?\\C:/Games/", "c:\\games"},
      {"UNC\\share\\x", "unc\\share\\x"},
      {"C:\\Games\\\\", "c:\\games"},
      {"\\\\\\\\", ""},
      {"", ""},
      // Exactly the 8 prefix characters: "\\" whose backslashes are then
      // trimmed.
      {"\\\\?\\UNC\\", ""},
      // Ill-formed bytes become U+FFFD before the prefix test.
      {"\\\\?\\UNC\\\x80", "\\\\\xEF\xBF\xBD"},
      {"C:\\ΟΔΟΣ", "c:\\οδος"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_windows_path_text(c.input), c.expected) << c.input;
  }
}

TEST(NormalizePathForCompare, Cases) {
  const TextCase cases[] = {
      {"UNC\\share\\x", "\\\\share\\x"},
      {"\\\\?\\UNC\\Server\\Share\\", "\\\\server\\share"},
      {"\\\\?\\C:", "c:"},
      {"\\\\?\\", "\\\\?"},
      {"\\\\?\\C:/Games/", "c:\\games"},
      // Fewer than 4 bytes left after the prefix: stop, even for "unc".
      {"\\\\?\\unc", "unc"},
      {"C:/Games/Lost Ark/", "c:\\games\\lost ark"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_path_for_compare(c.input), c.expected) << c.input;
  }
}

TEST(PathsEqual, NormalizedAndForGame) {
  EXPECT_TRUE(paths_equal_normalized("C:/Games/", "c:\\GAMES"));
  EXPECT_TRUE(paths_equal_normalized("\\\\?\\C:\\Games", "c:\\games\\"));
  EXPECT_TRUE(paths_equal_normalized("\\\\?\\UNC\\srv\\s", "\\\\SRV\\S"));
  EXPECT_FALSE(paths_equal_normalized("C:\\Games", "C:\\Games2"));

  EXPECT_TRUE(paths_equal_for_game("lostark", "C:\\Games\\Lost Ark\\EFGame", "c:/games/lost ark/"));
  EXPECT_TRUE(paths_equal_for_game("lostark", "\\\\?\\C:\\Games\\Lost Ark\\EFGame\\", "c:/games/lost ark"));
  for (const char* game : {"pbz", "gta6", "aion2", "LOSTARK", ""}) {
    EXPECT_FALSE(paths_equal_for_game(game, "C:\\Games\\Lost Ark\\EFGame", "c:/games/lost ark/")) << game;
  }
  EXPECT_TRUE(paths_equal_for_game("pbz", "C:\\Games\\PBZ", "c:/games/pbz/"));
}

TEST(RelativePathUnderRoot, Cases) {
  struct Case {
    const char* root;
    const char* path;
    std::optional<std::string> expected;  // components joined with "/"
  } cases[] = {
      {"C:\\Games", "c:\\GAMES\\Mods\\a.pak", "Mods/a.pak"},
      {"C:\\Games", "C:\\Games\\..\\x", std::nullopt},
      {"C:\\Games", "C:\\Games", ""},
      {"C:\\Games\\", "C:/Games", ""},
      {"C:\\Games", "C:\\Games\\", ""},
      {"C:\\Games", "C:\\Gamesx\\a", std::nullopt},
      {"C:\\Games", "D:\\Games\\a", std::nullopt},
      {"C:\\Games\\Sub", "C:\\Games", std::nullopt},
      // Inner "." components vanish, as in the system's own splitting.
      {"C:\\Games", "C:\\Games\\.\\a", "a"},
      {"C:\\Games", "C:\\Games\\a\\..\\b", std::nullopt},
      // A drive-relative path has no root separator.
      {"C:\\Games", "C:Games\\a", std::nullopt},
      {"C:", "C:a\\b", "a/b"},
      // Verbatim forms are stripped first.
      {"\\\\?\\C:\\Games", "C:\\Games\\a", "a"},
      {"C:\\Games", "\\\\?\\c:\\games\\a", "a"},
      {"\\\\Server\\Share\\Dir", "\\\\?\\UNC\\server\\SHARE\\dir\\f.txt", "f.txt"},
      {"\\\\Server\\Share", "\\\\Server\\Other\\f.txt", std::nullopt},
      // Separators are collapsed.
      {"C:\\Games", "C:\\\\Games\\\\a\\\\b", "a/b"},
      // Unicode lowercasing on both sides.
      {"C:\\ΟΔΟΣ", "c:\\οδος\\Σ", "Σ"},
      // Relative roots.
      {".\\mods", "mods\\a", std::nullopt},
      {"mods", "MODS\\a", "a"},
      {"", "a\\b", "a/b"},
      {"", "\\a", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto result = relative_path_under_root(c.root, c.path);
    ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.root << " | " << c.path;
    if (result) {
      EXPECT_EQ(result->generic_string(), *c.expected) << c.root << " | " << c.path;
    }
  }
}

TEST(HashNormalizedRootPath, SixteenHexDigitsOfTheNormalizedText) {
  const std::string id = hash_normalized_root_path("C:/Games/");
  EXPECT_EQ(id, hash_normalized_root_path("c:\\games"));
  EXPECT_EQ(id.size(), 16u);
  // The first 8 bytes of SHA-256("c:\games").
  EXPECT_EQ(id, "8cf92058bf88711b");
  // SHA-256 of the empty text begins e3b0c44298fc1c14.
  EXPECT_EQ(hash_normalized_root_path(""), "e3b0c44298fc1c14");
  EXPECT_EQ(hash_normalized_root_path("\\\\"), "e3b0c44298fc1c14");
  // The verbatim prefix is kept.
  EXPECT_NE(hash_normalized_root_path("\\\\?\\C:\\Games"), id);
}

TEST(RuntimeFileOrderKey, FirstNamesFirstAndLastAtTheEnd) {
  const std::vector<std::string> names = {"a.dll", "b.dll"};
  struct Case {
    const char* path;
    int key;
  } cases[] = {
      {"bin/last.exe", 2}, {"bin/first.dll", 0}, {"bin/a.dll", 0}, {"bin/b.dll", 0},
      {"bin/c.dll", 1},    {"bin/a.dll/x", 1},    {"bina.dll", 1}, {"a.dll", 1},
      {"", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_file_order_key(c.path, "bin/last.exe", "bin/first.dll", "bin", names), c.key) << c.path;
  }

  std::vector<std::string> paths = {"bin/last.exe", "x/1", "bin/b.dll", "x/2", "bin/first.dll", "bin/a.dll"};
  std::stable_sort(paths.begin(), paths.end(), [&](const std::string& l, const std::string& r) {
    return runtime_file_order_key(l, "bin/last.exe", "bin/first.dll", "bin", names) <
           runtime_file_order_key(r, "bin/last.exe", "bin/first.dll", "bin", names);
  });
  EXPECT_EQ(paths, (std::vector<std::string>{"bin/b.dll", "bin/first.dll", "bin/a.dll", "x/1", "x/2", "bin/last.exe"}));
}

}  // namespace
}  // namespace ridod::text
