/*
 * Reads display adapters, total memory and the system version from files and turns them into one
 * JSON report for a block page. Collecting records a gap instead of failing, and the report
 * builder derives its status word from those gaps. The entry point passes the page gate, collects,
 * builds, and passes the gate again before it answers. The source paths and the random source come
 * from the caller, and no state is kept here between calls.
 */
#include "blocks/pages/hardware_facts.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <system_error>

#include "blocks/pages/page_gate.hpp"
#include "core/crypto/hex.hpp"
#include "platform/fs.hpp"
#include "platform/os_facts.hpp"

namespace ridod::blocks {
namespace {

namespace stdfs = std::filesystem;

// The result is a view into the caller's text and must not outlive it.
std::string_view trim_blank(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string> read_small_text(const stdfs::path& path) {
  auto text = platform::read_file(path);
  // Text over 65536 bytes counts as unreadable. An empty file gives an empty string, not none, so
  // callers that need content test for it.
  if (!text || text->size() > 65536) return std::nullopt;
  return std::string(trim_blank(*text));
}

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  // `from_chars` does not accept the prefix itself, so "0x10DE" is cut to "10DE" before it is read
  // as 4318.
  if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The whole text must be the number: "12a" stops early and an overflowing value sets `ec`, and
  // both give none.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "card" followed by digits only (connectors are "card0-DP-1").
std::optional<unsigned> card_number(const std::string& name) {
  if (!name.starts_with("card")) return std::nullopt;
  // For "card0-DP-1" the rest is "0-DP-1", where parsing stops at the dash, so connectors drop
  // out; a bare "card" leaves empty text and drops out too.
  return parse_number<unsigned>(std::string_view(name).substr(4), 10);
}

// "DDDD:BB:DD.F", a PCI device's address as sysfs names its folder.
bool is_pci_address(std::string_view name) {
  // Each x stands for one lower-case hex digit; the other characters must match as they are.
  static constexpr std::string_view form = "xxxx:xx:xx.x";
  if (name.size() != form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const char c = name[i];
    if (form[i] != 'x') {
      if (c != form[i]) return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The card's "device" link leads to its PCI device's folder, named by its
// address; Intel puts its integrated graphics at 0000:00:02.0 on every
// platform, and NVIDIA's PCI graphics are never part of the processor.
GpuKind adapter_kind(std::uint32_t vendor_id, const stdfs::path& device) {
  std::error_code ec;
  const auto target = stdfs::read_symlink(device, ec);
  if (ec) return GpuKind::unknown;
  // The link is read but not followed, and just its last part counts: "../../../0000:00:02.0"
  // gives "0000:00:02.0".
  const std::string address = target.filename().string();
  // This comes before the vendor tests, so an NVIDIA device that does not sit at a PCI address
  // stays unknown instead of becoming discrete.
  if (!is_pci_address(address)) return GpuKind::unknown;
  if (vendor_id == 0x8086 && address == "0000:00:02.0") return GpuKind::integrated;
  if (vendor_id == 0x10DE) return GpuKind::discrete;
  return GpuKind::unknown;
}

std::optional<std::uint64_t> read_meminfo_total(const stdfs::path& meminfo) {
  auto text = platform::read_file(meminfo);
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a line feed leaves `rest` empty, which ends the loop after that line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("MemTotal:")) continue;
    // Nine is the length of "MemTotal:". A line "MemTotal:   16384 kB" becomes "16384 kB", then
    // 16384, and is returned as 16777216 bytes.
    line = trim_blank(line.substr(9));
    if (!line.ends_with("kB")) return std::nullopt;
    auto kb = parse_number<std::uint64_t>(trim_blank(line.substr(0, line.size() - 2)), 10);
    // The upper bound keeps the multiplication by 1024 within 64 bits; a zero total counts as
    // unread.
    if (!kb || *kb == 0 || *kb > UINT64_MAX / 1024) return std::nullopt;
    return *kb * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> gpu_vendor_name(std::uint32_t vendor_id) {
  switch (vendor_id) {
    case 0x1002: return "amd";
    case 0x10DE: return "nvidia";
    case 0x5143: return "qualcomm";
    case 0x8086: return "intel";
    default: return std::nullopt;
  }
}

AdapterList list_display_adapters(const stdfs::path& sys_root) {
  AdapterList list;
  const stdfs::path drm = sys_root / "class" / "drm";
  std::vector<std::pair<unsigned, stdfs::path>> cards;
  std::error_code ec;
  stdfs::directory_iterator it(drm, ec);
  if (ec) return list;
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return list;
    if (auto number = card_number(it->path().filename().string())) cards.emplace_back(*number, it->path());
  }
  // Directory order is unspecified. Sorting by the parsed number puts card2 before card10, which
  // sorting by name would reverse.
  std::sort(cards.begin(), cards.end());
  list.complete = true;
  for (const auto& [number, card] : cards) {
    const stdfs::path device = card / "device";
    const auto vendor_text = read_small_text(device / "vendor");
    const auto vendor = vendor_text ? parse_number<std::uint32_t>(*vendor_text, 16) : std::nullopt;
    if (!vendor) {
      // A card without a readable PCI vendor (a virtual display) is left
      // out, and the list is no longer sure to be whole.
      list.complete = false;
      continue;
    }
    AdapterFacts facts;
    facts.vendor_id = *vendor;
    facts.kind = adapter_kind(*vendor, device);
    // A missing model or driver version does not clear `complete`; the report builder finds such
    // gaps itself and lowers the status.
    if (auto model = read_small_text(device / "product_name"); model && !model->empty()) facts.model = *model;
    // Zero stands for a missing file, unreadable text and a true zero alike.
    if (auto vram = read_small_text(device / "mem_info_vram_total"))
      facts.dedicated_memory = parse_number<std::uint64_t>(*vram, 10).value_or(0);
    std::error_code link_ec;
    // The last part of the driver link names the folder looked up under "module"; without a
    // version file there the version stays empty.
    const auto driver = stdfs::read_symlink(device / "driver", link_ec);
    if (!link_ec) {
      if (auto version = read_small_text(sys_root / "module" / driver.filename() / "version");
          version && !version->empty())
        facts.driver_version = *version;
    }
    list.adapters.push_back(std::move(facts));
  }
  return list;
}

HostFacts collect_host_facts(const HardwareSources& sources) {
  HostFacts facts;
  facts.adapters = list_display_adapters(sources.sys_root);
  facts.memory_bytes = read_meminfo_total(sources.meminfo);
  facts.os_version = platform::read_os_version(sources.os_release);
  return facts;
}

Result<json::Value, payload::TaskError> build_hardware_report(const HostFacts& facts, const RandomSource& random) {
  std::vector<const AdapterFacts*> kept;
  // An adapter with neither a known vendor nor any known memory is dropped before the status is
  // worked out, so it cannot turn "ready" into "partial". The pointers lead into `facts`, which
  // outlives them.
  for (const auto& adapter : facts.adapters.adapters)
    if (gpu_vendor_name(adapter.vendor_id) || adapter.dedicated_memory != 0) kept.push_back(&adapter);
  const bool has_memory = facts.memory_bytes.has_value();
  const bool has_version = facts.os_version.has_value();
  std::string status;
  if (facts.adapters.complete) {
    const bool adapter_gap = std::any_of(kept.begin(), kept.end(), [](const AdapterFacts* a) {
      return !gpu_vendor_name(a->vendor_id) || !a->model || !a->driver_version || a->kind == GpuKind::unknown;
    });
    // An AMD card's kind is unknown to `adapter_kind`, so a collected report with one is at best
    // "partial". No adapters at all, with memory and version known, is "ready".
    status = adapter_gap || !has_memory || !has_version ? "partial" : "ready";
  } else {
    // An incomplete list rules out "ready"; "unknown" means that not a single fact was obtained.
    status = kept.empty() && !has_memory && !has_version ? "unknown" : "partial";
  }
  json::Array gpus;
  for (const AdapterFacts* adapter : kept) {
    std::array<std::uint8_t, 16> bytes{};
    // An empty `std::function` would throw when called, so it is tested first and reported like a
    // failing source. With no adapters kept the source is not needed and cannot fail the report.
    if (!random || !random(bytes)) return fail(payload::TaskError::failed);
    const auto text_or_null = [](const std::optional<std::string>& text) {
      return text ? json::Value(*text) : json::Value(nullptr);
    };
    json::Object gpu;
    gpu.insert_or_assign("gpuRef", json::Value(crypto::hex_lower(bytes)));
    gpu.insert_or_assign("vendor", text_or_null(gpu_vendor_name(adapter->vendor_id)));
    gpu.insert_or_assign("model", text_or_null(adapter->model));
    gpu.insert_or_assign("dedicatedMemoryBytes", json::Value(adapter->dedicated_memory));
    gpu.insert_or_assign("driverVersion", text_or_null(adapter->driver_version));
    gpu.insert_or_assign("kind", adapter->kind == GpuKind::unknown
                                     ? json::Value(nullptr)
                                     : json::Value(std::string(adapter->kind == GpuKind::integrated ? "integrated"
                                                                                                   : "discrete")));
    gpus.emplace_back(std::move(gpu));
  }
  json::Object report;
  report.insert_or_assign("status", json::Value(std::move(status)));
  report.insert_or_assign("gpus", json::Value(std::move(gpus)));
  report.insert_or_assign("memoryBytes", has_memory ? json::Value(*facts.memory_bytes) : json::Value(nullptr));
  report.insert_or_assign("osVersion", has_version ? json::Value(*facts.os_version) : json::Value(nullptr));
  return json::Value(std::move(report));
}

Result<json::Value, payload::TaskError> run_block_preview_hardware(const BlockApp& app, const CallerView& caller,
                                                                   std::uint32_t generation,
                                                                   std::string_view page_sha256,
                                                                   const json::Value& args,
                                                                   const HardwareSources& sources,
                                                                   const RandomSource& random) {
  using payload::TaskError;
  if (!is_main_app_origin_caller(app, caller)) return fail(TaskError::not_permitted);
  if (!args.is_object() || !args.as_object().empty()) return fail(TaskError::invalid_params);
  const auto now = [] { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); };
  // The first gate stands before the file reads, so a page it refuses causes none.
  RIDOD_TRY_VOID(gate_page_host_call(app, generation, page_sha256, "hardware", now()));
  auto report = build_hardware_report(collect_host_facts(sources), random);
  if (!report) return report;
  // `now()` is called again, so this gate judges the page at the present time and not at the time
  // the first one saw.
  RIDOD_TRY_VOID(gate_page_host_call(app, generation, page_sha256, "hardware", now()));
  return report;
}

}  // namespace ridod::blocks
