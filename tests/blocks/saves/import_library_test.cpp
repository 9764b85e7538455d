// GTA6 save-library archives made by Python's zipfile and unpacked under
// the archive rules, the save set checks they end in, and the import
// sources of other launchers found on real folders of a temporary home.
#include <cstdlib>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "blocks/saves/local/gta6_save_library.hpp"
#include "blocks/saves/local/import_sources.hpp"
#include "core/json/json.hpp"
#include "platform/fault_injection.hpp"
#include "saves/manifest_text.hpp"
#include "saves/store/save_names.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::saves_local {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// One entry: name, bytes, Unix mode (0: Python's default), and a count of
// zero bytes written instead of the bytes (for a large declared size).
struct LibraryZipEntry {
  std::string name;
  std::string content;
  // The whole mode word, file type bits included: 0120777 is a symbolic link and 010644 a FIFO.
  // With 0 the script picks a folder mode for names ending in a slash and a regular file mode for
  // others.
  unsigned mode = 0;
  std::uint64_t zeros = 0;
};

// Hands the entries to Python as a JSON listing, next to a script that writes them with zipfile.
// Names and modes go through as given, so the archive can hold entries that ordinary packing tools
// would not make.
bool write_library_zip(const stdfs::path& out, const std::vector<LibraryZipEntry>& entries) {
  json::Array list;
  // The order name, content, mode, zeros is the one the Python loop unpacks; change both together.
  for (const auto& e : entries)
    list.push_back(json::Value(json::Array{json::Value(e.name), json::Value(e.content), json::Value(e.mode),
                                           json::Value(e.zeros)}));
  const stdfs::path listing = out.string() + ".json";
  const stdfs::path script = out.string() + ".py";
  // The stream is a temporary and closes at the end of the statement, so the listing is complete
  // on disk before Python opens it.
  std::ofstream(listing, std::ios::binary) << json::to_text(json::Value(std::move(list)));
  // Unix modes travel in the upper 16 bits of external_attr, hence the shift, and create_system 3
  // marks the entry as made on Unix. Zero bytes are streamed in blocks of 1 MiB, so an entry of
  // hundreds of megabytes is never held in memory and deflates to a small archive.
  std::ofstream(script) << R"(import json, sys, zipfile, warnings
warnings.simplefilter("ignore")
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
    for name, content, mode, zeros in json.load(open(sys.argv[1])):
        info = zipfile.ZipInfo(name, (2026, 1, 2, 3, 4, 6))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 3
        if mode:
            info.external_attr = mode << 16
        elif name.endswith("/"):
            info.external_attr = (0o40755 << 16) | 0x10
        else:
            info.external_attr = 0o100644 << 16
        if zeros:
            with z.open(info, "w", force_zip64=True) as f:
                block = bytes(1 << 20)
                left = zeros
                while left:
                    n = min(left, len(block))
                    f.write(block[:n])
                    left -= n
        else:
            z.writestr(info, content)
)";
  const std::string command = "python3 '" + script.string() + "' '" + listing.string() + "' '" + out.string() + "'";
  // A missing python3 also ends in a non-zero status. The callers assert on the result, so this
  // shows up as a failed test and not as a skipped one.
  const bool made = std::system(command.c_str()) == 0;
  stdfs::remove(listing);
  stdfs::remove(script);
  return made;
}

// Ends in a slash, so it works both as the prefix of an entry name, as in slot_folder + "v1/0",
// and as the test for entries that belong to this slot.
const std::string slot_folder = "7952987A/saves/profile/" + saves::encode_slot_folder_name("slot-one") + "/";

// A slot as the generation writer leaves one, below "7952987A/saves/profile".
std::vector<LibraryZipEntry> library_slot(const std::string& key, std::uint64_t generation = 1) {
  // The slot's file names are relative to the profile folder, so the prefix makes them archive
  // names. With the single blob "blob" and generation 1 the slot holds v1/manifest and v1/0.
  std::vector<LibraryZipEntry> entries;
  for (auto& [name, bytes] : saves::gta6_slot_files(key, "slot", {"blob"}, generation))
    entries.push_back({"7952987A/saves/profile/" + name, bytes});
  return entries;
}

// The smallest set the tests treat as good: the data folder entry, one slot below saves and one
// storage file. Cases add to it or take its slot away, so a refusal comes from the one thing
// changed.
std::vector<LibraryZipEntry> good_library() {
  std::vector<LibraryZipEntry> entries{{"7952987A/", ""}};
  for (auto& e : library_slot("slot-one")) entries.push_back(e);
  entries.push_back({"7952987A/storage/profile.bin", "storage"});
  return entries;
}

// A case is refused unless it says otherwise: accepted is false by default, so the short entries
// with only a label and extra files are all refusals.
struct ArchiveCase {
  const char* label;
  std::vector<LibraryZipEntry> extra;
  bool drop_slot = false;
  bool accepted = false;
};

