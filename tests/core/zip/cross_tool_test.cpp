// Archives made by independent tools (python3's zipfile, 7z, bsdtar) read
// by our reader, and our writer's archives read by those tools.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/zip/reader.hpp"
#include "core/zip/writer.hpp"
#include "core/zip/zip_test_support.hpp"
#include "support/temp_dir.hpp"

namespace ridod::zip {
namespace {

using namespace testing;
using ridod::testing::TempDir;
namespace fs = std::filesystem;

// The files every tool packs: text, noise (long matches and none), empty,
// and a non-ASCII name.
std::map<std::string, std::string> sample_files() {
  // Built anew on each call, and tests compare the results of separate calls, so the generators
  // must give the same bytes for the same size and seed. The 120,000 bytes of text.txt and the 12
  // of the last file are also written out in the Python checks below.
  return {{"text.txt", text_data(120'000, 11)},
          {"noise.bin", noise_data(20'000, 12)},
          {"empty", ""},
          {"runs.bin", std::string(70'000, 'r') + text_data(70'000, 13) + std::string(70'000, 'r')},
          {"ünï.txt", "unicode name"}};
}

void write_inputs(const fs::path& dir) {
  for (const auto& [name, data] : sample_files()) ridod::testing::write_bytes(dir / name, data);
}

// The ASSERT lines in here leave this helper alone; a calling test carries on after a fatal
// failure.
void expect_sample_archive(const fs::path& path, std::uint16_t method, const ZipReadOptions& options = {}) {
  auto archive = ZipArchive::open_file(path, options);
  ASSERT_TRUE(archive) << path << ": " << archive.error().display();
  const auto files = sample_files();
  std::size_t seen = 0;
  for (const ZipEntry& entry : archive->entries()) {
    // Folders and links are passed over, so archives may hold them beside the samples without
    // upsetting the count at the end.
    if (entry.kind() != EntryKind::file) continue;
    const auto it = files.find(entry.name);
    ASSERT_NE(it, files.end()) << "unexpected entry " << entry.name;
    // Tools store what does not compress; the text must use the method.
    if (entry.name == "text.txt") {
      EXPECT_EQ(entry.method, method) << entry.name;
    }
    auto data = archive->read_entry(entry.index);
    ASSERT_TRUE(data) << entry.name << ": " << data.error().display();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 210,000 bytes of data.
    EXPECT_TRUE(to_string(*data) == it->second) << entry.name;
    ++seen;
  }
  // The lookup above catches names that do not belong; this count catches samples that are
  // missing.
  EXPECT_EQ(seen, files.size());
}

// The link is an entry whose data is its target and whose Unix mode, in the upper 16 bits of the
// attributes, has the symlink type 0o120000. create_system 3 marks those attributes as Unix ones.
// Written through a ZipInfo, the folder and the link stay stored whichever method the archive
// uses.
constexpr const char* python_writer = R"PY(
import os, sys, zipfile
src, out = sys.argv[1], sys.argv[2]
for method in (0, 8, 12, 14):
    with zipfile.ZipFile(os.path.join(out, "py%d.zip" % method), "w", compression=method) as z:
        z.writestr(zipfile.ZipInfo("folder/"), b"")
        for name in sorted(os.listdir(src)):
            z.write(os.path.join(src, name), name)
        link = zipfile.ZipInfo("link")
        link.create_system = 3
        link.external_attr = (0o120777 << 16)
        z.writestr(link, b"text.txt")
)PY";

TEST(ZipCrossTool, ReadsPythonArchivesOfEveryMethodPythonWrites) {
  TempDir dir;
  write_inputs(dir / "in");
  auto run = run_python(dir.path(), python_writer,
                        shell_quote((dir / "in").string()) + " " + shell_quote(dir.path().string()));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // These numbers must match the tuple in the script, which names its output files after them.
  for (int method : {0, 8, 12, 14}) {
    const fs::path out = dir / ("py" + std::to_string(method) + ".zip");
    expect_sample_archive(out, static_cast<std::uint16_t>(method));
    auto archive = ZipArchive::open_file(out);
    ASSERT_TRUE(archive);
    const auto link = archive->find("link");
    ASSERT_TRUE(link);
    EXPECT_EQ(archive->entry(*link).kind(), EntryKind::link);
    // A folder is found under its stored name, trailing slash included.
    EXPECT_EQ(archive->entry(*archive->find("folder/")).kind(), EntryKind::directory);
    // Python sets the UTF-8 flag on names that are not plain ASCII.
    EXPECT_TRUE(archive->entry(*archive->find("ünï.txt")).utf8_flag());
  }
}

TEST(ZipCrossTool, ReadsSevenZipDeflate64) {
  if (!tool_available("7z")) GTEST_SKIP() << "7z (p7zip-full) is not installed";
  TempDir dir;
  write_inputs(dir / "in");
  const fs::path out = dir / "d64.zip";
  // Packing "." from inside the folder keeps the folder's own name out of the entry names, which
  // must equal the sample names exactly.
  auto run = run_command("cd " + shell_quote((dir / "in").string()) + " && 7z a -bd -tzip -mm=Deflate64 -mx=9 " +
                         shell_quote(out.string()) + " . >/dev/null");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  expect_sample_archive(out, 9);
}

TEST(ZipCrossTool, SevenZipEncryptedEntriesAreDetected) {
  if (!tool_available("7z")) GTEST_SKIP() << "7z (p7zip-full) is not installed";
  TempDir dir;
  ridod::testing::write_bytes(dir / "in/secret.txt", text_data(1000));
  // The first pass leaves the cipher to 7z's default for ZIP and the second asks for AES-256, so
  // both forms have to be recognised.
  for (const std::string flags : {"-pSECRET", "-pSECRET -mem=AES256"}) {
    const fs::path out = dir / "enc.zip";
    // "7z a" adds to an archive that is already there, so the first pass's file has to go before
    // the second is made.
    fs::remove(out);
    auto run = run_command("cd " + shell_quote((dir / "in").string()) + " && 7z a -bd -tzip " + flags + " " +
                           shell_quote(out.string()) + " secret.txt >/dev/null");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    auto archive = ZipArchive::open_file(out);
    // ZIP encryption covers entry data and not the directory, so the archive itself opens and the
    // refusal comes when the entry is opened.
    ASSERT_TRUE(archive) << archive.error().display();
    ASSERT_EQ(archive->size(), 1u);
    EXPECT_TRUE(archive->entry(0).is_encrypted()) << flags;
    EXPECT_EQ(archive->open_entry(0).error().kind(), ZipErrorKind::encrypted) << flags;
  }
}

TEST(ZipCrossTool, ReadsBsdtarArchivesWithLinks) {
  if (!tool_available("bsdtar")) GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed";
  TempDir dir;
  write_inputs(dir / "in");
  // Made after write_inputs. The target is relative and names a file next to the link.
  fs::create_symlink("text.txt", dir / "in/link");
  const fs::path out = dir / "bsd.zip";
  std::string names = "link";
  // Naming each file, and not the folder, keeps "./" and a folder entry out of the archive.
  for (const auto& [name, data] : sample_files()) names += " " + shell_quote(name);
  auto run = run_command("bsdtar --format zip -cf " + shell_quote(out.string()) + " -C " +
                         shell_quote((dir / "in").string()) + " " + names);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // bsdtar deflates ZIP entries by default, hence method 8.
  expect_sample_archive(out, 8);
  auto archive = ZipArchive::open_file(out);
  ASSERT_TRUE(archive);
  auto link = archive->find("link");
  ASSERT_TRUE(link);
  EXPECT_EQ(archive->entry(*link).kind(), EntryKind::link);
}

constexpr const char* python_checker = R"PY(
import sys, zipfile, json
for path in sys.argv[1:]:
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        assert bad is None, bad
        out = {}
        for info in z.infolist():
            out[info.filename] = [info.compress_type, len(z.read(info)), info.external_attr >> 16, info.flag_bits, list(info.date_time)]
        print(json.dumps(out))
)PY";

TEST(ZipCrossTool, PythonReadsOurArchives) {
  TempDir dir;
  const std::uint16_t methods[] = {0, 8, 12, 14};
  std::string args;
  for (std::uint16_t method : methods) {
    const fs::path path = dir / ("ours" + std::to_string(method) + ".zip");
    args += " " + shell_quote(path.string());
    auto writer = ZipWriter::create_file(path);
    ASSERT_TRUE(writer);
    ZipEntryOptions options;
    options.method = method;
    // DOS dates count years from 1980 and seconds in twos: 44 gives 2024 and 4 gives 8 seconds, so
    // Python reports 2024-05-06 07:08:08.
    options.modified = DosDateTime{static_cast<std::uint16_t>((44 << 9) | (5 << 5) | 6),
                                   static_cast<std::uint16_t>((7 << 11) | (8 << 5) | 4)};
    for (const auto& [name, data] : sample_files()) ASSERT_TRUE(writer->add(name, to_bytes(data), options));
    ASSERT_TRUE(writer->add_directory("folder/", {}));
    ASSERT_TRUE(writer->finish());
  }
  auto run = run_python(dir.path(), python_checker, args);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::istringstream lines(run.output);
  // Output lines carry no file name; they are matched to methods by order, so this loop must run
  // in the same order as the one that built `args`.
  for (std::uint16_t method : methods) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << run.output;
    // Method, size, mode 0644, flags and the time as Python decodes them.
    EXPECT_NE(line.find("\"text.txt\": [" + std::to_string(method) + ", 120000, 33188, "), std::string::npos) << line;
    EXPECT_NE(line.find("[2024, 5, 6, 7, 8, 8]"), std::string::npos) << line;
    // 16877 is octal 040755, a directory with mode 0755, just as 33188 is 0100644, a regular file.
    EXPECT_NE(line.find("\"folder/\": [0, 0, 16877"), std::string::npos) << line;
    // Bit 11 marks a UTF-8 name. For method 14, LZMA, bit 1 says that the stream ends with an end
    // marker.
    const int flags = 0x0800 | (method == 14 ? 2 : 0);
    EXPECT_NE(line.find("\"\\u00fcn\\u00ef.txt\": [" + std::to_string(method) + ", 12, 33188, " +
                        std::to_string(flags) + ","),
              std::string::npos)
        << line;
  }
}

TEST(ZipCrossTool, PythonReadsOurSixtyFiveThousandFiveHundredThirtySixEntries) {
  TempDir dir;
  const fs::path path = dir / "many.zip";
  {
    // The inner block ends the writer's life before Python opens the file.
    auto writer = ZipWriter::create_file(path);
    ASSERT_TRUE(writer);
    ZipEntryOptions options;
    options.method = 0;
    // 65536 is one more than a 16-bit entry count can hold, so the real number has to be carried
    // by ZIP64 end records.
    for (int i = 0; i < 65536; ++i) ASSERT_TRUE(writer->add("e" + std::to_string(i), to_bytes("x"), options));
    ASSERT_TRUE(writer->finish());
  }
  auto run = run_python(dir.path(), R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    infos = z.infolist()
    print(len(infos), infos[-1].filename, z.read(infos[-1]).decode())
)PY",
                        shell_quote(path.string()));
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // Numbering starts at 0, so the last of the 65536 names is e65535; the newline comes from print.
  EXPECT_EQ(run.output, "65536 e65535 x\n");
}

TEST(ZipCrossTool, BsdtarReadsOurXzAndZstandardEntries) {
  if (!tool_available("bsdtar")) GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed";
  TempDir dir;
  // Methods 95 and 93 are XZ and Zstandard; 12 and 14, bzip2 and LZMA, run along with them.
  for (std::uint16_t method : {95, 93, 12, 14}) {
    const fs::path path = dir / ("ours" + std::to_string(method) + ".zip");
    {
      auto writer = ZipWriter::create_file(path);
      ASSERT_TRUE(writer);
      ZipEntryOptions options;
      options.method = method;
      ASSERT_TRUE(writer->add("text.txt", to_bytes(sample_files()["text.txt"]), options));
      ASSERT_TRUE(writer->finish());
    }
    // The O flag sends the entry's data to standard output, so the captured output can be compared
    // with the sample directly.
    auto run = run_command("bsdtar -xOf " + shell_quote(path.string()) + " text.txt");
    // The output may be the whole extracted text, so a failure shows at most its first 300 bytes.
    ASSERT_EQ(run.exit_code, 0) << method_name(method) << ": " << run.output.substr(0, 300);
    EXPECT_TRUE(run.output == sample_files()["text.txt"]) << method_name(method);
  }
}

}  // namespace
}  // namespace ridod::zip
