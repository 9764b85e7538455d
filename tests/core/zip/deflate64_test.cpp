// Our Deflate64 compressor: its output read back by our inflater and, in
// whole archives, by our reader and by 7z.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "core/zip/codecs.hpp"
#include "core/zip/reader.hpp"
#include "core/zip/writer.hpp"
#include "core/zip/zip_test_support.hpp"
#include "support/temp_dir.hpp"

namespace ridod::zip {
namespace {

using namespace testing;
using ridod::testing::TempDir;
namespace fs = std::filesystem;

// Feeds a string held in memory to a decoder. It owns its copy of the bytes, so the caller's
// string does not have to outlive it.
class StringInput final : public ByteInput {
public:
  explicit StringInput(std::string data) : data_(std::move(data)) {}
  // Copies whichever is smaller, the space in out or the bytes left, and moves on by that much.
  // Ten bytes read through a four-byte buffer come as 4, 4, 2 and then 0; inflate64 relies on the
  // same convention that zero means the end.
  ZipResult<std::size_t> read(std::span<std::byte> out) override {
    const std::size_t n = std::min(out.size(), data_.size() - pos_);
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

private:
  std::string data_;
  // Stays at or below data_.size(), so the subtraction in read cannot wrap.
  std::size_t pos_ = 0;
};

// Compresses `data`, handing it to the encoder in pieces of `piece` bytes.
std::string compress(const std::string& data, std::optional<int> level, std::size_t piece) {
  std::string out;
  // Method 9 is Deflate64 in the ZIP format. The sink appends to out by reference, so out is
  // declared first and is still alive when the encoder is destroyed.
  auto encoder = make_encoder(9, level, [&out](std::span<const std::byte> bytes) -> ZipResult<void> {
    out += to_string(bytes);
    return ok;
  });
  EXPECT_TRUE(encoder);
  // EXPECT_TRUE records the failure but carries on, so this return keeps the code below from using
  // an encoder that was not made.
  if (!encoder) return out;
  // piece must not be zero, or the loop would not advance. With 300000 bytes and pieces of 7777
  // there are 39 writes, the last of 4474 bytes; empty data makes no write at all.
  for (std::size_t at = 0; at < data.size(); at += piece) {
    const auto chunk = to_bytes(std::string_view(data).substr(at, piece));
    EXPECT_TRUE((*encoder)->write(chunk));
  }
  // Bytes the encoder still holds come out here, so out is complete only after this call.
  EXPECT_TRUE((*encoder)->finish());
  return out;
}

ZipResult<std::string> inflate64(const std::string& compressed) {
  StringInput input(compressed);
  auto decoder = make_inflater(input, true);
  std::string out;
  // Holds 65536 bytes, so a 1 MiB result needs at least 16 reads.
  std::vector<std::byte> buffer(1 << 16);
  for (;;) {
    auto n = decoder->read(buffer);
    if (!n) return fail(std::move(n).error());
    if (*n == 0) return out;
    // Just the first *n bytes belong to this read; the rest of the buffer is left over from
    // earlier rounds.
    out += to_string(std::span(buffer).first(*n));
  }
}

std::string repeated(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// One input with its size limit. archive_files() also uses the name as a file name and map key, so
// two cases with one name would leave a single file.
struct Case {
  const char* name;
  std::string data;
  // The compressed size must stay below this; it shows that the long
  // lengths and far distances were used where the data needs them.
  std::size_t max_compressed;
};

std::vector<Case> cases() {
  // Adds up to exactly 1 MiB. The limit of half that size, 524288 bytes, leaves room for the
  // noise, which hardly shrinks, but demands that the text and the run do.
  const std::string mixed = text_data(400'000, 3) + noise_data(200'000, 4) + std::string(200'000, 'z') +
                            text_data(248'576, 5);
  // The far copy is 120000 bytes with a limit of 41000, so its second and third copies together
  // may cost about 1000 bytes. A distance of 65536 is the farthest Deflate64 can express; at 65537
  // the copy is out of reach, and the limit allows both halves in full.
  return {
      {"empty", "", 8},
      {"one byte", "x", 8},
      {"incompressible", noise_data(300'000, 7), 300'000 + 300'000 / 1000},
      // Only matches longer than 258 bytes make a 1 MiB run this small.
      {"long run", std::string(1 << 20, 'a'), 120},
      // Noise repeated 40000 and 65536 bytes back: only distances past
      // 32 KiB find the copies.
      {"far copy", repeated(noise_data(40'000, 8), 3), 40'000 + 1'000},
      {"farthest copy", repeated(noise_data(65'536, 9), 2), 65'536 + 1'000},
      {"just past the window", repeated(noise_data(65'537, 10), 2), 2 * 65'537 + 64},
      {"mixed 1 MiB", mixed, mixed.size() / 2},
  };
}

TEST(Deflate64Writer, RoundTripsThroughOurInflater) {
  for (const Case& c : cases()) {
    // No case is longer than 1 MiB, so the first size passes the data in one write. The second
    // cuts it at odd places, so matches have to reach back into earlier writes.
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{7777}}) {
      const std::string packed = compress(c.data, std::nullopt, piece);
      EXPECT_LE(packed.size(), c.max_compressed) << c.name;
      auto unpacked = inflate64(packed);
      ASSERT_TRUE(unpacked) << c.name << ": " << unpacked.error().display();
      // Comparing inside EXPECT_TRUE keeps up to a megabyte of data out of the failure message.
      EXPECT_TRUE(*unpacked == c.data) << c.name << " piece " << piece;
    }
  }
}

TEST(Deflate64Writer, EveryLevelRoundTripsAndBadLevelsAreRefused) {
  // The second noise block repeats the first from 50000 bytes back, which is past the 32 KiB of
  // plain Deflate. The level 9 limit of 125000 bytes below counts on that copy being found.
  const std::string data = text_data(150'000, 21) + repeated(noise_data(50'000, 22), 2);
  std::size_t stored_size = 0, best_size = 0;
  for (int level = 0; level <= 9; ++level) {
    const std::string packed = compress(data, level, 1 << 16);
    auto unpacked = inflate64(packed);
    ASSERT_TRUE(unpacked) << "level " << level << ": " << unpacked.error().display();
    EXPECT_TRUE(*unpacked == data) << "level " << level;
    if (level == 0) stored_size = packed.size();
    if (level == 9) best_size = packed.size();
  }
  EXPECT_GE(stored_size, data.size());  // level 0 only stores
  EXPECT_LE(stored_size, data.size() + data.size() / 1000);
  EXPECT_LT(best_size, data.size() / 2);
  // The nearest values on either side of the valid range 0 to 9. They are refused when the encoder
  // is made, before data is written.
  for (int level : {-1, 10}) {
    auto encoder = make_encoder(9, level, [](std::span<const std::byte>) -> ZipResult<void> { return ok; });
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().kind(), ZipErrorKind::usage);
    EXPECT_EQ(encoder.error().display(), "compression level " + std::to_string(level) + " is not valid for Deflate64");
  }
}

TEST(Deflate64Writer, EmitFailureStopsTheEncoder) {
  auto encoder = make_encoder(9, std::nullopt, [](std::span<const std::byte>) -> ZipResult<void> {
    return fail(ZipError(ZipErrorKind::limit_exceeded, "archive size limit reached"));
  });
  ASSERT_TRUE(encoder);
  // Noise does not compress, so there is plenty of output to reach the failing sink.
  const auto data = to_bytes(noise_data(300'000, 30));
  auto wrote = (*encoder)->write(data);
  // The sink may first be called during write or not until finish, depending on how much the
  // encoder holds back. The test accepts either, and does not call finish after a failed write.
  auto result = wrote ? (*encoder)->finish() : wrote;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "archive size limit reached");
}

std::map<std::string, std::string> archive_files() {
  std::map<std::string, std::string> files;
  // The map sorts by name, so entries are written in name order and not in the order of cases().
  for (const Case& c : cases()) files[std::string(c.name) + ".bin"] = c.data;
  return files;
}

fs::path write_archive(const fs::path& dir) {
  const fs::path path = dir / "d64.zip";
  auto writer = ZipWriter::create_file(path);
  EXPECT_TRUE(writer);
  ZipEntryOptions options;
  options.method = 9;
  for (const auto& [name, data] : archive_files()) EXPECT_TRUE(writer->add(name, to_bytes(data), options));
  EXPECT_TRUE(writer->finish());
  return path;
}

TEST(Deflate64Writer, OurReaderReadsOurArchive) {
  TempDir dir;
  const fs::path path = write_archive(dir.path());
  auto archive = ZipArchive::open_file(path);
  ASSERT_TRUE(archive) << archive.error().display();
  const auto files = archive_files();
  ASSERT_EQ(archive->size(), files.size());
  for (const ZipEntry& entry : archive->entries()) {
    // The empty and incompressible entries must also keep method 9, so the writer may not fall
    // back to storing them.
    EXPECT_EQ(entry.method, 9) << entry.name;
    auto data = archive->read_entry(entry.index);
    ASSERT_TRUE(data) << entry.name << ": " << data.error().display();
    // at() throws for a name that was not written, which fails the test too.
    EXPECT_TRUE(to_string(*data) == files.at(entry.name)) << entry.name;
  }
}

TEST(Deflate64Writer, SevenZipTestsAndExtractsOurArchive) {
  if (!tool_available("7z")) GTEST_SKIP() << "7z (p7zip-full) is not installed";
  TempDir dir;
  const fs::path path = write_archive(dir.path());
  auto test = run_command("7z t -bd " + shell_quote(path.string()));
  ASSERT_EQ(test.exit_code, 0) << test.output;
  EXPECT_NE(test.output.find("Everything is Ok"), std::string::npos) << test.output;
  auto list = run_command("7z l -slt " + shell_quote(path.string()));
  ASSERT_EQ(list.exit_code, 0) << list.output;
  EXPECT_NE(list.output.find("Method = Deflate64"), std::string::npos) << list.output;

  const fs::path out = dir / "out";
  // The -y switch answers prompts, so the command does not wait for input.
  auto extract = run_command("7z x -bd -y -o" + shell_quote(out.string()) + " " + shell_quote(path.string()));
  ASSERT_EQ(extract.exit_code, 0) << extract.output;
  for (const auto& [name, data] : archive_files()) {
    ASSERT_TRUE(fs::exists(out / name)) << name;
    EXPECT_TRUE(ridod::testing::read_bytes(out / name) == data) << name;
  }
}

}  // namespace
}  // namespace ridod::zip
