// Component repair through fakes: the request forms, the NVIDIA presence,
// and the task's answers for each path (no NVIDIA adapter, an old runtime,
// a declined prompt, a busy repair, the Visual C++ install).
#include <gtest/gtest.h>

#include <thread>

#include "blocks/runtimes/component_repair.hpp"
#include "core/json/json.hpp"

namespace ridod::blocks {
namespace {

using payload::TaskError;

// The result is dereferenced unchecked, so the texts must be valid JSON; only read_repair_request
// may refuse them.
json::Value parse_repair(const char* text) { return *json::from_text<json::Value>(text); }

TEST(ComponentRepairRequest, Forms) {
  const auto ok_shader = read_repair_request(parse_repair(R"({"kind":"shaderheap","installId":"x","mib":1536})"));
  ASSERT_TRUE(ok_shader.has_value());
  EXPECT_EQ(*ok_shader, (RepairRequest{RepairShaderHeap{"x", 1536}}));  // the host refuses the size
  // The array form gives the same fields by position: kind, installId and, for shaderheap only,
  // mib.
  EXPECT_EQ(*read_repair_request(parse_repair(R"(["vcruntime","x"])")), (RepairRequest{RepairVcRuntime{"x"}}));
  EXPECT_EQ(*read_repair_request(parse_repair(R"(["shaderheap","x",2048])")), (RepairRequest{RepairShaderHeap{"x", 2048}}));
  // The second string is a fragment that the error text must contain. 4294967296 is 2^32, one more
  // than a uint32 holds. A wrong number of fields is reported as a missing or unknown field in the
  // object form and as a length in the array form.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"kind":"shaderheap","installId":"x"})", "missing field"},
      {R"({"kind":"vcruntime","installId":"x","mib":1024})", "unknown field"},
      {R"({"kind":"shaderheap","installId":"x","mib":-1})", "invalid value"},
      {R"({"kind":"shaderheap","installId":"x","mib":4294967296})", "invalid value"},
      {R"({"kind":"shaderheap","installId":"x","mib":1.5})", "invalid type"},
      {R"({"kind":"VCRUNTIME","installId":"x"})", "unknown variant"},
      {R"(["vcruntime","x",1])", "invalid length"},
      {R"(["shaderheap","x"])", "invalid length"},
  };
  for (const auto& [text, word] : refused) {
    const auto read = read_repair_request(parse_repair(text));
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_NE(read.error().find(word), std::string::npos) << text << ": " << read.error();
  }
}

TEST(ComponentRepair, NvidiaPresence) {
  const AdapterFacts nvidia{std::nullopt, std::nullopt, 0, 0x10DE, GpuKind::unknown};
  const AdapterFacts intel{std::nullopt, std::nullopt, 0, 0x8086, GpuKind::unknown};
  const AdapterFacts zero{std::nullopt, std::nullopt, 0, 0, GpuKind::unknown};
  // One NVIDIA adapter settles the answer even with the flag false. Absence needs the flag true
  // and no adapter with vendor id 0; the last two cases each lack one of these and answer unknown.
  EXPECT_EQ(nvidia_presence({{intel, nvidia}, false}), NvidiaPresence::present);
  EXPECT_EQ(nvidia_presence({{intel}, true}), NvidiaPresence::absent);
  EXPECT_EQ(nvidia_presence({{}, true}), NvidiaPresence::absent);
  EXPECT_EQ(nvidia_presence({{intel}, false}), NvidiaPresence::unknown);
  EXPECT_EQ(nvidia_presence({{intel, zero}, true}), NvidiaPresence::unknown);
}

// The defaults let a shader-heap repair get as far as the elevated write: an NVIDIA adapter, a
// recent runtime and a heap that is not set. The seams capture this, so the machine must outlive
// them, and fields changed after seams() still take effect.
struct FakeMachine {
  AdapterList adapters{{{std::nullopt, std::nullopt, 0, 0x10DE, GpuKind::unknown}}, true};
  std::optional<VcRegistryValues> registry = VcRegistryValues{1, std::string("v14.50.35719.0")};
  ShaderHeapError write_error = ShaderHeapError::elevation_declined;
  bool heap_write_ok = false;
  // Counts the staged copies, so 0 proves that a repair ended before it touched the helper.
  int stagings = 0;
  std::vector<std::string> installs;

