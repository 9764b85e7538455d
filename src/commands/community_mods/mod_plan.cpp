/*
 * Holds the rules a catalogue entry must meet before it is stored, downloaded or switched on. The
 * first half checks ids, versions, file lists and addresses and derives the store folder. The
 * second half walks required dependencies depth first, so a mod comes after everything it needs,
 * and applies the result to one root's entries. That change is made in two passes, first checking
 * all members and then altering them, so a refusal leaves the entries as they were. Dependency
 * failures carry a reason word and the mod ids concerned.
 */
#include "commands/community_mods/mod_plan.hpp"

#include <algorithm>

#include "content_rules/address_rules.hpp"
#include "content_rules/identifier_rules.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "core/http/url.hpp"
#include "core/text/unicode.hpp"

namespace ridod::community_mods {
namespace {

// 256 MiB in bytes, the same value as `mod_package_read_cap`; raise both together, or packages
// this check accepts will exceed the read cap.
constexpr std::uint64_t max_package = 268435456;
// 64 MiB in bytes, used both for a single file and for the sum of all files.
constexpr std::uint64_t max_declared = 67108864;

RuntimeStatus refused(std::string_view text) { return classify_failure_text(text); }

// Accepts 2 to 64 characters of lowercase letters, digits and hyphens. "a" and "-ab" are refused,
// "ab-" is accepted.
bool is_store_mod_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 64 || id.front() == '-') return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Counts characters, not bytes, so "é" counts as 1 although it takes two bytes. Malformed UTF-8
// gives SIZE_MAX, which falls outside any upper limit a caller sets.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (!text::next_utf8_scalar(text, i)) return SIZE_MAX;
    ++count;
  }
  return count;
}

bool is_mod_folder_name(std::string_view folder) {
  return !folder.empty() && folder.size() <= 64 && std::all_of(folder.begin(), folder.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Looks only at the last path segment, so the dot in "a.b/readme" doesn't count and that path is
// refused. The comparison is case-sensitive: "main.dll" passes, "main.DLL" does not.
bool has_allowed_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot + 1);
  return extension == "dll" || extension == "ini" || extension == "lua" || extension == "txt" || extension == "md";
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Unicode White_Space, as UTF-8 scalars.
bool has_white_space(std::string_view text) {
  // Text that is not valid UTF-8 also answers yes, so the caller refuses it along with real white
  // space.
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = text::next_utf8_scalar(text, i);
    if (!scalar) return true;
    const char32_t c = *scalar;
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
        (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000) {
      return true;
    }
  }
  return false;
}

const content_rules::ModEntry* find_entry(const CatalogEntries& entries, std::string_view id) {
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == id; });
  return it == entries.end() ? nullptr : &*it;
}

// State of one depth-first walk. `path` holds the ids being visited, from the requested mod down;
// `finished` holds those already placed in `order`, so a mod shared by two dependants is listed
// once. The pointers in `order` point into `entries`, which must outlive them.
struct Walk {
  const CatalogEntries& entries;
  std::vector<std::string> path;
  std::set<std::string> finished;
  std::vector<const content_rules::ModEntry*> order;

  Result<void, ModFailureReason> visit(const std::string& id) {
    if (finished.contains(id)) return ok;
    // Meeting an id that is still on the path means a cycle. The whole path is reported, including
    // what led to it: for a to b to c and back to b, the ids are a, b, c.
    if (std::find(path.begin(), path.end(), id) != path.end()) return fail(ModFailureReason{"dependencyCycle", path});
    const auto* entry = find_entry(entries, id);
    if (entry == nullptr) return fail(ModFailureReason{"dependencyMissing", {id}});
    path.push_back(id);
    for (const auto& dependency : entry->dependencies) {
      if (dependency.kind != "required") continue;
      const auto* found = find_entry(entries, dependency.mod_id);
      if (found == nullptr) return fail(ModFailureReason{"dependencyMissing", {dependency.mod_id}});
      // Compared for each required dependency, even one already finished, because two mods may ask
      // for different versions of the same one. The match is exact; there are no version ranges.
      if (dependency.version != found->version) return fail(ModFailureReason{"dependencyVersion", {dependency.mod_id}});
      RIDOD_TRY_VOID(visit(dependency.mod_id));
    }
    path.pop_back();
    finished.insert(id);
    // Added only after its dependencies, which gives the order: if a needs b and b needs c, the
    // result is c, b, a.
    order.push_back(entry);
    return ok;
  }
};

}  // namespace

// Gives "mods/store/<id>/<version>" when the version can serve as a folder name, and
// "mods/store/<id>/v-<hash>" otherwise. Other callers must come through here to reach the same
// folder.
Result<std::filesystem::path, RuntimeStatus> resolve_mod_store_dir(const std::filesystem::path& root,
                                                                   std::string_view mod_id, std::string_view version) {
  if (!is_store_mod_id(mod_id)) return fail(refused(mod_id_invalid_text));
  const std::size_t count = scalar_count(version);
  if (count == 0 || count > 64) return fail(refused(mod_version_invalid_text));
  const auto store = root / "mods" / "store";
  // A slash would split the version into several folders: "1.0/beta" must not become "beta" inside
  // "1.0", so it goes straight to the hashed name.
  if (version.find_first_of("/\\") == std::string_view::npos) {
    auto joined = fs::join_checked_relative_path(store, std::string(mod_id) + "/" + std::string(version));
    if (joined) return joined;
  }
  // Also reached when the checked join refuses the plain version, so an awkward version still gets
  // a stable folder instead of an error.
  return fs::join_checked_relative_path(store, std::string(mod_id) + "/v-" + crypto::sha256_hex(version));
}

// A base for joins made only to learn whether they are refused; the validation below drops the
// resulting paths.
std::filesystem::path mod_declaration_root() { return std::filesystem::path("/ridod-model-validation"); }