TEST(SaveLibraryArchive, EveryEntryIsCheckedBeforeTheSetIsAccepted) {
  // One bad entry refuses the whole archive, even beside a good slot. A damaged v2 manifest does
  // so although v1 reads, whereas the folder summary tested further down falls back to the older
  // generation. The twin v1/MANIFEST differs from v1/manifest by case alone, and on a file system
  // that ignores case both would be one file.
  const std::vector<ArchiveCase> cases = {
      {"a well-formed set", {}, false, true},
      {"folder entries of the members", {{"7952987A/saves/", ""}, {"7952987A/storage/", ""}}, false, true},
      {"a .. element below saves", {{"7952987A/saves/../escape.bin", "x"}}},
      {"case twins of a slot file", {{slot_folder + "v1/MANIFEST", "twin"}}},
      {"upper-case member prefix", {{"7952987A/SAVES/other.bin", "x"}}},
      {"a file right in the data folder", {{"7952987A/loose.bin", "x"}}},
      {"an entry outside the data folder", {{"other/file.bin", "x"}}},
      {"a symbolic link", {{"7952987A/saves/link", "/etc/passwd", 0120777}}},
      {"a FIFO", {{"7952987A/saves/pipe", "", 010644}}},
      {"a character device", {{"7952987A/storage/dev", "", 020644}}},
      {"no slot in the saves folder", {{"7952987A/saves/readme.txt", "no slot"}}, true},
      {"a slot version that is no version", {{slot_folder + "v0/0", "x"}}},
      {"a slot version whose manifest does not read", {{slot_folder + "v2/manifest", "damaged"}}},
      {"a second slot beside the first", library_slot("slot-two"), false, true},
      {"only a slot whose manifest names another folder",
       {{"7952987A/saves/profile/" + saves::encode_slot_folder_name("slot-z") + "/v1/manifest",
         saves::entry("slot-one") + saves::entry("slot") + saves::entry("b0")},
        {"7952987A/saves/profile/" + saves::encode_slot_folder_name("slot-z") + "/v1/0", "blob"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    std::vector<LibraryZipEntry> entries;
    // Dropping the slot leaves the data folder entry and the storage file, so such a case fails
    // for want of a usable slot and not for a missing member.
    for (auto& e : good_library())
      if (!c.drop_slot || !e.name.starts_with(slot_folder)) entries.push_back(e);
    for (const auto& e : c.extra) entries.push_back(e);
    ASSERT_TRUE(write_library_zip(dir.path() / "library.zip", entries)) << "python3 zipfile";
    const stdfs::path work = dir.path() / "work";
    auto trees = extract_gta6_save_archive(dir.path() / "library.zip", work);
    if (!c.accepted) {
      ASSERT_FALSE(trees);
      // Whatever is wrong with the content, the kind is integrity; io is kept for an archive that
      // cannot be read at all.
      EXPECT_EQ(trees.error().kind, saves::SaveErrorKind::integrity) << trees.error().detail;
      EXPECT_FALSE(stdfs::exists(dir.path() / "escape.bin"));
      EXPECT_FALSE(stdfs::exists(dir.path() / "work" / "escape.bin"));
      continue;
    }
    ASSERT_TRUE(trees) << trees.error().detail;
    // The result is keyed by member name, and both members must be filled in, not merely present
    // as keys.
    ASSERT_TRUE(trees->at("saves") && trees->at("storage"));
    // Still one file in the case that also has an entry for the storage folder itself: folder
    // entries are not counted as files.
    EXPECT_EQ(trees->at("storage")->files.size(), 1u);
    EXPECT_EQ(testing::read_bytes(work / "data" / "7952987A" / "storage" / "profile.bin"), "storage");
    // Entries land below work/data under their archive names, which is why slot_folder can be
    // appended as it is.
    EXPECT_EQ(testing::read_bytes(work / "data" / slot_folder / "v1" / "0"), "blob");
  }
}

TEST(SaveLibraryArchive, DeclaredContentAboveHalfAGibibyteIsRefusedBeforeAnythingIsWritten) {
  testing::TempDir dir;
  auto entries = good_library();
  // The big entry alone stays 7 bytes under the limit. The 7 bytes of "storage" bring the sum
  // exactly to it, and the slot's blob and manifest push it over, so only a check that adds up all
  // the entries refuses this archive.
  entries.push_back({"7952987A/storage/big.bin", "", 0, save_library_size_limit - 7});
  ASSERT_TRUE(write_library_zip(dir.path() / "library.zip", entries)) << "python3 zipfile";
  auto trees = extract_gta6_save_archive(dir.path() / "library.zip", dir.path() / "work");
  ASSERT_FALSE(trees);
  EXPECT_EQ(trees.error().kind, saves::SaveErrorKind::integrity);
  EXPECT_FALSE(stdfs::exists(dir.path() / "work" / "data" / "7952987A" / "storage" / "big.bin"));
}

TEST(SaveLibraryArchive, ADamagedArchiveIsIntegrityAndAMissingOneAnIoError) {
  testing::TempDir dir;
  // The text opens with the signature of a zip entry but has no directory of entries behind it, so
  // the file opens and then fails as an archive.
  testing::write_bytes(dir.path() / "broken.zip", "PK\x03\x04 not really");
  auto broken = extract_gta6_save_archive(dir.path() / "broken.zip", dir.path() / "work");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, saves::SaveErrorKind::integrity);
  auto missing = extract_gta6_save_archive(dir.path() / "missing.zip", dir.path() / "work");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, saves::SaveErrorKind::io);
}

TEST(Gta6SavesSummary, SlotsAreCountedFiveLevelsDownAndTheBudgetCutsTheCountShort) {
  testing::TempDir dir;
  const stdfs::path saves = dir.path() / "saves";
  // This slot lies directly in the saves folder; the one further down tests the depth.
  saves::write_gta6_slot(saves, "slot-a");
  testing::write_bytes(saves / "settings.ini", "skipped");
  stdfs::path deep = saves;
  // Builds d0/d1/d2/d3/d4, so the slot folder put there is the sixth level below saves and is
  // still found.
  for (int i = 0; i < 5; ++i) deep /= "d" + std::to_string(i);
  saves::write_gta6_slot(deep, "slot-b");
  auto summary = summarize_gta6_saves_folder(saves);
  ASSERT_TRUE(summary) << summary.error().detail;
  EXPECT_EQ(summary->slot_count, 2u);
  EXPECT_FALSE(summary->truncated);
  EXPECT_TRUE(summary->latest.has_value());

  // With d5 added the slot folder is on the seventh level. It is left out of the count, and
  // truncated tells the caller that the number is a lower bound.
  saves::write_gta6_slot(deep / "d5", "slot-c");
  summary = summarize_gta6_saves_folder(saves);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->slot_count, 2u) << "seven levels down is not read";
  EXPECT_TRUE(summary->truncated);

  testing::TempDir full;
  // One file more than the budget of 4000 entries. Running out of budget still gives a summary,
  // marked as truncated, and not an error.
  for (int i = 0; i < 4001; ++i) testing::write_bytes(full.path() / ("f" + std::to_string(i)), "");
  summary = summarize_gta6_saves_folder(full.path());
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->truncated);

  // CON is a reserved device name on Windows. One such name fails the whole summary, unlike
  // settings.ini above, which is passed over.
  testing::write_bytes(saves / "CON", "device name");
  EXPECT_FALSE(summarize_gta6_saves_folder(saves));
}

