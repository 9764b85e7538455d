/*
 * Ties each record of a managed declaration to the field list by which it is read from JSON. The
 * json_record overloads are picked by the tag's type, so a record that holds others, as a
 * declaration holds segments and a segment holds members, has a form for every level. Each form is
 * a function-local static: it is built on the first call, once even with several threads, and the
 * returned reference stays valid until static objects are destroyed at program exit. The readers
 * at the end are thin entries over read_value_as.
 */
#include "games/managed_declaration.hpp"

#include <utility>

#include "core/payload/read_value.hpp"

namespace ridod::payload {

using json::FieldOptions;
using json::RecordForm;

namespace {

// Given to the list fields a declaration may leave out; such a field then stays an empty list.
constexpr FieldOptions empty_when_absent{.defaulted = true};

}  // namespace

// Field order is part of the format, because a record may also come as an array read by position:
// here element 0 is item_id and element 1 is version. Both are texts, so swapping the two lines
// would exchange their values without a type error.
const RecordForm<LibraryDependency>& json_record(json::Tag<LibraryDependency>) {
  static const auto declared = RecordForm<LibraryDependency>("LibraryDependency")
                               .field("item_id", &LibraryDependency::item_id)
                               .field("version", &LibraryDependency::version);
  return declared;
}

const RecordForm<ExclusiveGroup>& json_record(json::Tag<ExclusiveGroup>) {
  // The quoted text names the field and the member pointer says where its value goes, so renaming
  // the C++ member alone does not change the format.
  static const auto declared = RecordForm<ExclusiveGroup>("ExclusiveGroup")
                               .field("group_id", &ExclusiveGroup::group_id)
                               .field("allow_none", &ExclusiveGroup::allow_none);
  return declared;
}

// The reason is an optional member, so a conflict without one stays distinct from a conflict whose
// reason is an empty text.
const RecordForm<Exclusion>& json_record(json::Tag<Exclusion>) {
  static const auto declared =
      RecordForm<Exclusion>("Exclusion").field("item_id", &Exclusion::item_id).field("reason", &Exclusion::reason);
  return declared;
}

const RecordForm<Hotkey>& json_record(json::Tag<Hotkey>) {
  static const auto declared = RecordForm<Hotkey>("Hotkey").field("key", &Hotkey::key).field("scope", &Hotkey::scope);
  return declared;
}

// The hashes and the path are plain texts to this form; nothing here looks at their length, case
// or characters, so code that relies on these must check them itself. In the array form, size is
// element 2 and action element 4.
const RecordForm<Member>& json_record(json::Tag<Member>) {
  static const auto declared = RecordForm<Member>("Member")
                               .field("archive_member", &Member::archive_member)
                               .field("path", &Member::path)
                               .field("size", &Member::size)
                               .field("sha256", &Member::sha256)
                               .field("action", &Member::action)
                               .field("expected_old_sha256", &Member::expected_old_sha256);
  return declared;
}

// files nests the member form, so each of its elements is read by the same field list as a single
// member passed to read_member_value.
const RecordForm<InstallSegment>& json_record(json::Tag<InstallSegment>) {
  static const auto declared = RecordForm<InstallSegment>("InstallSegment")
                               .field("adapter_id", &InstallSegment::adapter_id)
                               .field("source", &InstallSegment::source)
                               .field("mod_folder", &InstallSegment::mod_folder)
                               .field("files", &InstallSegment::files);
  return declared;
}

const RecordForm<RuntimeRequirement>& json_record(json::Tag<RuntimeRequirement>) {
  static const auto declared = RecordForm<RuntimeRequirement>("RuntimeRequirement")
                               .field("id", &RuntimeRequirement::id)
                               .field("version", &RuntimeRequirement::version);
  return declared;
}

const RecordForm<Image>& json_record(json::Tag<Image>) {
  // size is a 64-bit count while width and height are 32-bit; the member types set these ranges,
  // not the field lines.
  static const auto declared = RecordForm<Image>("Image")
                               .field("url", &Image::url)
                               .field("size", &Image::size)
                               .field("sha256", &Image::sha256)
                               .field("width", &Image::width)
                               .field("height", &Image::height);
  return declared;
}

// The position rule matters most here: builds is element 7 and images element 13. A field inserted
// in the middle shifts every later one for array input, while one added at the end leaves the
// existing positions alone.
const RecordForm<Declaration>& json_record(json::Tag<Declaration>) {
  static const auto declared = RecordForm<Declaration>("Declaration")
                               .field("item_id", &Declaration::item_id)
                               .field("install_plans", &Declaration::install_plans)
                               .field("dependencies", &Declaration::dependencies)
                               .field("exclusive_groups", &Declaration::exclusive_groups)
                               .field("conflicts", &Declaration::conflicts, empty_when_absent)
                               .field("hotkeys", &Declaration::hotkeys, empty_when_absent)
                               .field("runtime_requirements", &Declaration::runtime_requirements, empty_when_absent)
                               .field("builds", &Declaration::builds)
                               .field("incompatible_builds", &Declaration::incompatible_builds)
                               .field("title", &Declaration::title)
                               .field("summary", &Declaration::summary)
                               .field("category_id", &Declaration::category_id)
                               .field("description", &Declaration::description)
                               .field("images", &Declaration::images, empty_when_absent);
  return declared;
}

// The value is taken over and moved on, so a caller that still needs it has to pass a copy.
Result<Declaration, std::string> read_declaration_value(json::Value value) {
  return read_value_as<Declaration>(std::move(value));
}
Result<InstallSegment, std::string> read_install_segment_value(json::Value value) {
  return read_value_as<InstallSegment>(std::move(value));
}
Result<Member, std::string> read_member_value(json::Value value) { return read_value_as<Member>(std::move(value)); }
Result<RuntimeRequirement, std::string> read_runtime_requirement_value(json::Value value) {
  return read_value_as<RuntimeRequirement>(std::move(value));
}
Result<Image, std::string> read_image_value(json::Value value) { return read_value_as<Image>(std::move(value)); }

}  // namespace ridod::payload
