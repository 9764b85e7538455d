// The stand-in's services, a temporary data folder and a runtime for the
// catalogue tests, with hooks the tests steer (tools, runtime profiles,
// the monotonic clock) and the failure reports filed on the way.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "commands/mods_catalog/catalog_images.hpp"
#include "commands/mods_catalog/catalog_load.hpp"
#include "core/async/runtime.hpp"
#include "core/async/spawn.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/json.hpp"
#include "support/log_capture.hpp"
#include "support/maker_services/maker_services.hpp"
#include "support/temp_dir.hpp"

namespace ridod::mods_catalog::testing {

namespace maker = ridod::testing::maker;
namespace ss = signed_sources;
using namespace std::chrono_literals;

inline maker::MakerServices::Options stand_in_options(maker::ModsCatalogueLayouts layouts) {
  maker::MakerServices::Options o;
  o.slow_delay = 3000ms;
  o.mods_catalogue = layouts;
  return o;
}

// Members are built in declaration order and destroyed in reverse, and the class relies on it:
// services_ comes first because the initialisers of network_ and keys_ read its overrides and its
// public key. Moved above services_, either would read an object that is not yet built.
class CatalogFixture : public ::testing::Test {
protected:
  explicit CatalogFixture(maker::ModsCatalogueLayouts layouts = maker::ModsCatalogueLayouts::both)
      : services_(stand_in_options(layouts)) {
    log_ = &ridod::testing::fresh_log();
    // The sink outlives this object unless it is replaced, and it captures this, so the previous
    // one is kept and the destructor puts it back before the members it writes to are destroyed.
    // Appending here and copying in reports() both take mutex_.
    previous_sink_ = ss::set_manifest_report_sink([this](const ss::ManifestReport& report) {
      std::lock_guard lock(mutex_);
      reports_.push_back(report.source + " " + report.name);
    });
    hooks_.data_folder = [this]() -> Result<std::filesystem::path, std::string> { return dir_.path(); };
    // The lambdas read tools_ and profiles_ at the time of the call, so a tool or runtime added
    // after construction counts from the next call on.
    hooks_.tool_entries = [this] { return tools_; };
    hooks_.runtime_profiles = [this]() -> Result<std::vector<content_rules::RuntimeProfile>, std::string> {
      return profiles_;
    };
    // This is a copy: a test that replaces a hook in load_.sources leaves hooks_ and
    // images_.sources as they were.
    load_.sources = hooks_;
    load_.now = [this] { return now_; };
    load_.retry.pause = 0ms;
    images_.sources = hooks_;
  }
  ~CatalogFixture() override { ss::set_manifest_report_sink(previous_sink_); }

  // The answer is nested: the outer level says whether the task ran, the inner one whether the
  // load was accepted. Either failure marks the test as failed and returns a null value, with
  // last_text_ left from the load before; tests that expect a refusal therefore call
  // load_mods_catalog_view themselves.
  json::Value load(Trigger trigger, const std::string& game = "pbz") {
    auto view = async::block_on(runtime_, load_mods_catalog_view(states_, load_, game, trigger));
    if (!view || !*view) {
      ADD_FAILURE() << "the load was refused: " << (view ? (*view).error() : "task failed");
      return json::Value();
    }
    last_text_ = **view;
    auto value = json::from_text<json::Value>(**view);
    return value ? std::move(*value) : json::Value();
  }

  std::vector<std::string> mod_ids(const json::Value& view) {
    std::vector<std::string> ids;
    const json::Value* catalog = view.as_object().find("catalog");
    if (catalog == nullptr || !catalog->is_object()) return ids;
    for (const auto& mod : catalog->as_object().find("mods")->as_array()) {
      ids.push_back(mod.as_object().find("id")->as_string());
    }
    return ids;
  }

  std::vector<std::string> texts(const json::Value& view, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& v : view.as_object().find(key)->as_array()) out.push_back(v.as_string());
    return out;
  }

  // Counts paths that contain "/catalog" and end in ".json"; a request with another ending adds
  // nothing.
  std::size_t catalogue_requests() {
    std::size_t n = 0;
    for (const auto& r : services_.requests()) {
      if (r.path.find("/catalog") != std::string::npos && r.path.ends_with(".json")) ++n;
    }
    return n;
  }

  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  std::string log_tail() { return log_->tail(); }

  void know_stand_in_tool() {
    content_rules::ToolEntry tool;
    tool.id = "harbor-helper";
    tools_.push_back(tool);
  }
  void know_runtime() {
    content_rules::RuntimeProfile profile;
    profile.id = maker::mods_catalogue_runtime_id;
    profile.game = "pbz";
    profile.version = maker::mods_catalogue_runtime_version;
    profiles_.push_back(profile);
  }

  maker::MakerServices services_;
  http::ScopedNetworkOverrides network_{services_.overrides()};
  ss::ScopedSignedSourceKeys keys_{
      ss::SignedSourceKeyTexts{services_.maker_key().public_key_base64(), services_.maker_key().public_key_base64()}};
  ridod::testing::TempDir dir_;
  async::Runtime runtime_{async::Runtime::Options{2, 4}};
  log::LogSink* log_ = nullptr;
  CatalogSourceHooks hooks_;
  CatalogLoadServices load_;
  ImageServices images_;
  CatalogStates states_;
  // Moves only when a test assigns it, so an age limit can be met to the nanosecond without
  // waiting.
  MonotonicInstant now_{std::chrono::hours(1000)};
  std::vector<content_rules::ToolEntry> tools_;
  std::vector<content_rules::RuntimeProfile> profiles_;
  std::string last_text_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
  ss::ManifestReportSink previous_sink_;
};

}  // namespace ridod::mods_catalog::testing
