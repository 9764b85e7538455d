/*
 * Makes chosen file operations fail, and chosen folders behave like drives that lack a feature, so
 * that tests can drive those paths. Faults sit in a list and are used up: take_fault hands back
 * the error for a matching call and counts one use. Volume properties stay until disarmed. One
 * mutex guards both, and an atomic flag beside each list lets a query return early while nothing
 * is armed. Builds with crash points enabled can also arm both from environment variables during
 * static initialisation.
 */
#include "platform/fault_injection.hpp"

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errno_map.hpp"

namespace ridod::platform {
namespace {

// Which calls an armed path stands for.
enum class FaultReach { exact_path, below_path };

struct ArmedFault {
  FsOp op;
  std::filesystem::path path;
  std::int32_t code;
  int remaining;
  FaultReach reach = FaultReach::exact_path;
};

// Whether `normal` lies strictly below `folder`, compared name by name
// ("/a/bc" is not below "/a/b").
bool lies_below(const std::filesystem::path& normal, const std::filesystem::path& folder) {
  auto inner = normal.begin();
  for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
    // A trailing separator of the folder reads as one empty name.
    if (outer->empty() && std::next(outer) == folder.end()) break;
    if (inner == normal.end() || *inner != *outer) return false;
  }
  // Something real must be left over: the folder itself leaves nothing, and "/a/b/" leaves only an
  // empty name, so neither counts as below "/a/b".
  return inner != normal.end() && !inner->empty();
}

bool fault_matches(const ArmedFault& fault, FsOp op, const std::filesystem::path& normal) {
  if (fault.op != FsOp::any && fault.op != op) return false;
  // Normalising keeps a trailing separator, so a fault armed at exactly "/a/b" does not match
  // "/a/b/".
  return fault.reach == FaultReach::exact_path ? fault.path == normal : lies_below(normal, fault.path);
}

std::mutex& faults_mutex() {
  static std::mutex m;
  return m;
}

std::vector<ArmedFault>& faults() {
  static std::vector<ArmedFault> list;
  return list;
}

// Read without the lock on the hot path: file operations in production never
// arm anything.
std::atomic<bool>& any_armed() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

// The same path can be armed more than once; matching entries are used in the order they were
// armed. A count of 2 fails the next two matching calls, and one below 1 still fails one, because
// the count is tested after a use is taken off.
void arm_fault(FsOp op, const std::filesystem::path& path, std::int32_t code, int count) {
  std::lock_guard lock(faults_mutex());
  faults().push_back({op, path.lexically_normal(), code, count});
  any_armed().store(true, std::memory_order_release);
}

void arm_fault_below(FsOp op, const std::filesystem::path& folder, std::int32_t code, int count) {
  std::lock_guard lock(faults_mutex());
  faults().push_back({op, folder.lexically_normal(), code, count, FaultReach::below_path});
  any_armed().store(true, std::memory_order_release);
}

void clear_faults() {
  std::lock_guard lock(faults_mutex());
  faults().clear();
  any_armed().store(false, std::memory_order_release);
}

bool any_fault_armed() noexcept { return any_armed().load(std::memory_order_acquire); }

std::optional<IoError> take_fault(FsOp op, const std::filesystem::path& path) {
  // The early return costs one atomic load, with no path work and no lock. A set flag is just a
  // hint: another thread may use up the last fault first, and the search below then finds nothing.
  if (!any_armed().load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  const auto normal = path.lexically_normal();
  std::lock_guard lock(faults_mutex());
  auto& list = faults();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (fault_matches(*it, op, normal)) {
      // Copied out because erasing the entry invalidates the iterator.
      const auto code = it->code;
      if (--it->remaining <= 0) {
        list.erase(it);
      }
      if (list.empty()) {
        any_armed().store(false, std::memory_order_release);
      }
      return IoError::from_os(code, system_message_for_code(code));
    }
  }
  return std::nullopt;
}

namespace {

// A property of a drive that the seam gives to every folder below one that
// a test names: no count, left alone by `clear_faults`.
struct VolumeProperty {
  std::vector<std::filesystem::path> folders;
  // Mirrors whether `folders` holds anything; written under the mutex, read without it.
  std::atomic<bool> any{false};

