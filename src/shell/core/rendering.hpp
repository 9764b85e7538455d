// How the web views render. On a machine with a GPU the web view keeps
// its own defaults. When GL would run on the CPU (Mesa's llvmpipe or
// softpipe, any "software rasterizer", or no DRI device at all),
// accelerated compositing only adds work: every layer is drawn once by
// the web process and again by the software GL renderer, which costs
// start time and memory and buys nothing. Then compositing is turned off.
//
// The decision is pure: it takes the facts the GTK side gathered and says
// what to do. The GTK side does not ask GL for its renderer at start (that
// loads and initialises the GL driver in the program's own process, which
// costs more than it saves); it gives the presence of a render node and
// whether software GL was forced by the environment, and the renderer
// name only when it already has one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ridod::shell {

enum class DriDevice { present, absent };
// Whether the environment tells GL to run in software (LIBGL_ALWAYS_SOFTWARE
// or a software GALLIUM_DRIVER).
enum class SoftwareGlForced { no, yes };

struct RendererFacts {
  // The GL renderer string; nullopt when it was not asked. An empty string
  // means GL was asked and gave no renderer.
  std::optional<std::string> gl_renderer;
  DriDevice dri_device = DriDevice::absent;
  SoftwareGlForced software_forced = SoftwareGlForced::no;
};

enum class RenderingChoice { keep_default, compositing_off };

// True when the renderer name is one of the CPU renderers.
bool is_software_renderer(std::string_view gl_renderer);

RenderingChoice choose_rendering(const RendererFacts& facts);

// Whether the value of LIBGL_ALWAYS_SOFTWARE / GALLIUM_DRIVER asks for
// software GL (a null value is an unset variable).
SoftwareGlForced read_software_gl_forced(const char* libgl_always_software, const char* gallium_driver);

// The facts of this machine, gathered without loading GL: a GL query at
// start (display, context, renderer string) takes longer than the whole
// first frame on a software renderer, and maps the GL driver into the
// process. A render node under /dev/dri and the environment's word on
// software GL; no renderer name.
RendererFacts read_renderer_facts();

}  // namespace ridod::shell
