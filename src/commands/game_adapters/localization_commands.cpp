/*
 * Turns localization calls from the front end into coroutines on the services' runtime. The public
 * functions read arguments and pass a per-game task to spawn_answer, which hands the task's
 * answer, or the text of a thrown exception, to the call's resolver. Folder searches, installs and
 * restores go through async::run_blocking, so the coroutines mainly order the steps and report
 * progress. Lost Ark and TL share download_package, install_under_lock and reset_from_ledger; Aion
 * 2 shares only the download and has its own locked install and restore. The notice rejection is
 * answered at once, without a task.
 */
#include "commands/game_adapters/localization_commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "commands/game_adapters/aion2.hpp"
#include "commands/game_adapters/install_notice.hpp"
#include "commands/game_adapters/lost_ark.hpp"
#include "commands/game_adapters/throne_and_liberty.hpp"
#include "commands/ledger/file_checks.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/restore.hpp"
#include "commands/pack_cache/pack_cache.hpp"
#include "commands/pack_cache/stage_progress.hpp"
#include "games/game_operations.hpp"
#include "shell/core/payload_forms.hpp"

namespace ridod::game_adapters {

namespace stdfs = std::filesystem;

namespace {

using Services = std::shared_ptr<const AdapterServices>;
using Answer = shell::CommandAnswer;

json::Value text_value(std::string text) { return json::Value(std::move(text)); }
// Expected failures leave a task as this failed Answer and reach the front end with their text
// unchanged. Only thrown exceptions get the interrupted prefix, in spawn_answer.
Answer refuse(std::string text) { return fail(text_value(std::move(text))); }

void note(const Services& s, std::string_view event, std::string_view stage, double percentage,
          std::string_view message) {
  // Calling an empty std::function throws, so services without an event sink must stop here. The
  // tasks can then report progress unconditionally.
  if (!s->emit) return;
  s->emit(event, pack_cache::stage_progress_value(
                     pack_cache::VoiceStageProgress{std::string(stage), percentage, std::string(message), 0, 0}));
}

// Takes a new process list on every call and keeps none, so calls before and after a download can
// give different answers.
Result<void, std::string> check_not_running(const Services& s, std::string_view game, const stdfs::path& root) {
  return check_game_not_running_in(game, root, s->processes ? s->processes() : platform::snapshot_running_processes());
}

// The per-game values of the frame.
struct GameFrame {
  std::string_view key;         // running-game check and ledger
  std::string_view event;       // progress event
  std::string_view fetch_key;   // pack fetch
  std::string_view stem;        // downloaded file name around the token
  std::string_view suffix;
};
// The members are views, so a frame must be built from text that lives as long as the program:
// copies of it go into coroutines and blocking jobs that run after the caller's statement has
// ended.
constexpr GameFrame lost_ark_frame{lost_ark_key, "lostark://progress", "lostark", "font-", ".lpk"};
constexpr GameFrame tl_frame{tl_key, "tl://progress", "tl", "tl_localization-", ".zip"};
constexpr GameFrame aion2_frame{aion2_key, "aion2://progress", "aion2", "aion2_localization-", ".zip"};

// Steps 3 to 8 of the frame: the package in a file of this call.
asio::awaitable<Result<PrivatePackageFile, std::string>> download_package(Services s, GameFrame frame,
                                                                          stdfs::path root, std::string url,
                                                                          std::optional<std::string> version) {
  // First of two checks: a running game is refused before a folder is prepared or anything is
  // fetched.
  if (auto running = check_not_running(s, frame.key, root); !running) co_return fail(std::move(running).error());
  note(s, frame.event, "preparing", 0, "准备中...");
  auto prepare = [] { return prepare_package_folder(); };
  auto folder = co_await async::run_blocking(*s->runtime, std::move(prepare));
  if (!folder) co_return fail(std::move(folder).error());
  // For Lost Ark this gives a name that starts with "font-" and ends in ".lpk". From here on the
  // local object owns the file, and an error return below destroys that object.
  auto file = PrivatePackageFile::create(*folder, frame.stem, frame.suffix);
  if (!file) co_return fail(std::move(file).error());
  // Must run before the url is moved into the fetch below; afterwards the local string no longer
  // holds the address.
  if (auto checked = check_package_address(url); !checked) co_return fail(std::move(checked).error());
  pack_cache::PackFetch fetch;
  fetch.runtime = s->runtime;
  fetch.cache_folder = s->pack_cache_folder;
  fetch.url = std::move(url);
  fetch.destination = file->path();
  fetch.game_key = std::string(frame.fetch_key);
  fetch.version = std::move(version);
  // The callback holds its own copy of the shared pointer, so the services stay alive for as long
  // as the fetch may report progress.
  fetch.emit = [s](const std::string& event, json::Value payload) {
    if (s->emit) s->emit(event, std::move(payload));
  };
  auto fetched = co_await pack_cache::fetch_localization_pack(std::move(fetch));
  if (!fetched) co_return fail(std::move(fetched).error());
  // The player can start the game during the download, so the first answer no longer counts. A
  // refusal here still comes before any game file is changed.
  if (auto running = check_not_running(s, frame.key, root); !running) co_return fail(std::move(running).error());
  // The owning object is returned, not just its path, so the caller decides how long the package
  // file is kept.
  co_return std::move(*file);
}

// Loads the ledger under the game-file lock, runs the install, and saves
// the ledger again after a failure (the install may have recorded backups
// it made before it stopped).
template <class Install>
Result<void, std::string> install_under_lock(Install install) {
  auto ledger_path = ledger::install_ledger_path();
  if (!ledger_path) return fail(std::move(ledger_path).error());
  // Held until the function returns, so loading, installing and the save after a failure form one
  // unit. Loading before taking the lock could start from a ledger that another operation is about
  // to change.
  auto guard = async::lock_game_file_operations();
  auto loaded = ledger::load_install_ledger(*ledger_path, ledger::DamagedLedger::set_aside);
  if (!loaded) return fail(std::move(loaded).error());
  auto installed = install(*loaded, *ledger_path);
  // The result of this save is dropped so that the caller gets the install's own error. Nothing is
  // saved here on success, because the installs passed in end by saving the ledger themselves; a
  // new install function must do the same.
  if (!installed) (void)ledger::save_install_ledger(*ledger_path, *loaded);
  return installed;
}

// The parameters are taken by value because the coroutine outlives the function that creates it;
// references to the caller's strings would dangle at the first suspension.
asio::awaitable<Answer> lost_ark_execute(Services s, std::string install_path, std::string url,
                                         std::optional<std::string> version) {
  stdfs::path root = lost_ark_root_from_path(install_path);
  auto find = [root] { return find_lost_ark_font(root); };
  auto target = co_await async::run_blocking(*s->runtime, std::move(find));
  // The message names the path as the front end sent it, not the root derived from it.
  if (!target) co_return refuse(font_not_found_text(install_path));
  auto package = co_await download_package(s, lost_ark_frame, root, std::move(url), std::move(version));
  if (!package) co_return refuse(std::move(package).error());
  note(s, lost_ark_frame.event, "backup", 5, "备份原始文件...");
  // Only the path goes to the blocking job. `package` stays in this coroutine's frame across the
  // co_await below, so its owner outlives the install that reads the file.
  const stdfs::path file = package->path();
  const stdfs::path font = *target;
  // The outer job copies what it needs because it runs on another thread. The inner lambda may
  // capture by reference, since install_under_lock calls it before returning.
  auto install = [s, file, root, font] {
    return install_under_lock([&](ledger::Ledger& l, const stdfs::path& ledger_path) {
      return install_lost_ark_font(file, root, font, l, ledger_path,
                                   [&s](std::string_view stage, double pct, std::string_view message) {
                                     note(s, lost_ark_frame.event, stage, pct, message);
                                   });
    });
  };
  auto installed = co_await async::run_blocking(*s->runtime, std::move(install));
  if (!installed) co_return refuse(std::move(installed).error());
  // Reached only after the install's last ledger save succeeded, so a failed save is reported as a
  // refusal and never as "complete".
  note(s, lost_ark_frame.event, "complete", 100, "汉化安装完成");
  co_return json::Value(true);
}

// Follows the same steps as lost_ark_execute, but the install takes no progress callback, so the
// single "installing" event at 85 stands for the whole unpacking.
asio::awaitable<Answer> tl_execute(Services s, std::string install_path, std::string url,
                                   std::optional<std::string> version) {
  auto find = [install_path] { return find_tl_game_root(install_path); };
  auto root = co_await async::run_blocking(*s->runtime, std::move(find));
  if (!root) co_return refuse(std::string(tl_paks_missing_text));
  auto package = co_await download_package(s, tl_frame, *root, std::move(url), std::move(version));
  if (!package) co_return refuse(std::move(package).error());
  note(s, tl_frame.event, "installing", 85, "解压安装汉化补丁...");
  const stdfs::path file = package->path();
  const stdfs::path game_root = *root;
  auto install = [file, game_root] {
    return install_under_lock([&](ledger::Ledger& l, const stdfs::path& ledger_path) {
      return install_tl_localization_package(file, game_root, l, ledger_path);
    });
  };
  auto installed = co_await async::run_blocking(*s->runtime, std::move(install));
  if (!installed) co_return refuse(std::move(installed).error());
  note(s, tl_frame.event, "complete", 100, "汉化安装完成");
  co_return json::Value(true);
}

// Steps 3 to 6 of the reset frame.
asio::awaitable<Answer> reset_from_ledger(Services s, GameFrame frame, stdfs::path root, stdfs::path target) {
  // The target arrives already resolved, so an unknown install folder is refused by the caller
  // before this check and before any progress event.
  if (auto running = check_not_running(s, frame.key, root); !running) co_return refuse(std::move(running).error());
  note(s, frame.event, "preparing", 0, "准备还原...");
  auto restore = [key = frame.key, root, target]() -> Result<ledger::RestoreResultView, std::string> {
    auto ledger_path = ledger::install_ledger_path();
    if (!ledger_path) return fail(std::move(ledger_path).error());
    // The restore gets the ledger's path rather than a loaded ledger, unlike aion2_reset, which
    // loads and saves the ledger itself.
    return ledger::restore_originals_from_ledger(*ledger_path, key, ledger::path_text(root), target);
  };
  auto restored = co_await async::run_blocking(*s->runtime, std::move(restore));
  if (!restored) co_return refuse(std::move(restored).error());
  note(s, frame.event, "complete", 100, "还原汉化成功");
  // A reset answers with the restore record, where the Lost Ark and TL installs answer with a
  // plain true.
  co_return ledger::write_restore_result(*restored);
}

asio::awaitable<Answer> lost_ark_reset(Services s, std::string install_path) {
  stdfs::path root = lost_ark_root_from_path(install_path);
  // Uses the reset search and not find_lost_ark_font, so a reset can go on when the font itself is
  // gone. The target may therefore name a file that does not exist.
  auto find = [root] { return lost_ark_reset_target(root); };
  auto target = co_await async::run_blocking(*s->runtime, std::move(find));
  if (!target) co_return refuse(font_not_found_text(install_path));
  co_return co_await reset_from_ledger(s, lost_ark_frame, root, *target);
}

asio::awaitable<Answer> tl_reset(Services s, std::string install_path) {
  auto find = [install_path] { return find_tl_game_root(install_path); };
  auto root = co_await async::run_blocking(*s->runtime, std::move(find));
  if (!root) co_return refuse(std::string(tl_paks_missing_text));
  const stdfs::path target = find_game_path(*root, tl_reset_target);
  co_return co_await reset_from_ledger(s, tl_frame, *root, target);
}

// Differs from the other two installs in its answer: a success is a result record whose status
// need not be `installed`, so the caller has to read the status.
asio::awaitable<Answer> aion2_execute(Services s, std::string install_path, std::string url,
                                      std::optional<std::string> version, std::optional<std::string> token,
                                      std::optional<std::string> platform) {
  auto find = [install_path] { return find_aion2_game_root(install_path, "aion2_execute_localization"); };
  auto root = co_await async::run_blocking(*s->runtime, std::move(find));
  if (!root) co_return refuse(std::move(root).error());
  auto package = co_await download_package(s, aion2_frame, *root, std::move(url), std::move(version));
  if (!package) co_return refuse(std::move(package).error());
  auto ledger_path = ledger::install_ledger_path();
  if (!ledger_path) co_return refuse(std::move(ledger_path).error());
  // Collects everything the blocking job needs as values. Platform comes before token here, the
  // reverse of the parameter order; both are optional strings, so swapping them would still
  // compile.
  Aion2Request request{package->path(), *root, *ledger_path, std::move(platform), std::move(token)};
  auto install = [s, request]() -> Result<LocalizationWriteResult, std::string> {
    // Checks once more on the pool thread, since time may have passed between the check after the
    // download and the start of this job. A running game is refused before the lock is taken.
    RIDOD_TRY_VOID(check_not_running(s, aion2_key, request.root));
    auto guard = async::lock_game_file_operations();
    auto loaded = ledger::load_install_ledger(request.ledger_path, ledger::DamagedLedger::set_aside);
    if (!loaded) return fail(std::move(loaded).error());
    auto& pending = pending_aion2_confirmations();
    // Taken while the game-file lock is held, and both are kept until the install returns. Code
    // that needs both must take them in this order, or two threads could each wait for the other.
    auto pending_guard = pending.lock();
    return install_aion2_localization_package(request, *loaded, pending,
                                              [&s](std::string_view stage, double pct, std::string_view message) {
                                                note(s, aion2_frame.event, stage, pct, message);
                                              });
  };
  auto installed = co_await async::run_blocking(*s->runtime, std::move(install));
  if (!installed) co_return refuse(std::move(installed).error());
  // Another status is a valid answer too, but the files are not reported as installed, so
  // "complete" is left out.
  if (installed->status == WriteStatus::installed) note(s, aion2_frame.event, "complete", 100, "汉化安装完成");
  co_return localization_write_result_value(*installed);
}

asio::awaitable<Answer> aion2_reset(Services s, std::string install_path) {
  auto find = [install_path] { return find_aion2_game_root(install_path, "aion2_reset_localization"); };
  auto root = co_await async::run_blocking(*s->runtime, std::move(find));
  if (!root) co_return refuse(std::move(root).error());
  if (auto running = check_not_running(s, aion2_key, *root); !running) co_return refuse(std::move(running).error());
  note(s, aion2_frame.event, "preparing", 0, "准备还原...");
  // Does the load, restore and save under one lock instead of using reset_from_ledger, because the
  // Aion 2 restore works on a ledger already in memory.
  auto restore = [game_root = *root]() -> Result<ledger::RestoreResultView, std::string> {
    auto ledger_path = ledger::install_ledger_path();
    if (!ledger_path) return fail(std::move(ledger_path).error());
    auto guard = async::lock_game_file_operations();
    auto loaded = ledger::load_install_ledger(*ledger_path, ledger::DamagedLedger::set_aside);
    if (!loaded) return fail(std::move(loaded).error());
    auto restored = restore_aion2_localization(*loaded, game_root);
    // Saves before looking at the restore's result, so ledger changes made by a restore that then
    // failed are written as well. If the save fails, its error is returned in place of the
    // restore's result.
    RIDOD_TRY_VOID(ledger::save_install_ledger(*ledger_path, *loaded));
    return restored;
  };
  auto restored = co_await async::run_blocking(*s->runtime, std::move(restore));
  if (!restored) co_return refuse(std::move(restored).error());
  note(s, aion2_frame.event, "complete", 100, "还原汉化成功");
  co_return ledger::write_restore_result(*restored);
}

// A folder without the game's file is an ordinary `false`, not a rejection. Only a bad argument or
// an exception rejects a validate call.
asio::awaitable<Answer> aion2_validate(Services s, std::string install_path) {
  auto check = [install_path] { return aion2_exe_present(normal_install_path(install_path)); };
  const bool found = co_await async::run_blocking(*s->runtime, std::move(check));
  co_return json::Value(found);
}

// Starts the task and ties its end to the resolver. The resolver is copied into both the coroutine
// and the completion handler, so the caller's call object may go away meanwhile.
void spawn_answer(const Services& s, const shell::Resolver& resolver, asio::awaitable<Answer> task) {
  // The lambda takes the resolver and task as parameters, not captures. Parameters are moved into
  // the coroutine frame, while captures would stay in the temporary closure, which is destroyed
  // when this statement ends and before the coroutine resumes.
  asio::co_spawn(
      s->runtime->executor(),
      [](shell::Resolver r, asio::awaitable<Answer> t) -> asio::awaitable<void> { r.answer(co_await std::move(t)); }(
          resolver, std::move(task)),
      [resolver](std::exception_ptr error) {
        // A null pointer means that the coroutine ran to its end and has already answered.
        // Rejecting here as well would answer the call twice.
        if (!error) return;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          // An exception whose text is "disk full" gives "安装没完成，安装任务中断: disk full". Exceptions
          // from the resets and validations pass through here too and get the same prefix.
          resolver.reject(text_value(std::string(install_interrupted_prefix) + e.what()));
        } catch (...) {
          // A thrown value that is not a std::exception has no text to read, so a fixed word takes
          // its place.
          resolver.reject(text_value(std::string(install_interrupted_prefix) + "unknown"));
        }
      });
}

asio::awaitable<Answer> lost_ark_validate(Services s, std::string install_path) {
  // The root is derived inside the job as well, since the search may walk the whole install
  // folder. A font found only by that walk also counts as valid.
  auto check = [install_path] { return find_lost_ark_font(lost_ark_root_from_path(install_path)).has_value(); };
  const bool found = co_await async::run_blocking(*s->runtime, std::move(check));
  co_return json::Value(found);
}

asio::awaitable<Answer> tl_validate(Services s, std::string install_path) {
  auto check = [install_path] { return has_tl_paks_dir(normal_install_path(install_path)); };
  const bool found = co_await async::run_blocking(*s->runtime, std::move(check));
  co_return json::Value(found);
}

// The execute arguments of every game, read in their order.
struct ExecuteArguments {
  std::string install;
  std::string url;
  std::optional<std::string> version;
};

// RIDOD_TRY returns at the first failure, so the order of these lines decides which error is
// reported: with both installPath and downloadUrl missing, the call is rejected over installPath.
Result<ExecuteArguments, json::Value> read_execute_arguments(const shell::CommandCall& call) {
  auto install = RIDOD_TRY(shell::command_argument<std::string>(call, "installPath"));
  auto url = RIDOD_TRY(shell::command_argument<std::string>(call, "downloadUrl"));
  auto version = RIDOD_TRY(shell::optional_command_argument<std::string>(call, "version"));
  return ExecuteArguments{std::move(install), std::move(url), std::move(version)};
}

using ExecuteTask = asio::awaitable<Answer> (*)(Services, std::string, std::string, std::optional<std::string>);
using PathTask = asio::awaitable<Answer> (*)(Services, std::string);

void answer_execute(const shell::CommandCall& call, const Services& s, ExecuteTask task) {
  auto args = read_execute_arguments(call);
  if (!args) return call.resolver.reject(args.error());
  // Calling the task only creates the awaitable; its body starts once spawn_answer has handed it
  // to the executor. The services are copied into the task's frame and so stay alive until it
  // ends.
  spawn_answer(s, call.resolver, task(s, std::move(args->install), std::move(args->url), std::move(args->version)));
}

// The one-argument counterpart of answer_execute, used by the validate and reset commands. A bad
// argument rejects right here, before a coroutine exists.
void answer_path_command(const shell::CommandCall& call, const Services& s, PathTask task) {
  auto install = shell::command_argument<std::string>(call, "installPath");
  if (!install) return call.resolver.reject(install.error());
  spawn_answer(s, call.resolver, task(s, std::move(*install)));
}

}  // namespace

