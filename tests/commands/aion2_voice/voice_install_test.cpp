// The voice pack install, status and restore on generated game folders and
// pack archives: the full round trip back to the game's own bytes, every
// refusal of the install, the extraction threads, the classes of a voice
// pak found in the folder, drift, and the recovery after a failed write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "commands/ledger/ledger_store.hpp"
#include "platform/free_space.hpp"
#include "platform/process_list.hpp"
#include "support/held_step.hpp"
#include "voice_fixture.hpp"

namespace ridod::aion2_voice::test {
namespace {

using namespace std::chrono_literals;

// The stub the test packs' manifest describes.
std::string pack_stub() {
  // The length is given because the first byte is zero: without it the text would end there and be
  // empty. The random_bytes part has size 0 and adds nothing. These are the 16 bytes that the
  // default hex of ManifestFields decodes to.
  return random_bytes(0, 0) + std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
}

// Adds to the shared tree only the body that the two tests with a swapped folder have in common.
class VoiceInstallTest : public VoiceTree {
protected:
  void expect_install_where_checked_with_swapped(const stdfs::path& swapped);
};

TEST_F(VoiceInstallTest, AnInstallIsRestoredToTheGamesOwnBytes) {
  // Taken before anything is installed and compared again at the end. The pack written next lies
  // in the cache, outside the game folder, so it does not show here.
  const auto before = snapshot();
  const auto files = payload(6);
  const auto zip = write_pack(files);
  auto installed = install(zip);
  ASSERT_TRUE(installed) << installed.error();

  // The game folder holds the pack: the stub, no companions, the audio.
  EXPECT_EQ(read_bytes(pak()), pack_stub());
  for (const char* ext : {"sig", "ucas", "utoc"}) EXPECT_FALSE(stdfs::exists(companion(ext))) << ext;
  for (const auto& f : files) {
    // The archive's own folders are cut off: pack/payload/Media/v0.bnk is installed as
    // Media/v0.bnk below the audio folder.
    EXPECT_EQ(read_bytes(loose() / f.name.substr(std::string("pack/payload/").size())), f.content) << f.name;
  }
  EXPECT_FALSE(stdfs::exists(zip)) << "a successful install deletes the downloaded archive";
  // The work folder beside the audio folder, where the files are extracted first; after the move
  // nothing of it may remain.
  EXPECT_FALSE(stdfs::exists(ledger::with_suffix(loose(), ".ridod-tmp")));
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.front().stage, "verifying");
  EXPECT_EQ(events_.back().stage, "complete");
  EXPECT_EQ(events_.back().percentage, 100.0);
  // The six files have 100 to 105 bytes, 615 together. Only the payload counts, not the manifest
  // or the archive's size.
  EXPECT_EQ(events_.back().total_bytes, sum_of(files));

  auto status = voice_status_command(folders_, root_.string());
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(status->installed);
  EXPECT_EQ(*status->installed, (VoiceInstalledView{"1.0", 6, sum_of(files)}));
  EXPECT_FALSE(status->drift);
  EXPECT_EQ(status->foreign, VoicePakClass::none);
  // The present pak is now the 16-byte stub, so the size of 4096 has to come from the copy kept at
  // install time.
  EXPECT_EQ(status->pak_original, pak_content_.size()) << "the ledger's backup of the pak";

  auto restored = voice_restore_command(folders_, root_.string());
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->restored, 4u) << "the pak and its three companions";
  EXPECT_EQ(restored->removed, 6u) << "the audio folder's files";
  EXPECT_EQ(restored->needs_repair, 0u);
  // Also proves that no folder made by the install is left, since a snapshot lists folders.
  EXPECT_EQ(snapshot(), before);

  auto after = voice_status_command(folders_, root_.string());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->installed);
  EXPECT_FALSE(after->drift);
  EXPECT_EQ(after->pak_original, pak_content_.size());
}

