/*
 * Decides before a launch whether to offer a cloud save in place of the local one, and carries out
 * the choice. run_cloud_launch_check waits for a catalog listing within a time budget, which
 * depends on whether a local save exists, and passes the chosen candidates to offer_launch_choice.
 * That function asks, restores and records the decision through callbacks. write_launch_decision
 * stores such a decision in progress.json, where should_offer_cloud_choice later finds it and
 * keeps quiet about the same backup. The wait is cut into slices so that a skip is noticed while
 * the listing is still running.
 */
#include "blocks/cloud_saves/host/launch_check.hpp"

#include <algorithm>
#include <ctime>

#include "blocks/cloud_saves/host/upload_queue.hpp"
#include "core/base/utc_time.hpp"
#include "core/crypto/random_id.hpp"
#include "core/fs/durable_write.hpp"
#include "core/json/json.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks::cloud_host {
namespace {

using cloud_control::CatalogItem;
using cloud_control::ControlErrorClass;
using cloud_control::ControlPlaneError;
using Clock = std::chrono::steady_clock;

std::optional<UtcTime> launch_created_time(const CatalogItem& item) {
  auto parsed = parse_rfc3339(item.created_at);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Uses the machine's own time zone. A result such as "2025-01-31 09:05" takes 16 characters, well
// within the buffer; a failed conversion yields the unknown-time text.
std::string render_local_minutes(std::time_t seconds) {
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return std::string(unknown_time_text);
  char text[32];
  const auto length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &local);
  if (length == 0) return std::string(unknown_time_text);
  return std::string(text, length);
}

// What ended one wait for the listing.
enum class LaunchWaitEnd : std::uint8_t { answered, unreachable, silent };

// The answer is set only when end is answered, and it may itself hold a listing error.
struct LaunchAttempt {
  LaunchWaitEnd end = LaunchWaitEnd::silent;
  std::optional<LaunchListing> answer;
};

// A closed dialog or an unset ask counts as declining, so the callers' retry loops cannot spin
// without a user's answer.
bool launch_retry_chosen(const LaunchCheckNeighbours& n, std::string_view title, std::string_view message,
                         std::string_view other) {
  if (!n.ask) return false;
  const auto answer = n.ask(launch_retry_dialog(title, message, other));
  return answer && *answer == retry_label;
}

// One attempt: registered and announced without a local save, the listing
// started, its answer waited for within the budget.
std::optional<LaunchAttempt> run_launch_attempt(LaunchCheckRegistry& registry, const LaunchCheckNeighbours& n,
                                                bool local_present) {
  // Stays empty when a local save exists: such an attempt is neither registered nor announced, and
  // cannot be skipped.
  std::optional<std::string> id;
  if (!local_present) {
    auto drawn = crypto::random_hex_id();
    if (!drawn) return std::nullopt;
    if (!registry.begin_alone(*drawn)) return std::nullopt;
    id = *drawn;
    // The registration must be undone here, because this return bypasses the cleanup at the end of
    // the function.
    if (!n.emit || !n.emit(*id, true)) {
      registry.end(*id);
      return std::nullopt;
    }
  }
  const auto budget = local_present ? std::chrono::duration_cast<Clock::duration>(launch_wait_with_local_save)
                                    : std::chrono::duration_cast<Clock::duration>(launch_wait_without_local_save);
  const auto deadline = Clock::now() + budget;
  // Shared with the sender, so an answer that comes after this attempt has given up still has a
  // live channel to land in, though nobody reads it.
  auto channel = std::make_shared<LaunchListingChannel>();
  if (n.start_listing) n.start_listing(std::make_shared<LaunchListingSender>(channel));
  else channel->close();
  LaunchAttempt attempt;
  for (;;) {
    // Checked before the deadline, so a skip ends the check quietly even if the time ran out in
    // the same round.
    if (id && registry.skipped(*id)) {
      attempt.end = LaunchWaitEnd::silent;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      attempt.end = LaunchWaitEnd::unreachable;
      break;
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    bool closed = false;
    // The cast to milliseconds rounds down, so 0.4 ms left would become a zero wait and a busy
    // loop; the added millisecond prevents that. The slice caps each wait so the skip flag is
    // looked at regularly.
    auto answer = channel->wait_for(std::min(remaining + std::chrono::milliseconds(1), launch_wait_slice), closed);
    if (answer) {
      // A skip that arrived during the wait wins over an answer that arrived with it.
      if (id && registry.skipped(*id)) {
        attempt.end = LaunchWaitEnd::silent;
      } else {
        attempt.end = LaunchWaitEnd::answered;
        attempt.answer = std::move(answer);
      }
      break;
    }
    if (closed) {
      attempt.end = LaunchWaitEnd::silent;
      break;
    }
  }
  // Every way out of the loop passes here, so an announced check is always unregistered and then
  // reported inactive.
  if (id) {
    (void)registry.skip(*id);
    registry.end(*id);
    if (n.emit) (void)n.emit(*id, false);
  }
  return attempt;
}

// Without a chosen id the decision means "keep local": the newest backup is marked dismissed and
// is not offered again while a local save exists.
void record_local_decision(const LaunchCheckNeighbours& n, const LaunchCandidates& candidates) {
  if (n.record_decision) n.record_decision(LaunchDecision{candidates.newest.backup_id, std::nullopt, {}, false, false});
}

void offer_launch_choice(const LaunchCheckNeighbours& n, const LaunchCandidates& candidates) {
  // Read again rather than passed in, since the save may have changed while the listing was
  // awaited.
  auto local_time = n.newest_local_save_time();
  if (!local_time) return;
  const bool local_present = local_time->has_value();
  const Result<Progress, std::string> progress =
      n.read_progress ? n.read_progress() : Result<Progress, std::string>(fail(std::string("no state")));
  if (!should_offer_cloud_choice(local_present, candidates.newest.backup_id, progress)) return;
  if (!n.precheck || !n.precheck()) return;
  // Nothing is offered that could not be restored.
  if (!n.ask || !n.restore) return;
  const auto dialog = launch_choice_dialog(*local_time, candidates);
  const auto choice = map_launch_choice(n.ask(dialog), candidates.previous.has_value());
  if (choice == LaunchChoice::local) {
    // The dialog may have been open for long, so both conditions are asked again before the choice
    // is recorded.
    if (n.precheck() && n.still_wanted()) record_local_decision(n, candidates);
    return;
  }
  // map_launch_choice answers previous only when told that one exists, so the dereference has a
  // value.
  const CatalogItem& chosen = choice == LaunchChoice::previous ? *candidates.previous : candidates.newest;
  for (;;) {
    if (!n.still_wanted()) return;
    auto tree = n.restore(chosen);
    if (tree) {
      if (n.record_decision) {
        n.record_decision(LaunchDecision{candidates.newest.backup_id, chosen.backup_id, *tree,
                                         is_automatic_normal_tag(chosen), choice == LaunchChoice::previous});
      }
      return;
    }
    if (!n.still_wanted()) return;
    if (launch_retry_chosen(n, restore_failed_title, restore_failed_message, choice_local)) continue;
    // Declining the retry after a failed restore is recorded just like choosing the local save.
    if (n.still_wanted()) record_local_decision(n, candidates);
    return;
  }
}

}  // namespace

json::Value launch_check_payload(std::string_view id, bool active) {
  return json::Value(json::Object{{"id", json::Value(std::string(id))}, {"active", json::Value(active)}});
}

bool is_automatic_normal_tag(const CatalogItem& item) {
  return item.archive_kind == payload::ArchiveKind::ludusavi_full_zip && item.note &&
         (*item.note == automatic_note_v1 || *item.note == automatic_note_normal);
}

std::optional<LaunchCandidates> select_launch_candidates(const std::vector<CatalogItem>& items,
                                                         std::string_view game_key) {
  // Holds pointers into items, which must stay unchanged until the candidates have been copied out
  // below.
  std::vector<std::pair<UtcTime, const CatalogItem*>> usable;
  for (const auto& item : items) {
    if (item.state != cloud_control::CloudBackupState::ready || item.game_key != game_key) continue;
    if (!is_lower_hex_32(item.backup_id)) continue;
    if (item.archive_kind != payload::ArchiveKind::ludusavi_full_zip &&
        item.archive_kind != payload::ArchiveKind::gta6_legacy)
      continue;
    auto created = launch_created_time(item);
    if (!created) continue;
    usable.emplace_back(*created, &item);
  }
  if (usable.empty()) return std::nullopt;
  // Newest first; equal times fall back to the larger backup id, so the result does not depend on
  // the catalog's order.
  std::sort(usable.begin(), usable.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->backup_id > b.second->backup_id;
  });
  LaunchCandidates candidates{*usable.front().second, std::nullopt};
  // Only a newest backup saved after a crash gets an alternative. With a crash save at 12:00,
  // another at 11:00, a differently noted one at 10:00 and a normal automatic one at 09:00,
  // previous becomes the one from 09:00.
  if (candidates.newest.note == std::optional<std::string>(std::string(automatic_note_after_crash))) {
    for (std::size_t i = 1; i < usable.size(); ++i) {
      const auto& note = usable[i].second->note;
      if (note && (*note == automatic_note_v1 || *note == automatic_note_normal)) {
        candidates.previous = *usable[i].second;
        break;
      }
    }
  }
  return candidates;
}