  RepairSeams seams() {
    RepairSeams s;
    s.resolve_scope = []() -> Result<void, TaskError> { return ok; };
    s.adapters = [this] { return adapters; };
    s.vc_runtime.read_runtime_key = [this]() -> Result<std::optional<VcRegistryValues>, std::string> { return registry; };
    s.vc_runtime.system_file = [](std::string_view) -> Result<FilePresence, std::string> { return FilePresence::present; };
    s.vc_runtime.verify_installer = [](const std::string&) -> Result<void, VcRuntimeFailure> { return ok; };
    s.vc_runtime.run_installer = [this](const std::string& path, std::string_view) -> Result<std::uint32_t, VcRuntimeFailure> {
      installs.push_back(path);
      // 3010 is the Windows code for success with a restart pending. The fake leaves the registry
      // alone, which is enough because this code is accepted without a second detection.
      return 3010u;
    };
    s.shader_heap = [this]() -> Result<std::optional<ShaderHeapSeams>, TaskError> {
      ShaderHeapSeams heap;
      heap.stage = [this]() -> Result<std::unique_ptr<StagedRuntimeCopy>, ShaderHeapError> {
        ++stagings;
        return std::make_unique<StagedRuntimeCopy>();
      };
      heap.read = [](StagedRuntimeCopy&) -> Result<ShaderHeapState, ShaderHeapError> {
        return ShaderHeapState{ShaderHeapStateCode::not_set, 0};
      };
      heap.write_elevated = [this](StagedRuntimeCopy&, std::uint32_t) -> Result<void, ShaderHeapError> {
        if (heap_write_ok) return ok;
        return fail(write_error);
      };
      heap.verify = [](StagedRuntimeCopy&) -> Result<void, ShaderHeapError> { return ok; };
      return std::optional(heap);
    };
    // The pointer stands for the held lock and its int is not read. An empty optional means that
    // the lock could not be taken.
    s.try_lock_game = [] { return std::optional<std::shared_ptr<void>>(std::make_shared<int>(0)); };
    s.window_available = [] { return true; };
    s.download_vc_runtime = []() -> Result<std::optional<std::string>, VcRuntimeFailure> {
      // Nothing is downloaded, the seam just hands over a path. An empty optional instead means
      // that there is nothing to install.
      return std::optional<std::string>("cache/VC_redist.x64.exe");
    };
    s.map_vc_failure = vc_runtime_failure_answer;
    return s;
  }
};

const auto current_call = [] { return true; };

// Presence is compared first because a value or an error may be read only from a result that holds
// it.
bool same_repair_answer(const Result<RepairOutcome, TaskError>& a, const Result<RepairOutcome, TaskError>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a.has_value() ? *a == *b : a.error() == b.error();
}

TEST(ComponentRepair, ShaderHeapAnswers) {
  {
    FakeMachine m;
    // Without an NVIDIA adapter there is nothing to raise, which counts as already done.
    m.adapters = {{{std::nullopt, std::nullopt, 0, 0x8086, GpuKind::unknown}}, true};
    EXPECT_EQ(repair_component(m.seams(), RepairSelector::shader_heap_1024, current_call).value(), RepairOutcome::already);
    EXPECT_EQ(m.stagings, 0);
  }
  {
    FakeMachine m;
    // 14.44.35210 is one build short of 14.44.35211, which the runtime tests accept as current.
    // The repair answers manual_required before any copy is staged.
    m.registry = VcRegistryValues{1, std::string("v14.44.35210.0")};
    EXPECT_EQ(repair_component(m.seams(), RepairSelector::shader_heap_1024, current_call).value(),
              RepairOutcome::manual_required);
    EXPECT_EQ(m.stagings, 0);
  }
  {
    // The default write error is a declined prompt, which becomes cancelled; the helper's exit
    // code in the next block becomes failed.
    FakeMachine m;
    EXPECT_EQ(repair_component(m.seams(), RepairSelector::shader_heap_2048, current_call).error(), TaskError::cancelled);
  }
  {
    FakeMachine m;
    m.write_error = ShaderHeapError::helper_exit_code;
    EXPECT_EQ(repair_component(m.seams(), RepairSelector::shader_heap_2048, current_call).error(), TaskError::failed);
  }
  {
    FakeMachine m;
    // The callable says that the call is no longer current, and the repair gives up as
    // unavailable.
    EXPECT_EQ(repair_component(m.seams(), RepairSelector::shader_heap_1024, [] { return false; }).error(),
              TaskError::unavailable);
  }
  {
    FakeMachine m;
    auto seams = m.seams();
    seams.try_lock_game = [] { return std::optional<std::shared_ptr<void>>(); };
    EXPECT_EQ(repair_component(seams, RepairSelector::shader_heap_1024, current_call).error(), TaskError::busy);
  }
}

TEST(ComponentRepair, VcRuntimeAndOneAtATime) {
  {
    FakeMachine m;
    EXPECT_EQ(repair_component(m.seams(), RepairSelector::vc_runtime, current_call).value(), RepairOutcome::already);
    EXPECT_TRUE(m.installs.empty());
  }
  {
    FakeMachine m;
    // Without registry values the runtime reads as not installed, so the installer runs once and
    // its 3010 becomes restart_required.
    m.registry.reset();
    EXPECT_EQ(repair_component(m.seams(), RepairSelector::vc_runtime, current_call).value(),
              RepairOutcome::restart_required);
    EXPECT_EQ(m.installs, std::vector<std::string>{"cache/VC_redist.x64.exe"});
  }
  {
    FakeMachine m;
    m.registry.reset();
    auto seams = m.seams();
    std::atomic<bool> inside{false};
    std::atomic<bool> leave{false};
    // The first repair waits inside its download, so it is certainly still running when the second
    // one starts.
    seams.download_vc_runtime = [&]() -> Result<std::optional<std::string>, VcRuntimeFailure> {
      inside = true;
      while (!leave) std::this_thread::yield();
      return std::optional<std::string>();
    };
    std::thread first([&] { EXPECT_EQ(repair_component(seams, RepairSelector::vc_runtime, current_call).value(), RepairOutcome::already); });
    while (!inside) std::this_thread::yield();
    // A repair of another component is refused too, so both kinds share one slot; the game lock
    // cannot be the cause, as this fake grants it. EXPECT is needed here, not ASSERT: returning
    // while first is still joinable would terminate the program.
    EXPECT_EQ(repair_component(m.seams(), RepairSelector::shader_heap_1024, current_call).error(), TaskError::busy);
    // Must come before join, which would otherwise wait forever.
    leave = true;
    first.join();
  }
}

TEST(ComponentRepair, VcRuntimeFailuresAnswerAsTheirOutcomeOrTaskError) {
  using E = VcRuntimeError;
  // The four download failures share one error code, so the message decides: an interrupted
  // transfer is offline, while an HTTP status, a failed checksum or an empty message is failed.
  // Rewording those messages can therefore change the answer. newer_installed is the one row that
  // maps to an outcome and not to an error.
  const struct {
    VcRuntimeFailure failure;
    Result<RepairOutcome, TaskError> answer;
  } cases[] = {
      {{E::download_failed, 0, {}, "下载中断了：响应在文件下完前结束"}, fail(TaskError::offline)},
      {{E::download_failed, 0, {}, "下载失败，HTTP状态码:503"}, fail(TaskError::failed)},
      {{E::download_failed, 0, {}, "下载的文件校验不对，已经删了，请重新下载"}, fail(TaskError::failed)},
      {{E::download_failed, 0, {}, ""}, fail(TaskError::failed)},
      {{E::busy, 0, {}, ""}, fail(TaskError::busy)},
      {{E::cancelled_by_user, 0, {}, ""}, fail(TaskError::cancelled)},
      {{E::interrupted, 0, {}, ""}, fail(TaskError::unavailable)},
      {{E::newer_installed, 0, {14, 51, 1, 0}, ""}, RepairOutcome::manual_required},
      {{E::installer_failed, 1638, {}, ""}, fail(TaskError::failed)},
      {{E::still_outdated, 0, {}, ""}, fail(TaskError::failed)},
      {{E::unsafe_path, 0, {}, ""}, fail(TaskError::failed)},
      {{E::timed_out, 0, {}, ""}, fail(TaskError::failed)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same_repair_answer(vc_runtime_failure_answer(c.failure), c.answer))
        << static_cast<int>(c.failure.error) << " " << c.failure.message;
  }
  // Through the repair: a cut download and a newer runtime without its
  // files, each before anything ran.
  {
    FakeMachine m;
    m.registry.reset();
    auto seams = m.seams();
    seams.download_vc_runtime = []() -> Result<std::optional<std::string>, VcRuntimeFailure> {
      // The message opens like the one in the first row and differs in the cause after it; the
      // answer is still offline.
      return fail(VcRuntimeFailure{VcRuntimeError::download_failed, 0, {}, "下载中断了：连接被重置"});
    };
    EXPECT_EQ(repair_component(seams, RepairSelector::vc_runtime, current_call).error(), TaskError::offline);
    EXPECT_TRUE(m.installs.empty());
  }
  {
    FakeMachine m;
    m.registry = VcRegistryValues{1, std::string("v14.51.1.0")};
    auto seams = m.seams();
    seams.vc_runtime.system_file = [](std::string_view) -> Result<FilePresence, std::string> {
      return FilePresence::absent;
    };
    seams.download_vc_runtime = [&seams]() -> Result<std::optional<std::string>, VcRuntimeFailure> {
      auto detection = detect_vc_runtime(seams.vc_runtime);
      if (!detection) return fail(VcRuntimeFailure{VcRuntimeError::detection_failed, 0, {}, ""});
      auto mode = choose_vc_installer_mode(*detection);
      if (!mode) return fail(mode.error());
      return std::optional<std::string>("cache/VC_redist.x64.exe");
    };
    EXPECT_EQ(repair_component(seams, RepairSelector::vc_runtime, current_call).value(),
              RepairOutcome::manual_required);
    EXPECT_TRUE(m.installs.empty());
  }
}

}  // namespace
}  // namespace ridod::blocks
