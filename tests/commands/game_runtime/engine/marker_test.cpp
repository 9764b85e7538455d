// The placement marker: its exact text, what reading forgives, and the
// validity table every reader applies.
#include <gtest/gtest.h>

#include "commands/game_runtime/engine/marker.hpp"
#include "support/temp_dir.hpp"

namespace ridod::runtime_engine {
namespace {

using testing::TempDir;
using testing::write_bytes;

// A marker is followed through its stages: encoding to text, decoding that text, checking the
// decoded facts, and reading the file in a game folder, which joins decoding and checking.
// Decoding judges only the shape of the JSON, so a digest of "s" decodes; check_runtime_marker is
// what judges digests, sizes, names and paths. The tests compare exact refusal messages, so a
// changed wording or a changed order of checks can fail them. The digest below has the form the
// rules accept: 64 lower-case hex digits.
const std::string sha(64, 'a');

TEST(MarkerText, EncodesTheDeclaredOrderAndRoundTrips) {
  Marker m;
  m.id = "ue4ss-gta6";
  m.version = "3.0.1";
  m.placed_at = 1700000000;
  m.files = {{"ue4ss/UE4SS.dll", sha, 7}};
  m.mods = {{"tool-1", "Tool", {"Game/ue4ss/Mods/Tool/Scripts/main.lua"}}};
  m.gate = GateRecord{"gate.json", sha, 2, true, 3};
  // Compared byte for byte, so key order, the two-space indentation, the empty "generated" list
  // and the lack of a final newline are all part of the format. owned_runtime is never set above,
  // which pins its default of true.
  const std::string expected = R"({
  "id": "ue4ss-gta6",
  "version": "3.0.1",
  "placedAt": 1700000000,
  "ownedRuntime": true,
  "files": [
    {
      "path": "ue4ss/UE4SS.dll",
      "sha256": ")" + sha + R"(",
      "size": 7
    }
  ],
  "generated": [],
  "mods": [
    {
      "id": "tool-1",
      "name": "Tool",
      "files": [
        "Game/ue4ss/Mods/Tool/Scripts/main.lua"
      ]
    }
  ],
  "gate": {
    "path": "gate.json",
    "sha256": ")" + sha + R"(",
    "size": 2,
    "owned": true,
    "policyVersion": 3
  }
})";
  auto text = encode_runtime_marker(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, expected);
  auto back = decode_runtime_marker(*text);
  ASSERT_TRUE(back);
  // Encoding the decoded marker again compares every written field at once, without needing an
  // equality operator on Marker.
  EXPECT_EQ(encode_runtime_marker(*back).value(), expected);
}

TEST(MarkerText, ReadingDefaultsAndUnknownKeys) {
  // Unknown keys are skipped at the top level and inside a mod, a null gate reads as no gate, and
  // a missing ownedRuntime reads as true.
  auto m = decode_runtime_marker(R"({"id":"a","version":"1","placedAt":0,"extra":1,"gate":null,)"
                                 R"("mods":[{"id":"x","name":"X","files":[],"more":2}]})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->owned_runtime);
  EXPECT_TRUE(m->files.empty());
  EXPECT_FALSE(m->gate);
  auto gate = decode_runtime_marker(R"({"id":"a","version":"1","placedAt":0,"gate":{"path":"g.json","sha256":"s","size":1,"owned":false}})");
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate->gate->policy_version, 0u);
  // In order: a missing placedAt, a negative one, a fractional one, a repeated key, an unknown key
  // inside the gate (which is stricter than the top level), and text after the closing brace.
  for (const char* refused : {
           R"({"id":"a","version":"1"})",
           R"({"id":"a","version":"1","placedAt":-1})",
           R"({"id":"a","version":"1","placedAt":1.5})",
           R"({"id":"a","version":"1","placedAt":1,"placedAt":2})",
           R"({"id":"a","version":"1","placedAt":0,"gate":{"path":"g.json","sha256":"s","size":1,"owned":false,"x":1}})",
           R"({"id":"a","version":"1","placedAt":0} x)",
       }) {
    EXPECT_FALSE(decode_runtime_marker(refused)) << refused;
  }
}

