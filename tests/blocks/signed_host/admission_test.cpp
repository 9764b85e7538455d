// Admission of signed-block-host calls: each rule refuses in its place in
// the fixed order, and a call that meets them all is admitted. Mounts are
// real: a signed release verified from its folder under an accepted block
// list, or the preview build's synthetic permit read from its file.
#include <gtest/gtest.h>

#include "blocks/signed_host/admission.hpp"

#include <functional>

#include "blocks/cache/cache_host.hpp"
#include "blocks/configuration/config_service.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"
#include "blocks/signed_host/signed_host_fixture.hpp"
#include "support_blocks/block_fixture.hpp"

namespace ridod::blocks {
namespace {

using namespace std::chrono_literals;
using testing::TestSigningKey;
using Clock = std::chrono::system_clock;
namespace bm = block_manifest;

TEST(BlockHostAdmission, EachRuleRefusesInItsPlaceAndAllTogetherAdmit) {
  SignedWorld w;
  w.app.sessions->set({true, 42, 7});

  ASSERT_TRUE(w.call(PermissionGroup::download, std::nullopt).has_value());
  const auto admitted = w.call(PermissionGroup::save_read, "install-1");
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->call.game_key, "gta6");
  EXPECT_EQ(admitted->permit.seq, 1u);

  // The caller comes first: whatever else is wrong, not_permitted.
  EXPECT_EQ(w.call(PermissionGroup::download, "x", 4, CallerView{"other", std::string(app_origin)}).error(),
            TaskError::not_permitted);
  EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt, 5, CallerView{"main", "https://evil.example"}).error(),
            TaskError::not_permitted);
  EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt, 5, CallerView{"main", std::nullopt}).error(),
            TaskError::not_permitted);
  // Then the shape of the call.
  EXPECT_EQ(w.call(PermissionGroup::save_read, std::nullopt, 4).error(), TaskError::invalid_params);
  EXPECT_EQ(w.call(PermissionGroup::download, "install-1", 4).error(), TaskError::invalid_params);
  // Wrong generation, then wrong digest.
  EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt, 4).error(), TaskError::unavailable);
  EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt, 5, testing::main_caller, std::string(64, 'f')).error(),
            TaskError::unavailable);
  // An empty digest names no page: refused like another one, and so is a
  // digest cut short or padded.
  const std::string digest = w.files.release.page.sha256;
  for (const std::string& other : {std::string(), digest.substr(0, 63), digest + "0", " " + digest}) {
    for (const auto& [group, install] : {std::pair{PermissionGroup::download, std::optional<std::string>()},
                                          std::pair{PermissionGroup::save_read, std::optional<std::string>("install-1")}}) {
      const auto answer = w.call(group, install, 5, testing::main_caller, other);
      ASSERT_FALSE(answer.has_value()) << "admitted \"" << other << '"';
      EXPECT_EQ(answer.error(), TaskError::unavailable) << '"' << other << '"';
    }
  }
  // A group whose word the permit lacks.
  EXPECT_EQ(w.call(PermissionGroup::save, "install-1").error(), TaskError::not_permitted);
  // Not signed in: a download needs an account, a local-save read does not.
  w.app.sessions->set({});
  EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt).error(), TaskError::not_logged_in);
  EXPECT_TRUE(w.call(PermissionGroup::save_read, "install-1").has_value());
}

TEST(BlockHostAdmission, MissingGrantIsNotPermitted) {
  SignedWorld w({"ui", "download"});
  w.app.sessions->set({true, 42, 7});
  EXPECT_EQ(w.call(PermissionGroup::save_read, "install-1").error(), TaskError::not_permitted);
  EXPECT_EQ(w.call(PermissionGroup::download_read, std::nullopt).error(), TaskError::not_permitted);
}