// Each slot is read through its manifest: a folder counts only when a
// generation of it reads whole, and its time is the manifest's. One good
// slot sits beside each case.
TEST(Gta6SavesSummary, ASlotCountsOnlyWhenItsManifestReadsAndItsTimeIsTheManifests) {
  struct Case {
    const char* label;
    // A std::function and not a function pointer, because some of the cases capture manifest_of.
    // They hold it by reference, so it must outlive the table.
    std::function<void(const stdfs::path& saves)> plant;
    // The good slot-a is included: 1 means that the planted slot was not counted, 2 that it was.
    std::uint64_t slots;
  };
  const auto manifest_of = [](const stdfs::path& slot, int generation = 1) {
    return slot / ("v" + std::to_string(generation)) / "manifest";
  };
  const std::vector<Case> cases = {
      {"a well-formed slot", [](const stdfs::path& saves) { saves::write_gta6_slot(saves / "p", "slot-b"); }, 2},
      {"a slot-named folder without a manifest",
       [](const stdfs::path& saves) { testing::write_bytes(saves / "p" / "s~0123456789abcdef" / "v1" / "0", "x"); }, 1},
      {"a manifest whose key names another folder",
       [](const stdfs::path& saves) {
         // The slot is whole and only its folder name changes. The name is derived from the key,
         // so a manifest with key slot-b cannot belong to the folder of slot-z.
         const stdfs::path slot = saves::write_gta6_slot(saves / "p", "slot-b");
         stdfs::rename(slot, saves / "p" / saves::encode_slot_folder_name("slot-z"));
       },
       1},
      {"a manifest cut off inside its label",
       [&](const stdfs::path& saves) {
         const stdfs::path slot = saves::write_gta6_slot(saves / "p", "slot-b", "a long label");
         // The length announces the 12 bytes of "a long label", but only the 4 bytes "a lo"
         // follow, so the label runs past the end of the file.
         testing::write_bytes(manifest_of(slot), saves::entry("slot-b") + saves::le32(12) + "a lo");
       },
       1},
      {"a manifest announcing more blobs than the count file",
       [&](const stdfs::path& saves) {
         const stdfs::path slot = saves::write_gta6_slot(saves / "p", "slot-b");
         testing::write_bytes(manifest_of(slot), saves::entry("slot-b") + saves::entry("slot") + saves::entry("b0") +
                                                     saves::entry("b1"));
       },
       1},
      {"a damaged newest generation over a whole older one",
       [&](const stdfs::path& saves) {
         // Both generations go into the same slot folder, as v1 and v2. Once v2 has lost its blob
         // it no longer reads whole, v1 is used instead, and the slot counts: 2 with slot-a.
         saves::write_gta6_slot(saves / "p", "slot-b", "slot", {"old"}, 1);
         const stdfs::path slot = saves::write_gta6_slot(saves / "p", "slot-b", "slot", {"new"}, 2);
         stdfs::remove(slot / "v2" / "0");
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    const stdfs::path saves = dir.path() / "saves";
    saves::write_gta6_slot(saves, "slot-a");
    c.plant(saves);
    auto summary = summarize_gta6_saves_folder(saves);
    ASSERT_TRUE(summary) << summary.error().detail;
    EXPECT_EQ(summary->slot_count, c.slots);
    // A slot that does not read is left out without marking the count as cut short; truncated
    // speaks only of depth and budget.
    EXPECT_FALSE(summary->truncated);
  }

  // The slot's time is its manifest's, not its folder's.
  testing::TempDir dir;
  const stdfs::path slot = saves::write_gta6_slot(dir.path(), "slot-a");
  const auto saved = stdfs::file_time_type::clock::now() - std::chrono::hours(240);
  // Only the manifest is set back by 240 hours, ten days. The slot folder keeps the time of its
  // making, so the two candidates for the slot's time lie far apart.
  stdfs::last_write_time(manifest_of(slot), saved);
  auto summary = summarize_gta6_saves_folder(dir.path());
  ASSERT_TRUE(summary) << summary.error().detail;
  ASSERT_TRUE(summary->latest.has_value());
  const auto manifest = platform::metadata_no_follow(manifest_of(slot));
  const auto folder = platform::metadata_no_follow(slot);
  ASSERT_TRUE(manifest && folder);
  // Compared with the time read back from the disk and not with saved, since a file system may
  // store times more coarsely than the clock gives them.
  EXPECT_EQ(*summary->latest, manifest->modified);
  // The real gap is about 240 hours; asking for more than 200 leaves room for rounding and a slow
  // run.
  EXPECT_GT(folder->modified - *summary->latest, std::chrono::hours(200));

  // An operating-system error inside a slot fails the summary.
  platform::ScopedFaults faults;
  // From here on opening the manifest for reading fails with a system error. A manifest that reads
  // as damaged merely drops its slot, but one that cannot be read must not pass for a lower count.
  platform::arm_fault(platform::FsOp::open_read, manifest_of(slot), 5);
  summary = summarize_gta6_saves_folder(dir.path());
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind, saves::SaveErrorKind::io);
}

// The slot reads spend the summary's one budget of 4000 entries.
TEST(Gta6SavesSummary, TheSlotReadsSpendTheSummarysBudget) {
  // The slot costs 1 + 1 + 10 = 12 entries. 3985 + 12 = 3997 fits into 4000, while 3995 + 12 =
  // 4007 does not. Were the slot's inside free of charge, 3995 files and one folder would make
  // 3996 and fit as well, so the second case shows that the reads are charged.
  for (const auto& [plain_files, truncated] : std::vector<std::pair<int, bool>>{{3985, false}, {3995, true}}) {
    SCOPED_TRACE(plain_files);
    testing::TempDir dir;
    // Its folder, its generation's one entry and ten manifest entries.
    saves::write_gta6_slot(dir.path(), "slot-a", "slot", std::vector<std::string>(10, "blob"));
    for (int i = 0; i < plain_files; ++i) testing::write_bytes(dir.path() / ("f" + std::to_string(i)), "");
    auto summary = summarize_gta6_saves_folder(dir.path());
    ASSERT_TRUE(summary) << summary.error().detail;
    EXPECT_EQ(summary->truncated, truncated);
    // The count is checked only for a full pass: folder entries come in no set order, so a pass
    // cut short may or may not have reached the slot.
    if (!truncated) {
      EXPECT_EQ(summary->slot_count, 1u);
    }
  }
}

// A save set rebuilt from what a restore journal recorded: the root's two
// members in either order under two distinct portable ids; anything else
// is refused with the code the caller maps.
TEST(Gta6RecordedSaveSet, OnlyTheRootsPairUnderTwoDistinctIdsIsRebuilt) {
  testing::TempDir dir;
  const stdfs::path root = dir.path() / "runtime";
  const stdfs::path data = root / "data" / "7952987A";
  // Only saves is created. The storage folder never exists in this test, and the recorded pair is
  // accepted all the same.
  stdfs::create_directories(data / "saves");
  stdfs::create_directories(dir.path() / "real");
  // The link leads to a folder that does exist, so the case that uses it is refused for the link
  // and not for a missing root.
  stdfs::create_symlink(dir.path() / "real", dir.path() / "linked");
  const stdfs::path saves = data / "saves";
  const stdfs::path storage = data / "storage";
  using payload::TaskError;
  struct Case {
    const char* label;
    stdfs::path root;
    std::vector<stdfs::path> folders;
    std::vector<std::string> ids;
    // Empty means that the set is accepted and targets is compared; otherwise only the code is.
    std::optional<TaskError> refused;
    std::vector<std::pair<std::string, stdfs::path>> targets;  // when accepted
  };
  // The root is checked before the pair: the missing and the linked root come with folders that
  // are not theirs, which alone would be invalid_params, yet the answer is unavailable. Ids are
  // sorted on their own and then matched to the folders by position. Ids storage, saves with
  // folders storage, saves therefore give the key "saves" for the storage folder.
  const std::vector<Case> cases = {
      {"the recorded pair", root, {saves, storage}, {"saves", "storage"}, std::nullopt,
       {{"saves", saves}, {"storage", storage}}},
      {"ids sorted, folders kept in their order", root, {storage, saves}, {"storage", "saves"}, std::nullopt,
       {{"saves", storage}, {"storage", saves}}},
      {"a trailing separator is the same element list", root, {saves.string() + "/", storage}, {"saves", "storage"},
       std::nullopt, {{"saves", stdfs::path(saves.string() + "/")}, {"storage", storage}}},
      {"a relative root", "runtime", {saves, storage}, {"saves", "storage"}, TaskError::unavailable, {}},
      {"a root with ..", root / ".." / "runtime", {saves, storage}, {"saves", "storage"}, TaskError::unavailable, {}},
      {"a missing root", dir.path() / "gone", {saves, storage}, {"saves", "storage"}, TaskError::unavailable, {}},
      {"a root reached through a link", dir.path() / "linked", {saves, storage}, {"saves", "storage"},
       TaskError::unavailable, {}},
      {"one folder", root, {saves}, {"saves", "storage"}, TaskError::invalid_params, {}},
      {"three folders", root, {saves, storage, saves}, {"saves", "storage"}, TaskError::invalid_params, {}},
      {"saves twice", root, {saves, saves}, {"saves", "storage"}, TaskError::invalid_params, {}},
      {"another root's member", root, {saves, dir.path() / "other" / "data" / "7952987A" / "storage"},
       {"saves", "storage"}, TaskError::invalid_params, {}},
      {"a member in other case", root, {data / "Saves", storage}, {"saves", "storage"}, TaskError::invalid_params, {}},
      {"one id", root, {saves, storage}, {"saves"}, TaskError::invalid_params, {}},
      {"ids equal ignoring case", root, {saves, storage}, {"saves", "SAVES"}, TaskError::invalid_params, {}},
      {"an id with a slash", root, {saves, storage}, {"saves", "a/b"}, TaskError::invalid_params, {}},
      {"an id that is not portable", root, {saves, storage}, {"saves", ".."}, TaskError::invalid_params, {}},
      {"an empty id", root, {saves, storage}, {"saves", ""}, TaskError::invalid_params, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto set = classify_gta6_save_path(c.root, c.folders, c.ids);
    if (c.refused) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error(), *c.refused);
      continue;
    }
    ASSERT_TRUE(set);
    EXPECT_EQ(set->game_key, "gta6");
    EXPECT_TRUE(set->pair);
    ASSERT_EQ(set->targets.size(), c.targets.size());
    // Compared by position, as the order of the targets is part of the result.
    for (std::size_t i = 0; i < c.targets.size(); ++i) {
      EXPECT_EQ(set->targets[i].key, c.targets[i].first);
      EXPECT_EQ(set->targets[i].folder, c.targets[i].second);
    }
  }
}

