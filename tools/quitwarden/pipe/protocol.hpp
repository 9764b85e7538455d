// The bytes of the installer quit pipe.
//
// Request (client to listener), integers little-endian, 24 + 2n bytes:
//   0  8  magic "KORVOQ1" and a zero byte
//   8  4  process id of the target
//  12  8  creation time of the target (its creation identity here: start ticks and boot id)
//  20  4  n, the number of UTF-16 units of the path, 1 to 32767
//  24 2n  the target's normalised image path, UTF-16LE, no unit 0
// Reply (listener to client), 4 bytes: "E", "Q", 0x01, status.
// Acknowledgement (client to listener): one byte 0x01 after the reply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quitwarden/pipe/identity.hpp"

namespace ridod::quitwarden {

inline constexpr std::array<std::uint8_t, 8> quit_request_magic = {'K', 'O', 'R', 'V', 'O', 'Q', '1', 0};
inline constexpr std::size_t quit_request_header_size = 24;
inline constexpr std::size_t max_quit_request_size = quit_request_header_size + 2 * max_path_units;  // 65558
inline constexpr std::size_t quit_reply_size = 4;
inline constexpr std::uint8_t quit_acknowledgement = 0x01;

enum class QuitReplyStatus : std::uint8_t {
  exiting = 1,
  busy = 2,
  not_for_this_process = 3,
};

// The request naming `target`. The path must hold 1 to 32767 units.
std::vector<std::uint8_t> encode_quit_request(const ProcessIdentity& target);

// The path length that a request header announces (offset 20), or nothing
// when the header is short, its magic is wrong or the length is out of
// range.
std::optional<std::uint32_t> quit_request_path_units(std::span<const std::uint8_t> header);

// A whole request: its length must be exactly 24 + 2n, the magic right, n
// from 1 to 32767 and no path unit 0.
std::optional<ProcessIdentity> decode_quit_request(std::span<const std::uint8_t> message);

std::array<std::uint8_t, quit_reply_size> encode_quit_reply(QuitReplyStatus status);

// What a client accepts: exactly "E", "Q", 0x01 and status 1 or 2.
std::optional<QuitReplyStatus> judge_quit_reply(std::span<const std::uint8_t> reply);

// "Ridod.InstallQuit.<pid>.<creation time>", both decimal.
std::string format_quit_pipe_name(std::uint32_t pid, std::uint64_t creation_time);

}  // namespace ridod::quitwarden
