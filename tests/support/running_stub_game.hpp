// A stub game copied to a path and started there for as long as the
// object lives, for tests that need a real process of a given name and
// image running; killed and reaped when it goes.
#pragma once

#include <csignal>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process_list.hpp"

extern char** environ;

namespace ridod::testing {

class RunningStubGame {
public:
  // Copies `program` to `exe` and starts it with `mode` as its argument
  // (the launch stub sleeps for a minute on an argument it does not know);
  // returns once the process list shows it under its own image.
  RunningStubGame(const std::filesystem::path& program, const std::filesystem::path& exe,
                  std::string mode = "sleep") {
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(program, exe, std::filesystem::copy_options::overwrite_existing);
    const std::string path = exe.string();
    char* argv[] = {const_cast<char*>(path.c_str()), mode.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    for (int tries = 0; pid_ != 0 && tries < 200; ++tries) {
      auto processes = platform::snapshot_running_processes();
      if (processes) {
        for (const auto& process : *processes)
          if (process.pid == static_cast<std::uint32_t>(pid_) && process.image &&
              process.image->filename() == exe.filename())
            return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the stub game did not start as " << path;
  }
  ~RunningStubGame() { stop(); }
  void stop() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  RunningStubGame(const RunningStubGame&) = delete;
  RunningStubGame& operator=(const RunningStubGame&) = delete;

private:
  pid_t pid_ = 0;
};

// The stub games of other runs on the same machine: each path below
// `folder` (a folder of no installation of this run) started as a stub game
// that stays until the object goes, under the names other runs use.
class OtherRunsStubGames {
public:
  OtherRunsStubGames(const std::filesystem::path& program, const std::filesystem::path& folder,
                     const std::vector<std::string>& relative_paths) {
    for (const auto& path : relative_paths) {
      images_.push_back(folder / path);
      games_.push_back(std::make_unique<RunningStubGame>(program, images_.back(), "stay"));
    }
  }
  // How many still run, each under its own image.
  std::size_t still_running() const {
    std::size_t running = 0;
    auto processes = platform::snapshot_running_processes();
    if (!processes) return 0;
    for (const auto& process : *processes) {
      for (const auto& image : images_) running += process.image && *process.image == image ? 1 : 0;
    }
    return running;
  }
  std::size_t size() const { return images_.size(); }

private:
  std::vector<std::filesystem::path> images_;
  std::vector<std::unique_ptr<RunningStubGame>> games_;
};

}  // namespace ridod::testing
