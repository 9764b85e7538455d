/*
 * Turns the JSON form of a game description into the plain values of the model and back, checking
 * form but not whether values or references make sense. Plain records are described once as field
 * tables, while tagged values go through a shared reader that takes the tag, picks a variant and
 * hands the remaining entries to that variant's table. Input arrives either as text or as an
 * already parsed JSON value; the value entry points also collect a trail of steps, which becomes
 * the path of the failure. The tables are function-local statics, built on first use and shared by
 * reading and writing. The declarations of `form_of` and `write_fields` have to stand before the
 * codecs that call them, with their definitions after the record tables.
 */
#include "content_rules/game_description/description_reader.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "content_rules/finder_rules.hpp"
#include "content_rules/record_reader.hpp"
#include "core/json/codec.hpp"
#include "core/json/enumeration.hpp"
#include "core/json/record.hpp"
#include "core/json/text_reader.hpp"
#include "core/json/writer.hpp"

namespace ridod::content_rules {

// Integers beyond 2^53 are rounded by the conversion: 9007199254740993 comes back as
// 9007199254740992. Compare or write `value` itself where exactness matters.
double DescriptionNumber::as_double() const {
  switch (value.kind()) {
    case json::Kind::unsigned_int: return static_cast<double>(value.as_unsigned());
    case json::Kind::signed_int: return static_cast<double>(value.as_signed());
    case json::Kind::floating: return value.as_float();
    // Reached only if `value` holds something that is not a number; the number codec refuses such
    // input, and a default-constructed number holds an unsigned 0.
    default: return 0.0;
  }
}

namespace {

using json::Error;
using json::JsonResult;
using json::ReadContext;
using json::TextReader;
using json::Value;

// Reads a value that must first be taken whole from the text (a tagged
// value, a list converted after reading), through its value reader.
template <class T, class F>
JsonResult<T> buffered_from_text(TextReader& r, F read) {
  // The whole value is taken before any of it is interpreted, because the tag may stand after the
  // keys whose meaning it decides.
  auto v = r.value(json::DuplicateKeys::refuse);
  if (!v) return fail(std::move(v).error());
  auto result = read(*v);
  // `read` worked on a value and knows nothing of the text, so its error goes through the text
  // reader before it is passed on.
  if (!result) return fail(r.fix(std::move(result).error()));
  return result;
}

// ---- Tagged values --------------------------------------------------------

// One tagged type: its name in messages, its tag key, its tag words and a
// reader of each variant's body (the entries other than the tag, or the
// elements after it).
template <class T>
struct TaggedForm {
  using Body = std::function<JsonResult<T>(int variant, json::Object& fields, json::Array* positional,
                                            std::size_t offset)>;
  // Used in type-mismatch messages only; it takes no part in matching the input.
  std::string name;
  std::string tag;
  // The position of a word is the variant number given to `body`, so the order must agree with the
  // cases in each body and with the alternatives of the type's variant. Inserting a word in the
  // middle renumbers the ones after it.
  std::vector<std::string> words;
  // For an object, `fields` holds the entries left after the tag and `positional` is null. For an
  // array, `fields` is empty and `offset` is the index of the first element after the tag.
  Body body;

  std::string description() const { return json::internal_description(name); }

  // `from_set_aside`: the value was itself taken from the entries set aside
  // by another tagged value; its tag may then also be a variant index.
  JsonResult<int> tag_of(const Value& v, bool from_set_aside) const {
    // Words are compared exactly, case included. With the words of Launch, "tool" gives 3 and
    // "Tool" fails with an error that lists the four accepted words.
    if (v.is_string()) {
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == v.as_string()) return static_cast<int>(i);
      }
      std::vector<std::string_view> views(words.begin(), words.end());
      return fail(json::unknown_variant(v.as_string(), views));
    }
    // A numeric tag is accepted only inside another tagged value. The format of a signature is
    // such a case: with two words, 0 and 1 are taken and 2 fails with "variant index 0 <= i < 2".
    // Elsewhere a number falls through to the type error below.
    if (from_set_aside && v.kind() == json::Kind::unsigned_int) {
      if (v.as_unsigned() < words.size()) return static_cast<int>(v.as_unsigned());
      return fail(json::invalid_value(json::Found::unsigned_int(v.as_unsigned()),
                                      "variant index 0 <= i < " + std::to_string(words.size())));
    }
    return fail(json::invalid_type(json::found_of(v), json::expected::variant_identifier));
  }

  // Consumes `v`: the tag is erased from an object and a body may move the rest away, so the
  // caller must not use the value afterwards.
  JsonResult<T> read_value(Value& v, const ReadContext& ctx) const {
    const bool set_aside = ctx.buffered;
    if (v.is_object()) {
      json::Object& object = v.as_object();
      Value* tag_value = object.find(tag);
      if (tag_value == nullptr) return fail(json::missing_field(tag));
      auto variant = tag_of(*tag_value, set_aside);
      if (!variant) {
        // The step is recorded before returning so that the failure's location names the tag
        // itself and not just the value around it.
        ctx.step_key(tag);
        return fail(std::move(variant).error());
      }
      // The body must see the variant's own keys alone. For a signature verification this also
      // leaves exactly the signature's object behind. `tag_value` points into the object and must
      // not be used after this.
      object.erase(tag);
      return body(*variant, object, nullptr, 0);
    }
    if (v.is_array()) {
      json::Array& array = v.as_array();
      // An empty array has no first element to serve as the tag, so it fails in the same way as an
      // object without the tag key.
      if (array.empty()) return fail(json::missing_field(tag));
      auto variant = tag_of(array[0], set_aside);
      if (!variant) {
        ctx.step_index(0);
        return fail(std::move(variant).error());
      }
      json::Object none;
      return body(*variant, none, &array, 1);
    }
    return fail(json::invalid_type(json::found_of(v), description()));
  }

  // The first character decides whether the value can be a tagged one at all. A bare word such as
  // "none" is refused here; it has to be written as {"kind": "none"} or ["none"].
  JsonResult<T> read_text(TextReader& r) const {
    const auto c = r.peek_non_ws();
    if (!c) return fail(r.peek_error("EOF while parsing a value", json::ErrorCategory::eof));
    if (*c != '{' && *c != '[') return fail(r.invalid_type_here(description()));
    return buffered_from_text<T>(r, [&](Value& v) { return read_value(v, ReadContext{}); });
  }
};

