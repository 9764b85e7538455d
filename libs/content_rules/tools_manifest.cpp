/*
 * Turns the JSON text of a tools manifest into a ToolsManifest, keeping the good entries and
 * recording an issue for the parts it drops. Only problems with the root, its schema, its seq or
 * its tools list fail the whole parse. Runtimes are read before tools, because a tool's game mod
 * is checked against the runtimes already accepted. For each tool, optional members are taken out
 * first, the rest is read as a raw record and reduced, and the optional members are then checked
 * and put back one by one. A separate function picks between parsed manifests by seq.
 */
#include "content_rules/tools_manifest.hpp"

#include <algorithm>
#include <utility>

#include "content_rules/identifier_rules.hpp"
#include "content_rules/json_documents.hpp"
#include "content_rules/text_basics.hpp"
#include "core/json/codec.hpp"
#include "core/json/record.hpp"

namespace ridod::content_rules {

using json::FieldOptions;
using json::defaulted_field;
using json::RecordForm;
using json::UnknownKeys;

// The form is built on the first call and shared afterwards, so returning a reference to it is
// sound. Unlike the other forms here, this one refuses unknown keys.
const RecordForm<ContractRange>& json_record(json::Tag<ContractRange>) {
  static const auto declared = RecordForm<ContractRange>("ContractRange", json::Casing::camel, UnknownKeys::refuse)
                               .field("min", &ContractRange::min)
                               .field("max", &ContractRange::max);
  return declared;
}

void write_contract_range(const ContractRange& range, json::Writer& w) {
  w.begin_object();
  w.key("min");
  w.value(json::Value(static_cast<std::uint64_t>(range.min)));
  w.key("max");
  w.value(json::Value(static_cast<std::uint64_t>(range.max)));
  w.end_object();
}

// Matching is exact and case-sensitive, and the error quotes the name that was given.
Result<RangeField, std::string> read_range_field_name(std::string_view name) {
  if (name == "min") return RangeField::min;
  if (name == "max") return RangeField::max;
  return fail("unknown field `" + std::string(name) + "`, expected `min` or `max`");
}

// Unknown keys are skipped here, so a package with extra members still reads. Only `silent_args`
// may be left out.
const RecordForm<PackageInfo>& json_record(json::Tag<PackageInfo>) {
  static const auto declared = RecordForm<PackageInfo>("PackageInfo", json::Casing::camel, UnknownKeys::skip)
                               .field("version", &PackageInfo::version)
                               .field("url", &PackageInfo::url)
                               .field("sha256", &PackageInfo::sha256)
                               .field("size", &PackageInfo::size)
                               .field("silent_args", &PackageInfo::silent_args, FieldOptions{.defaulted = true});
  return declared;
}

namespace {


// The tool entry as read, before its four reduced keys are reduced.
struct RawInstall {
  std::optional<GameMod> game_mod;
  std::optional<bool> purge_on_uninstall;
  std::string uninstall_key;
  std::optional<std::string> exe;
  std::optional<PackageInfo> package;
};

struct RawToolEntry {
  std::string id;
  // Held as a raw JSON value, like `permissions`, `account_link` and `listed_from`, so that an
  // unexpected type does not fail the entry; reduce() then decides what to keep.
  json::Value kind;
  std::string game;
  std::string name;
  std::string summary;
  json::Value permissions;
  json::Value account_link;
  std::optional<std::vector<std::string>> description;
  std::optional<std::string> icon;
  std::optional<std::string> preview;
  ContractRange contract;
  std::optional<std::string> min_lanternhall;
  RawInstall install;
  std::optional<std::string> download_page;
  std::optional<std::string> latest;
  // An entry without this key counts as listed.
  bool listed = true;
  json::Value listed_from;
};

// The form takes camel casing: `game_mod` here is the "gameMod" key that parse_tools_manifest
// takes out. `uninstall_key` is the one field with no default.
const RecordForm<RawInstall>& json_record(json::Tag<RawInstall>) {
  static const auto declared = RecordForm<RawInstall>("InstallInfo", json::Casing::camel, UnknownKeys::skip)
                               .field("game_mod", &RawInstall::game_mod, defaulted_field)
                               .field("purge_on_uninstall", &RawInstall::purge_on_uninstall, defaulted_field)
                               .field("uninstall_key", &RawInstall::uninstall_key)
                               .field("exe", &RawInstall::exe, defaulted_field)
                               .field("package", &RawInstall::package, defaulted_field);
  return declared;
}

// `id` is declared first, which matches id_of in parse_tools_manifest taking element 0 of an entry
// in the array form. Keep it first.
const RecordForm<RawToolEntry>& json_record(json::Tag<RawToolEntry>) {
  static const auto declared = RecordForm<RawToolEntry>("ToolEntry", json::Casing::camel, UnknownKeys::skip)
                               .field("id", &RawToolEntry::id)
                               .field("kind", &RawToolEntry::kind, defaulted_field)
                               .field("game", &RawToolEntry::game)
                               .field("name", &RawToolEntry::name)
                               .field("summary", &RawToolEntry::summary, defaulted_field)
                               .field("permissions", &RawToolEntry::permissions, defaulted_field)
                               .field("account_link", &RawToolEntry::account_link, defaulted_field)
                               .field("description", &RawToolEntry::description, defaulted_field)
                               .field("icon", &RawToolEntry::icon, defaulted_field)
                               .field("preview", &RawToolEntry::preview, defaulted_field)
                               .field("contract", &RawToolEntry::contract)
                               .field("min_lanternhall", &RawToolEntry::min_lanternhall, defaulted_field)
                               .field("install", &RawToolEntry::install)
                               .field("download_page", &RawToolEntry::download_page, defaulted_field)
                               .field("latest", &RawToolEntry::latest, defaulted_field)
                               .field("listed", &RawToolEntry::listed, defaulted_field)
                               .field("listed_from", &RawToolEntry::listed_from, defaulted_field);
  return declared;
}

// Turns the raw record into the final entry without failing: a reduced value that does not fit is
// ignored and no issue is recorded.
ToolEntry reduce(RawToolEntry raw) {
  ToolEntry entry;
  entry.id = std::move(raw.id);
  entry.content = raw.kind.is_string() && raw.kind.as_string() == "content";
  entry.game = std::move(raw.game);
  entry.name = std::move(raw.name);
  entry.summary = std::move(raw.summary);
  // Items that are not text are dropped one by one: ["a", 3, "b"] leaves "a" and "b".
  if (raw.permissions.is_array()) {
    for (const json::Value& item : raw.permissions.as_array()) {
      if (item.is_string()) entry.permissions.push_back(item.as_string());
    }
  }
  // Here one bad item discards the whole list, and only "poe" is carried over: ["poe", "x"]
  // becomes {"poe"}, while ["poe", 1] sets nothing.
  if (raw.account_link.is_array() && !raw.account_link.as_array().empty()) {
    const auto& items = raw.account_link.as_array();
    const bool all_text = std::all_of(items.begin(), items.end(), [](const json::Value& v) { return v.is_string(); });
    const bool has_poe =
        std::any_of(items.begin(), items.end(), [](const json::Value& v) { return v.is_string() && v.as_string() == "poe"; });
    if (all_text && has_poe) entry.account_link = {"poe"};
  }
  entry.description = std::move(raw.description);
  entry.icon = std::move(raw.icon);
  entry.preview = std::move(raw.preview);
  entry.contract = raw.contract;
  entry.min_lanternhall = std::move(raw.min_lanternhall);
  entry.install.game_mod = std::move(raw.install.game_mod);
  entry.install.purge_on_uninstall = raw.install.purge_on_uninstall.value_or(false);
  entry.install.uninstall_key = std::move(raw.install.uninstall_key);
  entry.install.exe = std::move(raw.install.exe);
  entry.install.package = std::move(raw.install.package);
  entry.download_page = std::move(raw.download_page);
  entry.latest = std::move(raw.latest);
  entry.listed = raw.listed;
  // Text that is not a three-part version leaves `listed_from` unset and the entry stands.
  if (raw.listed_from.is_string() && is_three_part_version(raw.listed_from.as_string())) {
    entry.listed_from = raw.listed_from.as_string();
  }
  return entry;
}

// Takes the value of `key` out of an object. Only the object form is taken
// apart: an entry in the array form is read whole, so a member of the wrong
// form there fails the entry.
std::optional<json::Value> take(json::Value& holder, std::string_view key) {
  if (!holder.is_object()) return std::nullopt;
  // A key that is present with null comes back as a JSON null, not as nullopt, so callers can tell
  // it from a missing key.
  json::Value* found = holder.as_object().find(key);
  if (found == nullptr) return std::nullopt;
  // Moved out before the erase, because `found` points into the object.
  json::Value taken = std::move(*found);
  holder.as_object().erase(key);
  return taken;
}

// Points into `element`, so taking members through the result changes the element itself. Null
// when there is no "install" member or the entry is in the array form.
json::Value* install_of(json::Value& element) {
  return element.is_object() ? element.as_object().find("install") : nullptr;
}

// At most 200 bytes, not characters, and a single name with no path separator of either kind.
bool is_uninstall_key(std::string_view key) {
  return key.size() <= 200 && !is_blank(key) && key.find_first_of("/\\") == std::string_view::npos;
}

// A bare file name: the extension matches in either case and needs something before it, so
// "Setup.EXE" passes and ".exe" does not. Quotes, colons and both slashes are refused.
bool is_install_exe(std::string_view exe) {
  if (exe.size() > 100) return false;
  const std::string lower = ascii_lower(exe);
  if (!lower.ends_with(".exe") || lower == ".exe") return false;
  return exe.find_first_of("\"/:\\") == std::string_view::npos;
}

// is_three_part_version does not look past the first "-" or "+", so the length and the characters
// are limited here: "1.2.3-a/b" passes that test but fails this one.
bool is_package_version(std::string_view version) {
  if (!is_three_part_version(version) || version.size() > 80) return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.' || c == '_';
  });
}

