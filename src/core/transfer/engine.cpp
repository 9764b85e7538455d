#include "core/transfer/engine.hpp"

#include <limits>

#include "core/http/profiles.hpp"
#include "platform/free_space.hpp"
#include "platform/fs.hpp"

namespace ridod::transfer {
namespace {


bool valid_file_name(const std::string& name) {
  if (name.empty() || name.size() > 120 || name.front() == '.') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_')) {
      return false;
    }
  }
  return true;
}

std::string disk_message(std::uint64_t needed, std::uint64_t available) {
  return "磁盘空间不够：需要 " + std::to_string(needed / 1048576 + (needed % 1048576 != 0)) + " MB，剩 " +
         std::to_string(available / 1048576) + " MB";
}

using PathResult = Result<std::filesystem::path, std::string>;

}  // namespace

http::ClientProfile default_download_profile(bool no_redirects) { return http::download_profile(no_redirects); }

asio::awaitable<PathResult> download_resumable(async::Runtime& runtime, std::filesystem::path folder,
                                               std::optional<std::string> file_name, const DownloadSource& source,
                                               const DownloadOptions& options, const DownloadControl& control,
                                               ProgressCallback progress) {
  if (file_name && !valid_file_name(*file_name)) co_return fail(std::string(text_bad_file_name));

  // Preparation.
  if (auto valid = validate_download_source(source); !valid) co_return fail(std::move(valid).error());
  if (auto running = ensure_download_running(control); !running) co_return fail(std::move(running).error());
  if (auto made = platform::make_directories(folder); !made) co_return fail(describe_resumable_io_error(made.error()));
  const std::string name = file_name ? *file_name : "aion2-voice-" + source.version + ".zip";
  const ResumablePaths paths = resumable_paths_for(folder, name);
  if (!file_name) {
    if (auto pruned = prune_voice_pack_files(folder, paths); !pruned) co_return fail(std::move(pruned).error());
  }
  ProgressReporter reporter(source.size, std::move(progress));

  bool target_exists = false;
  if (auto status = platform::metadata_no_follow(paths.target); status) {
    target_exists = true;
  } else if (!status.error().is_not_found() && options.validator_mode) {
    co_return fail(describe_resumable_io_error(status.error()));
  }
  if (target_exists) {
    auto hashed = co_await hash_existing_file(runtime, paths.target, control);
    if (!hashed) co_return fail(std::move(hashed).error());
    if (hashed->count == source.size && sha256_matches(hashed->state, source.sha256)) {
      if (auto refused = check_completion(options.verification_gate.get(), control)) co_return fail(std::move(*refused));
      if (auto removed = remove_resume_files(paths); !removed) co_return fail(std::move(removed).error());
      auto finished = co_await reporter.finish(control);
      if (!finished) co_return fail(std::move(finished).error());
      co_return paths.target;
    }
    if (auto removed = remove_resumable_file(paths.target); !removed) co_return fail(std::move(removed).error());
  }

  const auto checkpoint = read_resume_checkpoint(paths);
  bool kept = false;
  if (checkpoint_matches(checkpoint, source, options.validator_mode)) {
    auto part = platform::metadata_no_follow(paths.part);
    kept = part && part->is_regular() && part->size <= source.size;
  }
  if (!kept) {
    if (auto removed = remove_resume_files(paths); !removed) co_return fail(std::move(removed).error());
  }
  std::uint64_t kept_length = 0;
  if (auto part = platform::metadata_no_follow(paths.part); part) kept_length = part->size;

  const std::uint64_t still = source.size - std::min(kept_length, source.size);
  const std::uint64_t needed =
      still > std::numeric_limits<std::uint64_t>::max() - free_space_margin ? std::numeric_limits<std::uint64_t>::max()
                                                                   : still + free_space_margin;
  auto available = platform::available_space(folder);
  if (!available) co_return fail(std::string(text_free_space_unknown));
  if (needed > *available) co_return fail(disk_message(needed, *available));

  std::optional<http::Client> client;
  if (options.client_factory && *options.client_factory) {
    auto made = (*options.client_factory)(kept);
    if (!made) co_return fail(std::move(made).error());
    client.emplace(std::move(*made));
  } else {
    auto made = http::Client::create(default_download_profile(options.no_redirects));
    if (!made) co_return fail(std::move(made).error().message);
    client.emplace(std::move(*made));
  }

  // Attempts, with retries while each failure brings the file further.
  DownloadCall call{runtime, source, options, control, paths, *client, reporter};
  std::uint64_t best_reached = kept_length;
  std::size_t retry_count = 0;
  for (;;) {
    AttemptOutcome outcome = co_await run_download_attempt(call);
    if (outcome.kind == AttemptKind::completed) break;
    if (outcome.kind == AttemptKind::restart) continue;
    if (outcome.kind == AttemptKind::fail) co_return fail(std::move(outcome.message));
    if (outcome.reached > best_reached) {
      best_reached = outcome.reached;
      retry_count = 0;
    }
    if (retry_count > 2) co_return fail(std::string(text_interrupted) + outcome.message);
    const auto delay = options.retry_delays[retry_count];
    ++retry_count;
    auto waited = co_await sleep_unless_stopped(delay, control);
    if (!waited) co_return fail(std::move(waited).error());
  }

  // Finalisation.
  if (auto running = ensure_download_running(control); !running) co_return fail(std::move(running).error());
  auto finished = co_await reporter.finish(control);
  if (!finished) co_return fail(std::move(finished).error());
  if (auto running = ensure_download_running(control); !running) co_return fail(std::move(running).error());
  if (auto moved = platform::rename_replace(paths.part, paths.target); !moved) {
    co_return fail(describe_resumable_io_error(moved.error()));
  }
  if (auto removed = remove_resumable_file(paths.checkpoint); !removed) co_return fail(std::move(removed).error());
  if (auto removed = remove_resumable_file(paths.checkpoint_tmp); !removed) co_return fail(std::move(removed).error());
  co_return paths.target;
}

}  // namespace ridod::transfer