TEST_F(VoiceInstallTest, APristineFolderAndARestoreWithNothingToUndo) {
  // The path names the inner folder in lower case, and the game is found from it all the same.
  auto status = voice_status_command(folders_, (root_ / "aion2").string());
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->installed);
  EXPECT_FALSE(status->drift);
  EXPECT_EQ(status->foreign, VoicePakClass::none);
  EXPECT_EQ(status->pak_original, pak_content_.size()) << "the default en-US pak";
  // The class none and a missing install are both written as null, and the pak's size sits in an
  // object of its own.
  EXPECT_EQ(json::to_text(voice_status_value(*status)),
            R"({"drift":false,"foreign":null,"installed":null,"pakOriginal":{"size":4096}})");

  auto restored = voice_restore_command(folders_, root_.string());
  ASSERT_TRUE(restored) << restored.error();
  // A restore without an earlier install succeeds with every count at zero.
  EXPECT_EQ(*restored, ledger::RestoreResultView{});
  EXPECT_FALSE(stdfs::exists(folders_.ledger)) << "nothing to undo writes no ledger";
  EXPECT_EQ(json::to_text(ledger::write_restore_result(*restored)),
            R"({"kept":0,"needsRepair":0,"needsRepairFiles":[],"removed":0,"restored":0,"stale":0})");

  // A folder further inside the game is not accepted: the search does not climb from Binaries to
  // the game's root.
  EXPECT_EQ(voice_status_command(folders_, (root_ / "Aion2" / "Binaries").string()).error(),
            "这个目录里没有找到永恒之塔2的游戏文件");
}

