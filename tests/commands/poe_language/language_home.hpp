// A temporary home for the language commands: a fixture client, a real
// install ledger, the local data folder, services whose game-library and
// process answers the test sets, the events the commands send, and the
// commands' bodies called by their commands' names.
#pragma once

#include <new>

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "commands/poe_language/language_commands.hpp"
#include "commands/poe_language/language_services.hpp"
#include "commands/poe_localization/localization_fixture.hpp"
#include "core/async/runtime.hpp"
#include "core/json/json.hpp"
#include "platform/system.hpp"
#include "shell/core/dispatcher.hpp"

namespace ridod::poe_language::test {

namespace stdfs = std::filesystem;
namespace fixture = testing::poe;
using poe_localization::test::LocalizationHome;

// `text()` gives a string answer without its quotes, so error texts can be compared directly. Any
// other value comes back as JSON text.
struct Answer {
  bool ok = false;
  json::Value value;
  std::string text() const { return value.is_string() ? value.as_string() : json::to_text(value); }
};

// A member of a JSON object, or null.
inline const json::Value* member(const json::Value& value, std::string_view key) {
  // The pointer leads into `value` and is good only as long as that value lives and is not
  // changed. A value that is not an object gives null as well, so lookups need no type check
  // first.
  return value.is_object() ? value.as_object().find(key) : nullptr;
}

struct Event {
  std::string name;
  json::Value payload;
};

// The service callbacks capture `this` and may run on the runtime's threads while the test thread
// changes the answers. Both sides therefore go through `mutex_`, and the runtime has to be shut
// down before the fixture goes away.
class LanguageHome : public LocalizationHome {
protected:
  void SetUp() override {
    LocalizationHome::SetUp();
    stdfs::create_directories(local());
    // The services are filled in while they can still be changed, and kept as a pointer to const
    // afterwards. A test changes later answers through the setters below, which alter what the
    // callbacks read and not the services themselves.
    auto services = std::make_shared<LanguageServices>();
    services->local_folder = [this]() -> Result<stdfs::path, std::string> { return local(); };
    services->ledger_path = [this]() -> Result<stdfs::path, std::string> {
      stdfs::create_directories(ledger_path().parent_path());
      return ledger_path();
    };
    services->running_check = [this](Game, const stdfs::path&) -> LocResult<void> {
      std::lock_guard lock(mutex_);
      if (game_running_) return fail(std::string(game_running_text));
      return ok;
    };
    services->emit = [this](std::string_view name, json::Value payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), std::move(payload)});
    };
    services->poe2_lookups.steam_app_manifest = [this](const stdfs::path&) -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      return steam_manifest_;
    };
    // An empty list keeps installs on the machine running the tests out of the results.
    services->poe2_lookups.install_candidates = [] { return std::vector<poe_localization::Poe2InstallCandidate>{}; };
    services->available_memory = [this]() -> Result<std::uint64_t, std::string> {
      std::lock_guard lock(mutex_);
      // The refusal is checked first and wins over any memory figure that was set. The lock is
      // released as the exception leaves the callback.
      if (refuse_allocation_) throw std::bad_alloc();
      if (!memory_) return fail(std::string(memory_unreadable_detail));
      return *memory_;
    };
    services->now_seconds = [this] {
      std::lock_guard lock(mutex_);
      if (frozen_now_) return *frozen_now_;
      return wall_seconds();
    };
    services->random = platform::fill_random;
    services->registry = &registry_;
    // Comes after all the defaults, so a test can replace any of them, and before the services are
    // stored and become read-only.
    configure(*services);
    services_ = services;
  }

  // The body of the command `call` names, answered through its resolver.
  void answer(shell::CommandCall call) {
    using Body = void (*)(shell::CommandCall, async::Runtime&, const LanguageServicesRef&);
    // Built once and shared by all calls. A command missing from this table cannot be called by
    // its name here, so a new command needs an entry of its own.
    static const std::map<std::string, Body, std::less<>> bodies{
        {"poe_get_localization_status", &answer_poe_get_localization_status},
        {"poe_prepare_language_patch", &answer_poe_prepare_language_patch},
        {"poe_apply_language_patch", &answer_poe_apply_language_patch},
        {"poe_rollback_language_patch", &answer_poe_rollback_language_patch},
        {"poe_reset_localization", &answer_poe_reset_localization},
        {"poe_download_language_package", &answer_poe_download_language_package},
        {"poe_cancel_language_download", &answer_poe_cancel_language_download},
        {"poe2_get_localization_status", &answer_poe2_get_localization_status},
        {"poe2_prepare_language_patch", &answer_poe2_prepare_language_patch},
        {"poe2_apply_language_patch", &answer_poe2_apply_language_patch},
        {"poe2_reset_localization", &answer_poe2_reset_localization},
        {"poe2_download_language_package", &answer_poe2_download_language_package},
        {"poe2_cancel_language_download", &answer_poe2_cancel_language_download},
    };
    const auto body = bodies.find(call.name);
    if (body == bodies.end()) {
      ADD_FAILURE() << "no body for " << call.name;
      return;
    }
    body->second(std::move(call), runtime_, services_);
  }

  // Stops the runtime while the members its tasks use still exist.
  void TearDown() override { runtime_.shutdown(); }
  // Further services of a test, set before the commands are registered.
  virtual void configure(LanguageServices&) {}

  stdfs::path local() const { return home_ / "local"; }
  stdfs::path packages(std::string_view game_folder = "poe-localization") const {
    return local() / std::string(game_folder) / "packages";
  }
  std::string install() const { return client().string(); }

  Answer call(std::string name, json::Value payload) {
    // The promise is shared with the resolver's callback, so an answer that arrives after the wait
    // below has given up still has a valid promise to fill.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Resolver resolver([promise](bool ok, json::Value v) { promise->set_value(Answer{ok, std::move(v)}); });
    answer(shell::CommandCall{std::move(name), std::move(payload), shell::CallerInfo{"main", "ridod://localhost"},
                              resolver});
    // The limit turns a command that never answers into a test failure instead of a hanging run.
    // The caller then gets an empty `Answer`, whose `ok` is false.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }

  static json::Value args(std::string_view text) { return json::from_text<json::Value>(text).value(); }
  // `extra` is the inside of a JSON object without its braces: "\"a\":1" becomes {"a":1} before
  // the install path is added. An "installPath" given in `extra` is overwritten.
  json::Value install_args(std::string extra = "") const {
    json::Value value = args("{" + extra + "}");
    value.as_object().insert_or_assign("installPath", install());
    return value;
  }

  // Returns a copy, so a test can go through the events while commands are still adding more.
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void set_game_running(bool running) {
    std::lock_guard lock(mutex_);
    game_running_ = running;
  }
  void set_steam_manifest(std::optional<std::string> manifest) {
    std::lock_guard lock(mutex_);
    steam_manifest_ = std::move(manifest);
  }
  // An empty value makes the memory check report that the memory cannot be read, which is a
  // different failure from a small amount.
  void set_memory(std::optional<std::uint64_t> memory) {
    std::lock_guard lock(mutex_);
    memory_ = memory;
  }
  // The memory check's working allocation is refused.
  void refuse_allocation() {
    std::lock_guard lock(mutex_);
    refuse_allocation_ = true;
  }
  // Holds the services' clock at this second, so that facts verified twice
  // carry one time however long the calls between took.
  void freeze_clock() {
    std::lock_guard lock(mutex_);
    frozen_now_ = wall_seconds();
  }
  // Takes no lock, because the clock callback and `freeze_clock` both call it while holding
  // `mutex_`, which cannot be locked twice by one thread.
  static std::uint64_t wall_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(platform::wall_now().time_since_epoch()).count());
  }

  // The services hold a plain pointer to this registry. It is declared before `runtime_` so that
  // it outlives the runtime and its tasks.
  poe_localization::LocalizationRegistry registry_;
  std::shared_ptr<const LanguageServices> services_;
  async::Runtime runtime_{async::Runtime::Options{2, 2}};

private:
  // Guards all the members below it. Take it in each new setter or callback that touches them.
  std::mutex mutex_;
  std::optional<std::uint64_t> frozen_now_;
  std::vector<Event> events_;
  bool game_running_ = false;
  std::optional<std::string> steam_manifest_;
  // 8 shifted left by 30 is 8,589,934,592, the figure a test gets unless it sets another.
  std::optional<std::uint64_t> memory_ = std::uint64_t{8} << 30;
  bool refuse_allocation_ = false;
};

}  // namespace ridod::poe_language::test
