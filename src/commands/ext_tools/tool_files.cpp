#include "commands/ext_tools/tool_files.hpp"

#include <array>

#include "content_rules/text_basics.hpp"
#include "core/crypto/digests.hpp"

namespace ridod::ext_tools {
namespace {

std::string_view install_word(discovery::AppInstallState state) {
  switch (state) {
    case discovery::AppInstallState::installed: return "installed";
    case discovery::AppInstallState::not_installed: return "notInstalled";
    case discovery::AppInstallState::unreadable: return "unknown";
  }
  return "unknown";
}

}  // namespace

ToolProbe probe_from_lookup(std::string id, const discovery::InstallLookup& lookup) {
  ToolProbe probe;
  probe.id = std::move(id);
  probe.install = std::string(install_word(lookup.state));
  probe.needs_reinstall = lookup.state == discovery::AppInstallState::not_installed && lookup.incomplete;
  probe.version = lookup.version;  // already cleaned by the lookup
  return probe;
}

json::Value tool_probes_value(const std::vector<ToolProbe>& probes) {
  json::Array out;
  out.reserve(probes.size());
  for (const auto& probe : probes) {
    json::Object one;
    one.insert_or_assign("id", json::Value(probe.id));
    one.insert_or_assign("install", json::Value(probe.install));
    one.insert_or_assign("needsReinstall", json::Value(probe.needs_reinstall));
    one.insert_or_assign("version", probe.version ? json::Value(*probe.version) : json::Value());
    out.emplace_back(std::move(one));
  }
  return json::Value(std::move(out));
}

std::vector<content_rules::ToolEntry> probe_entries(const ExtToolsState& state, const std::vector<std::string>& ids) {
  std::vector<content_rules::ToolEntry> out;
  for (const auto& id : ids) {
    if (auto entry = cached_tool_entry(state, id)) out.push_back(std::move(*entry));
  }
  return out;
}

std::optional<std::string> read_latest_version(std::string_view note) {
  auto parsed = json::from_text<json::Value>(note);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* version = parsed->as_object().find("version");
  if (version == nullptr || !version->is_string()) return std::nullopt;
  std::string_view text = content_rules::trim_white_space(version->as_string());
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (text.empty() || text.size() > latest_version_max_bytes) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> png_data_address(std::string_view bytes) {
  static constexpr std::array<unsigned char, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < signature.size()) return std::nullopt;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) != signature[i]) return std::nullopt;
  }
  return "data:image/png;base64," + crypto::base64_encode(bytes);
}

asio::awaitable<Result<std::optional<std::string>, std::string>> tool_latest_version(const ExtToolsState& state,
                                                                                      std::string id,
                                                                                      ToolFileFetch fetch) {
  auto entry = cached_tool_entry(state, id);
  if (!entry) co_return fail(std::move(entry).error());
  if (!entry->latest) co_return std::optional<std::string>();
  auto fetching = fetch(*entry->latest, latest_note_cap);
  auto note = co_await std::move(fetching);
  if (!note) co_return std::optional<std::string>();
  co_return read_latest_version(*note);
}

asio::awaitable<Result<std::optional<std::string>, std::string>> tool_icon(ExtToolsState& state, std::string id,
                                                                            ToolFileFetch fetch) {
  auto entry = cached_tool_entry(state, id);
  if (!entry) co_return fail(std::move(entry).error());
  if (!entry->icon) co_return std::optional<std::string>();
  if (auto known = state.cached_icon(*entry->icon)) co_return std::move(*known);
  auto fetching = fetch(*entry->icon, icon_cap);
  auto bytes = co_await std::move(fetching);
  std::optional<std::string> value = bytes ? png_data_address(*bytes) : std::nullopt;
  state.store_icon(*entry->icon, value);
  co_return value;
}

}  // namespace ridod::ext_tools