// Works on its own copy, so the caller's policy keeps its setting.
ManifestPolicy without_staging(ManifestPolicy policy) {
  policy.allow_staging_paths = false;
  return policy;
}

}  // namespace

// Checks only the part before the first "-" or "+": "1.20.3-rc.1" is judged as "1.20.3" and
// passes, while "1.2" has two parts and fails. Leading zeros are accepted.
bool is_three_part_version(std::string_view text) {
  const std::size_t cut = text.find_first_of("-+");
  const std::string_view core = text.substr(0, cut);
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = core.find('.', start);
    const std::string_view part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Nine digits at most keeps a part within 32 bits. The empty test refuses "1..3" and also
    // "1.2.3.", where the last part starts at the end of the text.
    if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), is_ascii_digit)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

// One to 16 arguments, one of them exactly "/S"; "/s" does not count. Each is 1 to 512 bytes
// without control characters.
bool is_valid_silent_args(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 16) return false;
  if (std::find(args.begin(), args.end(), "/S") == args.end()) return false;
  return std::all_of(args.begin(), args.end(), [](const std::string& arg) {
    return !arg.empty() && arg.size() <= 512 && !has_control_char(arg);
  });
}

bool is_valid_package_info(const PackageInfo& package, std::string_view tool_id, const ManifestPolicy& policy) {
  // The address is tried with staging paths switched off first; staging paths count only when the
  // policy allows them.
  const bool address = is_allowed_tool_url(package.url, tool_id, without_staging(policy)) ||
                       (policy.allow_staging_paths && is_allowed_tool_url(package.url, tool_id, policy));
  if (!address) return false;
  // A strict policy also ties the address to the tool and version: tool "abc" at 1.2.3 needs a
  // path under "/tools/abc/1.2.3/", with no query or fragment. So a new version needs a new
  // address too. File addresses skip this when the policy allows them.
  if (policy.strict && !(policy.allow_file_urls && package.url.starts_with("file:"))) {
    const auto url = parse_address_path(package.url);
    if (!url) return false;
    const std::string prefix = "/tools/" + std::string(tool_id) + "/" + package.version + "/";
    if (!url->path.starts_with(prefix) || url->has_query || url->has_fragment) return false;
  }
  if (!is_package_version(package.version) || package.size == 0 || !is_hex_sha256(package.sha256)) return false;
  // Leaving the arguments out is fine, but a list that is given has to pass, so an empty one fails
  // the package.
  return !package.silent_args || is_valid_silent_args(*package.silent_args);
}

