// The log sink of a test process: installed once in a temporary folder, its
// tail emptied for each caller. Tests that use it link ridod_log.
#pragma once

#include <stdexcept>

#include "core/log/log_sink.hpp"
#include "support/temp_dir.hpp"

namespace ridod::testing {

inline log::LogSink& fresh_log() {
  static TempDir folder;
  static const bool installed = [] {
    auto sink = log::open_log_sink(folder.path());
    return sink && log::install_log_sink(*sink);
  }();
  (void)installed;
  log::LogSink* sink = log::installed_log_sink();
  if (sink == nullptr) throw std::runtime_error("no log sink");
  log::clear_log_tail(*sink);
  return *sink;
}

}  // namespace ridod::testing