TEST(BlockHostAdmission, ExpiredOrChangedPermitIsUnavailable) {
  SignedWorld w;
  w.app.sessions->set({true, 42, 7});
  // The list in force has passed its expiry by the corrected clock.
  {
    platform::ManualClock late(Clock::now() + 25h);
    platform::ScopedClock scoped(late);
    EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt).error(), TaskError::unavailable);
  }
  EXPECT_TRUE(w.call(PermissionGroup::download, std::nullopt).has_value());
  // A new list gives the game other permission groups: the mounted page's
  // release no longer matches and its calls are refused.
  auto changed = w.list;
  changed.seq = 2;
  auto release = w.files.release;
  release.permission_groups = {"ui"};
  changed.blocks[0].primary = release;
  w.accept(changed);
  EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt).error(), TaskError::unavailable);
}

TEST(BlockHostAdmission, NoPageMountedAndPoisonedLock) {
  SignedWorld w;
  w.app.sessions->set({true, 42, 7});
  w.app.preview->mount.lock_ignoring_poison()->reset();
  EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt).error(), TaskError::unavailable);
  try {
    auto guard = w.app.preview->mount.lock();
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(w.call(PermissionGroup::download, std::nullopt).error(), TaskError::failed);
}

TEST(BlockHostAdmission, ConfigurationNeedsAnInstallIdFirst) {
  SignedWorld w;
  EXPECT_EQ(admit_configuration_call(w.app, CallerView{"x", std::nullopt}, 5, "", std::nullopt,
                                     PermissionGroup::config, testing::block_now())
                .error(),
            TaskError::invalid_params);
  EXPECT_EQ(admit_configuration_call(w.app, testing::main_caller, 5, "", std::string(129, 'a'), PermissionGroup::config, testing::block_now())
                .error(),
            TaskError::invalid_params);
  // Without a configuration host the gate has nothing to hand the call to.
  EXPECT_EQ(admit_configuration_call(w.app, testing::main_caller, 5, w.files.release.page.sha256, "install-1",
                                     PermissionGroup::config, testing::block_now())
                .error(),
            TaskError::unavailable);
}

TEST(BlockHostAdmission, OnlyThePageDeclaringTheHostVersionItselfIsAdmitted) {
  for (const auto& [declared, admitted] : std::vector<std::pair<std::string, bool>>{
           {"1.2.0", true}, {"1.2.0+x", false}, {"1.2.0+build.7", false}, {"1.0.0", false}}) {
    SCOPED_TRACE(declared);
    SignedWorld w({"ui", "download", "saveread"}, declared);
    w.app.sessions->set({true, 42, 7});
    auto answer = w.call(PermissionGroup::download, std::nullopt);
    EXPECT_EQ(answer.has_value(), admitted);
    if (!admitted) {
      EXPECT_EQ(answer.error(), TaskError::unavailable);
    }
  }
}

TEST(BlockHostAdmission, ConfigurationCallsNeedAGtaPackageDeclaringAConfigurationBuild) {
  struct Case {
    std::string name;
    std::function<void(SignedWorld&)> arrange;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"no package mounted for gta6", [](SignedWorld&) {}, false},
      {"a package without a configuration build", [](SignedWorld& w) { mount_gta6_package(w, false); }, false},
      {"a package of another game under the key", [](SignedWorld& w) { mount_gta6_package(w, true, "pbz"); }, false},
      {"a package declaring a configuration build", [](SignedWorld& w) { mount_gta6_package(w, true); }, true},
      {"no configuration host",
       [](SignedWorld& w) {
         mount_gta6_package(w, true);
         w.app.hosts.configuration = false;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedWorld w({"ui", "configread", "config"});
    w.app.sessions->set({true, 42, 7});
    w.app.hosts.configuration = true;
    c.arrange(w);
    for (const auto group : {PermissionGroup::config_read, PermissionGroup::config}) {
      auto answer = admit_configuration_call(w.app, testing::main_caller, 5, w.files.release.page.sha256, "install-1",
                                             group, testing::block_now());
      EXPECT_EQ(answer.has_value(), c.admitted);
      if (!c.admitted) {
        EXPECT_EQ(answer.error(), TaskError::unavailable);
      }
    }
  }
}

// A logs call is admitted only while the logs host runs: with it gone
// (it failed to open) the gate answers unavailable before anything else.
TEST(BlockHostAdmission, LogsCallsNeedTheLogsHost) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running);
    SignedWorld w({"ui", "logsread"});
    w.app.sessions->set({true, 42, 7});
    w.app.hosts.logs = running;
    auto answer = admit_block_host_call(w.app, BlockHostKind::logs, testing::main_caller, 5,
                                        w.files.release.page.sha256, "install-1", PermissionGroup::logs_read,
                                        testing::block_now());
    EXPECT_EQ(answer.has_value(), running);
    if (!running) {
      EXPECT_EQ(answer.error(), TaskError::unavailable);
    }
  }
}

