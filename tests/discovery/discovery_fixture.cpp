/*
 * Builds shell link bytes and a temporary machine for the discovery tests. make_lnk writes the
 * header, then the LinkInfo block that link_info assembles, then the working folder, and the
 * header flags must agree with the parts that follow. Numbers go out low byte first whatever the
 * host does, and wide text comes from utf16le. MachineFixture keeps a home under a temporary
 * folder and gives the reader a copy of its environment map.
 */
#include "discovery_fixture.hpp"

#include <gtest/gtest.h>

#include <array>

namespace ridod::discovery::testing {
namespace fixture_detail {

void put_u16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Overwrites four bytes already in the string, so `at + 3` must lie inside it; link_info reserves
// its whole header first and fills the offsets in later.
void set_u32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The ANSI field of a path: the text itself when it is ASCII, else "?" (a
// reader must then take the Unicode field).
std::string ascii_or_mark(const std::string& text) {
  for (char c : text) {
    // Without the cast a byte such as 0xC3 is negative where char is signed and would pass as
    // ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return "?";
  }
  return text;
}

// Lays the parts out one after another and takes the size so far as the offset of the next. With
// base path C:\G, no suffix and Unicode fields, the header takes 36 bytes and the volume 17, so
// the path is at 53, the suffix at 58, the wide path at 59, the wide suffix at 69, and the block
// is 71 bytes long.
std::string link_info(const LnkShape& shape) {
  const bool unicode = shape.unicode_link_info;
  const std::uint32_t header = unicode ? 0x24 : 0x1C;
  std::string out(header, '\0');
  const bool network = shape.net_name.has_value();
  set_u32(out, 4, header);
  set_u32(out, 8, network ? 2 : 1);
  std::uint32_t local_base = 0, net_offset = 0, suffix = 0, local_base_w = 0, suffix_w = 0;
  if (!network) {
    set_u32(out, 12, static_cast<std::uint32_t>(out.size()));
    // VolumeID: size, drive type 3 (fixed), serial, label offset, empty label.
    std::string volume;
    put_u32(volume, 0x11);
    put_u32(volume, 3);
    put_u32(volume, 0x1234);
    put_u32(volume, 0x10);
    volume.push_back('\0');
    out += volume;
    local_base = static_cast<std::uint32_t>(out.size());
    out += shape.ansi_base_bytes.value_or(ascii_or_mark(shape.base_path.value_or("")));
    out.push_back('\0');
  } else {
    net_offset = static_cast<std::uint32_t>(out.size());
    std::string net;
    put_u32(net, 0);  // size, set below
    put_u32(net, 0);  // flags
    // The offset of the share name counts from the start of this network part, not of the block:
    // five 4-byte numbers make 20.
    put_u32(net, 0x14);
    put_u32(net, 0);  // device name offset
    put_u32(net, 0x00020000);
    net += *shape.net_name;
    net.push_back('\0');
    set_u32(net, 0, static_cast<std::uint32_t>(net.size()));
    out += net;
  }
  suffix = static_cast<std::uint32_t>(out.size());
  out += ascii_or_mark(shape.suffix);
  out.push_back('\0');
  if (unicode && !network) {
    local_base_w = static_cast<std::uint32_t>(out.size());
    out += utf16le(shape.base_path.value_or(""));
    out += std::string(2, '\0');
    suffix_w = static_cast<std::uint32_t>(out.size());
    out += utf16le(shape.suffix);
    out += std::string(2, '\0');
  }
  set_u32(out, 0, static_cast<std::uint32_t>(out.size()));
  set_u32(out, 16, local_base);
  set_u32(out, 20, net_offset);
  set_u32(out, 24, suffix);
  if (unicode) {
    set_u32(out, 28, local_base_w);
    set_u32(out, 32, suffix_w);
  }
  return out;
}

}  // namespace fixture_detail

using namespace fixture_detail;

std::string utf16le(std::string_view utf8) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else if (c >= 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xC0) {
      cp = c & 0x1F;
      len = 2;
    }
    // The second bound stops at the end of text cut off inside a character. For C3 A9 the lead
    // byte gives 3, and 3 << 6 | 0x29 is 0xE9, written as E9 00.
    for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    i += len;
    put_u16(out, cp);
  }
  return out;
}

std::string make_lnk(const LnkShape& shape) {
  std::string out;
  put_u32(out, 0x4C);
  static constexpr std::array<unsigned char, 16> clsid{0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                       0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  out.append(reinterpret_cast<const char*>(clsid.data()), clsid.size());
  std::uint32_t flags = 0;
  const bool has_info = shape.base_path.has_value() || shape.net_name.has_value() || shape.ansi_base_bytes.has_value();
  if (has_info) flags |= 0x2;
  if (shape.working_dir) flags |= 0x10;
  if (shape.unicode_strings) flags |= 0x80;
  if (shape.force_no_link_info) flags |= 0x100;
  put_u32(out, flags);
  put_u32(out, 0x20);                    // file attributes: archive
  out += std::string(24, '\0');          // three times
  put_u32(out, 0);                       // file size
  put_u32(out, 0);                       // icon index
  put_u32(out, 1);                       // show normal
  out += std::string(2 + 2 + 4 + 4, '\0');  // hot key, reserved
  if (has_info) out += link_info(shape);
  if (shape.working_dir) {
    if (shape.unicode_strings) {
      const std::string wide = utf16le(*shape.working_dir);
      // The count is in 16-bit units, not bytes, and no closing zero follows: C:\G is 8 bytes with
      // a count of 4.
      put_u16(out, static_cast<std::uint32_t>(wide.size() / 2));
      out += wide;
    } else {
      put_u16(out, static_cast<std::uint32_t>(shape.working_dir->size()));
      out += *shape.working_dir;
    }
  }
  put_u32(out, 0);  // terminal block
  return out;
}

MachineFixture::MachineFixture() {
  environment["HOME"] = home().string();
  std::filesystem::create_directories(home());
}

std::shared_ptr<const DiscoveryMachine> MachineFixture::machine() const {
  // The lookup holds this copy by value, so it depends neither on the fixture's lifetime nor on
  // later changes to the map.
  const auto env = environment;
  return read_discovery_machine([env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace ridod::discovery::testing