// Reads a variant's record from a body.
template <class R>
JsonResult<R> body_record(const json::RecordForm<R>& declared, json::Object& fields, json::Array* positional,
                          std::size_t offset) {
  // The context is marked as set aside, which lets tagged values inside the body use numeric tags.
  // It carries no trail, so the location of a failure inside the body ends at the tagged value,
  // while a bad tag word is still located at the tag.
  const ReadContext set_aside{true, nullptr};
  if (positional) return declared.from_array(*positional, offset, set_aside);
  return declared.from_object(fields, set_aside);
}

// A variant without a record form of its own: any key is taken and
// ignored; in the array form no element may follow the tag.
JsonResult<void> bare_body(json::Array* positional, std::size_t offset) {
  // `offset` elements belong to the tag and do not count. ["boolean"] has size 1 at offset 1 and
  // passes; ["boolean", 7] has size 2 and fails with a length of 1 where 0 was expected.
  if (positional && positional->size() > offset) {
    return fail(json::invalid_length(positional->size() - offset, json::elements_in_sequence(0)));
  }
  return ok;
}

// The three tables have no fields and differ only in the name shown in messages. Any word other
// than "none" and "finder" gets the table of the save owner, so a new variant without fields needs
// its own branch here.
const json::RecordForm<NoFields>& no_fields_record(std::string_view variant) {
  static const json::RecordForm<NoFields> none("variant Launch::None");
  static const json::RecordForm<NoFields> finder("variant Launch::Finder");
  static const json::RecordForm<NoFields> steam("variant SaveOwner::SteamUser");
  if (variant == "none") return none;
  if (variant == "finder") return finder;
  return steam;
}

}  // namespace

// ---- Enumerations ----------------------------------------------------------

const json::EnumTable<ExecutableIdentity>& json_enum(json::Tag<ExecutableIdentity>) {
  // `sequential` pairs words with enumerators by position, here and in the tables below, so the
  // words must stay in the order of the enum's declaration. Here "sha256" is second and gives
  // ExecutableIdentity::sha256.
  static const auto table = json::EnumTable<ExecutableIdentity>::sequential("ExecutableIdentity",
                                                                            {"fileMetadata", "sha256"});
  return table;
}
const json::EnumTable<BuildCheck>& json_enum(json::Tag<BuildCheck>) {
  static const auto table = json::EnumTable<BuildCheck>::sequential("BuildCheck", {"verify", "disabled"});
  return table;
}
const json::EnumTable<MarkerKind>& json_enum(json::Tag<MarkerKind>) {
  static const auto table = json::EnumTable<MarkerKind>::sequential("MarkerKind", {"file", "directory"});
  return table;
}
const json::EnumTable<DataPurpose>& json_enum(json::Tag<DataPurpose>) {
  // The words in the file use hyphens where the enumerators use underscores; the pairing rests on
  // position, not on spelling.
  static const auto table =
      json::EnumTable<DataPurpose>::sequential("DataPurpose", {"version-catalog", "bulletin", "pc-status"});
  return table;
}
const json::EnumTable<SaveRoot>& json_enum(json::Tag<SaveRoot>) {
  static const auto table = json::EnumTable<SaveRoot>::sequential("SaveRoot", {"gameRoot", "dataRoot"});
  return table;
}
const json::EnumTable<ArtifactPurpose>& json_enum(json::Tag<ArtifactPurpose>) {
  // The table's name is "Purpose" and not the C++ type's name; the enumeration for data sources
  // has a purpose too, so the two need telling apart when reading messages.
  static const auto table =
      json::EnumTable<ArtifactPurpose>::sequential("Purpose", {"distribution", "update", "mod", "resource"});
  return table;
}
const json::EnumTable<LaunchOptionScope>& json_enum(json::Tag<LaunchOptionScope>) {
  static const auto table = json::EnumTable<LaunchOptionScope>::sequential("Scope", {"launch"});
  return table;
}
const json::EnumTable<LogRoot>& json_enum(json::Tag<LogRoot>) {
  // A new root belongs at the same position in this list and in the enum; adding it to one of them
  // in the middle would shift the meaning of the words after it.
  static const auto table = json::EnumTable<LogRoot>::sequential(
      "LogRoot", {"launchLog", "dataRoot", "vantleRoot", "localAppData", "gameRoot"});
  return table;
}
const json::EnumTable<ReadMode>& json_enum(json::Tag<ReadMode>) {
  // "tail" is first and so has the value 0, which is also the member initializer of
  // LogSource::readMode, the mode of a source that does not name one.
  static const auto table = json::EnumTable<ReadMode>::sequential("ReadMode", {"tail", "append"});
  return table;
}

}  // namespace ridod::content_rules

// ---- Codecs of the value forms that are not plain records --------------------

