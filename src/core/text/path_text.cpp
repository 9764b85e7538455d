#include "core/text/path_text.hpp"

#include <vector>

#include "core/crypto/sha256.hpp"
#include "core/text/unicode.hpp"

namespace ridod::text {
namespace {

std::string valid_text(std::string_view text) { return lossy_utf8(text); }

void fold_slashes(std::string& text) {
  for (char& c : text) {
    if (c == '/') {
      c = '\\';
    }
  }
}

void trim_trailing_backslashes(std::string& text) {
  while (!text.empty() && text.back() == '\\') {
    text.pop_back();
  }
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) {
      return false;
    }
  }
  return true;
}

// One component of a Windows path, as the platform's own path type splits
// it: a prefix ("C:", "\\server\share", "\\?\C:", ...), the root
// separator, ".", ".." or a plain name.
enum class ComponentKind { prefix, root, current, parent, name };

struct Component {
  ComponentKind kind;
  std::string_view text;
};

bool is_sep(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

// The text before the first separator and what follows that separator.
std::pair<std::string_view, std::string_view> next_component(std::string_view path, bool verbatim) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (is_sep(path[i], verbatim)) {
      return {path.substr(0, i), path.substr(i + 1)};
    }
  }
  return {path, std::string_view{}};
}

bool is_drive(std::string_view text) {
  return text.size() >= 2 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
         text[1] == ':';
}

enum class PrefixKind { none, verbatim, verbatim_unc, verbatim_disk, device, unc, disk };

struct Prefix {
  PrefixKind kind = PrefixKind::none;
  std::size_t length = 0;
};

Prefix parse_prefix(std::string_view path) {
  if (path.starts_with("\\\\")) {
    std::string_view rest = path.substr(2);
    if (rest.starts_with("?\\")) {
      rest = rest.substr(2);
      if (rest.starts_with("UNC\\")) {
        auto [server, after_server] = next_component(rest.substr(4), true);
        auto [share, unused] = next_component(after_server, true);
        (void)unused;
        return {PrefixKind::verbatim_unc, 8 + server.size() + (share.empty() ? 0 : 1 + share.size())};
      }
      auto [first, unused] = next_component(rest, true);
      (void)unused;
      if (first.size() == 2 && is_drive(first)) {
        return {PrefixKind::verbatim_disk, 6};
      }
      return {PrefixKind::verbatim, 4 + first.size()};
    }
    if (rest.starts_with(".\\") || rest.starts_with("./")) {
      auto [device, unused] = next_component(rest.substr(2), false);
      (void)unused;
      return {PrefixKind::device, 4 + device.size()};
    }
    auto [server, after_server] = next_component(rest, false);
    auto [share, unused] = next_component(after_server, false);
    (void)unused;
    if (!server.empty() && !share.empty()) {
      return {PrefixKind::unc, 2 + server.size() + 1 + share.size()};
    }
    return {};
  }
  if (is_drive(path)) {
    return {PrefixKind::disk, 2};
  }
  return {};
}

std::vector<Component> split_components(std::string_view path) {
  std::vector<Component> out;
  const Prefix prefix = parse_prefix(path);
  const bool verbatim = prefix.kind == PrefixKind::verbatim || prefix.kind == PrefixKind::verbatim_unc ||
                        prefix.kind == PrefixKind::verbatim_disk;
  std::string_view rest = path.substr(prefix.length);
  if (prefix.kind != PrefixKind::none) {
    out.push_back({ComponentKind::prefix, path.substr(0, prefix.length)});
  }
  const bool physical_root = !rest.empty() && is_sep(rest.front(), verbatim);
  const bool implicit_root =
      prefix.kind == PrefixKind::unc || prefix.kind == PrefixKind::device;
  if (physical_root) {
    out.push_back({ComponentKind::root, "\\"});
    rest.remove_prefix(1);
  } else if (implicit_root) {
    out.push_back({ComponentKind::root, "\\"});
  } else if (prefix.kind != PrefixKind::verbatim && prefix.kind != PrefixKind::verbatim_unc &&
             prefix.kind != PrefixKind::verbatim_disk) {
    // A leading "." is kept only on a path without a root ("." and ".\x").
    if (rest == "." || (rest.size() >= 2 && rest[0] == '.' && is_sep(rest[1], false))) {
      out.push_back({ComponentKind::current, "."});
      rest.remove_prefix(1);
    }
  }
  while (!rest.empty()) {
    auto [part, after] = next_component(rest, verbatim);
    rest = after;
    if (part.empty()) {
      continue;
    }
    if (part == ".") {
      // Inner "." components vanish, except in verbatim paths.
      if (verbatim) {
        out.push_back({ComponentKind::current, part});
      }
      continue;
    }
    out.push_back({part == ".." ? ComponentKind::parent : ComponentKind::name, part});
  }
  return out;
}

}  // namespace

