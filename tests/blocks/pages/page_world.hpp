// A real world for page admission: an accepted block list naming a signed
// release of "gta6", the release served over the local HTTPS server, a
// block app with its preview state, and a runtime the command runs on.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blocks/pages/page_admission.hpp"
#include "core/async/runtime.hpp"
#include "core/http/network_settings.hpp"
#include "core/json/value.hpp"
#include "support/temp_dir.hpp"
#include "support_blocks/block_fixture.hpp"
#include "support_https/https_server.hpp"

namespace ridod::blocks::testing_pages {

using ridod::testing::TestSigningKey;

inline const CallerView main_page_caller{"main", std::string(app_origin)};

struct PageWorldOptions {
  std::vector<std::string> groups{"ui", "hardware", "download"};
  std::string min_api_version = "1.2.0";
  bool serve_release = true;
  // Names the server's certificate covers besides the default ones.
  std::vector<std::string> extra_server_names;
};

struct PagesWorld {
  explicit PagesWorld(PageWorldOptions options = {});
  ~PagesWorld();

  ridod::testing::TempDir dir;
  TestSigningKey list_key = TestSigningKey::generate();
  TestSigningKey release_key = TestSigningKey::generate();
  ridod::testing::ReleaseFiles files;
  async::Runtime runtime{async::Runtime::Options{2, 4}};
  ridod::testing::TestHttpsServer server;  // made with the options' names
  http::ScopedNetworkOverrides overrides{server.overrides()};
  std::shared_ptr<BlockApp> app;

  // A list of `seq` that assigns `release` to "gta6" (or disables it).
  std::string list_text(std::uint64_t seq, std::optional<block_manifest::Release> release, bool enabled = true) const;
  void use_list(const std::string& text);
  void serve(const std::string& path, const std::string& body, std::chrono::milliseconds stall = {});
  void serve_release(const ridod::testing::ReleaseFiles& release, std::chrono::milliseconds stall = {});

  // block_preview_permit from the main view; the reply as a value.
  json::Value permit(std::string game, std::uint32_t generation, std::string mode,
                     CallerView caller = main_page_caller);
  std::string permit_kind(std::string game, std::uint32_t generation, std::string mode,
                          CallerView caller = main_page_caller);
  PageAdmissionContext context();
  std::optional<BlockMount> mounted() const;
};

}  // namespace ridod::blocks::testing_pages
