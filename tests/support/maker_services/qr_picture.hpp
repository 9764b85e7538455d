// The stand-in's WeChat codes as a phone would meet them: a real QR code
// (ISO/IEC 18004, byte mode, error correction level L, versions 1 to 5,
// mask pattern 0) drawn as a greyscale PNG that a web view decodes and a
// phone's scanner reads, so the sign-in and binding dialogs show a code
// and not a plain square.
//
// What this unit promises:
// - `make_qr_code` gives the smallest version that holds the text (at
//   most 106 bytes), its modules row by row, dark as true; a longer text
//   is refused (an empty answer).
// - `draw_qr_png` draws each module as `scale` by `scale` pixels, black on
//   white, inside a quiet zone of four light modules, as an 8-bit
//   greyscale PNG whose image data is stored (uncompressed) zlib blocks,
//   every chunk with its CRC-32.
// Nothing here is the program's: it stands in for the maker's service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ridod::testing::maker {

struct QrCode {
  int version = 1;
  int size = 21;            // modules on a side: 17 + 4 * version
  std::vector<bool> dark;   // size * size, row after row

  bool at(int row, int column) const { return dark[static_cast<std::size_t>(row * size + column)]; }
};

inline constexpr int qr_quiet_modules = 4;
inline constexpr int qr_picture_scale = 6;

std::optional<QrCode> make_qr_code(std::string_view text);
std::string draw_qr_png(const QrCode& code, int scale = qr_picture_scale);

// The code a dialog shows for one ticket, as an image address
// ("data:image/png;base64,..."): the QR code of `text`.
std::string qr_picture_address(std::string_view text);

// What a WeChat code names: the stand-in's scan address of its ticket,
// "https://<host><path>?ticketId=<ticket>" (no service answers it: the
// stand-in counts a code as scanned by itself).
inline constexpr std::string_view wechat_signin_scan_path = "/users/signin/wechat/scan";
inline constexpr std::string_view wechat_binding_scan_path = "/users/associated/wechat/scan";
std::string wechat_scan_address(std::string_view host, std::string_view path, std::string_view ticket);

}  // namespace ridod::testing::maker
