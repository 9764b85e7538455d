// A machine for the folder scan under one temporary folder: a home with
// Desktop, Downloads and Documents, two drives that are plain folders with
// a disk number each, game folders at known depths and decoys the walk
// must pass by, and real child processes named as a game's programs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/game_folder/folder_scan.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::game_folder::testing {

// Writes the two GTA6 marker files into `folder`.
void plant_legacy_game(const std::filesystem::path& folder);

class ScanMachineFixture {
public:
  ScanMachineFixture();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path drive_d() const { return root() / "drive_d"; }
  std::filesystem::path drive_e() const { return root() / "drive_e"; }

  // Game folders the walk finds: one two levels below D:, one in the
  // Downloads folder, one six levels below E: (deep searches only).
  std::filesystem::path quick_game() const { return drive_d() / "Games" / "GTA6"; }
  std::filesystem::path known_game() const { return home() / "Downloads" / "GTA6"; }
  std::filesystem::path deep_game() const { return drive_e() / "a" / "b" / "c" / "d" / "e" / "GTA6"; }

  // Drives D (disk 1) and E (disk 2); `disks` false leaves both without a
  // disk number, so that they are walked in order on one thread.
  std::vector<ScanDrive> drives(bool disks) const;
  // An environment with its own registry, these drives and known folders,
  // and the given process listing (none: nothing runs).
  ScanEnvironment environment(bool disks = false, ProcessLister processes = {}) const;

  FolderScanRegistry registry;

private:
  ridod::testing::TempDir dir_;
};

// Events sent through an emitter, kept in order.
struct EmittedEvents {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;  // name, compact payload
  std::vector<std::pair<std::string, std::string>> taken();
};

// Holds a scan thread at a point of the test's choosing: the thread calls
// `arrive_and_wait`, the test waits for `reached` and then `open`s it.
class Gate {
public:
  void arrive_and_wait();
  bool wait_reached();  // false after 10 seconds without arrival
  void open();

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// A real process whose executable is a copy of /bin/sh named `file_name`
// in `folder`, looping until it is ended. Ended when the object goes away.
class NamedChild {
public:
  NamedChild(const std::filesystem::path& folder, const std::string& file_name,
             std::vector<std::string> arguments = {}, std::vector<std::pair<std::string, std::string>> environment = {},
             const std::filesystem::path& working_folder = {});
  ~NamedChild();
  std::uint32_t pid() const { return handle_.pid(); }

private:
  platform::ProcessHandle handle_;
};

}  // namespace ridod::game_folder::testing
