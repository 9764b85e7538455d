// An Aion 2 game folder and voice packs made for it, in a temporary home:
// the game's executable, its voice pak of one locale with the three
// companions, and pack archives written into the voice cache of the
// roaming data folder with a manifest and payload chosen per test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "commands/aion2_voice/voice_install.hpp"
#include "core/json/json.hpp"
#include "core/zip/writer.hpp"
#include "platform/fault_injection.hpp"
#include "support/temp_dir.hpp"

namespace ridod::aion2_voice::test {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::write_bytes;

// The standard fixes the engine's output for a seed, so the same size and seed give the same bytes
// in every run. Tests rely on this to tell files apart by seed and to compare contents later. A
// size of 0 gives an empty string.
inline std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(engine());
  return out;
}

// The loop variable is unsigned because a negative char would index before the table. The byte
// 0xA7 gives digits[10] and digits[7], "a7".
inline std::string hex_of(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// One archive entry as a test describes it; zip_of turns a list of these into an archive in the
// order given.
struct PackEntry {
  std::string name;
  std::string content;
  // 0100644 is a regular file with ordinary permissions. The file type is in the upper bits, so a
  // test makes a symbolic link entry with 0120777.
  std::optional<std::uint32_t> unix_mode = 0100644;
  // When set, the entry is added as a folder and its content is ignored.
  bool directory = false;
};

// The manifest's texts as a test changes them.
struct ManifestFields {
  // Goes into the JSON without quotes, so 1 is a number here and a test has to write the quotes
  // itself to get a text.
  std::string schema = "1";
  std::string mechanism = "neutralise-voice-pak";
  std::string exe = "Aion2/Binaries/Win64/AION2.exe";
  // The braces stay in the manifest as they are. With the default id and chunk filled in, the path
  // is the one VoiceTree::pak() returns.
  std::string pak_template = "Aion2/Content/Paks/L10N/Voice/{locale}/pakchunk{chunk}-Windows_0_P.pak";
  std::string payload_root = "payload";
  std::string loose_root = "Aion2/Content/WwiseAudio";
  std::string locales;  // empty: one locale from the fields below
  std::string id = "en-US";
  std::string chunk = "502010";
  std::optional<std::uint64_t> files;  // none: the payload's count
  std::optional<std::uint64_t> bytes;  // none: the payload's sum
  std::string hex = "00112233445566778899aabbccddeeff";
  std::optional<std::uint64_t> stub_size;  // none: the decoded length
  // Raw JSON like schema: the whole array is replaced, not one extension.
  std::string remove = R"(["sig","ucas","utoc"])";
};

// Builds the JSON by joining texts with no escaping, so a field may hold only what is valid at its
// place. When locales is set it replaces the whole list, and id, chunk, files and bytes are then
// ignored. For payload(3) the defaults come to 3 files and 100 + 101 + 102 = 303 bytes.
inline std::string manifest_text(const ManifestFields& m, std::uint64_t files, std::uint64_t bytes) {
  const std::string locales =
      m.locales.empty() ? R"([{"id":")" + m.id + R"(","chunk":")" + m.chunk + R"(","files":)" +
                              std::to_string(m.files.value_or(files)) + R"(,"bytes":)" +
                              std::to_string(m.bytes.value_or(bytes)) + "}]"
                        : m.locales;
  return R"({"schema":)" + m.schema + R"(,"mechanism":")" + m.mechanism + R"(","game":{"exe":")" + m.exe +
         R"(","voicePakTemplate":")" + m.pak_template + R"(","payloadRoot":")" + m.payload_root +
         R"(","looseAudioRoot":")" + m.loose_root + R"("},"neutralise":{"hex":")" + m.hex + R"(","size":)" +
         std::to_string(m.stub_size.value_or(m.hex.size() / 2)) + R"(,"removeExtensions":)" + m.remove + "}," +
         R"("locales":)" + locales + "}";
}

