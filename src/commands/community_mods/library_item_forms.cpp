/*
 * Ties the two library records to JSON by declaring each one's fields once and letting the shared
 * JSON layer read and write from that declaration. The named readers all pass through one
 * template, which turns a reader error into its display text, and the writers hand the record
 * straight to `json::write`. A change of key, order or strictness therefore belongs in the
 * `json_record` functions, not in the readers or writers.
 */
#include "commands/community_mods/library_item_forms.hpp"

#include "core/json/json.hpp"

namespace ridod::community_mods {
namespace {

// Serves single records and vectors alike, since `T` alone picks the reader. The caller gets the
// error's text, not the error object.
template <class T>
Result<T, std::string> read_from_value(const json::Value& value) {
  auto read = json::from_value<T>(value);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

}  // namespace

const json::RecordForm<LibraryRuntimeRequirement>& json_record(json::Tag<LibraryRuntimeRequirement>) {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid.
  static const auto declared =
      json::RecordForm<LibraryRuntimeRequirement>("RuntimeRequirement", json::Casing::camel, json::UnknownKeys::refuse)
          .field("id", &LibraryRuntimeRequirement::id)
          .field("version", &LibraryRuntimeRequirement::version);
  return declared;
}

const json::RecordForm<LibraryImage>& json_record(json::Tag<LibraryImage>) {
  // The order of the `field` calls also fixes the array form: in ["u", 5, "h", 2, 3] the 5 is
  // `size` and the 2 is `width`.
  static const auto declared = json::RecordForm<LibraryImage>("Image", json::Casing::camel, json::UnknownKeys::refuse)
                                   .field("url", &LibraryImage::url)
                                   .field("size", &LibraryImage::size)
                                   .field("sha256", &LibraryImage::sha256)
                                   .field("width", &LibraryImage::width)
                                   .field("height", &LibraryImage::height);
  return declared;
}

Result<LibraryRuntimeRequirement, std::string> read_library_runtime_requirement_from_value(const json::Value& value) {
  return read_from_value<LibraryRuntimeRequirement>(value);
}

Result<LibraryImage, std::string> read_library_image_from_value(const json::Value& value) {
  return read_from_value<LibraryImage>(value);
}

Result<std::vector<LibraryRuntimeRequirement>, std::string> read_runtime_requirement_list_from_value(
    const json::Value& value) {
  return read_from_value<std::vector<LibraryRuntimeRequirement>>(value);
}

Result<std::vector<LibraryImage>, std::string> read_image_list_from_value(const json::Value& value) {
  return read_from_value<std::vector<LibraryImage>>(value);
}

void write_library_runtime_requirement(json::Writer& w, const LibraryRuntimeRequirement& requirement) {
  json::write(w, requirement);
}

void write_library_image(json::Writer& w, const LibraryImage& image) { json::write(w, image); }

}  // namespace ridod::community_mods