TEST(ShortTextId, TheLibraryItemTextRule) {
  // Letters beyond ASCII and a blank inside the text are fine. A blank at the start is not, nor is
  // the control character DEL.
  EXPECT_TRUE(is_valid_short_text_id("精选存档 1"));
  EXPECT_FALSE(is_valid_short_text_id(""));
  EXPECT_FALSE(is_valid_short_text_id(" abc"));
  EXPECT_FALSE(is_valid_short_text_id("abc\x7f"));
  // 128 is the longest length accepted, and 129 is the first one refused.
  EXPECT_TRUE(is_valid_short_text_id(std::string(128, 'a')));
  EXPECT_FALSE(is_valid_short_text_id(std::string(129, 'a')));
}

// ---- Import sources ------------------------------------------------------------------------

// A home with a Windows-style environment and the installation's own data
// folder; each case plants launchers' folders.
class ImportSourcesTest : public ::testing::Test {
protected:
  // Runs before each test, and the table test below calls it again for each of its cases. It
  // resets the three base variables but clears no others, so a test that sets more has to erase
  // them itself.
  void SetUp() override {
    env_["LOCALAPPDATA"] = (home() / "Local").string();
    env_["APPDATA"] = (home() / "Roaming").string();
    env_["USERPROFILE"] = home().string();
    own_ = home() / "runtime" / "data" / "7952987A";
    plant(own_, true, true);
    // The save set is worked out from the own data folder, so it comes after own_ has been set and
    // planted.
    set_ = gta6_save_set_of_data_folder(own_);
  }

