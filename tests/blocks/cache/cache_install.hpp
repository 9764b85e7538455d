// A cache block host over a temporary home, as the cache block's tests and
// the recordings of its answers use it.
//
// The host's neighbours are the ones the program hands it in form (the
// page's install found, the managed slot's runtime folder, the running
// checks), filled from real folders below one temporary directory; the
// admission admits the page as the program's gate would. Tests change
// `in_use` or `during_body` to meet the host's busy and changed roads.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "blocks/cache/cache_host.hpp"
#include "core/json/json.hpp"
#include "support/temp_dir.hpp"

namespace ridod::blocks::cache_testing {

namespace stdfs = std::filesystem;
using ridod::testing::TempDir;

inline json::Value call_of(std::string_view text) {
  auto value = json::from_text<json::Value>(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

struct Install {
  TempDir temp;
  stdfs::path runtime = temp / "slot";
  stdfs::path game = temp / "game";
  std::shared_ptr<PagePermit> permit = std::make_shared<PagePermit>();
  std::atomic<int> admissions{0};
  std::atomic<bool> in_use{false};
  std::function<void()> during_body;
  CacheBlockHost host;

  Install() {
    stdfs::create_directories(runtime);
    stdfs::create_directories(game);
    auto store = open_cache_cleanup_store(temp / "data");
    EXPECT_TRUE(store);
    host.store = store ? *store : nullptr;
    host.named_locks = std::make_shared<async::NamedLockTable>();
    host.neighbours.find_page_install = [this](const Scope& page) -> Result<PageInstall, TaskError> {
      if (during_body) during_body();
      return PageInstall{page.install.value_or(""), game, {}};
    };
    host.neighbours.find_managed_slot = [this](std::string_view) -> Result<ManagedSlotLookup, TaskError> {
      return ManagedSlotLookup{true, true, runtime};
    };
    host.neighbours.is_game_runtime_running = [this](const stdfs::path&) -> Result<bool, TaskError> {
      return in_use.load();
    };
    host.neighbours.check_game_not_running = [](std::string_view, const stdfs::path&) -> Result<void, TaskError> {
      return ok;
    };
    host.neighbours.list_running_processes_by_name =
        [](const std::vector<std::string>&) -> Result<std::vector<std::uint32_t>, TaskError> {
      return std::vector<std::uint32_t>{};
    };
    host.admit = [this](const CachePageCall& page) -> Result<CacheAdmission, TaskError> {
      ++admissions;
      Binding binding;
      binding.scope = Scope{1, "gta6", page.install_id, std::nullopt};
      binding.generation = page.generation;
      return CacheAdmission{BlockCaller{binding, AdmissionCheck(permit), PermissionGroup::cache}, nullptr};
    };
  }

  Result<json::Value, TaskError> call(std::string_view text, std::string page_install = "inst-1") {
    return dispatch_cache_block_call(host, CachePageCall{{"main", "ridod://localhost"}, 3, "", std::move(page_install)},
                                     call_of(text));
  }
};

}  // namespace ridod::blocks::cache_testing
