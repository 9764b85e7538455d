// The player's quit asked while a long piece of work is held in its
// middle, for any run of the real program against the stand-in.
//
// The work is held either at one of the program's named points (a test
// build waits there while a file of the private home exists: the
// RIDOD_HOLD_AT and RIDOD_HOLD_FILE pair, every start of the run) or by
// the stand-in itself (a part it keeps unanswered); the run names what
// lets it go. The exit is asked from outside while the work is held; once
// the program has either taken it (its main window goes) or refused it
// (its log says why), the work is let go and the exit asked again until
// it is taken, as a player asks again. What each run then checks is its
// own: the exit completed, no unclean-exit marker, no sanitizer report,
// and the operation's stored state old or new at the next start.
//
// The program removes its unclean-exit marker in the exit's flush, before
// its runtime stops and while held work may still take its last step: a
// fault in that last step shows in the sanitizer report and in the state
// the next start finds, not in the marker.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "stand_in_run.hpp"

namespace ridod::e2e {

// What the program answers a request to end that it refuses while a tool
// or a game's runtime work is installing.
inline constexpr std::string_view exit_refused_text = "有工具正在安装或正在退出，请稍后再试";
// The program's main window, hidden once an exit is taken.
inline constexpr std::string_view main_window_title = "Ridod Lanternhall";

// How the program answered the first request to end: it took it, or it
// refused it with the text its log carries.
struct FirstExitAnswer {
  enum class Kind : std::uint8_t { taken, refused, none } kind = Kind::none;
  std::string refusal;  // refused: the program's own words
};

// The names whose bytes differ between two listings of a folder (one
// side's only, or both with other bytes), for a failure message that
// does not print every byte of a game folder.
inline std::string listing_differences(const std::map<std::string, std::string>& seen,
                                       const std::map<std::string, std::string>& expected) {
  std::string out;
  for (const auto& [name, bytes] : seen) {
    const auto other = expected.find(name);
    if (other == expected.end()) out += "  only now: " + name + "\n";
    else if (other->second != bytes) out += "  changed: " + name + "\n";
  }
  for (const auto& [name, bytes] : expected) {
    if (!seen.contains(name)) out += "  gone: " + name + "\n";
  }
  return out;
}

// `Run` is a StandInRun whose work the test holds; `hold_point` names the
// program's point to hold it at ("" when the stand-in holds it instead).
template <class Run>
class HeldQuitRun : public Run {
protected:
  virtual std::string hold_point() const { return {}; }

  std::map<std::string, std::string> program_environment() override {
    auto env = Run::program_environment();
    add_sanitizer_report_files(env, sanitizer_prefix());
    if (!hold_point().empty()) {
      env.insert_or_assign("RIDOD_HOLD_AT", hold_point());
      env.insert_or_assign("RIDOD_HOLD_FILE", hold_file().string());
    }
    return env;
  }

  std::filesystem::path sanitizer_prefix() const { return this->home_.path() / "sanitizer"; }
  std::string sanitizer_report() const { return sanitizer_errors(sanitizer_prefix()); }
  std::filesystem::path hold_file() const { return this->home_.path() / "hold"; }
  std::filesystem::path hold_reached_file() const { return this->home_.path() / "hold.reached"; }

  // From now on the work waits at the hold point when it comes there.
  void arm_hold() { std::ofstream(hold_file()) << "held\n"; }
  bool hold_reached() const { return std::filesystem::exists(hold_reached_file()); }
  void release_hold() { std::filesystem::remove(hold_file()); }

  // The first request to end, asked while the work is held; `release`
  // lets the work go once the program has answered it (or after a minute
  // without an answer), so that whatever the answer the work is not held
  // past it.
  FirstExitAnswer ask_exit_while_held(int program, const std::function<void()>& release) {
    const std::string refused_line = "[ridod-tidewell] exit deferred: ";
    const std::size_t log_before = this->program_log().size();
    FirstExitAnswer answer;
    (void)::kill(program, SIGTERM);
    wait_until(
        [&] {
          const std::string log = this->program_log();
          const auto at = log.find(refused_line, log_before < log.size() ? log_before : log.size());
          if (at != std::string::npos) {
            const auto from = at + refused_line.size();
            answer = {FirstExitAnswer::Kind::refused, log.substr(from, log.find('\n', from) - from)};
            return true;
          }
          if (this->window_info(std::string(main_window_title)).find("IsViewable") == std::string::npos) {
            answer = {FirstExitAnswer::Kind::taken, {}};
            return true;
          }
          return false;
        },
        std::chrono::seconds(60));
    release();
    return answer;
  }

  // Whether an answer is one the program gives: taken, or refused with
  // its own text while work runs.
  static ::testing::AssertionResult is_programs_answer(const FirstExitAnswer& answer) {
    switch (answer.kind) {
      case FirstExitAnswer::Kind::taken:
        return ::testing::AssertionSuccess();
      case FirstExitAnswer::Kind::refused:
        if (answer.refusal == exit_refused_text) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "refused with \"" << answer.refusal << "\"";
      case FirstExitAnswer::Kind::none:
        break;
    }
    return ::testing::AssertionFailure() << "the program neither took nor refused the exit within a minute";
  }

  // The whole quit: asked while held, the work let go, asked again until
  // taken; then the exit's own facts (no unclean-exit marker, no sanitizer
  // report).
  void quit_while_held(const std::function<void()>& release) {
    const int program = this->program_pid();
    ASSERT_GT(program, 0) << this->program_log();
    // The window's going is how a taken exit shows: it must be there first.
    ASSERT_TRUE(this->wait_window_shown(std::string(main_window_title), std::chrono::seconds(30)));
    const FirstExitAnswer first = ask_exit_while_held(program, release);
    EXPECT_TRUE(is_programs_answer(first)) << this->program_log();
    ASSERT_TRUE(this->end_from_outside(program)) << "the exit did not complete; its log:\n" << this->program_log();
    EXPECT_FALSE(std::filesystem::exists(this->roaming() / "logs" / "running.json"))
        << "an unclean-exit marker was left";
    EXPECT_EQ(sanitizer_report(), "");
  }
};

}  // namespace ridod::e2e
