// Single-entry ZIP archives whose records lie about their entry.
//
// `make_lying_zip` writes one deflated entry with the program's own writer
// and then rewrites, in both its local header and its central record, the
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

inline std::string make_lying_zip(const std::string& name, std::string_view content, EntryLie lie) {
  auto writer = zip::ZipWriter::in_memory();
  zip::ZipEntryOptions options;
  options.modified = zip::DosDateTime{0x5a21, 0x6000};
  EXPECT_TRUE(writer.add(name, std::as_bytes(std::span(content.data(), content.size())), options));
  EXPECT_TRUE(writer.finish());
  std::string bytes(reinterpret_cast<const char*>(writer.bytes().data()), writer.bytes().size());
  const auto declared = static_cast<std::uint32_t>(static_cast<std::int64_t>(content.size()) + lie.size_delta);
  const auto bytes_of_content = std::as_bytes(std::span(content.data(), content.size()));
  const std::uint32_t crc = crypto::update_crc32(0, bytes_of_content) ^ lie.crc_xor;
  const std::size_t local = bytes.find(std::string_view("PK\x03\x04", 4));
  const std::size_t central = bytes.rfind(std::string_view("PK\x01\x02", 4));
  EXPECT_EQ(local, 0u);
  EXPECT_NE(central, std::string::npos);
  put_le32(bytes, local + 14, crc);
  put_le32(bytes, local + 22, declared);
  put_le32(bytes, central + 16, crc);
  put_le32(bytes, central + 24, declared);
  return bytes;
}

}  // namespace ridod::testing