// Builds the archive in memory and returns its bytes, so a test can alter them before they reach
// the disk.
inline std::string zip_of(const std::vector<PackEntry>& entries) {
  auto writer = zip::ZipWriter::in_memory();
  for (const auto& e : entries) {
    zip::ZipEntryOptions options;
    options.unix_mode = e.unix_mode;
    // A fixed time stamp, so that the archive's bytes do not depend on when the test runs.
    options.modified = zip::DosDateTime{0x5A21, 0x6000};
    if (e.directory) {
      EXPECT_TRUE(writer.add_directory(e.name, options));
    } else {
      EXPECT_TRUE(writer.add(e.name, std::as_bytes(std::span(e.content.data(), e.content.size())), options));
    }
  }
  // finish() has to come before the bytes are read, because it writes the central directory at the
  // end of the archive.
  EXPECT_TRUE(writer.finish());
  const auto& bytes = writer.bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Lays out an untouched game folder before each test and offers the paths, packs and calls the
// tests share. Game folder, cache and ledger all lie below home_, but only the game folder is
// below root_, so snapshot() sees neither packs nor the ledger. faults_ is declared last and is
// therefore destroyed first.
class VoiceTree : public ::testing::Test {
public:
  VoiceTree() : config_("XDG_CONFIG_HOME", (home_ / "config").c_str()), data_("XDG_DATA_HOME", (home_ / "data").c_str()) {
    write_bytes(root_ / "Aion2" / "Binaries" / "Win64" / "AION2.exe", "MZ stand-in");
    // At 4096 bytes the pak is well above the 64 bytes up to which a pak is taken for a stub.
    pak_content_ = random_bytes(4096, 11);
    write_bytes(pak(), pak_content_);
    for (const char* ext : {"sig", "ucas", "utoc"}) write_bytes(companion(ext), std::string("companion ") + ext);
    stdfs::create_directories(cache());
    folders_ = VoiceFolders{home_ / "config" / "com.ridod.tidewell", home_ / "config" / "com.ridod.tidewell" / "install_ledger.json"};
    stdfs::create_directories(folders_.roaming);
  }

  stdfs::path voice_dir() const { return root_ / "Aion2" / "Content" / "Paks" / "L10N" / "Voice" / "en-US"; }
  stdfs::path pak() const { return voice_dir() / "pakchunk502010-Windows_0_P.pak"; }
  stdfs::path companion(std::string_view ext) const {
    return voice_dir() / ("pakchunk502010-Windows_0_P." + std::string(ext));
  }
  stdfs::path loose() const { return root_ / "Aion2" / "Content" / "WwiseAudio"; }
  stdfs::path cache() const { return home_ / "config" / "com.ridod.tidewell" / "cache" / "voice"; }

  // `count` payload files below "pack/payload/" of 100 + i bytes each.
  static std::vector<PackEntry> payload(std::size_t count, std::string_view prefix = "pack/payload/") {
    std::vector<PackEntry> out;
    for (std::size_t i = 0; i < count; ++i) {
      // Mixes folders and extensions: index 0 gives Media/v0.bnk, 1 gives v1.wem, 2 gives
      // Media/v2.wem and 3 gives v3.bnk.
      const std::string name = std::string(prefix) + (i % 2 == 0 ? "Media/" : "") + "v" + std::to_string(i) +
                               (i % 3 == 0 ? ".bnk" : ".wem");
      // Size and seed both follow the index, so no two files of one payload are alike and a mix-up
      // shows in the comparison.
      out.push_back(PackEntry{name, random_bytes(100 + i, static_cast<unsigned>(i + 1))});
    }
    return out;
  }
  static std::uint64_t sum_of(const std::vector<PackEntry>& files) {
    std::uint64_t sum = 0;
    for (const auto& f : files) sum += f.content.size();
    return sum;
  }

  // The pack in the cache: "pack/manifest.json" and the files given.
  stdfs::path write_pack(const std::vector<PackEntry>& files, const ManifestFields& fields = {},
                         std::string name = "aion2-voice-1.0.zip", std::string manifest_name = "pack/manifest.json") {
    std::vector<PackEntry> entries;
    // Every entry given is counted, also a link or folder entry that a test adds, so the
    // manifest's numbers agree with the list unless the fields override them.
    entries.push_back(PackEntry{manifest_name, manifest_text(fields, files.size(), sum_of(files))});
    for (const auto& f : files) entries.push_back(f);
    const auto path = cache() / name;
    // An archive of the same name is replaced, which lets a test write the pack again after an
    // install deleted it.
    write_bytes(path, zip_of(entries));
    return path;
  }

  // The version is "1.0" whatever the archive is called.
  VoiceInstallRequest request(const stdfs::path& zip, std::optional<ExpectedPak> expect = std::nullopt) const {
    return VoiceInstallRequest{root_.string(), zip.string(), "1.0", std::move(expect)};
  }
  // Returns when the install has ended. events_ is not cleared, so a second install in one test
  // adds to the first one's events.
  Result<void, std::string> install(const stdfs::path& zip, std::optional<ExpectedPak> expect = std::nullopt) {
    return install_voice_command(folders_, request(zip, std::move(expect)), [this](const VoiceStageProgress& p) {
      events_.push_back(p);
    });
  }

  // Every file below the game folder with its bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root_)) {
      if (e.is_regular_file()) out[stdfs::relative(e.path(), root_).string()] = read_bytes(e.path());
      // Folders are listed too, with a slash and no content, so that an empty folder left behind
      // makes two snapshots differ.
      if (e.is_directory()) out[stdfs::relative(e.path(), root_).string() + "/"] = "";
    }
    return out;
  }

  testing::TempDir home_;
  testing::ScopedEnv config_;
  testing::ScopedEnv data_;
  // The folder name holds a space on purpose of coverage: every path below it carries one.
  stdfs::path root_ = home_ / "Games" / "AION2 Game";
  std::string pak_content_;
  VoiceFolders folders_;
  std::vector<VoiceStageProgress> events_;
  platform::ScopedFaults faults_;
};

}  // namespace ridod::aion2_voice::test