// Success has two forms: null or an empty array means no description, and otherwise the trimmed
// lines are returned. Failure means the value was given but breaks a rule, and one bad line fails
// the whole description.
Result<std::optional<std::vector<std::string>>, std::monostate> read_tool_description(const json::Value& value) {
  if (value.is_null()) return std::optional<std::vector<std::string>>();
  if (!value.is_array()) return fail(std::monostate{});
  const json::Array& items = value.as_array();
  if (items.empty()) return std::optional<std::vector<std::string>>();
  if (items.size() > 8) return fail(std::monostate{});
  std::vector<std::string> lines;
  for (const json::Value& item : items) {
    // Control characters are looked for before trimming, so a line ending in a newline is refused,
    // not trimmed.
    if (!item.is_string() || has_control_char(item.as_string())) return fail(std::monostate{});
    const std::string_view trimmed = trim_white_space(item.as_string());
    // The limit is 80 characters after trimming, not bytes, so a line of 80 three-byte characters
    // still fits.
    if (trimmed.empty() || count_chars(trimmed) > 80) return fail(std::monostate{});
    lines.emplace_back(trimmed);
  }
  return std::optional<std::vector<std::string>>(std::move(lines));
}

bool accept_tool_preview_url(std::string_view url, std::string_view tool_id, const ManifestPolicy& policy) {
  if (is_allowed_tool_url(url, tool_id, without_staging(policy))) return true;
  return policy.allow_staging_paths && is_allowed_tool_url(url, tool_id, policy);
}

