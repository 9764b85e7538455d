// Where a user's local sockets live: the single instance's lock and
// socket, and the installer quit pipes.
//
// The folder is decided from the user id alone, so the program (running as
// that user) and quitwarden (perhaps run through sudo by an installer, with
// another environment) always compute the same one:
// - "/run/user/<uid>/ridod" when /run/user/<uid> is a real folder of the
//   user that nobody else may enter (what a login session makes);
// - else "<home>/.ridod-run", the home being the one the user database
//   names for the user. No other user can make a name in a home before
//   its owner does, where anyone can make "/tmp/ridod-<uid>" first and so
//   keep the program from its single instance and its quit pipe.
// Without a home in the user database the first place is named even so:
// whoever uses it then finds no trusted folder there.
//
// An earlier release kept the same sockets in "/tmp/ridod-<uid>" when the
// session named no runtime folder; a copy of it may still run there.
// `earlier_release_runtime_folder` names that folder only when it is a real
// folder of the user closed to everyone else, in a folder where no other
// user can rename it, so that a copy found there is the user's own.
//
// Nothing here makes or checks the chosen folder itself: the listener
// makes it (`ensure_private_folder`), a client checks it
// (`check_private_folder`), both in local_socket.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/local_socket.hpp"
#include "platform/system.hpp"

namespace ridod::platform {

// The two places the rule looks in; tests put both in a temporary folder
// of their own.
struct RuntimeFolderRoots {
  std::filesystem::path user_runtime = "/run/user";
  // None: the home the user database names.
  std::optional<std::filesystem::path> home;
  // Where an earlier release kept its folder.
  std::filesystem::path earlier_release_temp = "/tmp";
};
// Replaces the roots for the life of the object (tests only).
class ScopedRuntimeFolderRoots {
public:
  explicit ScopedRuntimeFolderRoots(RuntimeFolderRoots roots);
  ~ScopedRuntimeFolderRoots();
  ScopedRuntimeFolderRoots(const ScopedRuntimeFolderRoots&) = delete;
  ScopedRuntimeFolderRoots& operator=(const ScopedRuntimeFolderRoots&) = delete;

private:
  RuntimeFolderRoots previous_;
};

enum class RuntimePlace { session_folder, home_folder };

// The rule on what was found: the session's folder when it is trusted,
// else the home's when there is a home.
RuntimePlace choose_runtime_place(FolderCheck session_folder, bool has_home) noexcept;

// The folder of user `uid` by the rule above.
std::filesystem::path user_runtime_folder(std::uint32_t uid);

// An earlier release's folder of user `uid` while it is trusted (see above).
std::optional<std::filesystem::path> earlier_release_runtime_folder(std::uint32_t uid);

// `home_of_user` (platform/system.hpp) names the home the rule uses.

}  // namespace ridod::platform