TEST(MarkerText, TheSizeCapIsExactlyOneMebibyte) {
  Marker m;
  m.id = "a";
  m.version = "1";
  const auto empty_size = encode_runtime_marker(m).value().size();
  // One generated entry adds its quoted text and the indentation around it.
  const auto overhead = encode_runtime_marker(Marker{"a", "1", 0, true, {}, {"x"}, {}, std::nullopt}).value().size() -
                        empty_size - 1;
  // Empty text, overhead and this many letters add up to marker_cap exactly, so the single letter
  // appended later is the first byte too many. The letter g needs no JSON escape and therefore
  // counts as one byte.
  m.generated = {std::string(marker_cap - empty_size - overhead, 'g')};
  EXPECT_EQ(encode_runtime_marker(m).value().size(), marker_cap);
  m.generated[0] += "g";
  auto refused = encode_runtime_marker(m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail.message, "Mod 归属记录超过大小上限");
}

class MarkerRules : public ::testing::Test {
protected:
  // Turns the outcome into one string for the table: "ok", the refusal's message, or its display
  // text when it carries no message.
  std::string check(const Marker& m) {
    auto checked = check_runtime_marker(m, dir_.path(), "Game");
    return checked ? std::string("ok") : checked.error().detail.message.value_or(checked.error().display());
  }
  // A marker with no files, mods or gate passes nothing questionable to the rules, so a refusal
  // comes from what the case changed.
  static Marker base() { return Marker{"a", "1", 0, true, {}, {}, {}, std::nullopt}; }
  static std::vector<content_rules::RuntimeFile> files(int n) {
    std::vector<content_rules::RuntimeFile> out;
    for (int i = 0; i < n; ++i) out.push_back({"f" + std::to_string(i) + ".dll", sha, 1});
    return out;
  }
  TempDir dir_;
};

