/*
 * Turns system text files and the scheduler's affinity mask into plain answers. The parsers work
 * on text handed to them and open nothing; `read_os_version` and `read_network_state` do the
 * reading and pass the contents on. Both routing tables go through `for_each_route_row`, and the
 * two default-route checks then pick columns by position. Nothing is cached, so each read sees the
 * system as it then is, and a failed read ends in an empty or fallback answer, not an error.
 */
#include "platform/os_facts.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "platform/fs.hpp"

namespace ridod::platform {
namespace {

std::string_view trim_os_blank(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `row` with the blank-separated fields of each line.
template <class Row>
void for_each_route_row(std::string_view table, Row row) {
  while (!table.empty()) {
    const auto end = table.find('\n');
    // Without a newline `end` is npos and the substring runs to the end of the text, so an
    // unterminated last line still counts.
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // The fields are views into `table`; a row handler must copy whatever it keeps.
    std::vector<std::string_view> fields;
    while (true) {
      line = trim_os_blank(line);
      if (line.empty()) break;
      const auto gap = line.find_first_of(" \t");
      fields.push_back(line.substr(0, gap));
      if (gap == std::string_view::npos) break;
      line.remove_prefix(gap);
    }
    if (!fields.empty()) row(fields);
  }
}

// The whole field must be hexadecimal and fit 32 bits: "0003" gives 3, while an empty field, "0x1"
// (parsing stops at the x) or nine significant digits give none.
std::optional<std::uint32_t> hex_field(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

constexpr std::uint32_t route_up_flag = 0x0001;

bool ipv4_default_route(std::string_view table) {
  bool found = false;
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the first
  // line names the columns.
  for_each_route_row(table, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 8 || f[0] == "Iface" || f[0] == "lo") return;
    const auto destination = hex_field(f[1]);
    const auto flags = hex_field(f[3]);
    const auto mask = hex_field(f[7]);
    if (destination == 0u && mask == 0u && flags && (*flags & route_up_flag) != 0) found = true;
  });
  return found;
}

bool ipv6_default_route(std::string_view table) {
  bool found = false;
  // destination, prefix length, source, source prefix, next hop, metric,
  // use count, reference count, flags, interface.
  for_each_route_row(table, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 10 || f[9] == "lo") return;
    const auto flags = hex_field(f[8]);
    // Destination and prefix length are compared as text, at the fixed widths the kernel prints;
    // ::/1 has the same 32 zeros but prefix "01" and is no default route.
    if (f[0] == std::string(32, '0') && f[1] == "00" && flags && (*flags & route_up_flag) != 0) {
      found = true;
    }
  });
  return found;
}

}  // namespace

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim_os_blank(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || line.starts_with("#")) continue;
    std::string_view value = trim_os_blank(line.substr(eq + 1));
    // The size check keeps a lone quote from matching itself as both ends, which would make size()
    // - 2 wrap around. Backslash escapes inside the quotes stay as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace(std::string(trim_os_blank(line.substr(0, eq))), std::string(value));
  }
  return out;
}

std::vector<std::filesystem::path> default_os_release_paths() { return {"/etc/os-release", "/usr/lib/os-release"}; }

std::optional<std::string> read_os_version(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& path : candidates) {
    auto text = read_file(path);
    if (!text) continue;
    const auto fields = parse_os_release(*text);
    const auto version = fields.find("VERSION_ID");
    if (version == fields.end() || version->second.empty()) return std::nullopt;
    return version->second;
  }
  return std::nullopt;
}

std::string os_version_text() { return read_os_version(default_os_release_paths()).value_or("unknown"); }

NetworkState network_state_from_routes(std::string_view ipv4_routes, std::string_view ipv6_routes) {
  return ipv4_default_route(ipv4_routes) || ipv6_default_route(ipv6_routes) ? NetworkState::online
                                                                              : NetworkState::offline;
}

NetworkState read_network_state() {
  const auto ipv4 = read_file("/proc/net/route");
  const auto ipv6 = read_file("/proc/net/ipv6_route");
  // The views point into `ipv4` and `ipv6`, which outlive the call.
  return network_state_from_routes(ipv4 ? std::string_view(*ipv4) : std::string_view(),
                                   ipv6 ? std::string_view(*ipv6) : std::string_view());
}

std::size_t usable_processor_count() {
  // hardware_concurrency may answer 0 when it cannot tell, hence the floor of one.
  const std::size_t machine = std::max(1u, std::thread::hardware_concurrency());
  // A mask wide enough for every processor the machine may bring online;
  // CPU_ALLOC because cpu_set_t holds only 1024.
  const std::size_t width = std::max<std::size_t>(machine, 1024);
  cpu_set_t* mask = CPU_ALLOC(width);
  if (mask == nullptr) return machine;
  // CPU_ALLOC rounds up to whole mask words, so the size the other calls get comes from
  // CPU_ALLOC_SIZE: 1024 processors take 128 bytes.
  const std::size_t bytes = CPU_ALLOC_SIZE(width);
  CPU_ZERO_S(bytes, mask);
  std::size_t usable = machine;
  if (::sched_getaffinity(0, bytes, mask) == 0) {
    usable = static_cast<std::size_t>(CPU_COUNT_S(bytes, mask));
  }
  CPU_FREE(mask);
  return std::max<std::size_t>(1, usable);
}

}  // namespace ridod::platform
