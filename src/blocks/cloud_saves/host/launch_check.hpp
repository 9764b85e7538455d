// The check before a GTA6 page launch: when the cloud holds a save the
// local save folder does not already reflect, the player chooses between
// the newest cloud save, the previous one (when the newest was saved after
// a crash) and the local save; a chosen cloud save is restored into the
// save folder before the game starts.
//
// What the unit promises:
// - The check never stops the start: every failure, time-out or refusal
//   ends it and the launch goes on with what is in the save folder.
// - Whether a local save is present is decided once: with one the check
//   waits at most 3 s for the cloud listing, silently; without one at most
//   10 s, registered (one such check at a time: a second starts at once)
//   and announced as "cloud-save-launch-check" {id, active}, so the page
//   can skip it; the entry ends with "active": false however the wait ends.
// - A listing that cannot reach the service (network, 429, 5xx, the time
//   running out) asks "无法连接云端存档" without a local save, whose "重试"
//   starts a new attempt with a new id; any other failure starts silently.
// - The choice is offered without a local save always, with one only when
//   the newest backup is neither the last one published or restored nor
//   the one the player turned down; its answer is recorded in
//   "progress.json" under the state lock (a failed write changes nothing
//   and the next launch asks again). Without a restore to keep a cloud
//   choice nothing is offered.
// - A failed restore asks "无法使用云端存档"; "重试" restores again, the
//   other button records the local choice.
// - Nothing here holds a lock across a wait, a dialog or the restore; the
//   restore takes the game's locks itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/cloud_saves/control/client.hpp"
#include "blocks/cloud_saves/host/cloud_host.hpp"

