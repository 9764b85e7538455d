// ZIP archives whose records lie about one of their entries.
//
// `make_lying_zip` writes deflated entries with the program's own writer
// and then rewrites, in one entry's local header and central record, the
// declared unpacked size and the CRC-32: the bytes a hostile or damaged
// package really carries. The writer emits no data descriptor and, below
// 4 GiB, no ZIP64 field, so these two records are the only places that
// declare either value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto/digests.hpp"
#include "core/zip/writer.hpp"

namespace ridod::testing {

struct EntryLie {
  // Added to the real unpacked size (negative: the entry says it is
  // smaller than it unpacks to).
  std::int64_t size_delta = 0;
  std::uint32_t crc_xor = 0;
};

inline void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

inline std::uint32_t get_le(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// The files deflated in order; the records of `lying` (an index into
// `files`) declare what `lie` says.
inline std::string make_lying_zip(const std::vector<std::pair<std::string, std::string>>& files, std::size_t lying,
                                  EntryLie lie) {
  auto writer = zip::ZipWriter::in_memory();
  for (const auto& [name, content] : files) {
    zip::ZipEntryOptions options;
    options.modified = zip::DosDateTime{0x5a21, 0x6000};
    EXPECT_TRUE(writer.add(name, std::as_bytes(std::span(content.data(), content.size())), options));
  }
  EXPECT_TRUE(writer.finish());
  std::string bytes(reinterpret_cast<const char*>(writer.bytes().data()), writer.bytes().size());
  const std::string_view content = files.at(lying).second;
  const auto declared = static_cast<std::uint32_t>(static_cast<std::int64_t>(content.size()) + lie.size_delta);
  const auto bytes_of_content = std::as_bytes(std::span(content.data(), content.size()));
  const std::uint32_t crc = crypto::update_crc32(0, bytes_of_content) ^ lie.crc_xor;
  // The central records from the end record (no comment), the lying one's
  // local header from its record.
  std::size_t central = get_le(bytes, bytes.size() - 22 + 16, 4);
  for (std::size_t i = 0; i < lying; ++i) {
    central += 46 + get_le(bytes, central + 28, 2) + get_le(bytes, central + 30, 2) + get_le(bytes, central + 32, 2);
  }
  EXPECT_EQ(get_le(bytes, central, 4), 0x02014b50u);
  const std::size_t local = get_le(bytes, central + 42, 4);
  EXPECT_EQ(get_le(bytes, local, 4), 0x04034b50u);
  put_le32(bytes, local + 14, crc);
  put_le32(bytes, local + 22, declared);
  put_le32(bytes, central + 16, crc);
  put_le32(bytes, central + 24, declared);
  return bytes;
}

inline std::string make_lying_zip(const std::string& name, std::string_view content, EntryLie lie) {
  return make_lying_zip({{name, std::string(content)}}, 0, lie);
}

}  // namespace ridod::testing
