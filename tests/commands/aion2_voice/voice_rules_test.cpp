// The voice pack's rules as tables: the manifest reader and its checks,
// safe names, the manifest entry's place, the payload scan, the disk-space
// sums before an install and before a download, the progress throttle and
// the partly-restored message.
#include "commands/aion2_voice/voice_rules.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "voice_fixture.hpp"

namespace ridod::aion2_voice::test {
namespace {

using namespace std::chrono_literals;

// Each case starts from the default fields, changes what its label names and runs the manifest
// through the reader. A refusal has one of two texts, so a case also pins which check answered.
TEST(VoiceRules, ManifestChecksInTheirOrder) {
  struct Case {
    std::string label;
    std::function<void(ManifestFields&)> change;
    std::string message;  // empty: accepted
  };
  // A schema that reads as a whole number other than 1 gets the newer text, so 0 and 2 both do.
  // One that is not a plain non-negative integer, such as -1 or 1.0, gets the not-recognised text,
  // as does a field out of its range.
  const std::string recognised(not_recognised_text);
  const std::string newer(needs_newer_text);
  const std::vector<Case> cases = {
      {"the plain manifest", [](ManifestFields&) {}, ""},
      {"a longer mechanism", [](ManifestFields& s) { s.mechanism = "neutralise-voice-pak-v2"; }, ""},
      {"extensions in another order", [](ManifestFields& s) { s.remove = R"(["utoc","sig","ucas"])"; }, ""},
      {"mixed-case hex", [](ManifestFields& s) { s.hex = "aB0f"; }, ""},
      {"an empty stub", [](ManifestFields& s) { s.hex = ""; }, ""},
      {"a template written out",
       [](ManifestFields& s) { s.pak_template = "Aion2/Content/Paks/L10N/Voice/en-US/pakchunk502010-Windows_0_P.pak"; }, ""},
      {"schema 2 beats a bad mechanism",
       [](ManifestFields& s) {
         // Two fields are bad at once, so the newer text shows that the schema is judged before
         // the mechanism.
         s.schema = "2";
         s.mechanism = "x";
       },
       newer},
      {"schema 0", [](ManifestFields& s) { s.schema = "0"; }, newer},
      {"two locales",
       [](ManifestFields& s) {
         // Both records are well formed and identical, so their number alone decides the answer.
         // An empty list is refused with the other text.
         s.locales = R"([{"id":"en-US","chunk":"1","files":1,"bytes":1},{"id":"en-US","chunk":"1","files":1,"bytes":1}])";
       },
       newer},
      {"a negative schema", [](ManifestFields& s) { s.schema = "-1"; }, recognised},
      {"a fractional schema", [](ManifestFields& s) { s.schema = "1.0"; }, recognised},
      {"no locale", [](ManifestFields& s) { s.locales = "[]"; }, recognised},
      {"zero files", [](ManifestFields& s) { s.files = 0; }, recognised},
      {"too many files", [](ManifestFields& s) { s.files = 100001; }, recognised},
      {"too many bytes", [](ManifestFields& s) { s.bytes = 1073741825; }, recognised},
      {"a ten-digit chunk", [](ManifestFields& s) { s.chunk = "1234567890"; }, recognised},
      {"a three-digit hex", [](ManifestFields& s) { s.hex = "abc"; }, recognised},
      {"a non-hex digit", [](ManifestFields& s) { s.hex = "zz"; }, recognised},
      {"a 65-byte stub", [](ManifestFields& s) { s.hex = std::string(130, '0'); }, recognised},
      {"a duplicated extension", [](ManifestFields& s) { s.remove = R"(["sig","sig","utoc"])"; }, recognised},
      {"an unsafe payload root", [](ManifestFields& s) { s.payload_root = "../x"; }, recognised},
      {"a placeholder left over", [](ManifestFields& s) { s.payload_root = "{x}"; }, recognised},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh fields for each case, so that no change leaks into the next one.
    ManifestFields fields;
    c.change(fields);
    // The 2 and 10 return as the layout's files and bytes. The "pack/" prefix is joined to the
    // payload root, which gives "pack/payload/".
    auto layout = read_voice_manifest(manifest_text(fields, 2, 10), "pack/");
    if (c.message.empty()) {
      ASSERT_TRUE(layout) << layout.error();
      // Every accepted case must come to this same path, whether the template still has its
      // placeholders or is written out.
      EXPECT_EQ(layout->pak, "Aion2/Content/Paks/L10N/Voice/en-US/pakchunk502010-Windows_0_P.pak");
      EXPECT_EQ(layout->loose, "Aion2/Content/WwiseAudio");
      EXPECT_EQ(layout->payload_prefix, "pack/payload/");
      EXPECT_EQ(layout->files, 2u);
      EXPECT_EQ(layout->bytes, 10u);
    } else {
      ASSERT_FALSE(layout);
      EXPECT_EQ(layout.error(), c.message);
    }
  }
  // The reader: unknown keys are skipped, the array form is a record, a
  // byte-order mark and a repeated key are not read.
  ManifestFields fields;
  std::string text = manifest_text(fields, 1, 1);
  // Position 1 is just past the opening brace, so the new key comes first and its trailing comma
  // joins it to the rest.
  text.insert(1, R"("extra":{"deep":[1,2,3]},)");
  EXPECT_TRUE(read_voice_manifest(text, ""));
  EXPECT_EQ(read_voice_manifest("\xEF\xBB\xBF" + manifest_text(fields, 1, 1), "").error(), recognised);
  EXPECT_EQ(read_voice_manifest(R"({"schema":1,"schema":1})", "").error(), recognised);
  // Without keys, each value is known by its position alone. The locale "ko-KR" and chunk "7" from
  // the last list fill the placeholders of the pak template, and the hex "00" becomes a stub of
  // one zero byte.
  const std::string array_form =
      R"([1,"neutralise-voice-pak",["Aion2/Binaries/Win64/AION2.exe","Aion2/Content/Paks/L10N/Voice/{locale}/pakchunk{chunk}-Windows_0_P.pak","p","Aion2/Content/WwiseAudio"],["00",1,["sig","ucas","utoc"]],[["ko-KR","7",1,5]]])";
  auto layout = read_voice_manifest(array_form, "");
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->pak, "Aion2/Content/Paks/L10N/Voice/ko-KR/pakchunk7-Windows_0_P.pak");
  // The length is given because a plain "\0" literal would end at once and build an empty string.
  EXPECT_EQ(layout->stub, std::string(1, '\0'));
}

TEST(VoiceRules, SafeNames) {
  // Near misses that must pass: COMX and com lack the digit that makes a device name, and a dot
  // inside a segment is allowed where one at its end is not.
  for (const char* name : {"a/b.wem", "COMX.wem", "a/com.wem", "Media/中文.bnk", "x.y/z"}) {
    EXPECT_TRUE(is_safe_voice_relative_path(name)) << name;
  }
  // Windows reserves CON, LPT1 and COM9 in either case and with an extension too, and it drops a
  // dot or space at the end of a segment. Empty segments, "..", braces, backslashes, control
  // characters and the characters Windows forbids are refused as well.
  for (const char* name : {"a/CON.wem", "a/lpt1", "x./y", "a /b", "a/b ", "{x}", "a\\b", "/a", "a//b", "a/../b", "",
                           "a:b", "a*b", "a?b", "a|b", "a\"b", "a<b", "com9.txt", "a/\x01"}) {
    EXPECT_FALSE(is_safe_voice_relative_path(name)) << name;
  }
}

TEST(VoiceRules, TheManifestEntryIsTheShallowestFirstListed) {
  auto entries_of = [](std::vector<std::string> names) {
    std::vector<zip::ZipEntry> out;
    for (auto& n : names) {
      zip::ZipEntry e;
      e.name = std::move(n);
      out.push_back(std::move(e));
    }
    return out;
  };
  // The entry at the root wins although "b/manifest.json" is listed before it, and the letter case
  // of the name does not matter.
  auto found = find_voice_manifest_entry(entries_of({"b/manifest.json", "MANIFEST.JSON", "a/manifest.json"}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "MANIFEST.JSON");
  EXPECT_EQ(found->prefix, "");
  // A backslash counts as a separator, so "b\Manifest.json" is as deep as "a/manifest.json" and
  // wins by being listed first. The name is returned as the archive has it, while the prefix takes
  // a forward slash.
  found = find_voice_manifest_entry(entries_of({"x/y/manifest.json", "b\\Manifest.json", "a/manifest.json"}));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "b\\Manifest.json");
  EXPECT_EQ(found->prefix, "b/");
  // One folder is the deepest a manifest may lie, and the file name must match whole.
  EXPECT_FALSE(find_voice_manifest_entry(entries_of({"x/y/manifest.json", "manifest.json.bak"})));
}

TEST(VoiceRules, DiskSpaceBeforeAnInstall) {
  // The two sizes plus a 64 MiB reserve make 67109888 bytes. Exactly that much is enough, and one
  // byte less is refused with both figures in the message.
  const std::uint64_t need = 1000 + 24 + 67108864;
  EXPECT_TRUE(check_voice_disk_space(need, 1000, 24));
  EXPECT_EQ(check_voice_disk_space(need - 1, 1000, 24).error(),
            "游戏所在的磁盘空间不够，语音包没装上（需要 67109888 字节，剩余 67109887 字节）");
  EXPECT_EQ(check_voice_disk_space(std::nullopt, 1, 1).error(), "游戏所在的磁盘空间不够，语音包没装上（未能读取可用空间）");
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  // These sums do not fit in 64 bits. Wrapped round, they would look small and pass, so they are
  // refused as a bad manifest instead. With 0 in place of 1 the sum is exactly the maximum and
  // passes.
  EXPECT_EQ(check_voice_disk_space(top, top, 1).error(), std::string(not_recognised_text));
  EXPECT_EQ(check_voice_disk_space(top, top - 67108864, 1).error(), std::string(not_recognised_text));
  EXPECT_TRUE(check_voice_disk_space(top, top - 67108864, 0));
}

TEST(VoiceRules, SpaceBeforeADownload) {
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  // With nothing to store, each side still needs its own 64 MiB. On one volume the two needs are
  // added, so 128 MiB must be free, while separate volumes are judged one by one.
  auto one_volume = compute_voice_space(1000, 1000, SameVolume::yes, 0, 0, 0);
  EXPECT_FALSE(one_volume.ok) << "twice 64 MiB are needed";
  EXPECT_EQ(one_volume.need_game, 67108864u);
  EXPECT_EQ(one_volume.need_cache, 67108864u);
  EXPECT_TRUE(compute_voice_space(2 * 67108864, 2 * 67108864, SameVolume::yes, 0, 0, 0).ok);
  EXPECT_FALSE(compute_voice_space(2 * 67108864, 2 * 67108864 - 1, SameVolume::yes, 0, 0, 0).ok);
  EXPECT_TRUE(compute_voice_space(67108864, 67108864, SameVolume::no, 0, 0, 0).ok);
  // The cache need would overflow, so it stays at the maximum. It then equals the free space, yet
  // the answer is still no.
  auto huge = compute_voice_space(top, top, SameVolume::no, top, 0, 0);
  EXPECT_FALSE(huge.ok);
  EXPECT_EQ(huge.need_cache, top);
  // Small distinct numbers show where each argument goes: 1 is added to the cache need, 2 and 3 to
  // the game need.
  EXPECT_EQ(json::to_text(json::to_value(compute_voice_space(5, 6, SameVolume::no, 1, 2, 3)).value()),
            R"({"freeCache":6,"freeGame":5,"needCache":67108865,"needGame":67108869,"ok":false,"sameVolume":false})");
}

TEST(VoiceRules, TheReporterThrottlesEachStage) {
  // The reporter reads this variable through the second lambda, so the test moves time on without
  // sleeping.
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<VoiceStageProgress> sent;
  VoiceProgressReporter reporter([&](const VoiceStageProgress& p) { sent.push_back(p); }, [&] { return now; });
  reporter.report("installing", 0, 200);
  now += 50ms;
  reporter.report("installing", 50, 200);
  EXPECT_EQ(sent.size(), 1u) << "two reports 50 ms apart send one";
  // Still at 50 ms, when an "installing" report was just held back, yet "complete" goes out.
  reporter.report("complete", 200, 200);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.back().percentage, 100.0);
  now += 100ms;
  // 150 ms after the last "installing" that was sent, so this one passes: 100 of 200 is 50
  // percent.
  reporter.report("installing", 100, 200);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.back().percentage, 50.0);
  // A total of zero gives 0 percent instead of a division by zero. The previous record had 50, so
  // the 0 also shows that this one was sent.
  reporter.report("verifying", 0, 0);
  EXPECT_EQ(sent.back().percentage, 0.0);
  // 13107200 / 1048576 is 12.5, so MB here means 1024 * 1024 bytes, with one decimal kept even for
  // 300.0.
  EXPECT_EQ(download_progress_message(13107200, 314572800), "下载中... 12.5MB / 300.0MB");
}