TEST_F(VoiceInstallTest, EveryRefusalLeavesTheGameFolderAlone) {
  // Each case prepares the folder in its own way and returns the archive to install. The table
  // then needs only the text expected, and one loop checks that nothing was changed.
  struct Case {
    std::string label;
    std::function<stdfs::path(VoiceInstallTest&)> make;
    std::string message;
  };
  // Makes a case from a change to the manifest fields and to the three payload files. The change
  // runs before write_pack counts the files, so a case that adds x.WEM with 3 bytes gets a
  // manifest with 4 files and 306 bytes and is refused for the name, not for the count.
  const auto with = [](auto change) {
    return [change](VoiceInstallTest& t) {
      ManifestFields fields;
      auto files = payload(3);
      change(fields, files);
      return t.write_pack(files, fields);
    };
  };
  const std::string recognised(not_recognised_text);
  const std::string bad(bad_files_text);
  const std::string newer(needs_newer_text);
  const std::vector<Case> cases = {
      {"outside the cache",
       [](VoiceInstallTest& t) {
         const auto zip = t.write_pack(payload(2));
         const auto outside = t.home_ / "elsewhere.zip";
         stdfs::rename(zip, outside);
         return outside;
       },
       std::string(not_in_cache_text)},
      {"a folder in its place",
       [](VoiceInstallTest& t) {
         // The name and the place are right, but it is not a regular file.
         stdfs::create_directories(t.cache() / "dir.zip");
         return t.cache() / "dir.zip";
       },
       std::string(not_in_cache_text)},
      {"a link out of the cache",
       [](VoiceInstallTest& t) {
         const auto zip = t.write_pack(payload(2));
         const auto outside = t.home_ / "real.zip";
         stdfs::rename(zip, outside);
         // The link lies in the cache while the file it names does not, so a check of the path's
         // text alone would let it through.
         stdfs::create_symlink(outside, zip);
         return zip;
       },
       std::string(not_in_cache_text)},
      {"not an archive",
       [](VoiceInstallTest& t) {
         // Named like a pack, so only reading it shows that it is no archive.
         write_bytes(t.cache() / "aion2-voice-x.zip", "not a zip");
         return t.cache() / "aion2-voice-x.zip";
       },
       recognised},
      {"no manifest",
       [](VoiceInstallTest& t) {
         // A well-formed archive that holds payload files alone.
         write_bytes(t.cache() / "a.zip", zip_of(payload(2)));
         return t.cache() / "a.zip";
       },
       recognised},
      {"manifest two folders deep",
       [](VoiceInstallTest& t) { return t.write_pack(payload(2), {}, "a.zip", "a/pack/manifest.json"); }, recognised},
      {"schema 2", with([](ManifestFields& s, auto&) { s.schema = "2"; }), newer},
      {"schema as text", with([](ManifestFields& s, auto&) { s.schema = "\"1\""; }), recognised},
      {"two locales",
       with([](ManifestFields& s, auto&) {
         // Both locales are well formed, so the answer is that a newer program is needed. The
         // empty list in the next case is simply not recognised.
         s.locales = R"([{"id":"en-US","chunk":"1","files":3,"bytes":1},{"id":"ko-KR","chunk":"2","files":3,"bytes":1}])";
       }),
       newer},
      {"no locale", with([](ManifestFields& s, auto&) { s.locales = "[]"; }), recognised},
      {"short mechanism", with([](ManifestFields& s, auto&) { s.mechanism = "neutralise-voice"; }), recognised},
      {"locale form", with([](ManifestFields& s, auto&) { s.id = "EN-us"; }), recognised},
      {"chunk form", with([](ManifestFields& s, auto&) { s.chunk = "12a"; }), recognised},
      {"odd hex", with([](ManifestFields& s, auto&) { s.hex = "abc"; }), recognised},
      {"stub of 65 bytes", with([](ManifestFields& s, auto&) { s.hex = std::string(130, 'a'); }), recognised},
      {"size not the decoded length", with([](ManifestFields& s, auto&) { s.stub_size = 3; }), recognised},
      {"two companions", with([](ManifestFields& s, auto&) { s.remove = R"(["sig","ucas"])"; }), recognised},
      {"four extensions", with([](ManifestFields& s, auto&) { s.remove = R"(["sig","ucas","utoc","pak"])"; }),
       recognised},
      {"another exe", with([](ManifestFields& s, auto&) { s.exe = "Aion2/Binaries/Win64/aion2.exe"; }), recognised},
      {"template in another case",
       with([](ManifestFields& s, auto&) {
         // Differs from the expected template only in the lower-case "voice"; the texts are
         // compared with case.
         s.pak_template = "Aion2/Content/Paks/L10N/voice/{locale}/pakchunk{chunk}-Windows_0_P.pak";
       }),
       recognised},
      {"another loose folder", with([](ManifestFields& s, auto&) { s.loose_root = "Aion2/Content/Audio"; }), recognised},
      {"a file count that differs", with([](ManifestFields& s, auto&) { s.files = 4; }), bad},
      {"a byte sum that differs", with([](ManifestFields& s, auto&) { s.bytes = 1; }), bad},
      {"an upper-case extension",
       with([](ManifestFields&, std::vector<PackEntry>& f) { f.push_back({"pack/payload/x.WEM", "abc"}); }), bad},
      {"names that differ in case",
       with([](ManifestFields&, std::vector<PackEntry>& f) {
         // Two names on Linux, but one file where the file system ignores case, and the second
         // would replace the first.
         f.push_back({"pack/payload/A.wem", "a"});
         f.push_back({"pack/payload/a.wem", "b"});
       }),
       bad},
      {"a file that is another's folder",
       with([](ManifestFields&, std::vector<PackEntry>& f) {
         // x.wem would have to be a file and a folder at once, which cannot be extracted.
         f.push_back({"pack/payload/x.wem", "a"});
         f.push_back({"pack/payload/x.wem/y.wem", "b"});
       }),
       bad},
      {"the payload folder's own entry",
       with([](ManifestFields&, std::vector<PackEntry>& f) { f.insert(f.begin(), {"pack/payload/", "", 040755, true}); }),
       bad},
      {"a link entry",
       with([](ManifestFields&, std::vector<PackEntry>& f) { f.push_back({"pack/payload/l.wem", "target", 0120777}); }),
       bad},
      {"a reserved device name",
       with([](ManifestFields&, std::vector<PackEntry>& f) { f.push_back({"pack/payload/a/CON.wem", "x"}); }), bad},
      {"no pak in the game",
       [](VoiceInstallTest& t) {
         // The pack is in order here; the refusal comes from the game folder.
         stdfs::remove(t.pak());
         return t.write_pack(payload(2));
       },
       std::string(no_pak_text)},
      {"a loose folder of unknown origin",
       [](VoiceInstallTest& t) {
         // An empty audio folder is enough, since no ledger entry says where it came from.
         stdfs::create_directories(t.loose());
         return t.write_pack(payload(2));
       },
       std::string(foreign_files_text)},
      {"a stub pak of unknown origin",
       [](VoiceInstallTest& t) {
         // Four bytes are within a stub's size, and there is neither a ledger entry nor a backup
         // to explain them.
         write_bytes(t.pak(), "tiny");
         return t.write_pack(payload(2));
       },
       std::string(foreign_files_text)},
      {"another tool's backup without its companions",
       [](VoiceInstallTest& t) {
         // The backup is large enough to count as the other tool's, but the three companions have
         // none, so that install cannot be undone completely.
         write_bytes(ledger::with_suffix(t.pak(), ".aion2voice.bak"), random_bytes(500, 3));
         return t.write_pack(payload(2));
       },
       std::string(other_tool_text)},
  };
  for (const auto& c : cases) {
    // Names the case in the output of each failed check inside the loop.
    SCOPED_TRACE(c.label);
    // Each case on a fresh game folder.
    stdfs::remove_all(root_);
    // The cache is emptied as well, or a link, folder or archive from the case before would still
    // lie there.
    stdfs::remove_all(cache());
    stdfs::create_directories(cache());
    write_bytes(root_ / "Aion2" / "Binaries" / "Win64" / "AION2.exe", "MZ stand-in");
    write_bytes(pak(), pak_content_);
    for (const char* ext : {"sig", "ucas", "utoc"}) write_bytes(companion(ext), std::string("companion ") + ext);
    const auto zip = c.make(*this);
    // Taken after the case was prepared, because several cases change the game folder themselves.
    const auto before = snapshot();
    auto result = install(zip);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_EQ(snapshot(), before);
    // The ledger lies outside the game folder, so the snapshot would not show one that had been
    // written.
    EXPECT_FALSE(stdfs::exists(folders_.ledger));
  }
}