namespace ridod::blocks::cloud_host {

inline constexpr std::chrono::seconds launch_wait_with_local_save{3};
inline constexpr std::chrono::seconds launch_wait_without_local_save{10};
inline constexpr std::chrono::milliseconds launch_wait_slice{100};
inline constexpr std::size_t launch_catalog_pages = 8;
inline constexpr std::string_view launch_check_event = "cloud-save-launch-check";
// The event's payload: the check's id and whether it still runs.
json::Value launch_check_payload(std::string_view id, bool active);

inline constexpr std::string_view automatic_note_v1 = "ridod:automatic-save:v1";
inline constexpr std::string_view automatic_note_normal = "ridod:automatic-save:normal";
inline constexpr std::string_view automatic_note_after_crash = "ridod:automatic-save:after-crash";

inline constexpr std::string_view choice_title = "选择 GTA6 存档";
inline constexpr std::string_view choice_newest = "使用最新云端存档";
inline constexpr std::string_view choice_previous = "使用上一份云端存档";
inline constexpr std::string_view choice_local = "用本机存档启动";
inline constexpr std::string_view no_local_save_text = "还没有存档";
inline constexpr std::string_view unknown_time_text = "时间未知";
inline constexpr std::string_view retry_label = "重试";
inline constexpr std::string_view unreachable_title = "无法连接云端存档";
inline constexpr std::string_view unreachable_message = "没连上云端存档，现在开始会是新存档。";
inline constexpr std::string_view unreachable_other = "直接启动";
inline constexpr std::string_view restore_failed_title = "无法使用云端存档";
inline constexpr std::string_view restore_failed_message = "没能下载或还原选中的云端存档。可以重试，或用本机存档启动。";

// The newest usable cloud backup and, when it was saved after a crash, the
// newest automatic normal save before it.
struct LaunchCandidates {
  cloud_control::CatalogItem newest;
  std::optional<cloud_control::CatalogItem> previous;
};
// Nothing (an empty listing) or the candidates.
using LaunchListing = cloud_control::ControlResult<std::optional<LaunchCandidates>>;

bool is_automatic_normal_tag(const cloud_control::CatalogItem& item);
// Ready, of the game, a 32-digit id, a known kind and an RFC 3339 time;
// newest first (ties: the larger id first).
std::optional<LaunchCandidates> select_launch_candidates(const std::vector<cloud_control::CatalogItem>& items,
                                                         std::string_view game_key);
// The game's active backups over at most 8 pages, then the candidates;
// every page read is handed to `on_page` (the catalogue summary).
LaunchListing list_launch_candidates(const cloud_control::CloudControlClient& client, std::string_view game_key,
                                     const std::function<void(const cloud_control::CatalogPage&)>& on_page = {});

// "%Y-%m-%d %H:%M" in the local time zone; "时间未知" for a text that is no
// RFC 3339 time.
std::string format_cloud_time(std::string_view text);
std::string format_local_save_time(std::optional<std::chrono::system_clock::time_point> time);

struct LaunchDialog {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // the first confirms
};
LaunchDialog launch_choice_dialog(std::optional<std::chrono::system_clock::time_point> local_time,
                                  const LaunchCandidates& candidates);
LaunchDialog launch_retry_dialog(std::string_view title, std::string_view message, std::string_view other);

enum class LaunchChoice : std::uint8_t { newest, previous, local };
// The label the dialog answered (or "yes", "ok", "no", "cancel"); none when
// it was closed.
LaunchChoice map_launch_choice(const std::optional<std::string>& answer, bool three_buttons);

// Without a local save always; with one only for a newest backup that is
// neither the last one nor the dismissed one (an unreadable state offers).
bool should_offer_cloud_choice(bool local_present, std::string_view newest_id,
                               const Result<Progress, std::string>& progress);

// Whether a listing failure means the service could not be reached.
bool is_unreachable_listing_failure(const cloud_control::ControlPlaneError& error);

struct LaunchDecision {
  std::string newest_id;
  // A cloud choice: the backup restored, its save-tree identity, whether it
  // is an automatic normal save and whether it was the previous one.
  std::optional<std::string> chosen_id;
  std::string tree;
  bool normal = false;
  bool previous = false;
};
// Reads "progress.json" of the game's cloud folder (missing: empty), changes
// the decision's keys and writes it back whole under the state lock; false
// when nothing was written.
bool write_launch_decision(const std::filesystem::path& game_dir, const LaunchDecision& decision);

// The receiving end of the listing's answer: one answer at most; a sender
// dropped without answering closes it.
class LaunchListingChannel {
public:
  void send(LaunchListing answer);
  void close();
  // An answer, or none: `closed` set when the sender is gone.
  std::optional<LaunchListing> wait_for(std::chrono::milliseconds limit, bool& closed);

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<LaunchListing> answer_;
  bool closed_ = false;
};
class LaunchListingSender {
public:
  explicit LaunchListingSender(std::shared_ptr<LaunchListingChannel> channel) : channel_(std::move(channel)) {}
  LaunchListingSender(const LaunchListingSender&) = delete;
  LaunchListingSender& operator=(const LaunchListingSender&) = delete;
  ~LaunchListingSender() {
    if (channel_) channel_->close();
  }
  void send(LaunchListing answer) {
    if (channel_) channel_->send(std::move(answer));
  }

private:
  std::shared_ptr<LaunchListingChannel> channel_;
};

using LocalSaveTime = Result<std::optional<std::chrono::system_clock::time_point>, std::string>;

// What one launch check asks of the program.
struct LaunchCheckNeighbours {
  // The launch still wanted and the save identity still the context's.
  std::function<bool()> still_wanted;
  // Automatic cloud backups on, consent given, the block's grant.
  std::function<bool()> still_applies;
  // No unfinished local restore names the save folder and no local saves
  // journal is present (or uncheckable).
  std::function<bool()> local_gates_clear;
  std::function<LocalSaveTime()> newest_local_save_time;
  // Starts the listing in the background; it answers through the sender.
  std::function<void(std::shared_ptr<LaunchListingSender>)> start_listing;
  // "cloud-save-launch-check" with id and active; false when not sent.
  std::function<bool(const std::string& id, bool active)> emit;
  // The dialog's answer: the label chosen, none when closed.
  std::function<std::optional<std::string>(const LaunchDialog&)> ask;
  // The context unchanged, the game not running, the save set listable.
  std::function<bool()> precheck;
  // Restores the backup into the save folder; its save-tree identity.
  std::function<Result<std::string, std::string>(const cloud_control::CatalogItem&)> restore;
  std::function<Result<Progress, std::string>()> read_progress;
  std::function<void(const LaunchDecision&)> record_decision;
};

// Runs one check to its end; the caller starts the game afterwards.
void run_cloud_launch_check(LaunchCheckRegistry& registry, const LaunchCheckNeighbours& neighbours);

}  // namespace ridod::blocks::cloud_host
