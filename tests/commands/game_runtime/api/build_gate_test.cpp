// The build gate over a real Steam library: app manifests in UTF-8 and
// UTF-16, the executable-hash cache trusted only while the file's stamp
// holds, and an executable rewritten while it is hashed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "commands/game_runtime/api/build_gate.hpp"
#include "core/json/codec.hpp"
#include "platform/fault_injection.hpp"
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
    return R"({"stamp":{"size":)" + std::to_string(s.size) + R"(,"modified_ns":)" + decimal_text(s.modified_ns) +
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

// A modification time past 2262 does not fit 64 signed bits of
// nanoseconds; the stamp counts it in full and the entry is trusted again.
TEST_F(BuildGate, AnExecutableDatedPast2262KeepsItsStampAndItsCacheEntry) {
  // 2300-01-01T00:00:00Z and five nanoseconds.
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = 10413792000;
  times[1].tv_nsec = 5;
  ASSERT_EQ(::utimensat(AT_FDCWD, exe_path().c_str(), times, 0), 0);
  ASSERT_TRUE(check().verified);
  const std::string written = read_bytes(cache_file());
  EXPECT_NE(written.find(R"("modified_ns":10413792000000000005})"), std::string::npos) << written;
  // The entry names the file as it is: believed without hashing.
  const std::string real = profile_.builds[0].exe_sha256;
  std::string wrong = written;
  wrong.replace(wrong.find(real), real.size(), std::string(64, 'b'));
  write_bytes(cache_file(), wrong);
  EXPECT_FALSE(check().verified);
}

// The entry is written through "<hash>.tmp-<pid>-<n>" beside it: the
// counter keeps this process's writes apart, the process id other
// processes'. A rename that fails leaves no temporary file behind.
TEST_F(BuildGate, TheCacheEntryGoesThroughItsNumberedTemporarySibling) {
  const stdfs::path file = "/cache/runtime-exe/0123abcd.json";
  struct Case {
    std::uint32_t pid;
    std::uint64_t counter;
    std::string name;
  };
  for (const auto& c : std::vector<Case>{{42, 0, "0123abcd.tmp-42-0"}, {4194304, 17, "0123abcd.tmp-4194304-17"}}) {
    EXPECT_EQ(exe_cache_temp_file(file, c.pid, c.counter), file.parent_path() / c.name);
  }
  platform::ScopedFaults faults;
  platform::arm_fault(platform::FsOp::rename, cache_file(), 5);
  EXPECT_TRUE(check().verified);
  ASSERT_TRUE(stdfs::exists(*services_.exe_cache_folder));
  EXPECT_TRUE(stdfs::is_empty(*services_.exe_cache_folder));
  EXPECT_TRUE(check().verified);
  EXPECT_TRUE(stdfs::exists(cache_file()));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(*services_.exe_cache_folder), stdfs::directory_iterator()), 1);
}

// A cache file is only a cache: the array form an older build may have
// written is read, any other form is not trusted and is written again.
TEST_F(BuildGate, ACacheFileInAnotherFormIsReadOrWrittenAgain) {
  ASSERT_TRUE(check().verified);
  const auto stamp = stamp_regular_file(exe_path()).value();
  const std::string numbers = std::to_string(stamp.size) + "," + decimal_text(stamp.modified_ns);
  const std::string fake(64, 'b');
  struct Case {
    std::string name;
    std::string text;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"the array form", "[[" + numbers + "],\"" + fake + "\"]", true},
      {"other keys beside", R"({"v":2,"stamp":{"size":)" + std::to_string(stamp.size) + R"(,"modified_ns":)" +
                                decimal_text(stamp.modified_ns) + R"(,"x":1},"sha256":")" + fake + "\"}",
       true},
      {"a number beyond 64 bits", R"({"stamp":{"size":)" + std::to_string(stamp.size) +
                                      R"(,"modified_ns":340282366920938463463374607431768211455},"sha256":")" + fake +
                                      "\"}",
       false},
      {"a text for a number", R"({"stamp":{"size":")" + std::to_string(stamp.size) + R"(","modified_ns":)" +
                                  decimal_text(stamp.modified_ns) + R"(},"sha256":")" + fake + "\"}",
       false},
      {"not JSON", "stamp", false},
  };
  for (const auto& c : cases) {
    write_bytes(cache_file(), c.text);
    // A trusted entry names the wrong digest; an untrusted one is replaced.
    EXPECT_EQ(check().verified, !c.trusted) << c.name;
    if (!c.trusted) {
      EXPECT_NE(read_bytes(cache_file()), c.text) << c.name;
    }
  }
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