namespace ridod::json {

using content_rules::DescriptionNumber;

// Keeps the number in the kind in which it was read, so an integer is not turned into a double on
// the way through and is written back as an integer.
template <>
struct Codec<DescriptionNumber> {
  static constexpr std::string_view expected_text = "a JSON number";
  static std::string expected() { return std::string(expected_text); }
  // `kind` tells which member of the parsed number is meaningful; the other two must not be read.
  // Everything that is not an integer kind is taken as the double.
  static Value to_value(const Number& n) {
    switch (n.kind) {
      case Kind::unsigned_int: return Value(n.u);
      case Kind::signed_int: return Value(n.i);
      default: return Value(n.f);
    }
  }
  static JsonResult<DescriptionNumber> read_text(TextReader& r) {
    auto n = detail::text_number(r, expected_text);
    if (!n) return fail(std::move(n).error());
    return DescriptionNumber{to_value(*n)};
  }
  // There is no conversion from other types: the string "5" is refused. Range and integrality are
  // not looked at here either, so an integer domain can be read with a bound of 0.5 and it is left
  // to the validation to judge it.
  static JsonResult<DescriptionNumber> read_value(Value& v, const ReadContext&) {
    if (!v.is_number()) return fail(invalid_type(found_of(v), expected_text));
    return DescriptionNumber{v};
  }
  static void write(Writer& w, const DescriptionNumber& n) { w.value(n.value); }
};

// The format word of a string domain: a string, or a one-key object whose
// value is null or an empty object.
template <>
struct Codec<content_rules::StringFormat> {
  using F = content_rules::StringFormat;
  static std::string expected() { return std::string(expected::string_or_map); }
  // The comparison is exact, and an unknown word fails with both accepted words in the error.
  static JsonResult<F> match(std::string_view word) {
    if (word == "rgbHex") return F::rgbHex;
    if (word == "keyBinding") return F::keyBinding;
    const std::string_view names[] = {"rgbHex", "keyBinding"};
    return fail(unknown_variant(word, names));
  }
  // "rgbHex", {"rgbHex": null} and {"rgbHex": {}} all give the same format. {"rgbHex": []} fails
  // because of its content, and {} or an object with two keys fails because of its size.
  static JsonResult<F> read_value(Value& v, const ReadContext& ctx) {
    if (v.is_string()) return match(v.as_string());
    if (v.is_object()) {
      Object& object = v.as_object();
      if (object.size() != 1) return fail(invalid_value(Found::map(), expected::single_key_map));
      auto& [word, content] = *object.begin();
      // The word is checked before its content, so an unknown word is reported as such even if the
      // content is wrong as well.
      auto format = match(word);
      if (!format) return format;
      const bool empty_object = content.is_object() && content.as_object().empty();
      if (!content.is_null() && !empty_object) {
        // Places the failure at the content under the word, not at the format as a whole. In a
        // located failure this step becomes a key segment, unlike the steps of ordinary fields.
        ctx.step_variant(word);
        return fail(invalid_type(found_of(content), expected::unit));
      }
      return format;
    }
    return fail(invalid_type(found_of(v), expected::string_or_map));
  }
  // Both spellings are allowed, so the value is taken whole first and then told apart by its type.
  static JsonResult<F> read_text(TextReader& r) {
    auto v = r.value();
    if (!v) return fail(std::move(v).error());
    auto result = read_value(*v, ReadContext{});
    if (!result) return fail(r.fix(std::move(result).error()));
    return result;
  }
  // The plain word is written in either case; a format read from the object form does not keep
  // that form.
  static void write(Writer& w, F f) { w.string(f == F::rgbHex ? "rgbHex" : "keyBinding"); }
};


}  // namespace ridod::json

namespace ridod::content_rules {
namespace {
// Defined with the variant records below.
template <class T>
const TaggedForm<T>& form_of();
// These overloads must be declared before the codec below. It calls them by qualified name, and
// such a call in a template finds only what is declared before the template. A new tagged type
// needs its overload added here as well as its definition further down.
void write_fields(json::Writer& w, const Launch& launch);
void write_fields(json::Writer& w, const MarkerContent& content);
void write_fields(json::Writer& w, const SaveOwner& owner);
void write_fields(json::Writer& w, const Signature& signature);
void write_fields(json::Writer& w, const Verification& verification);
void write_fields(json::Writer& w, const ValueDomain& domain);
}  // namespace
}  // namespace ridod::content_rules

namespace ridod::json {

// ---- Tagged types --------------------------------------------------------------

template <class T>
concept DescriptionTagged =
    std::is_same_v<T, content_rules::Launch> || std::is_same_v<T, content_rules::MarkerContent> ||
    std::is_same_v<T, content_rules::SaveOwner> || std::is_same_v<T, content_rules::Verification> ||
    std::is_same_v<T, content_rules::Signature> || std::is_same_v<T, content_rules::ValueDomain>;

// One codec serves the six tagged types; what differs between them is looked up through `form_of`
// and the `write_fields` overloads.
template <DescriptionTagged T>
struct Codec<T> {
  static std::string expected() { return content_rules::form_of<T>().description(); }
  static JsonResult<T> read_text(TextReader& r) { return content_rules::form_of<T>().read_text(r); }
  static JsonResult<T> read_value(Value& v, const ReadContext& ctx) {
    return content_rules::form_of<T>().read_value(v, ctx);
  }
  // The braces are written here and not by `write_fields`, so that a verification can put a
  // signature's keys into its own object. Input in the array form is written back as an object.
  static void write(Writer& w, const T& value) {
    w.begin_object();
    content_rules::write_fields(w, value);
    w.end_object();
  }
};

// A version's find rules: read whole as JSON values, then each row through
// the finder-rule check that also admits the folder-scan kind.
template <>
struct Codec<content_rules::FindRules> {
  static std::string expected() { return std::string(expected::sequence); }
  // The first row that fails ends the reading, and no partial list is returned. Rows are counted
  // from 1 in the message, so a failure in the element at index 2 reads "findRules row 3: ...".
  // The row appears in the message only; no step is recorded for it.
  static JsonResult<content_rules::FindRules> convert(Value& v) {
    if (!v.is_array()) return fail(invalid_type(found_of(v), expected::sequence));
    content_rules::FindRules out;
    std::size_t row = 0;
    for (const Value& element : v.as_array()) {
      ++row;
      // The second argument is what admits the folder-scan kind for the find rules of a version.
      auto rule = content_rules::check_finder_rule_row(element, true);
      if (!rule) {
        return fail(custom_error("findRules row " + std::to_string(row) + ": " + std::string(rule.error())));
      }
      out.rules.push_back(std::move(*rule));
    }
    return out;
  }
  static JsonResult<content_rules::FindRules> read_value(Value& v, const ReadContext&) { return convert(v); }
  static JsonResult<content_rules::FindRules> read_text(TextReader& r) {
    const auto c = r.peek_non_ws();
    if (!c) return fail(r.peek_error("EOF while parsing a value", ErrorCategory::eof));
    // Input that is not a list is refused at its first character, before any of it is taken as a
    // value.
    if (*c != '[') return fail(r.invalid_type_here(expected::sequence));
    auto v = r.value();
    if (!v) return fail(std::move(v).error());
    auto result = convert(*v);
    if (!result) return fail(r.fix(std::move(result).error()));
    return result;
  }
  // Writes the checked rules and not the rows as they stood in the input, which are not kept.
  static void write(Writer& w, const content_rules::FindRules& f) {
    Codec<std::vector<content_rules::FinderRule>>::write(w, f.rules);
  }
};

// A version's configurations, read by the configuration rules.
template <>
struct Codec<content_rules::VersionConfigurations> {
  static std::string expected() { return std::string(expected::sequence); }
  static JsonResult<content_rules::VersionConfigurations> read_value(Value& v, const ReadContext& ctx) {
    // The configuration rules have their own error type with a path of their own; the branch below
    // translates it into this reader's error and trail.
    auto builds = content_rules::read_game_configurations(v);
    if (!builds) {
      // Their path runs root first; the trail runs innermost first.
      const auto& path = builds.error().path;
      // For a path of 0, "files", "files" is recorded first and 0 after it. The enclosing readers
      // then add their steps behind these, and `located_failure` turns the whole trail around
      // once.
      for (auto it = path.rbegin(); it != path.rend(); ++it) {
        switch (it->kind) {
          case content_rules::JsonPathSegment::Kind::index: ctx.step_index(it->index); break;
          case content_rules::JsonPathSegment::Kind::key:
          // Keys and fields become the same kind of step here, so both come out as field segments
          // in a located failure; the difference made by the configuration rules is not carried
          // over.
          case content_rules::JsonPathSegment::Kind::field: ctx.step_key(it->name); break;
          // Such a segment is not asked for a name or index, yet the step must be kept so that the
          // path has its full depth.
          case content_rules::JsonPathSegment::Kind::unknown: ctx.step_key("?"); break;
        }
      }
      return fail(custom_error(builds.error().message));
    }
    content_rules::VersionConfigurations out;
    // The input is kept beside the builds because writing and comparing use `raw`. The two must
    // belong together.
    out.raw = v;
    out.builds = std::move(*builds);
    return out;
  }
  static JsonResult<content_rules::VersionConfigurations> read_text(TextReader& r) {
    // The value is buffered because the configuration rules read from a JSON value and not from
    // text.
    return content_rules::buffered_from_text<content_rules::VersionConfigurations>(
        r, [](Value& v) { return read_value(v, ReadContext{}); });
  }
  // Writes the list as it was read. A change made to `builds` alone therefore does not reach the
  // output, nor does it make two versions unequal.
  static void write(Writer& w, const content_rules::VersionConfigurations& c) { w.value(c.raw); }
};

}  // namespace ridod::json