  stdfs::path home() const { return dir_.path() / "home"; }

  // Makes a data folder with either member or both. With slot false the saves folder is there but
  // empty, which is how a source ends up "incomplete" instead of "ready".
  static void plant(const stdfs::path& data, bool saves, bool storage, bool slot = true) {
    if (saves && slot) saves::write_gta6_slot(data / "saves" / "p", "slot-one", "slot", {"slot"});
    else if (saves) stdfs::create_directories(data / "saves");
    if (storage) testing::write_bytes(data / "storage" / "profile.bin", "storage");
  }

  ImportMachine machine() const {
    ImportMachine m;
    // The lambda takes a copy of the environment, so a machine keeps the variables it was made
    // with. list() makes a new one each time, and a change to env_ therefore counts from the next
    // listing.
    m.environment = [env = env_](std::string_view name) -> std::optional<std::string> {
      auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    return m;
  }

  Result<json::Value, payload::TaskError> list(const ImportSourceOwner& owner) {
    // The clock and the mounted check are passed in from the fixture, so tests move time by
    // changing now_ and unmount by clearing mounted_, with no waiting.
    return list_import_sources(table_, owner, machine(), own_, set_, [this] { return mounted_; }, now_);
  }
  Result<json::Value, payload::TaskError> list() { return list(owner_); }

  // kind and label of each listed source, with its pair word.
  static std::vector<std::string> summary_of(const json::Value& reply) {
    std::vector<std::string> out;
    for (const auto& s : reply.as_object().find("sources")->as_array()) {
      const auto& o = s.as_object();
      // Gives for instance "quenby:Quenby 1:ready". The number in the label counts the listed
      // sources of one kind, so the expected lists also pin the order in which sources are found.
      out.push_back(o.find("kind")->as_string() + ":" + o.find("label")->as_string() + ":" +
                    o.find("pair")->as_string());
    }
    return out;
  }

  testing::TempDir dir_;
  std::map<std::string, std::string> env_;
  stdfs::path own_;
  saves::SaveSet set_;
  // Shared by all the listings of one test: ids from an earlier listing stay registered until they
  // expire or their page lists again.
  ImportSourceTable table_;
  bool mounted_ = true;
  // A time set by hand instead of the real clock, so the expiry limits can be tested to the
  // second.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point{} + 1000h;
  ImportSourceOwner owner_{"page-a", payload::Scope{0, "gta6", std::string("inst"), std::nullopt}};
};

TEST_F(ImportSourcesTest, QuenbyHomesFollowTheirVariablesAndTheFoldersFile) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    const char* folders_txt;  // nullptr: none
    std::vector<std::string> planted;  // homes (below the temp home) holding data/7952987A
    std::vector<std::string> expected;
  };
  // Only the exact value "1" in QUENBY_HOME_PICKED turns QUENBY_HOME off; "true" and "1 " do not.
  // In folders.txt blanks around key and value are dropped, the key must match in case, and a line
  // with an empty value is passed over for the next one. The two default homes come from
  // LOCALAPPDATA and from AppData/LocalLow below USERPROFILE.
  const std::vector<Case> cases = {
      {"QUENBY_HOME searched", {{"QUENBY_HOME", "qh"}}, nullptr, {"qh"}, {"quenby:Quenby 1:ready"}},
      {"picked 1 ignores QUENBY_HOME", {{"QUENBY_HOME", "qh"}, {"QUENBY_HOME_PICKED", "1"}}, nullptr, {"qh"}, {}},
      {"picked true keeps it", {{"QUENBY_HOME", "qh"}, {"QUENBY_HOME_PICKED", "true"}}, nullptr, {"qh"},
       {"quenby:Quenby 1:ready"}},
      {"picked '1 ' keeps it", {{"QUENBY_HOME", "qh"}, {"QUENBY_HOME_PICKED", "1 "}}, nullptr, {"qh"},
       {"quenby:Quenby 1:ready"}},
      {"an empty QUENBY_HOME is unset", {{"QUENBY_HOME", ""}}, nullptr, {"qh"}, {}},
      {"folders.txt with blanks", {}, "  QUENBY_HOME  =  FT  \r\n", {"FT"}, {"quenby:Quenby 1:ready"}},
      {"folders.txt key in lower case", {}, "quenby_home=FT\n", {"FT"}, {}},
      {"folders.txt empty value then a later line", {}, "QUENBY_HOME=\nQUENBY_HOME=FT\n", {"FT"},
       {"quenby:Quenby 1:ready"}},
      {"the default homes", {}, nullptr, {"Local/quenby", "AppData/LocalLow/quenby"},
       {"quenby:Quenby 1:ready", "quenby:Quenby 2:ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    // Both default homes are cleared, folders.txt included, since a leftover from an earlier case
    // would be listed in the next.
    stdfs::remove_all(home() / "Local" / "quenby");
    stdfs::remove_all(home() / "AppData");
    for (const auto& [key, value] : c.env)
      env_[key] = value.empty() || key == "QUENBY_HOME_PICKED" ? value : (home() / value).string();
    if (c.folders_txt) {
      std::string text = c.folders_txt;
      const std::string marker = "FT";
      // FT in the table stands for a folder below the temporary home, whose path is known only at
      // run time.
      for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1))
        text.replace(at, marker.size(), (home() / "ft").string());
      testing::write_bytes(home() / "Local" / "quenby" / "folders.txt", text);
    }
    for (std::string planted : c.planted) {
      if (planted == "FT") planted = "ft";
      plant(home() / planted / "data" / "7952987A", true, true);
    }
    auto reply = list();
    ASSERT_TRUE(reply);
    EXPECT_EQ(summary_of(*reply), c.expected);
    // SetUp does not remove these variables, so without this a case would inherit the home of the
    // one before.
    for (const char* key : {"QUENBY_HOME", "QUENBY_HOME_PICKED", "QUENBY_DATA_DIR"}) env_.erase(key);
  }
}

