#include "commands/block_manifest/block_list_source.hpp"

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "core/async/runtime.hpp"
#include "core/async/rw_lock.hpp"
#include "core/http/client.hpp"
#include "core/http/profiles.hpp"
#include "platform/system.hpp"

namespace ridod::block_manifest {
namespace {

using Kind = SignedSourceErrorKind;

asio::awaitable<BlockListState::Outcome> fetch_pair(std::string address) {
  auto client = http::Client::create(http::block_list_profile());
  if (!client) co_return Kind::network;
  auto doc_url = signed_sources::build_source_url(address, std::nullopt);
  if (!doc_url) co_return doc_url.error();
  auto doc_response = co_await signed_sources::http_get_ok(*client, *doc_url);
  if (!doc_response) co_return doc_response.error();
  std::optional<Instant> server_time;
  if (const auto* date = doc_response->header("Date")) server_time = parse_http_date(*date);
  auto document = co_await signed_sources::read_capped_body(*doc_response, block_list_cap);
  if (!document) co_return document.error();
  const std::string sig_address = address + ".minisig";
  auto sig_url = signed_sources::build_source_url(sig_address, std::nullopt);
  if (!sig_url) co_return sig_url.error();
  auto signature = co_await signed_sources::http_get_capped(*client, *sig_url, block_signature_cap);
  if (!signature) co_return signature.error();
  auto pair = signed_sources::combine_signed_pair(std::move(*document), std::move(*signature));
  if (!pair) co_return pair.error();
  co_return BlockListState::FetchSuccess{std::move(pair->raw), std::move(pair->signature), server_time};
}

Instant local_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::wall_now()); }

asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<BlockListState::Outcome> fetch_block_list_async(std::string address) {
  try {
    auto fetch = fetch_pair(std::move(address));
    co_return co_await std::move(fetch);
  } catch (...) {
    // The request machinery gave up (or the task was cancelled): no list
    // arrived.
    co_return Kind::network;
  }
}

BlockListState::Outcome fetch_block_list(const BlockListState& state) {
  asio::io_context context;
  auto future = asio::co_spawn(context, fetch_block_list_async(state.settings().address), asio::use_future);
  context.run();
  try {
    return future.get();
  } catch (...) {
    return Kind::network;
  }
}

void BlockListState::refresh() {
  auto permit = refresh_permit_->try_lock_exclusive();
  if (!permit) {
    // A refresh is running: wait for it and let its result stand.
    (void)refresh_permit_->lock_exclusive_blocking(std::nullopt);
    return;
  }
  ensure_loaded();
  const auto outcome = fetch_block_list(*this);
  if (apply_refresh(outcome, local_now())) notify_list_updated();
}

asio::awaitable<void> refresh_block_list(async::Runtime& runtime, std::shared_ptr<BlockListState> state) {
  const std::shared_ptr<async::AsyncRwLock> permit_lock = state->refresh_permit();
  auto permit = permit_lock->try_lock_exclusive();
  if (!permit) {
    // Collapse into the running refresh: wait for its end, fetch nothing.
    auto wait = permit_lock->lock_exclusive(std::nullopt);
    auto waited = co_await std::move(wait);
    co_return;
  }
  try {
    auto load = async::run_blocking(runtime, [state] { state->ensure_loaded(); });
    co_await std::move(load);
  } catch (...) {
    // The apply step loads again and decides; a failed load step changes
    // nothing here.
  }
  auto fetch = fetch_block_list_async(state->settings().address);
  BlockListState::Outcome outcome = co_await std::move(fetch);
  // A refresh cut short by the loop's stop must not record a network
  // failure it did not see.
  if (co_await cancelled()) co_return;
  bool changed = false;
  try {
    auto apply = async::run_blocking(runtime, [state, outcome = std::move(outcome), now = local_now()] {
      return state->apply_refresh(outcome, now);
    });
    changed = co_await std::move(apply);
  } catch (...) {
    changed = false;
  }
  if (changed) state->notify_list_updated();
}

async::JoinHandle<void> refresh_block_list_once(async::Runtime& runtime, std::shared_ptr<BlockListState> state) {
  return async::spawn(runtime, refresh_block_list(runtime, std::move(state)));
}

std::optional<async::JoinHandle<void>> refresh_block_list_on_focus(async::Runtime& runtime,
                                                                   const std::shared_ptr<BlockListState>& state,
                                                                   std::string_view window_label,
                                                                   const WindowEvent& event) {
  if (!state || window_label != "main" || event.kind != WindowEventKind::focus_changed || !event.focused)
    return std::nullopt;
  return refresh_block_list_once(runtime, state);
}

asio::awaitable<void> run_block_list_refresh_loop(async::Runtime& runtime, std::shared_ptr<BlockListState> state,
                                                  BlockListLoopSettings settings, std::stop_token stop) {
  try {
    auto load = async::run_blocking(runtime, [state] { state->ensure_loaded(); });
    co_await std::move(load);
  } catch (...) {
    // A failed load step is ignored; the first refresh loads again.
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick is due at once; a tick missed while a refresh ran is
  // due at once too, so missed ticks follow one after another.
  auto due = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    timer.expires_at(due);
    std::error_code ec;
    try {
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (...) {
      co_return;  // the task was cancelled
    }
    if (ec || stop.stop_requested()) co_return;
    try {
      auto refresh = refresh_block_list(runtime, state);
      co_await std::move(refresh);
    } catch (...) {
      if (stop.stop_requested()) co_return;
      // Otherwise the next tick retries.
    }
    due += settings.interval;
  }
}

BlockListSource::BlockListSource(async::Runtime& runtime, std::shared_ptr<BlockListState> state)
    : runtime_(runtime), state_(std::move(state)) {}

BlockListSource::~BlockListSource() { stop(); }

void BlockListSource::stop() {
  stop_.request_stop();
  if (!loop_) return;
  if (!runtime_.in_io_thread()) (void)loop_->join_blocking();
  loop_.reset();
}

std::unique_ptr<BlockListSource> start_block_list_source(async::Runtime& runtime, const BlockListStart& start,
                                                         BlockListHooks hooks, BlockListLoopSettings settings) {
  auto state = make_block_list_state(start, std::move(hooks));
  if (!state) return nullptr;
  std::unique_ptr<BlockListSource> source(new BlockListSource(runtime, state));
  const std::stop_token token = source->stop_.get_token();
  source->loop_.emplace(
      async::spawn(runtime, run_block_list_refresh_loop(runtime, std::move(state), settings, token), token));
  return source;
}

}  // namespace ridod::block_manifest
