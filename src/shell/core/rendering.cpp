/*
 * Chooses whether the web views keep accelerated compositing. read_renderer_facts collects a
 * render node's presence and two environment variables, and choose_rendering turns such facts into
 * a choice without touching the machine. The environment reader and the choice both match renderer
 * names through is_software_renderer, so a name added there changes both.
 */
#include "shell/core/rendering.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace ridod::shell {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for most negative values, which
// plain char can give for bytes above 0x7F.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool is_software_renderer(std::string_view gl_renderer) {
  // Mesa names its CPU renderers "llvmpipe (LLVM …)", "softpipe" and
  // "Software Rasterizer" (the classic swrast); "swr" and "swrast" appear
  // in older stacks.
  static constexpr std::array<std::string_view, 4> names{"llvmpipe", "softpipe", "software rasterizer", "swrast"};
  const std::string name = lowered(gl_renderer);
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return name.find(n) != std::string::npos; });
}

RenderingChoice choose_rendering(const RendererFacts& facts) {
  if (facts.dri_device == DriDevice::absent) return RenderingChoice::compositing_off;
  if (facts.software_forced == SoftwareGlForced::yes) return RenderingChoice::compositing_off;
  if (facts.gl_renderer) {
    const std::string_view name = *facts.gl_renderer;
    // A blank name means GL gave no renderer, while an unset one skips both name tests.
    if (name.find_first_not_of(" \t") == std::string_view::npos) return RenderingChoice::compositing_off;
    if (is_software_renderer(name)) return RenderingChoice::compositing_off;
  }
  return RenderingChoice::keep_default;
}

SoftwareGlForced read_software_gl_forced(const char* libgl_always_software, const char* gallium_driver) {
  // Mesa reads LIBGL_ALWAYS_SOFTWARE as a boolean: set and not false.
  if (libgl_always_software != nullptr) {
    const std::string value = lowered(libgl_always_software);
    if (!value.empty() && value != "0" && value != "false" && value != "no" && value != "n" && value != "f") {
      return SoftwareGlForced::yes;
    }
  }
  if (gallium_driver != nullptr && is_software_renderer(gallium_driver)) return SoftwareGlForced::yes;
  // Compared whole, since swr is shorter than the listed swrast and the substring search misses
  // it.
  if (gallium_driver != nullptr && lowered(gallium_driver) == "swr") return SoftwareGlForced::yes;
  return SoftwareGlForced::no;
}

RendererFacts read_renderer_facts() {
  RendererFacts facts;
  std::error_code ec;
  // A missing /dev/dri sets ec and gives an end iterator, so the loop is skipped and the device
  // stays absent.
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) {
      facts.dri_device = DriDevice::present;
      break;
    }
  }
  facts.software_forced = read_software_gl_forced(std::getenv("LIBGL_ALWAYS_SOFTWARE"), std::getenv("GALLIUM_DRIVER"));
  return facts;
}

}  // namespace ridod::shell
