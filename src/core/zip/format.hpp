// Record signatures and little-endian field access shared by the reader and
// the writer. Internal to the module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ridod::zip::detail {

// Values as le32 reads them, so 0x04034b50 lies in the archive as the bytes 50 4B 03 04, the first
// two being the letters PK.
inline constexpr std::uint32_t local_header_sig = 0x04034b50;
inline constexpr std::uint32_t central_header_sig = 0x02014b50;
inline constexpr std::uint32_t eocd_sig = 0x06054b50;
inline constexpr std::uint32_t zip64_eocd_sig = 0x06064b50;
inline constexpr std::uint32_t zip64_locator_sig = 0x07064b50;
inline constexpr std::uint32_t digital_signature_sig = 0x05054b50;
inline constexpr std::uint16_t zip64_extra_id = 0x0001;
inline constexpr std::uint16_t aes_extra_id = 0x9901;

// Sizes of the fixed parts, signature included. Names, extra fields and comments come on top, so a
// whole record can be longer.
inline constexpr std::size_t local_header_size = 30;
inline constexpr std::size_t central_header_size = 46;
inline constexpr std::size_t eocd_size = 22;
inline constexpr std::size_t zip64_eocd_size = 56;
inline constexpr std::size_t zip64_locator_size = 20;

// A header field filled with ones says that the real value stands in a ZIP64 record or extra
// field.
inline constexpr std::uint32_t max32 = 0xFFFFFFFF;
inline constexpr std::uint16_t max16 = 0xFFFF;

// Reads byte by byte, so p needs no alignment and the host's byte order does not matter. The
// caller must make sure that both bytes are there. Bytes 34 12 give 0x1234.
inline std::uint16_t le16(const std::byte* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8));
}
inline std::uint32_t le32(const std::byte* p) {
  return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}
inline std::uint64_t le64(const std::byte* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Appends little-endian fields to a record under construction.
class RecordBuilder {
public:
  RecordBuilder& u16(std::uint16_t v) {
    put(v, 2);
    return *this;
  }
  RecordBuilder& u32(std::uint32_t v) {
    put(v, 4);
    return *this;
  }
  RecordBuilder& u64(std::uint64_t v) {
    put(v, 8);
    return *this;
  }
  RecordBuilder& bytes(std::string_view text) {
    for (char c : text) out_.push_back(static_cast<std::byte>(c));
    return *this;
  }
  std::vector<std::byte>& data() { return out_; }

private:
  // Shifts out the lowest byte first: u16(0x1234) appends 34, then 12.
  void put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<std::byte>((v >> (8 * i)) & 0xFF));
  }
  std::vector<std::byte> out_;
};

}  // namespace ridod::zip::detail
