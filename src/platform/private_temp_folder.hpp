// A private temporary folder for names another program opens by name: the
// run's link to a checked Windows program, the file a live registry export
// writes. Wine is handed such a name and opens it later, so what matters is
// not only the folder's own mode (mkdtemp's 0700 keeps others out of it)
// but who may rename it, or put something else at its name, in the folder
// above: in a 0777 folder without the sticky bit, or in a sticky folder of
// another user, that user moved the run's folder aside and had Wine run a
// program of its own, or write the player's file through a planted link.
//
// Promises:
// - The folder is made (mkdtemp, 0700) only below a base where no other
//   user can rename, remove or replace an entry, on the whole way up to
//   "/": each folder the superuser's or this user's, and one that others
//   may write sticky (`first_folder_others_can_rename_in`). The base is
//   taken at its real path, links resolved, so the chain checked is the
//   one the kernel walks.
// - The bases are tried in order (`choose_temp_folder_bases`): `TMPDIR`
//   when it is an absolute path of the characters Wine's command
//   interpreter passes untouched (A-Z a-z 0-9 / . _ -), then "/tmp", then
//   the program's own runtime folder (platform/runtime_folder.hpp), made
//   private first, when its path passes the interpreter too. Where none
//   serves, the answer is an error that names each base and why it was
//   passed over; nothing throws, whatever `TMPDIR` holds.
// - The folder and what is in it are removed when the object goes away.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::platform {

// Whether a path holds only the characters Wine's command interpreter
// passes untouched (and is not empty).
bool is_plain_wine_path(std::string_view text) noexcept;

// The bases to try, in order: `tmpdir` when it is absolute and plain, then
// "/tmp", then `own_folder` when it is absolute and plain; no base twice.
std::vector<std::filesystem::path> choose_temp_folder_bases(const char* tmpdir,
                                                            const std::filesystem::path& own_folder);

class PrivateTempFolder {
public:
  // Makes "<base>/<name_start>XXXXXX" below the first base that serves.
  static Result<PrivateTempFolder, IoError> make(std::string_view name_start);

  PrivateTempFolder() = default;
  PrivateTempFolder(PrivateTempFolder&& other) noexcept;
  PrivateTempFolder& operator=(PrivateTempFolder&&) = delete;
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  ~PrivateTempFolder();

  const std::filesystem::path& path() const noexcept { return path_; }

private:
  explicit PrivateTempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace ridod::platform