TEST_F(VoiceInstallTest, TheStockPakIsCheckedAgainstTheExpectedDigest) {
  // One archive serves all four installs: the three refusals leave it in place and only the last,
  // successful one deletes it.
  const auto zip = write_pack(payload(2));
  const std::string mismatch(pak_mismatch_text);
  // The size is right and the digest is well formed but wrong.
  EXPECT_EQ(install(zip, ExpectedPak{std::string(64, 'a'), pak_content_.size()}).error(), mismatch);
  // Now the size is wrong by one byte as well.
  EXPECT_EQ(install(zip, ExpectedPak{hex_of(random_bytes(32, 1)), pak_content_.size() + 1}).error(), mismatch);
  // A text that is too short to be a digest is a mismatch too, not an error of its own kind.
  EXPECT_EQ(install(zip, ExpectedPak{"abc", pak_content_.size()}).error(), mismatch);
  auto digest = voice_file_sha256_hex(pak());
  ASSERT_TRUE(digest);
  // The same digest in capitals has to be accepted, so the comparison ignores case.
  std::string upper = *digest;
  // toupper is defined only for values an unsigned char can hold, hence the inner cast.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto installed = install(zip, ExpectedPak{upper, pak_content_.size()});
  EXPECT_TRUE(installed) << installed.error();
}

TEST_F(VoiceInstallTest, TheDiskSpaceBoundaryNamesBothNumbers) {
  const auto files = payload(3);
  // Room for the extracted files, for a copy of the pak and a margin of 64 MiB: 303 + 4096 +
  // 67108864 = 67113263 bytes.
  const auto need = sum_of(files) + pak_content_.size() + 67108864;
  {
    // One byte too few is refused, and the text names both figures, 67113263 and 67113262.
    platform::ScopedFreeSpace space(need - 1);
    auto refused = install(write_pack(files));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "游戏所在的磁盘空间不够，语音包没装上（需要 " + std::to_string(need) + " 字节，剩余 " +
                                   std::to_string(need - 1) + " 字节）");
  }
  {
    // Free space that cannot be read counts as not enough, with a text that says so.
    platform::ScopedFreeSpace space(std::nullopt);
    EXPECT_EQ(install(write_pack(files)).error(), "游戏所在的磁盘空间不够，语音包没装上（未能读取可用空间）");
  }
  // Exactly the bytes needed are enough, so the limit itself is included.
  platform::ScopedFreeSpace space(need);
  auto installed = install(write_pack(files));
  EXPECT_TRUE(installed) << installed.error();
}