// Returns its answer to the caller instead of using the resolver, so it must not be passed on to
// spawn_answer. A failed argument read keeps the shell's own error value; only the notice check's
// text is wrapped by refuse.
Answer answer_localization_notice_rejected(const shell::CommandCall& call) {
  auto game = shell::command_argument<shell::NoticeGame>(call, "game");
  if (!game) return fail(std::move(game).error());
  auto region = shell::command_argument<std::uint64_t>(call, "serverRegionId");
  if (!region) return fail(std::move(region).error());
  auto rule = shell::command_argument<shell::NoticeRule>(call, "rule");
  if (!rule) return fail(std::move(rule).error());
  auto checked = check_installation_notice(*game, *region, *rule);
  if (!checked) return refuse(std::move(checked).error());
  return json::Value();
}

void answer_lost_ark_validate_game_path(shell::CommandCall call, const AdapterServicesRef& services) {
  answer_path_command(call, services, &lost_ark_validate);
}
void answer_tl_validate_game_path(shell::CommandCall call, const AdapterServicesRef& services) {
  answer_path_command(call, services, &tl_validate);
}
void answer_aion2_validate_game_path(shell::CommandCall call, const AdapterServicesRef& services) {
  answer_path_command(call, services, &aion2_validate);
}
void answer_lost_ark_execute_localization(shell::CommandCall call, const AdapterServicesRef& services) {
  answer_execute(call, services, &lost_ark_execute);
}
void answer_tl_execute_localization(shell::CommandCall call, const AdapterServicesRef& services) {
  answer_execute(call, services, &tl_execute);
}
void answer_lost_ark_reset_localization(shell::CommandCall call, const AdapterServicesRef& services) {
  answer_path_command(call, services, &lost_ark_reset);
}
void answer_tl_reset_localization(shell::CommandCall call, const AdapterServicesRef& services) {
  answer_path_command(call, services, &tl_reset);
}
void answer_aion2_reset_localization(shell::CommandCall call, const AdapterServicesRef& services) {
  answer_path_command(call, services, &aion2_reset);
}

// Needs its own body because ExecuteTask has no place for the two extra arguments. Both are read
// before the spawn, so a mistyped token or platform rejects the call before any download starts.
void answer_aion2_execute_localization(shell::CommandCall call, const AdapterServicesRef& services) {
  auto args = read_execute_arguments(call);
  if (!args) return call.resolver.reject(args.error());
  auto token = shell::optional_command_argument<std::string>(call, "confirmationToken");
  if (!token) return call.resolver.reject(token.error());
  auto platform = shell::optional_command_argument<std::string>(call, "platform");
  if (!platform) return call.resolver.reject(platform.error());
  spawn_answer(services, call.resolver,
               aion2_execute(services, std::move(args->install), std::move(args->url), std::move(args->version),
                             std::move(*token), std::move(*platform)));
}

}  // namespace ridod::game_adapters
