// The account stamp of block pages: who is signed in and which accepted
// block list selects a game's block, handed to the page as an
// optimistic-concurrency token, and the page's account facts recorded
// against it (player key and rollout cohorts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/permit/permit.hpp"
#include "core/base/result.hpp"
#include "core/json/json.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::blocks {

using payload::TaskError;

struct SelectionStamp {
  std::uint64_t seq = 0;
  block_manifest::ChannelField channel;
  friend bool operator==(const SelectionStamp&, const SelectionStamp&) = default;
};

struct AccountStamp {
  std::optional<std::uint64_t> account;
  std::optional<std::uint64_t> login;
  std::optional<SelectionStamp> selection;
  bool synthetic = false;
  friend bool operator==(const AccountStamp&, const AccountStamp&) = default;
};

struct UpdateRollout {
  std::uint64_t seq = 0;
  block_manifest::ChannelField channel;
  std::vector<std::string> cohort_ids;
  block_manifest::Timestamp expires_at;
};

struct AccountUpdate {
  AccountStamp stamp;
  std::string player_key;
  std::optional<UpdateRollout> rollout;
};

const json::RecordForm<SelectionStamp>& json_record(json::Tag<SelectionStamp>);
const json::RecordForm<AccountStamp>& json_record(json::Tag<AccountStamp>);
const json::RecordForm<UpdateRollout>& json_record(json::Tag<UpdateRollout>);
const json::RecordForm<AccountUpdate>& json_record(json::Tag<AccountUpdate>);

// "gpk1_" and 43 characters of the URL-safe Base64 alphabet.
bool is_player_key(std::string_view text);
// 1 to 32 ASCII letters or digits.
bool is_host_account_game_key(std::string_view text);

Result<AccountStamp, TaskError> compute_account_stamp(const BlockApp& app, std::string_view game_key);

// The command bodies; `now` is the local UTC clock.
Result<json::Value, TaskError> block_host_stamp(const BlockApp& app, const CallerView& caller,
                                                std::string_view game_key);
Result<void, TaskError> block_host_account(const BlockApp& app, const CallerView& caller, std::string_view game_key,
                                           const AccountUpdate& update, Instant now);

// The command wrappers: arguments read from the call's JSON payload (an
// argument error is the shell's text), refusals as the bare code word.
using CommandReply = Result<json::Value, json::Value>;
CommandReply run_block_host_stamp(const BlockApp& app, const CallerView& caller, const json::Value* args);
CommandReply run_block_host_account(const BlockApp& app, const CallerView& caller, const json::Value* args,
                                    Instant now);

}  // namespace ridod::blocks
