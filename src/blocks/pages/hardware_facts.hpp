// The hardware facts a block page may read: display adapters, total
// memory and the system version. Collecting never fails for lack of a
// fact: whatever cannot be read is null and the status word says how
// complete the report is. The facts come from the files the kernel and the
// distribution publish (the DRM cards and their PCI ids under /sys, total
// memory in /proc/meminfo, the system's os-release); tests point the
// collection at a fixture tree instead.
//
// Every adapter gets a fresh random reference per report: nothing in the
// answer identifies the machine across calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "blocks/permit/preview.hpp"
#include "core/base/result.hpp"
#include "core/json/value.hpp"
#include "core/payload/task_error.hpp"

namespace ridod::blocks {

enum class GpuKind : std::uint8_t { integrated, discrete, unknown };

struct AdapterFacts {
  std::optional<std::string> model;
  std::optional<std::string> driver_version;
  std::uint64_t dedicated_memory = 0;
  std::uint32_t vendor_id = 0;
  GpuKind kind = GpuKind::unknown;
};

struct AdapterList {
  std::vector<AdapterFacts> adapters;
  // True only when the enumeration ran to its end and every adapter read.
  bool complete = false;
};

struct HostFacts {
  AdapterList adapters;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::string> os_version;
};

// Where the facts are read from.
struct HardwareSources {
  std::filesystem::path sys_root = "/sys";
  std::filesystem::path meminfo = "/proc/meminfo";
  std::vector<std::filesystem::path> os_release{"/etc/os-release", "/usr/lib/os-release"};
};

// The DRM cards ("card" followed by digits) with a PCI vendor id, in
// number order. An adapter's kind is what the PCI device tells for sure:
// Intel's own graphics sit at the fixed address 0000:00:02.0 (integrated),
// an NVIDIA PCI device is an add-in or MXM part (discrete); any other,
// AMD's APUs and cards among them, stays unknown.
AdapterList list_display_adapters(const std::filesystem::path& sys_root);
HostFacts collect_host_facts(const HardwareSources& sources);

// "amd", "nvidia", "qualcomm", "intel", or none.
std::optional<std::string> gpu_vendor_name(std::uint32_t vendor_id);

// Fills 16 bytes for one adapter reference.
using RandomSource = std::function<Result<void, std::string>(std::span<std::uint8_t>)>;

// The report: {status, gpus, memoryBytes, osVersion}; failed when the
// random source fails.
Result<json::Value, payload::TaskError> build_hardware_report(const HostFacts& facts, const RandomSource& random);

// block_preview_hardware after its arguments were read: the main view
// only, `args` an empty object, then the page gate (grant "hardware"),
// the facts, and the gate once more, so a page replaced while the facts
// were read gets none. Run it in the blocking pool.
Result<json::Value, payload::TaskError> run_block_preview_hardware(const BlockApp& app, const CallerView& caller,
                                                                   std::uint32_t generation,
                                                                   std::string_view page_sha256,
                                                                   const json::Value& args,
                                                                   const HardwareSources& sources,
                                                                   const RandomSource& random);

}  // namespace ridod::blocks
