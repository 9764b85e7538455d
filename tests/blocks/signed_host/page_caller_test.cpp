// The admitted page caller: the binding of an admitted call, the refusals
// of the gate passed on unchanged, and the re-check that turns false once
// the page, its permit or the sign-in changed and never turns true again.
// The gate is the real one over a real signed page mounted under an
// accepted block list; the hosts' own admissions are asked the same way.
#include <gtest/gtest.h>

#include "blocks/signed_host/page_caller.hpp"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "blocks/cache/cache_host.hpp"
#include "blocks/configuration/config_service.hpp"
#include "blocks/download/download_host.hpp"
#include "blocks/saves/local/local_saves.hpp"
#include "blocks/signed_host/signed_host_fixture.hpp"

namespace ridod::blocks {
namespace {

// The gate builders take the clock as a callable, unlike SignedWorld::call, which hands over a
// single Instant.
const std::function<Instant()> clock_now = [] { return testing::block_now(); };

// Gives an empty string while no page is mounted. Comparing a binding with this value alone would
// therefore also pass for two empty ids, which is why the binding test first checks that the bound
// id is not empty.
std::string mounted_release_id(const SignedWorld& w) {
  const auto& mount = *w.app.preview->mount.lock_ignoring_poison();
  return mount ? mount->release_id : std::string();
}

// A world whose page holds every group these tests ask for, with the
// configuration, cache and local saves hosts present, signed in as 42/7.
struct CallerWorld : SignedWorld {
  // The base constructor has already signed, accepted and mounted the page with these groups when
  // the body runs. The "save" group is left out on purpose: the refusal table asks for it and
  // expects not_permitted. The local saves host is switched on by the base, so only the other
  // hosts are set here.
  CallerWorld() : SignedWorld({"ui", "download", "saveread", "cache", "configread", "config"}) {
    app.hosts.cache = true;
    app.hosts.managed = true;
    app.hosts.configuration = true;
    mount_gta6_package(*this, true);
    app.sessions->set({true, 42, 7});
  }
  // Describes the page exactly as SignedWorld mounted it: generation 5 and the digest of the
  // signed page file. A world mounted under another number no longer matches this call until it is
  // mounted at 5 again.
  PageCall page_call(PermissionGroup group, std::optional<std::string> install_id) const {
    return PageCall{testing::main_caller, 5, files.release.page.sha256, std::move(install_id), group};
  }
};

// Covers what the binding takes from each source: account and login from the sign-in, install from
// the call, generation and release id from the mounted page. The signed-out row is admitted as
// account 0 with login 0, because a local-save read needs no sign-in, while a download does.
TEST(PageCaller, AnAdmittedCallIsBoundToItsAccountGameInstallAndPage) {
  struct Case {
    std::string name;
    BlockHostKind kind;
    PermissionGroup group;
    std::optional<std::string> install;
    SignInIdentity identity;
    std::uint64_t account;
    std::uint64_t login;
  };
  const std::vector<Case> cases = {
      {"a local-save read signed in", BlockHostKind::local_saves, PermissionGroup::save_read, "install-1", {true, 42, 7},
       42, 7},
      {"a local-save read signed out", BlockHostKind::local_saves, PermissionGroup::save_read, "install-1", {}, 0, 0},
      {"a cache call", BlockHostKind::cache, PermissionGroup::cache, "install-2", {true, 42, 7}, 42, 7},
      {"a download names no install", BlockHostKind::download, PermissionGroup::download, std::nullopt, {true, 43, 9},
       43, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallerWorld w;
    // Set before the gate runs, since the binding records the identity found at admission. The
    // empty identity of the signed-out row replaces the 42/7 that the world starts with.
    w.app.sessions->set(c.identity);
    auto admitted = admit_page_caller(gate_block_host_call(unowned(w.app), c.kind, w.page_call(c.group, c.install),
                                                           clock_now));
    ASSERT_TRUE(admitted) << task_error_name(admitted.error());
    EXPECT_EQ(admitted->game_key, "gta6");
    const Binding& binding = admitted->caller.binding;
    EXPECT_EQ(binding.scope.account, c.account);
    EXPECT_EQ(binding.login, c.login);
    EXPECT_EQ(binding.scope.game, "gta6");
    // Compares optionals, so the download row demands that no install is bound at all, not merely
    // an empty one.
    EXPECT_EQ(binding.scope.install, c.install);
    EXPECT_EQ(binding.generation, 5u);
    EXPECT_FALSE(binding.release_id.empty());
    EXPECT_EQ(binding.release_id, mounted_release_id(w));
    EXPECT_EQ(admitted->caller.group, c.group);
    // Asked before and after still_admitted, so the answer is shown to hold both straight after
    // the admission and once a re-check has succeeded.
    EXPECT_TRUE(admitted->caller.admission(true));
    EXPECT_TRUE(admitted->still_admitted());
    EXPECT_TRUE(admitted->caller.admission(true));
  }
}

// Each row spoils one condition of an otherwise admissible call and names the error the gate gives
// for it; admit_page_caller must hand back that same error.
TEST(PageCaller, TheGatesRefusalIsTheAnswer) {
  struct Case {
    std::string name;
    std::function<PageGate(CallerWorld&)> gate;
    TaskError expected;
  };
  // Yields a function that builds the call only when the row runs, because the page digest comes
  // from that row's own world. The starting call is one the binding test shows to be admitted, so
  // the refusal comes from what `change` alters.
  const auto block_call = [](BlockHostKind kind, std::function<void(PageCall&)> change) {
    return [kind, change](CallerWorld& w) {
      auto call = w.page_call(kind == BlockHostKind::cache ? PermissionGroup::cache : PermissionGroup::save_read,
                              "install-1");
      change(call);
      return gate_block_host_call(unowned(w.app), kind, std::move(call), clock_now);
    };
  };
  const std::vector<Case> cases = {
      {"another generation", block_call(BlockHostKind::local_saves, [](PageCall& c) { c.generation = 4; }),
       TaskError::unavailable},
      {"another page digest",
       block_call(BlockHostKind::local_saves, [](PageCall& c) { c.page_sha256 = std::string(64, 'f'); }),
       TaskError::unavailable},
      {"another caller",
       block_call(BlockHostKind::local_saves, [](PageCall& c) { c.caller = CallerView{"other", std::nullopt}; }),
       TaskError::not_permitted},
      {"an install the group takes none of",
       block_call(BlockHostKind::local_saves, [](PageCall& c) { c.group = PermissionGroup::download; }),
       TaskError::invalid_params},
      {"a group the permit lacks",
       block_call(BlockHostKind::local_saves, [](PageCall& c) { c.group = PermissionGroup::save; }),
       TaskError::not_permitted},
      {"a host kind without its host",
       [](CallerWorld& w) {
         // Takes effect although the app is handed over as const, because unowned points at this
         // same app object rather than at a copy.
         w.app.hosts.local_saves = false;
         return gate_block_host_call(unowned(w.app), BlockHostKind::local_saves,
                                     w.page_call(PermissionGroup::save_read, "install-1"), clock_now);
       },
       TaskError::unavailable},
      {"the cache kind without the managed host",
       [](CallerWorld& w) {
         // The cache host itself stays on, so the refusal shows that the cache kind needs the
         // managed host as well.
         w.app.hosts.managed = false;
         return gate_block_host_call(unowned(w.app), BlockHostKind::cache,
                                     w.page_call(PermissionGroup::cache, "install-1"), clock_now);
       },
       TaskError::unavailable},
      {"the configuration gate on a package without a configuration build",
       [](CallerWorld& w) {
         // Replaces the package that the world's constructor stored under "gta6". A package is
         // still mounted, so the refusal is due to the missing configuration build and not to a
         // missing package.
         mount_gta6_package(w, false);
         return gate_configuration_call(unowned(w.app), w.page_call(PermissionGroup::config_read, "install-1"),
                                        clock_now);
       },
       TaskError::unavailable},
      {"the configuration gate without an install",
       [](CallerWorld& w) {
         // The package with its configuration build is still in place here, so the absent install
         // is what gets refused.
         return gate_configuration_call(unowned(w.app), w.page_call(PermissionGroup::config_read, std::nullopt),
                                        clock_now);
       },
       TaskError::invalid_params},
      {"a download signed out",
       [](CallerWorld& w) {
         // The call names no install, as the download group requires; otherwise invalid_params
         // could hide the sign-in refusal.
         w.app.sessions->set({});
         return gate_block_host_call(unowned(w.app), BlockHostKind::download,
                                     w.page_call(PermissionGroup::download, std::nullopt), clock_now);
       },
       TaskError::not_logged_in},
      {"no app", [](CallerWorld& w) { return gate_block_host_call(nullptr, BlockHostKind::local_saves,
                                                                  w.page_call(PermissionGroup::save_read, "i"),
                                                                  clock_now); },
       TaskError::unavailable},
      {"no gate", [](CallerWorld&) { return PageGate(); }, TaskError::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallerWorld w;
    // The last row passes a default-constructed PageGate, which has to come back as unavailable
    // like a gate that refuses.
    auto admitted = admit_page_caller(c.gate(w));
    ASSERT_FALSE(admitted);
    EXPECT_EQ(admitted.error(), c.expected) << task_error_name(admitted.error());
  }
}

// What may happen between the admission and a later step of the call's
// work, whether the call is still admitted afterwards, and how the world
// comes back to the state of the admission.
struct Later {
  std::string name;
  std::function<void(CallerWorld&)> change;
  bool still_admitted;
  // Run only for rows that withdraw the call; the unchanged row carries an empty function.
  std::function<void(CallerWorld&)> undo;
};

// Has to repeat the identity set by CallerWorld, login 7 included, since a new login of the same
// account already withdraws a call.
void sign_in_again(CallerWorld& w) { w.app.sessions->set({true, 42, 7}); }
// Generation 5 is the one page_call names, so a fresh call is admitted again afterwards.
void mount_again(CallerWorld& w) { w.mount(5); }

// Works on a copy, so w.list and w.files keep their first contents and the undo step can read the
// original groups from them. The page's files and digest are not touched; only the groups granted
// by the list differ. The withdrawal uses sequence 2 and the undo 3, each above the list accepted
// before it.
void accept_groups(CallerWorld& w, std::uint64_t seq, std::vector<std::string> groups) {
  auto changed = w.list;
  changed.seq = seq;
  auto release = w.files.release;
  release.permission_groups = std::move(groups);
  changed.blocks[0].primary = release;
  w.accept(changed);
}

// Shared by both re-check tests. Account and login each count on their own: going from 42/7 to
// 42/8 withdraws the call just as going to 43/7 does.
std::vector<Later> later_changes() {
  return {
      {"nothing changed", [](CallerWorld&) {}, true, [](CallerWorld&) {}},
      {"a new login of the same account", [](CallerWorld& w) { w.app.sessions->set({true, 42, 8}); }, false,
       sign_in_again},
      {"another account", [](CallerWorld& w) { w.app.sessions->set({true, 43, 7}); }, false, sign_in_again},
      {"signed out", [](CallerWorld& w) { w.app.sessions->set({}); }, false, sign_in_again},
      {"the page mounted again under another generation", [](CallerWorld& w) { w.mount(6); }, false, mount_again},
      {"no page mounted", [](CallerWorld& w) { w.app.preview->mount.lock_ignoring_poison()->reset(); }, false,
       mount_again},
      {"the block list withdrew the page's groups", [](CallerWorld& w) { accept_groups(w, 2, {"ui"}); }, false,
       [](CallerWorld& w) { accept_groups(w, 3, w.files.release.permission_groups); }},
  };
}

TEST(PageCaller, TheReCheckTurnsFalseOnceThePageOrSignInChangedAndStaysFalse) {
  for (const auto& later : later_changes()) {
    SCOPED_TRACE(later.name);
    CallerWorld w;
    // Shared because the gate lambda is copied into whatever keeps it for later re-checks; each
    // copy must add to the same count.
    auto runs = std::make_shared<std::atomic<int>>(0);
    // Kept apart from the counting wrapper so that the fresh admission further down can use it
    // without raising the count.
    auto real = gate_block_host_call(unowned(w.app), BlockHostKind::local_saves,
                                     w.page_call(PermissionGroup::save_read, "install-1"), clock_now);
    auto admitted = admit_page_caller([real, runs] {
      ++*runs;
      return real();
    });
    ASSERT_TRUE(admitted) << task_error_name(admitted.error());
    later.change(w);
    EXPECT_EQ(admitted->still_admitted(), later.still_admitted);
    EXPECT_EQ(admitted->caller.admission(true), later.still_admitted);
    // One run for the admission and one for still_admitted. The call to admission(true) in between
    // adds none, so it reports the answer of the last re-check without asking the gate.
    EXPECT_EQ(runs->load(), 2);
    if (later.still_admitted) continue;
    // Withdrawn for good: the old sign-in and page come back, the call
    // stays refused, and the gate is not asked again.
    later.undo(w);
    // Proves that the undo step really restored an admissible world. Without it, the old call
    // staying refused could simply mean that the world was still changed.
    auto fresh = admit_page_caller(real);
    ASSERT_TRUE(fresh) << task_error_name(fresh.error());
    EXPECT_TRUE(fresh->still_admitted());
    EXPECT_FALSE(admitted->still_admitted());
    EXPECT_FALSE(admitted->caller.admission(true));
    EXPECT_TRUE(admitted->caller.admission(false));  // the page itself is not unmounted by the gate
    // Still 2 after further questions: once refused, the call answers from memory, so a restored
    // sign-in cannot revive it.
    EXPECT_EQ(runs->load(), 2);
  }
}

// Every host's admission holds the same caller: asked through the host's
// own admit, each re-check follows the same rule. A download's grant used
// to stay current under another account's sign-in.
TEST(PageCaller, EveryHostsReCheckFollowsTheSameRule) {
  using Recheck = std::function<bool()>;
  struct Host {
    std::string name;
    // The hosts return different admission types, so each entry reduces its own to a plain
    // yes-or-no function that the loop can ask in one way.
    std::function<Result<Recheck, TaskError>(CallerWorld&)> admit;
  };
  const std::vector<Host> hosts = {
      {"cache",
       [](CallerWorld& w) -> Result<Recheck, TaskError> {
         auto a = RIDOD_TRY(admit_through_block_host_gate(unowned(w.app), clock_now)(
             CachePageCall{testing::main_caller, 5, w.files.release.page.sha256, "install-1"}));
         return Recheck(a.still_admitted);
       }},
      {"configuration",
       [](CallerWorld& w) -> Result<Recheck, TaskError> {
         auto a = RIDOD_TRY(config::admit_configuration_through_gate(unowned(w.app), clock_now)(
             config::ConfigPageCall{testing::main_caller, 5, w.files.release.page.sha256, "install-1"},
             PermissionGroup::config_read));
         return Recheck(a.still_admitted);
       }},
      {"local saves",
       [](CallerWorld& w) -> Result<Recheck, TaskError> {
         // A game page that shows the installation the call names.
         const auto shown = [](const std::string&, std::uint32_t, const std::string&) -> Result<void, TaskError> {
           return ok;
         };
         // The extra check handed in accepts every install, so a re-check that turns false here
         // does so because of the gate.
         auto a = RIDOD_TRY(saves_local::admit_local_saves_through_gate(unowned(w.app), clock_now, shown)(
             saves_local::SavePageCall{testing::main_caller, 5, w.files.release.page.sha256, "install-1"},
             PermissionGroup::save_read));
         return Recheck(a.still_admitted);
       }},
      {"download",
       [](CallerWorld& w) -> Result<Recheck, TaskError> {
         auto a = RIDOD_TRY(admit_downloads_through_block_host_gate(unowned(w.app), clock_now)(
             DownloadPageCall{testing::main_caller, 5, w.files.release.page.sha256}, PermissionGroup::download));
         // A download grant answers through a method, so the lambda keeps its own copy of the
         // grant, which lives on after this function returns.
         return Recheck([a] { return a.current(); });
       }},
  };
  for (const auto& host : hosts) {
    for (const auto& later : later_changes()) {
      SCOPED_TRACE(host.name + ": " + later.name);
      // Has to outlive the re-check, because the gates hold the world's app through a pointer that
      // does not own it.
      CallerWorld w;
      auto recheck = host.admit(w);
      ASSERT_TRUE(recheck) << task_error_name(recheck.error());
      later.change(w);
      // Asks once only; that a refused call stays refused is covered by the test with the counting
      // gate.
      EXPECT_EQ((*recheck)(), later.still_admitted);
    }
  }
}

}  // namespace
}  // namespace ridod::blocks
