// Value domains: which JSON values a launch option or a configuration key
// may take, whether a domain itself is well formed, and the per-version
// check of launch options. Every answer is yes or no; callers attach their
// own error.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "content_rules/game_description/description_model.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules {

// Which key names a "keyBinding" string accepts (key codes such as 0x20
// are always accepted).
struct KeyNames {
  enum class Form { any, binding_keys, caller_set };
  Form form = Form::any;
  std::span<const std::string> names;  // binding keys, or the caller's set

  static KeyNames any_name() { return {}; }
  static KeyNames binding_keys(std::span<const std::string> keys) { return {Form::binding_keys, keys}; }
  static KeyNames set(std::span<const std::string> keys) { return {Form::caller_set, keys}; }
};

// Well formed; `nested` is true for the members of a union.
bool is_valid_domain(const ValueDomain& domain, bool nested);
// Whether `value` lies in the (well-formed) domain.
bool domain_accepts(const ValueDomain& domain, const json::Value& value, const KeyNames& key_names);

// min <= v <= max and (v - min) a multiple of step (step >= 1).
bool integer_in_range(std::int64_t v, std::int64_t min, std::int64_t max, std::int64_t step);

// "0x" and one or two hexadecimal digits whose value is 1 to 254.
bool is_virtual_key_code(std::string_view text) noexcept;

// Every option's id is a key token and unique in the version, its slot (if
// any) a key token, its domain well formed and its default (if any, null
// included) accepted under any key name.
bool validate_launch_options(std::span<const LaunchOption> options);

}  // namespace ridod::content_rules