// quenby's folders file is read line by line up to its 128th non-empty
// line: a 129th sets "limited" and is not used; once a usable line is
// found the rest of the file is not read, so it cannot set "limited".
TEST_F(ImportSourcesTest, QuenbyFoldersFileStopsAtOneHundredTwentyEightLines) {
  struct Case {
    const char* label;
    int filler_before;  // non-empty lines without a usable key
    int blanks_before;  // empty or blank lines (not counted)
    bool usable_line;   // then "QUENBY_HOME=<home>"
    int filler_after;
    bool listed;
    bool limited;
  };
  // Filler and usable line add up: 127 + 1 puts the usable one at 128, still read, and 128 + 1
  // puts it at 129, past the limit. A file of exactly 128 lines is not limited, because nothing
  // was left unread.
  const std::vector<Case> cases = {
      {"a usable line at 128 is used", 127, 0, true, 0, true, false},
      {"a usable line at 129 sets limited and is not used", 128, 0, true, 0, false, true},
      {"lines after the usable one are not read", 0, 0, true, 500, true, false},
      {"128 lines without a key are not limited", 128, 0, false, 0, false, false},
      {"a 129th line without a key sets limited", 129, 0, false, 0, false, true},
      {"blank lines do not count", 127, 300, true, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stdfs::remove_all(home() / "Local" / "quenby");
    stdfs::remove_all(home() / "ft");
    std::string text;
    // Alternates between truly empty lines and lines of blanks ending in CR LF; neither kind is
    // counted.
    for (int i = 0; i < c.blanks_before; ++i) text += i % 2 ? "   \r\n" : "\n";
    for (int i = 0; i < c.filler_before; ++i) text += "OTHER_" + std::to_string(i) + "=x\n";
    if (c.usable_line) text += "QUENBY_HOME=" + (home() / "ft").string() + "\n";
    for (int i = 0; i < c.filler_after; ++i) text += "AFTER_" + std::to_string(i) + "=y\n";
    testing::write_bytes(home() / "Local" / "quenby" / "folders.txt", text);
    // The home exists in all the cases, so an empty list means that the line naming it was not
    // used, not that the folder was missing.
    plant(home() / "ft" / "data" / "7952987A", true, true);
    auto reply = list();
    ASSERT_TRUE(reply);
    EXPECT_EQ(summary_of(*reply),
              c.listed ? std::vector<std::string>{"quenby:Quenby 1:ready"} : std::vector<std::string>{});
    EXPECT_EQ(reply->as_object().find("limited")->as_bool(), c.limited);
  }
}

TEST_F(ImportSourcesTest, QuenbyDataDirReplacesEveryHomeAndHasNoDataLevel) {
  // Directly below qd, without the "data" level the other two homes have. All three are complete,
  // so a single listed source shows that the variable shuts out both QUENBY_HOME and the default
  // home.
  plant(home() / "qd" / "7952987A", true, true);
  plant(home() / "qh" / "data" / "7952987A", true, true);
  plant(home() / "Local" / "quenby" / "data" / "7952987A", true, true);
  env_["QUENBY_DATA_DIR"] = (home() / "qd").string();
  env_["QUENBY_HOME"] = (home() / "qh").string();
  auto reply = list();
  ASSERT_TRUE(reply);
  EXPECT_EQ(summary_of(*reply), std::vector<std::string>{"quenby:Quenby 1:ready"});
}

TEST_F(ImportSourcesTest, FennickFormsCobbetInstallsPairsRepeatsAndOverlap) {
  // vantle: VANTLE_DATA_DIR (both members, no slot) and LOCALAPPDATA.
  plant(home() / "vd" / "7952987A", true, true, false);
  // Both members are there but hold no slot, hence "incomplete", a slot count of 0 and a null
  // latest time further down.
  env_["VANTLE_DATA_DIR"] = (home() / "vd").string();
  plant(home() / "Local" / "vantle" / "data" / "7952987A", true, true);
  // fennick: a saves_dir of the form X/7952987A/Saves naming the vantle
  // folder again (listed once, as vantle), an install_dir root, and the
  // local data folder's entries (one with saves only, one with nothing).
  testing::write_bytes(home() / "Roaming" / "Fennick" / "settings.json",
                       "\xEF\xBB\xBF" R"({"install_dir":" )" + (home() / "fi").string() + R"( ","saves_dir":")" +
                           (home() / "Local" / "vantle" / "data" / "7952987A" / "Saves").string() + R"(","other":1})");
  // The settings text begins with a UTF-8 byte order mark and has blanks around install_dir, and
  // this folder is still found through it.
  plant(home() / "fi" / "data" / "alpha" / "7952987A", true, true);
  // Saves without storage is listed as "missing_pair". The next folder has neither member and is
  // not listed at all, nor does it use up a number in the labels.
  plant(home() / "Local" / "Fennick" / "data" / "one" / "7952987A", true, false);
  stdfs::create_directories(home() / "Local" / "Fennick" / "data" / "none" / "7952987A");
  // cobbet: one install with its launcher files, one without an exe.
  const stdfs::path good = home() / "cb-good";
  const stdfs::path bad = home() / "cb-bad";
  testing::write_bytes(good / "launcher.ini", "");
  // The bad install lacks this program file. It has launcher.ini and a complete data folder like
  // the good one, so the missing program is what keeps it off the list.
  testing::write_bytes(good / "quenby" / "quenby.exe", "MZ");
  testing::write_bytes(bad / "launcher.ini", "");
  plant(good / "data" / "7952987A", true, true);
  plant(bad / "data" / "7952987A", true, true);
  // The file starts with an empty line and pads the bad path with blanks and a CR; the good path
  // on the line after it is still read.
  testing::write_bytes(home() / "Local" / "Cobbet" / "installs.txt",
                       "\n  " + bad.string() + "  \r\n" + good.string() + "\n");
  // The installation's own data folder is never listed.
  env_["QUENBY_DATA_DIR"] = own_.parent_path().string();

  auto reply = list();
  ASSERT_TRUE(reply);
  EXPECT_EQ(summary_of(*reply), (std::vector<std::string>{"vantle:Vantle 1:incomplete", "vantle:Vantle 2:ready",
                                                          "fennick:Fennick 1:missing_pair", "fennick:Fennick 2:ready",
                                                          "cobbet:Cobbet 1:ready"}))
      << json::to_text(*reply);
  EXPECT_FALSE(reply->as_object().find("limited")->as_bool());
  const auto& sources = reply->as_object().find("sources")->as_array();
  EXPECT_EQ(sources.at(0).as_object().find("slotCount")->as_unsigned(), 0u);
  EXPECT_TRUE(sources.at(0).as_object().find("latestAt")->is_null());
  EXPECT_EQ(sources.at(1).as_object().find("slotCount")->as_unsigned(), 1u);
  EXPECT_TRUE(sources.at(1).as_object().find("latestAt")->is_string());
  EXPECT_EQ(sources.at(1).as_object().find("sourceId")->as_string().size(), 32u);

  // A folder inside the own data folder or one holding it is not listed.
  env_["QUENBY_DATA_DIR"] = (own_ / "saves").string();
  plant(own_ / "saves" / "7952987A", true, true);
  reply = list();
  ASSERT_TRUE(reply);
  EXPECT_EQ(summary_of(*reply).size(), 5u);
}

