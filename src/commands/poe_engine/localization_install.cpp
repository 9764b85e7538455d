// `poe_execute_localization`: the package downloaded into a file of this
// call, then the engine's package patch under the game-file lock with the
// install ledger recording around it (engine_commands.hpp).
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <memory>
#include <utility>

#include "commands/game_adapters/game_files.hpp"
#include "commands/ledger/bookkeeping.hpp"
#include "commands/ledger/file_checks.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/pack_cache/pack_cache.hpp"
#include "commands/pack_cache/stage_progress.hpp"
#include "commands/poe_engine/engine_binding.hpp"
#include "commands/poe_engine/engine_commands.hpp"
#include "commands/poe_localization/guarded_files.hpp"
#include "commands/poe_localization/plan_registry.hpp"
#include "core/async/runtime.hpp"
#include "games/game_operations.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::poe_engine {
namespace {

namespace stdfs = std::filesystem;

using Services = std::shared_ptr<const EngineServices>;
using Answer = shell::CommandAnswer;

// The entries made before the patch and those added after it must carry this same key to belong to
// one game. The pack fetch uses a key of its own, "poe".
constexpr std::string_view install_game_key = "poe1";
constexpr std::string_view install_event = "poe://progress";
constexpr std::string_view engine_folder_in_game = "LibGGPK3";
constexpr std::string_view task_failed_prefix = "执行线程异常: ";

// Does nothing when the services have no emit function. The stages sent from here stand at 0, 90
// and 100 percent; the fetch sends its own events in between through fetch.emit.
void send_stage(const Services& s, std::string_view stage, double percentage, std::string message) {
  if (!s->emit) return;
  s->emit(install_event,
          pack_cache::stage_progress_value(pack_cache::VoiceStageProgress{std::string(stage), percentage,
                                                                          std::move(message), 0, 0}));
}

// The size test comes first because the subtraction below would otherwise point before the start
// of the text. "Index.BAK" with ".bak" compares its last four characters and matches. Only A to Z
// are folded, so the bytes of non-ASCII UTF-8 letters must match exactly.
bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) {
                      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
                      return lower(a) == lower(b);
                    });
}

// What the blocking install step owns.
struct InstallWork {
  std::shared_ptr<poe_localization::OperationGuard> reservation;
  stdfs::path ledger_path;
  std::string root;  // the canonical install folder as the ledger writes it
  stdfs::path target;
  // The engine folder's files as they were before the patch; a file found afterwards that is not
  // in this list counts as created by the engine.
  std::vector<stdfs::path> first_listing;
  // This path and the package's are borrowed: the files belong to objects in execute_localization,
  // which stay alive because it awaits this step.
  stdfs::path engine;
  stdfs::path package;
  stdfs::path engine_folder;
  // False for a Content.ggpk target, which makes run_install_step skip the ledger entries and both
  // saves.
  bool index_target = false;
};

