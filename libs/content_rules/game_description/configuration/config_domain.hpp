// The questions the configuration code asks about a key's value domain,
// answered by the description's one value-domain model.
#pragma once

#include <span>
#include <string>

#include "content_rules/record_reader.hpp"
#include "core/json/value.hpp"

namespace ridod::content_rules {

// Reads the domain's form (tag, variant keys); the failure carries the
// reader's path and text.
ReadStep read_config_domain(const json::Value& domain);
// Well formed at the top level (not inside a union).
bool config_domain_is_valid(const json::Value& domain);
// Whether `value` lies in the domain, key bindings limited to
// `binding_keys` (and key codes).
bool config_domain_accepts(const json::Value& domain, const json::Value& value,
                           std::span<const std::string> binding_keys);
// A string domain of the "keyBinding" format.
bool config_domain_is_key_binding(const json::Value& domain);
// An enumeration whose only allowed value is "default".
bool config_domain_is_default_only(const json::Value& domain);

}  // namespace ridod::content_rules