TEST(BlockHostAdmission, TheCacheReCheckRefusesOnceTheSignInChanged) {
  SignedWorld w({"ui", "cache"});
  w.app.hosts.cache = true;
  w.app.hosts.managed = true;
  const auto admit = admit_through_block_host_gate(unowned(w.app), [] { return testing::block_now(); });
  // Admitted signed out (the cache group needs no account)...
  auto admitted = admit(CachePageCall{testing::main_caller, 5, w.files.release.page.sha256, "install-1"});
  ASSERT_TRUE(admitted) << static_cast<int>(admitted.error());
  EXPECT_TRUE(admitted->still_admitted());
  // ...the same call does not pass again once somebody signed in.
  w.app.sessions->set({true, 42, 7});
  EXPECT_FALSE(admitted->still_admitted());
  // Once refused it stays refused, also after signing out again.
  w.app.sessions->set({});
  EXPECT_FALSE(admitted->still_admitted());
}

TEST(BlockHostAdmission, TheConfigurationReCheckRefusesUnderAnotherAccountOrLogin) {
  for (const auto& [name, later] : std::vector<std::pair<std::string, SignInIdentity>>{
           {"another account", {true, 43, 7}}, {"another login", {true, 42, 8}}, {"signed out", {}}}) {
    SCOPED_TRACE(name);
    SignedWorld w({"ui", "configread", "config"});
    w.app.sessions->set({true, 42, 7});
    w.app.hosts.configuration = true;
    mount_gta6_package(w, true);
    const auto admit = config::admit_configuration_through_gate(unowned(w.app), [] { return testing::block_now(); });
    auto admitted = admit(config::ConfigPageCall{testing::main_caller, 5, w.files.release.page.sha256, "install-1"},
                          PermissionGroup::config_read);
    ASSERT_TRUE(admitted) << static_cast<int>(admitted.error());
    EXPECT_TRUE(admitted->still_admitted());
    w.app.sessions->set(later);
    EXPECT_FALSE(admitted->still_admitted());
  }
}

TEST(BlockHostAdmission, SameAdmittedCallComparesPageAndSignIn) {
  AdmittedBlockHostCall first;
  first.call.game_key = "gta6";
  first.call.release_id = "r1";
  first.identity = {true, 42, 7};
  const auto with = [&](auto change) {
    AdmittedBlockHostCall again = first;
    change(again);
    return Result<AdmittedBlockHostCall, TaskError>(std::move(again));
  };
  EXPECT_TRUE(is_same_admitted_call(first, with([](auto&) {})));
  EXPECT_FALSE(is_same_admitted_call(first, with([](auto& a) { a.call.game_key = "pbz"; })));
  EXPECT_FALSE(is_same_admitted_call(first, with([](auto& a) { a.call.release_id = "r2"; })));
  EXPECT_FALSE(is_same_admitted_call(first, with([](auto& a) { a.identity = {}; })));
  EXPECT_FALSE(is_same_admitted_call(first, with([](auto& a) { a.identity.account_id = 43; })));
  EXPECT_FALSE(is_same_admitted_call(first, with([](auto& a) { a.identity.login = 8; })));
  EXPECT_FALSE(is_same_admitted_call(first, Result<AdmittedBlockHostCall, TaskError>(fail(TaskError::unavailable))));
}

}  // namespace
}  // namespace ridod::blocks