TEST_F(ImportSourcesTest, TheFennickSavesDirForms) {
  struct Case {
    stdfs::path in;
    std::vector<stdfs::path> out;
  };
  const stdfs::path x = "/x";
  // Works on the path alone; /x need not exist. The data folder's name is matched without regard
  // to case and returned as written. A folder called saves counts only directly below it, and any
  // other folder gives two candidates, the one under data first.
  for (const auto& c : std::vector<Case>{{x / "7952987a" / "Saves", {x / "7952987a"}},
                                          {x / "saves", {}},
                                          {x / "7952987A", {x / "7952987A"}},
                                          {x, {x / "data" / "7952987A", x / "7952987A"}}})
    EXPECT_EQ(expand_fennick_saves_dir(c.in), c.out) << c.in;
}

TEST_F(ImportSourcesTest, IdsLastFiveMinutesForTheirPageAndANewListingReplacesThem) {
  plant(home() / "Local" / "vantle" / "data" / "7952987A", true, true);
  auto reply = list();
  ASSERT_TRUE(reply);
  const std::string id = reply->as_object().find("sources")->as_array().at(0).as_object().find("sourceId")->as_string();
  // Found at 299 seconds and refused at 300 in the table below: the lifetime of five minutes
  // excludes its last second.
  auto found = find_import_source(table_, owner_, payload::PermissionGroup::save_read, "gta6", id,
                                  [] { return true; }, now_ + 299s);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->folder, home() / "Local" / "vantle" / "data" / "7952987A");
  struct Lookup {
    const char* label;
    ImportSourceOwner owner;
    std::string id;
    std::chrono::seconds after;
    payload::TaskError code;
  };
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id made of digits alone has no upper-case form, so a letter that is no hex digit is put in.
  // Either way the id is malformed.
  if (upper == id) upper[0] = 'G';
  const ImportSourceOwner other{"page-b", owner_.scope};
  // A malformed id is invalid_params. A well-formed one that cannot be used is unavailable,
  // whether it is expired, unknown or another page's, so the code does not tell a page that the id
  // exists elsewhere.
  for (const auto& l : std::vector<Lookup>{{"expired", owner_, id, 300s, payload::TaskError::unavailable},
                                           {"other page", other, id, 1s, payload::TaskError::unavailable},
                                           {"upper-case hex", owner_, upper, 1s, payload::TaskError::invalid_params},
                                           {"unknown", owner_, std::string(32, '0'), 1s, payload::TaskError::unavailable}}) {
    auto refused = find_import_source(table_, l.owner, payload::PermissionGroup::save_read, "gta6", l.id,
                                      [] { return true; }, now_ + l.after);
    ASSERT_FALSE(refused) << l.label;
    EXPECT_EQ(refused.error(), l.code) << l.label;
  }
  // The id is still good at this time. It was listed under save_read, and asking with the save
  // group is refused by its own code.
  EXPECT_EQ(find_import_source(table_, owner_, payload::PermissionGroup::save, "gta6", id, [] { return true; }, now_)
                .error(),
            payload::TaskError::not_permitted);
  // The time has not moved, so it is the new listing and not expiry that ends the earlier id.
  ASSERT_TRUE(list());
  EXPECT_EQ(find_import_source(table_, owner_, payload::PermissionGroup::save_read, "gta6", id, [] { return true; },
                               now_)
                .error(),
            payload::TaskError::unavailable)
      << "a second listing of the page drops its earlier ids";
  mounted_ = false;
  EXPECT_EQ(list().error(), payload::TaskError::unavailable);
}