Result<void, RuntimeStatus> validate_mod_package_declaration(const content_rules::ModEntry& e) {
  const auto root = mod_declaration_root();
  RIDOD_TRY_VOID(resolve_mod_store_dir(root, e.id, e.version));
  const auto& install = e.install;
  const auto& package = e.delivery_artifact;
  if (install.adapter_id != "ue4ss-mods" || !is_mod_folder_name(install.mod_folder) ||
      (!install.source.empty() && !fs::is_safe_relative_path(install.source)) || install.files.empty() ||
      install.files.size() > 200 || package.size < 1 || package.size > max_package ||
      !content_rules::is_lower_hex_sha256(package.sha256)) {
    return fail(refused(package_declaration_invalid_text));
  }
  // Paths are compared in ASCII lowercase, so "Main.lua" and "main.lua" in one package are refused
  // as duplicates.
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (const auto& file : install.files) {
    if (!has_allowed_extension(file.path) || !content_rules::is_lower_hex_sha256(file.sha256) ||
        !seen.insert(ascii_lower(file.path)).second || file.size > max_declared) {
      return fail(refused(file_declaration_invalid_text));
    }
    // Can't overflow: each file was just held to 64 MiB, and the sum is checked after every
    // addition.
    total += file.size;
    if (total > max_declared) return fail(refused(files_too_large_text));
    RIDOD_TRY_VOID(fs::join_checked_relative_path(root, file.path));
  }
  return ok;
}

// Builds the path expected for the entry and answers whether its delivery address matches it; the
// address itself is not returned. For id "abc" and version "1.0" the older layout expects
// "/mods/files/abc/1.0/abc-1.0.zip", while v2 names the file by the package's SHA-256.
bool build_mod_download_url(const content_rules::ModEntry& entry, CatalogLayout layout) {
  const std::string& address = entry.delivery_artifact.url;
  // Runs on the raw text, before parsing. Refusing "%" means that no escaped character can take
  // part in the path comparison below.
  if (address.size() > 2048 || has_white_space(address) || address.find_first_of("#%") != std::string::npos) {
    return false;
  }
  const auto url = http::parse_url(address);
  if (!url || url->scheme != "https" || url->host != content_rules::download_host() || url->port ||
      !url->username.empty() || !url->password.empty() || url->query || url->fragment) {
    return false;
  }
  const std::string expected =
      layout == CatalogLayout::v2
          ? "/mods/v2/files/" + entry.id + "/" + entry.delivery_artifact.sha256 + ".zip"
          : "/mods/files/" + entry.id + "/" + entry.version + "/" + entry.id + "-" + entry.version + ".zip";
  return url->path == expected;
}

// A writer failure gives an empty string, so callers must not take the result for JSON without
// checking.
std::string write_mod_failure_reason(const ModFailureReason& reason) {
  json::Writer w;
  w.begin_object();
  w.key("reason");
  w.string(reason.reason);
  w.key("relatedModIds");
  w.begin_array();
  for (const auto& id : reason.related_mod_ids) w.string(id);
  w.end_array();
  w.end_object();
  auto text = std::move(w).finish();
  return text ? std::move(*text) : std::string();
}

// All requested ids share one walk, so a dependency they have in common appears once, at its first
// place. The first failure ends the walk and no partial order is returned.
Result<std::vector<const content_rules::ModEntry*>, ModFailureReason> mod_enable_closure(
    const CatalogEntries& entries, const std::vector<std::string>& requested) {
  Walk walk{entries, {}, {}, {}};
  for (const auto& id : requested) {
    walk.path.clear();
    RIDOD_TRY_VOID(walk.visit(id));
  }
  return std::move(walk.order);
}

// Switches on the mod and everything it requires, and returns the ids whose wish actually changed,
// dependencies first. An entry that was already wanted is not listed, though its pending state is
// still brought up to date.
Result<std::vector<std::string>, ModFailureReason> enable_mod_entries(const CatalogEntries& entries,
                                                                      std::vector<Entry*>& root_entries,
                                                                      const std::string& mod_id) {
  const auto order = RIDOD_TRY(mod_enable_closure(entries, {mod_id}));
  // `front` is valid here because a successful closure holds at least the requested mod.
  if (root_entries.empty()) return fail(ModFailureReason{"dependencyMissing", {order.front()->id}});
  // Collected before anything is altered, so a member that is not installed or has another version
  // stops the call with all entries untouched.
  std::vector<Entry*> targets;
  for (const auto* member : order) {
    const auto it = std::find_if(root_entries.begin(), root_entries.end(),
                                 [&](const Entry* e) { return e->mod_id == member->id; });
    if (it == root_entries.end()) return fail(ModFailureReason{"dependencyMissing", {member->id}});
    if ((*it)->installed_version != member->version) return fail(ModFailureReason{"dependencyVersion", {member->id}});
    targets.push_back(*it);
  }
  std::vector<std::string> changed;
  for (Entry* entry : targets) {
    if (!entry->desired_enabled || entry->remove_requested) changed.push_back(entry->mod_id);
    entry->desired_enabled = true;
    entry->remove_requested = false;
    // A waiting install or update must not be replaced by a mere enable, or that work would be
    // lost.
    const bool keeps = entry->pending_action == ModAction::install || entry->pending_action == ModAction::update;
    // If the mod is already applied as enabled, only a kept install or update remains to be done;
    // a waiting disable, for example, is cleared.
    if (entry->applied_enabled) {
      entry->pending = keeps;
      if (!keeps) entry->pending_action.reset();
    } else {
      entry->pending = true;
      if (!keeps) entry->pending_action = ModAction::enable;
    }
  }
  return changed;
}

}  // namespace ridod::community_mods
