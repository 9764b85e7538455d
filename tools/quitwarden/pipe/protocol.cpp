#include "quitwarden/pipe/protocol.hpp"

#include <algorithm>

namespace ridod::quitwarden {
namespace {

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t get_le(std::span<const std::uint8_t> in, std::size_t offset, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[offset + i]) << (8 * i);
  return value;
}

}  // namespace

std::vector<std::uint8_t> encode_quit_request(const ProcessIdentity& target) {
  std::vector<std::uint8_t> out;
  out.reserve(quit_request_header_size + 2 * target.path.size());
  out.insert(out.end(), quit_request_magic.begin(), quit_request_magic.end());
  put_le(out, target.pid, 4);
  put_le(out, target.creation_time, 8);
  put_le(out, target.path.size(), 4);
  for (const char16_t unit : target.path) put_le(out, unit, 2);
  return out;
}

std::optional<std::uint32_t> quit_request_path_units(std::span<const std::uint8_t> header) {
  if (header.size() < quit_request_header_size) return std::nullopt;
  if (!std::equal(quit_request_magic.begin(), quit_request_magic.end(), header.begin())) return std::nullopt;
  const auto units = static_cast<std::uint32_t>(get_le(header, 20, 4));
  if (units == 0 || units > max_path_units) return std::nullopt;
  return units;
}

std::optional<ProcessIdentity> decode_quit_request(std::span<const std::uint8_t> message) {
  const auto units = quit_request_path_units(message);
  if (!units) return std::nullopt;
  if (message.size() != quit_request_header_size + 2 * static_cast<std::size_t>(*units)) return std::nullopt;
  ProcessIdentity identity;
  identity.pid = static_cast<std::uint32_t>(get_le(message, 8, 4));
  identity.creation_time = get_le(message, 12, 8);
  identity.path.reserve(*units);
  for (std::size_t i = 0; i < *units; ++i) {
    const auto unit = static_cast<char16_t>(get_le(message, quit_request_header_size + 2 * i, 2));
    if (unit == 0) return std::nullopt;
    identity.path.push_back(unit);
  }
  return identity;
}

std::array<std::uint8_t, quit_reply_size> encode_quit_reply(QuitReplyStatus status) {
  return {0x45, 0x51, 0x01, static_cast<std::uint8_t>(status)};
}

std::optional<QuitReplyStatus> judge_quit_reply(std::span<const std::uint8_t> reply) {
  if (reply.size() != quit_reply_size || reply[0] != 0x45 || reply[1] != 0x51 || reply[2] != 0x01) {
    return std::nullopt;
  }
  if (reply[3] == 1) return QuitReplyStatus::exiting;
  if (reply[3] == 2) return QuitReplyStatus::busy;
  return std::nullopt;
}

std::string format_quit_pipe_name(std::uint32_t pid, std::uint64_t creation_time) {
  return "Ridod.InstallQuit." + std::to_string(pid) + "." + std::to_string(creation_time);
}

}  // namespace ridod::quitwarden
