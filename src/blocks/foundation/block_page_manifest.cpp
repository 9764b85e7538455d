/*
 * Binds the manifest struct to its JSON members through a record form that is built once, on first
 * use, and parses text with it; only the preferences member has a default.
 */
#include "blocks/foundation/block_page_manifest.hpp"

namespace ridod::blocks {

const json::RecordForm<Manifest>& json_record(json::Tag<Manifest>) {
  static const auto declared = json::RecordForm<Manifest>("Manifest", json::Casing::camel, json::UnknownKeys::skip)
                                   .field("permission_groups", &Manifest::permission_groups)
                                   .field("preferences", &Manifest::preferences, {.defaulted = true});
  return declared;
}

json::JsonResult<Manifest> read_manifest(std::string_view text) { return json::from_text<Manifest>(text); }

}  // namespace ridod::blocks