// Returns the name of the first failing member, or nullopt when the entry passes. The names are
// string literals, so the view stays valid after the entry is gone. A blank game is reported as
// "name".
std::optional<std::string_view> check_tool_entry(const ToolEntry& entry, const ManifestPolicy& policy) {
  if (!is_valid_tool_id(entry.id)) return "id";
  if (is_blank(entry.game) || is_blank(entry.name)) return "name";
  // Equal bounds are accepted: min 2 and max 2 is a range of one.
  if (entry.contract.max < entry.contract.min) return "contract";
  if (entry.min_lanternhall && !is_three_part_version(*entry.min_lanternhall)) return "minLanternhall";
  if (!is_uninstall_key(entry.install.uninstall_key)) return "install";
  if (entry.install.exe && !is_install_exe(*entry.install.exe)) return "install";
  if (entry.icon) {
    // Only a strict policy ties the icon to this tool's id, whereas `latest` below is tied to it
    // under either policy.
    const std::optional<std::string_view> scope =
        policy.strict ? std::optional<std::string_view>(entry.id) : std::nullopt;
    if (!is_allowed_tool_url(*entry.icon, scope, policy)) return "icon";
  }
  if (entry.latest && !is_allowed_tool_url(*entry.latest, entry.id, policy)) return "latest";
  return std::nullopt;
}

