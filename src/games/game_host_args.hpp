// Argument records of the game host's requests "host.find-directory" and
// "game.launch", and the opening-handshake timing a block page reports when
// it failed to open. Each reads from an object (by key) or an array (by
// position) and refuses keys it does not list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/enum_identifiers.hpp"
#include "core/json/json.hpp"

namespace ridod::payload {

struct ScanArgs {
  std::string scan_id;
  bool automatic = false;
  std::optional<std::string> version_id;
  SearchDepth depth = SearchDepth::quick;
  std::vector<std::string> remembered_directories;
  friend bool operator==(const ScanArgs&, const ScanArgs&) = default;
};
const json::RecordForm<ScanArgs>& json_record(json::Tag<ScanArgs>);

// The three optional texts are none only when their key is absent; a
// present key must hold a string.
struct LaunchArgs {
  std::string version_id;
  std::string install_id;
  std::optional<std::string> compatibility_plan_id;
  std::optional<std::string> scope;
  std::optional<std::string> revision;
  bool without_mods = false;
  bool skip_saved_launch_options = false;
  friend bool operator==(const LaunchArgs&, const LaunchArgs&) = default;
};
const json::RecordForm<LaunchArgs>& json_record(json::Tag<LaunchArgs>);

// Milliseconds from the start of opening a block page to each step of its
// handshake; none for a step that was not reached.
struct OpenHandshakeTiming {
  std::optional<std::uint32_t> mount_ms;
  std::optional<std::uint32_t> ready_sent_ms;
  std::optional<std::uint32_t> ready_received_ms;
  std::optional<std::uint32_t> bind_sent_ms;
  std::optional<std::uint32_t> bind_received_ms;
  std::optional<std::uint32_t> theme_ack_ms;
  friend bool operator==(const OpenHandshakeTiming&, const OpenHandshakeTiming&) = default;
};
const json::RecordForm<OpenHandshakeTiming>& json_record(json::Tag<OpenHandshakeTiming>);

inline constexpr std::string_view open_failed_command = "block_preview_open_failed";

// The optional `timing` argument of block_preview_open_failed; absent or
// null gives none. A failure is the command's argument message.
Result<std::optional<OpenHandshakeTiming>, std::string> read_open_handshake_timing(const json::Value* payload);

}  // namespace ridod::payload
