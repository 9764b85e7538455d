// A temporary home with both data folders, the HTTPS stand-in serving
// packages, and the adapter commands' bodies called by their commands'
// names on services whose process list and events the test controls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "commands/game_adapters/localization_commands.hpp"
#include "commands/ledger/ledger_store.hpp"
#include "core/async/runtime.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "core/json/writer.hpp"
#include "core/zip/writer.hpp"
#include "shell/core/dispatcher.hpp"
#include "support/temp_dir.hpp"
#include "support_https/https_server.hpp"

namespace ridod::game_adapters::test {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files) {
  auto writer = zip::ZipWriter::in_memory();
  for (const auto& [name, content] : files) {
    zip::ZipEntryOptions options;
    options.modified = zip::DosDateTime{0x5a21, 0x6000};
    const auto* data = reinterpret_cast<const std::byte*>(content.data());
    EXPECT_TRUE(writer.add(name, std::span<const std::byte>(data, content.size()), options));
  }
  EXPECT_TRUE(writer.finish());
  const auto& bytes = writer.bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class AdapterFixture : public ::testing::Test {
protected:
  AdapterFixture() {
    auto services = std::make_shared<AdapterServices>();
    services->runtime = &runtime_;
    services->pack_cache_folder = home_ / "packs";
    services->emit = [this](std::string_view event, json::Value payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), std::move(payload));
    };
    services->processes = [this]() -> ProcessSnapshot {
      std::lock_guard lock(mutex_);
      if (!processes_readable_) return fail(IoError::from_os(5, "Access is denied."));
      return processes_;
    };
    services_ = services;
  }

  // The body of the command `call` names, answered through its resolver.
  void answer(shell::CommandCall call) {
    using Body = void (*)(shell::CommandCall, const AdapterServicesRef&);
    static const std::map<std::string, Body, std::less<>> bodies{
        {"lostark_validate_game_path", &answer_lost_ark_validate_game_path},
        {"lostark_execute_localization", &answer_lost_ark_execute_localization},
        {"lostark_reset_localization", &answer_lost_ark_reset_localization},
        {"tl_validate_game_path", &answer_tl_validate_game_path},
        {"tl_execute_localization", &answer_tl_execute_localization},
        {"tl_reset_localization", &answer_tl_reset_localization},
        {"aion2_validate_game_path", &answer_aion2_validate_game_path},
        {"aion2_execute_localization", &answer_aion2_execute_localization},
        {"aion2_reset_localization", &answer_aion2_reset_localization},
    };
    if (call.name == "localization_notice_rejected") return call.resolver.answer(answer_localization_notice_rejected(call));
    const auto body = bodies.find(call.name);
    if (body == bodies.end()) {
      ADD_FAILURE() << "no body for " << call.name;
      return;
    }
    body->second(std::move(call), services_);
  }

  std::pair<bool, json::Value> call(std::string name, json::Object payload) {
    std::promise<std::pair<bool, json::Value>> promise;
    auto answered = promise.get_future();
    answer(shell::CommandCall{std::move(name), json::Value(std::move(payload)),
                              shell::CallerInfo{"main", "ridod://localhost"},
                              shell::Resolver([&](bool ok, json::Value v) { promise.set_value({ok, std::move(v)}); })});
    if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {false, json::Value()};
    }
    return answered.get();
  }

  // Serves `content` at https://dl.example.test<path>.
  std::string serve(const std::string& path, std::string content) {
    auto shared = std::make_shared<const std::string>(std::move(content));
    server_.handle(path, [shared](const testing::ServedRequest& r) {
      testing::Reply reply{200, {}, r.method == "HEAD" ? std::string() : *shared};
      if (r.method == "HEAD") {
        reply.content_length = false;
        reply.headers.emplace_back("Content-Length", std::to_string(shared->size()));
      }
      return reply;
    });
    return "https://dl.example.test" + path;
  }

  void run_game(const std::string& name, const stdfs::path& image) {
    std::lock_guard lock(mutex_);
    processes_.push_back(platform::RunningProcess{4242, name, image, std::nullopt, std::nullopt});
  }
  void make_process_list_unreadable() {
    std::lock_guard lock(mutex_);
    processes_readable_ = false;
  }
  std::vector<std::string> stages(std::string_view event) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_) {
      if (name != event || !payload.is_object()) continue;
      if (const auto* stage = payload.as_object().find("stage")) out.push_back(stage->as_string());
    }
    return out;
  }
  stdfs::path ledger_path() const { return home_ / "roaming" / "com.ridod.tidewell" / "install_ledger.json"; }
  ledger::Ledger saved_ledger() const {
    auto loaded = ledger::load_ledger_file(ledger_path());
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : ledger::Ledger{};
  }
  // The files left in the private package folder.
  std::vector<std::string> package_folder_files() const {
    std::vector<std::string> names;
    const auto folder = home_ / "local" / "com.ridod.tidewell" / "tmp";
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    return names;
  }
  std::size_t package_gets() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method == "GET";
    return n;
  }

  testing::TempDir home_;
  testing::ScopedEnv data_{"XDG_DATA_HOME", (home_ / "local").c_str()};
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", (home_ / "roaming").c_str()};
  testing::TestHttpsServer server_;
  http::ScopedNetworkOverrides overrides_{server_.overrides()};
  async::Runtime runtime_{async::Runtime::Options{2, 4}};
  std::shared_ptr<const AdapterServices> services_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, json::Value>> events_;
  std::vector<platform::RunningProcess> processes_;
  bool processes_readable_ = true;
};

}  // namespace ridod::game_adapters::test
