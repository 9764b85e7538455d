// Our engine, loaded through the program's binding from the shared object
// the build places beside the program, on fixture clients made by the
// test support's own writer: the traditional-Chinese apply and its
// restore, the package patch, the result codes, and the game's own files.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "commands/poe_engine/engine_binding.hpp"
#include "core/zip/writer.hpp"
#include "games/poe_bundle/bundle_index.hpp"
#include "games/poe_bundle/languages_table.hpp"
#include "support/poe_client_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ridod::poe_engine {
namespace {

namespace stdfs = std::filesystem;
namespace fixture = ridod::testing::poe;
using ridod::testing::TempDir;

// Reads the whole file as raw bytes. A path that cannot be opened gives an empty string and no
// failure, so a check that two of these texts are equal proves something only when at least one of
// the files is known to exist.
std::string file_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string languages_text() {
  const auto bytes = fixture::serialize_languages(fixture::standard_languages(), true);
  return std::string(bytes.begin(), bytes.end());
}

// Only the content of "Data/Other.dat" follows the argument. Two clients written with different
// texts therefore differ in that one game file, which is how a game update is imitated further
// down.
fixture::ClientDescription client_description(std::string other = "the game's own other file") {
  fixture::ClientDescription description;
  description.bundles.push_back({"Data/Base", {{"Data/Languages.dat", languages_text()}, {"Data/Other.dat", other}}, 64});
  description.bundles.push_back({"Art/Textures", {{"Art/Logo.dds", "a logo"}}});
  return description;
}

// Every file below the client's "Bundles2" folder, by its relative path.
std::map<std::string, std::string> game_bundles(const stdfs::path& install) {
  std::map<std::string, std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(install / "Bundles2")) {
    if (!entry.is_regular_file()) continue;
    const auto relative = stdfs::relative(entry.path(), install).generic_string();
    // The index and the "LibGGPK3" folder are left out because those are the places an engine call
    // may change. Everything else in the map must compare equal before and after a call. The paths
    // are relative to the install folder, so they keep their "Bundles2/" prefix.
    if (relative.starts_with("Bundles2/LibGGPK3/") || relative == "Bundles2/_.index.bin") continue;
    files.emplace(relative, file_text(entry.path()));
  }
  return files;
}

// Opens the client and loads its index afresh on each call, so the answer reflects what the last
// engine call left on disk. The content is found through the index, not through a fixed bundle
// file, and so follows a file whose content has moved to another bundle.
std::string virtual_file(const stdfs::path& install, std::string_view path) {
  auto root = poe_bundle::ClientRoot::open(install, poe_bundle::poe1_read_limits);
  EXPECT_TRUE(root);
  auto index = poe_bundle::load_bundle_index(*root);
  EXPECT_TRUE(index) << (index ? "" : index.error().display());
  if (!index) return {};
  auto file = poe_bundle::read_virtual_file(*index, path);
  // Two layers are checked: the read itself may fail, or it may succeed and hold no file for the
  // path. Both record a failure, and the guard below then returns an empty string.
  EXPECT_TRUE(file && *file);
  if (!file || !*file) return {};
  return std::string((*file)->begin(), (*file)->end());
}

