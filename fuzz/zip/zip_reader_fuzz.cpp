// Feeds arbitrary bytes to the ZIP reader: open with lenient and strict
// options, walk every record, read every entry through its cap and, when
// it declares at most 1 MiB, through the checked copy, and run the
// Deflate64 inflater over the raw bytes as well.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/zip/codecs.hpp"
#include "core/zip/extract.hpp"
#include "core/zip/reader.hpp"

namespace {

using namespace ridod::zip;

class SpanInput final : public ByteInput {
public:
  explicit SpanInput(std::span<const std::byte> data) : data_(data) {}
  ZipResult<std::size_t> read(std::span<std::byte> out) override {
    const std::size_t n = std::min(out.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }

private:
  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
};

void read_all(const ZipArchive& archive) {
  std::vector<std::byte> buffer(4096);
  for (std::size_t i = 0; i < archive.size(); ++i) {
    const ZipEntry& entry = archive.entry(i);
    (void)entry.kind();
    (void)entry.unix_mode();
    // Cap every entry so a bomb cannot stall the run.
    auto reader = archive.open_entry(i, std::uint64_t{1} << 20);
    if (!reader) continue;
    for (;;) {
      auto n = reader->read(buffer);
      if (!n || *n == 0) break;
    }
    // The checked copy reads no further than the declared size and one byte.
    if (entry.uncompressed_size <= (std::uint64_t{1} << 20)) {
      std::uint64_t seen = 0;
      auto streamed = stream_entry(archive, i, buffer, [&](std::span<const std::byte> piece) -> ZipResult<void> {
        seen += piece.size();
        return ridod::ok;
      });
      if (seen > entry.uncompressed_size || (streamed && *streamed != entry.uncompressed_size)) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  ZipReadOptions lenient;
  lenient.allow_prefix_data = true;
  lenient.allow_duplicate_names = true;
  lenient.check_local_headers = false;
  lenient.max_entries = 4096;
  if (auto archive = ZipArchive::open_bytes(bytes, lenient)) read_all(*archive);
  ZipReadOptions strict;
  strict.max_entries = 4096;
  if (auto archive = ZipArchive::open_bytes(bytes, strict)) read_all(*archive);

  for (bool deflate64 : {true, false}) {
    SpanInput input(bytes);
    auto inflater = make_inflater(input, deflate64);
    std::vector<std::byte> out(65536);
    std::size_t total = 0;
    while (total < (std::size_t{4} << 20)) {
      auto n = inflater->read(out);
      if (!n || *n == 0) break;
      total += *n;
    }
  }
  return 0;
}
