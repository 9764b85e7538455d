// The build gate over a real Steam library: app manifests in UTF-8 and
// UTF-16, the executable-hash cache trusted only while the file's stamp
// holds, and an executable rewritten while it is hashed.
#include <gtest/gtest.h>

#include <thread>

#include "commands/game_runtime/api/build_gate.hpp"
#include "core/json/codec.hpp"
#include "runtime_scene.hpp"

namespace ridod::runtime_api::test {
namespace {

class BuildGate : public RuntimeScene, public ::testing::Test {
protected:
  GameBuildCheck check() { return collect_runtime_gate_names("lostark", root_, profile_, services_.exe_cache_folder); }
  stdfs::path cache_file() {
    return exe_cache_file(*services_.exe_cache_folder, stdfs::canonical(exe_path()));
  }
};

std::string utf16le_with_bom(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (const char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST_F(BuildGate, ManifestTable) {
  struct Row {
    const char* name;
    std::string manifest;
    bool verified;
    std::optional<std::string> build;
  };
  const std::string good = "\"AppState\"\n{\n\t\"buildid\"\t\t\"123\"\n}\n";
  const std::vector<Row> rows = {
      {"utf-8", good, true, "123"},
      {"utf-16 with a byte-order mark", utf16le_with_bom(good), true, "123"},
      {"key in other case", "\"AppState\"\n{\n\t\"BuildID\"\t\t\" 123 \"\n}\n", true, "123"},
      {"two build ids", "\"AppState\"\n{\n\"buildid\" \"123\"\n\"buildid\" \"123\"\n}\n", false, std::nullopt},
      {"a letter in it", "\"AppState\"\n{\n\"buildid\" \"12a\"\n}\n", false, std::nullopt},
      {"not listed", "\"AppState\"\n{\n\"buildid\" \"124\"\n}\n", false, "124"},
  };
  for (const auto& row : rows) {
    write_manifest(row.manifest);
    const auto result = check();
    EXPECT_EQ(result.verified, row.verified) << row.name;
    EXPECT_EQ(result.build_id, row.build) << row.name;
  }
}

TEST_F(BuildGate, AManifestOfOneMebibyteIsReadAndOneByteMoreIsNot) {
  std::string text = "\"AppState\"\n{\n\"buildid\" \"123\"\n";
  text += std::string(app_manifest_cap - text.size() - 2, ' ') + "}\n";
  ASSERT_EQ(text.size(), app_manifest_cap);
  write_manifest(text);
  EXPECT_TRUE(check().verified);
  write_manifest(text + " ");
  EXPECT_EQ(check().build_id, std::nullopt);
}

TEST_F(BuildGate, AppIdAndGameRules) {
  profile_.steam_app_id = "";
  EXPECT_EQ(check().build_id, std::nullopt);
  profile_.steam_app_id = "15a";
  EXPECT_EQ(check().build_id, std::nullopt);
  profile_.steam_app_id = "1599340";
  EXPECT_FALSE(collect_runtime_gate_names("poe2", root_, profile_, services_.exe_cache_folder).build_id);
  EXPECT_FALSE(collect_runtime_gate_names("lostark", root_, profile_, std::nullopt).build_id);
  EXPECT_FALSE(stdfs::exists(*services_.exe_cache_folder));
}

// The profile's program path names a file inside the root: an absolute
// path or one climbing out, even to the very same bytes, never passes.
TEST_F(BuildGate, AProgramPathOutsideTheRootNeverPasses) {
  ASSERT_TRUE(check().verified);
  const auto outside = home_ / "elsewhere" / "game.exe";
  write_bytes(outside, exe_bytes_);
  for (const std::string& exe : {outside.string(), std::string("../../../../elsewhere/game.exe")}) {
    SCOPED_TRACE(exe);
    profile_.exe = exe;
    EXPECT_FALSE(check().verified);
  }
}

TEST_F(BuildGate, TheCacheIsTrustedOnlyWhileTheStampHolds) {
  ASSERT_TRUE(check().verified);
  ASSERT_TRUE(stdfs::exists(cache_file()));
  const auto stamp = stamp_regular_file(exe_path()).value();
  auto entry = [&](const Stamp& s, const std::string& digest) {
    return R"({"stamp":{"size":)" + std::to_string(s.size) + R"(,"modified_ns":)" + std::to_string(s.modified_ns) +
           R"(},"sha256":")" + digest + "\"}";
  };
  const std::string real = profile_.builds[0].exe_sha256;
  EXPECT_EQ(read_bytes(cache_file()), entry(stamp, real));
  // A cached digest that names this stamp is believed without hashing.
  write_bytes(cache_file(), entry(stamp, std::string(64, 'b')));
  EXPECT_FALSE(check().verified);
  // Upper-case digits are not trusted: recomputed and written in lower case.
  std::string upper = real;
  for (auto& c : upper) c = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
  write_bytes(cache_file(), entry(stamp, upper));
  EXPECT_TRUE(check().verified);
  EXPECT_EQ(read_bytes(cache_file()), entry(stamp, real));
  // Touching the executable (same size, new time) recomputes.
  write_bytes(cache_file(), entry(stamp, std::string(64, 'b')));
  stdfs::last_write_time(exe_path(), stdfs::last_write_time(exe_path()) + std::chrono::seconds(5));
  EXPECT_TRUE(check().verified);
  EXPECT_EQ(read_bytes(cache_file()), entry(stamp_regular_file(exe_path()).value(), real));
}

TEST_F(BuildGate, AnExecutableRewrittenWhileHashedGivesNoDigestAndNoEntry) {
  // A large executable rewritten by another thread while it is read.
  const std::string big(64 * 1048576, 'g');
  write_bytes(exe_path(), big);
  profile_.builds = {{"123", crypto::sha256_hex(big)}};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int n = 0;
    while (!stop) {
      stdfs::last_write_time(exe_path(), stdfs::file_time_type::clock::now() + std::chrono::seconds(++n));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto result = check();
  stop = true;
  writer.join();
  EXPECT_FALSE(result.verified);
  EXPECT_EQ(result.build_id, std::optional<std::string>("123"));
  EXPECT_FALSE(stdfs::exists(cache_file()));
}

}  // namespace
}  // namespace ridod::runtime_api::test
