// The program context's reach into the shell and the runtime, seen through
// what really happens: an event emitted by one program instance is recorded
// by that instance's shell only, and dropped once its shell is gone; work
// handed to the blocking runner runs on a thread of the runtime's blocking
// pool, never on one of its io threads.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "core/async/runtime.hpp"
#include "core/json/value.hpp"
#include "program/context/context.hpp"
#include "program/support/program_fixture.hpp"
#include "shell/core/dispatcher.hpp"
#include "shell/core/program_host.hpp"

namespace ridod::program {
namespace {

using namespace std::chrono_literals;

// A second program instance over the fixture's runtime, on a shell of its
// own, made the way `Program::open` makes its context.
struct OtherInstance {
  explicit OtherInstance(testing::ProgramFixture& fx)
      : dispatcher([&runtime = fx.runtime()](std::function<void()> work) {
          asio::post(runtime.executor(), std::move(work));
        }),
        cell(std::make_shared<shell::ShellHostCell>(&shell)),
        context(cell, shell, fx.runtime(), dispatcher, resolve_data_folders()) {}
  ~OtherInstance() { cell->clear(); }
  testing::TestShellHost shell;
  shell::Dispatcher dispatcher;
  std::shared_ptr<shell::ShellHostCell> cell;
  ProgramContext context;
};

TEST(ProgramContext, AnEventReachesOnlyTheWindowsOfItsOwnInstanceAndNoneOnceItsShellIsGone) {
  testing::ProgramFixture fx;
  OtherInstance other(fx);

  fx.context().emit("mine", json::Value(1u), std::string_view("main"));
  other.context.emitter(std::string("main"))("theirs", json::Value(2u));
  EXPECT_EQ(fx.shell().events(), std::vector<std::string>{"main:mine 1"});
  EXPECT_EQ(other.shell.events(), std::vector<std::string>{"main:theirs 2"});

  // A sink a service keeps outlives the shell it was made on: once that
  // shell is gone it reaches no window, and never another instance's.
  const auto kept = other.context.emitter();
  other.cell->clear();
  kept("after", json::Value(3u));
  other.context.emit("after", json::Value(4u));
  EXPECT_EQ(other.shell.events(), std::vector<std::string>{"main:theirs 2"});
  EXPECT_EQ(fx.shell().events(), std::vector<std::string>{"main:mine 1"});
}

// The scripts a page channel runs tell it whether a shell took them: once
// the shell is gone the channel counts as closed and a watch pushing into
// it ends, instead of pushing into nothing for as long as it runs.
TEST(ProgramContext, ViewScriptsAnswerWhetherTheShellTookThem) {
  testing::ProgramFixture fx;
  OtherInstance other(fx);
  const auto run = other.context.view_scripts();
  EXPECT_TRUE(run("main", "1;"));
  other.cell->clear();
  EXPECT_FALSE(run("main", "2;"));
}

struct Ran {
  std::thread::id thread;
  bool on_io_thread = true;
};

TEST(ProgramContext, BlockingWorkRunsOnTheBlockingPoolNotAnIoThread) {
  testing::ProgramFixture fx;
  ASSERT_GT(fx.runtime().blocking_thread_count(), 0u);
  const auto& ctx = fx.context();
  using Post = std::function<void(std::function<void()>)>;
  const struct {
    const char* name;
    Post post;
  } ways[] = {
      {"post_blocking", [&ctx](std::function<void()> work) { ctx.post_blocking(std::move(work)); }},
      {"blocking_runner", ctx.blocking_runner()},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // Posted from an io thread, as a command's body does.
    std::promise<Ran> ran;
    auto done = ran.get_future();
    asio::post(fx.runtime().executor(), [&] {
      way.post([&] { ran.set_value({std::this_thread::get_id(), fx.runtime().in_io_thread()}); });
    });
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    const auto where = done.get();
    EXPECT_FALSE(where.on_io_thread);
    EXPECT_NE(where.thread, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace ridod::program
