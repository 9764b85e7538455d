// The GTA6 saves page of the one installation a save scenario of the
// upgrade corpus holds, opened and called as the program does, for the
// upgrade tests of the save records that open at the page's first read.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "blocks/saves/local/local_saves.hpp"
#include "blocks/saves/local_saves_fixture.hpp"
#include "core/json/json.hpp"

namespace ridod::program::upgrade_home {

// The saves page of the GTA6 installation "inst1", over the local data
// folder `local`, its save root found by `root` (by default the one of the
// runtime folder `runtime`), opened as the program opens it; `call` sends
// one request of the page by name and gives its answer (null when it
// failed, which fails the test).
class SavesPage {
public:
  using RootLookup = std::function<Result<blocks::saves_local::SaveRoot, payload::TaskError>()>;

  SavesPage(const std::filesystem::path& local, RootLookup root) : service_(open(local, std::move(root))) {}
  SavesPage(const std::filesystem::path& local, const std::filesystem::path& runtime)
      : SavesPage(local, [local, runtime] { return blocks::saves_local::gta6_save_root(local, "inst1", runtime); }) {}

  bool opened() const { return service_ != nullptr; }

  json::Value call(std::string_view name) const {
    if (!service_) return json::Value();
    const blocks::saves_local::SavePageCall page{blocks::CallerView{"main", std::string(blocks::app_origin)}, 1,
                                                 std::string(64, 'a'), "inst1"};
    auto request = json::from_text<json::Value>(R"({"name":")" + std::string(name) + R"(","args":{"installId":"inst1"}})");
    EXPECT_TRUE(request);
    if (!request) return json::Value();
    auto answer = blocks::saves_local::handle_local_save_call(service_, page, *request);
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : payload::task_error_word(answer.error()));
    return answer ? std::move(*answer) : json::Value();
  }

  // The status of the one row of a cut job, final.
  std::string job_status() const {
    const auto state = call("save.state");
    const auto* tasks = state.is_object() ? state.as_object().find("tasks") : nullptr;
    EXPECT_TRUE(tasks && tasks->is_array() && tasks->as_array().size() == 1u) << json::to_text(state);
    if (!tasks || !tasks->is_array() || tasks->as_array().empty()) return std::string();
    return tasks->as_array()[0].as_object().find("status")->as_string();
  }

private:
  static std::shared_ptr<blocks::saves_local::LocalSaveService> open(const std::filesystem::path& local, RootLookup root) {
    auto service = blocks::saves_local::open_page_save_service(local, "gta6", std::make_shared<blocks::PagePermit>());
    EXPECT_TRUE(service) << "the saves page's service";
    if (!service) return nullptr;
    service->neighbours.resolve_root = [root = std::move(root)](const payload::Scope&) { return root(); };
    return service;
  }

  std::shared_ptr<blocks::saves_local::LocalSaveService> service_;
};

}  // namespace ridod::program::upgrade_home
