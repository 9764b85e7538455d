// The graphics preference as the shell wires it into the game host: the
// desktop services' hook sweeps the local data folder's records on the
// blocking pool, so the entry of a runtime that went away is put back.
// Also the managed service's parts the game host is given: the preference
// of a declined slot's runtime, and the unfinished-change probe.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "blocks/game/game_host.hpp"
#include "blocks/game/gpu_preference.hpp"
#include "blocks/managed/frame/managed_service.hpp"
#include "blocks/pages/hardware_facts.hpp"
#include "core/async/named_locks.hpp"
#include "core/async/runtime.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/data_dirs.hpp"
#include "program/game/game_block_commands.hpp"
#include "program/managed/managed_start.hpp"
#include "program/signed_content/signed_commands.hpp"
#include "support/temp_dir.hpp"

namespace ridod::program {
namespace {

using ridod::testing::ScopedEnv;
using ridod::testing::TempDir;
using ridod::testing::write_bytes;

TEST(GameGpuPreferenceWiring, TheStartHookAndTheStartSweepPutBackAGoneRuntimesEntry) {
  TempDir home;
  ScopedEnv data_home("XDG_DATA_HOME", (home / "xdg").c_str());
  ScopedEnv prefix("WINEPREFIX", (home / "prefix").c_str());
  auto data = fs::resolve_local_data_dir();
  ASSERT_TRUE(data);
  const auto hives = blocks::game::gpu_preference_hives_of(*data);
  EXPECT_EQ(hives.own, *data / "registry");
  EXPECT_EQ(hives.wine_prefix, home / "prefix");

  async::Runtime runtime(async::Runtime::Options{1, 2});
  auto services = desktop_game_host_services(std::make_shared<async::NamedLockTable>(), std::nullopt, runtime, {});
  ASSERT_TRUE(services->prefer_discrete_gpu);

  auto value_of = [&](const std::filesystem::path& program) {
    return *blocks::game::read_gpu_preference_value(hives, program.string());
  };
  // The sweep runs in the background and puts the value back before it
  // drops the record: both are waited for.
  auto wait_for_no_value = [&](const std::filesystem::path& program) {
    const auto record = *blocks::game::vantle_gpu_preference_key(*data, program);
    for (int i = 0; i < 200 && (value_of(program) || std::filesystem::exists(record)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !value_of(program).has_value();
  };

  // Through the launch hook.
  const auto gone = home / "old" / "Vantle" / "bin" / "vantle.exe";
  write_bytes(gone, "MZ");
  ASSERT_TRUE(blocks::game::apply_vantle_gpu_preference(hives, *data, gone));
  ASSERT_EQ(value_of(gone), "GpuPreference=2;");
  std::filesystem::remove(gone);
  const auto live = home / "slot" / "Vantle" / "bin" / "vantle.exe";
  write_bytes(live, "MZ");
  services->prefer_discrete_gpu(live);
  EXPECT_TRUE(wait_for_no_value(gone));
  EXPECT_FALSE(std::filesystem::exists(*blocks::game::vantle_gpu_preference_key(*data, gone)));

  // Through the start-up sweep.
  write_bytes(gone, "MZ");
  ASSERT_TRUE(blocks::game::apply_vantle_gpu_preference(hives, *data, gone));
  std::filesystem::remove(gone);
  start_gpu_preference_sweep(runtime);
  EXPECT_TRUE(wait_for_no_value(gone));
}

// A declined slot's runtime, through the managed service the program's
// start opens: its entry is put back even though its program still exists
// (a sweep would keep it), and an entry the user changed since is kept.
TEST(GameGpuPreferenceWiring, TheManagedServiceForgetsTheDeclinedRuntimesPreference) {
  TempDir home;
  ScopedEnv data_home("XDG_DATA_HOME", (home / "xdg").c_str());
  ScopedEnv prefix("WINEPREFIX", (home / "prefix").c_str());
  auto data = fs::resolve_local_data_dir();
  ASSERT_TRUE(data);
  const auto hives = blocks::game::gpu_preference_hives_of(*data);
  async::Runtime runtime(async::Runtime::Options{1, 2});
  auto states = std::make_shared<SignedCommandStates>();
  ASSERT_TRUE(start_managed_service(states, *data, runtime, ManagedStartParts{}));
  const auto service = states->managed_service();
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->hooks.forget_gpu_preference);

  struct Case {
    const char* name;
    std::optional<std::string> user_value;  // set after the program's change
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"untouched", std::nullopt, std::nullopt},
      {"changed by the user", std::string("GpuPreference=1;"), std::string("GpuPreference=1;")},
  };
  for (const auto& c : cases) {
    const auto runtime_root = home / c.name / "Vantle";
    const auto program = runtime_root / "bin" / "vantle.exe";
    write_bytes(program, "MZ");
    ASSERT_TRUE(blocks::game::apply_vantle_gpu_preference(hives, *data, program)) << c.name;
    const auto record = *blocks::game::vantle_gpu_preference_key(*data, program);
    ASSERT_TRUE(std::filesystem::exists(record)) << c.name;
    if (c.user_value) {
      ASSERT_TRUE(blocks::game::write_gpu_preference_value(hives, program.string(), c.user_value));
    }
    service->hooks.forget_gpu_preference(runtime_root);
    EXPECT_EQ(*blocks::game::read_gpu_preference_value(hives, program.string()), c.after) << c.name;
    EXPECT_FALSE(std::filesystem::exists(record)) << c.name;
    EXPECT_TRUE(std::filesystem::exists(program)) << c.name;
  }
  // A runtime the program never touched: nothing to put back, no error.
  service->hooks.forget_gpu_preference(home / "never" / "Vantle");
  EXPECT_FALSE(*blocks::game::read_gpu_preference_value(hives, (home / "never" / "Vantle" / "bin" / "vantle.exe").string()));
}

TEST(GameGpuPreferenceWiring, TheUnfinishedProbeReadsTheManagedServicesJournalOfTheInstallation) {
  TempDir home;
  const auto data = home / "local";
  async::Runtime runtime(async::Runtime::Options{1, 2});
  auto states = std::make_shared<SignedCommandStates>();
  const auto probe = managed_install_unfinished_probe(states);
  const std::string install = "abcdef0123456789";
  EXPECT_FALSE(probe(install));  // no service yet
  ASSERT_TRUE(start_managed_service(states, data, runtime, ManagedStartParts{}));
  EXPECT_FALSE(probe(install));
  const auto journal = data / "managed-installs" / "gta6" / crypto::sha256_hex(install) / "active.json";
  write_bytes(journal, "{}");
  EXPECT_TRUE(probe(install));
  EXPECT_FALSE(probe("0123456789abcdef"));  // another installation
  EXPECT_FALSE(probe(""));
  std::filesystem::remove(journal);
  EXPECT_FALSE(probe(install));
}

TEST(GameGpuPreferenceWiring, OnlyAnIntegratedBesideADiscreteAdapterAsksForThePreference) {
  using blocks::GpuKind;
  struct Case {
    std::vector<GpuKind> kinds;
    bool hybrid;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{GpuKind::integrated}, false},
      {{GpuKind::discrete}, false},
      {{GpuKind::discrete, GpuKind::discrete}, false},
      {{GpuKind::integrated, GpuKind::unknown}, false},
      {{GpuKind::integrated, GpuKind::discrete}, true},
      {{GpuKind::discrete, GpuKind::unknown, GpuKind::integrated}, true},
  };
  for (const auto& c : cases) {
    blocks::AdapterList list;
    for (const auto kind : c.kinds) list.adapters.push_back(blocks::AdapterFacts{std::nullopt, std::nullopt, 0, 0, kind});
    EXPECT_EQ(has_hybrid_gpus(list), c.hybrid) << c.kinds.size();
  }
}

// The test is asked of the adapters the lister reads from the kernel's
// tree, each card's "device" link leading to its PCI device's folder as
// sysfs lays it out.
TEST(GameGpuPreferenceWiring, TheAdaptersListedFromTheKernelsTreeTellAHybridMachine) {
  struct Card {
    std::string vendor;
    std::string address;
  };
  struct Case {
    const char* name;
    std::vector<Card> cards;
    bool hybrid;
  };
  const std::vector<Case> cases = {
      {"Intel's own graphics beside an NVIDIA card", {{"0x8086", "0000:00:02.0"}, {"0x10de", "0000:01:00.0"}}, true},
      {"the NVIDIA card listed first", {{"0x10de", "0000:01:00.0"}, {"0x8086", "0000:00:02.0"}}, true},
      {"Intel's own graphics alone", {{"0x8086", "0000:00:02.0"}}, false},
      {"an NVIDIA card alone", {{"0x10de", "0000:01:00.0"}}, false},
      {"two NVIDIA cards", {{"0x10de", "0000:01:00.0"}, {"0x10de", "0000:02:00.0"}}, false},
      {"an Intel card elsewhere than its own graphics", {{"0x8086", "0000:03:00.0"}, {"0x10de", "0000:01:00.0"}}, false},
      {"Intel's own graphics beside an AMD adapter", {{"0x8086", "0000:00:02.0"}, {"0x1002", "0000:03:00.0"}}, false},
      {"a device outside PCI", {{"0x8086", "0000:00:02.0"}, {"0x10de", "platform-gpu"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto sys = dir.path() / "sys";
    for (std::size_t n = 0; n < c.cards.size(); ++n) {
      const auto device = sys / "devices" / "pci0000:00" / c.cards[n].address;
      write_bytes(device / "vendor", c.cards[n].vendor + "\n");
      const auto card = sys / "class" / "drm" / ("card" + std::to_string(n));
      std::filesystem::create_directories(card);
      std::filesystem::create_directory_symlink(std::filesystem::path("../../../devices/pci0000:00") / c.cards[n].address,
                                                card / "device");
    }
    const auto listed = blocks::list_display_adapters(sys);
    ASSERT_EQ(listed.adapters.size(), c.cards.size());
    EXPECT_EQ(has_hybrid_gpus(listed), c.hybrid);
  }
}

}  // namespace
}  // namespace ridod::program
