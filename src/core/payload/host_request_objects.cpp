/*
 * Checks the args of requests without fields and words the failure, naming the expected variant
 * when args is not an object.
 */
#include "core/payload/host_request_objects.hpp"

#include <span>

namespace ridod::payload {

std::string fieldless_managed_call_description(FieldlessManagedCall call) {
  switch (call) {
    case FieldlessManagedCall::registration_needed:
      return json::struct_variant_description("Call", "RegistrationNeeded");
    case FieldlessManagedCall::prepare_registration:
      return json::struct_variant_description("Call", "PrepareRegistration");
    case FieldlessManagedCall::open_backups:
      return json::struct_variant_description("Call", "OpenBackups");
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn about an unhandled one.
  return json::struct_variant_description("Call", "OpenBackups");
}

Result<void, std::string> read_fieldless_managed_call_object(const json::Value& args, FieldlessManagedCall call) {
  if (args.is_object()) {
    const auto& object = args.as_object();
    if (object.empty()) return ok;
    // The empty span says that no field name is known.
    return fail(json::unknown_field(object.begin()->first, std::span<const std::string_view>()).display());
  }
  // Null and arrays end here too, even an empty array.
  return fail(json::invalid_type(json::found_of(args), fieldless_managed_call_description(call)).display());
}

}  // namespace ridod::payload
