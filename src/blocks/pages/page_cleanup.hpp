// The clean-up of a disabled game's prepared pages. When the block list
// disables the game of the mounted page, the page goes at once; its release
// folders on disk go afterwards, in the background, through this task.
//
// The task promises:
//   - it works only while the list in force still disables the game at the
//     very sequence number that started it: a list that enabled the game
//     again (or disabled it later, under another number) keeps its folders;
//   - it holds the process-wide release preparation lock for its whole run,
//     so it never removes a folder that a preparation is writing;
//   - it removes only the names the release store makes (64 hex digits, and
//     "incoming-"/"retired-" with 32 hex digits) from the game's release
//     folder and its "pages" folder; every other name stays;
//   - a release folder that is a link or reparse point is left alone, and a
//     folder still held by a loaded release stays until the next clean-up.
//
// It reports nothing to the page; the outcome is for the log and the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "blocks/pages/page_admission.hpp"

namespace ridod::blocks {

enum class PageCleanupOutcome : std::uint8_t {
  cleaned,
  not_disabled_at_seq,  // no list loaded, or the game is not disabled at this number
  no_data_folder,
  link_refused,
  removal_failed,  // something could not be removed; the rest was
};
std::string_view page_cleanup_outcome_word(PageCleanupOutcome outcome);

// The "pages" task body: waits for the preparation lock, then removes the
// game's prepared release folders when the list still disables it at `seq`.
asio::awaitable<PageCleanupOutcome> clean_disabled_pages(PageAdmissionContext context, std::string game,
                                                         std::uint64_t seq);

// Starts the task on the context's runtime and returns at once.
void start_disabled_pages_cleanup(PageAdmissionContext context, std::string game, std::uint64_t seq);

}  // namespace ridod::blocks