TEST_F(VoiceInstallTest, ExtractionUsesUpToFourThreadsAndReportsTheFirstFailureInStartOrder) {
  // The counts follow from runs of a quarter of the files, rounded up. Five files make runs of 2
  // and so 3 threads, eight make runs of 2 and 4 threads, and nine make runs of 3, which need only
  // 3 threads.
  EXPECT_EQ(voice_extraction_thread_count(0), 0u);
  EXPECT_EQ(voice_extraction_thread_count(1), 1u);
  EXPECT_EQ(voice_extraction_thread_count(5), 3u);
  EXPECT_EQ(voice_extraction_thread_count(8), 4u);
  EXPECT_EQ(voice_extraction_thread_count(9), 3u);

  // One thread, a last run that is shorter than the others, and four full runs.
  for (std::size_t n : {1u, 5u, 8u}) {
    SCOPED_TRACE(n);
    std::vector<PackEntry> entries;
    std::vector<VoiceFileRecord> records;
    for (std::size_t i = 0; i < n; ++i) {
      entries.push_back({"f" + std::to_string(i) + ".wem", random_bytes(1000 + i, static_cast<unsigned>(i))});
      // The record's path has a folder that the entry's name lacks: the file goes where the record
      // says, and the number i picks the entry in the archive.
      records.push_back({"d/f" + std::to_string(i) + ".wem", 1000 + i, i});
    }
    const auto archive = home_ / ("x" + std::to_string(n) + ".zip");
    write_bytes(archive, zip_of(entries));
    const auto work = home_ / ("work" + std::to_string(n));
    std::vector<VoiceStageProgress> seen;
    // The reporter keeps the callback, which writes into seen, so seen is declared before it and
    // outlives it.
    VoiceProgressReporter reporter([&](const VoiceStageProgress& p) { seen.push_back(p); });
    std::uint64_t total = 0;
    for (const auto& r : records) total += r.size;
    auto done = extract_voice_files(archive, work, records, total, reporter);
    ASSERT_TRUE(done) << done.error();
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(read_bytes(work / records[i].relative), entries[i].content);
  }

  // Eight files, four threads of two. The second thread writes a first
  // file of 4 MiB (by then the first thread is surely past its first stop
  // check) and fails on its second; the first thread fails later, at the
  // end of a first file of 48 MiB it was still writing, whose checksum is
  // wrong. The first thread's text is the answer: join order, not time
  // order.
  std::vector<PackEntry> entries;
  std::vector<VoiceFileRecord> records;
  for (std::size_t i = 0; i < 8; ++i) {
    // Runs of two give the first thread g0 and g1 and the second g2 and g3, so the large files are
    // the first of their runs.
    entries.push_back({"g" + std::to_string(i) + ".wem", i == 0   ? std::string(48 << 20, '\0')
                                                        : i == 2 ? std::string(4 << 20, '\0')
                                                                 : "content " + std::to_string(i)});
    records.push_back({"g" + std::to_string(i) + ".wem", entries.back().content.size(), i});
  }
  const auto archive = home_ / "fail.zip";
  // The first entry's CRC-32, in its local header and in the central
  // directory alike: the mismatch shows only once all of it is read.
  std::string bytes = zip_of(entries);
  // The signature that starts a central directory header. The first match belongs to the first
  // entry, because the entries' contents cannot contain it.
  const auto central = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  // The CRC-32 starts at byte 14 of a local header and at byte 16 of a central one. Changing both
  // in the same way keeps the two headers in agreement, so comparing them finds nothing wrong.
  bytes[14] = static_cast<char>(bytes[14] ^ 0x5A);
  bytes[central + 16] = static_cast<char>(bytes[central + 16] ^ 0x5A);
  write_bytes(archive, bytes);
  const auto work = home_ / "work-fail";
  stdfs::create_directories(work);
  // Only the temporary file of g3 is hit, so g2 is written in full before the second thread fails.
  platform::arm_fault(platform::FsOp::open_write, work / "g3.wem.tmp", 5);
  VoiceProgressReporter reporter([](const VoiceStageProgress&) {});
  auto failed = extract_voice_files(archive, work, records, 64, reporter);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "解压文件失败: CRC-32 mismatch in entry data");
  // g1 is next in the first thread's run and is itself intact; it is missing because that thread
  // stopped after g0.
  EXPECT_FALSE(stdfs::exists(work / "g1.wem")) << "the stop flag ended the first thread's run";
}

TEST_F(VoiceInstallTest, AFailedWriteIsRestoredAndSaysSo) {
  const auto before = snapshot();
  const auto files = payload(4);
  const auto zip = write_pack(files);
  // The stub cannot be written: the install has extracted and moved the
  // audio, then gives up; the recovery puts everything back.
  platform::arm_fault(platform::FsOp::open_write, ledger::with_suffix(pak(), ".tmp"), 112);
  auto failed = install(zip);
  ASSERT_FALSE(failed);
  // The text says first that the game was restored and then gives the cause in full-width
  // brackets.
  EXPECT_TRUE(failed.error().starts_with(std::string(restored_text) + "（创建文件失败: ")) << failed.error();
  EXPECT_TRUE(failed.error().ends_with("）"));
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(stdfs::exists(zip)) << "the archive stays for another try";

  // Loaded with the option that leaves a damaged file as it is, so the check does not alter what
  // it looks at.
  auto ledger = ledger::load_install_ledger(folders_.ledger, ledger::DamagedLedger::leave);
  ASSERT_TRUE(ledger);
  // Nothing may be left to undo: an entry that stayed would make a later restore act on files that
  // are already the game's own.
  EXPECT_TRUE(ledger->entries.empty());
  EXPECT_TRUE(ledger->created_dirs.empty());

  // The fault was armed for one opening and is used up, so the same archive now installs.
  auto again = install(zip);
  EXPECT_TRUE(again) << again.error();
}

