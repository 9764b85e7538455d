#include "commands/aion2_voice/voice_commands.hpp"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "commands/aion2_voice/voice_download.hpp"
#include "commands/aion2_voice/voice_install.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "core/fs/data_dirs.hpp"

namespace ridod::aion2_voice {

using shell::command_argument;
using shell::CommandAnswer;
using shell::CommandCall;
using shell::Resolver;

namespace {

json::Value text_value(std::string text) { return json::Value(std::move(text)); }

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "task failed";
  }
}

// Runs `body` on the blocking pool and answers with what it gives.
template <class Body>
void answer_blocking(async::Runtime& runtime, const Resolver& resolver, Body body) {
  asio::post(runtime.blocking_executor(), [resolver, body = std::move(body)]() mutable {
    try {
      resolver.answer(body());
    } catch (...) {
      resolver.reject(text_value(exception_text(std::current_exception())));
    }
  });
}

// The roaming folder and the ledger file the file commands use.
Result<VoiceFolders, std::string> resolve_voice_folders() {
  auto roaming = fs::resolve_roaming_data_dir();
  if (!roaming) return fail(std::string(fs::app_data_dir_failed_prefix) + roaming.error().display());
  auto ledger_path = ledger::install_ledger_path();
  if (!ledger_path) return fail(std::move(ledger_path).error());
  return VoiceFolders{*roaming, *ledger_path};
}

VoiceProgressSink progress_sink(const VoiceEventEmitter& emit) {
  return [emit](const VoiceStageProgress& p) {
    if (emit) emit(voice_progress_event, voice_progress_value(p));
  };
}

json::Value record_value(const auto& record) {
  auto value = json::to_value(record);
  return value ? std::move(*value) : json::Value(nullptr);
}

asio::awaitable<void> answer_download(async::Runtime& runtime, Resolver resolver, stdfs::path cache,
                                      transfer::DownloadSource source, VoiceProgressSink progress) {
  // Named locals: a temporary inside a co_await expression is not safe
  // with every compiler this tree supports.
  transfer::DownloadOptions options;
  auto task = download_voice_pack(runtime, voice_download_slot(), std::move(cache), std::move(source),
                                  std::move(options), std::move(progress));
  auto result = co_await std::move(task);
  if (!result) {
    resolver.reject(text_value(std::move(result).error()));
  } else {
    resolver.resolve(json::Value(std::move(*result)));
  }
}

}  // namespace

void answer_aion2_voice_status(CommandCall call, async::Runtime& runtime, const VoiceEventEmitter&) {
  auto install = command_argument<std::string>(call, "installPath");
  if (!install) return call.resolver.reject(install.error());
  answer_blocking(runtime, call.resolver, [install = std::move(*install)]() -> CommandAnswer {
    auto folders = resolve_voice_folders();
    if (!folders) return fail(text_value(std::move(folders).error()));
    auto view = voice_status_command(*folders, install);
    if (!view) return fail(text_value(std::move(view).error()));
    return voice_status_value(*view);
  });
}

void answer_aion2_voice_install(CommandCall call, async::Runtime& runtime, const VoiceEventEmitter& emit) {
  VoiceInstallRequest request;
  auto install = command_argument<std::string>(call, "installPath");
  if (!install) return call.resolver.reject(install.error());
  auto zip = command_argument<std::string>(call, "zipPath");
  if (!zip) return call.resolver.reject(zip.error());
  auto version = command_argument<std::string>(call, "version");
  if (!version) return call.resolver.reject(version.error());
  auto expect = command_argument<std::optional<ExpectedPak>>(call, "expectPak");
  if (!expect) return call.resolver.reject(expect.error());
  request.install_path = std::move(*install);
  request.zip_path = std::move(*zip);
  request.version = std::move(*version);
  request.expect_pak = std::move(*expect);
  answer_blocking(runtime, call.resolver, [request = std::move(request), sink = progress_sink(emit)]() -> CommandAnswer {
    auto folders = resolve_voice_folders();
    if (!folders) return fail(text_value(std::move(folders).error()));
    auto done = install_voice_command(*folders, request, sink);
    if (!done) return fail(text_value(std::move(done).error()));
    return json::Value(true);
  });
}

