/*
 * Issues the stamp that ties a page's account facts to one sign-in and one block list, and records
 * those facts once the stamp proves current. compute_account_stamp builds it from the block list
 * snapshot and the session. block_host_stamp hands it out as JSON, and block_host_account computes
 * it afresh, compares it with the one sent back and then writes the host_accounts table. The mount
 * lock is released before the accounts lock is taken, so the two are never held together here.
 */
#include "blocks/signed_host/account.hpp"

#include <algorithm>

#include "content_rules/text_basics.hpp"

namespace ridod::blocks {
namespace {

namespace bm = block_manifest;

json::Value stamp_value(const AccountStamp& stamp) {
  auto value = json::to_value(stamp);
  return value ? std::move(*value) : json::Value();
}

}  // namespace

const json::RecordForm<SelectionStamp>& json_record(json::Tag<SelectionStamp>) {
  // The form is a function-local static: built once on first use, even with several threads, and
  // valid for the rest of the program, so returning a reference is sound. The other forms work the
  // same way.
  static const auto declared = json::RecordForm<SelectionStamp>("SelectionStamp")
                               .field("seq", &SelectionStamp::seq)
                               .field("channel", &SelectionStamp::channel);
  return declared;
}

const json::RecordForm<AccountStamp>& json_record(json::Tag<AccountStamp>) {
  static const auto declared = json::RecordForm<AccountStamp>("AccountStamp")
                               .field("account", &AccountStamp::account)
                               .field("login", &AccountStamp::login)
                               .field("selection", &AccountStamp::selection)
                               .field("synthetic", &AccountStamp::synthetic);
  return declared;
}

const json::RecordForm<UpdateRollout>& json_record(json::Tag<UpdateRollout>) {
  static const auto declared = json::RecordForm<UpdateRollout>("Rollout")
                               .field("seq", &UpdateRollout::seq)
                               .field("channel", &UpdateRollout::channel)
                               .field("cohort_ids", &UpdateRollout::cohort_ids)
                               .field("expires_at", &UpdateRollout::expires_at);
  return declared;
}

const json::RecordForm<AccountUpdate>& json_record(json::Tag<AccountUpdate>) {
  // Keys that are not declared here are skipped, so a page may send extra members beside these
  // three. The forms above do not pass that option.
  static const auto declared = json::RecordForm<AccountUpdate>("AccountUpdate", json::Casing::camel, json::UnknownKeys::skip)
                               .field("stamp", &AccountUpdate::stamp)
                               .field("player_key", &AccountUpdate::player_key)
                               .field("rollout", &AccountUpdate::rollout);
  return declared;
}

bool is_player_key(std::string_view text) {
  // The length is settled first, so begin() + 5 below stays in range: 5 prefix characters and 43
  // others make 48.
  if (text.size() != 48 || text.substr(0, 5) != "gpk1_") return false;
  return std::all_of(text.begin() + 5, text.end(), [](char c) {
    return content_rules::is_ascii_letter(c) || content_rules::is_ascii_digit(c) || c == '-' || c == '_';
  });
}

bool is_host_account_game_key(std::string_view text) {
  // The empty test is needed because all_of is true for an empty range.
  return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), [](char c) {
    return content_rules::is_ascii_letter(c) || content_rules::is_ascii_digit(c);
  });
}

// Fails with unavailable for every refusal. Being signed out is no refusal: the stamp then carries
// a selection but neither account nor login.
Result<AccountStamp, TaskError> compute_account_stamp(const BlockApp& app, std::string_view game_key) {
  if (!app.block_list) return fail(TaskError::unavailable);
  const auto snap = app.block_list->snapshot();
  if (snap.load != bm::BlockListLoad::loaded || !snap.current) return fail(TaskError::unavailable);
  const auto& list = *snap.current;
  if (list.is_disabled(game_key)) return fail(TaskError::unavailable);
  const bm::Block* block = nullptr;
  for (const auto& b : list.manifest().blocks)
    if (b.game_key == game_key && b.enabled) { block = &b; break; }
  // The loop stops at the first enabled block with this key, so a later duplicate is not consulted
  // even when this one has neither a rollout nor a default assignment.
  if (!block || !(block->rollout || block->default_assignment)) return fail(TaskError::unavailable);
  // Written as "not before", so a list is already refused at the exact instant it expires. The
  // clock is the snapshot's corrected one, not a time passed in.
  if (!(snap.corrected_now() < list.expires_at())) return fail(TaskError::unavailable);
  AccountStamp stamp;
  stamp.selection = SelectionStamp{list.seq(), bm::ChannelField{app.block_list->channel()}};
  if (app.sessions) {
    const auto id = app.sessions->read();
    if (id.signed_in) {
      stamp.account = id.account_id;
      stamp.login = id.login;
    }
  }
  return stamp;
}

Result<json::Value, TaskError> block_host_stamp(const BlockApp& app, const CallerView& caller,
                                                std::string_view game_key) {
  if (!is_main_app_origin_caller(app, caller)) return fail(TaskError::not_permitted);
  if (!app.preview->host_accounts) return fail(TaskError::unavailable);
  auto stamp = compute_account_stamp(app, game_key);
  if (!stamp) return fail(stamp.error());
  return stamp_value(*stamp);
}