TEST_F(VoiceInstallTest, AFailedWriteWithAFailedRestoreIsPartlyRestored) {
  const auto zip = write_pack(payload(3));
  // The stub's temporary file cannot be made, and neither can the
  // restore's copy of the pak through the same name.
  platform::arm_fault(platform::FsOp::open_write, ledger::with_suffix(pak(), ".tmp"), 112, 2);
  auto failed = install(zip);
  ASSERT_FALSE(failed);
  // The cause of the failed install comes first, as in the case with a complete restore.
  const std::string lead = std::string(partly_restored_text) + "（创建文件失败: ";
  EXPECT_TRUE(failed.error().starts_with(lead)) << failed.error();
  // Behind the cause follow two optional texts in their debug form: the restore's own error inside
  // Some, and None for the second.
  EXPECT_NE(failed.error().find("；Some(\"恢复文件失败 "), std::string::npos) << failed.error();
  EXPECT_TRUE(failed.error().ends_with("\")；None）")) << failed.error();
  // What is left is still recorded: a second restore finishes the work.
  auto restored = voice_restore_command(folders_, root_.string());
  // Both armed failures are spent by now, so this restore can write the pak again from what the
  // ledger recorded.
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(read_bytes(pak()), pak_content_);
  for (const char* ext : {"sig", "ucas", "utoc"}) EXPECT_TRUE(stdfs::exists(companion(ext))) << ext;
  // The game had no audio folder before the install, so a finished restore removes it.
  EXPECT_FALSE(stdfs::exists(loose()));
}

// Once the folders the install writes in are held and the extracted
// files counted (the install held there, in a test build), the game's
// folder `swapped` is swapped for a link to a folder laid out alike, with
// a planted work folder, pak and companions where the install would find
// them. The audio still moves into the folder that was checked, the stub
// replaces the pak that was checked and the companions go from beside
// it; nothing moves into, is written over or is removed from the folder
// the link names.
void VoiceInstallTest::expect_install_where_checked_with_swapped(const stdfs::path& swapped) {
  const auto files = payload(4);
  const auto zip = write_pack(files);
  // The path that the install knows, first the real folder and later the link.
  const auto way = root_ / "Aion2" / swapped;
  // The name under which the real folder goes on existing after the swap.
  const auto checked = ledger::with_suffix(way, ".checked");
  const auto elsewhere = home_ / "elsewhere";
  // Compares the texts of the paths only, so the answer stays the same once the link is in place.
  // With Content/Paks/L10N swapped, the audio folder becomes ../../WwiseAudio, which starts with
  // ".." and so is not below it.
  const auto below_way = [&](const stdfs::path& p) { return *p.lexically_relative(way).begin() != ".."; };
  // Where a game path is once `swapped` is moved aside, and what the link
  // makes of it.
  const auto kept_at = [&](const stdfs::path& p) { return below_way(p) ? checked / p.lexically_relative(way) : p; };
  // Meaningful only for paths below the swapped folder; the callers ask below_way first where that
  // is not certain.
  const auto planted_at = [&](const stdfs::path& p) { return elsewhere / p.lexically_relative(way); };
  const std::vector<stdfs::path> companions = {companion("sig"), companion("ucas"), companion("utoc")};
  const auto work = ledger::with_suffix(loose(), ".ridod-tmp");
  // A work folder with the same name as the real one, which a move that looked the path up again
  // would pick.
  if (below_way(work)) write_bytes(planted_at(work) / "planted.wem", "planted");
  write_bytes(planted_at(pak()), "planted pak");
  for (const auto& c : companions) write_bytes(planted_at(c), "planted companion");

  // Filled from inside the held run, so it is empty until the install has come back.
  std::optional<Result<void, std::string>> installed;
  // The first callback is the install, held at the named point; the second makes the swap while it
  // waits. The result is false if the install never came to that point.
  const bool reached = testing::run_held_at(
      crash_before_move, home_ / "hold", [&] { installed.emplace(install(zip)); },
      [&] {
        // The real folder has to give up its name before the link can take it. A folder that is
        // held open stays the same folder under its new name.
        stdfs::rename(way, checked);
        stdfs::create_directory_symlink(elsewhere, way);
      });
  ASSERT_TRUE(reached);
  ASSERT_TRUE(installed);
  EXPECT_TRUE(*installed) << (*installed ? "" : installed->error());
  if (below_way(loose())) {
    // Neither the real audio nor the planted work folder may have been moved to the audio folder's
    // place behind the link.
    EXPECT_FALSE(stdfs::exists(planted_at(loose()))) << "moved into the link's folder";
    EXPECT_EQ(read_bytes(planted_at(work) / "planted.wem"), "planted");
  }
  for (const auto& f : files) {
    EXPECT_EQ(read_bytes(kept_at(loose()) / f.name.substr(std::string("pack/payload/").size())), f.content) << f.name;
  }
  // Read through the new name of the real folder, where the pak that was checked now lies.
  EXPECT_EQ(read_bytes(kept_at(pak())), pack_stub()) << "the stub is where the check looked";
  EXPECT_EQ(read_bytes(planted_at(pak())), "planted pak") << "the stub written through the link";
  // The stub is written under a temporary name first, and that file must not appear behind the
  // link either.
  EXPECT_FALSE(stdfs::exists(ledger::with_suffix(planted_at(pak()), ".tmp")));
  for (const auto& c : companions) {
    // Gone from the real folder, while the planted ones of the same names are still there.
    EXPECT_FALSE(stdfs::exists(kept_at(c))) << c;
    EXPECT_EQ(read_bytes(planted_at(c)), "planted companion") << "removed through the link: " << c;
  }
}

