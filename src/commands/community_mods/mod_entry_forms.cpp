/*
 * Turns a catalogue item into JSON and back. One hand-written function, `write_mod_entry`, decides
 * which keys appear and in what order; the text form finishes a writer it filled, the value form
 * parses that text, and the stored form adds one key to that value. The catalogue writers call the
 * same function for each item they keep, so a key added there shows up in every written form.
 * Reading goes the other way in one step, through the record reader of the JSON layer.
 */
#include "commands/community_mods/mod_entry_forms.hpp"

#include "core/json/json.hpp"

namespace ridod::community_mods {
namespace {

using namespace content_rules;

// An absent text leaves out the key as well, rather than writing null. A text that is present but
// empty is still written, as "".
void optional_text(json::Writer& w, std::string_view key, const std::optional<std::string>& text) {
  if (!text) return;
  w.key(key);
  w.string(*text);
}

void write_texts(json::Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
}

// `write_one` must write exactly one complete value per item, because the array is already open
// when it runs. An empty list gives [].
template <class T, class F>
void write_list(json::Writer& w, const std::vector<T>& items, F write_one) {
  w.begin_array();
  for (const auto& item : items) write_one(w, item);
  w.end_array();
}

void write_upstream(json::Writer& w, const Upstream& u) {
  w.begin_object();
  w.key("provider");
  w.string(u.provider);
  w.key("pageUrl");
  w.string(u.page_url);
  w.key("version");
  w.string(u.version);
  w.key("authors");
  write_texts(w, u.authors);
  optional_text(w, "projectId", u.project_id);
  optional_text(w, "fileId", u.file_id);
  optional_text(w, "licenseId", u.license_id);
  optional_text(w, "licenseUrl", u.license_url);
  // The evidence reference stays with the maker: the page never sees it.
  optional_text(w, "updatedAt", u.updated_at);
  w.end_object();
}

void write_file(json::Writer& w, const ModFile& f) {
  w.begin_object();
  w.key("path");
  w.string(f.path);
  w.key("sha256");
  w.string(f.sha256);
  w.key("size");
  w.unsigned_int(f.size);
  w.end_object();
}

// `source` is written even when it is empty: an empty source is a valid setting, meaning that the
// file paths start at the root of the archive.
void write_install(json::Writer& w, const ModInstall& i) {
  w.begin_object();
  w.key("adapterId");
  w.string(i.adapter_id);
  w.key("source");
  w.string(i.source);
  w.key("modFolder");
  w.string(i.mod_folder);
  w.key("files");
  write_list(w, i.files, write_file);
  w.end_object();
}

void write_requirement(json::Writer& w, const RuntimeRequirement& r) {
  w.begin_object();
  w.key("id");
  w.string(r.id);
  w.key("version");
  w.string(r.version);
  w.end_object();
}

void write_dependency(json::Writer& w, const Dependency& d) {
  w.begin_object();
  w.key("modId");
  w.string(d.mod_id);
  w.key("version");
  w.string(d.version);
  w.key("kind");
  w.string(d.kind);
  w.end_object();
}

void write_conflict(json::Writer& w, const Conflict& c) {
  w.begin_object();
  w.key("modId");
  w.string(c.mod_id);
  optional_text(w, "reason", c.reason);
  w.end_object();
}

// Puts `sha256` before `size`, the other way round from `LibraryImage`, so the two writers don't
// give the same text for the same picture.
void write_image(json::Writer& w, const Image& i) {
  w.begin_object();
  w.key("url");
  w.string(i.url);
  w.key("sha256");
  w.string(i.sha256);
  w.key("size");
  w.unsigned_int(i.size);
  w.key("width");
  w.unsigned_int(i.width);
  w.key("height");
  w.unsigned_int(i.height);
  w.end_object();
}

// Takes the writer by value because finishing consumes it; callers move theirs in and can't add to
// it afterwards.
Result<std::string, std::string> finish(json::Writer w) {
  auto text = std::move(w).finish();
  if (!text) return fail(text.error().display());
  return std::move(*text);
}

}  // namespace

// The whole text is read as one item, and a failure hands back only the message, so a caller never
// holds a half-filled entry.
Result<ModEntry, std::string> read_mod_entry(std::string_view text) {
  auto read = json::from_text<ModEntry>(text);
  if (!read) return fail(read.error().display());
  return std::move(*read);
}

// Writes one object and leaves the writer unfinished, so it can stand alone or inside an array the
// caller has opened, as `write_mods_catalog` does.
void write_mod_entry(json::Writer& w, const ModEntry& e) {
  w.begin_object();
  w.key("id");
  w.string(e.id);
  w.key("game");
  w.string(e.game);
  w.key("name");
  w.string(e.name);
  w.key("summary");
  w.string(e.summary);
  optional_text(w, "description", e.description);
  // Tests whether a rank is present, not whether it is nonzero: a present 0 would be written as 0.
  if (e.featured) {
    w.key("featured");
    w.unsigned_int(*e.featured);
  }
  w.key("category");
  w.string(e.category);
  w.key("version");
  w.string(e.version);
  w.key("upstream");
  write_upstream(w, e.upstream);
  w.key("distribution");
  w.begin_object();
  w.key("mode");
  w.string(e.distribution.mode);
  w.key("originalUrl");
  w.string(e.distribution.original_url);
  w.end_object();
  w.key("upstreamArtifact");
  w.begin_object();
  w.key("fileName");
  w.string(e.upstream_artifact.file_name);
  w.key("sha256");
  w.string(e.upstream_artifact.sha256);
  w.key("size");
  w.unsigned_int(e.upstream_artifact.size);
  w.end_object();
  w.key("deliveryArtifact");
  w.begin_object();
  w.key("url");
  w.string(e.delivery_artifact.url);
  w.key("sha256");
  w.string(e.delivery_artifact.sha256);
  w.key("size");
  w.unsigned_int(e.delivery_artifact.size);
  w.end_object();
  w.key("carrier");
  w.string(e.carrier);
  w.key("install");
  write_install(w, e.install);
  // Written even when the list is empty, unlike the dependencies and conflicts below, for which a
  // missing key stands for an empty list.
  w.key("runtimeRequirements");
  write_list(w, e.runtime_requirements, write_requirement);
  if (!e.dependencies.empty()) {
    w.key("dependencies");
    write_list(w, e.dependencies, write_dependency);
  }
  if (!e.conflicts.empty()) {
    w.key("conflicts");
    write_list(w, e.conflicts, write_conflict);
  }
  w.key("builds");
  write_texts(w, e.builds);
  if (!e.incompatible_builds.empty()) {
    w.key("incompatibleBuilds");
    write_texts(w, e.incompatible_builds);
  }
  w.key("images");
  write_list(w, e.images, write_image);
  // The effects are held as a ready JSON value and pass through as they are; no key inside them is
  // checked or reordered by this function.
  if (e.effects) {
    w.key("effects");
    w.value(*e.effects);
  }
  optional_text(w, "minLanternhall", e.min_lanternhall);
  w.end_object();
}

Result<std::string, std::string> write_mod_entry_text(const ModEntry& entry) {
  json::Writer w;
  write_mod_entry(w, entry);
  return finish(std::move(w));
}

// Goes through the text instead of building the tree by hand, so both forms hold the same keys by
// construction. The price is one extra parse, whose failure is reported like a write failure.
Result<json::Value, std::string> write_mod_entry_value(const ModEntry& entry) {
  auto text = RIDOD_TRY(write_mod_entry_text(entry));
  auto value = json::from_text<json::Value>(text);
  if (!value) return fail(value.error().display());
  return std::move(*value);
}

// Starts from the page's form and adds the evidence reference that `write_upstream` leaves out.
// Use this form for saving: an item saved from `write_mod_entry_value` would lose the reference.
Result<json::Value, std::string> stored_mod_entry_value(const ModEntry& entry) {
  auto value = RIDOD_TRY(write_mod_entry_value(entry));
  json::Value* upstream = value.as_object().find("upstream");
  // Guards the `as_object` call below; it can only fail if `write_mod_entry` stops writing
  // `upstream` as an object.
  if (upstream == nullptr || !upstream->is_object()) return fail(std::string("upstream is not an object"));
  upstream->as_object().insert_or_assign("permissionEvidenceRef", json::Value(entry.upstream.permission_evidence_ref));
  return value;
}

void write_mods_catalog(json::Writer& w, const ModsCatalog& c) {
  write_mods_catalog(w, c, [](const ModEntry&) { return true; });
}

// `keep` is asked once per item, in catalogue order. The header keys are written whatever it
// answers, so a filter that refuses all items still gives a complete catalogue with an empty
// `mods` array.
void write_mods_catalog(json::Writer& w, const ModsCatalog& c, const std::function<bool(const ModEntry&)>& keep) {
  w.begin_object();
  w.key("kind");
  w.string(c.kind);
  w.key("schema");
  w.unsigned_int(c.schema);
  w.key("game");
  w.string(c.game);
  w.key("seq");
  w.unsigned_int(c.seq);
  w.key("issuedAt");
  w.string(c.issued_at);
  w.key("mods");
  w.begin_array();
  for (const auto& entry : c.mods) {
    if (keep(entry)) write_mod_entry(w, entry);
  }
  w.end_array();
  w.end_object();
}

Result<std::string, std::string> write_mods_catalog_text(const ModsCatalog& catalog) {
  json::Writer w;
  write_mods_catalog(w, catalog);
  return finish(std::move(w));
}

}  // namespace ridod::community_mods
