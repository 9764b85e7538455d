/*
 * Turns a user id into the folder for that user's sockets, checking the session folder first and
 * falling back to the home. Both lookups copy the shared roots under a mutex, then check folders
 * without holding it. The scoped object swaps those roots and later puts the old ones back, so
 * nested ones must end in reverse order.
 */
#include "platform/runtime_folder.hpp"

#include "platform/program_location.hpp"

#include <mutex>
#include <string>
#include <utility>

namespace ridod::platform {
namespace {

std::mutex roots_mutex;
RuntimeFolderRoots current_roots;

RuntimeFolderRoots roots() {
  std::lock_guard lock(roots_mutex);
  return current_roots;
}

}  // namespace

ScopedRuntimeFolderRoots::ScopedRuntimeFolderRoots(RuntimeFolderRoots replacement) {
  std::lock_guard lock(roots_mutex);
  previous_ = std::exchange(current_roots, std::move(replacement));
}

ScopedRuntimeFolderRoots::~ScopedRuntimeFolderRoots() {
  std::lock_guard lock(roots_mutex);
  current_roots = std::move(previous_);
}

RuntimePlace choose_runtime_place(FolderCheck session_folder, bool has_home) noexcept {
  if (session_folder == FolderCheck::trusted || !has_home) return RuntimePlace::session_folder;
  return RuntimePlace::home_folder;
}

std::filesystem::path user_runtime_folder(std::uint32_t uid) {
  const RuntimeFolderRoots where = roots();
  const std::filesystem::path session = where.user_runtime / std::to_string(uid);
  const std::optional<std::filesystem::path> home = where.home ? where.home : home_of_user(uid);
  switch (choose_runtime_place(check_private_folder(session, uid), home.has_value())) {
    case RuntimePlace::session_folder: return session / "ridod";
    // `home` holds a value here, since the rule picks this place only when `has_home` is true.
    case RuntimePlace::home_folder: return *home / ".ridod-run";
  }
  return session / "ridod";
}

std::optional<std::filesystem::path> earlier_release_runtime_folder(std::uint32_t uid) {
  const std::filesystem::path base = roots().earlier_release_temp;
  const std::filesystem::path folder = base / ("ridod-" + std::to_string(uid));
  if (check_private_folder(folder, uid) != FolderCheck::trusted) return std::nullopt;
  // Closed permissions do not stop a folder being swapped by someone who can rename it from above,
  // so no answer about the parents also gives none.
  auto chain = location_writers(base);
  if (!chain || first_folder_others_can_rename_in(*chain)) return std::nullopt;
  return folder;
}

}  // namespace ridod::platform
