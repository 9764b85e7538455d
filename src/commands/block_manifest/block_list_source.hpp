// The network side of the block list: one refresh on the runtime, the
// long-lived refresh loop (first tick right after the start-up load, then
// every ten minutes), the one-shot refresh started by page preparation and
// by the main window gaining focus, and the source object that owns the
// loop until exit.
//
// Every trigger goes through the state's one refresh permit: a trigger that
// arrives while a refresh runs waits for that refresh and returns without
// fetching, so concurrent triggers never download twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "commands/block_manifest/block_list.hpp"
#include "core/async/spawn.hpp"

namespace ridod::async {
class Runtime;
}  // namespace ridod::async

namespace ridod::block_manifest {

inline constexpr std::chrono::seconds block_list_refresh_interval{600};

// The list and its signature, fetched on the awaiting task's executor.
asio::awaitable<BlockListState::Outcome> fetch_block_list_async(std::string address);

// One refresh: load at first use and fetch, apply and announce a change.
// Never fails; failures end in the log and in `served_from_cache`. When a
// refresh is running, waits for it and returns without fetching. A refresh
// whose task is cancelled while fetching applies nothing.
asio::awaitable<void> refresh_block_list(async::Runtime& runtime, std::shared_ptr<BlockListState> state);

// One refresh as a task of its own. Dropping the handle detaches it; it is
// never cancelled on behalf of a caller that stops waiting.
async::JoinHandle<void> refresh_block_list_once(async::Runtime& runtime, std::shared_ptr<BlockListState> state);

// A window event as the shell reports it; only focus changes matter here.
enum class WindowEventKind : std::uint8_t { focus_changed, other };
struct WindowEvent {
  WindowEventKind kind = WindowEventKind::other;
  bool focused = false;  // for focus_changed: the window gained focus
};

// Called for every event of every window: the window labelled "main"
// gaining focus starts one refresh (when the state exists). Answers the
// started task, or none when nothing was started.
std::optional<async::JoinHandle<void>> refresh_block_list_on_focus(async::Runtime& runtime,
                                                                   const std::shared_ptr<BlockListState>& state,
                                                                   std::string_view window_label,
                                                                   const WindowEvent& event);

struct BlockListLoopSettings {
  std::chrono::steady_clock::duration interval = block_list_refresh_interval;
};

// Loads the stored list in the blocking pool, then refreshes at once and
// after every interval. Ticks missed while a refresh ran come at once, one
// after another. Runs until `stop` is requested (or its task is cancelled).
asio::awaitable<void> run_block_list_refresh_loop(async::Runtime& runtime, std::shared_ptr<BlockListState> state,
                                                  BlockListLoopSettings settings, std::stop_token stop);

// The block list source of a run: the state and its refresh loop. The
// shell registers `state()` as app-managed state and calls `stop()` at
// exit (the destructor stops it too).
class BlockListSource {
public:
  BlockListSource(const BlockListSource&) = delete;
  BlockListSource& operator=(const BlockListSource&) = delete;
  ~BlockListSource();

  const std::shared_ptr<BlockListState>& state() const { return state_; }

  // Ends the loop: a waiting tick is abandoned, a running fetch cancelled
  // (nothing of it is applied). Waits for the loop's task to end unless
  // called on one of the runtime's io threads. Safe to call twice.
  void stop();

private:
  friend std::unique_ptr<BlockListSource> start_block_list_source(async::Runtime&, const BlockListStart&,
                                                                  BlockListHooks, BlockListLoopSettings);
  BlockListSource(async::Runtime& runtime, std::shared_ptr<BlockListState> state);

  async::Runtime& runtime_;
  std::shared_ptr<BlockListState> state_;
  std::stop_source stop_;
  std::optional<async::JoinHandle<void>> loop_;
};

// Builds the state (the normal build only, a key that parses, a resolved
// data folder; see make_block_list_state) and starts its refresh loop on
// the runtime. None when no state can exist in this run.
std::unique_ptr<BlockListSource> start_block_list_source(async::Runtime& runtime, const BlockListStart& start,
                                                         BlockListHooks hooks = {},
                                                         BlockListLoopSettings settings = {});

}  // namespace ridod::block_manifest
