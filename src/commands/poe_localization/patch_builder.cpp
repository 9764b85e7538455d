// Builds, proves and stages the patch of a plan (see localization_plan.hpp).
#include <algorithm>
#include <future>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "commands/poe_localization/localization_plan.hpp"
#include "commands/poe_localization/staged_client.hpp"
#include "core/base/ordered_steps.hpp"
#include "games/poe_bundle/patch_writer.hpp"
#include "platform/fs.hpp"

namespace ridod::poe_localization {

namespace stdfs = std::filesystem;
using K = LocalizationErrorKind;

namespace {


// True when `inner` lies inside `outer`, compared component by component.
bool lies_inside(const stdfs::path& inner, const stdfs::path& outer) {
  // Components are compared whole, so "Games/PoE2" is not inside "Games/PoE", which a plain text
  // prefix test would accept. Equal paths count as inside.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// An empty sink is allowed and means that nobody listens.
void report_build_progress(const ProgressSink& progress, LocalizationProgress value) {
  if (progress) progress(value);
}

// The task holds a reference to the vector and views of the bytes, so the vector must stay alive
// and the bytes unmoved until the future has been collected.
std::future<std::vector<std::string>> start_patch_digests(const std::vector<ByteView>& parts) {
  return start_beside([&parts] { return localization_sha256_hex_each(parts); });
}

}  // namespace

// Packs the replacements into new bundles and a new index in memory, reads the result back and
// compares it with the baseline, checks the destinations, and then writes everything to a folder
// of its own under plans_dir. The game folder is only read. The staging folder is made after these
// proofs, so a failure in them leaves nothing on disk.
LocResult<LocalizationPlan> build_localization_patch(PlanInputs inputs, const LocalizationLedger& ledger,
                                                     const stdfs::path& plans_dir, const std::string& plan_id,
                                                     std::uint64_t now, const poe_bundle::ChunkCodec& codec,
                                                     const ProgressSink& progress) {
  auto& replacements = inputs.replacements;
  // Sorting fixes the order in which contents are packed, read back, digested and listed as
  // targets, whatever order the caller supplied.
  std::sort(replacements.begin(), replacements.end(),
            [](const Replacement& a, const Replacement& b) { return a.path < b.path; });
  std::unordered_set<std::uint64_t> replacement_hashes;
  for (const auto& r : replacements) {
    // Duplicates are found by hash, because index records are matched by hash further down; two
    // spellings with one hash would be the same target.
    if (!replacement_hashes.insert(poe_bundle::path_hash(r.path)).second) {
      return fail(kind_message_text(K::package_incompatible, "duplicate virtual target"));
    }
  }
  const auto limits = inputs.poe2 ? poe_bundle::poe2_read_limits : poe_bundle::poe1_read_limits;
  const auto& root = inputs.root;

  std::map<std::string, Bytes, std::less<>> baseline_map;
  // The baseline index is copied here. The view built from it serves the writer and, when the
  // caller supplied no decoded baseline, the comparison further down.
  baseline_map.emplace(std::string(poe_bundle::index_path), inputs.baseline_index);
  auto baseline_view = RIDOD_TRY(open_staged_client(root, std::move(baseline_map), limits));

  auto writer = poe_bundle::open_source_index(baseline_view, codec, poe_bundle::patch_chunk_size,
                                              poe_bundle::patch_output_limit, limits);
  if (!writer) return fail(kind_message_error(K::compression_unsupported, writer.error()));

  // The number of new bundles, by the same rule the writer closes them:
  // a content never straddles two bundles.
  const std::uint64_t capacity = writer->output_bundle_limit();
  // Progress needs the total before the writer runs. With a capacity of 100 and sizes 60, 30, 20,
  // 150 and 10, the first two share a bundle (90), 20 opens the second, 150 gets the third
  // although it exceeds the capacity, and 10 opens the fourth. The sum saturates instead of
  // wrapping.
  std::uint64_t predicted = 0;
  std::uint64_t open_total = 0;
  for (const auto& r : replacements) {
    const std::uint64_t len = r.bytes().size();
    const std::uint64_t sum = open_total + len < open_total ? UINT64_MAX : open_total + len;
    if (predicted == 0 || sum > capacity) {
      ++predicted;
      open_total = len;
    } else {
      open_total = sum;
    }
  }

  // Names of bundle files already in this folder are reserved before any content is fed to the
  // writer. A missing folder is fine, but one that cannot be listed stops the build.
  const auto leftovers = root / "Bundles2" / "LibGGPK3";
  if (path_entry_exists(leftovers)) {
    auto listing = platform::list_directory(leftovers);
    if (!listing) return fail(kind_message_error(K::write_verification_failed, listing.error()));
    for (const auto& entry : *listing) {
      constexpr std::string_view suffix = ".bundle.bin";
      if (entry.name.size() > 10 && entry.name.ends_with(suffix)) {
        const auto name = std::string(poe_bundle::new_bundle_prefix) +
                          entry.name.substr(0, entry.name.size() - suffix.size());
        if (auto reserved = writer->reserve_bundle_name(name); !reserved) {
          return fail(kind_message_error(K::write_verification_failed, reserved.error()));
        }
      }
    }
  }

  // The fifth value counts finished bundles: while bundle 3 still has chunks to go it is 2, and it
  // becomes 3 with the last chunk. The callback refers to local variables, so it must not outlive
  // this call.
  writer->set_progress([&](const poe_bundle::PatchProgress& event) {
    if (const auto* bundle = std::get_if<poe_bundle::BundleChunksProgress>(&event)) {
      report_build_progress(progress, {predicted, bundle->bundle_number, bundle->done, bundle->count,
                        bundle->done < bundle->count ? bundle->bundle_number - 1 : bundle->bundle_number,
                        LocalizationPhase::compressing_bundle});
    } else {
      const auto& index = std::get<poe_bundle::IndexChunksProgress>(event);
      report_build_progress(progress, {1, 1, index.done, index.count, index.done == index.count ? 1u : 0u,
                        LocalizationPhase::compressing_index});
    }
  });
  // The replacements stay in `inputs`, untouched, until the patch is done:
  // the writer packs them where they lie.
  constexpr auto life = poe_bundle::ContentLife::outlives_writer;
  for (const auto& r : replacements) {
    // The lookup is by exact text, so new_virtual_paths must spell a path just as its replacement
    // does.
    auto fed = inputs.new_virtual_paths.contains(r.path) ? writer->add_new_virtual_file(r.path, r.bytes(), life)
                                                         : writer->replace_virtual_file(r.path, r.bytes(), life);
    if (!fed) return fail(kind_message_error(K::package_incompatible, fed.error()));
  }
  // Finishing consumes the writer; it must not be used after this line.
  auto output = std::move(*writer).finish_patch();
  if (!output) return fail(kind_message_error(K::compression_unsupported, output.error()));
  // A different count would mean that the progress already reported was based on a wrong total, so
  // the patch is refused.
  if (output->bundle_files.size() != predicted) {
    return fail(kind_message_text(K::write_verification_failed, "bundle progress count differs"));
  }

  report_build_progress(progress, {replacements.size(), std::nullopt, std::nullopt, std::nullopt, 0, LocalizationPhase::verifying});
  // The new files move into the index that reads them back, and come back
  // out of it once every replacement has been read (no copy of them).
  std::map<std::string, Bytes, std::less<>> outputs;
  // The index bytes are copied because the receipt's digest is taken from them later. The bundle
  // bytes are moved, leaving only the number of entries in bundle_files meaningful.
  outputs.emplace(std::string(poe_bundle::index_path), output->index_bytes);
  for (auto& file : output->bundle_files) outputs.emplace(file.relative_path, std::move(file.bytes));
  auto new_view = RIDOD_TRY(open_staged_client(root, std::move(outputs), limits));
  auto new_index = poe_bundle::load_bundle_index(poe_bundle::ClientSource(std::move(new_view)));
  if (!new_index) return fail(kind_message_error(K::write_verification_failed, new_index.error()));
  // The digests of the new files and of the targets are worked out while
  // the new index reads every replacement back: both only read the bytes,
  // which stay in place until the digests are in.
  auto& new_files = std::get<StagedClientView>(new_index->source).staged;
  // The order matters: first the new files in map order, then the replacements without a digest of
  // their own in sorted order. The loops that fill the plan take the digests back in this same
  // order.
  std::vector<ByteView> digest_parts;
  for (const auto& entry : new_files) digest_parts.push_back(entry.second);
  for (const auto& r : replacements) {
    if (!r.sha256) digest_parts.push_back(r.bytes());
  }
  auto digests_running = start_patch_digests(digest_parts);

  // The caller may pass a baseline it has already decoded; it is loaded here only when absent.
  if (!inputs.baseline) {
    auto loaded = poe_bundle::load_bundle_index(poe_bundle::ClientSource(baseline_view));
    if (!loaded) return fail(kind_message_error(K::write_verification_failed, loaded.error()));
    inputs.baseline = std::move(*loaded);
  }
  const auto& old_index = *inputs.baseline;
  const auto diff_outside = kind_message_text(K::write_verification_failed, "full index diff outside complete target list");
  // The file count must grow by exactly the number of new paths, while bundles may be added but
  // never lost.
  if (new_index->files.size() != old_index.files.size() + inputs.new_virtual_paths.size() ||
      new_index->bundles.size() < old_index.bundles.size()) {
    return fail(kind_message_text(K::write_verification_failed, "index cardinality changed"));
  }
  // Original bundles must keep both their record and their position; new ones can only follow
  // them.
  for (std::size_t i = 0; i < old_index.bundles.size(); ++i) {
    if (!(old_index.bundles[i] == new_index->bundles[i])) {
      return fail(kind_message_text(K::write_verification_failed, "original bundle record changed"));
    }
  }
  // Both directions are proved. A changed or new record outside the replacements fails at once,
  // and a replacement whose record did not change leaves the two sets unequal. With targets A and
  // B, a change to C fails in the loop, and a change to A alone fails at the final comparison.
  std::unordered_set<std::uint64_t> changed;
  for (const auto& record : new_index->files) {
    const auto* before = old_index.files.find(record.hash);
    if (before && *before == record) continue;
    if (!replacement_hashes.contains(record.hash)) return fail(diff_outside);
    changed.insert(record.hash);
  }
  if (changed != replacement_hashes) return fail(diff_outside);

  // Several replacements are read back at once; the failure reported is
  // the one the sorted order meets first, and progress follows that order.
  std::vector<std::optional<LocResult<void>>> read_back(replacements.size());
  run_ordered_steps(replacements.size(), [&](std::size_t i) {
    const auto& r = replacements[i];
    auto bytes = poe_bundle::read_virtual_file(*new_index, r.path);
    if (!bytes) {
      read_back[i] = fail(kind_message_error(K::write_verification_failed, bytes.error()));
    } else if (!*bytes || !std::ranges::equal(**bytes, r.bytes())) {
      read_back[i] = fail(kind_message_text(K::write_verification_failed, r.path));
    } else {
      read_back[i] = ok;
    }
    return static_cast<bool>(*read_back[i]);
  });
  std::uint64_t checked = 0;
  for (auto& outcome : read_back) {
    // An empty slot belongs to a step that did not run, so there is no outcome to report from here
    // on.
    if (!outcome) break;
    RIDOD_TRY(std::move(*outcome));
    report_build_progress(progress, {replacements.size(), std::nullopt, std::nullopt, std::nullopt, ++checked,
                      LocalizationPhase::verifying});
  }
  // Moving the map hands over its nodes and leaves the byte buffers where they are, which the
  // digest task still reading them depends on.
  outputs = std::move(new_files);

  // A bundle already at its destination is accepted only if the client is tracked, the previous
  // receipt lists the path, the ledger records the file and the bytes on disk match that record.
  // The index is left out because an existing one is expected there.
  for (const auto& [path, bytes] : outputs) {
    if (path == poe_bundle::index_path) continue;
    const auto destination = RIDOD_TRY(join_checked_under_root(root, path));
    if (!path_entry_exists(destination)) continue;
    const Payload* recorded = nullptr;
    if (inputs.tracked && inputs.previous_receipt) {
      for (const auto& p : inputs.previous_receipt->physical) {
        if (p.path == path) recorded = &p;
      }
    }
    if (!recorded) return fail(kind_message_text(K::restore_required, "untracked destination bundle exists"));
    if (!ledger.ledger_records_file(root, destination)) {
      return fail(kind_message_text(K::restore_required, "unowned destination"));
    }
    const auto on_disk = RIDOD_TRY(read_file_capped_no_reparse(destination, index_read_cap));
    RIDOD_TRY(verify_file_record(on_disk, *recorded));
  }

  const auto plans = RIDOD_TRY(canonicalize_no_reparse(plans_dir));
  // Both paths are compared by component, and a staging area equal to the game folder is refused
  // as well.
  if (lies_inside(plans, root)) {
    return fail(kind_message_text(K::package_incompatible, "staging must be outside game installation"));
  }
  const auto staging_dir = plans / plan_id;

  LocalizationPlan plan;

  // The previous version joins the history only if it was committed and names both language and
  // version. Eight entries are kept: a ninth pushes out the oldest.
  std::vector<ledger::Version> history;
  if (inputs.previous_receipt) {
    const auto& previous = *inputs.previous_receipt;
    history = previous.history;
    if (previous.committed && previous.language && previous.version) {
      history.push_back({*previous.language, *previous.version, previous.source_index_sha256});
    }
    if (history.size() > 8) history.erase(history.begin(), history.end() - 8);
  }

  if (auto made = platform::make_directory(staging_dir); !made) {
    return fail(kind_message_error(K::write_verification_failed, made.error()));
  }
  plan.plan_id = plan_id;
  plan.version = inputs.version;
  plan.baseline_digest = inputs.baseline_digest;
  plan.warnings = inputs.warnings;
  plan.skipped = inputs.skipped;
  // The expiry time stops at the largest value instead of wrapping to a moment in the past.
  plan.expires_at = now > UINT64_MAX - plan_lifetime_seconds ? UINT64_MAX : now + plan_lifetime_seconds;
  plan.language = inputs.language;
  plan.tracked = inputs.tracked;
  plan.needs_confirmation = !inputs.warnings.empty();
  plan.root = root;
  plan.source_index_digest = inputs.source_index_digest;
  plan.source_languages_digest = inputs.source_languages_digest;
  plan.staging_dir = staging_dir;
  plan.package = inputs.package;
  plan.poe2 = inputs.poe2;
  auto& receipt = plan.receipt;
  // The receipt starts from the baseline index, while the plan keeps the digest of the source
  // index separately.
  receipt.source_index_sha256 = inputs.baseline_digest;
  receipt.applied_index_sha256 = localization_sha256_hex(output->index_bytes);
  receipt.history = std::move(history);
  receipt.skipped_files = plan.skipped;
  receipt.version = plan.version;
  receipt.language = plan.language;
  // Staging installs nothing, so the receipt starts uncommitted; the history rule above would pass
  // over it in this state.
  receipt.committed = false;

  report_build_progress(progress, {outputs.size(), std::nullopt, std::nullopt, std::nullopt, 0, LocalizationPhase::staging});
  std::vector<const std::pair<const std::string, Bytes>*> order;
  for (const auto& entry : outputs) {
    if (entry.first != poe_bundle::index_path) order.push_back(&entry);
  }
  // The index goes last, after the bundles it refers to. It was put into the map at the start of
  // verification, so the lookup finds it.
  order.push_back(&*outputs.find(poe_bundle::index_path));
  std::uint64_t written = 0;
  for (const auto* entry : order) {
    const auto target = RIDOD_TRY(join_checked_under_root(staging_dir, entry->first));
    if (auto wrote = write_file_no_reparse_synced(target, entry->second); !wrote) {
      return fail(kind_message_text(K::write_verification_failed, wrote.error()));
    }
    report_build_progress(progress, {outputs.size(), std::nullopt, std::nullopt, std::nullopt, ++written, LocalizationPhase::staging});
  }
  // The digests were worked out while the files were written (the writes
  // only read the bytes too); the plan and its receipt record them.
  const auto digests = digests_running.get();
  // One counter runs through both loops. With two bundles and the index, digests 0 to 2 go to the
  // files; of three replacements whose second brings its own digest, the first takes 3 and the
  // third takes 4. Advancing the counter for the second would shift the digest of the third.
  std::size_t next = 0;
  for (const auto& [path, bytes] : outputs) plan.physical.push_back({path, bytes.size(), digests[next++], std::nullopt});
  for (const auto& r : replacements) {
    plan.targets.push_back({r.path, r.bytes().size(), r.sha256 ? *r.sha256 : digests[next++], std::nullopt});
  }
  // Copied only now, because both lists are empty until the digests are in.
  receipt.files = plan.targets;
  receipt.physical = plan.physical;
  return plan;
}

}  // namespace ridod::poe_localization
