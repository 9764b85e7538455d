// Writes the game folders of the offline home whose bytes must be exact,
// and the packages the stand-in publishes for them, with the same fixture
// writers the end-to-end runs use. `scripts/plant-local-home` runs it.
//
//   plant_local_games poe1 <client folder> <package file>
//       a Path of Exile client of bundles (index, path table, a base
//       bundle holding the Languages table, the game's words and a font)
//       and a language package made for that client's index whose one
//       file replaces the words: the package a region publishes.
//   plant_local_games poe2 <client folder> <package file>
//       the same for Path of Exile 2 (its build 123, as Steam's manifest
//       says), the package in the second game's form.
//   plant_local_games aion2 <install folder>
//       an Aion 2 install: the game's program, the en-US voice pak (with
//       its companions) the stand-in's voice pack was made for, and the
//       locale pak its Steam localization package replaces.
//
// A folder that already holds its game is left as it is (what a run
// changed there stays); a package is written again each time, for the
// client's own index.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"
#include "support/maker_services/voice_pack.hpp"
#include "support/poe_client_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace fixture = ridod::testing::poe;
using ridod::crypto::sha256_hex;

// The words each client holds before a package changes them.
constexpr std::string_view poe1_words = "words of the game";
constexpr std::string_view poe2_words = "the game's own words";

bool write_file(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A stored ZIP of the members, in order.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& members) {
  auto writer = ridod::zip::ZipWriter::in_memory();
  for (const auto& [name, content] : members) {
    ridod::zip::ZipEntryOptions options;
    options.method = 0;
    if (!writer.add(name, std::as_bytes(std::span(content.data(), content.size())), options)) return {};
  }
  if (!writer.finish({})) return {};
  const auto& bytes = writer.bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Writes the client unless its index is there already.
void write_client(const fs::path& client, std::vector<fixture::FixtureFile> files) {
  if (fs::exists(client / "Bundles2" / "_.index.bin")) return;
  const auto table = fixture::serialize_languages(fixture::standard_languages(), false);
  files.insert(files.begin(), fixture::FixtureFile{files.front().path.starts_with("Data/Balance/")
                                                       ? "Data/Balance/Languages.dat"
                                                       : "Data/Languages.dat",
                                                   std::string(table.begin(), table.end())});
  files.push_back(fixture::FixtureFile{"Art/Font.txt", "font"});
  fixture::FixtureBundle base{"Data/Base", std::move(files), 4096};
  fixture::write_client(client, fixture::ClientDescription{{base}, fixture::ChunkForm::stored, 4096, 4096});
}

std::string index_digest(const fs::path& client) {
  return sha256_hex(std::string_view(read_file(client / "Bundles2" / "_.index.bin")));
}

std::string poe1_package(const fs::path& client) {
  const std::string words = "简体中文的游戏词句" + std::string(256 << 10, ' ');
  const std::string manifest =
      R"({"schemaVersion":1,"game":"poe1","client":"bundles2","language":"zh-CN","packageVersion":"1.0.0",)"
      R"("buildid":"1","sourceIndexSha256":")" + index_digest(client) +
      R"(","files":[{"path":"Data/Words.dat","size":)" + std::to_string(words.size()) + R"(,"sha256":")" +
      sha256_hex(std::string_view(words)) + R"("}]})";
  return zip_of({{"manifest.json", manifest}, {"payload/Data/Words.dat", words}});
}

std::string poe2_package(const fs::path& client) {
  const std::string words = "简体中文的词" + std::string(256 << 10, ' ');
  const std::string manifest =
      R"({"schemaVersion":3,"game":"poe2","client":"bundles2","language":"zh-CN","packageVersion":"0.5.5",)"
      R"("clientBuild":{"kind":"steamBuildId","value":"123"},"sourceIndexSha256":")" + index_digest(client) +
      R"(","schemaRevision":"r1","glossaryVersion":"g1","recipeId":"poe2-0.5.5-zh-cn-slot-v1","sourcesSha256":")" +
      std::string(64, 'b') + R"(","files":[{"path":"data/balance/words.datc64","size":)" +
      std::to_string(words.size()) + R"(,"sha256":")" + sha256_hex(std::string_view(words)) +
      R"(","op":"replace","sourceSha256":")" + sha256_hex(poe2_words) + R"("}]})";
  return zip_of({{"manifest.json", manifest}, {"payload/data/balance/words.datc64", words}});
}

bool plant_aion2(const fs::path& root) {
  const auto& pack = ridod::testing::maker::sample_voice_pack();
  if (fs::exists(root / pack.pak_relative)) return true;
  bool ok = write_file(root / "Aion2/Binaries/Win64/AION2.exe", "MZ stand-in game");
  ok = ok && write_file(root / pack.pak_relative, pack.stock_pak);
  for (const char* extension : {"sig", "ucas", "utoc"}) {
    ok = ok && write_file(fs::path(root / pack.pak_relative).replace_extension(extension),
                          std::string("stock companion ") + extension);
  }
  // The locale pak the Steam localization package was made for.
  return ok && write_file(root / "Aion2/Content/Paks/L10N/Text/zh-TW/pakchunk3-Windows_0_P.pak", "locale pak v1");
}

int usage() {
  std::cerr << "usage: plant_local_games (poe1 | poe2) <client folder> <package file>\n"
               "       plant_local_games aion2 <install folder>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "aion2") {
    if (plant_aion2(args[1])) return 0;
    std::cerr << "plant_local_games: cannot write Aion 2 into " << args[1] << "\n";
    return 1;
  }
  if (args.size() != 3 || (args[0] != "poe1" && args[0] != "poe2")) return usage();
  const fs::path client = args[1];
  const bool first = args[0] == "poe1";
  if (first) {
    write_client(client, {{"Data/Words.dat", std::string(poe1_words)}});
  } else {
    write_client(client, {{"Data/Balance/Words.datc64", std::string(poe2_words)}});
  }
  const std::string package = first ? poe1_package(client) : poe2_package(client);
  if (package.empty() || !write_file(args[2], package)) {
    std::cerr << "plant_local_games: cannot write the package " << args[2] << "\n";
    return 1;
  }
  return 0;
}