// A returned error means the manifest is unusable as a whole. Smaller problems go to `issues`, so
// a successful result can still have dropped entries.
Result<ToolsManifest, ManifestError> parse_tools_manifest(std::string_view bytes, const ManifestPolicy& policy) {
  auto parsed = json::from_text<json::Value>(bytes);
  if (!parsed) return fail(ManifestError::invalid_json);
  if (!parsed->is_object()) return fail(ManifestError::shape);
  json::Object& root = parsed->as_object();
  const auto schema = unsigned_member(root, "schema");
  if (!schema) return fail(ManifestError::shape);
  if (*schema != 1) return fail(ManifestError::unsupported_schema);
  const auto seq = unsigned_member(root, "seq");
  // A seq of 0 is accepted only when the policy is not strict.
  if (!seq || (*seq == 0 && policy.strict)) return fail(ManifestError::shape);
  json::Value* tools = root.find("tools");
  if (tools == nullptr || !tools->is_array()) return fail(ManifestError::shape);

  ToolsManifest manifest;
  manifest.seq = *seq;
  // Finds the id in the unread element, so an issue can name an entry that later fails to read. In
  // the array form the id is element 0. Without a text id the issue carries none.
  const auto id_of = [](const json::Value& element) -> std::optional<std::string> {
    if (element.is_object()) {
      const json::Value* id = element.as_object().find("id");
      if (id != nullptr && id->is_string()) return id->as_string();
    } else if (element.is_array() && !element.as_array().empty() && element.as_array()[0].is_string()) {
      return element.as_array()[0].as_string();
    }
    return std::nullopt;
  };

  if (json::Value* runtimes = root.find("runtimes")) {
    // A wrong type here costs only the runtimes: an issue is recorded and the tools are still
    // read. A missing "runtimes" key records nothing.
    if (!runtimes->is_array()) {
      manifest.issues.push_back({std::nullopt, "runtimes"});
    } else {
      // Iterates over copies, because take() removes members from the element.
      for (json::Value element : runtimes->as_array()) {
        const auto id = id_of(element);
        std::optional<json::Value> gate_value;
        // Taken out before the profile is read, so that a bad gate costs the gate and not the
        // whole runtime.
        gate_value = take(element, "gate");
        auto profile = read_runtime_profile_value(element);
        // Compared only with the profiles already accepted: the first valid one with an id wins,
        // and a rejected one does not reserve its id.
        const bool duplicate = profile && std::any_of(manifest.runtimes.begin(), manifest.runtimes.end(),
                                                      [&](const RuntimeProfile& p) { return p.id == profile->id; });
        if (!profile || !is_valid_runtime_profile(*profile, policy) || duplicate) {
          manifest.issues.push_back({id, "runtimes"});
          continue;
        }
        if (gate_value) {
          auto gate = read_runtime_gate_value(*gate_value);
          if (gate && is_valid_runtime_gate(*gate, *profile, policy)) {
            profile->gate = std::move(*gate);
          } else {
            manifest.issues.push_back({id, "runtimes.gate"});
          }
        } else if (profile->gate && !is_valid_runtime_gate(*profile->gate, *profile, policy)) {
          // A gate given in the array form passes the same check.
          profile->gate.reset();
          manifest.issues.push_back({id, "runtimes.gate"});
        }
        manifest.runtimes.push_back(std::move(*profile));
      }
    }
  }

  for (json::Value element : tools->as_array()) {
    const auto id = id_of(element);
    std::optional<json::Value> game_mod, package, purge;
    // These members leave the element before the record is read, so a wrong type in one of them
    // cannot fail the entry. Each is checked separately further down.
    if (json::Value* install = install_of(element); install != nullptr && install->is_object()) {
      game_mod = take(*install, "gameMod");
      purge = take(*install, "purgeOnUninstall");
      package = take(*install, "package");
    }
    auto preview = take(element, "preview");
    auto description = take(element, "description");
    auto download_page = take(element, "downloadPage");

    // What remains in the element has to read as a whole; a failure here drops the tool with the
    // issue "shape".
    auto raw = json::from_value<RawToolEntry>(element);
    if (!raw) {
      manifest.issues.push_back({id, "shape"});
      continue;
    }
    ToolEntry entry = reduce(std::move(*raw));
    if (!element.is_object()) {
      // The array form read these members with the entry; they still pass
      // the checks the object form applies to them one by one.
      const auto as_value = [](const auto& record) -> std::optional<json::Value> {
        auto value = json::to_value(record);
        if (!value) return std::nullopt;
        return std::move(*value);
      };
      // The exchange empties the entry's own field, so the value gets back in only by passing the
      // check below.
      if (entry.install.game_mod) game_mod = as_value(*std::exchange(entry.install.game_mod, std::nullopt));
      if (entry.install.package) package = as_value(*std::exchange(entry.install.package, std::nullopt));
      if (entry.preview) preview = json::Value(*std::exchange(entry.preview, std::nullopt));
      if (entry.download_page) download_page = json::Value(*std::exchange(entry.download_page, std::nullopt));
      if (entry.description) {
        json::Array lines(entry.description->begin(), entry.description->end());
        entry.description.reset();
        description = json::Value(std::move(lines));
      }
    }
    if (game_mod) {
      auto mod = read_game_mod_value(*game_mod);
      // Checked against the runtimes accepted above, which is why the tools loop has to come
      // second.
      if (mod && is_valid_game_mod(*mod, manifest.runtimes, entry.game)) {
        entry.install.game_mod = std::move(*mod);
      } else {
        manifest.issues.push_back({id, "install.gameMod"});
      }
    }
    // Only a JSON true switches this on; 1 or "true" gives false without an issue. In the array
    // form nothing was taken, so the value from reduce() stands.
    if (purge) entry.install.purge_on_uninstall = purge->is_bool() && purge->as_bool();
    // Null is passed on here, since read_tool_description itself treats it as no description.
    if (description) {
      auto lines = read_tool_description(*description);
      if (lines) {
        entry.description = std::move(*lines);
      } else {
        manifest.issues.push_back({id, "description"});
      }
    }
    // Null counts as absent and records no issue. The address is checked without a tool id, unlike
    // the preview and package addresses below.
    if (download_page && !download_page->is_null()) {
      if (download_page->is_string() && is_allowed_tool_url(download_page->as_string(), std::nullopt, policy)) {
        entry.download_page = download_page->as_string();
      } else {
        manifest.issues.push_back({id, "downloadPage"});
      }
    }
    if (preview && !preview->is_null()) {
      if (preview->is_string() && accept_tool_preview_url(preview->as_string(), entry.id, policy)) {
        entry.preview = preview->as_string();
      } else {
        manifest.issues.push_back({id, "preview"});
      }
    }
    // A bad package is left out and the tool stays. The entry's id is used here before it has been
    // checked, which is why check_tool_entry follows and can still drop the entry.
    if (package && !package->is_null()) {
      auto read = json::from_value<PackageInfo>(*package);
      if (read && is_valid_package_info(*read, entry.id, policy)) {
        entry.install.package = std::move(*read);
      } else {
        manifest.issues.push_back({id, "install.package"});
      }
    }
    // Failing here drops the tool, while issues already recorded for its optional members stay.
    // One entry can thus leave several issues, such as "install.package" and then "id".
    if (const auto path = check_tool_entry(entry, policy)) {
      manifest.issues.push_back({id, std::string(*path)});
      continue;
    }
    // Tested last, so only accepted tools reserve an id: a valid entry is kept even if an earlier
    // one with the same id was dropped.
    if (std::any_of(manifest.tools.begin(), manifest.tools.end(), [&](const ToolEntry& t) { return t.id == entry.id; })) {
      manifest.issues.push_back({id, "duplicate"});
      continue;
    }
    manifest.tools.push_back(std::move(entry));
  }

  if (const json::Value* features = root.find("features"); features != nullptr && features->is_object()) {
    // A feature is on only when its value is JSON true; a missing key or another type turns it
    // off. Without a features object the manifest keeps its initial values.
    const auto on = [&](std::string_view key) {
      const json::Value* v = features->as_object().find(key);
      return v != nullptr && v->is_bool() && v->as_bool();
    };
    manifest.feedback = on("feedback");
    manifest.error_reports = on("errorReports");
    manifest.account_link_v2 = on("accountLinkV2");
  }
  return manifest;
}