// Records the files, saves the ledger, runs the patch, then updates and saves the ledger again,
// all under one game-file lock. Work is taken by value, so its share of the reservation ends with
// this call, after the lock has been released.
Result<std::int32_t, std::string> run_install_step(InstallWork work) {
  auto guard = async::lock_game_file_operations();
  // Loading happens for both kinds of target, so a ledger that cannot be loaded stops the install
  // before the engine touches the game.
  auto loaded = ledger::load_install_ledger(work.ledger_path, ledger::DamagedLedger::set_aside);
  if (!loaded) return fail(std::move(loaded).error());
  ledger::Ledger& book = *loaded;
  if (work.index_target) {
    std::vector<stdfs::path> recorded{work.target};
    recorded.insert(recorded.end(), work.first_listing.begin(), work.first_listing.end());
    for (const auto& path : recorded) {
      RIDOD_TRY_VOID(ledger::replace_ledger_entry_for_install(book.entries, install_game_key, work.root, path,
                                                              std::nullopt, std::nullopt, ledger::MustExist::yes));
    }
    // Saved before the engine runs, so that the entries are already on disk if the process dies
    // during the patch. A failure here or in the loop above returns with the engine not yet
    // called.
    RIDOD_TRY_VOID(ledger::save_install_ledger(work.ledger_path, book));
  }
  platform::crash_point(install_crash_points::recorded);
  EngineCall call;
  call.operation = EngineOperation::patch_zip;
  call.engine = work.engine;
  call.target = work.target;
  call.package = work.package;
  // A failed result is kept, not returned at once, because the engine may have changed files
  // before it failed and the ledger still has to record them.
  Result<std::int32_t, std::string> result = call_engine(call);
  platform::crash_point(install_crash_points::engine_returned);
  if (work.index_target) {
    // Whatever the engine answered, the ledger learns what it changed.
    ledger::refresh_recorded_file_digest(book, work.target);
    // Lists the folder afresh. With a.dll there before and a.dll and b.dll there now, a.dll has
    // its digest refreshed and b.dll gets a new entry. The comparison works because both listings
    // join the names to the same folder path.
    for (const auto& path : list_engine_folder(work.engine_folder)) {
      const bool listed = std::find(work.first_listing.begin(), work.first_listing.end(), path) != work.first_listing.end();
      if (listed) {
        ledger::refresh_recorded_file_digest(book, path);
      } else {
        ledger::record_written_file_in_ledger(book, install_game_key, work.root, path);
      }
    }
    // A failed save takes the place of the engine's result, even when the patch itself succeeded.
    if (auto saved = ledger::save_install_ledger(work.ledger_path, book); !saved) return fail(std::move(saved).error());
  }
  platform::crash_point(install_crash_points::saved);
  return result;
}

// The arguments are taken by value because the coroutine outlives the command function that starts
// it; the runtime is a bare pointer and must outlive the coroutine. Each refusal returns early,
// and the locals then release whatever was already made.
asio::awaitable<Answer> execute_localization(Services s, async::Runtime* runtime, std::string install_text,
                                             std::string url, std::optional<std::string> version) {
  auto refuse = [](std::string text) -> Answer { return fail(json::Value(std::move(text))); };
  const stdfs::path install = install_text;
  auto reserved = poe_localization::LocalizationRegistry::process_wide().begin_localization_operation(install);
  if (!reserved) co_return refuse(std::move(reserved).error());
  auto reservation = std::make_shared<poe_localization::OperationGuard>(std::move(*reserved));
  if (auto running = s->check_game_not_running(install); !running) co_return refuse(std::move(running).error());
  // The target and the ledger's root both come from this canonical path, so they agree in
  // spelling; the reservation and the game checks use the path as the player gave it.
  auto canonical = poe_localization::canonicalize_no_reparse(install);
  if (!canonical) co_return refuse(std::move(canonical).error());
  auto target = find_engine_target(*canonical);
  if (!target) co_return refuse(std::move(target).error());
  send_stage(s, "preparing", 0.0, "准备中...");

  // The package goes to a file of this call's own in the private
  // temporary folder: two installs never write into one download.
  auto folder = co_await async::run_blocking(*runtime, [] { return game_adapters::prepare_package_folder(); });
  if (!folder) co_return refuse(std::move(folder).error());
  auto package = game_adapters::PrivatePackageFile::create(*folder, "poe-patch-", ".zip");
  if (!package) co_return refuse(std::move(package).error());
  if (auto checked = game_adapters::check_package_address(url); !checked) co_return refuse(std::move(checked).error());
  pack_cache::PackFetch fetch;
  fetch.runtime = runtime;
  fetch.cache_folder = s->pack_cache_folder;
  fetch.url = std::move(url);
  fetch.destination = package->path();
  fetch.game_key = "poe";
  fetch.version = std::move(version);
  // Captures the services pointer by value, so the services stay alive for as long as the fetch
  // keeps this callback.
  fetch.emit = [s](const std::string& event, json::Value payload) {
    if (s->emit) s->emit(event, std::move(payload));
  };
  auto fetched = co_await pack_cache::fetch_localization_pack(std::move(fetch));
  if (!fetched) co_return refuse(std::move(fetched).error());
  // Checked a second time because the player may have started the game during the download.
  if (auto running = s->check_game_not_running(install); !running) co_return refuse(std::move(running).error());
  send_stage(s, "installing", 90.0, "正在应用翻译补丁...");

  auto root = s->engine_root();
  if (!root) co_return refuse(std::move(root).error());
  auto resources = s->resources();
  if (!resources) co_return refuse(std::move(resources).error());
  auto copy = make_engine_working_copy(*root, *resources, CopyMessages::install);
  if (!copy) co_return refuse(std::move(copy).error());
  InstallWork work;
  // The folder sits beside the target, so "Bundles2/_.index.bin" gives "Bundles2/LibGGPK3".
  work.engine_folder = target->parent_path() / std::string(engine_folder_in_game);
  work.first_listing = list_engine_folder(work.engine_folder);
  auto ledger_path = ledger::install_ledger_path();
  if (!ledger_path) co_return refuse(std::move(ledger_path).error());
  work.reservation = reservation;
  work.ledger_path = *ledger_path;
  work.root = ledger::path_text(*canonical);
  work.target = *target;
  work.engine = copy->engine();
  work.package = package->path();
  work.index_target = target->filename() == "_.index.bin";
  // Without this reset the coroutine would keep its own share, and the install would stay reserved
  // after the step had returned.
  reservation.reset();  // the install step holds it from here on

  // A failure of the blocking task itself (a throw) leaves this coroutine
  // and is answered by its spawner with "执行线程异常: " and its text.
  auto step = [work = std::make_shared<InstallWork>(std::move(work))] { return run_install_step(std::move(*work)); };
  auto installed = co_await async::run_blocking(*runtime, std::move(step));
  // The package file and the working folder go when this call ends,
  // whichever way it ends.
  if (!installed) co_return refuse(std::move(installed).error());
  // The count is at least 1 here, since engine_result turns a patch count of 0 into a failure.
  send_stage(s, "complete", 100.0, "汉化安装完成，替换了 " + std::to_string(*installed) + " 个文件");
  co_return json::Value(true);
}

}  // namespace

