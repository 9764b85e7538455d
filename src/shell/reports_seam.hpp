// The part of error reporting the shell drives at start and exit: the log
// sink and the running marker "logs/running.json" whose removal is the
// clean-exit mark. The report queue and its upload belong to the reports
// service, which takes these over when it exists.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::shell {

class ReportsSeam {
public:
  // Sets up the log sink and writes the running marker.
  Result<void, std::string> init(const std::filesystem::path& roaming_folder);
  bool is_set_up() const noexcept { return set_up_; }
  // The exit flush: marks exiting and removes the running marker.
  void flush_for_exit();
  void remove_running_marker();
  // A cancelled update exit: the program runs on, so the marker is back.
  void write_running_marker();

  static std::filesystem::path running_marker_path(const std::filesystem::path& roaming_folder);

private:
  Result<void, IoError> write_marker();
  bool set_up_ = false;
  std::filesystem::path marker_;
};

}  // namespace ridod::shell
