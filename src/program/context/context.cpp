#include "program/context/context.hpp"

#include <asio/post.hpp>

#include "core/async/runtime.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/fs/owner_only_tree.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "commands/ledger/private_game_files.hpp"
#include "core/log/log.hpp"
#include "games/slots/gta6_slot_privacy.hpp"
#include "platform/system.hpp"

namespace ridod::program {

DataFolders resolve_data_folders() {
  DataFolders folders;
  if (auto app = fs::resolve_app_data_dir()) {
    folders.app_data = std::move(*app);
  } else {
    folders.app_data_error = app.error();
  }
  if (auto local = fs::resolve_local_data_dir()) {
    folders.local_data = std::move(*local);
  } else {
    folders.local_data_error = local.error().display();
  }
  if (auto roaming = fs::resolve_roaming_data_dir()) {
    folders.roaming = std::move(*roaming);
  } else {
    folders.roaming_error = roaming.error().display();
  }
  if (auto cache = fs::resolve_cache_data_dir()) folders.cache = std::move(*cache);
  if (auto local_app_data = platform::local_app_data_folder()) folders.local_app_data = std::move(*local_app_data);
  return folders;
}

std::vector<std::filesystem::path> own_program_folders(const DataFolders& folders) {
  return games::own_program_folders(fs::ProgramRoots{folders.local_data, folders.roaming, folders.cache});
}

void open_program_folders(const DataFolders& folders) {
  std::vector<std::filesystem::path> roots;
  for (const auto* folder : {&folders.local_data, &folders.roaming, &folders.cache}) {
    if (!*folder) continue;
    roots.push_back(**folder);
    if (auto made = fs::make_program_folder(**folder); !made) {
      log::write_log_line("[ridod-tidewell] a data folder could not be made private: " + (*folder)->string() + ": " +
                          made.error().display());
    }
  }
  if (!folders.local_data) return;
  const fs::OnceClosing once = fs::close_trees_once(*folders.local_data / std::string(fs::trees_closed_record), roots);
  // A slot is closed at the first start that sees it, whenever its disk is
  // there.
  const games::SlotClosing slots = games::close_gta6_slots_first_seen(*folders.local_data);
  for (const auto* set_aside : {&once.set_aside, &slots.set_aside}) {
    for (const auto& aside : *set_aside) {
      log::write_log_line("[ridod-tidewell] an entry another user owns was set aside, neither read nor written: " +
                          aside.from.string() + " -> " + aside.to.string());
    }
  }
  for (const auto* failures : {&once.failures, &slots.failures}) {
    for (const auto& failure : *failures) {
      log::write_log_line("[ridod-tidewell] a data folder could not be closed to other users: " +
                          failure.tree.string() + ": " + failure.error);
    }
  }
}

void give_back_game_file_modes(const DataFolders& folders) {
  if (!folders.local_data || !folders.roaming) return;
  const auto given = ledger::give_back_private_game_files_once(
      *folders.roaming / std::string(ledger::ledger_file_name),
      *folders.local_data / std::string(ledger::game_file_modes_record));
  if (given.changed > 0) {
    log::write_log_line("[ridod-tidewell] game files an earlier release made private were given their folder's modes: " +
                        std::to_string(given.changed));
  }
  for (const auto& failure : given.failures) {
    log::write_log_line("[ridod-tidewell] a game file's modes could not be given back: " + failure);
  }
}

ProgramContext::ProgramContext(std::shared_ptr<shell::ShellHostCell> shell, shell::ShellHost& host,
                               async::Runtime& runtime, shell::Dispatcher& dispatcher, DataFolders folders)
    : cell_(std::move(shell)),
      host_(&host),
      runtime_(&runtime),
      dispatcher_(&dispatcher),
      app_(&host.context()),
      folders_(std::move(folders)) {}

void ProgramContext::emit(std::string_view event, json::Value payload,
                          std::optional<std::string_view> to_label) const {
  cell_->with_host([&](shell::ShellHost& host) { host.emit(event, std::move(payload), to_label); });
}

EventSink ProgramContext::emitter(std::optional<std::string> to_label) const {
  return [cell = cell_, to_label = std::move(to_label)](std::string_view event, json::Value payload) {
    cell->with_host([&](shell::ShellHost& host) {
      host.emit(event, std::move(payload),
                to_label ? std::optional<std::string_view>(*to_label) : std::nullopt);
    });
  };
}

ViewScripts ProgramContext::view_scripts() const {
  return [cell = cell_](const std::string& label, const std::string& script) {
    return cell->with_host([&](shell::ShellHost& host) { host.evaluate_in_view_later(label, script); });
  };
}

bool ProgramContext::confirm(const shell::ConfirmDialogRequest& request) const {
  bool answer = false;
  cell_->with_host([&](shell::ShellHost& host) { answer = host.dialogs().confirm(request); });
  return answer;
}

std::optional<std::string> ProgramContext::choose(const shell::ChoiceDialogRequest& request) const {
  std::optional<std::string> answer;
  cell_->with_host([&](shell::ShellHost& host) { answer = host.dialogs().choose(request); });
  return answer;
}

std::optional<std::filesystem::path> ProgramContext::pick_folder(const shell::FolderDialogRequest& request) const {
  std::optional<std::filesystem::path> answer;
  cell_->with_host([&](shell::ShellHost& host) { answer = host.dialogs().pick_folder(request); });
  return answer;
}

std::optional<shell::SaveFileChoice> ProgramContext::pick_save_file(
    const shell::SaveFileDialogRequest& request) const {
  std::optional<shell::SaveFileChoice> answer;
  cell_->with_host([&](shell::ShellHost& host) { answer = host.dialogs().pick_save_file(request); });
  return answer;
}

std::function<Result<void, payload::TaskError>(const std::filesystem::path&)> ProgramContext::folder_opener() const {
  return [cell = cell_](const std::filesystem::path& folder) -> Result<void, payload::TaskError> {
    bool opened = false;
    cell->with_host([&](shell::ShellHost& host) { opened = host.open_folder(folder); });
    if (!opened) return fail(payload::TaskError::failed);
    return ok;
  };
}

std::optional<std::vector<shell::MonitorFact>> ProgramContext::monitors() const {
  std::optional<std::vector<shell::MonitorFact>> answer;
  cell_->with_host([&](shell::ShellHost& host) { answer = host.monitors(); });
  return answer;
}

void ProgramContext::post_blocking(std::function<void()> work) const {
  asio::post(runtime_->blocking_executor(), std::move(work));
}

std::function<void(std::function<void()>)> ProgramContext::blocking_runner() const {
  return [runtime = runtime_](std::function<void()> work) { asio::post(runtime->blocking_executor(), std::move(work)); };
}

}  // namespace ridod::program