void answer_aion2_voice_restore(CommandCall call, async::Runtime& runtime, const VoiceEventEmitter&) {
  auto install = command_argument<std::string>(call, "installPath");
  if (!install) return call.resolver.reject(install.error());
  answer_blocking(runtime, call.resolver, [install = std::move(*install)]() -> CommandAnswer {
    auto folders = resolve_voice_folders();
    if (!folders) return fail(text_value(std::move(folders).error()));
    auto result = voice_restore_command(*folders, install);
    if (!result) return fail(text_value(std::move(result).error()));
    return ledger::write_restore_result(*result);
  });
}

void answer_aion2_voice_download(CommandCall call, async::Runtime& runtime, const VoiceEventEmitter& emit) {
  transfer::DownloadSource source;
  auto version = command_argument<std::string>(call, "version");
  if (!version) return call.resolver.reject(version.error());
  auto url = command_argument<std::string>(call, "url");
  if (!url) return call.resolver.reject(url.error());
  auto size = command_argument<std::uint64_t>(call, "size");
  if (!size) return call.resolver.reject(size.error());
  auto sha = command_argument<std::string>(call, "sha256");
  if (!sha) return call.resolver.reject(sha.error());
  auto cache = voice_download_cache_dir();
  if (!cache) return call.resolver.reject(text_value(std::move(cache).error()));
  source.version = std::move(*version);
  source.url = std::move(*url);
  source.size = *size;
  source.sha256 = std::move(*sha);
  asio::co_spawn(runtime.executor(),
                 answer_download(runtime, call.resolver, std::move(*cache), std::move(source), progress_sink(emit)),
                 [resolver = call.resolver](std::exception_ptr error) {
                   if (error) resolver.reject(text_value(exception_text(error)));
                 });
}

namespace {

void answer_download_stop(const CommandCall& call, async::Runtime& runtime, VoiceDownloadSlot::Stop how) {
  auto cache = voice_download_cache_dir();
  if (!cache) return call.resolver.reject(text_value(std::move(cache).error()));
  answer_blocking(runtime, call.resolver, [cache = std::move(*cache), how]() -> CommandAnswer {
    auto stopped = voice_download_slot().stop(how, cache);
    if (!stopped) return fail(text_value(std::move(stopped).error()));
    return json::Value(nullptr);
  });
}

}  // namespace

void answer_aion2_voice_download_pause(CommandCall call, async::Runtime& runtime, const VoiceEventEmitter&) {
  answer_download_stop(call, runtime, VoiceDownloadSlot::Stop::pause);
}

void answer_aion2_voice_download_cancel(CommandCall call, async::Runtime& runtime, const VoiceEventEmitter&) {
  answer_download_stop(call, runtime, VoiceDownloadSlot::Stop::cancel);
}

void answer_aion2_voice_pending(CommandCall call, async::Runtime& runtime, const VoiceEventEmitter&) {
  auto cache = voice_download_cache_dir();
  if (!cache) return call.resolver.reject(text_value(std::move(cache).error()));
  answer_blocking(runtime, call.resolver, [cache = std::move(*cache)]() -> CommandAnswer {
    auto pending = find_pending_voice_download(cache);
    if (!pending) return fail(text_value(std::move(pending).error()));
    if (!*pending) return json::Value(nullptr);
    return record_value(**pending);
  });
}

void answer_aion2_voice_space(CommandCall call, async::Runtime& runtime, const VoiceEventEmitter&) {
  auto install = command_argument<std::string>(call, "installPath");
  if (!install) return call.resolver.reject(install.error());
  auto remaining = command_argument<std::uint64_t>(call, "downloadRemaining");
  if (!remaining) return call.resolver.reject(remaining.error());
  auto payload = command_argument<std::uint64_t>(call, "payloadBytes");
  if (!payload) return call.resolver.reject(payload.error());
  auto pak = command_argument<std::uint64_t>(call, "pakBytes");
  if (!pak) return call.resolver.reject(pak.error());
  auto cache = voice_download_cache_dir();
  if (!cache) return call.resolver.reject(text_value(std::move(cache).error()));
  answer_blocking(runtime, call.resolver,
                  [cache = std::move(*cache), install = std::move(*install), r = *remaining, p = *payload,
                   k = *pak]() -> CommandAnswer {
                    auto space = check_voice_space(cache, stdfs::path(install), r, p, k);
                    if (!space) return fail(text_value(std::move(space).error()));
                    return record_value(*space);
                  });
}

}  // namespace ridod::aion2_voice