TEST(VoiceRules, ThePartlyRestoredMessageKeepsTheOptionForm) {
  EXPECT_EQ(debug_quoted_failure(std::nullopt), "None");
  // Quotes, backslashes and line breaks get a backslash, and other control characters are written
  // as their hex code in braces.
  EXPECT_EQ(debug_quoted_failure(std::string("a\"b\\c\nd\x01")), "Some(\"a\\\"b\\\\c\\nd\\u{1}\")");
  // The first failure goes in as it is. The two optional ones take the quoted form, so an absent
  // one still shows as None.
  EXPECT_EQ(partly_restored_message("写失败", std::string("恢复失败"), std::nullopt),
            std::string(partly_restored_text) + "（写失败；Some(\"恢复失败\")；None）");
}

TEST(VoiceRules, ThePayloadScanListsOnlyThePayload) {
  std::vector<zip::ZipEntry> entries(4);
  entries[0].name = "pack/manifest.json";
  entries[1].name = "pack/payload/a.wem";
  entries[1].uncompressed_size = 5;
  entries[2].name = "other/b.wem";
  // The trailing slash marks a folder, which is under the prefix but is not listed.
  entries[3].name = "pack/payload/sub/";
  for (auto& e : entries) e.raw_name = e.name;
  auto files = scan_voice_entries(entries, "pack/payload/");
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].relative, "a.wem");
  // The index is the place in the archive's own entry list, not in the result, where this file is
  // at 0.
  EXPECT_EQ((*files)[0].index, 1u);
  // One byte over 1 GiB, the same size the manifest check refuses for its byte count.
  entries[1].uncompressed_size = 1073741825;
  EXPECT_EQ(scan_voice_entries(entries, "pack/payload/").error(), std::string(bad_files_text));
}

}  // namespace
}  // namespace ridod::aion2_voice::test
