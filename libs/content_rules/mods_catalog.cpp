/*
 * Turns the JSON bytes of a mods catalog into checked records and answers a few questions about an
 * accepted entry. parse_mods_catalog first checks the document header, where a fault refuses the
 * whole catalog. It then reads each element through the json_record tables and hands it to
 * check_mod_entry, where a fault only moves that element to the rejected list. The sets of
 * accepted ids and folders grow along the way, so the order of the elements decides which of two
 * clashing entries stays. mod_build_status and mod_requirements_met rely on rules that
 * check_mod_entry has already enforced.
 */
#include "content_rules/mods_catalog.hpp"

#include <algorithm>
#include <array>

#include "content_rules/date_time_rules.hpp"
#include "content_rules/identifier_rules.hpp"
#include "content_rules/text_basics.hpp"
#include "core/json/codec.hpp"

namespace ridod::content_rules {

using json::FieldOptions;
using json::defaulted_field;
using json::RecordForm;
using json::UnknownKeys;

namespace {
// Shared start of the record tables below, so that they agree on camel-case keys and on skipping
// unknown ones. A catalog that carries extra keys therefore still reads.
template <class T>
RecordForm<T> open_record(std::string_view name) {
  return RecordForm<T>(name, json::Casing::camel, UnknownKeys::skip);
}
}  // namespace

// The unused tag argument only selects the overload for the type. The table is a function-local
// static, built on the first call, so the returned reference stays valid for later callers.
const RecordForm<Upstream>& json_record(json::Tag<Upstream>) {
  static const auto declared = open_record<Upstream>("Upstream")
                               .field("provider", &Upstream::provider)
                               .field("page_url", &Upstream::page_url)
                               .field("version", &Upstream::version)
                               .field("authors", &Upstream::authors)
                               .field("project_id", &Upstream::project_id)
                               .field("file_id", &Upstream::file_id)
                               .field("license_id", &Upstream::license_id)
                               .field("license_url", &Upstream::license_url)
                               .field("permission_evidence_ref", &Upstream::permission_evidence_ref)
                               .field("updated_at", &Upstream::updated_at);
  return declared;
}
const RecordForm<Distribution>& json_record(json::Tag<Distribution>) {
  static const auto declared = open_record<Distribution>("Distribution")
                               .field("mode", &Distribution::mode)
                               .field("original_url", &Distribution::original_url);
  return declared;
}
const RecordForm<UpstreamArtifact>& json_record(json::Tag<UpstreamArtifact>) {
  static const auto declared = open_record<UpstreamArtifact>("UpstreamArtifact")
                               .field("file_name", &UpstreamArtifact::file_name)
                               .field("sha256", &UpstreamArtifact::sha256)
                               .field("size", &UpstreamArtifact::size);
  return declared;
}
const RecordForm<DeliveryArtifact>& json_record(json::Tag<DeliveryArtifact>) {
  static const auto declared = open_record<DeliveryArtifact>("DeliveryArtifact")
                               .field("url", &DeliveryArtifact::url)
                               .field("sha256", &DeliveryArtifact::sha256)
                               .field("size", &DeliveryArtifact::size);
  return declared;
}
const RecordForm<ModFile>& json_record(json::Tag<ModFile>) {
  static const auto declared = open_record<ModFile>("File")
                               .field("path", &ModFile::path)
                               .field("sha256", &ModFile::sha256)
                               .field("size", &ModFile::size);
  return declared;
}
const RecordForm<ModInstall>& json_record(json::Tag<ModInstall>) {
  static const auto declared = open_record<ModInstall>("Install")
                               .field("adapter_id", &ModInstall::adapter_id)
                               .field("source", &ModInstall::source)
                               .field("mod_folder", &ModInstall::mod_folder)
                               .field("files", &ModInstall::files);
  return declared;
}
const RecordForm<RuntimeRequirement>& json_record(json::Tag<RuntimeRequirement>) {
  static const auto declared = open_record<RuntimeRequirement>("RuntimeRequirement")
                               .field("id", &RuntimeRequirement::id)
                               .field("version", &RuntimeRequirement::version);
  return declared;
}
const RecordForm<Dependency>& json_record(json::Tag<Dependency>) {
  static const auto declared = open_record<Dependency>("Dependency")
                               .field("mod_id", &Dependency::mod_id)
                               .field("version", &Dependency::version)
                               .field("kind", &Dependency::kind);
  return declared;
}
const RecordForm<Conflict>& json_record(json::Tag<Conflict>) {
  static const auto declared =
      open_record<Conflict>("Conflict").field("mod_id", &Conflict::mod_id).field("reason", &Conflict::reason);
  return declared;
}
const RecordForm<Image>& json_record(json::Tag<Image>) {
  static const auto declared = open_record<Image>("Image")
                               .field("url", &Image::url)
                               .field("sha256", &Image::sha256)
                               .field("size", &Image::size)
                               .field("width", &Image::width)
                               .field("height", &Image::height);
  return declared;
}
// The three lists marked defaulted_field are also the ones check_mod_entry accepts when empty
// without further conditions, so an entry with no dependencies, conflicts or incompatible builds
// passes. The field names here become the catalog's keys, so renaming one changes the format.
const RecordForm<ModEntry>& json_record(json::Tag<ModEntry>) {
  static const auto declared = open_record<ModEntry>("ModEntry")
                               .field("id", &ModEntry::id)
                               .field("game", &ModEntry::game)
                               .field("name", &ModEntry::name)
                               .field("summary", &ModEntry::summary)
                               .field("description", &ModEntry::description)
                               .field("featured", &ModEntry::featured)
                               .field("category", &ModEntry::category)
                               .field("version", &ModEntry::version)
                               .field("upstream", &ModEntry::upstream)
                               .field("distribution", &ModEntry::distribution)
                               .field("upstream_artifact", &ModEntry::upstream_artifact)
                               .field("delivery_artifact", &ModEntry::delivery_artifact)
                               .field("carrier", &ModEntry::carrier)
                               .field("install", &ModEntry::install)
                               .field("runtime_requirements", &ModEntry::runtime_requirements)
                               .field("dependencies", &ModEntry::dependencies, defaulted_field)
                               .field("conflicts", &ModEntry::conflicts, defaulted_field)
                               .field("builds", &ModEntry::builds)
                               .field("incompatible_builds", &ModEntry::incompatible_builds, defaulted_field)
                               .field("images", &ModEntry::images)
                               .field("effects", &ModEntry::effects)
                               .field("min_lanternhall", &ModEntry::min_lanternhall);
  return declared;
}

// Reads the shape only: the result has not been through check_mod_entry, so lengths, hashes and
// URLs are still unchecked. The error is the codec's message, not one of the short labels used for
// catalog entries.
Result<ModEntry, std::string> read_mod_entry_value(const json::Value& value) {
  auto read = json::from_value<ModEntry>(value);
  if (!read) return fail(read.error().message());
  return std::move(*read);
}

namespace {

// Upper bound for the upstream and the delivery artifact alike. The limits here are inclusive, as
// the checks refuse only sizes above them.
constexpr std::uint64_t max_artifact = 268435456;  // 256 MiB
// Bounds a single installed file and also the sum of an entry's files.
constexpr std::uint64_t max_mod_file = 67108864;    // 64 MiB
constexpr std::uint64_t max_image = 2097152;       // 2 MiB

bool clean(std::string_view text, std::size_t min, std::size_t max) { return is_clean_text_within(text, min, max); }
// An absent text passes, but a present one must meet the minimum too: with min 1 an empty string
// is refused, while the description uses min 0.
bool optional_clean(const std::optional<std::string>& text, std::size_t min, std::size_t max) {
  return !text || clean(*text, min, max);
}

// Refuses anything that looks like a path or URL: any slash or backslash, or a drive prefix such
// as "C:notes". "ab:1" passes because its second character is not a colon. An empty text passes
// here and is caught by the length check in upstream_ok.
bool is_evidence_ref_strict(std::string_view ref) {
  if (ref.find_first_of("/\\") != std::string_view::npos) return false;
  return !(ref.size() >= 2 && is_ascii_letter(ref[0]) && ref[1] == ':');
}

// Absent optional fields pass; present ones must be well formed. Between 1 and 10 authors are
// required, and one bad author refuses the whole block.
bool upstream_ok(const Upstream& u) {
  if (!clean(u.provider, 1, 128) || !is_https_url(u.page_url) || !clean(u.version, 1, 64)) return false;
  if (u.authors.empty() || u.authors.size() > 10) return false;
  if (!std::all_of(u.authors.begin(), u.authors.end(), [](const std::string& a) { return clean(a, 1, 200); })) return false;
  if (!clean(u.permission_evidence_ref, 1, 2048)) return false;
  if (!optional_clean(u.project_id, 1, 200) || !optional_clean(u.file_id, 1, 200) || !optional_clean(u.license_id, 1, 200)) {
    return false;
  }
  if (u.license_url && !is_https_url(*u.license_url)) return false;
  return !u.updated_at || is_calendar_date(*u.updated_at);
}

std::string host_prefix() { return "https://" + std::string(download_host()) + "/"; }

// Builds the one download URL an entry may carry. Strict policy names the file by its hash and
// ignores allow_staging_paths; otherwise id "lamp" with version "1.2" gives
// "mods/files/lamp/1.2/lamp-1.2.zip" after the host. The parts are inserted without escaping, so
// the id, hash and version must be checked before the call.
std::string expected_delivery_url(const ModEntry& e, const ManifestPolicy& policy) {
  if (policy.strict) return host_prefix() + "mods/v2/files/" + e.id + "/" + e.delivery_artifact.sha256 + ".zip";
  const std::string prefix = policy.allow_staging_paths ? "tidewell/mods-staging" : "mods";
  return host_prefix() + prefix + "/files/" + e.id + "/" + e.version + "/" + e.id + "-" + e.version + ".zip";
}

// Takes only the extension from the image's URL, rebuilds the full URL from the entry id and the
// hash, and compares the two. A URL with no dot in its last part may yield something like "com/x"
// as extension, which matches no allowed one.
bool image_ok(const Image& image, const ModEntry& e, const ManifestPolicy& policy) {
  const std::size_t dot = image.url.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : image.url.substr(dot + 1);
  if (policy.strict ? extension != "webp" : (extension != "webp" && extension != "jpg" && extension != "png")) {
    return false;
  }
  // These prefixes mirror the ones in expected_delivery_url; a change of the path layout has to be
  // made in both.
  const std::string prefix = policy.strict ? "mods/v2" : (policy.allow_staging_paths ? "tidewell/mods-staging" : "mods");
  if (!is_lower_hex_sha256(image.sha256) || image.size < 1 || image.size > max_image) return false;
  if (image.width < 1 || image.width > 4096 || image.height < 1 || image.height > 4096) return false;
  const std::string expected = host_prefix() + prefix + "/images/" + e.id + "/" + image.sha256 + "." + extension;
  // A local file URL replaces only the URL comparison. Its extension, hash, size and dimensions
  // have already been checked.
  return image.url == expected || (policy.allow_file_urls && is_local_file_url(image.url));
}

// The character set leaves out dots, spaces and separators, so the name is always a single path
// component. The reserved name is compared in lower case and is refused in any ASCII casing.
bool is_mod_folder(std::string_view folder) {
  if (folder.empty() || folder.size() > 64 || ascii_lower(folder) == "pbzoverlay") return false;
  return std::all_of(folder.begin(), folder.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-'; });
}

// Requires 1 to 200 files with distinct paths. The size limit applies twice: two files of 40 MiB
// each pass on their own, but their 80 MiB total exceeds the 64 MiB allowed. A file of size zero
// is accepted.
bool files_ok(const std::vector<ModFile>& files) {
  static constexpr std::array<std::string_view, 5> extensions = {"dll", "ini", "lua", "txt", "md"};
  if (files.empty() || files.size() > 200) return false;
  // Holds views into the entries' path strings, so the vector must not change while the set is in
  // use.
  std::set<std::string_view> paths;
  std::uint64_t total = 0;
  for (const ModFile& file : files) {
    // The size is added before the per-file limit is tested, so the sum stops at UINT64_MAX
    // instead of wrapping around.
    total = total > UINT64_MAX - file.size ? UINT64_MAX : total + file.size;
    if (!is_portable_relative_path(file.path) || !has_allowed_file_extension(file.path, extensions)) return false;
    if (!is_lower_hex_sha256(file.sha256) || file.size > max_mod_file) return false;
    if (!paths.insert(file.path).second) return false;
  }
  return total <= max_mod_file;
}

// True when no two items share a key. The set keeps views, so the key function must return a view
// into the item itself. That is why the callers' lambdas spell out std::string_view as return
// type: a deduced type would be a temporary std::string, and the stored view would dangle.
template <class T, class F>
bool unique_by(const std::vector<T>& items, F key) {
  std::set<std::string_view> seen;
  return std::all_of(items.begin(), items.end(), [&](const T& item) { return seen.insert(key(item)).second; });
}

}  // namespace

// Returns the entry unchanged when every rule holds, otherwise the label of the first rule that
// failed. Several rules share a label, and some rely on earlier ones, so reordering them changes
// the reported reason and can break preconditions. accepted_folders must hold lower-case names.
Result<ModEntry, std::string> check_mod_entry(ModEntry e, std::string_view game, const ManifestPolicy& policy,
                                              const std::set<std::string>& accepted_ids,
                                              const std::set<std::string>& accepted_folders) {
  const auto refuse = [](const char* path) { return fail(std::string(path)); };
  // The "-mod" ending is refused even when the id is otherwise valid, so "lamp-mod" does not pass.
  if (!is_valid_mod_id(e.id) || e.id.ends_with("-mod")) return refuse("id");
  if (e.game != game) return refuse("game");
  if (!clean(e.name, 1, 40) || !clean(e.summary, 1, 40) || !optional_clean(e.description, 0, 300)) return refuse("text");
  if (e.featured && (*e.featured < 1 || *e.featured > 99)) return refuse("text");
  if ((e.category != "guide" && e.category != "tool" && e.category != "mod") || !clean(e.version, 1, 64)) {
    return refuse("category/version");
  }
  // Tested ahead of upstream_ok so that a refused reference is reported under its own label.
  if (policy.strict && !is_evidence_ref_strict(e.upstream.permission_evidence_ref)) {
    return refuse("upstream.permissionEvidenceRef");
  }
  if (!upstream_ok(e.upstream)) return refuse("upstream");
  if (e.distribution.mode != "mirror" || !is_https_url(e.distribution.original_url)) return refuse("distribution");
  const UpstreamArtifact& up = e.upstream_artifact;
  if (!clean(up.file_name, 1, 260) || up.file_name.find_first_of("/\\") != std::string::npos ||
      !is_lower_hex_sha256(up.sha256) || up.size < 1 || up.size > max_artifact) {
    return refuse("artifact");
  }
  const DeliveryArtifact& down = e.delivery_artifact;
  if (!is_lower_hex_sha256(down.sha256) || down.size < 1 || down.size > max_artifact) return refuse("artifact");
  // The version becomes part of the delivery URL under non-strict policy, so it has to pass this
  // test before the URL is built below.
  if (!is_safe_version_text(e.version)) return refuse("artifact");
  // The policy may admit a local file URL in place of the expected one; the hash and size rules
  // above still apply to it.
  if (down.url != expected_delivery_url(e, policy) && !(policy.allow_file_urls && is_local_file_url(down.url))) {
    return refuse("artifact");
  }
  if ((e.carrier != "ue4ss_lua" && e.carrier != "ue4ss_cpp") || e.install.adapter_id != "ue4ss-mods") {
    return refuse("carrier/adapter");
  }
  // An empty source is allowed and skips the path rule.
  if (!e.install.source.empty() && !is_portable_relative_path(e.install.source)) return refuse("install");
  if (!is_mod_folder(e.install.mod_folder)) return refuse("install");
  if (!files_ok(e.install.files)) return refuse("files");
  // The size test comes first because the two after it index element 0, which must exist.
  if (e.runtime_requirements.size() != 1 || !is_valid_mod_id(e.runtime_requirements[0].id) ||
      !clean(e.runtime_requirements[0].version, 1, 64)) {
    return refuse("runtimeRequirements");
  }
  const auto& deps = e.dependencies;
  if (deps.size() > 1000 || !std::all_of(deps.begin(), deps.end(), [](const Dependency& d) {
        return is_valid_mod_id(d.mod_id) && clean(d.version, 1, 64) && (d.kind == "required" || d.kind == "optional");
      }) || !unique_by(deps, [](const Dependency& d) -> std::string_view { return d.mod_id; })) {
    return refuse("dependencies");
  }
  const auto& conflicts = e.conflicts;
  if (conflicts.size() > 1000 || !std::all_of(conflicts.begin(), conflicts.end(), [](const Conflict& c) {
        return is_valid_mod_id(c.mod_id) && (!c.reason || (count_chars(*c.reason) <= 300 && !has_control_char(*c.reason)));
      }) || !unique_by(conflicts, [](const Conflict& c) -> std::string_view { return c.mod_id; })) {
    return refuse("conflicts");
  }
  // The build list may be empty; mod_build_status then never answers "adapted" for the entry.
  const auto is_build = [](const std::string& b) { return is_build_id(b); };
  if (e.builds.size() > 1000 || !std::all_of(e.builds.begin(), e.builds.end(), is_build) ||
      !unique_by(e.builds, [](const std::string& b) -> std::string_view { return b; })) {
    return refuse("builds");
  }
  // A build may not be listed as both supported and incompatible. This keeps the answer of
  // mod_build_status independent of which list it searches first.
  if (e.incompatible_builds.size() > 1000 ||
      !std::all_of(e.incompatible_builds.begin(), e.incompatible_builds.end(), [&](const std::string& b) {
        return is_build_id(b) && std::find(e.builds.begin(), e.builds.end(), b) == e.builds.end();
      })) {
    return refuse("builds");
  }
  if (e.images.empty() || e.images.size() > 9 ||
      !std::all_of(e.images.begin(), e.images.end(), [&](const Image& image) { return image_ok(image, e, policy); })) {
    return refuse("images");
  }
  // Ensures that mod_requirements_met can later parse this minimum.
  if (e.min_lanternhall && !parse_app_version(*e.min_lanternhall)) return refuse("minLanternhall");
  // Folder names are compared in lower case, so "Lamp" clashes with an accepted "lamp". Only
  // accepted entries are in the sets, so a rejected one does not block a later entry with the same
  // id.
  if (accepted_ids.contains(e.id) || accepted_folders.contains(ascii_lower(e.install.mod_folder))) {
    return refuse("duplicate");
  }
  return e;
}

// Header faults return one of the labels "size", "json", "header", "seq", "issuedAt" or "mods".
// Once the header passes, the call succeeds even if every entry is rejected, so callers need to
// look at the rejected list as well.
Result<ModsCatalog, std::string> parse_mods_catalog(std::string_view bytes, std::string_view game,
                                                    const ManifestPolicy& policy) {
  // Tested before parsing, so an oversized document costs no parsing work.
  if (bytes.size() > max_mods_catalog_bytes) return fail(std::string("size"));
  auto parsed = json::from_text<json::Value>(bytes);
  if (!parsed) return fail(std::string("json"));
  if (!parsed->is_object()) return fail(std::string("header"));
  const json::Object& root = parsed->as_object();
  // A missing key, a value that is not a string and a different text all count as a mismatch.
  const auto text_is = [&](std::string_view key, std::string_view expected) {
    const json::Value* v = root.find(key);
    return v != nullptr && v->is_string() && v->as_string() == expected;
  };
  // The null and kind tests must precede as_unsigned; a schema given as the string "1" is refused
  // by its kind.
  const json::Value* schema = root.find("schema");
  if (!text_is("kind", "ridod.mods-catalog") || schema == nullptr || schema->kind() != json::Kind::unsigned_int ||
      schema->as_unsigned() != 1 || !text_is("game", game)) {
    return fail(std::string("header"));
  }
  // Accepts whole numbers from 1 to 9007199254740991, both included.
  const json::Value* seq = root.find("seq");
  if (seq == nullptr || seq->kind() != json::Kind::unsigned_int || seq->as_unsigned() < 1 ||
      seq->as_unsigned() > 9007199254740991ULL) {
    return fail(std::string("seq"));
  }
  const json::Value* issued_at = root.find("issuedAt");
  if (issued_at == nullptr || !issued_at->is_string() || !is_rfc3339_date_time(issued_at->as_string())) {
    return fail(std::string("issuedAt"));
  }
  // The items are read out of the parsed tree, each element moved into
  // its record rather than copied.
  json::Value* mods = parsed->as_object().find("mods");
  if (mods == nullptr || !mods->is_array() || mods->as_array().size() > 1000) return fail(std::string("mods"));

  ModsCatalog catalog;
  catalog.game = std::string(game);
  catalog.seq = seq->as_unsigned();
  catalog.issued_at = issued_at->as_string();
  catalog.strict = policy.strict;
  std::set<std::string> ids;
  std::set<std::string> folders;
  catalog.mods.reserve(mods->as_array().size());
  for (json::Value& element : mods->as_array()) {
    // The id is copied out before the element is moved from, so that a rejected entry can still be
    // named. It stays empty when the element is not an object or its id is not a string.
    std::optional<std::string> id;
    if (element.is_object()) {
      const json::Value* found = element.as_object().find("id");
      if (found != nullptr && found->is_string()) id = found->as_string();
    }
    auto entry = json::from_value<ModEntry>(std::move(element));
    if (!entry) {
      // "shape" marks an element that could not be read as a record; the other labels come from
      // check_mod_entry.
      catalog.rejected.push_back({id, "shape"});
      continue;
    }
    auto checked = check_mod_entry(std::move(*entry), game, policy, ids, folders);
    if (!checked) {
      catalog.rejected.push_back({id, checked.error()});
      continue;
    }
    // Both sets are filled only after acceptance and before the entry is moved into the catalog,
    // since its strings are no longer dependable after the move.
    ids.insert(checked->id);
    folders.insert(ascii_lower(checked->install.mod_folder));
    catalog.mods.push_back(std::move(*checked));
  }
  return catalog;
}

// A build found in neither list is "unverified". The returned views point at string literals and
// stay valid after the entry is gone.
std::string_view mod_build_status(const ModEntry& entry, std::string_view build_id) {
  const auto has = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), build_id) != list.end();
  };
  if (has(entry.incompatible_builds)) return "incompatible";
  if (has(entry.builds)) return "adapted";
  return "unverified";
}

