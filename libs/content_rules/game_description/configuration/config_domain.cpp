/*
 * Answers questions about a key's domain by building the value-domain model from the stored JSON
 * anew on each call, so no state is kept between calls. The yes-or-no functions share domain_of
 * and answer false when the form cannot be read, while read_config_domain passes on the reader's
 * failure.
 */
#include "content_rules/game_description/configuration/config_domain.hpp"

#include <optional>
#include <variant>

#include "content_rules/game_description/description_reader.hpp"
#include "content_rules/game_description/value_domain.hpp"

namespace ridod::content_rules {
namespace {

// The domain as the description model holds it; none when its form is
// wrong, which the key's reader has already refused.
std::optional<ValueDomain> domain_of(const json::Value& domain) {
  auto read = read_value_domain_value(domain);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

ReadStep read_config_domain(const json::Value& domain) {
  auto read = read_value_domain_value(domain);
  if (!read) return fail(std::move(read).error());
  return ok;
}

bool config_domain_is_valid(const json::Value& domain) {
  const auto model = domain_of(domain);
  return model && is_valid_domain(*model, false);
}

bool config_domain_accepts(const json::Value& domain, const json::Value& value,
                           std::span<const std::string> binding_keys) {
  const auto model = domain_of(domain);
  return model && domain_accepts(*model, value, KeyNames::binding_keys(binding_keys));
}

bool config_domain_is_key_binding(const json::Value& domain) {
  const auto model = domain_of(domain);
  // The kind is tested before std::get, which throws std::bad_variant_access when the variant
  // holds another form.
  if (!model || model->kind() != ValueDomain::string) return false;
  return std::get<StringDomain>(model->form).format == StringFormat::keyBinding;
}

bool config_domain_is_default_only(const json::Value& domain) {
  const auto model = domain_of(domain);
  if (!model || model->kind() != ValueDomain::enumeration) return false;
  const auto& allowed = std::get<EnumDomain>(model->form).allowedValues;
  // The size test must come first, since front() on an empty vector is undefined. A list of
  // "default" and one more word gives false.
  return allowed.size() == 1 && allowed.front() == "default";
}

}  // namespace ridod::content_rules