// Returns a copy of the manifest and its source: 0 for the first, 1 for the second, 2 for the
// baseline. With seqs 7 and 9 and a baseline of 8 the result is the second and 1; with a baseline
// of 10 it is the baseline and 2.
std::pair<ToolsManifest, int> choose_newest_tools_manifest(const std::optional<ToolsManifest>& first,
                                                           const std::optional<ToolsManifest>& second,
                                                           const ToolsManifest& baseline) {
  const ToolsManifest* chosen = nullptr;
  int source = 2;
  if (first && second) {
    // On equal seqs the first one wins.
    if (first->seq >= second->seq) {
      chosen = &*first;
      source = 0;
    } else {
      chosen = &*second;
      source = 1;
    }
  } else if (first) {
    chosen = &*first;
    source = 0;
  } else if (second) {
    chosen = &*second;
    source = 1;
  }
  // Only a strictly higher baseline wins, so a candidate with the baseline's own seq is still
  // chosen.
  if (chosen == nullptr || chosen->seq < baseline.seq) return {baseline, 2};
  return {*chosen, source};
}

// The view refers to a string literal and stays valid for the whole run. With seq 0 the text
// parses only under a policy that is not strict, and as a baseline it never outranks another
// manifest.
std::string_view builtin_tools_manifest_text() {
  return "{ \"schema\": 1, \"seq\": 0, \"issuedAt\": \"2026-10-11T00:00:00Z\", \"tools\": [] }\n";
}

}  // namespace ridod::content_rules