TEST_F(ImportSourcesTest, ListingsStopAtThirtyTwoSourcesAndTheTableAtOneHundredTwentyEight) {
  // One source more than a listing may hold; all of them are ready, so the cut is by number alone.
  for (int i = 0; i < 33; ++i) plant(home() / "Local" / "Fennick" / "data" / ("e" + std::to_string(i)) / "7952987A", true, true);
  auto reply = list();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->as_object().find("sources")->as_array().size(), 32u);
  EXPECT_TRUE(reply->as_object().find("limited")->as_bool());
  // Four more pages fill the table: the fifth listing is cut at 128.
  for (int page = 0; page < 3; ++page) {
    auto more = list(ImportSourceOwner{"page-" + std::to_string(page), owner_.scope});
    ASSERT_TRUE(more);
  }
  auto last = list(ImportSourceOwner{"page-last", owner_.scope});
  ASSERT_TRUE(last);
  // A full table is not an error: the page gets an empty list with limited set, and the ids of the
  // other pages stay.
  EXPECT_EQ(last->as_object().find("sources")->as_array().size(), 0u);
  EXPECT_TRUE(last->as_object().find("limited")->as_bool());
  // Once the first listings expire, the next one registers again.
  now_ += 301s;
  auto again = list(ImportSourceOwner{"page-later", owner_.scope});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->as_object().find("sources")->as_array().size(), 32u);
}

TEST_F(ImportSourcesTest, APickedFolderNeedsExactlyOneCandidate) {
  plant(home() / "picked" / "7952987A", true, true);
  auto chosen = resolve_picked_import_folder(home() / "picked", own_, set_);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->folder, home() / "picked" / "7952987A");
  // The picked folder now holds both 7952987A and data/7952987A. Each is complete, but no choice
  // is made between them, and the pick that worked before is refused as unusable.
  plant(home() / "picked" / "data" / "7952987A", true, true);
  EXPECT_EQ(resolve_picked_import_folder(home() / "picked", own_, set_).error(), PickedImportRefusal::unusable);
  stdfs::create_directories(home() / "empty");
  EXPECT_EQ(resolve_picked_import_folder(home() / "empty", own_, set_).error(), PickedImportRefusal::nothing_found);
  // Picking the installation's own data folder is unusable and not nothing_found: there is a
  // candidate, but it cannot be imported into itself.
  EXPECT_EQ(resolve_picked_import_folder(own_, own_, set_).error(), PickedImportRefusal::unusable);
}

}  // namespace
}  // namespace ridod::blocks::saves_local
