#include "blocks/managed/frame/vantle_paths.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace ridod::managed {

namespace {

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ascii_nocase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<VantleModPath> classify_vantle_mod_path(const std::optional<std::string>& filter_root,
                                                      std::string_view relative) {
  const std::string_view root = filter_root ? std::string_view(*filter_root) : default_mods_filter_root;
  if (root.empty() || relative.size() <= root.size() || relative[root.size()] != '/') return std::nullopt;
  if (!equal_ascii_nocase(relative.substr(0, root.size()), root)) return std::nullopt;
  auto rest = relative.substr(root.size() + 1);
  VantleModKind kind;
  if (starts_with_nocase(rest, "mods/")) {
    kind = VantleModKind::mods;
    rest.remove_prefix(5);
  } else if (starts_with_nocase(rest, "bin/mods/")) {
    kind = VantleModKind::bin_mods;
    rest.remove_prefix(9);
  } else {
    return std::nullopt;
  }
  const auto part = rest.substr(0, rest.find('/'));
  if (part.empty()) return std::nullopt;
  return VantleModPath{kind, std::string(part)};
}

}  // namespace ridod::managed
