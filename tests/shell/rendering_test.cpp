#include "shell/core/rendering.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace ridod::shell {
namespace {

constexpr auto off = RenderingChoice::compositing_off;
constexpr auto keep = RenderingChoice::keep_default;

TEST(RenderingTest, SoftwareRenderersTurnCompositingOff) {
  struct Case {
    std::optional<std::string> renderer;
    DriDevice dri;
    SoftwareGlForced forced;
    RenderingChoice expected;
  };
  const Case cases[] = {
      // CPU renderers, whatever device is present.
      {"llvmpipe (LLVM 15.0.6, 256 bits)", DriDevice::present, SoftwareGlForced::no, off},
      {"softpipe", DriDevice::present, SoftwareGlForced::no, off},
      {"Software Rasterizer", DriDevice::present, SoftwareGlForced::no, off},
      {"Mesa DRI swrast", DriDevice::present, SoftwareGlForced::no, off},
      {"LLVMPIPE", DriDevice::present, SoftwareGlForced::no, off},
      // GL asked and no renderer named: nothing to accelerate with.
      {"", DriDevice::present, SoftwareGlForced::no, off},
      {"  ", DriDevice::present, SoftwareGlForced::no, off},
      // No DRI device: GL can only run on the CPU, even when a name came.
      {std::nullopt, DriDevice::absent, SoftwareGlForced::no, off},
      {"", DriDevice::absent, SoftwareGlForced::no, off},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", DriDevice::absent, SoftwareGlForced::no, off},
      // Software forced by the environment on a machine with a GPU.
      {std::nullopt, DriDevice::present, SoftwareGlForced::yes, off},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", DriDevice::present, SoftwareGlForced::yes, off},
      // Real GPUs keep the web view's defaults.
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", DriDevice::present, SoftwareGlForced::no, keep},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", DriDevice::present, SoftwareGlForced::no, keep},
      {"NVIDIA GeForce GTX 1660/PCIe/SSE2", DriDevice::present, SoftwareGlForced::no, keep},
      {"virgl", DriDevice::present, SoftwareGlForced::no, keep},
      // The renderer not asked, a render node present: trust the device.
      {std::nullopt, DriDevice::present, SoftwareGlForced::no, keep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.renderer.value_or("(not asked)"));
    EXPECT_EQ(choose_rendering({c.renderer, c.dri, c.forced}), c.expected);
  }
}

TEST(RenderingTest, EnvironmentForcingSoftwareGl) {
  struct Case {
    const char* libgl_always_software;
    const char* gallium_driver;
    SoftwareGlForced expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, SoftwareGlForced::no},
      {"1", nullptr, SoftwareGlForced::yes},
      {"true", nullptr, SoftwareGlForced::yes},
      {"0", nullptr, SoftwareGlForced::no},
      {"false", nullptr, SoftwareGlForced::no},
      {"", nullptr, SoftwareGlForced::no},
      {nullptr, "llvmpipe", SoftwareGlForced::yes},
      {nullptr, "softpipe", SoftwareGlForced::yes},
      {nullptr, "swr", SoftwareGlForced::yes},
      {nullptr, "radeonsi", SoftwareGlForced::no},
      {nullptr, "iris", SoftwareGlForced::no},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.libgl_always_software ? c.libgl_always_software : "(unset)") + " / " +
                 (c.gallium_driver ? c.gallium_driver : "(unset)"));
    EXPECT_EQ(read_software_gl_forced(c.libgl_always_software, c.gallium_driver), c.expected);
  }
}

// The facts of this machine as the program reads them: the environment's
// word on software GL, and a render node exactly when /dev/dri holds one.
TEST(RenderingTest, MachineFactsComeFromTheEnvironmentAndTheRenderNodes) {
  bool render_node = false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    render_node = render_node || it->path().filename().string().starts_with("renderD");
  }
  const DriDevice expected_device = render_node ? DriDevice::present : DriDevice::absent;
  struct Case {
    const char* libgl_always_software;
    const char* gallium_driver;
    SoftwareGlForced expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, SoftwareGlForced::no},
      {"1", nullptr, SoftwareGlForced::yes},
      {nullptr, "llvmpipe", SoftwareGlForced::yes},
      {"0", "iris", SoftwareGlForced::no},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv libgl("LIBGL_ALWAYS_SOFTWARE", c.libgl_always_software);
    testing::ScopedEnv gallium("GALLIUM_DRIVER", c.gallium_driver);
    const RendererFacts facts = read_renderer_facts();
    EXPECT_EQ(facts.software_forced, c.expected);
    EXPECT_EQ(facts.dri_device, expected_device);
    EXPECT_FALSE(facts.gl_renderer.has_value());  // GL is never asked at start
    if (c.expected == SoftwareGlForced::yes) {
      EXPECT_EQ(choose_rendering(facts), off);
    }
  }
}

}  // namespace
}  // namespace ridod::shell
