// The hardware facts host: facts read from a fixture sysfs tree, the
// status rules as a table, fresh adapter references, and the page gate
// (caller, arguments, generation, digest, grant, host API version) before
// and after the facts are read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "blocks/pages/hardware_facts.hpp"
#include "blocks/pages/page_gate.hpp"
#include "core/json/json.hpp"
#include "page_world.hpp"
#include "platform/system.hpp"
#include "support/wire/recorded_forms.hpp"

namespace ridod::blocks {
namespace {

namespace stdfs = std::filesystem;
using payload::TaskError;
using testing_pages::PagesWorld;
using testing_pages::PageWorldOptions;
using testing_pages::main_page_caller;

// Parent directories are created first because an ofstream does not create them. Binary mode keeps
// each "\n" a single byte, so the files hold exactly the text given.
void write_text(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The counter is static, so it runs on from one call to the next and across the tests of this
// process: two fills of four bytes give 1, 2, 3, 4 and then 5, 6, 7, 8, and after 255 it wraps to
// 0. References drawn from it differ from each other, but their values depend on what ran before,
// so compare them by length and difference and not with fixed text.
const RandomSource counting_random = [](std::span<std::uint8_t> bytes) -> Result<void, std::string> {
  static std::uint8_t next = 0;
  for (auto& b : bytes) b = ++next;
  return ok;
};

// The link target is stored as given, so `device` has to be an absolute path; a relative one would
// be resolved from inside the card's own directory. Each name can be made once per tree, since
// creating a link that exists throws.
stdfs::path make_card(const stdfs::path& sys, const std::string& name, const stdfs::path& device) {
  const auto card = sys / "class/drm" / name;
  stdfs::create_directories(card);
  stdfs::create_directory_symlink(device, card / "device");
  return card;
}

// The sources returned hold paths into `root` and not the contents, so the caller's temporary
// directory has to live until the facts have been collected.
HardwareSources fixture_sources(const stdfs::path& root) {
  const auto sys = root / "sys";
  const auto amd = sys / "devices/amd";
  write_text(amd / "vendor", "0x1002\n");
  // The blanks around the name are there to be trimmed: the test expects "Radeon RX 7600".
  write_text(amd / "product_name", "  Radeon RX 7600 \n");
  // Larger than 4294967296, so a reader that kept the size in 32 bits would fail the comparison.
  write_text(amd / "mem_info_vram_total", "8573157376\n");
  stdfs::create_directories(sys / "bus/pci/drivers/amdgpu");
  // The version file lies under the module's name and not under the card, and this link is what
  // ties the card to the name "amdgpu". Without it the expected "6.8.0" could not be traced to
  // card0.
  stdfs::create_directory_symlink(sys / "bus/pci/drivers/amdgpu", amd / "driver");
  write_text(sys / "module/amdgpu/version", "6.8.0\n");
  const auto intel = sys / "devices/intel";
  write_text(intel / "vendor", "0x8086\n");
  write_text(intel / "product_name", "   \n");  // blanks only: no model
  const auto virt = sys / "devices/virtual";
  // A vendor the report does not know, and no memory file: this adapter is counted among the three
  // collected but not among the two reported.
  write_text(virt / "vendor", "0x1234\n");
  // Made as 1, 0, 2 on purpose, so that the order of creation cannot pass for the order by card
  // number that the test expects.
  make_card(sys, "card1", intel);
  make_card(sys, "card0", amd);
  make_card(sys, "card2", virt);
  // A connector and a render node stand beside the cards, as in a real sysfs. They must not be
  // taken for adapters, or the count of three would no longer hold.
  stdfs::create_directories(sys / "class/drm/card0-DP-1");
  stdfs::create_directories(sys / "class/drm/renderD128");
  // MemTotal is the second line, so it has to be found by its key. Its unit is kB: 16318412 * 1024
  // gives 16710053888 bytes.
  write_text(root / "meminfo", "MemFree:  100 kB\nMemTotal:       16318412 kB\n");
  write_text(root / "os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  HardwareSources sources;
  sources.sys_root = sys;
  sources.meminfo = root / "meminfo";
  // The first candidate does not exist, so the version can come only from going on to the second.
  // The quotes around 12 are not part of the value.
  sources.os_release = {root / "missing-os-release", root / "os-release"};
  return sources;
}

TEST(HardwareFacts, ReadFromTheSysfsTree) {
  ridod::testing::TempDir dir;
  const auto facts = collect_host_facts(fixture_sources(dir.path()));
  ASSERT_TRUE(facts.adapters.complete);
  ASSERT_EQ(facts.adapters.adapters.size(), 3u);  // card0, card1, card2 in number order
  const auto& amd = facts.adapters.adapters[0];
  EXPECT_EQ(amd.vendor_id, 0x1002u);
  EXPECT_EQ(amd.model, "Radeon RX 7600");
  EXPECT_EQ(amd.dedicated_memory, 8573157376u);
  EXPECT_EQ(amd.driver_version, "6.8.0");
  EXPECT_EQ(facts.adapters.adapters[1].vendor_id, 0x8086u);
  EXPECT_EQ(facts.adapters.adapters[1].model, std::nullopt);
  EXPECT_EQ(facts.memory_bytes, 16318412ull * 1024);
  EXPECT_EQ(facts.os_version, "12");

  // The facts keep every adapter found, and the report is where adapters are dropped and
  // references drawn. That is why the counts of three and two differ within one test.
  const auto report = build_hardware_report(facts, counting_random);
  ASSERT_TRUE(report.has_value());
  const auto& object = report->as_object();
  EXPECT_EQ(*object.find("status"), json::Value("partial"));  // kinds and a model are unknown
  const auto& gpus = object.find("gpus")->as_array();
  ASSERT_EQ(gpus.size(), 2u);  // the unknown vendor without memory is left out
  EXPECT_EQ(*gpus[0].as_object().find("vendor"), json::Value("amd"));
  EXPECT_EQ(*gpus[0].as_object().find("model"), json::Value("Radeon RX 7600"));
  EXPECT_EQ(*gpus[0].as_object().find("kind"), json::Value(nullptr));
  EXPECT_EQ(*gpus[1].as_object().find("vendor"), json::Value("intel"));
  EXPECT_EQ(*gpus[1].as_object().find("driverVersion"), json::Value(nullptr));
  const auto ref0 = gpus[0].as_object().find("gpuRef")->as_string();
  EXPECT_EQ(ref0.size(), 32u);
  EXPECT_NE(ref0, gpus[1].as_object().find("gpuRef")->as_string());
}

TEST(HardwareFacts, NothingReadableIsUnknownAndAMissingTreeIsNotAFailure) {
  ridod::testing::TempDir dir;
  HardwareSources nothing;
  nothing.sys_root = dir / "none";
  nothing.meminfo = dir / "none";
  nothing.os_release = {dir / "none"};
  const auto report = build_hardware_report(collect_host_facts(nothing), counting_random);
  ASSERT_TRUE(report.has_value());
  // Comparing the whole text also pins that unknown facts stay in the report as null, or as an
  // empty list, and are not left out, and it pins the order of the members.
  EXPECT_EQ(json::to_text(*report), R"({"gpus":[],"memoryBytes":null,"osVersion":null,"status":"unknown"})");
}

TEST(HardwareFacts, StatusRules) {
  // The members are set by position: model, driver version, dedicated memory, vendor, kind. Memory
  // is 0 here and the row "all known" is still "ready", so a size of 0 alone does not count as a
  // gap.
  AdapterFacts full{"GPU", "1.2.3.4", 0, 0x10DE, GpuKind::discrete};
  // Differs from the next one only in its memory, 1024 against 0. That alone decides whether an
  // adapter of an unknown vendor is reported, making the status "partial" with two entries, or
  // dropped, leaving "ready" with one.
  AdapterFacts unknown_vendor{"GPU", "1.2.3.4", 1024, 0x1AF4, GpuKind::discrete};
  AdapterFacts unknown_no_memory{"GPU", "1.2.3.4", 0, 0x1AF4, GpuKind::discrete};
  AdapterFacts no_driver{"GPU", std::nullopt, 0, 0x8086, GpuKind::integrated};
  struct Case {
    const char* name;
    HostFacts facts;
    const char* status;
    std::size_t gpus;
  };
  // The facts of a row read as adapters and whether their list is complete, then memory, then
  // version. "ready" needs a complete list and no gap in what is reported; an empty list counts as
  // known if it is complete. "unknown" is left for an incomplete list with nothing else known, and
  // one known fact or one adapter is enough for "partial".
  const Case cases[] = {
      {"all known", {{{full}, true}, 1, "12"}, "ready", 1},
      {"empty list, rest known", {{{}, true}, 1, "12"}, "ready", 0},
      {"unknown vendor with memory", {{{full, unknown_vendor}, true}, 1, "12"}, "partial", 2},
      {"unknown vendor without memory is dropped", {{{full, unknown_no_memory}, true}, 1, "12"}, "ready", 1},
      {"no driver version", {{{no_driver}, true}, 1, "12"}, "partial", 1},
      {"no memory", {{{full}, true}, std::nullopt, "12"}, "partial", 1},
      {"no version", {{{full}, true}, 1, std::nullopt}, "partial", 1},
      {"incomplete but something", {{{}, false}, 1, std::nullopt}, "partial", 0},
      {"incomplete and nothing", {{{}, false}, std::nullopt, std::nullopt}, "unknown", 0},
      {"incomplete with an adapter", {{{full}, false}, std::nullopt, std::nullopt}, "partial", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = build_hardware_report(c.facts, counting_random);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report->as_object().find("status"), json::Value(c.status));
    EXPECT_EQ(report->as_object().find("gpus")->as_array().size(), c.gpus);
  }
  // With one adapter to report, a reference has to be drawn, and the failed draw turns the whole
  // report into an error instead of leaving the reference out.
  const RandomSource broken = [](std::span<std::uint8_t>) -> Result<void, std::string> { return fail(std::string("no")); };
  EXPECT_EQ(build_hardware_report(HostFacts{{{full}, true}, 1, "12"}, broken).error(), TaskError::failed);
  // No adapter, no reference drawn: a broken source does not matter.
  EXPECT_TRUE(build_hardware_report(HostFacts{{{}, true}, 1, "12"}, broken).has_value());
}

// The forms the relay hands the page, as the front end's tests fake them,
// recorded from the host itself into tests/wire; the references are drawn
// from a source of their own so that the record stays the same.
TEST(HardwareWireForms, ReportsAndRefusalsAsTheHostAnswersThem) {
  ridod::testing::TempDir machine;
  const auto sources = fixture_sources(machine.path());
  PagesWorld w;
  ASSERT_EQ(w.permit_kind("gta6", 5, "mount"), "allowed");
  const std::string digest = w.files.release.page.sha256;
  // A counter local to the test starts at 0 on each run, whatever ran before. The recorded
  // references therefore depend only on the order of the draws below: the chained calls are
  // evaluated left to right, so "partial" draws before "ready", and moving them changes the
  // record.
  std::uint8_t next = 0;
  const RandomSource numbered = [&next](std::span<std::uint8_t> bytes) -> Result<void, std::string> {
    for (auto& b : bytes) b = ++next;
    return ok;
  };
  // Folds a report and a refusal into one JSON value, so that both can be recorded the same way.
  const auto call = [&](std::uint32_t generation, const json::Value& args, const CallerView& caller = main_page_caller) {
    auto report = run_block_preview_hardware(*w.app, caller, generation, digest, args, sources, numbered);
    return report ? std::move(*report) : payload::task_error_code_value(report.error());
  };
  const json::Value empty(json::Object{});
  AdapterFacts full{"GeForce RTX 4070", "31.0.15.5222", 12878610432, 0x10DE, GpuKind::discrete};
  const auto report = [&](const HostFacts& facts) { return build_hardware_report(facts, numbered).value(); };
  // The fixture tree only ever yields "partial", so "ready" and "unknown" are built from facts
  // written by hand, without passing the gate. "failed" is written from its code directly, as no
  // call here makes the host fail.
  EXPECT_TRUE(ridod::testing::wire::RecordedForms::command("block_preview_hardware")
                  .answer("partial", call(5, empty))
                  .answer("ready", report(HostFacts{{{full}, true}, 34359738368, "12"}))
                  .answer("unknown", report(HostFacts{{{}, false}, std::nullopt, std::nullopt}))
                  .error("notPermitted", call(5, empty, CallerView{"notice", std::string(app_origin)}))
                  .error("invalidParams", call(5, *json::from_text<json::Value>(R"({"x":1})")))
                  .error("unavailable", call(4, empty))
                  .error("failed", payload::task_error_code_value(TaskError::failed))
                  .matches_checked_in());
}

TEST(HardwareHost, TheGateComesBeforeAndAfterTheFacts) {
  ridod::testing::TempDir machine;
  const auto sources = fixture_sources(machine.path());
  PagesWorld w;
  ASSERT_EQ(w.permit_kind("gta6", 5, "mount"), "allowed");
  const std::string digest = w.files.release.page.sha256;
  const json::Value empty(json::Object{});
  const auto call = [&](std::uint32_t generation, std::string_view sha, const json::Value& args,
                        const CallerView& caller = main_page_caller) {
    return run_block_preview_hardware(*w.app, caller, generation, sha, args, sources, counting_random);
  };
  const auto report = call(5, digest, empty);
  ASSERT_TRUE(report.has_value()) << static_cast<int>(report.error());
  EXPECT_EQ(report->as_object().find("gpus")->as_array().size(), 2u);

  EXPECT_EQ(call(5, digest, empty, CallerView{"notice", std::string(app_origin)}).error(), TaskError::not_permitted);
  // Generation, digest and arguments are wrong here too, yet the answer is about the caller, which
  // shows that the caller is checked first. The view's name is right, so the origin alone is
  // enough to refuse.
  EXPECT_EQ(call(4, "x", json::Value(), CallerView{"main", std::string("https://evil.example")}).error(),
            TaskError::not_permitted);
  // Generation and digest are right, so only the arguments can be refused. Nothing but an empty
  // object will do: an empty array, null and an empty string are not taken as "no arguments".
  for (const char* args : {R"({"x":1})", "[]", "null", R"("")", "0", "false"}) {
    EXPECT_EQ(call(5, digest, *json::from_text<json::Value>(args)).error(), TaskError::invalid_params) << args;
  }
  // A stale generation or another digest is refused before anything runs.
  EXPECT_EQ(call(4, digest, empty).error(), TaskError::unavailable);
  // A generation not yet mounted is refused like an old one: the number has to be equal, not
  // merely high enough.
  EXPECT_EQ(call(6, digest, empty).error(), TaskError::unavailable);
  EXPECT_EQ(call(5, std::string(64, 'f'), empty).error(), TaskError::unavailable);
  // The digest is compared by exact case, although both spellings name the same bytes. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(call(5, upper, empty).error(), TaskError::unavailable);
  // A digest that is empty, cut short or padded names no page either.
  for (const std::string& other : {std::string(), digest.substr(0, 63), digest + "0", " " + digest, std::string(64, '0')}) {
    const auto answer = call(5, other, empty);
    ASSERT_FALSE(answer.has_value()) << "answered for \"" << other << '"';
    EXPECT_EQ(answer.error(), TaskError::unavailable) << '"' << other << '"';
  }
  // A page replaced meanwhile: the old generation gets nothing.
  ASSERT_EQ(w.permit_kind("gta6", 6, "mount"), "allowed");
  // The same release is mounted again, so the digest still fits and only the generation tells the
  // old page from the new one.
  EXPECT_EQ(call(5, digest, empty).error(), TaskError::unavailable);
  EXPECT_TRUE(call(6, digest, empty).has_value());
  // "unavailable" is also what a release that worked answers; the refused call after it shows that
  // the page is gone.
  ASSERT_EQ(w.permit_kind("gta6", 6, "release"), "unavailable");
  EXPECT_EQ(call(6, digest, empty).error(), TaskError::unavailable);
}

TEST(HardwareHost, GrantAndHostApiVersion) {
  ridod::testing::TempDir machine;
  const auto sources = fixture_sources(machine.path());
  const json::Value empty(json::Object{});
  {
    // The mount is still allowed with these groups. A missing grant refuses this command and not
    // the page, and does so as "not permitted", unlike the version case below.
    PagesWorld w(PageWorldOptions{.groups = {"ui", "download"}});
    ASSERT_EQ(w.permit_kind("gta6", 2, "mount"), "allowed");
    EXPECT_EQ(run_block_preview_hardware(*w.app, main_page_caller, 2, w.files.release.page.sha256, empty, sources,
                                         counting_random)
                  .error(),
              TaskError::not_permitted);
  }
  {
    // Here the grant is left at its default and only the declared API version is changed. The page
    // mounts, but the command answers "unavailable", as if it were not there.
    PagesWorld w(PageWorldOptions{.min_api_version = "1.0.0"});
    ASSERT_EQ(w.permit_kind("gta6", 2, "mount"), "allowed");
    EXPECT_EQ(run_block_preview_hardware(*w.app, main_page_caller, 2, w.files.release.page.sha256, empty, sources,
                                         counting_random)
                  .error(),
              TaskError::unavailable);
  }
}

}  // namespace
}  // namespace ridod::blocks
