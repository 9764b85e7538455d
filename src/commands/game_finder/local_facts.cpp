/*
 * Answers the front end's questions about local files, install sizes and Steam's record of a game.
 * Each command body checks its arguments on the calling thread, then either answers there (the two
 * existence checks and the header description) or starts a coroutine on the runtime that hands the
 * file work to the blocking pool. Answers are JSON, with null for a number that could not be had.
 * The tasks hold the runtime, and for the Steam facts the finder service too, by reference, so
 * both must outlive them.
 */
#include "commands/game_finder/local_facts.hpp"

#include <asio/co_spawn.hpp>

#include <charconv>
#include <vector>

#include "commands/game_finder/answer_text.hpp"
#include "core/async/runtime.hpp"
#include "discovery/folder_recognition.hpp"
#include "discovery/steam_library.hpp"
#include "platform/fs.hpp"

namespace ridod::game_finder {
namespace facts_detail {

json::Value optional_number(const std::optional<std::int64_t>& n) { return n ? json::Value(*n) : json::Value(); }

// Links are followed, so a link to a file counts as a file. An empty path or unreadable metadata
// answers false, not an error.
bool is_kind(const std::string& path, platform::FileType type) {
  if (path.empty()) return false;
  auto status = platform::metadata_follow(path);
  return status && status->type == type;
}

// Runs `work` on the blocking pool and answers its value; a failure of the
// work rejects with the local facts' prefix.
template <class Work>
void answer_blocking(async::Runtime& runtime, const shell::Resolver& resolver, Work work) {
  // The coroutine lambda captures nothing and takes its data as parameters, which live in the
  // coroutine frame; captures would die with the temporary lambda while the coroutine is still
  // suspended.
  asio::co_spawn(
      runtime.executor(),
      [](async::Runtime& r, shell::Resolver res, Work w) -> asio::awaitable<void> {
        try {
          json::Value value = co_await async::run_blocking(r, std::move(w));
          res.resolve(std::move(value));
        } catch (const std::exception& e) {
          res.reject(text_value(std::string(local_facts_failed_prefix) + e.what()));
        }
      }(runtime, resolver, std::move(work)),
      [resolver](std::exception_ptr error) {
        // Catches what the coroutine lets through, such as an exception not derived from
        // std::exception, so that the call still gets an answer.
        if (error) resolver.reject(text_value(std::string(local_facts_failed_prefix) + "task failed"));
      });
}

}  // namespace facts_detail


json::Value write_install_size_value(const InstallSizeView& view) {
  return json::Object{{"sizeBytes", facts_detail::optional_number(view.size_bytes)},
                      {"lastPlayed", facts_detail::optional_number(view.last_played)},
                      {"source", view.source ? json::Value(*view.source) : json::Value()}};
}

// The root may itself be a link to a folder, but links below it are skipped. A subfolder that
// cannot be opened adds nothing and a read error ends only that folder's listing, so the sum can
// fall short of the real size. Null means that the root is no readable folder or that the limit
// was passed.
std::optional<std::uint64_t> measure_dir_size(const std::filesystem::path& folder, std::uint64_t entry_limit) {
  auto root = platform::metadata_follow(folder);
  if (!root || !root->is_directory()) return std::nullopt;
  std::vector<std::filesystem::path> stack{folder};
  std::uint64_t sum = 0;
  std::uint64_t entries = 0;
  while (!stack.empty()) {
    // Moved out before the pop and held by value, because push_back below may reallocate the stack
    // while this path is still in use.
    const auto current = std::move(stack.back());
    stack.pop_back();
    auto dir = platform::Dir::open(current);
    if (!dir) continue;
    auto stream = platform::DirStream::open(*dir);
    if (!stream) continue;
    while (true) {
      auto next = stream->next();
      if (!next) break;
      if (!*next) break;
      // Files, folders and links all count. With a limit of 3, three entries still give a sum,
      // while the fourth drops the partial sum and answers null.
      if (++entries > entry_limit) return std::nullopt;
      auto status = platform::metadata_at(*dir, (*next)->name);
      // Following links could count a folder twice, leave the install folder or loop forever.
      if (!status || status->is_link_or_reparse()) continue;
      if (status->is_directory()) {
        stack.push_back(current / (*next)->name);
      } else {
        sum += status->size;
      }
    }
  }
  return sum;
}

// The whole trimmed text must be the number: "42" gives 42, while "42x", an empty text and a value
// beyond 64 bits give null.
std::optional<std::int64_t> parse_app_manifest_i64(std::string_view manifest, std::string_view key) {
  const auto values = discovery::find_app_manifest_value(manifest, key);
  if (values.empty()) return std::nullopt;
  std::string text = discovery::trim_unicode(values.front());
  // std::from_chars takes a minus but no plus, so one leading plus is removed here. The second
  // check keeps "+-5" from being read as -5.
  if (!text.empty() && text.front() == '+') {
    text.erase(0, 1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || text == "-") return std::nullopt;
  return value;
}

// Zero and negative numbers count as unknown and stay null. The source is set as soon as a
// manifest is found, so "steam" with two nulls is a possible answer; without a manifest all three
// are null.
InstallSizeView read_steam_size_and_last_played(discovery::FinderService& service, std::string_view game_key,
                                                std::string_view install_path) {
  auto manifest = service.read_steam_app_manifest_for_install(game_key, install_path);
  if (!manifest) return {};
  InstallSizeView view;
  view.source = "steam";
  if (auto size = parse_app_manifest_i64(*manifest, "SizeOnDisk"); size && *size > 0) view.size_bytes = size;
  if (auto played = parse_app_manifest_i64(*manifest, "LastPlayed"); played && *played > 0) view.last_played = played;
  return view;
}

// Only "gta6" touches the disk; for another key both answers are false. With "gta6" and no path,
// available is true and valid is false.
json::Value check_game_folder(std::string_view game_key, const std::optional<std::string>& install_path) {
  const bool available = game_key == "gta6";
  bool valid = false;
  if (available && install_path) {
    if (auto root = discovery::normalize_install_root(*install_path)) {
      valid = true;
      // Both markers must exist directly in the root as real entries; a folder or link bearing the
      // name does not count.
      for (const char* marker : {"game_scarlett_master.exe", "shaders.rpf"}) {
        auto status = platform::metadata_no_follow(std::filesystem::path(*root) / marker);
        if (!status || status->is_directory() || status->is_link_or_reparse()) valid = false;
      }
    }
  }
  return json::Object{{"available", available}, {"valid", valid}};
}

void answer_game_folder_check(shell::CommandCall call, async::Runtime& runtime) {
  auto game_key = shell::command_argument<std::string>(call, "gameKey");
  if (!game_key) return call.resolver.reject(game_key.error());
  auto path = shell::command_argument<std::optional<std::string>>(call, "installPath");
  if (!path) return call.resolver.reject(path.error());
  const shell::Resolver resolver = call.resolver;
  asio::co_spawn(
      runtime.executor(),
      [](async::Runtime& r, shell::Resolver res, std::string key,
         std::optional<std::string> install) -> asio::awaitable<void> {
        try {
          // Capturing by reference is sound here: key and install live in the coroutine frame,
          // which stays suspended until the blocking work ends.
          res.resolve(co_await async::run_blocking(r, [&] { return check_game_folder(key, install); }));
        } catch (const std::exception&) {
          res.reject(text_value(folder_check_failed_text));
        }
      }(runtime, resolver, std::move(*game_key), std::move(*path)),
      [resolver](std::exception_ptr error) {
        if (error) resolver.reject(text_value(folder_check_failed_text));
      });
}

// Runs on the calling thread, so a slow drive holds up the caller.
void answer_file_exists(shell::CommandCall call) {
  auto path = shell::command_argument<std::string>(call, "path");
  if (!path) return call.resolver.reject(path.error());
  call.resolver.resolve(json::Value(facts_detail::is_kind(*path, platform::FileType::regular)));
}

void answer_dir_exists(shell::CommandCall call) {
  auto path = shell::command_argument<std::string>(call, "installPath");
  if (!path) return call.resolver.reject(path.error());
  call.resolver.resolve(json::Value(facts_detail::is_kind(*path, platform::FileType::directory)));
}

void answer_measure_install_size(shell::CommandCall call, async::Runtime& runtime) {
  auto path = shell::command_argument<std::string>(call, "installPath");
  if (!path) return call.resolver.reject(path.error());
  facts_detail::answer_blocking(runtime, call.resolver, [p = std::move(*path)] {
    auto size = measure_dir_size(p, install_size_entry_limit);
    return size ? json::Value(*size) : json::Value();
  });
}

void answer_game_local_facts(shell::CommandCall call, async::Runtime& runtime, discovery::FinderService& service) {
  auto game_key = shell::command_argument<std::string>(call, "gameKey");
  if (!game_key) return call.resolver.reject(game_key.error());
  auto path = shell::command_argument<std::string>(call, "installPath");
  if (!path) return call.resolver.reject(path.error());
  facts_detail::answer_blocking(runtime, call.resolver, [&service, k = std::move(*game_key), p = std::move(*path)] {
    return write_install_size_value(read_steam_size_and_last_played(service, k, p));
  });
}

// The key is still required, so a call without it is rejected, but its value does not affect the
// answer.
shell::CommandAnswer answer_game_header_description(const shell::CommandCall& call) {
  auto game_key = shell::command_argument<std::string>(call, "gameKey");
  if (!game_key) return fail(game_key.error());
  return json::Value();
}

}  // namespace ridod::game_finder