TEST_F(MarkerRules, ValidityTable) {
  struct Case {
    const char* name;
    Marker marker;
    std::string expected;
  };
  // Every case changes its own new base marker, so no case can affect another.
  auto with = [](auto change) {
    Marker m = base();
    change(m);
    return m;
  };
  // Limits are tried on both sides where it matters: 256 files pass and 257 do not, a gate of
  // 65536 bytes passes and 65537 does not. File, generated and gate names are compared without
  // regard to case, but a mod's path must spell "Mods" exactly.
  const std::vector<Case> cases = {
      {"256 files pass", with([](Marker& m) { m.files = files(256); }), "ok"},
      {"257 files", with([](Marker& m) { m.files = files(257); }), "归属清单超过上限"},
      {"17 generated", with([](Marker& m) { m.generated.assign(17, "x.log"); }), "归属清单超过上限"},
      {"size 0", with([](Marker& m) { m.files = {{"a.dll", sha, 0}}; }), "归属文件事实无效"},
      {"size above 64 MiB", with([](Marker& m) { m.files = {{"a.dll", sha, 67108865}}; }), "归属文件事实无效"},
      {"upper-case digest", with([](Marker& m) { m.files = {{"a.dll", std::string(64, 'A'), 1}}; }), "归属文件事实无效"},
      {"kind", with([](Marker& m) { m.files = {{"a.exe", sha, 1}}; }), "归属文件事实无效"},
      {"case duplicate", with([](Marker& m) { m.files = {{"a.dll", sha, 1}, {"A.DLL", sha, 1}}; }), "归属文件事实无效"},
      {"over 128 MiB", with([](Marker& m) {
         // Two files at the single-file limit of 67108864 bytes make exactly 128 MiB, so the third
         // file's one byte breaks the total while each file is valid alone.
         m.files = {{"a.dll", sha, 67108864}, {"b.dll", sha, 67108864}, {"c.dll", sha, 1}};
       }), "归属清单超过大小上限"},
      {"generated repeats a file", with([](Marker& m) {
         // log.txt must pass as a file for this case to reach the check of generated names.
         m.files = {{"log.txt", sha, 1}};
         m.generated = {"LOG.TXT"};
       }), "归属生成文件无效"},
      {"generated kind", with([](Marker& m) { m.generated = {"x.dll"}; }), "归属生成文件无效"},
      {"gate of 65536 passes", with([](Marker& m) { m.gate = GateRecord{"g.JSON", sha, 65536, true, 1}; }), "ok"},
      {"gate of 65537", with([](Marker& m) { m.gate = GateRecord{"g.json", sha, 65537, true, 1}; }), "归属白名单事实无效"},
      {"gate kind", with([](Marker& m) { m.gate = GateRecord{"g.dll", sha, 1, true, 1}; }), "归属白名单事实无效"},
      {"gate is the marker", with([](Marker& m) { m.gate = GateRecord{"UE4SS/Ridod-Runtime.json", sha, 1, true, 1}; }),
       "归属白名单事实无效"},
      {"gate under Mods", with([](Marker& m) { m.gate = GateRecord{"ue4ss/mods/g.json", sha, 1, true, 1}; }),
       "归属白名单事实无效"},
      {"gate device stem", with([](Marker& m) { m.gate = GateRecord{"CON.json", sha, 1, true, 1}; }), "归属白名单事实无效"},
      {"gate segment ends in a blank", with([](Marker& m) { m.gate = GateRecord{"a /g.json", sha, 1, true, 1}; }),
       "归属白名单事实无效"},
      {"mod name of 64 passes", with([](Marker& m) { m.mods = {{"i", std::string(64, 'n'), {}}}; }), "ok"},
      {"mod name of 65", with([](Marker& m) { m.mods = {{"i", std::string(65, 'n'), {}}}; }), "Mod 归属名称无效"},
      {"mod name with a blank", with([](Marker& m) { m.mods = {{"i", "a b", {}}}; }), "Mod 归属名称无效"},
      {"201 mod files", with([](Marker& m) { m.mods = {{"i", "T", std::vector<std::string>(201, "Game/ue4ss/Mods/T/a.lua")}}; }),
       "Mod 归属文件超过上限"},
      {"Mods in lower case", with([](Marker& m) { m.mods = {{"i", "T", {"Game/ue4ss/mods/T/a.lua"}}}; }),
       "Mod 归属路径越界"},
      {"another mod's folder", with([](Marker& m) { m.mods = {{"i", "T", {"Game/ue4ss/Mods/U/a.lua"}}}; }),
       "Mod 归属路径越界"},
      {"an escaping path", with([](Marker& m) { m.mods = {{"i", "T", {"Game/ue4ss/Mods/T/../../../x.lua"}}}; }),
       "路径不安全"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.marker), c.expected) << c.name;
}

TEST_F(MarkerRules, ReadingTheFileAppliesTheRules) {
  // A missing file is not an error: the result succeeds and holds no marker.
  EXPECT_FALSE(read_runtime_marker(dir_.path(), "Game").value());
  Marker m = base();
  // Encoding does not apply the rules, which is how a marker with a refused file kind can be
  // written to disk here.
  m.files = {{"a.exe", sha, 1}};
  write_bytes(dir_ / "Game" / "ue4ss" / "ridod-runtime.json", encode_runtime_marker(m).value());
  auto refused = read_runtime_marker(dir_.path(), "Game");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail.message, "归属文件事实无效");
  m.files = {{"a.dll", sha, 1}};
  write_bytes(dir_ / "Game" / "ue4ss" / "ridod-runtime.json", encode_runtime_marker(m).value());
  auto read = read_runtime_marker(dir_.path(), "Game");
  ASSERT_TRUE(read);
  // The outer result says the read succeeded; this second check says a marker was there.
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->files.size(), 1u);
}

}  // namespace
}  // namespace ridod::runtime_engine
