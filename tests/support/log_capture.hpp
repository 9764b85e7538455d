// The log sink of a test process: installed once in a temporary folder, its
// tail emptied for each caller. Tests that use it link ridod_log.
//
// Once any case of a test program has installed it (or set up the
// program's own), every later line of the process goes there and none to
// the error stream; a case that reads what was logged reads it here, so
// that it sees the lines whichever cases ran before it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/log/log_sink.hpp"
#include "support/temp_dir.hpp"

namespace ridod::testing {

// The process's sink, installed here first unless one is in place, its
// tail as it is.
inline log::LogSink& installed_test_log() {
  static TempDir folder;
  static const bool installed = [] {
    auto sink = log::open_log_sink(folder.path());
    return sink && log::install_log_sink(*sink);
  }();
  (void)installed;
  log::LogSink* sink = log::installed_log_sink();
  if (sink == nullptr) throw std::runtime_error("no log sink");
  return *sink;
}

// The same with its tail emptied.
inline log::LogSink& fresh_log() {
  log::LogSink& sink = installed_test_log();
  log::clear_log_tail(sink);
  return sink;
}

// The messages logged since it was made, each with its newline and
// without the sink's stamp (the text the program passed to
// log::write_log_line, redacted).
class LoggedMessages {
public:
  LoggedMessages() : sink_(&fresh_log()) {}

  std::string take() const {
    const std::string tail = sink_->tail();
    std::string messages;
    std::size_t start = 0;
    while (start < tail.size()) {
      std::size_t end = tail.find('\n', start);
      if (end == std::string::npos) end = tail.size();
      const std::string_view line = std::string_view(tail).substr(start, end - start);
      if (!line.empty()) {
        const std::size_t stamp_end = line.find(' ');
        messages.append(stamp_end == std::string_view::npos ? line : line.substr(stamp_end + 1));
        messages.push_back('\n');
      }
      start = end + 1;
    }
    return messages;
  }

private:
  log::LogSink* sink_;
};

}  // namespace ridod::testing