// Each runtime requirement needs a profile with the same id, game and exactly equal version; a
// newer runtime does not count. The program version, by contrast, only has to reach the minimum.
bool mod_requirements_met(const ModEntry& entry, const std::vector<RuntimeProfile>& profiles,
                          std::string_view program_version) {
  for (const RuntimeRequirement& requirement : entry.runtime_requirements) {
    const bool met = std::any_of(profiles.begin(), profiles.end(), [&](const RuntimeProfile& p) {
      return p.id == requirement.id && p.version == requirement.version && p.game == entry.game;
    });
    if (!met) return false;
  }
  // Without a minimum the program version is not parsed at all, so even an unreadable one passes.
  if (!entry.min_lanternhall) return true;
  const auto program = parse_app_version(program_version);
  const auto minimum = parse_app_version(*entry.min_lanternhall);
  // If either version fails to parse, the requirement counts as not met.
  return program && minimum && *program >= *minimum;
}

// Matches the text after the last dot exactly: "a.png" gives "png", while "a.PNG" and "a.png?x=1"
// give nothing.
std::optional<std::string_view> image_extension(std::string_view url) {
  const std::size_t dot = url.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view extension = url.substr(dot + 1);
  for (const std::string_view known : {std::string_view("webp"), std::string_view("jpg"), std::string_view("png")}) {
    // Returns the literal rather than the slice of the URL, so the result outlives the caller's
    // string.
    if (extension == known) return known;
  }
  return std::nullopt;
}

}  // namespace ridod::content_rules
