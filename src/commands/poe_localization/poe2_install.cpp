/*
 * Holds the separate decisions behind a Path of Exile 2 localization: whether memory suffices,
 * which package fits the client, whether a payload still applies to the current index, and whether
 * earlier changes left something in the game folder. The functions share no state and write
 * nothing. The folder probes treat only "not found" as absence; another error is passed on,
 * because it proves neither answer.
 */
#include "commands/poe_localization/poe2_install.hpp"

#include <algorithm>

#include "commands/poe_localization/staged_client.hpp"
#include "games/poe_bundle/bundle_index.hpp"
#include "platform/fs.hpp"

namespace ridod::poe_localization {

// Exactly the estimated amount is enough.
LocResult<void> check_available_memory(std::uint64_t available) {
  if (available >= poe2_estimated_peak_memory) return ok;
  return fail(kind_message_text(LocalizationErrorKind::insufficient_memory,
                                "PoE2 预计需要 " + std::to_string(poe2_estimated_peak_memory) + " 字节，可用 " +
                                    std::to_string(available) + " 字节"));
}

// Returns an index into `packages`, going from the strictest match to the loosest; list order
// breaks ties. With packages of digest S and builds 10 and 11, client build 11 gives index 1,
// while build 12 falls back to the digest alone and gives 0. A digest that no package has also
// gives 0, unless `previous_version` is set: then only that version is eligible in every step, and
// nothing is returned if it is absent.
std::optional<std::size_t> choose_poe2_package(const std::vector<Poe2PackageMetadata>& packages,
                                               std::string_view client_build, std::string_view source_digest,
                                               const std::optional<std::string>& previous_version) {
  auto first = [&](auto&& hit) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < packages.size(); ++i) {
      if (hit(packages[i])) return i;
    }
    return std::nullopt;
  };
  const auto wanted = [&](const Poe2PackageMetadata& p) {
    return !previous_version || p.package_version == *previous_version;
  };
  if (auto i = first([&](const Poe2PackageMetadata& p) {
        return p.source_index_sha256 == source_digest && p.client_build.value == client_build && wanted(p);
      })) {
    return i;
  }
  if (auto i = first([&](const Poe2PackageMetadata& p) { return p.source_index_sha256 == source_digest && wanted(p); })) {
    return i;
  }
  if (!previous_version) return packages.empty() ? std::nullopt : std::optional<std::size_t>(0);
  return first([&](const Poe2PackageMetadata& p) { return p.package_version == *previous_version; });
}

// A payload that does not fit is a normal result carrying the problem; an error means the source
// could not be read.
LocResult<PayloadCheck> check_poe2_payload(const BundleIndex& index, const Poe2Payload& payload) {
  // An added file must not be in the index yet. Entries are keyed by path hash, so the path is
  // hashed for the lookup.
  if (payload.op == PackageEntryOp::add && index.files.contains(poe_bundle::path_hash(payload.path))) {
    return PayloadCheck(LocalizationPlanProblem::target_already_exists);
  }
  // The content may come from another file than the target; without `source_path` the target is
  // its own source.
  auto source = poe_bundle::read_virtual_file(index, payload.source_path ? *payload.source_path : payload.path);
  if (!source) return fail(kind_message_error(LocalizationErrorKind::compression_unsupported, source.error()));
  // The read succeeded but found no such file, which differs from the failed read above.
  if (!*source) return PayloadCheck(LocalizationPlanProblem::target_missing);
  if (localization_sha256_hex(**source) != payload.source_sha256) {
    return PayloadCheck(LocalizationPlanProblem::source_changed);
  }
  return PayloadCheck(PayloadUsable{});
}

namespace {

// Ignores ASCII case and needs at least one character after the prefix: "LibGGPK3/a" matches,
// "LibGGPK3/" does not.
bool is_libggpk3_bundle_name(std::string_view name) {
  constexpr std::string_view prefix = "libggpk3/";
  if (name.size() <= prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = name[i];
    if (((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool index_has_libggpk3_bundles(const BundleIndex& index) {
  return std::any_of(index.bundles.begin(), index.bundles.end(),
                     [](const poe_bundle::BundleRecord& b) { return is_libggpk3_bundle_name(b.name); });
}

LocResult<std::set<std::filesystem::path>> list_libggpk3_bundle_files(const std::filesystem::path& root,
                                                                      Bytes index_bytes) {
  const auto index = RIDOD_TRY(load_index_from_bytes(root, std::move(index_bytes), poe_bundle::poe2_read_limits));
  std::set<std::filesystem::path> files;
  for (const auto& bundle : index.bundles) {
    if (!is_libggpk3_bundle_name(bundle.name)) continue;
    // One name that fails the path check fails the whole call, so the caller does not get a
    // partial set.
    files.insert(RIDOD_TRY(join_checked_under_root(root, "Bundles2/" + bundle.name + ".bundle.bin")));
  }
  return files;
}

LocResult<bool> find_legacy_poe2_residue(const std::filesystem::path& root) {
  using K = LocalizationErrorKind;
  for (std::string_view name : {".ridod-poe2-l10n.lock", "Bundles2/.ridod-poe2-l10n.lock", "Bundles2/_.index.bin.bak",
                                "Bundles2/_.index.bin.ridod-orig"}) {
    auto status = platform::metadata_no_follow(root / std::filesystem::path(std::string(name)));
    if (status) return true;
    if (!status.error().is_not_found()) return fail(kind_message_error(K::restore_required, status.error()));
  }
  const auto folder = RIDOD_TRY(join_checked_under_root(root, "Bundles2/LibGGPK3"));
  auto listing = platform::list_directory(folder);
  if (!listing) {
    if (listing.error().is_not_found()) return false;
    return fail(kind_message_error(K::restore_required, listing.error()));
  }
  // An empty folder is no residue here, whereas `has_localization_traces` counts the folder's mere
  // existence.
  return !listing->empty();
}

LocResult<bool> has_localization_traces(const std::filesystem::path& root) {
  for (std::string_view name : {".ridod-poe2-l10n.lock", "Bundles2/_.index.bin.bak", "Bundles2/_.index.bin.ridod-orig",
                                "Bundles2/LibGGPK3"}) {
    // Looks at the entry itself without following a link, so a dangling link counts as a trace
    // too.
    auto status = platform::metadata_no_follow(root / std::filesystem::path(std::string(name)));
    if (status) return true;
    if (!status.error().is_not_found()) return fail(error_text(status.error()));
  }
  return false;
}

}  // namespace ridod::poe_localization