LaunchListing list_launch_candidates(const cloud_control::CloudControlClient& client, std::string_view game_key,
                                     const std::function<void(const cloud_control::CatalogPage&)>& on_page) {
  std::vector<CatalogItem> items;
  std::optional<std::string> cursor;
  // Reads at most launch_catalog_pages pages, even if a cursor remains. A failure on any page
  // discards what earlier pages brought.
  for (std::size_t page = 0; page < launch_catalog_pages; ++page) {
    auto listed = client.list_snapshots(false, cursor);
    if (!listed) return fail(listed.error());
    // Must come before the items are moved out, so the callback sees a full page.
    if (on_page) on_page(*listed);
    for (auto& item : listed->items) items.push_back(std::move(item));
    if (!listed->next_cursor) break;
    cursor = std::move(listed->next_cursor);
  }
  return select_launch_candidates(items, game_key);
}

std::string format_cloud_time(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return std::string(unknown_time_text);
  return render_local_minutes(static_cast<std::time_t>(parsed->seconds));
}

std::string format_local_save_time(std::optional<std::chrono::system_clock::time_point> time) {
  if (!time) return std::string(no_local_save_text);
  return render_local_minutes(std::chrono::system_clock::to_time_t(*time));
}

LaunchDialog launch_choice_dialog(std::optional<std::chrono::system_clock::time_point> local_time,
                                  const LaunchCandidates& candidates) {
  LaunchDialog dialog;
  dialog.title = std::string(choice_title);
  dialog.message = "本机\u3000" + format_local_save_time(local_time) + "\n最新云端存档\u3000" +
                   format_cloud_time(candidates.newest.created_at) + "\n\n还原云端存档前会先备份本机存档。";
  if (candidates.previous) {
    dialog.message += "\n最新云端存档是在闪退后保存的，打不开就选上一份。\n上一份云端存档\u3000" +
                      format_cloud_time(candidates.previous->created_at);
    dialog.buttons = {std::string(choice_newest), std::string(choice_previous), std::string(choice_local)};
    return dialog;
  }
  if (candidates.newest.note == std::optional<std::string>(std::string(automatic_note_after_crash)))
    dialog.message += "\n最新云端存档是在闪退后保存的。";
  dialog.buttons = {std::string(choice_newest), std::string(choice_local)};
  return dialog;
}

