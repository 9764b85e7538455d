#include "shell/core/window_state.hpp"

#include <limits>

#include "core/fs/durable_write.hpp"
#include "core/json/json.hpp"
#include "platform/fs.hpp"
#include "shell/core/permissions.hpp"
#include "shell/core/window_size.hpp"

namespace ridod::shell {
namespace {

std::optional<std::uint32_t> read_size(const json::Object& entry, std::string_view key) {
  const json::Value* v = entry.find(key);
  if (v == nullptr || v->kind() != json::Kind::unsigned_int) return std::nullopt;
  const std::uint64_t n = v->as_unsigned();
  if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<std::int32_t> read_position(const json::Object& entry, std::string_view key) {
  const json::Value* v = entry.find(key);
  if (v == nullptr) return std::nullopt;
  if (v->kind() == json::Kind::unsigned_int) {
    if (v->as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(v->as_unsigned());
  }
  if (v->kind() == json::Kind::signed_int) {
    if (v->as_signed() < std::numeric_limits<std::int32_t>::min()) return std::nullopt;
    return static_cast<std::int32_t>(v->as_signed());
  }
  return std::nullopt;
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates states;
  auto value = json::from_text<json::Value>(text);
  if (!value || !value->is_object()) return states;
  for (const auto& [label, entry] : value->as_object()) {
    if (!entry.is_object()) continue;
    const json::Object& fields = entry.as_object();
    auto width = read_size(fields, "width");
    auto height = read_size(fields, "height");
    auto x = read_position(fields, "x");
    auto y = read_position(fields, "y");
    const json::Value* maximized = fields.find("maximized");
    if (!width || !height || !x || !y || maximized == nullptr || !maximized->is_bool()) continue;
    states.insert_or_assign(label, WindowGeometry{*width, *height, *x, *y, maximized->as_bool()});
  }
  return states;
}

std::string window_states_text(const WindowStates& states) {
  json::Object root;
  for (const auto& [label, g] : states) {
    json::Object entry;
    entry.insert_or_assign("width", json::Value(static_cast<std::uint64_t>(g.width)));
    entry.insert_or_assign("height", json::Value(static_cast<std::uint64_t>(g.height)));
    entry.insert_or_assign("x", json::Value(static_cast<std::int64_t>(g.x)));
    entry.insert_or_assign("y", json::Value(static_cast<std::int64_t>(g.y)));
    entry.insert_or_assign("maximized", json::Value(g.maximized));
    root.insert_or_assign(label, json::Value(std::move(entry)));
  }
  return json::to_text(json::Value(std::move(root)));
}

WindowStates read_window_states(const std::filesystem::path& roaming_folder) {
  auto text = platform::read_file(roaming_folder / window_state_file);
  if (!text) return {};
  return parse_window_states(*text);
}

Result<void, std::string> save_window_states(const std::filesystem::path& roaming_folder,
                                             const WindowStates& windows) {
  WindowStates merged = read_window_states(roaming_folder);
  for (const auto& [label, geometry] : windows) merged.insert_or_assign(label, geometry);
  if (auto made = platform::make_directories(roaming_folder); !made) return fail(made.error().display());
  auto written = fs::write_file_atomically(roaming_folder / window_state_file, window_states_text(merged));
  if (!written) return fail(written.error().display());
  return ok;
}

std::optional<WindowGeometry> restorable_geometry(const WindowStates& states, std::string_view label) {
  if (label == main_label) return std::nullopt;
  auto it = states.find(label);
  if (it == states.end()) return std::nullopt;
  return it->second;
}

}  // namespace ridod::shell
