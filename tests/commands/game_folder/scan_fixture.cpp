/*
 * Builds a small make-believe machine in temporary folders and gives the scan tests their helpers.
 * The fixture's constructor plants game folders and decoys, and its environment wraps them in the
 * callbacks, registry and limits that a scan is run with. Two helpers work across threads under a
 * mutex: one hands out the events gathered so far, the other holds a thread at a chosen point
 * until the test lets it go on. The last starts a real process under a chosen program name and
 * ends it when it goes out of scope.
 */
#include "scan_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json/writer.hpp"
#include "platform/process_list.hpp"

namespace ridod::game_folder::testing {

void plant_legacy_game(const std::filesystem::path& folder) {
  ridod::testing::write_bytes(folder / "game_scarlett_master.exe", "MZ");
  ridod::testing::write_bytes(folder / "shaders.rpf", "RPF");
}

ScanMachineFixture::ScanMachineFixture() {
  for (const char* known : {"Desktop", "Downloads", "Documents"}) std::filesystem::create_directories(home() / known);
  plant_legacy_game(quick_game());
  plant_legacy_game(known_game());
  plant_legacy_game(deep_game());
  // Decoys: one marker only; the marker file as a folder; a hidden
  // folder; a system folder; a profile root at a drive root; a managed
  // slot copy and a folder below it; a link to a real game folder.
  ridod::testing::write_bytes(drive_d() / "Decoy" / "game_scarlett_master.exe", "MZ");
  std::filesystem::create_directories(drive_d() / "DirMarker" / "game_scarlett_master.exe");
  ridod::testing::write_bytes(drive_d() / "DirMarker" / "shaders.rpf", "RPF");
  plant_legacy_game(drive_d() / ".hidden" / "GTA6");
  plant_legacy_game(drive_d() / "Windows" / "GTA6");
  plant_legacy_game(drive_d() / "Users" / "player" / "GTA6");
  plant_legacy_game(drive_d() / "Slot");
  ridod::testing::write_bytes(drive_d() / "Slot" / ".ridod-gta6-slot.json", "{}");
  plant_legacy_game(drive_d() / "Slot" / "Inner");
  std::filesystem::create_directories(drive_e());
  // Drive E holds nothing but this link, so a scan that followed it would report the quick game a
  // second time.
  std::filesystem::create_directory_symlink(quick_game(), drive_e() / "Linked");
}

// With disks true the drives carry different disk numbers, 1 and 2; with false neither has one.
std::vector<ScanDrive> ScanMachineFixture::drives(bool disks) const {
  return {ScanDrive{"D", drive_d(), disks ? std::optional<std::uint64_t>(1) : std::nullopt},
          ScanDrive{"E", drive_e(), disks ? std::optional<std::uint64_t>(2) : std::nullopt}};
}

ScanEnvironment ScanMachineFixture::environment(bool disks, ProcessLister processes) const {
  ScanEnvironment env;
  // The environment points at the fixture's own registry, so the fixture must outlive every scan
  // started with it. The drive list and home path are copied into the callbacks instead.
  env.registry = const_cast<FolderScanRegistry*>(&registry);
  const auto drive_list = drives(disks);
  env.machine.list_drives = [drive_list] { return drive_list; };
  const auto base = home();
  env.machine.known_folders = [base] {
    return std::vector<std::filesystem::path>{base / "Desktop", base / "Downloads", base / "Documents"};
  };
  // An empty lister becomes one that succeeds with no processes, so the scan sees no running game
  // rather than an error.
  env.machine.list_processes = processes ? std::move(processes) : [](const std::vector<std::string>&) {
    return Result<std::vector<discovery::RunningProcess>, IoError>(std::vector<discovery::RunningProcess>{});
  };
  env.limits.time_limit = std::chrono::milliseconds(10000);
  env.limits.process_poll = std::chrono::milliseconds(200);
  return env;
}

std::vector<std::pair<std::string, std::string>> EmittedEvents::taken() {
  std::lock_guard lock(mutex);
  // The copy is made before the lock is released, so later events do not change what the caller
  // holds.
  return events;
}

void Gate::arrive_and_wait() {
  std::unique_lock lock(mutex_);
  reached_ = true;
  changed_.notify_all();
  // Opening the gate before anyone arrives is fine, as the condition is checked before sleeping.
  // After ten seconds the thread goes on even if the gate is still shut.
  changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
}

bool Gate::wait_reached() {
  std::unique_lock lock(mutex_);
  // False means that nobody arrived within ten seconds.
  return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return reached_; });
}

void Gate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

NamedChild::NamedChild(const std::filesystem::path& folder, const std::string& file_name,
                       std::vector<std::string> arguments, std::vector<std::pair<std::string, std::string>> environment,
                       const std::filesystem::path& working_folder) {
  std::filesystem::create_directories(folder);
  const auto program = folder / file_name;
  std::filesystem::copy_file("/bin/sh", program, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  platform::ChildCommand command;
  command.program = program;
  // Without arguments the shell loops itself; with them, the first names
  // a script in the working folder that loops.
  command.arguments = arguments.empty() ? std::vector<std::string>{"-c", "while :; do sleep 1; done"} : arguments;
  command.environment = std::move(environment);
  command.working_folder = working_folder;
  auto handle = platform::start_child(command);
  if (!handle) {
    // The handle stays closed here, which the destructor checks before ending the child.
    ADD_FAILURE() << "child not started: " << handle.error().display();
    return;
  }
  handle_ = std::move(*handle);
  // The shell has replaced the copy's image once its exe link names it.
  for (int i = 0; i < 200; ++i) {
    // An image that cannot be read yet counts as not ready; 200 tries 10 ms apart give the child
    // about two seconds.
    auto image = platform::process_image_path(handle_.pid());
    if (image && image->filename() == file_name) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "child never ran as " << file_name;
}

NamedChild::~NamedChild() {
  if (!handle_.is_open()) return;
  (void)handle_.terminate();
  (void)handle_.wait_for_exit(std::chrono::milliseconds(2000));
}

}  // namespace ridod::game_folder::testing
