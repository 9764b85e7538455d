/*
 * Turns the raw bytes of a .lnk or .url shortcut into a target in UTF-8. For a .lnk,
 * `read_shell_link` walks the blocks in file order with one offset, because where a block starts
 * is known only from the sizes before it. Its reads go through `Bytes`, which answers none or an
 * empty view when a range does not fit; the callers turn that into a refusal or a missing part.
 * Code-page text goes through `decode_ansi`. The .url reader is separate and scans plain text
 * lines.
 */
#include "discovery/shell_link.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <array>
#include <memory>
#include <vector>

#include "discovery/path_helpers.hpp"

namespace ridod::discovery {
namespace shell_link_detail {

// Bits of the flags word at offset 20 of the header. Name and relative path are never kept, but
// their bits must be known so that the reader can step over those entries to the working folder.
constexpr std::uint32_t has_target_id_list = 0x1;
constexpr std::uint32_t has_link_info = 0x2;
constexpr std::uint32_t has_name = 0x4;
constexpr std::uint32_t has_relative_path = 0x8;
constexpr std::uint32_t has_working_dir = 0x10;
constexpr std::uint32_t is_unicode = 0x80;
constexpr std::uint32_t force_no_link_info = 0x100;

// Compared byte for byte with the sixteen header bytes from offset 4; a mismatch means the bytes
// are not a Shell Link.
constexpr std::array<unsigned char, 16> link_clsid{0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                   0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Bounds-checked little-endian reads over the file's bytes.
class Bytes {
public:
  explicit Bytes(std::string_view data) : data_(data) {}
  std::size_t size() const { return data_.size(); }
  std::optional<std::uint32_t> u16(std::size_t at) const {
    if (at > data_.size() || data_.size() - at < 2) return std::nullopt;
    return static_cast<std::uint32_t>(byte(at) | (byte(at + 1) << 8));
  }
  std::optional<std::uint32_t> u32(std::size_t at) const {
    if (at > data_.size() || data_.size() - at < 4) return std::nullopt;
    return static_cast<std::uint32_t>(byte(at) | (byte(at + 1) << 8) | (byte(at + 2) << 16)) |
           (static_cast<std::uint32_t>(byte(at + 3)) << 24);
  }
  // A NUL-terminated byte string within [at, end).
  std::optional<std::string_view> c_string(std::size_t at, std::size_t end) const {
    if (end > data_.size() || at >= end) return std::nullopt;
    const std::string_view span = data_.substr(at, end - at);
    const std::size_t nul = span.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    return span.substr(0, nul);
  }
  // A NUL-terminated UTF-16LE string within [at, end), as UTF-8.
  std::optional<std::string> wide_string(std::size_t at, std::size_t end) const {
    if (end > data_.size() || at >= end) return std::nullopt;
    std::string raw;
    // Steps by whole two-byte units, so zeros in neighbouring units do not end the text: 41 00 00
    // 01 is the units 0x0041 and 0x0100.
    for (std::size_t i = at; i + 1 < end; i += 2) {
      if (data_[i] == '\0' && data_[i + 1] == '\0') return decode_text_file_bytes("\xFF\xFE" + raw);
      raw.push_back(data_[i]);
      raw.push_back(data_[i + 1]);
    }
    return std::nullopt;
  }
  // Gives an empty view when the range does not fit, so a caller that must tell this from a zero
  // count compares sizes, as `string_data` does.
  std::string_view slice(std::size_t at, std::size_t count) const {
    if (at > data_.size() || data_.size() - at < count) return {};
    return data_.substr(at, count);
  }

private:
  // Goes through unsigned char because plain char may be signed: 0xFF would then widen to
  // 0xFFFFFFFF and spoil the shifts and ors above.
  std::uint32_t byte(std::size_t at) const { return static_cast<unsigned char>(data_[at]); }
  std::string_view data_;
};

// Adds a backslash only where the base lacks one: `C:\Games` and `C:\` with the suffix `Foo` give
// `C:\Games\Foo` and `C:\Foo`. With an empty base the suffix alone is the target.
std::string join_target(std::string base, const std::string& suffix) {
  if (suffix.empty()) return base;
  if (!base.empty() && base.back() != '\\') base.push_back('\\');
  return base + suffix;
}

// The LinkInfo target of the structure at `start`, or none.
std::optional<std::string> link_info_target(const Bytes& b, std::size_t start, std::string_view encoding) {
  auto size = b.u32(start);
  auto header_size = b.u32(start + 4);
  auto flags = b.u32(start + 8);
  // 0x1C is 28 bytes, just enough for the seven 32-bit fields up to the suffix offset at 24.
  if (!size || !header_size || !flags || *size < 0x1C || start + *size > b.size()) return std::nullopt;
  const std::size_t end = start + *size;
  auto local_base = b.u32(start + 16);
  auto network = b.u32(start + 20);
  auto suffix_offset = b.u32(start + 24);
  if (!local_base || !network || !suffix_offset) return std::nullopt;
  std::optional<std::uint32_t> local_base_unicode;
  std::optional<std::uint32_t> suffix_unicode;
  // The two Unicode offsets end at byte 36 (0x24); in a shorter header those positions hold other
  // data, not offsets.
  if (*header_size >= 0x24) {
    local_base_unicode = b.u32(start + 28);
    suffix_unicode = b.u32(start + 32);
  }
  std::string base;
  if ((*flags & 0x1) != 0) {
    // A non-zero Unicode offset wins over the ANSI one, and the ANSI text is then not tried even
    // if the Unicode string cannot be read.
    if (local_base_unicode && *local_base_unicode != 0) {
      if (auto s = b.wide_string(start + *local_base_unicode, end)) base = *s;
    } else if (*local_base != 0) {
      if (auto s = b.c_string(start + *local_base, end)) base = decode_ansi(*s, encoding);
    }
  } else if ((*flags & 0x2) != 0 && *network != 0) {
    const std::size_t net = start + *network;
    auto net_size = b.u32(net);
    auto net_name = b.u32(net + 8);
    if (net_size && net_name && net + *net_size <= end) {
      const std::size_t net_end = net + *net_size;
      // A name offset above 0x14 means there is one more field at 20, holding the offset of the
      // Unicode name; at exactly 0x14 the name itself begins there. These offsets count from the
      // network block, not from LinkInfo.
      auto net_name_unicode = *net_name > 0x14 ? b.u32(net + 20) : std::nullopt;
      if (net_name_unicode && *net_name_unicode != 0) {
        if (auto s = b.wide_string(net + *net_name_unicode, net_end)) base = *s;
      } else if (auto s = b.c_string(net + *net_name, net_end)) {
        base = decode_ansi(*s, encoding);
      }
    }
  }
  std::string suffix;
  if (suffix_unicode && *suffix_unicode != 0) {
    if (auto s = b.wide_string(start + *suffix_unicode, end)) suffix = *s;
  } else if (*suffix_offset != 0) {
    if (auto s = b.c_string(start + *suffix_offset, end)) suffix = decode_ansi(*s, encoding);
  }
  std::string target = join_target(std::move(base), suffix);
  if (target.empty()) return std::nullopt;
  return target;
}

// One StringData entry at `at`: its text and the position after it.
std::optional<std::pair<std::string, std::size_t>> string_data(const Bytes& b, std::size_t at, bool unicode,
                                                               std::string_view encoding) {
  auto count = b.u16(at);
  if (!count) return std::nullopt;
  // The count is in characters: 5 Unicode characters for an entry at 100 take 10 bytes from 102,
  // and the next entry is at 112.
  const std::size_t bytes = unicode ? std::size_t{*count} * 2 : std::size_t{*count};
  const std::string_view raw = b.slice(at + 2, bytes);
  if (raw.size() != bytes) return std::nullopt;
  std::string text = unicode ? decode_text_file_bytes("\xFF\xFE" + std::string(raw)) : decode_ansi(raw, encoding);
  return std::pair{std::move(text), at + 2 + bytes};
}

}  // namespace shell_link_detail

using namespace shell_link_detail;

std::optional<ShellLinkFacts> read_shell_link(std::string_view bytes, std::string_view ansi_encoding) {
  const Bytes b(bytes);
  auto header = b.u32(0);
  // The length test here is what lets the flags at offset 20 be dereferenced without a check
  // below.
  if (!header || *header != 0x4C || bytes.size() < 0x4C) return std::nullopt;
  if (b.slice(4, 16) != std::string_view(reinterpret_cast<const char*>(link_clsid.data()), link_clsid.size())) {
    return std::nullopt;
  }
  const std::uint32_t flags = *b.u32(20);
  std::size_t at = 0x4C;
  if ((flags & has_target_id_list) != 0) {
    auto id_size = b.u16(at);
    if (!id_size) return std::nullopt;
    // The stored size leaves out its own two bytes: a size of 20 moves `at` from 76 to 98. The
    // LinkInfo size further down includes its own four, so nothing is added there.
    at += 2 + *id_size;
    if (at > bytes.size()) return std::nullopt;
  }
  ShellLinkFacts facts;
  if ((flags & has_link_info) != 0) {
    auto size = b.u32(at);
    if (!size || *size < 4 || at + *size > bytes.size()) return std::nullopt;
    // An ignored LinkInfo still takes up room, so only its reading is skipped, not the step past
    // it.
    if ((flags & force_no_link_info) == 0) facts.link_info_target = link_info_target(b, at, ansi_encoding);
    at += *size;
  }
  const bool unicode = (flags & is_unicode) != 0;
  // This is the order of the entries in the file; another order would read one entry as another.
  for (std::uint32_t bit : {has_name, has_relative_path, has_working_dir}) {
    if ((flags & bit) == 0) continue;
    auto entry = string_data(b, at, unicode, ansi_encoding);
    // A cut-off entry ends the reading but keeps the target already found.
    if (!entry) return facts;
    if (bit == has_working_dir) facts.working_dir = std::move(entry->first);
    at = entry->second;
  }
  return facts;
}

std::string shell_link_target(const ShellLinkFacts& facts) {
  if (facts.link_info_target && !facts.link_info_target->empty()) return *facts.link_info_target;
  return facts.working_dir.value_or(std::string());
}

std::string_view ansi_encoding_for_code_page(std::uint32_t code_page) {
  switch (code_page) {
    case 866: return "IBM866";
    case 874: return "windows-874";
    case 932: return "Shift_JIS";
    case 936: return "GBK";
    case 949: return "EUC-KR";
    case 950: return "Big5";
    case 1250: return "windows-1250";
    case 1251: return "windows-1251";
    case 1252: return "windows-1252";
    case 1253: return "windows-1253";
    case 1254: return "windows-1254";
    case 1255: return "windows-1255";
    case 1256: return "windows-1256";
    case 1257: return "windows-1257";
    case 1258: return "windows-1258";
    case 54936: return "gb18030";
    case 65001: return "UTF-8";
    default: return "windows-1252";
  }
}

// Converts in two steps, code page to UTF-16 and then UTF-16 to UTF-8. If the converter cannot be
// opened or a step fails, the bytes go to `decode_text_file_bytes` instead.
std::string decode_ansi(std::string_view bytes, std::string_view encoding) {
  if (bytes.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  const std::string name(encoding);
  std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(name.c_str(), &status), ucnv_close);
  if (U_FAILURE(status) || !converter) return decode_text_file_bytes(bytes);
  std::vector<UChar> wide(bytes.size() * 2 + 1);
  const int32_t length = ucnv_toUChars(converter.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                       static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return decode_text_file_bytes(bytes);
  // A UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair takes four for its two units),
  // so the result fits.
  std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(), length, 0xFFFD, nullptr,
                     &status);
  if (U_FAILURE(status)) return decode_text_file_bytes(bytes);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Section headings are not looked at, and a `URL=` line with nothing after it does not end the
// search.
std::string read_url_shortcut_target(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string line = trim_unicode(raw);
    if (line.size() < 4 || !starts_with_ignore_ascii_case(line, "URL=")) continue;
    std::string rest = trim_unicode(std::string_view(line).substr(4));
    if (!rest.empty()) return rest;
  }
  return {};
}

}  // namespace ridod::discovery
