/*
 * Judges whether the installed build and its runtime fit the package, by a chain of tests in which
 * the first settled one returns. The default state is unknown, so a fact that cannot be had leaves
 * the answer open instead of guessing. The facts come through PbzRuntimeFacts callbacks, any of
 * which may be unset, and walk_runtime_files weighs the reported status against the disk.
 */
#include "commands/launch/pbz_build_check.hpp"

#include <algorithm>

#include "core/fs/path_safety.hpp"
#include "platform/fs.hpp"

namespace ridod::launch {
namespace pbz_build_check_detail {

// An error outranks missing: it ends the walk even after an absent file was noted.
enum class Walk : std::uint8_t { complete, missing, error };

// Missing files are noted and the walk goes on; anything else stops it.
Walk walk_runtime_files(const std::string& root, const PbzRuntimePackage& package) {
  std::vector<const RuntimeFile*> files;
  for (const auto& file : package.files) files.push_back(&file);
  if (package.extra_file) files.push_back(&*package.extra_file);
  bool missing = false;
  for (const RuntimeFile* file : files) {
    const std::string relative = file->folder.empty() ? file->name : file->folder + "/" + file->name;
    auto path = fs::join_checked_relative_path(root, relative);
    if (!path) return Walk::error;
    auto status = platform::metadata_no_follow(*path);
    if (!status) {
      if (status.error().kind() == IoErrorKind::not_found) {
        missing = true;
        continue;
      }
      return Walk::error;
    }
    if (status->is_directory() || status->is_link_or_reparse()) return Walk::error;
  }
  return missing ? Walk::missing : Walk::complete;
}

std::string_view state_text(RuntimeStateView state) {
  switch (state) {
    case RuntimeStateView::ready: return "ready";
    case RuntimeStateView::missing: return "missing";
    case RuntimeStateView::blocked: return "blocked";
    case RuntimeStateView::unknown: return "unknown";
  }
  return "unknown";
}

}  // namespace pbz_build_check_detail

using namespace pbz_build_check_detail;

PbzBuildCheck check_pbz_build(const PbzRuntimeFacts& facts, const std::optional<std::string>& root) {
  if (!root) return {};
  PbzBuildCheck check;
  // Read before the package is looked up, so the view can show the build even when there is no
  // package to compare it with.
  if (facts.read_build_id) check.build = facts.read_build_id(*root);
  const auto package = facts.find_package ? facts.find_package() : std::nullopt;
  if (!package || !package->builds) return check;
  if (!check.build) {
    check.reason = "build_unknown";
    return check;
  }
  const auto& builds = *package->builds;
  // An empty list differs from none: it blocks all builds, while a package without a list has
  // returned above.
  if (std::find(builds.begin(), builds.end(), *check.build) == builds.end()) {
    check.state = RuntimeStateView::blocked;
    check.reason = "build_not_listed";
    return check;
  }
  const auto status = facts.runtime_status ? facts.runtime_status(*root, *check.build) : std::nullopt;
  if (!status) return check;
  // The range test keeps the index within the three reasons: detail 6 gives index 1,
  // "foreign_dwmapi".
  if (status->state == 4 && status->detail >= 5 && status->detail <= 7) {
    static constexpr std::string_view reasons[] = {"foreign_runtime", "foreign_dwmapi", "external_file"};
    check.state = RuntimeStateView::blocked;
    check.reason = std::string(reasons[status->detail - 5]);
    return check;
  }
  const Walk walk = walk_runtime_files(*root, *package);
  // State 1 alone does not make the runtime ready: the files must be complete and the record must
  // name the package. With complete files but no such record the state stays unknown.
  if (status->state == 1) {
    if (walk == Walk::missing) {
      check.state = RuntimeStateView::missing;
    } else if (walk == Walk::complete && facts.record_names_package && facts.record_names_package(*root)) {
      check.state = RuntimeStateView::ready;
    }
    return check;
  }
  if (walk == Walk::missing && status->state == 0) check.state = RuntimeStateView::missing;
  return check;
}

json::Value pbz_build_check_view(const PbzBuildCheck& check) {
  return json::Value(json::Object{
      {"build", json::Value(json::Object{{"current", check.build ? json::Value(*check.build) : json::Value(nullptr)}})},
      {"runtime", json::Value(json::Object{{"state", state_text(check.state)},
                                           {"reason", check.reason ? json::Value(*check.reason) : json::Value(nullptr)}})}});
}

}  // namespace ridod::launch
