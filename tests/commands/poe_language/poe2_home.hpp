// The home of the second game's language commands: a Steam fixture client
// (its Steam manifest in state "4", build "123") over the language home,
// and the store of the package a Steam region's pointer names.
#pragma once

#include <cstring>

#include "commands/poe_language/language_home.hpp"
#include "commands/poe_language/package_store.hpp"
#include "core/json/json.hpp"
#include "core/zip/writer.hpp"

namespace ridod::poe_language::test {

namespace pl = poe_localization;
// Builds a small client and a package that fits it, taking the package's hashes from the same
// bytes the client was written with. SetUp writes the client before a test body runs, and
// store_package then hashes its index, zips the payload and writes the pointer. These two texts
// tie both ends together: the first is the file in the game's bundle, the second is what replaces
// it.
inline const std::string poe2_game_words = "words of the game";
inline const std::string poe2_chinese_words = "简体中文的词";

inline std::string poe2_manifest_text(std::string_view flags) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"2694490\"\n\t\"buildid\"\t\t\"123\"\n\t\"StateFlags\"\t\t\"" +
         std::string(flags) + "\"\n}\n";
}

inline pl::Bytes poe2_zip_of(const std::vector<std::pair<std::string, std::string>>& members) {
  auto writer = zip::ZipWriter::in_memory();
  for (const auto& [name, content] : members) {
    zip::ZipEntryOptions options;
    options.method = 0;
    EXPECT_TRUE(writer.add(name, std::as_bytes(std::span(content.data(), content.size())), options));
  }
  // Finishing writes the zip's central directory, so the bytes may be taken only after it.
  EXPECT_TRUE(writer.finish({}));
  const auto& bytes = writer.bytes();
  pl::Bytes out(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

class Poe2Home : public LanguageHome {
protected:
  void SetUp() override {
    LanguageHome::SetUp();
    // Clears the client folder after the base SetUp, so that nothing from an earlier layout mixes
    // with the bundle written below.
    stdfs::remove_all(client());
    const auto table = poe_localization::test::standard_languages_bytes();
    fixture::FixtureBundle base{"Data/Base",
                                {{"Data/Balance/Languages.dat", std::string(table.begin(), table.end())},
                                 {"Data/Balance/Words.datc64", poe2_game_words}},
                                4096};
    fixture::write_client(client(), fixture::ClientDescription{{base}, fixture::ChunkForm::stored, 4096, 4096});
    set_steam_manifest(poe2_manifest_text("4"));
  }

  // Stores one package for the client in the store's second-game folder.
  pl::Poe2PackageMetadata store_package(std::uint32_t region) {
    using poe_localization::test::hex_sha256;
    pl::Poe2PackageMetadata m;
    m.schema_version = 3;
    m.game = "poe2";
    m.client = "bundles2";
    m.package_version = "0.5.5";
    // Must equal the buildid in poe2_manifest_text.
    m.client_build.value = "123";
    m.source_index_sha256 = hex_sha256(testing::read_bytes(client() / "Bundles2" / "_.index.bin"));
    m.schema_revision = "r1";
    m.glossary_version = "g1";
    m.recipe_id = "poe2-0.5.5-zh-cn-slot-v1";
    m.sources_sha256 = std::string(64, 'b');
    // The size is in bytes, not characters: the six Chinese characters take 18 bytes in UTF-8. The
    // last hash is of the game's own words, the content to be replaced.
    m.files = {{"data/balance/words.datc64", poe2_chinese_words.size(), hex_sha256(poe2_chinese_words),
                pl::PackageEntryOp::replace, hex_sha256(poe2_game_words), std::nullopt}};
    const auto archive = poe2_zip_of({{"manifest.json", json::to_json_text(m).value()},
                                      {"payload/data/balance/words.datc64", poe2_chinese_words}});
    // The digest is both the file's name and the pointer's entry, so changing the archive's bytes
    // later makes the two disagree with it.
    const auto digest = hex_sha256(archive);
    const auto folder = packages("poe2-localization");
    stdfs::create_directories(folder);
    testing::write_bytes(folder / (digest + ".zip"), std::string(archive.begin(), archive.end()));
    Poe2Pointer pointer;
    pointer.server_region_id = region;
    // The same metadata goes into the archive's manifest.json and the pointer, so both tell the
    // same story.
    pointer.entries.push_back(Poe2Cached{digest, m});
    testing::write_bytes(folder / "steam.json", json::to_json_text(pointer).value());
    return m;
  }
};

}  // namespace ridod::poe_language::test
