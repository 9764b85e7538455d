// The save tool of the end-to-end runs: the program installs it from the
// stand-in's archive, and the tests make it runnable. The real tool is a
// Windows program started through Wine; the stand-in is a script started
// natively, which needs the executable mode that an archive entry does not
// carry.
#pragma once

#include <chrono>
#include <filesystem>

#include "program_run.hpp"
#include "stand_in_run.hpp"

namespace ridod::e2e {

// Waits (up to a minute) until the program's save-tool folder under
// `local` holds the stand-in `stand_in_exe` as "ludusavi.exe", then gives
// it the owner's executable mode; false when it never came or stays
// unrunnable.
inline bool make_stand_in_tool_runnable(const std::filesystem::path& local, const std::filesystem::path& stand_in_exe) {
  using namespace std::chrono_literals;
  std::filesystem::path tool;
  wait_until(
      [&] {
        std::error_code error;
        for (std::filesystem::directory_iterator it(local / "save-tool", error), end; !error && it != end;
             it.increment(error)) {
          const auto exe = it->path() / "ludusavi.exe";
          if (std::filesystem::exists(exe) && read_file_text(exe) == read_file_text(stand_in_exe)) tool = exe;
        }
        return !tool.empty();
      },
      60s);
  if (tool.empty()) return false;
  std::error_code error;
  std::filesystem::permissions(tool, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add, error);
  return !error;
}

}  // namespace ridod::e2e