  void arm(const std::filesystem::path& folder) {
    std::lock_guard lock(faults_mutex());
    folders.push_back(folder.lexically_normal());
    any.store(true, std::memory_order_release);
  }
  void disarm(const std::filesystem::path& folder) {
    std::lock_guard lock(faults_mutex());
    // Erases each equal entry, so one disarm undoes several arms of the same folder. The name has
    // to normalise to the same path as the one armed.
    std::erase(folders, folder.lexically_normal());
    any.store(!folders.empty(), std::memory_order_release);
  }
  bool holds_for(const std::filesystem::path& target) {
    if (!any.load(std::memory_order_acquire)) return false;
    const auto normal = target.lexically_normal();
    std::lock_guard lock(faults_mutex());
    for (const auto& folder : folders) {
      if (lies_below(normal, folder)) return true;
    }
    return false;
  }
};

// Built on first use, so it exists even when a static object's constructor arms it during
// start-up.
VolumeProperty& volumes_without_no_replace() {
  static VolumeProperty property;
  return property;
}

VolumeProperty& volumes_without_hard_links() {
  static VolumeProperty property;
  return property;
}

VolumeProperty& volumes_ignoring_lone_modified_times() {
  static VolumeProperty property;
  return property;
}

VolumeProperty& volumes_ignoring_every_time_set() {
  static VolumeProperty property;
  return property;
}

// Arming and disarming must name the same kind, since each kind has its own list.
VolumeProperty& volumes_ignoring(IgnoredTimeSets ignored) {
  return ignored == IgnoredTimeSets::modified_alone ? volumes_ignoring_lone_modified_times()
                                                    : volumes_ignoring_every_time_set();
}

}  // namespace

void arm_volume_without_no_replace(const std::filesystem::path& folder) { volumes_without_no_replace().arm(folder); }

void disarm_volume_without_no_replace(const std::filesystem::path& folder) {
  volumes_without_no_replace().disarm(folder);
}

bool volume_lacks_no_replace(const std::filesystem::path& target) {
  return volumes_without_no_replace().holds_for(target);
}

void arm_volume_without_hard_links(const std::filesystem::path& folder) { volumes_without_hard_links().arm(folder); }

void disarm_volume_without_hard_links(const std::filesystem::path& folder) {
  volumes_without_hard_links().disarm(folder);
}

bool volume_lacks_hard_links(const std::filesystem::path& target) {
  return volumes_without_hard_links().holds_for(target);
}

void arm_volume_ignoring_time_sets(const std::filesystem::path& folder, IgnoredTimeSets ignored) {
  volumes_ignoring(ignored).arm(folder);
}

void disarm_volume_ignoring_time_sets(const std::filesystem::path& folder, IgnoredTimeSets ignored) {
  volumes_ignoring(ignored).disarm(folder);
}

bool volume_ignores_time_set(const std::filesystem::path& target, AccessTimeSet access) {
  // A drive that ignores every time set needs no look at `access`. One that ignores only a lone
  // last-write time still honours a call that sets the access time too.
  if (volumes_ignoring_every_time_set().holds_for(target)) return true;
  return access == AccessTimeSet::left_out && volumes_ignoring_lone_modified_times().holds_for(target);
}

#ifdef RIDOD_CRASH_POINTS_ENABLED
namespace {

// A test build runs on a drive without no-replace renames below the folder
// RIDOD_NO_REPLACE_REFUSED_BELOW names, so that every test of a road can
// run as on such a drive without changing the test.
struct EnvironmentVolumeWithoutNoReplace {
  EnvironmentVolumeWithoutNoReplace() {
    const char* folder = std::getenv("RIDOD_NO_REPLACE_REFUSED_BELOW");
    // A relative value arms nothing, like an unset one.
    if (folder == nullptr || !std::filesystem::path(folder).is_absolute()) return;
    arm_volume_without_no_replace(folder);
  }
};
// Exists for its constructor, which does the arming.
const EnvironmentVolumeWithoutNoReplace environment_volume_without_no_replace;

// The same for a drive without hard links, from RIDOD_HARD_LINKS_REFUSED_BELOW.
struct EnvironmentVolumeWithoutHardLinks {
  EnvironmentVolumeWithoutHardLinks() {
    const char* folder = std::getenv("RIDOD_HARD_LINKS_REFUSED_BELOW");
    if (folder == nullptr || !std::filesystem::path(folder).is_absolute()) return;
    arm_volume_without_hard_links(folder);
  }
};
const EnvironmentVolumeWithoutHardLinks environment_volume_without_hard_links;

// The same for a drive that drops a last-write time set alone, from
// RIDOD_LONE_MODIFIED_TIMES_IGNORED_BELOW.
struct EnvironmentVolumeIgnoringLoneTimes {
  EnvironmentVolumeIgnoringLoneTimes() {
    const char* folder = std::getenv("RIDOD_LONE_MODIFIED_TIMES_IGNORED_BELOW");
    if (folder == nullptr || !std::filesystem::path(folder).is_absolute()) return;
    arm_volume_ignoring_time_sets(folder, IgnoredTimeSets::modified_alone);
  }
};
const EnvironmentVolumeIgnoringLoneTimes environment_volume_ignoring_lone_times;

// A test build arms one fault for the whole program from its environment,
// as crash points are named there: RIDOD_FAULT_AT holds
// "<operation>:<code>:<count>:<absolute path>", e.g.
// "create_dir:112:1:/home/u/x". A value that does not read so arms nothing.
struct EnvironmentFault {
  EnvironmentFault() {
    const char* armed = std::getenv("RIDOD_FAULT_AT");
    if (armed == nullptr) return;
    const std::string_view text(armed);
    const auto first = text.find(':');
    // A missing colon carries npos through the later searches, so one test of `third` covers all
    // three. For "create_dir:112:1:/home/u/x" the colons are at 10, 14 and 16, giving a code of
    // three characters and a count of one. The path is everything after the third colon and may
    // hold colons itself.
    const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
    const auto third = second == std::string_view::npos ? second : text.find(':', second + 1);
    if (third == std::string_view::npos) return;
    const std::string_view name = text.substr(0, first);
    static constexpr std::pair<std::string_view, FsOp> names[] = {
        {"any", FsOp::any},       {"metadata", FsOp::metadata}, {"open_read", FsOp::open_read},
        {"open_write", FsOp::open_write}, {"read", FsOp::read}, {"write", FsOp::write},
        {"sync", FsOp::sync},     {"rename", FsOp::rename},     {"remove", FsOp::remove},
        {"create_dir", FsOp::create_dir}, {"list_dir", FsOp::list_dir}};
    const FsOp* op = nullptr;
    // Bound by reference, so `op` points into the static table and stays valid after the loop.
    for (const auto& [known, value] : names)
      if (known == name) op = &value;
    // strtol needs a terminated string, which a view into the middle of the value is not.
    const std::string code(text.substr(first + 1, second - first - 1));
    const std::string count(text.substr(second + 1, third - second - 1));
    const std::filesystem::path path(std::string(text.substr(third + 1)));
    char* code_end = nullptr;
    char* count_end = nullptr;
    const long code_value = std::strtol(code.c_str(), &code_end, 10);
    const long count_value = std::strtol(count.c_str(), &count_end, 10);
    // An empty field has to be refused by itself, since strtol would stop at the terminator at
    // once and give 0. Anything left after the digits, as in "1x", refuses the value too.
    if (op == nullptr || code.empty() || *code_end != '\0' || count.empty() || *count_end != '\0' ||
        count_value < 1 || !path.is_absolute())
      return;
    // The fault covers this exact path, not what lies below it, and clear_faults removes it like
    // any other.
    arm_fault(*op, path, static_cast<std::int32_t>(code_value), static_cast<int>(count_value));
  }
};
const EnvironmentFault environment_fault;

}  // namespace
#endif

}  // namespace ridod::platform
