// A FIFO planted where a regular file is expected, and a way to call a
// helper on it under a deadline. A helper that opens or reads the FIFO
// blocks until the other end shows up; when the call has not returned in
// time, the test fails and the FIFO's other end is opened and closed, which
// releases the blocked call, so a regression fails the test instead of
// hanging the whole run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

namespace ridod::testing {

class PlantedFifo {
public:
  explicit PlantedFifo(std::filesystem::path path) : path_(std::move(path)) {
    // A released writer would otherwise die of SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    planted_ = ::mkfifo(path_.c_str(), 0666) == 0;
    EXPECT_TRUE(planted_) << "mkfifo " << path_;
  }
  PlantedFifo(const PlantedFifo&) = delete;
  PlantedFifo& operator=(const PlantedFifo&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Runs `call` and returns its result; fails the test (naming `what`) when
  // it took longer than `limit`, after releasing it.
  template <class Call>
  auto call_before_deadline(const std::string& what, Call call,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto running = std::async(std::launch::async, std::move(call));
    if (running.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << what << " blocked on the FIFO at " << path_;
      release(running);
    }
    return running.get();
  }

private:
  template <class Future>
  void release(Future& running) {
    // Opening read-write never blocks on a FIFO and counts as both ends;
    // closing it again leaves a blocked reader at end of file.
    while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }

  std::filesystem::path path_;
  bool planted_ = false;
};

}  // namespace ridod::testing