// The view passed to the parser points into `bytes`, which has to stay alive until the table is
// parsed. A table that cannot be parsed records a failure and then reads as `original`, so look
// for that earlier failure first when a slot check goes wrong.
poe_bundle::SlotState language_slots(const stdfs::path& install) {
  const std::string bytes = virtual_file(install, "Data/Languages.dat");
  auto table = poe_bundle::parse_languages_table(
      poe_bundle::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(table);
  return table ? table->slots : poe_bundle::SlotState::original;
}

// The assertions end only this helper, not the test that called it. A package that could not be
// written shows up as a failure here, followed by whatever the engine says about the incomplete
// file.
void write_package(const stdfs::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
  auto writer = zip::ZipWriter::create_file(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add_directory("Data/", {}));
  for (const auto& [name, content] : files) ASSERT_TRUE(writer->add(name, zip::as_bytes(content), {}));
  ASSERT_TRUE(writer->finish());
}

// The member order matters: `install` is built from `home` and `index` from `install`, and the
// constructor body writes the client once all three are set. `home` is destroyed last.
struct Client {
  TempDir home;
  stdfs::path install = home / "Path of Exile";
  stdfs::path index = install / "Bundles2" / "_.index.bin";
  Client() { fixture::write_client(install, client_description()); }
};

// Folds both outcomes into one string so that a test can compare them in one step. A success with
// code 2 becomes "ok 2", while a failure is the bare error text without a prefix.
std::string engine_text(EngineOperation operation, const stdfs::path& target, const stdfs::path& package = {}) {
  EngineCall call;
  call.operation = operation;
  call.engine = RIDOD_TOLLMERE_ENGINE;
  call.target = target;
  call.package = package;
  auto answer = call_engine(call);
  return answer ? "ok " + std::to_string(*answer) : answer.error();
}

// Looks only at the last three parts of the path the build passes in, resources/poe/Tollmere.dll,
// and does not open the file.
TEST(OurEngine, LiesWhereTheProgramLooksForIt) {
  const stdfs::path engine = RIDOD_TOLLMERE_ENGINE;
  EXPECT_EQ(engine.filename(), "Tollmere.dll");
  EXPECT_EQ(engine.parent_path().filename(), "poe");
  EXPECT_EQ(engine.parent_path().parent_path().filename(), "resources");
}

TEST(OurEngine, AppliesTraditionalChineseInTheFrenchSlotAndRestoresTheGamesOwnIndex) {
  Client client;
  const std::string original_index = file_text(client.index);
  const auto own_bundles = game_bundles(client.install);
  ASSERT_EQ(language_slots(client.install), poe_bundle::SlotState::original);

  EXPECT_EQ(engine_text(EngineOperation::apply_traditional_chinese, client.index), "ok 0");
  // The two halves of the apply are checked together: the index has to change, while the game's
  // bundles stay byte for byte the same. The new table lies in a bundle of the engine's own, so
  // putting the old index back is enough to undo everything.
  EXPECT_NE(file_text(client.index), original_index);
  EXPECT_EQ(language_slots(client.install), poe_bundle::SlotState::exchanged);
  EXPECT_EQ(virtual_file(client.install, "Data/Other.dat"), "the game's own other file");
  EXPECT_EQ(game_bundles(client.install), own_bundles);
  EXPECT_TRUE(stdfs::is_regular_file(client.install / "Bundles2" / "LibGGPK3" / "0.bundle.bin"));

  // Applied twice, the table is already exchanged: nothing is written.
  const std::string applied_index = file_text(client.index);
  EXPECT_EQ(engine_text(EngineOperation::apply_traditional_chinese, client.index), "ok 0");
  EXPECT_EQ(file_text(client.index), applied_index);

  EXPECT_EQ(engine_text(EngineOperation::restore, client.index), "ok 0");
  // The comparison is on bytes, not on meaning: an index that was written anew with equivalent
  // content would not pass.
  EXPECT_EQ(file_text(client.index), original_index);
  EXPECT_EQ(game_bundles(client.install), own_bundles);
  // A second restore finds nothing of ours in place.
  EXPECT_EQ(engine_text(EngineOperation::restore, client.index), "ok 0");
  EXPECT_EQ(file_text(client.index), original_index);
}

// The game's bundles are compressed: the engine reads the table out of a
// compressed Kraken chunk and still leaves every game bundle as it was.
TEST(OurEngine, AppliesOverCompressedGameBundles) {
  TempDir home;
  // Builds its client by hand instead of using `Client`, because the chunk form has to be set
  // before the client is written.
  const stdfs::path install = home / "Path of Exile";
  fixture::ClientDescription description;
  description.chunk_form = fixture::ChunkForm::kraken_lz;
  description.bundles.push_back({"Data/Base",
                                 {{"Data/Padding.dat", std::string(4096, '\0')},
                                  {"Data/Languages.dat", languages_text()},
                                  {"Data/Other.dat", "the game's own other file"}}});
  fixture::write_client(install, description);
  const std::string base = file_text(install / "Bundles2" / "Data" / "Base.bundle.bin");
  // Guards the test itself. Without a compressed chunk in the base bundle, the checks below could
  // pass without the engine having decompressed anything.
  ASSERT_EQ(fixture::count_compressed_chunks(fixture::Bytes(base.begin(), base.end())), 1u);
  const auto own_bundles = game_bundles(install);
  ASSERT_EQ(language_slots(install), poe_bundle::SlotState::original);

  EXPECT_EQ(engine_text(EngineOperation::apply_traditional_chinese, install / "Bundles2" / "_.index.bin"), "ok 0");
  EXPECT_EQ(language_slots(install), poe_bundle::SlotState::exchanged);
  EXPECT_EQ(virtual_file(install, "Data/Other.dat"), "the game's own other file");
  EXPECT_EQ(game_bundles(install), own_bundles);
}

TEST(OurEngine, PatchReplacesTheFilesThePackageNames) {
  Client client;
  const std::string original_index = file_text(client.index);
  const auto own_bundles = game_bundles(client.install);
  const stdfs::path package = client.home / "patch.zip";
  // Three names, three situations: an exact match, a name the client lacks, and "art/logo.dds",
  // which has to find "Art/Logo.dds" despite its case. The answer below is therefore 2, with
  // neither the unknown file nor the "Data/" directory entry counted.
  write_package(package, {{"Data/Other.dat", "汉化的文件"}, {"Data/NotInTheClient.dat", "x"}, {"art/logo.dds", "新的"}});

  EXPECT_EQ(engine_text(EngineOperation::patch_zip, client.index, package), "ok 2");
  EXPECT_EQ(virtual_file(client.install, "Data/Other.dat"), "汉化的文件");
  EXPECT_EQ(virtual_file(client.install, "Art/Logo.dds"), "新的");
  // The patch and the slot exchange are independent: replacing files leaves the languages table as
  // the game had it.
  EXPECT_EQ(language_slots(client.install), poe_bundle::SlotState::original);
  EXPECT_EQ(game_bundles(client.install), own_bundles);

  // A package naming no file of the client changes nothing.
  const std::string patched_index = file_text(client.index);
  const stdfs::path unrelated = client.home / "unrelated.zip";
  write_package(unrelated, {{"Data/NotInTheClient.dat", "x"}});
  // No match is reported as an error text and not as "ok 0", so the caller can tell a useless
  // package from a successful patch.
  EXPECT_EQ(engine_text(EngineOperation::patch_zip, client.index, unrelated), "补丁包中没有匹配的文件");
  EXPECT_EQ(file_text(client.index), patched_index);

  // The apply over the patch, then one restore: the game's own index.
  EXPECT_EQ(engine_text(EngineOperation::apply_traditional_chinese, client.index), "ok 0");
  EXPECT_EQ(language_slots(client.install), poe_bundle::SlotState::exchanged);
  EXPECT_EQ(virtual_file(client.install, "Data/Other.dat"), "汉化的文件");
  EXPECT_EQ(engine_text(EngineOperation::restore, client.index), "ok 0");
  // The restore goes back past both changes to the index from before the patch, not to
  // `patched_index`. The apply must therefore not take the patched index for the game's own.
  EXPECT_EQ(file_text(client.index), original_index);
}

TEST(OurEngine, RestoreLeavesAnIndexItDidNotWriteAlone) {
  Client client;
  EXPECT_EQ(engine_text(EngineOperation::apply_traditional_chinese, client.index), "ok 0");
  // The game's patcher writes a new index of its own over ours.
  fixture::write_client(client.install, client_description("the game's updated other file"));
  const std::string updated_index = file_text(client.index);
  EXPECT_EQ(engine_text(EngineOperation::restore, client.index), "ok 0");
  // The restore still answers 0 here, so the code alone does not tell whether an index was put
  // back. Giving back the older original would undo the game's update, as that index describes the
  // earlier files.
  EXPECT_EQ(file_text(client.index), updated_index);
  // Applied again, the updated index is the one a restore gives back.
  EXPECT_EQ(engine_text(EngineOperation::apply_traditional_chinese, client.index), "ok 0");
  EXPECT_EQ(engine_text(EngineOperation::restore, client.index), "ok 0");
  // The index kept from the first apply has to give way to the updated one at the second apply.
  // Otherwise this restore would bring back the index from before the update.
  EXPECT_EQ(file_text(client.index), updated_index);
}

TEST(OurEngine, AnswersTheCodesOfItsTargets) {
  TempDir home;
  const stdfs::path ggpk = home / "ggpk" / "Content.ggpk";
  ridod::testing::write_bytes(ggpk, "an archive");
  // Nothing is created at this path, while the damaged index below does exist and fails only when
  // it is read.
  const stdfs::path missing = home / "none" / "Bundles2" / "_.index.bin";
  const stdfs::path damaged = home / "damaged" / "Bundles2" / "_.index.bin";
  ridod::testing::write_bytes(damaged, "not an index");
  const stdfs::path package = home / "patch.zip";
  write_package(package, {{"Data/Other.dat", "x"}});
  Client client;

  struct Case {
    EngineOperation operation;
    stdfs::path target;
    stdfs::path package;
    std::string answer;
  };
  // The wording depends on the operation as well as on the code: the same archive gives a plain
  // text for apply and restore, but a text with the number -2 for the patch. The patch also names
  // which of its two files is missing, the index or the zip.
  const Case cases[] = {
      {EngineOperation::apply_traditional_chinese, ggpk, {}, "不支持的文件格式"},
      {EngineOperation::restore, ggpk, {}, "不支持的文件格式"},
      {EngineOperation::patch_zip, ggpk, package, "补丁失败，错误码: -2"},
      {EngineOperation::apply_traditional_chinese, missing, {}, "文件未找到"},
      {EngineOperation::restore, missing, {}, "文件未找到"},
      {EngineOperation::patch_zip, missing, package, "Index 文件未找到"},
      {EngineOperation::patch_zip, client.index, home / "no.zip", "Zip 文件未找到"},
      {EngineOperation::apply_traditional_chinese, damaged, {}, "汉化引擎内部错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    EXPECT_EQ(engine_text(c.operation, c.target, c.package), c.answer);
  }
  // An internal failure of the patch says why.
  const std::string text = engine_text(EngineOperation::patch_zip, damaged, package);
  // Only the beginning is compared, because further detail may follow the fixed part of the
  // message.
  EXPECT_TRUE(text.starts_with("补丁引擎内部错误: cannot read the index")) << text;
  const stdfs::path not_a_zip = home / "not.zip";
  ridod::testing::write_bytes(not_a_zip, "not a zip");
  const std::string broken = engine_text(EngineOperation::patch_zip, client.index, not_a_zip);
  EXPECT_TRUE(broken.starts_with("补丁引擎内部错误: cannot open the package")) << broken;
}

}  // namespace
}  // namespace ridod::poe_engine
