#include "platform/wine_locale.hpp"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace ridod::platform {
namespace {

constexpr std::string_view utf8_character_type = "C.UTF-8";

// The categories `LC_ALL` overrides besides the character type.
constexpr std::array<std::string_view, 11> other_categories = {
    "LC_COLLATE", "LC_MESSAGES", "LC_MONETARY",   "LC_NUMERIC",     "LC_TIME",      "LC_ADDRESS",
    "LC_IDENTIFICATION", "LC_MEASUREMENT", "LC_NAME", "LC_PAPER", "LC_TELEPHONE"};

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::optional<std::string_view> value_of(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment) {
    if (name_of(entry) == name && entry.size() > name.size()) return std::string_view(entry).substr(name.size() + 1);
  }
  return std::nullopt;
}

// `name=value` in place of every entry of that name.
void set_value(std::vector<std::string>& environment, std::string_view name, std::string_view value) {
  std::erase_if(environment, [name](const std::string& entry) { return name_of(entry) == name; });
  environment.push_back(std::string(name) + "=" + std::string(value));
}

}  // namespace

bool names_utf8_locale(std::string_view locale) noexcept {
  const auto dot = locale.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view set = locale.substr(dot + 1);
  set = set.substr(0, set.find('@'));
  std::string folded;
  for (const char c : set) {
    if (c == '-' || c == '_') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return folded == "utf8";
}

std::string utf8_form_of_locale(std::string_view locale) {
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::string(utf8_character_type);
  if (names_utf8_locale(locale)) return std::string(locale);
  const auto at = locale.find('@');
  const std::string_view modifier = at == std::string_view::npos ? std::string_view() : locale.substr(at);
  const std::string_view named = locale.substr(0, at);
  const std::string_view language = named.substr(0, named.find('.'));
  if (language.empty() || language == "C" || language == "POSIX") return std::string(utf8_character_type);
  return std::string(language) + ".UTF-8" + std::string(modifier);
}

LocaleLoad load_system_locale(std::string_view locale) {
  const std::string name(locale);
  // The empty name would ask for the locale of this process's own
  // environment: it is the "C" locale of the child that inherits it.
  if (name.empty()) return LocaleLoad::other_set;
  const locale_t loaded = ::newlocale(LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(0));
  if (loaded == static_cast<locale_t>(0)) return LocaleLoad::missing;
  const char* set = ::nl_langinfo_l(CODESET, loaded);
  const bool utf8 = set != nullptr && std::strcmp(set, "UTF-8") == 0;
  ::freelocale(loaded);
  return utf8 ? LocaleLoad::utf8 : LocaleLoad::other_set;
}

std::vector<std::string> with_utf8_character_type(std::vector<std::string> environment,
                                                  const LocaleLookup& load_locale) {
  // The character type as the C library reads it: the first of these that
  // is set and not empty; none at all is the "C" locale.
  const auto all = value_of(environment, "LC_ALL").value_or("");
  const auto ctype = value_of(environment, "LC_CTYPE").value_or("");
  const auto lang = value_of(environment, "LANG").value_or("");
  const std::string_view in_force = !all.empty() ? all : !ctype.empty() ? ctype : lang;
  if (!in_force.empty() && load_locale(in_force) == LocaleLoad::utf8) return environment;
  std::string character_type = utf8_form_of_locale(in_force);
  if (character_type != utf8_character_type && load_locale(character_type) != LocaleLoad::utf8) {
    character_type = std::string(utf8_character_type);
  }
  if (!all.empty()) {
    // An empty LC_ALL counts as unset; what it governed keeps its value.
    const std::string governed(all);
    for (const auto category : other_categories) {
      if (!value_of(environment, category).value_or("").empty()) set_value(environment, category, governed);
    }
    set_value(environment, "LANG", governed);
    set_value(environment, "LC_ALL", "");
  }
  set_value(environment, "LC_CTYPE", character_type);
  return environment;
}

std::vector<std::string> with_utf8_character_type(std::vector<std::string> environment) {
  return with_utf8_character_type(std::move(environment), load_system_locale);
}

}  // namespace ridod::platform
