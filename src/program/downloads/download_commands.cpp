/*
 * Answers the block pages' download requests and row subscriptions, and reads or clears the cache
 * areas. The block host sits behind a mutex in a shared state object: the commands can be
 * registered first and the host set later, and each call fetches the current one. A block-page
 * call passes through argument parsing, the host lookup and admission for a permission group
 * before any transfer work or subscription starts. Admitted work runs as coroutines on the
 * runtime's executor, while the cache commands use its blocking executor. Failures reach the page
 * through the call's resolver.
 */
#include "program/downloads/download_commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "blocks/download/cancel_install.hpp"
#include "blocks/download/download_host.hpp"
#include "blocks/managed/library/artifact_library.hpp"
#include "blocks/saves/local/restore_resume.hpp"
#include "commands/pack_cache/cache_areas.hpp"
#include "core/async/runtime.hpp"
#include "blocks/foundation/foundation_start.hpp"
#include "blocks/download/staging.hpp"
#include "core/json/json.hpp"
#include "program/context/page_calls.hpp"
#include "program/signed_content/block_caller.hpp"
#include "shell/core/ipc.hpp"

namespace ridod::program {
using shell::CommandCall;
using shell::Resolver;
using shell::NumberedPageChannel;
using shell::command_argument;
using shell::open_watch_channel;
using shell::Dispatcher;
namespace {

using blocks::DownloadBlockHost;
using payload::TaskError;

json::Value download_commands_text(std::string text) { return json::Value(std::move(text)); }

// The cast fixes the result at nanosecond ticks, because the system clock's own tick differs
// between standard libraries. The admission gate takes this function as its clock.
blocks::Instant download_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The group a request is admitted for.
payload::PermissionGroup group_of(const blocks::DownloadRequest& request) {
  // Only a state request counts as reading. Every other request name needs the full download
  // group, so a newly added name falls under the stricter group until it is listed here.
  return request.name == blocks::DownloadRequestName::state ? payload::PermissionGroup::download_read
                                                            : payload::PermissionGroup::download;
}

}  // namespace

void DownloadCommandStates::set_download_host(std::shared_ptr<DownloadBlockHost> host) {
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
}

// Returns a copy of the pointer made under the lock. The caller then uses the host without holding
// the mutex, and the host stays alive even if another one is set meanwhile.
std::shared_ptr<DownloadBlockHost> DownloadCommandStates::download_host() const {
  std::lock_guard lock(mutex_);
  return host_;
}

blocks::DownloadHostSettings download_host_settings(const std::filesystem::path& local_data_dir,
                                                   std::shared_ptr<async::NamedLockTable> locks) {
  // The folder name joined here is the one `start_download_host` joins for the host's root. Change
  // both together, or the settings and the host would point at different folders.
  return blocks::make_download_settings(local_data_dir / std::string(blocks::staging_folder_name), std::move(locks));
}

void start_download_host(DownloadCommandStates& states, std::shared_ptr<blocks::DownloadHost> base,
                         const std::filesystem::path& local_data_dir, std::string_view app_identifier,
                         async::Runtime& runtime, std::shared_ptr<const blocks::BlockApp> app) {
  // Without an opened store no host is published, so `download_host()` stays null and the
  // block-page commands go on answering unavailable.
  if (!base || !base->store) return;
  auto host = std::make_shared<DownloadBlockHost>();
  host->base = std::move(base);
  host->mode = app_identifier == blocks::preview_identifier ? blocks::TransferMode::synthetic
                                                             : blocks::TransferMode::live;
  host->root = local_data_dir / std::string(blocks::staging_folder_name);
  // The host keeps a bare pointer, so the runtime has to outlive it.
  host->runtime = &runtime;
  host->admit = blocks::admit_downloads_through_block_host_gate(app, download_now);
  // Looks an artifact id up in the mounted page's release, with three outcomes: an error when no
  // matching release is mounted, an empty optional when the release does not list the id, and
  // otherwise a copy of the artifact. The lambda holds `app` by shared pointer, so it works after
  // this function has returned.
  host->resolve = [app](std::string_view game_key, std::string_view artifact_id)
      -> Result<std::optional<blocks::DownloadArtifact>, TaskError> {
    if (!app || !app->preview) return fail(TaskError::unavailable);
    // `mounted` and `artifacts` below are references reached through this local, so it must stay
    // in scope until the lookup ends. The artifact is returned as a copy for the same reason.
    auto mount = app->preview->mount.lock();
    if (!mount) return fail(TaskError::failed);
    const auto& mounted = **mount;
    // A page may only resolve artifacts of its own game: with game "a" mounted, a request for game
    // "b" ends here as unavailable, even if "b" has an artifact of that id.
    if (!mounted || mounted->game_key != game_key || !mounted->signed_release) return fail(TaskError::unavailable);
    const auto& artifacts = mounted->signed_release->game.description.artifacts;
    // The game description is searched first, so its artifact wins when a library item carries the
    // same id.
    for (const auto& artifact : artifacts) {
      if (artifact.artifactId == artifact_id) return std::optional<blocks::DownloadArtifact>(artifact);
    }
    // The archives of the accepted items of the release's signed mod library.
    if (const auto& library = mounted->signed_release->library) {
      const auto accepted = managed::build_artifact_library(game_key, library->items, artifacts);
      for (const auto& [id, item] : accepted.items) {
        if (item.artifact.artifactId == artifact_id) return std::optional<blocks::DownloadArtifact>(item.artifact);
      }
    }
    // An unknown id is a successful answer with no value, which lets the caller tell it from a
    // mount that could not be read.
    return std::optional<blocks::DownloadArtifact>();
  };
  // A cancel names an installation of the page's game; the local saves
  // service's installation records tell whether it is one, and a GTA6
  // installation is the one its saves page finds by that id.
  auto installs = std::make_shared<blocks::RecordedSaveInstallations>(
      local_data_dir, [local_data_dir](std::string_view install_id) {
        return blocks::saves_local::find_managed_slot_runtime_root(local_data_dir, install_id).has_value();
      });
  // The closure shares ownership of `installs`, so the raw pointer it passes on stays valid for as
  // long as the host keeps this check.
  host->check_cancel_install = [installs](std::string_view game_key, std::string_view install_id) {
    return blocks::check_download_cancel_install(installs.get(), game_key, install_id);
  };
  // Publish last: a command on another thread can pick the host up as soon as it is set, so its
  // fields must be complete by now.
  states.set_download_host(std::move(host));
}

// The handlers capture `states` by shared pointer and the runtime by reference. The host may
// therefore arrive after registration, but the runtime must live as long as the dispatcher can
// call them.
bool register_download_commands(Dispatcher& d, std::shared_ptr<DownloadCommandStates> states,
                                async::Runtime& runtime, RunInView run_in_view) {
  // `&=` does not short-circuit, so each registration is attempted even after an earlier one
  // failed, and the result is true only if all succeeded.
  bool all = true;
  all &= d.register_deferred_command("block_preview_download", [states, &runtime](CommandCall call) {
    auto envelope = program::read_page_call(call, {program::PageField::seq});
    if (!envelope) return call.resolver.reject(envelope.error());
    auto request_value = command_argument<json::Value>(call, "request");
    if (!request_value) return call.resolver.reject(request_value.error());
    auto online = command_argument<bool>(call, "online");
    if (!online) return call.resolver.reject(online.error());
    auto request = blocks::parse_download_request(*request_value);
    if (!request) return call.resolver.reject(blocks::download_error_value(request.error()));
    auto host = states->download_host();
    const blocks::DownloadPageCall page{block_caller_view(call.caller), envelope->generation, std::move(envelope->page_sha256)};
    if (!host || !host->admit) return call.resolver.reject(blocks::download_error_value(TaskError::unavailable));
    auto grant = host->admit(page, group_of(*request));
    if (!grant) {
      // A signed-out page asking for its state gets an empty task list, `{"tasks": []}`, instead
      // of an error. Any other request from a signed-out page is rejected with the admission
      // error.
      if (grant.error() == TaskError::not_logged_in && request->name == blocks::DownloadRequestName::state) {
        json::Object empty;
        empty.insert_or_assign("tasks", json::Value(json::Array{}));
        return call.resolver.resolve(json::Value(std::move(empty)));
      }
      return call.resolver.reject(blocks::download_error_value(grant.error()));
    }
    // This coroutine lambda captures nothing on purpose. The closure is destroyed when the handler
    // returns, while the coroutine may still be suspended; parameters are kept in the coroutine's
    // own frame, whereas captures would dangle.
    auto work = [](std::shared_ptr<DownloadBlockHost> host, blocks::DownloadGrant grant, blocks::DownloadRequest request,
                   bool online, Resolver resolver) -> asio::awaitable<void> {
      auto answer = co_await blocks::carry_out_download_request(std::move(host), std::move(grant), std::move(request),
                                                                online);
      if (answer) {
        resolver.resolve(std::move(*answer));
      } else {
        resolver.reject(blocks::download_error_value(answer.error()));
      }
    };
    asio::co_spawn(runtime.executor(), work(host, std::move(*grant), std::move(*request), *online, call.resolver),
                   [resolver = call.resolver](std::exception_ptr error) {
                     // An exception leaving the coroutine arrives here instead of in the answer,
                     // and is turned into a rejection so that the page is not left waiting.
                     if (error) resolver.reject(blocks::download_error_value(TaskError::failed));
                   });
  });

  all &= d.register_deferred_command("block_preview_watch_downloads", [states, &runtime,
                                                                      run_in_view](CommandCall call) {
    auto envelope = program::read_page_call(call, {program::PageField::seq});
    if (!envelope) return call.resolver.reject(envelope.error());
    auto opened = open_watch_channel(call, run_in_view);
    if (!opened) return call.resolver.reject(opened.error());
    auto host = states->download_host();
    if (!host || !host->admit) return call.resolver.reject(blocks::download_error_value(TaskError::unavailable));
    const blocks::DownloadPageCall page{block_caller_view(call.caller), envelope->generation, std::move(envelope->page_sha256)};
    auto grant = host->admit(page, payload::PermissionGroup::download_read);
    if (!grant) return call.resolver.reject(blocks::download_error_value(grant.error()));
    // The grant is checked once more before anything is subscribed, so one that is no longer
    // current starts no watch.
    if (!grant->current()) return call.resolver.reject(blocks::download_error_value(TaskError::unavailable));
    auto receiver = host->store().subscribe_host();
    // Moved into a shared pointer because `RowSink` is a copyable function object, and its copies
    // must use the same channel.
    std::shared_ptr<NumberedPageChannel> channel = std::move(*opened);
    // Returns false when a row is not valid JSON or the channel does not take it.
    blocks::RowSink sink = [channel](const std::string& text) {
      auto value = json::from_text<json::Value>(text);
      return value && channel->send(std::move(*value));
    };
    asio::co_spawn(runtime.executor(),
                   blocks::watch_download_rows(host, std::move(*grant), std::move(receiver), std::move(sink)),
                   asio::detached);
    // The receiver was subscribed before this point, so the subscription already exists when the
    // page sees its call succeed. Rows then travel over the channel and not through this answer.
    call.resolver.resolve(json::Value());
  });

  all &= d.register_deferred_command("cache_usage", [&runtime](CommandCall call) {
    auto folder = pack_cache::resolve_cache_dir();
    if (!folder) return call.resolver.reject(download_commands_text(folder.error()));
    asio::post(runtime.blocking_executor(), [folder = *folder, resolver = call.resolver] {
      // An exception thrown in a posted handler would never reach the caller, so it is answered
      // here as a rejection carrying its text.
      try {
        resolver.resolve(pack_cache::cache_usage_value(pack_cache::cache_areas_usage(folder)));
      } catch (const std::exception& e) {
        resolver.reject(download_commands_text(std::string("读取缓存大小失败: ") + e.what()));
      }
    });
  });
  // The folder is resolved before posting, so a failure there rejects at once; only the clearing
  // itself occupies the blocking pool.
  all &= d.register_deferred_command("clear_cache", [&runtime](CommandCall call) {
    auto folder = pack_cache::resolve_cache_dir();
    if (!folder) return call.resolver.reject(download_commands_text(folder.error()));
    asio::post(runtime.blocking_executor(), [folder = *folder, resolver = call.resolver] {
      try {
        resolver.resolve(pack_cache::cache_clear_value(pack_cache::clear_cache_areas(folder)));
      } catch (const std::exception& e) {
        resolver.reject(download_commands_text(std::string("清理缓存失败: ") + e.what()));
      }
    });
  });
  return all;
}

}  // namespace ridod::program
