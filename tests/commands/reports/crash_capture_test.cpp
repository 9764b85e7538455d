/*
 * Crashes a child process in three ways and checks what the next start makes of it. The child arms
 * the capture and dies, leaving a note in the roaming folder. The parent then plays the next
 * start: it reads the note, passes it in through the options and creates the reports state, which
 * turns it into one queued report and a log record. Both sides must use the same folders, and the
 * capture must be armed before the crash. A last test covers the form of the note by itself.
 */
#include "platform/crash_capture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "commands/reports/crash_note.hpp"
#include "commands/reports/model/panic_record.hpp"
#include "commands/reports/reports_state.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ridod::reports {
namespace {

namespace stdfs = std::filesystem;
using ridod::testing::read_bytes;
using ridod::testing::run_in_child;
using ridod::testing::ScopedEnv;
using ridod::testing::TempDir;

enum class CrashKind { segfault, abort_call, uncaught };

ReportsOptions crash_options(const stdfs::path& home) {
  ReportsOptions o;
  o.roaming_folder = home / "roaming";
  o.local_folder = home / "local";
  o.app_identifier = "com.ridod.tidewell";
  o.version = "2.10.4";
  o.commit = std::string(40, 'b');
  o.api_base = "https://api.ridod.invalid";
  o.feature_available = [] { return true; };
  o.agreement_accepted = [] { return true; };
  // With uploading off the report stays in the queue, where the test can count and read it.
  o.upload_loop = UploadLoop::off;
  return o;
}

[[noreturn]] void crash(CrashKind kind) {
  switch (kind) {
    case CrashKind::segfault: {
      // The target is volatile, so the compiler has to keep a write whose result is never used.
      volatile int* nowhere = nullptr;
      *nowhere = 1;
      std::abort();  // not reached
    }
    case CrashKind::abort_call: std::abort();
    // An exception that leaves a thread's function ends in std::terminate, which aborts by
    // default. The signal is therefore the same as for a plain abort, and only the message tells
    // the two apart.
    case CrashKind::uncaught: {
      // Thrown on a thread of its own, where nothing catches it.
      std::thread([] { throw std::runtime_error("engine lost its map at /home/carol-private/map.dat"); }).join();
      std::abort();  // not reached
    }
  }
  std::abort();
}

TEST(CrashCaptureTest, ACrashedChildLeavesOneQueuedReportForTheNextStart) {
  struct Case {
    CrashKind kind;
    int signal;
    std::string message;
  };
  // The third message has its user folder masked. That path is not below the HOME set for the
  // test, so the masking cannot depend on HOME alone.
  const Case cases[] = {{CrashKind::segfault, SIGSEGV, "fatal signal SIGSEGV"},
                        {CrashKind::abort_call, SIGABRT, "fatal signal SIGABRT"},
                        {CrashKind::uncaught, SIGABRT, "uncaught exception: engine lost its map at /home/<user>/map.dat"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    const stdfs::path home = dir / "home";
    ScopedEnv home_env{"HOME", home.c_str()};
    ScopedEnv profile_env{"USERPROFILE", nullptr};
    const ReportsOptions options = crash_options(home);

    // The crash has to happen in a child, or it would take the test program with it. Codes 3 and 4
    // mean that the set-up failed before the crash, and the assertion below prints them.
    const auto child = run_in_child([&]() -> int {
      auto state = create_reports_state(crash_options(home));
      if (!state) return 3;
      if (!platform::arm_crash_capture(crash_note_path(options.roaming_folder))) return 4;
      // Set before the crash, because this text is to appear in the report as the last log lines.
      platform::set_crash_context_text("2026-01-05T08:00:00+00:00 the last line before the crash\n");
      crash(c.kind);
    });
    ASSERT_FALSE(child.exited) << "child exit code " << child.code;
    EXPECT_EQ(child.signal, c.signal);

    ReportsOptions next = options;
    next.previous_crash_note = read_crash_note(options.roaming_folder);
    ASSERT_FALSE(next.previous_crash_note.empty());
    // Creating the state is what handles the note; the test makes no further call before it looks
    // in the queue.
    auto state = create_reports_state(std::move(next));
    ASSERT_TRUE(state) << state.error();

    std::vector<std::string> queued;
    for (const auto& entry : stdfs::directory_iterator(options.roaming_folder / "reports" / "queue")) {
      queued.push_back(read_bytes(entry.path()));
    }
    ASSERT_EQ(queued.size(), 1u);
    const std::string& text = queued[0];
    EXPECT_NE(text.find("\"kind\":\"panic\""), std::string::npos) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_NE(text.find("the last line before the crash"), std::string::npos) << text;
    EXPECT_NE(text.find("\"source\":\"panic:"), std::string::npos) << text;
    // The whole report is searched, so the name may not turn up outside the message either.
    EXPECT_EQ(text.find("carol-private"), std::string::npos) << text;
    EXPECT_FALSE(stdfs::exists(options.roaming_folder / "reports" / "panic.json"));
    const std::string record = read_bytes(options.roaming_folder / "logs" / std::string(panic_record_file_name));
    EXPECT_NE(record.find(c.message), std::string::npos) << record;
  }
}

TEST(CrashNoteTest, NotesThatAreNotInTheFormAreIgnored) {
  EXPECT_FALSE(parse_crash_note(""));
  // Refused because the time is not a number; the next one has a different number in its first
  // line.
  EXPECT_FALSE(parse_crash_note("ridod-crash 1\nat x\nmessage m\n\n"));
  EXPECT_FALSE(parse_crash_note("ridod-crash 2\nat 5\nmessage m\n\n"));
  // The accepted form is a first line, a time, a message and an empty line. What follows the empty
  // line is the log tail.
  const auto note = parse_crash_note("ridod-crash 1\nat 5\nmessage m\n\ntail");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->at, 5);
  EXPECT_EQ(note->message, "m");
  EXPECT_EQ(note->log_tail, "tail");
}

}  // namespace
}  // namespace ridod::reports