std::string normalize_install_path_for_game(std::string_view game_key, std::string_view path) {
  std::string text = valid_text(path);
  fold_slashes(text);
  trim_trailing_backslashes(text);
  text = to_lower(text);
  constexpr std::string_view client_folder = "\\efgame";
  if (game_key == "lostark" && text.ends_with(client_folder)) {
    text.resize(text.size() - client_folder.size());
  }
  return text;
}

std::string strip_verbatim_prefix(std::string_view path) {
  std::string text = valid_text(path);
  fold_slashes(text);
  if (text.starts_with("\\\\?\\")) {
    text.erase(0, 4);
  }
  if (starts_with_ascii_nocase(text, "unc\\")) {
    text.replace(0, 4, "\\\\");
  }
  return text;
}

std::string normalize_windows_path_text(std::string_view text_in) {
  std::string text = valid_text(text_in);
  fold_slashes(text);
  if (text.size() >= 8 && is_char_boundary(text, 8) && starts_with_ascii_nocase(text, "\\\\?\\UNC\\")) {
    text.replace(0, 8, "\\\\");
  } else if (text.starts_with("\\\\?\\")) {
    text.erase(0, 4);
  }
  trim_trailing_backslashes(text);
  return to_lower(text);
}

std::string normalize_path_for_compare(std::string_view text_in) {
  std::string text = valid_text(text_in);
  fold_slashes(text);
  trim_trailing_backslashes(text);
  text = to_lower(text);
  if (text.size() >= 4 && text.starts_with("\\\\?\\")) {
    text.erase(0, 4);
    if (text.size() < 4) {
      return text;
    }
  }
  if (text.size() >= 4 && text.starts_with("unc\\")) {
    text.replace(0, 4, "\\\\");
  }
  return text;
}

bool paths_equal_normalized(std::string_view text, std::string_view path) {
  return normalize_path_for_compare(text) == normalize_path_for_compare(path);
}

bool paths_equal_for_game(std::string_view game_key, std::string_view text, std::string_view path) {
  return normalize_install_path_for_game(game_key, normalize_path_for_compare(text)) ==
         normalize_install_path_for_game(game_key, normalize_path_for_compare(path));
}

std::optional<std::filesystem::path> relative_path_under_root(std::string_view root_in, std::string_view path_in) {
  const std::string root_text = strip_verbatim_prefix(root_in);
  const std::string path_text = strip_verbatim_prefix(path_in);
  const std::vector<Component> root = split_components(root_text);
  const std::vector<Component> path = split_components(path_text);
  if (path.size() < root.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (to_lower(root[i].text) != to_lower(path[i].text)) {
      return std::nullopt;
    }
  }
  std::filesystem::path relative;
  for (std::size_t i = root.size(); i < path.size(); ++i) {
    if (path[i].kind != ComponentKind::name) {
      return std::nullopt;
    }
    relative /= std::filesystem::path(std::string(path[i].text));
  }
  return relative;
}

std::string hash_normalized_root_path(std::string_view text_in) {
  std::string text = valid_text(text_in);
  fold_slashes(text);
  trim_trailing_backslashes(text);
  text = to_lower(text);
  const auto digest = crypto::sha256(text);
  return crypto::hex_lower(std::span<const std::uint8_t>(digest.data(), 8));
}

int runtime_file_order_key(std::string_view path, std::string_view last, std::string_view first,
                           std::string_view base, std::span<const std::string> first_names) {
  if (path == last) {
    return 2;
  }
  if (path == first) {
    return 0;
  }
  if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/') {
    const std::string_view name = path.substr(base.size() + 1);
    for (const std::string& candidate : first_names) {
      if (name == candidate) {
        return 0;
      }
    }
  }
  return 1;
}

bool is_safe_absolute_path_argument(std::string_view text) {
  if (text.empty() || text.size() > 1024) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = next_utf8_scalar(text, i);
    if (!c) return false;
    if (*c == U'"' || *c < 32 || (*c >= 127 && *c <= 159)) return false;
  }
  return std::filesystem::path(std::string(text)).is_absolute();
}

}  // namespace ridod::text
