// Wire forms of the shell's command arguments and of the answers and event
// payloads it writes, declared once with the JSON record machinery so the
// reader and the writer of each cannot drift apart.
//
// Written forms put their keys in the declared order and nothing else; an
// optional that the form always carries is written as null. Read forms
// accept an object by key (unknown keys refused) or an array by position
// (too few or too many elements refused). Enumerations accept only their
// exact strings. Integers take JSON integers in range only: no float (not
// even 3.0), no negative value in an unsigned field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json/block_requests.hpp"
#include "core/json/json.hpp"

namespace ridod::shell {

// ---- written by the back end ----------------------------------------------

struct GameVersionChoiceView {
  std::string version_id;
  std::string label;
  friend bool operator==(const GameVersionChoiceView&, const GameVersionChoiceView&) = default;
};
const json::RecordForm<GameVersionChoiceView>& json_record(json::Tag<GameVersionChoiceView>);

// The answer of `game_header_description` (null when the game has no such
// description).
struct GameVersionListView {
  std::string default_version_id;
  std::vector<GameVersionChoiceView> versions;
  friend bool operator==(const GameVersionListView&, const GameVersionListView&) = default;
};
const json::RecordForm<GameVersionListView>& json_record(json::Tag<GameVersionListView>);

// The payload of the localization download progress events.
struct LocalizationDownloadProgress {
  std::string install_path;
  std::uint32_t server_region_id = 0;
  std::string operation_id;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t total_bytes = 0;
  bool cached = false;
  friend bool operator==(const LocalizationDownloadProgress&, const LocalizationDownloadProgress&) = default;
};
const json::RecordForm<LocalizationDownloadProgress>& json_record(json::Tag<LocalizationDownloadProgress>);

enum class RunningGameState : std::uint8_t { started, exited };
const json::EnumTable<RunningGameState>& json_enum(json::Tag<RunningGameState>);

// The payload of the "game-process" event; "region" is always written.
struct RunningGameInstallView {
  std::string game;
  std::optional<std::string> region;
  std::string install_root;
  std::uint32_t pid = 0;
  RunningGameState state = RunningGameState::started;
  friend bool operator==(const RunningGameInstallView&, const RunningGameInstallView&) = default;
};
const json::RecordForm<RunningGameInstallView>& json_record(json::Tag<RunningGameInstallView>);

// ---- read by the back end ---------------------------------------------------

// Argument `game` of `localization_notice_rejected`.
enum class NoticeGame : std::uint8_t { lostark, throne_and_liberty, poe1, aion2, poe2 };
const json::EnumTable<NoticeGame>& json_enum(json::Tag<NoticeGame>);

// Argument `rule` of `localization_notice_rejected`.
enum class NoticeRule : std::uint8_t { not_string, too_long, control, forbidden, maintenance_message };
const json::EnumTable<NoticeRule>& json_enum(json::Tag<NoticeRule>);

// Argument `session` of `auth_set_session`. The token is a secret: this
// form is only read, never logged or shown.
struct Session {
  std::uint64_t account_id = 0;
  std::string access_token;
};
const json::RecordForm<Session>& json_record(json::Tag<Session>);

// Argument `stamp` of `auth_set_session`.
struct SessionStamp {
  std::optional<std::string> login_instance;
  std::uint64_t token_generation = 0;
  friend bool operator==(const SessionStamp&, const SessionStamp&) = default;
};
const json::RecordForm<SessionStamp>& json_record(json::Tag<SessionStamp>);

// The feedback form (argument `form` of `feedback_send`) is the shared
// request record `payload::Form`.
using payload::Form;

}  // namespace ridod::shell
