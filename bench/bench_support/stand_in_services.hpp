// The maker's services for a benchmark that starts the real program: the
// stand-in program of the tests (tests/support/maker_services), started
// as the end-to-end runs against it start it (tests/e2e/stand_in_run.hpp).
// It signs what it publishes, then writes where it listens and the
// certificate authority the program must trust to "services.env" in its
// state folder; the program started with those variables fetches every
// signed list, page and catalogue from it, so a benchmark's program opens
// signed block pages as a player's does. The program must be built with
// the stand-in's key as its built-in keys (a tree configured as
// scripts/test configures its own), or it refuses what the stand-in signs.
//
// A stand-in serves every start of a benchmark's run against one home:
// what it keeps (sign-ins, uploads) is the maker's side, not the player's
// home. A benchmark that sets a home's maker side apart (a long-used
// account's cloud catalogue) starts one stand-in for each home.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench_support/started_process.hpp"
#include "webdriver.hpp"

namespace ridod::bench {

// The variables of a "services.env" text, one NAME=value a line (a line
// without "=" is no variable).
inline std::map<std::string, std::string> read_services_environment(const std::string& text) {
  std::map<std::string, std::string> env;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    env.emplace(line.substr(0, eq), std::move(value));
  }
  return env;
}

// A running stand-in; stopped when it goes.
class StandInServices {
public:
  StandInServices(pid_t pid, std::map<std::string, std::string> environment)
      : pid_(pid), environment_(std::move(environment)) {}
  StandInServices(StandInServices&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), environment_(std::move(other.environment_)) {}
  StandInServices& operator=(StandInServices&&) = delete;
  ~StandInServices() {
    if (pid_ > 0) e2e::stop_process(pid_);
  }

  // What the program needs besides its home's variables.
  const std::map<std::string, std::string>& environment() const { return environment_; }

private:
  pid_t pid_ = -1;
  std::map<std::string, std::string> environment_;
};

// Starts `program` (the stand-in) with the maker key of `key_file`, its
// state in `state` (made here) and `arguments` after them, its messages in
// `log`; the running stand-in once its "services.env" is written within
// `limit` (it signs a program-sized release first, which takes a while on
// a busy machine), or nothing (and the stand-in stopped).
inline std::optional<StandInServices> start_stand_in(const std::filesystem::path& program,
                                                     const std::filesystem::path& key_file,
                                                     const std::filesystem::path& state,
                                                     const std::vector<std::string>& arguments,
                                                     const std::filesystem::path& log,
                                                     std::chrono::milliseconds limit) {
  std::filesystem::create_directories(state);
  std::vector<std::string> argv{program.string(), "--key-file", key_file.string(), "--state-dir", state.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const pid_t pid = e2e::start_process_logged(argv, {}, log.string());
  if (pid <= 0) return std::nullopt;
  const auto env_file = state / "services.env";
  if (!wait_until([&] { return std::filesystem::exists(env_file) || !e2e::process_alive(pid); }, limit,
                  std::chrono::milliseconds(50)) ||
      !e2e::process_alive(pid)) {
    e2e::stop_process(pid);
    return std::nullopt;
  }
  // The stand-in renames the file into place whole, once it listens.
  std::ifstream in(env_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto env = read_services_environment(text.str());
  if (!env.contains("RIDOD_TEST_CONNECT_TO")) {
    e2e::stop_process(pid);
    return std::nullopt;
  }
  return StandInServices(pid, std::move(env));
}

}  // namespace ridod::bench