// The table is written only after every check has passed, so a refused update leaves earlier
// entries as they were.
Result<void, TaskError> block_host_account(const BlockApp& app, const CallerView& caller, std::string_view game_key,
                                           const AccountUpdate& update, Instant now) {
  if (!is_host_account_game_key(game_key)) return fail(TaskError::invalid_params);
  if (!is_main_app_origin_caller(app, caller)) return fail(TaskError::not_permitted);
  if (!app.preview->host_accounts) return fail(TaskError::unavailable);
  auto current = compute_account_stamp(app, game_key);
  if (!current) return fail(current.error());
  if (!current->login) return fail(TaskError::not_logged_in);
  const auto& sent = update.stamp;
  // If the page fetched its stamp at seq 7 and the list now has seq 8, the update is refused and
  // the page needs a new stamp. The fields are compared one by one, and synthetic is left out.
  if (sent.account != current->account || !sent.login || *sent.login != *current->login ||
      sent.selection != current->selection)
    return fail(TaskError::unavailable);
  if (!is_player_key(update.player_key)) return fail(TaskError::unavailable);
  // Facts for a game may only be recorded by the page that holds that
  // game's permit: a page of another game would otherwise steer the
  // rollout cohort of a game it was never granted.
  {
    // The lock stays held across both tests, so the mount whose game key matched is the one whose
    // permit is checked.
    auto guard = app.preview->mount.lock();
    if (!guard) return fail(TaskError::failed);
    const auto& mount = **guard;
    if (!mount || mount->game_key != game_key) return fail(TaskError::not_permitted);
    if (!current_block_permit(*mount, app, now)) return fail(TaskError::not_permitted);
  }
  // A rollout is kept only when it fits the selection; otherwise the
  // entry is recorded without one.
  std::optional<AccountRollout> rollout;
  if (const auto& r = update.rollout) {
    // The rollout carries its own seq and channel, so a matching stamp does not vouch for it. A
    // seq of 7 against a selection of 8 drops the rollout but still records the player key. An
    // empty cohort list fits, since all_of is true for it.
    const bool fits =
        current->selection && r->seq == current->selection->seq && r->channel == current->selection->channel &&
        now < r->expires_at.value && r->cohort_ids.size() <= 256 &&
        std::all_of(r->cohort_ids.begin(), r->cohort_ids.end(),
                    [](const std::string& id) { return id.size() <= 128 && !content_rules::is_blank(id); });
    if (fits) rollout = AccountRollout{r->seq, r->channel.value, r->cohort_ids, r->expires_at.value};
  }
  const std::uint64_t login = *current->login;
  {
    auto guard = app.preview->host_accounts->accounts.lock();
    if (!guard) return fail(TaskError::failed);
    auto& table = **guard;
    const auto key = std::string(game_key);
    std::uint64_t generation = 0;
    const auto it = table.find(key);
    // The same login and player key keep their generation, even if the rollout changed. Otherwise
    // a new number is drawn: fetch_add returns the old value, so a counter at 4 gives 5.
    if (it != table.end() && it->second.login == login && it->second.player_key == update.player_key)
      generation = it->second.generation;
    else
      generation = app.preview->host_accounts->generation.fetch_add(1) + 1;
    // Entries of other logins go, for all games, so the table holds one login at a time. This may
    // erase the entry found above, which is why the generation was copied out first.
    std::erase_if(table, [&](const auto& entry) { return entry.second.login != login; });
    table[key] = HostAccount{update.player_key, std::move(rollout), login, generation};
  }
  // Called after the accounts lock is released, so the callback can take that lock itself. It runs
  // on each successful gta6 update, even one that changed nothing.
  if (game_key == "gta6" && app.cloud_save_availability_changed) app.cloud_save_availability_changed();
  return {};
}

CommandReply run_block_host_stamp(const BlockApp& app, const CallerView& caller, const json::Value* args) {
  auto game = json::read_argument<std::string>(args, "block_host_stamp", "game");
  if (!game) return fail(json::Value(game.error()));
  auto stamp = block_host_stamp(app, caller, *game);
  if (!stamp) return fail(payload::task_error_code_value(stamp.error()));
  return std::move(*stamp);
}

CommandReply run_block_host_account(const BlockApp& app, const CallerView& caller, const json::Value* args,
                                    Instant now) {
  // The game is read before the update, so when both arguments are bad the reply reports the game.
  auto game = json::read_argument<std::string>(args, "block_host_account", "game");
  if (!game) return fail(json::Value(game.error()));
  auto update = json::read_argument<AccountUpdate>(args, "block_host_account", "update");
  if (!update) return fail(json::Value(update.error()));
  auto done = block_host_account(app, caller, *game, *update, now);
  if (!done) return fail(payload::task_error_code_value(done.error()));
  return json::Value();
}

}  // namespace ridod::blocks