LaunchDialog launch_retry_dialog(std::string_view title, std::string_view message, std::string_view other) {
  return LaunchDialog{std::string(title), std::string(message), {std::string(retry_label), std::string(other)}};
}

// No answer or an unknown one means local, so nothing is restored without a clear choice. Besides
// the button labels, generic answers are understood: "yes" and "ok" pick the newest, while "no"
// means previous with three buttons and local with two.
LaunchChoice map_launch_choice(const std::optional<std::string>& answer, bool three_buttons) {
  if (!answer) return LaunchChoice::local;
  if (*answer == choice_newest || *answer == "yes" || *answer == "ok") return LaunchChoice::newest;
  if (*answer == choice_previous || *answer == "no") return three_buttons ? LaunchChoice::previous : LaunchChoice::local;
  return LaunchChoice::local;
}

bool should_offer_cloud_choice(bool local_present, std::string_view newest_id,
                               const Result<Progress, std::string>& progress) {
  // Without a local save the offer is made even for a backup dismissed earlier.
  if (!local_present) return true;
  // An unreadable state cannot show that this backup was already handled, so the offer is made.
  if (!progress) return true;
  if (progress->last_cloud_id && *progress->last_cloud_id == newest_id) return false;
  if (progress->dismissed_cloud_id && *progress->dismissed_cloud_id == newest_id) return false;
  return true;
}