namespace ridod::content_rules {

namespace {
using json::defaulted_field;
// Absent gives none; when present it must hold a value of its type.
constexpr json::FieldOptions optional_field{.defaulted = true, .skip_if_none = true, .refuse_null = true};
// Absent and null both give none.
constexpr json::FieldOptions optional_or_null{.defaulted = true, .skip_if_none = true};
}  // namespace

// ---- Records ---------------------------------------------------------------------

const json::RecordForm<Region>& json_record(json::Tag<Region>) {
  // Here and in the tables below, a field without options must be present. The order of the
  // `field` calls matters too: where a record is read from an array, the elements have no names
  // and are matched by position.
  static const auto declared =
      json::RecordForm<Region>("Region").field("region_key", &Region::regionKey).field("label", &Region::label);
  return declared;
}

const json::RecordForm<Marker>& json_record(json::Tag<Marker>) {
  // A marker without a content match is valid, but "content match: null" is not; the key has to be
  // left out instead.
  static const auto declared = json::RecordForm<Marker>("Marker")
                               .field("path", &Marker::path)
                               .field("kind", &Marker::kind)
                               .field("content_match", &Marker::contentMatch, optional_field);
  return declared;
}

const json::RecordForm<FolderRule>& json_record(json::Tag<FolderRule>) {
  // The list of alternatives must be present even if it is empty, while the exclusions may be left
  // out. Whether an empty list makes sense is not decided here.
  static const auto declared = json::RecordForm<FolderRule>("FolderRule")
                               .field("any_of", &FolderRule::anyOf)
                               .field("exclude", &FolderRule::exclude, defaulted_field);
  return declared;
}

const json::RecordForm<LaunchOption>& json_record(json::Tag<LaunchOption>) {
  // `default_value` holds any JSON value, null included, so a null default is present and differs
  // from an absent one. Switching it to `optional_or_null` would merge the two.
  static const auto declared = json::RecordForm<LaunchOption>("LaunchOption")
                               .field("option_id", &LaunchOption::optionId)
                               .field("slot", &LaunchOption::slot, optional_field)
                               .field("domain", &LaunchOption::domain)
                               .field("default_value", &LaunchOption::defaultValue, optional_field)
                               .field("scope", &LaunchOption::scope, optional_field);
  return declared;
}

const json::RecordForm<SaveMember>& json_record(json::Tag<SaveMember>) {
  static const auto declared = json::RecordForm<SaveMember>("SaveMember")
                               .field("member_id", &SaveMember::memberId)
                               .field("root_id", &SaveMember::rootId)
                               .field("relative_path", &SaveMember::relativePath)
                               .field("owner", &SaveMember::owner, optional_field);
  return declared;
}

const json::RecordForm<VersionSaveSync>& json_record(json::Tag<VersionSaveSync>) {
  // The three flags read as false when left out, so a description has to ask for each of these
  // behaviours explicitly; the member list has no default.
  static const auto declared = json::RecordForm<VersionSaveSync>("VersionSaveSync")
                               .field("members", &VersionSaveSync::members)
                               .field("require_all_members", &VersionSaveSync::requireAllMembers, defaulted_field)
                               .field("snapshot_before_modded_launch",
                                      &VersionSaveSync::snapshotBeforeModdedLaunch, defaulted_field)
                               .field("cloud", &VersionSaveSync::cloud, defaulted_field);
  return declared;
}

const json::RecordForm<SaveLibraryEntry>& json_record(json::Tag<SaveLibraryEntry>) {
  // The progress is kept as a number in its written form, so a percentage given as an integer is
  // written back as one.
  static const auto declared = json::RecordForm<SaveLibraryEntry>("SaveLibraryEntry")
                               .field("node_id", &SaveLibraryEntry::nodeId)
                               .field("artifact_id", &SaveLibraryEntry::artifactId)
                               .field("title", &SaveLibraryEntry::title)
                               .field("mission_title", &SaveLibraryEntry::missionTitle, optional_field)
                               .field("progress_percent", &SaveLibraryEntry::progressPercent, optional_field);
  return declared;
}

const json::RecordForm<LogSource>& json_record(json::Tag<LogSource>) {
  // The target types bound the limits: 255 for the number of files and for the depth, which are
  // 8-bit, and 4294967295 for the bytes.
  static const auto declared = json::RecordForm<LogSource>("LogSource")
                               .field("source_id", &LogSource::sourceId)
                               .field("root_id", &LogSource::rootId)
                               .field("relative_directory", &LogSource::relativeDirectory)
                               .field("file_names", &LogSource::fileNames)
                               .field("max_files", &LogSource::maxFiles)
                               .field("max_bytes", &LogSource::maxBytes)
                               .field("max_depth", &LogSource::maxDepth)
                               .field("read_mode", &LogSource::readMode, defaulted_field);
  return declared;
}

const json::RecordForm<MatchLog>& json_record(json::Tag<MatchLog>) {
  // Unlike most optional fields here, `stage` may be written as null, which gives the same result
  // as leaving it out.
  static const auto declared = json::RecordForm<MatchLog>("MatchLog")
                               .field("source_id", &MatchLog::sourceId)
                               .field("fragment", &MatchLog::fragment)
                               .field("stage", &MatchLog::stage, optional_or_null);
  return declared;
}

const json::RecordForm<ExitRule>& json_record(json::Tag<ExitRule>) {
  // The code is a signed 64-bit number, so it can hold both 3221225477 and -1073741819. These are
  // the same 32 bits read as unsigned and as signed, but they are different values here.
  static const auto declared = json::RecordForm<ExitRule>("ExitRule")
                               .field("code", &ExitRule::code)
                               .field("diagnosis_id", &ExitRule::diagnosisId)
                               .field("zh", &ExitRule::zh)
                               .field("action", &ExitRule::action)
                               .field("match_log", &ExitRule::matchLog, optional_or_null)
                               .field("first_frame_offsets", &ExitRule::firstFrameOffsets, defaulted_field);
  return declared;
}

const json::RecordForm<GameVersion>& json_record(json::Tag<GameVersion>) {
  // Identity, label, folder, process names and launch are required; the rest may be left out. A
  // version that says nothing about them gets the file-metadata identity and the build check
  // switched on. `save_sync` is different from an empty one when absent, and null is refused for
  // it.
  static const auto declared = json::RecordForm<GameVersion>("GameVersion")
                               .field("version_id", &GameVersion::versionId)
                               .field("label", &GameVersion::label)
                               .field("find_rules", &GameVersion::findRules, defaulted_field)
                               .field("folder", &GameVersion::folder)
                               .field("process_names", &GameVersion::processNames)
                               .field("launch", &GameVersion::launch)
                               .field("executable_identity", &GameVersion::executableIdentity, defaulted_field)
                               .field("build_check", &GameVersion::buildCheck, defaulted_field)
                               .field("launch_options", &GameVersion::launchOptions, defaulted_field)
                               .field("save_sync", &GameVersion::saveSync, optional_field)
                               .field("configurations", &GameVersion::configurations, defaulted_field)
                               .field("save_library", &GameVersion::saveLibrary, defaulted_field)
                               .field("log_sources", &GameVersion::logSources, defaulted_field)
                               .field("exit_code_rules", &GameVersion::exitCodeRules, defaulted_field);
  return declared;
}

const json::RecordForm<DataSource>& json_record(json::Tag<DataSource>) {
  // Every field is required, the verification included, so a data source without a signature or a
  // pinned digest cannot be read.
  static const auto declared = json::RecordForm<DataSource>("DataSource")
                               .field("source_id", &DataSource::sourceId)
                               .field("purpose", &DataSource::purpose)
                               .field("url", &DataSource::url)
                               .field("schema_version", &DataSource::schemaVersion)
                               .field("max_age_seconds", &DataSource::maxAgeSeconds)
                               .field("verification", &DataSource::verification);
  return declared;
}

const json::RecordForm<SaveSync>& json_record(json::Tag<SaveSync>) {
  // Typical and peak sizes are read independently; nothing here requires the peak to be at least
  // the typical size.
  static const auto declared = json::RecordForm<SaveSync>("SaveSync")
                               .field("directory", &SaveSync::directory)
                               .field("include", &SaveSync::include)
                               .field("exclude", &SaveSync::exclude, defaulted_field)
                               .field("typical_bytes", &SaveSync::typicalBytes)
                               .field("peak_bytes", &SaveSync::peakBytes);
  return declared;
}

const json::RecordForm<ToolView>& json_record(json::Tag<ToolView>) {
  static const auto declared = json::RecordForm<ToolView>("ToolView")
                               .field("view", &ToolView::view)
                               .field("min_tool_version", &ToolView::minToolVersion);
  return declared;
}

const json::RecordForm<ToolRegistration>& json_record(json::Tag<ToolRegistration>) {
  // A tool may be registered without views; the minimum version stands on the tool and again on
  // each view.
  static const auto declared = json::RecordForm<ToolRegistration>("ToolRegistration")
                               .field("tool_id", &ToolRegistration::toolId)
                               .field("min_tool_version", &ToolRegistration::minToolVersion)
                               .field("views", &ToolRegistration::views, defaulted_field);
  return declared;
}

const json::RecordForm<ComponentLicense>& json_record(json::Tag<ComponentLicense>) {
  static const auto declared = json::RecordForm<ComponentLicense>("ComponentLicense")
                               .field("name", &ComponentLicense::name)
                               .field("version", &ComponentLicense::version)
                               .field("evidence_url", &ComponentLicense::evidenceUrl)
                               .field("redistribution", &ComponentLicense::redistribution);
  return declared;
}

const json::RecordForm<UpstreamLicense>& json_record(json::Tag<UpstreamLicense>) {
  // `repackage` accepts null as well as absence, and both give an empty optional. Writing skips an
  // empty one, so a null in the input does not come back.
  static const auto declared = json::RecordForm<UpstreamLicense>("UpstreamLicense")
                               .field("source", &UpstreamLicense::source)
                               .field("evidence_url", &UpstreamLicense::evidenceUrl)
                               .field("redistribution", &UpstreamLicense::redistribution)
                               .field("bundled_components", &UpstreamLicense::bundledComponents, defaulted_field)
                               .field("repackage", &UpstreamLicense::repackage, optional_or_null);
  return declared;
}

const json::RecordForm<DownloadArtifact>& json_record(json::Tag<DownloadArtifact>) {
  // The two digest fields give their JSON key outright instead of leaving it to be formed from the
  // field name. The source archive's digest spells out its options for that reason, with the same
  // behaviour as `optional_or_null`.
  static const auto declared = json::RecordForm<DownloadArtifact>("DownloadArtifact")
                               .field("artifact_id", &DownloadArtifact::artifactId)
                               .field("version", &DownloadArtifact::version)
                               .field("purpose", &DownloadArtifact::purpose)
                               .field("format", &DownloadArtifact::format)
                               .field("url", &DownloadArtifact::url)
                               .field("redirect_hosts", &DownloadArtifact::redirectHosts, defaulted_field)
                               .field("size", &DownloadArtifact::size)
                               .field("sha256", &DownloadArtifact::sha256, {.key = "sha256"})
                               .field("upstream_license", &DownloadArtifact::upstreamLicense)
                               .field("source_archive_sha256", &DownloadArtifact::sourceArchiveSha256,
                                      {.key = "sourceArchiveSha256", .defaulted = true, .skip_if_none = true});
  return declared;
}

const json::RecordForm<GameDescription>& json_record(json::Tag<GameDescription>) {
  // The root of the document. `schema` is stored as read without being compared to a supported
  // number, and `default_version_id` is not matched against the versions; both are questions for
  // the checks that follow reading.
  static const auto declared = json::RecordForm<GameDescription>("GameDescription")
                               .field("schema", &GameDescription::schema)
                               .field("seq", &GameDescription::seq)
                               .field("game_key", &GameDescription::gameKey)
                               .field("display_name", &GameDescription::displayName)
                               .field("header_image", &GameDescription::headerImage, optional_field)
                               .field("regions", &GameDescription::regions)
                               .field("versions", &GameDescription::versions)
                               .field("default_version_id", &GameDescription::defaultVersionId, optional_field)
                               .field("data_sources", &GameDescription::dataSources, defaulted_field)
                               .field("save_sync", &GameDescription::saveSync, defaulted_field)
                               .field("min_platform_version", &GameDescription::minPlatformVersion)
                               .field("tools", &GameDescription::tools, defaulted_field)
                               .field("artifacts", &GameDescription::artifacts, defaulted_field);
  return declared;
}

// ---- Variant bodies ----------------------------------------------------------------

namespace {

const json::RecordForm<LaunchExecutable>& executable_record() {
  static const auto declared =
      json::RecordForm<LaunchExecutable>("variant Launch::Executable").field("entry", &LaunchExecutable::entry);
  return declared;
}
const json::RecordForm<LaunchTool>& tool_record() {
  // In the array form the order decides the meaning: ["tool", "x", "2"] gives the tool id "x" and
  // the minimum version "2".
  static const auto declared = json::RecordForm<LaunchTool>("variant Launch::Tool")
                               .field("tool_id", &LaunchTool::toolId)
                               .field("min_tool_version", &LaunchTool::minToolVersion);
  return declared;
}
const json::RecordForm<XmlTextMatch>& xml_text_record() {
  static const auto declared = json::RecordForm<XmlTextMatch>("variant MarkerContent::XmlText")
                               .field("key_path", &XmlTextMatch::keyPath)
                               .field("expected", &XmlTextMatch::expected);
  return declared;
}
const json::RecordForm<Sha256Pin>& sha256_record() {
  // The same record name and key serve reading and writing, so a pin is written back under the key
  // it was read from.
  static const auto declared =
      json::RecordForm<Sha256Pin>("variant Verification::Sha256").field("sha256", &Sha256Pin::sha256, {.key = "sha256"});
  return declared;
}
const json::RecordForm<EnvelopeSignature>& envelope_record() {
  static const auto declared =
      json::RecordForm<EnvelopeSignature>("variant Signature::Envelope").field("key_id", &EnvelopeSignature::keyId);
  return declared;
}
const json::RecordForm<DetachedSignature>& detached_record() {
  static const auto declared = json::RecordForm<DetachedSignature>("variant Signature::Detached")
                               .field("key_id", &DetachedSignature::keyId)
                               .field("signature_url", &DetachedSignature::signatureUrl);
  return declared;
}
const json::RecordForm<EnumDomain>& enum_domain_record() {
  static const auto declared =
      json::RecordForm<EnumDomain>("variant ValueDomain::Enum").field("allowed_values", &EnumDomain::allowedValues);
  return declared;
}
// The flag selects the variant name used in messages and nothing else; both tables accept the same
// numbers. A field added to one must be added to the other, since the two domains share
// RangeDomain.
const json::RecordForm<RangeDomain>& range_domain_record(bool integer) {
  static const auto integer_form = json::RecordForm<RangeDomain>("variant ValueDomain::Integer")
                                       .field("min", &RangeDomain::min)
                                       .field("max", &RangeDomain::max)
                                       .field("step", &RangeDomain::step, optional_field);
  static const auto number_form = json::RecordForm<RangeDomain>("variant ValueDomain::Number")
                                      .field("min", &RangeDomain::min)
                                      .field("max", &RangeDomain::max)
                                      .field("step", &RangeDomain::step, optional_field);
  return integer ? integer_form : number_form;
}
// The variants are value domains themselves, so reading one comes back through the tagged reader
// for each of them, and a union may contain further unions.
const json::RecordForm<UnionDomain>& union_domain_record() {
  static const auto declared =
      json::RecordForm<UnionDomain>("variant ValueDomain::Union").field("variants", &UnionDomain::variants);
  return declared;
}
const json::RecordForm<LiteralDomain>& literal_domain_record() {
  static const auto declared =
      json::RecordForm<LiteralDomain>("variant ValueDomain::Literal").field("value", &LiteralDomain::value);
  return declared;
}
// `multiple` and `allow_none` keep absence apart from false, and null is refused for both, so
// there are three states to handle: absent, false and true.
const json::RecordForm<StringDomain>& string_domain_record() {
  static const auto declared = json::RecordForm<StringDomain>("variant ValueDomain::String")
                               .field("format", &StringDomain::format)
                               .field("allowed_values", &StringDomain::allowedValues, defaulted_field)
                               .field("multiple", &StringDomain::multiple, optional_field)
                               .field("allow_none", &StringDomain::allowNone, optional_field);
  return declared;
}

// `I` selects the alternative by index because a type may occur twice: NoFields in Launch and
// RangeDomain in ValueDomain. Emplacing by type would not compile for those. The index must match
// the variant number of the tag word, as nothing else ties the two together.
template <class T, class R, std::size_t I, class V>
JsonResult<T> emplace_body(const json::RecordForm<R>& declared, json::Object& fields, json::Array* positional,
                           std::size_t offset) {
  auto content = body_record(declared, fields, positional, offset);
  if (!content) return fail(std::move(content).error());
  T out{};
  out.form.template emplace<I>(std::move(*content));
  return out;
}

const TaggedForm<Signature>& signature_form() {
  static const TaggedForm<Signature> form{
      "Signature", "format", {"envelope", "detached"},
      [](int variant, json::Object& fields, json::Array* positional, std::size_t offset) -> JsonResult<Signature> {
        // `tag_of` has already limited the variant to the words of the form, so whatever is not 0
        // must be 1.
        if (variant == 0) return emplace_body<Signature, EnvelopeSignature, 0, void>(envelope_record(), fields, positional, offset);
        return emplace_body<Signature, DetachedSignature, 1, void>(detached_record(), fields, positional, offset);
      }};
  return form;
}

const TaggedForm<Verification>& verification_form() {
  static const TaggedForm<Verification> form{
      "Verification", "kind", {"signature", "sha256"},
      [](int variant, json::Object& fields, json::Array* positional,
         std::size_t offset) -> JsonResult<Verification> {
        if (variant == 1) return emplace_body<Verification, Sha256Pin, 1, void>(sha256_record(), fields, positional, offset);
        // The rest of the object (or of the array) is one signature, whose
        // own tag is taken from what is left.
        Value rest;
        // ["signature", "detached", "k", "u"] arrives with offset 1 and leaves ["detached", "k",
        // "u"], whose first element is then the signature's own tag.
        if (positional) {
          rest = Value(json::Array(positional->begin() + static_cast<std::ptrdiff_t>(offset), positional->end()));
        } else {
          // "kind" has already been erased, so {"kind": "signature", "format": "envelope", ...}
          // leaves an object that starts again with its own tag "format". The move empties
          // `fields`, which is not read after this.
          rest = Value(std::move(fields));
        }
        // Marked as set aside, so the format may be a variant index here. Without a trail, a bad
        // format is located at the verification and not at the format key.
        auto signature = signature_form().read_value(rest, ReadContext{true, nullptr});
        if (!signature) return fail(std::move(signature).error());
        Verification out;
        out.form.emplace<0>(std::move(*signature));
        return out;
      }};
  return form;
}

const TaggedForm<Launch>& launch_form() {
  static const TaggedForm<Launch> form{
      "Launch", "kind", {"none", "finder", "executable", "tool"},
      [](int variant, json::Object& fields, json::Array* positional, std::size_t offset) -> JsonResult<Launch> {
        switch (variant) {
          // Both this and the next case hold NoFields; only the index of the alternative tells
          // them apart afterwards, which is what `is_none` and `is_finder` test.
          case 0: return emplace_body<Launch, NoFields, 0, void>(no_fields_record("none"), fields, positional, offset);
          case 1:
            return emplace_body<Launch, NoFields, 1, void>(no_fields_record("finder"), fields, positional, offset);
          case 2: return emplace_body<Launch, LaunchExecutable, 2, void>(executable_record(), fields, positional, offset);
          default: return emplace_body<Launch, LaunchTool, 3, void>(tool_record(), fields, positional, offset);
        }
      }};
  return form;
}

const TaggedForm<MarkerContent>& marker_content_form() {
  static const TaggedForm<MarkerContent> form{
      "MarkerContent", "reader", {"xmlText"},
      [](int, json::Object& fields, json::Array* positional, std::size_t offset) -> JsonResult<MarkerContent> {
        // With a single word the variant is necessarily 0 and needs no check; the tag itself was
        // already compared with "xmlText".
        auto content = body_record(xml_text_record(), fields, positional, offset);
        if (!content) return fail(std::move(content).error());
        return MarkerContent{std::move(*content)};
      }};
  return form;
}

const TaggedForm<SaveOwner>& save_owner_form() {
  static const TaggedForm<SaveOwner> form{
      "SaveOwner", "kind", {"steamUser"},
      [](int, json::Object& fields, json::Array* positional, std::size_t offset) -> JsonResult<SaveOwner> {
        // The record is read only for its checks on the remaining entries; it has no content to
        // keep.
        auto content = body_record(no_fields_record("steamUser"), fields, positional, offset);
        if (!content) return fail(std::move(content).error());
        return SaveOwner{};
      }};
  return form;
}

const TaggedForm<ValueDomain>& value_domain_form() {
  // The words follow both the alternatives of ValueDomain and its `Kind` enum, since `kind()`
  // casts the index of the alternative. A new kind must be given the same position in all three
  // and in the word list of the writer.
  static const TaggedForm<ValueDomain> form{
      "ValueDomain", "kind", {"boolean", "enum", "integer", "number", "union", "literal", "string"},
      [](int variant, json::Object& fields, json::Array* positional, std::size_t offset) -> JsonResult<ValueDomain> {
        switch (variant) {
          case 0: {
            // A boolean domain has nothing to store, and a default-constructed ValueDomain already
            // holds alternative 0. What remains to be checked is that no element follows the tag.
            RIDOD_TRY_VOID(bare_body(positional, offset));
            return ValueDomain{};
          }
          case 1: return emplace_body<ValueDomain, EnumDomain, 1, void>(enum_domain_record(), fields, positional, offset);
          case 2:
            return emplace_body<ValueDomain, RangeDomain, 2, void>(range_domain_record(true), fields, positional, offset);
          case 3:
            return emplace_body<ValueDomain, RangeDomain, 3, void>(range_domain_record(false), fields, positional, offset);
          case 4:
            return emplace_body<ValueDomain, UnionDomain, 4, void>(union_domain_record(), fields, positional, offset);
          case 5:
            return emplace_body<ValueDomain, LiteralDomain, 5, void>(literal_domain_record(), fields, positional, offset);
          default:
            return emplace_body<ValueDomain, StringDomain, 6, void>(string_domain_record(), fields, positional, offset);
        }
      }};
  return form;
}

template <class T>
const TaggedForm<T>& form_of() {
  // The last branch is for ValueDomain. A type added to the `DescriptionTagged` concept without a
  // branch of its own would end there and fail to compile, because the returned form has another
  // type.
  if constexpr (std::is_same_v<T, Launch>) return launch_form();
  else if constexpr (std::is_same_v<T, MarkerContent>) return marker_content_form();
  else if constexpr (std::is_same_v<T, SaveOwner>) return save_owner_form();
  else if constexpr (std::is_same_v<T, Verification>) return verification_form();
  else if constexpr (std::is_same_v<T, Signature>) return signature_form();
  else return value_domain_form();
}

// Writers: the tag first, then the variant's own keys.
void write_fields(json::Writer& w, const Launch& launch) {
  // Indexed by the alternative held, so this list repeats the word order of `launch_form` and must
  // change together with it; otherwise a launch would be read back as another kind.
  static const char* const words[] = {"none", "finder", "executable", "tool"};
  w.key("kind");
  w.string(words[launch.form.index()]);
  // These two types occur once in the variant and can be asked for by type. NoFields cannot, as it
  // occurs twice, and neither of its kinds has keys beyond the tag.
  if (const auto* e = std::get_if<LaunchExecutable>(&launch.form)) executable_record().write_members(w, *e);
  if (const auto* t = std::get_if<LaunchTool>(&launch.form)) tool_record().write_members(w, *t);
}
void write_fields(json::Writer& w, const MarkerContent& content) {
  w.key("reader");
  w.string("xmlText");
  xml_text_record().write_members(w, content.xml_text);
}
void write_fields(json::Writer& w, const SaveOwner&) {
  w.key("kind");
  w.string("steamUser");
}
void write_fields(json::Writer& w, const Signature& signature) {
  w.key("format");
  // The tag word is chosen by the type held, and it is written before the members so that the tag
  // leads the object.
  if (const auto* e = std::get_if<EnvelopeSignature>(&signature.form)) {
    w.string("envelope");
    envelope_record().write_members(w, *e);
  } else {
    w.string("detached");
    detached_record().write_members(w, std::get<DetachedSignature>(signature.form));
  }
}
void write_fields(json::Writer& w, const Verification& verification) {
  w.key("kind");
  if (const auto* s = std::get_if<Signature>(&verification.form)) {
    w.string("signature");
    // No new object is opened: "format" and the signature's keys follow "kind" in the same object,
    // which is the layout the verification reader takes apart.
    write_fields(w, *s);
  } else {
    w.string("sha256");
    sha256_record().write_members(w, std::get<Sha256Pin>(verification.form));
  }
}
void write_fields(json::Writer& w, const ValueDomain& domain) {
  static const char* const words[] = {"boolean", "enum", "integer", "number", "union", "literal", "string"};
  w.key("kind");
  w.string(words[domain.form.index()]);
  // Alternatives are taken by index because the integer and the number domain share RangeDomain,
  // and `std::get` by type would not compile for it.
  switch (domain.form.index()) {
    case 1: enum_domain_record().write_members(w, std::get<1>(domain.form)); break;
    case 2: range_domain_record(true).write_members(w, std::get<2>(domain.form)); break;
    case 3: range_domain_record(false).write_members(w, std::get<3>(domain.form)); break;
    case 4: union_domain_record().write_members(w, std::get<4>(domain.form)); break;
    case 5: literal_domain_record().write_members(w, std::get<5>(domain.form)); break;
    case 6: string_domain_record().write_members(w, std::get<6>(domain.form)); break;
    // A boolean domain consists of its tag alone.
    default: break;
  }
}

// The trail was filled from the innermost step outwards while the error travelled up, so it is
// walked backwards to give a path from the root: kind, launch, 1, versions becomes versions, 1,
// launch, kind. The result always holds a failure; it has no success value.
Result<void, JsonReadFailure> located_failure(const json::Error& error, const json::LocationTrail& trail) {
  JsonReadFailure failure;
  failure.message = error.message();
  for (auto it = trail.rbegin(); it != trail.rend(); ++it) {
    switch (it->kind) {
      case json::LocationStep::Kind::index: failure.path.push_back(index_segment(it->index)); break;
      case json::LocationStep::Kind::key: failure.path.push_back(field_segment(it->name)); break;
      // A variant word becomes a key segment, while object keys become field segments, so the two
      // stay distinguishable in the path.
      case json::LocationStep::Kind::variant: failure.path.push_back(key_segment(it->name)); break;
    }
  }
  return fail(std::move(failure));
}

// Takes the value by value because reading consumes it: tags are erased and parts may be moved
// out.
template <class T>
Result<T, JsonReadFailure> read_located(json::Value value) {
  json::LocationTrail trail;
  // The context is not marked as set aside, so a tagged value read directly from here needs its
  // tag as a word and not as an index. The trail is filled during this call and must outlive it.
  auto read = json::Codec<T>::read_value(value, ReadContext{false, &trail});
  if (!read) {
    auto failure = located_failure(read.error(), trail);
    // `located_failure` has no `T` to return, so its error is taken out and wrapped again in this
    // function's result type.
    return fail(std::move(failure).error());
  }
  return std::move(*read);
}

}  // namespace

// ---- Entry points ------------------------------------------------------------------

Result<GameDescription, json::Error> parse_game_description(std::string_view bytes) {
  // Reads straight from the text. Failures keep the JSON error as it is, without the segment path
  // that the value-based readers below provide.
  return json::from_text<GameDescription>(bytes);
}

Result<GameDescription, JsonReadFailure> read_game_description_value(json::Value value) {
  // Moving avoids a second copy of the document; a caller that still needs its value has to pass a
  // copy.
  return read_located<GameDescription>(std::move(value));
}

Result<VersionSaveSync, JsonReadFailure> read_version_save_sync_value(json::Value value) {
  return read_located<VersionSaveSync>(std::move(value));
}

std::string version_save_sync_json(const VersionSaveSync& declaration) {
  auto text = json::to_json_text(declaration);
  // A failure to write is reported as an empty string and its cause is dropped, so a caller has to
  // test for an empty result before storing or sending the text.
  return text ? std::move(*text) : std::string();
}

Result<ValueDomain, JsonReadFailure> read_value_domain_value(json::Value value) {
  // Reads a domain on its own, by the same rules as the `domain` field of a launch option,
  // including nested unions.
  return read_located<ValueDomain>(std::move(value));
}

Result<DownloadArtifact, JsonReadFailure> read_download_artifact_value(json::Value value) {
  return read_located<DownloadArtifact>(std::move(value));
}

}  // namespace ridod::content_rules