// The game's Content folder, on the way of the audio and of the pak.
TEST_F(VoiceInstallTest, TheAudioMovesIntoTheFolderCheckedEvenWhenItsWayBecomesALink) {
  // Audio, pak and companions all lie below Content, so every step of the install would pass
  // through the link.
  expect_install_where_checked_with_swapped("Content");
}

// A folder on the pak's way alone: the audio moves as ever, and the stub
// and the companions still go by the folder that was checked.
TEST_F(VoiceInstallTest, TheStubAndTheCompanionsStayInTheFolderCheckedWhenTheirWayBecomesALink) {
  // The audio folder lies beside Paks and keeps its path, so only the pak and the companions would
  // pass through the link.
  expect_install_where_checked_with_swapped(stdfs::path("Content") / "Paks" / "L10N");
}

TEST_F(VoiceInstallTest, ASecondInstallUndoesTheFirstBeforeWriting) {
  const auto before = snapshot();
  ASSERT_TRUE(install(write_pack(payload(5))));
  // Other paths than in the first pack, so a file of the first that was left behind cannot be
  // hidden by one of the second.
  const auto second = payload(2, "pack/payload/other/");
  auto installed = install(write_pack(second, {}, "aion2-voice-2.0.zip"));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_FALSE(stdfs::exists(loose() / "v0.bnk")) << "the first pack's files are gone";
  EXPECT_TRUE(stdfs::exists(loose() / "other" / "v1.wem"));
  auto restored = voice_restore_command(folders_, root_.string());
  ASSERT_TRUE(restored) << restored.error();
  // The files that come back are the game's own, so the second install did not keep the first
  // pack's stub as the original.
  EXPECT_EQ(snapshot(), before);
}

TEST_F(VoiceInstallTest, DriftAndTheGamesOwnPakPutBack) {
  ASSERT_TRUE(install(write_pack(payload(3))));
  // Only the audio goes; the stub and the ledger's record stay, which is enough to count as drift.
  stdfs::remove_all(loose());
  auto status = voice_status_command(folders_, root_.string());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->drift) << "the audio folder is gone";

  // The game repairs itself: its own pak is back.
  const auto repaired = random_bytes(5000, 99);
  write_bytes(pak(), repaired);
  status = voice_status_command(folders_, root_.string());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->drift);
  EXPECT_EQ(status->pak_original, repaired.size());
}

TEST_F(VoiceInstallTest, AnotherToolsInstallIsUndoneFromItsBackups) {
  const auto before = snapshot();
  // What another tool leaves: backups beside the four files, a stub pak,
  // its own loose audio.
  for (const auto& f : {pak(), companion("sig"), companion("ucas"), companion("utoc")}) {
    // Copied while the four files are still the game's own; the stub replaces the pak only
    // afterwards.
    stdfs::copy_file(f, ledger::with_suffix(f, ".aion2voice.bak"));
  }
  write_bytes(pak(), "stub");
  // One companion is missing altogether, so it can only come back from its backup.
  stdfs::remove(companion("ucas"));
  write_bytes(loose() / "theirs.wem", "other tool");

  auto status = voice_status_command(folders_, root_.string());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->foreign, VoicePakClass::script);
  // The present pak has 4 bytes; the size given is that of the other tool's backup.
  EXPECT_EQ(status->pak_original, pak_content_.size());

  auto installed = install(write_pack(payload(2)));
  ASSERT_TRUE(installed) << installed.error();
  // The other tool's audio is cleared before the new pack moves in, or its files would be mixed
  // with the pack's.
  EXPECT_FALSE(stdfs::exists(loose() / "theirs.wem"));
  EXPECT_FALSE(stdfs::exists(ledger::with_suffix(pak(), ".aion2voice.bak")));
  auto restored = voice_restore_command(folders_, root_.string());
  ASSERT_TRUE(restored) << restored.error();
  // The install put the game's own files back from the backups before it kept its copies, so the
  // restore ends at the state before either tool.
  EXPECT_EQ(snapshot(), before);
}