std::vector<stdfs::path> list_engine_folder(const stdfs::path& folder) {
  std::vector<stdfs::path> files;
  auto entries = platform::list_directory(folder);
  if (!entries) return files;
  for (const auto& entry : *entries) {
    if (entry.type != platform::FileType::regular) continue;
    // Only the end of the name counts: "Index.BAK" is left out, while "Index.bak.dll" is kept.
    if (ends_with_ignoring_ascii_case(entry.name, ".bak") || ends_with_ignoring_ascii_case(entry.name, ".tmp")) continue;
    files.push_back(folder / entry.name);
  }
  // Sorting makes the order of the ledger's records independent of the order in which the
  // directory was read.
  std::sort(files.begin(), files.end());
  return files;
}

// Reads and checks the three arguments before anything is spawned, so a bad one rejects at once
// with no reservation taken.
void answer_poe_execute_localization(shell::CommandCall call, async::Runtime& runtime, const Services& services) {
  auto install = shell::command_argument<std::string>(call, "installPath");
  if (!install) return call.resolver.reject(install.error());
  auto url = shell::command_argument<std::string>(call, "downloadUrl");
  if (!url) return call.resolver.reject(url.error());
  auto version = shell::optional_command_argument<std::string>(call, "version");
  if (!version) return call.resolver.reject(version.error());
  // The small wrapper coroutine takes the resolver and the task as parameters, which are kept in
  // its frame. As captures they would die with the temporary lambda while the coroutine was still
  // suspended.
  asio::co_spawn(
      runtime.executor(),
      [](shell::Resolver resolver, asio::awaitable<Answer> task) -> asio::awaitable<void> {
        resolver.answer(co_await std::move(task));
      }(call.resolver,
        execute_localization(services, &runtime, std::move(*install), std::move(*url), std::move(*version))),
      [resolver = call.resolver](std::exception_ptr error) {
        // No exception means the wrapper has already answered, with a success or a refusal, so
        // only a throw is handled below. A std::exception saying "disk" rejects with "执行线程异常:
        // disk".
        if (!error) return;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          resolver.reject(json::Value(std::string(task_failed_prefix) + e.what()));
        } catch (...) {
          resolver.reject(json::Value(std::string(task_failed_prefix) + "unknown"));
        }
      });
}

}  // namespace ridod::poe_engine