// Failures that may pass by themselves: 429 or 503 from the service qualifies, 404 does not. The
// caller ends the check quietly on the others.
bool is_unreachable_listing_failure(const ControlPlaneError& error) {
  if (error.kind == ControlErrorClass::network) return true;
  return error.kind == ControlErrorClass::service && (error.status == 429 || error.status >= 500);
}

bool write_launch_decision(const std::filesystem::path& game_dir, const LaunchDecision& decision) {
  // Covers the read as well as the write, so fields changed by another holder of the lock are not
  // lost.
  std::lock_guard lock(cloud_state_file_lock());
  auto progress = read_cloud_progress(game_dir);
  if (!progress) return false;
  if (decision.chosen_id) {
    progress->last_cloud_id = *decision.chosen_id;
    progress->last_published_tree = decision.tree;
    progress->last_published_normal = decision.normal;
    if (progress->oversized) std::erase(*progress->oversized, decision.tree);
    // Restoring previous A while B is newest sets last_cloud_id to A, which would not stop B from
    // being offered next time; dismissing B does. When the newest itself was chosen, last_cloud_id
    // already matches it and the dismissal is cleared.
    if (decision.previous) progress->dismissed_cloud_id = decision.newest_id;
    else progress->dismissed_cloud_id.reset();
  } else {
    progress->dismissed_cloud_id = decision.newest_id;
  }
  auto text = progress_file_text(*progress);
  if (!text) return false;
  if (!platform::make_directories(game_dir)) return false;
  return fs::write_file_atomically(game_dir / "progress.json", *text).has_value();
}

void LaunchListingChannel::send(LaunchListing answer) {
  std::lock_guard lock(mutex_);
  // The first answer stands; one sent after it while it waits, or after close, is dropped.
  if (answer_ || closed_) return;
  answer_ = std::move(answer);
  changed_.notify_all();
}

void LaunchListingChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::optional<LaunchListing> LaunchListingChannel::wait_for(std::chrono::milliseconds limit, bool& closed) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return answer_.has_value() || closed_; });
  // An answer goes before the closed flag, so closing right after sending loses nothing. The
  // caller's closed is written only when there is no answer.
  if (answer_) {
    auto out = std::move(answer_);
    // Moving from an optional leaves it engaged, so without the reset the next wait would return
    // an emptied value.
    answer_.reset();
    return out;
  }
  closed = closed_;
  return std::nullopt;
}

void run_cloud_launch_check(LaunchCheckRegistry& registry, const LaunchCheckNeighbours& n) {
  if (!n.still_wanted || !n.newest_local_save_time) return;
  if (n.local_gates_clear && !n.local_gates_clear()) return;
  auto local_time = n.newest_local_save_time();
  if (!local_time) return;
  // Fixed for all attempts: it sets the time budget, whether the check is announced, and whether
  // an unreachable service leads to a retry dialog.
  const bool local_present = local_time->has_value();
  for (;;) {
    if (!n.still_wanted()) return;
    if (n.still_applies && !n.still_applies()) return;
    auto attempt = run_launch_attempt(registry, n, local_present);
    if (!attempt) return;
    bool unreachable = attempt->end == LaunchWaitEnd::unreachable;
    if (attempt->end == LaunchWaitEnd::silent) return;
    // Answered, but with an error: a passing failure is treated like a timeout.
    if (attempt->answer && !*attempt->answer) {
      if (!is_unreachable_listing_failure(attempt->answer->error())) return;
      unreachable = true;
    }
    if (unreachable) {
      // With a local save the launch goes on without a dialog; only a player who has none is asked
      // to retry.
      if (local_present || !n.still_wanted()) return;
      if (launch_retry_chosen(n, unreachable_title, unreachable_message, unreachable_other)) continue;
      return;
    }
    // Errors have left the loop body by now, so the stars open the optional answer and its Result.
    // What remains is an optional that is empty when no backup was usable.
    const auto& candidates = **attempt->answer;
    if (!candidates) return;
    offer_launch_choice(n, *candidates);
    return;
  }
}

}  // namespace ridod::blocks::cloud_host
