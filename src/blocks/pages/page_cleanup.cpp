/*
 * Removes a disabled game's release folders in a detached coroutine. start_disabled_pages_cleanup
 * spawns clean_disabled_pages, which takes the install lock, asks disabled_at whether the reason
 * still holds, and then prunes two folders. Each early return has its own outcome, and nothing is
 * removed before all the checks have passed.
 */
#include "blocks/pages/page_cleanup.hpp"

#include <set>
#include <utility>
#include <variant>

#include "core/async/runtime.hpp"
#include "core/async/rw_lock.hpp"
#include "core/async/spawn.hpp"
#include "core/fs/path_safety.hpp"
#include "core/log/log.hpp"

namespace ridod::blocks {
namespace {

namespace bm = block_manifest;

bool disabled_at(const BlockApp& app, std::string_view game, std::uint64_t seq) {
  const auto offer = lookup_game_offer(app, game, std::nullopt);
  const auto* disabled = std::get_if<PermitDisabled>(&offer);
  return disabled != nullptr && disabled->seq == seq;
}

}  // namespace

std::string_view page_cleanup_outcome_word(PageCleanupOutcome outcome) {
  switch (outcome) {
    case PageCleanupOutcome::cleaned: return "cleaned";
    case PageCleanupOutcome::not_disabled_at_seq: return "not-disabled";
    case PageCleanupOutcome::no_data_folder: return "no-data-folder";
    case PageCleanupOutcome::link_refused: return "link-refused";
    case PageCleanupOutcome::removal_failed: return "removal-failed";
  }
  return "removal-failed";
}

// The parameters are taken by value so that the coroutine frame owns them; the caller is gone by
// the time a detached run resumes.
asio::awaitable<PageCleanupOutcome> clean_disabled_pages(PageAdmissionContext context, std::string game,
                                                         std::uint64_t seq) {
  const auto& release_app = context.release_app;
  // Serialised with every preparation: none of them is writing these
  // folders while they go.
  auto wait = release_app.install_lock->lock_exclusive(std::nullopt);
  auto held = co_await std::move(wait);
  if (!held) co_return PageCleanupOutcome::removal_failed;
  // Checked only once the lock is held, because the list may have changed during the wait.
  if (!context.app || !context.app->block_list || !disabled_at(*context.app, game, seq))
    co_return PageCleanupOutcome::not_disabled_at_seq;
  if (!release_app.local_data_dir) co_return PageCleanupOutcome::no_data_folder;
  const auto game_folder = bm::block_release_dir_for(bm::block_releases_dir(*release_app.local_data_dir),
                                                     context.app->block_list->channel(), game);
  // This must come before pruning, or the removal could follow a link into a folder elsewhere.
  if (!fs::refuse_link_or_reparse_path(game_folder)) co_return PageCleanupOutcome::link_refused;
  // Keeping nothing: every release folder and staging leftover of the game.
  const std::set<std::string> keep_nothing;
  bool all = bm::prune_block_releases(game_folder, keep_nothing);
  // The call stands left of && on purpose: the other way round, a failure in the first folder
  // would skip this one.
  all = bm::prune_block_releases(game_folder / "pages", keep_nothing) && all;
  co_return all ? PageCleanupOutcome::cleaned : PageCleanupOutcome::removal_failed;
}

void start_disabled_pages_cleanup(PageAdmissionContext context, std::string game, std::uint64_t seq) {
  // Read out first, because context is moved away among the arguments of the call below.
  async::Runtime& runtime = context.release_app.runtime;
  // Dropping the handle lets the task run on by itself.
  (void)async::spawn(runtime, clean_disabled_pages(std::move(context), std::move(game), seq));
}

}  // namespace ridod::blocks