TEST_F(VoiceInstallTest, ThePresentVoicePakIsClassified) {
  struct Case {
    std::string label;
    std::function<void(VoiceInstallTest&)> make;
    VoicePakClass expected;
  };
  // The name under which the other tool keeps the pak. The cases share this helper through their
  // reference capture.
  const auto backup = [](VoiceInstallTest& t) { return ledger::with_suffix(t.pak(), ".aion2voice.bak"); };
  const std::vector<Case> cases = {
      {"the game's own files", [](VoiceInstallTest&) {}, VoicePakClass::none},
      {"a stub", [](VoiceInstallTest& t) { write_bytes(t.pak(), std::string(64, 's')); }, VoicePakClass::unknown},
      {"a stub beside a proper backup",
       [&](VoiceInstallTest& t) {
         // The smallest backup that counts: 65 bytes, one more than a stub may have.
         write_bytes(t.pak(), "s");
         write_bytes(backup(t), std::string(65, 'b'));
       },
       VoicePakClass::script},
      {"a backup of exactly 64 bytes",
       [&](VoiceInstallTest& t) {
         write_bytes(t.pak(), "s");
         // At 64 bytes the backup could be a stub itself, so it explains nothing and the class
         // stays unknown.
         write_bytes(backup(t), std::string(64, 'b'));
       },
       VoicePakClass::unknown},
      {"a linked backup",
       [&](VoiceInstallTest& t) {
         // The file behind the link is large enough, but a link is not taken for a backup, and the
         // pak itself is an ordinary one.
         write_bytes(t.home_ / "elsewhere.bak", std::string(500, 'b'));
         stdfs::create_symlink(t.home_ / "elsewhere.bak", backup(t));
       },
       VoicePakClass::none},
      {"an ordinary pak and a loose folder", [](VoiceInstallTest& t) { stdfs::create_directories(t.loose()); },
       VoicePakClass::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Undoes what a case may have changed: the pak, its backup and the audio folder. Removing a
    // linked backup removes the link, not the file it names.
    write_bytes(pak(), pak_content_);
    stdfs::remove(backup(*this));
    stdfs::remove_all(loose());
    c.make(*this);
    // With an empty ledger no install is on record, so the class comes from the files alone.
    EXPECT_EQ(classify_present_voice_pak(ledger::Ledger{}, root_, pak(), loose()), c.expected);
  }
}

TEST_F(VoiceInstallTest, NothingIsWrittenWhileTheGameRuns) {
  // A real process whose program is the game's executable.
  const auto exe = root_ / "Aion2" / "Binaries" / "Win64" / "AION2.exe";
  // The game is recognised by the program a process runs, so a copy of sleep takes the place of
  // the executable.
  stdfs::copy_file("/bin/sleep", exe, stdfs::copy_options::overwrite_existing);
  stdfs::permissions(exe, stdfs::perms::owner_all);
  // Sleeps for 30 seconds, longer than the loop below can wait between its tries.
  auto child = platform::start_child({exe, {"30"}, root_, {}});
  ASSERT_TRUE(child) << child.error().display();
  const auto zip = write_pack(payload(2));
  std::string answer;
  // The new process may not be seen as the game at once, so the install is tried up to 100 times
  // with pauses of 50 ms, about 5 seconds in all.
  for (int i = 0; i < 100; ++i) {
    auto result = install(zip);
    answer = result ? "installed" : result.error();
    if (answer == game_running_text) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer, game_running_text);
  // The restore writes to the game folder too and is refused with the same text; the status only
  // reads.
  EXPECT_EQ(voice_restore_command(folders_, root_.string()).error(), game_running_text);
  EXPECT_TRUE(voice_status_command(folders_, root_.string())) << "the status is still answered";
  (void)child->terminate();
  (void)child->wait_for_exit(5000ms);
}

}  // namespace
}  // namespace ridod::aion2_voice::test
