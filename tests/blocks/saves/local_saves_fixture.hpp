// What the local saves host tests start from: a service on a fresh store
// that admits every page call as a page of one game for the install the
// call names while the test's permit is mounted, and the stand-in save
// tool as the service's tool.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "blocks/saves/local/local_saves.hpp"
#include "core/async/named_locks.hpp"
#include "core/json/json.hpp"
#include "platform/fs.hpp"

namespace ridod::blocks::saves_local {

inline std::string json_text(const json::Value& value) { return json::to_text(value); }

inline saves::SaveResult<saves::SaveToolHandle> open_stand_in_save_tool() {
  auto file = platform::File::open(RIDOD_SAVE_TOOL_STAND_IN_EXE, {});
  if (!file) return fail(saves::SaveError::of(saves::SaveErrorKind::unavailable, "tool"));
  return saves::SaveToolHandle{RIDOD_SAVE_TOOL_STAND_IN_EXE, std::move(*file)};
}

inline std::shared_ptr<LocalSaveService> open_page_save_service(const std::filesystem::path& local,
                                                                std::string game,
                                                                std::shared_ptr<PagePermit> permit) {
  std::filesystem::create_directories(local);
  auto store = open_save_store(local);
  EXPECT_TRUE(store);
  if (!store) return nullptr;
  auto service = open_local_save_service(local, *store, std::make_shared<async::NamedLockTable>());
  service->admit = [game = std::move(game), permit](const SavePageCall& page,
                                                    payload::PermissionGroup group) -> Result<SaveAdmission, payload::TaskError> {
    Binding binding;
    binding.scope.game = game;
    binding.scope.install = page.install_id;
    binding.generation = page.generation;
    return SaveAdmission{BlockCaller{binding, AdmissionCheck(permit), group}, [permit] { return permit->mounted(); }};
  };
  service->neighbours.open_tool = open_stand_in_save_tool;
  return service;
}

}  // namespace ridod::blocks::saves_local
