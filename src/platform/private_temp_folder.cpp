/*
 * Finds a base folder for a temporary folder, creates the folder there and deletes it with its
 * owner object. Candidates are listed first, then each is resolved and checked just before mkdtemp
 * runs below it, and the first success ends the search. Reasons for failed candidates gather in
 * one text that is used only when none succeeds.
 */
#include "platform/private_temp_folder.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/errno_map.hpp"
#include "platform/local_socket.hpp"
#include "platform/process.hpp"
#include "platform/program_location.hpp"
#include "platform/runtime_folder.hpp"

namespace ridod::platform {
namespace {

namespace stdfs = std::filesystem;

// The base at its real path when no other user can change an entry in it
// or above it, else why not.
Result<stdfs::path, std::string> check_base(const stdfs::path& base) {
  std::error_code ec;
  const stdfs::path real = stdfs::canonical(base, ec);
  if (ec) return fail(ec.message());
  if (!stdfs::is_directory(real, ec)) return fail(std::string("not a folder"));
  // The text is tested again after links are resolved: a plain "/tmp" may lead to "/mnt/my disk",
  // whose blank is not accepted.
  if (!is_plain_wine_path(real.native())) return fail("its real path " + real.string() + " cannot pass Wine's command interpreter");
  auto chain = location_writers(real);
  if (!chain) return fail(chain.error().display());
  if (auto open = first_folder_others_can_rename_in(*chain)) {
    return fail("another user may rename or replace entries in " + open->string());
  }
  return real;
}

}  // namespace

bool is_plain_wine_path(std::string_view text) noexcept {
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  return !text.empty();
}

std::vector<stdfs::path> choose_temp_folder_bases(const char* tmpdir, const stdfs::path& own_folder) {
  std::vector<stdfs::path> bases;
  const auto add = [&bases](const stdfs::path& base) {
    // Comparison is by path text only, so a TMPDIR of "/tmp" is listed once, while a link to /tmp
    // counts as another base.
    if (base.is_absolute() && is_plain_wine_path(base.native()) &&
        std::find(bases.begin(), bases.end(), base) == bases.end()) {
      bases.push_back(base);
    }
  };
  if (tmpdir != nullptr) add(stdfs::path(tmpdir));
  add("/tmp");
  add(own_folder);
  return bases;
}

Result<PrivateTempFolder, IoError> PrivateTempFolder::make(std::string_view name_start) {
  const stdfs::path own = user_runtime_folder(current_user_id());
  std::string passed_over;
  const auto bases = choose_temp_folder_bases(std::getenv("TMPDIR"), own);
  for (const auto& base : bases) {
    // Only the program's own folder is created and made private here; the other bases are taken as
    // they are found.
    if (base == own) {
      if (auto made = ensure_private_folder(own); !made) {
        passed_over += "; " + own.string() + ": " + made.error().display();
        continue;
      }
    }
    auto real = check_base(base);
    if (!real) {
      passed_over += "; " + base.string() + ": " + real.error();
      continue;
    }
    // mkdtemp replaces the six X in this buffer, so afterwards the same string holds the name of
    // the folder that was made.
    std::string pattern = (*real / (std::string(name_start) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      passed_over += "; " + base.string() + ": " + io_error_from_errno(errno).display();
      continue;
    }
    return PrivateTempFolder(stdfs::path(pattern));
  }
  // The own folder was dropped from the list before the loop and has no reason recorded yet, so
  // one is added for the error text.
  if (std::find(bases.begin(), bases.end(), own) == bases.end()) {
    passed_over += "; " + own.string() + ": cannot pass Wine's command interpreter";
  }
  return fail(IoError::custom(IoErrorKind::permission_denied,
                              "no temporary folder that only this user may change" + passed_over));
}

PrivateTempFolder::PrivateTempFolder(PrivateTempFolder&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path has no guaranteed value. Clearing it makes the other destructor return
  // early; otherwise it could delete the folder the new object now holds.
  other.path_.clear();
}

PrivateTempFolder::~PrivateTempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  // The overload with an error code reports a failed removal there instead of throwing out of the
  // destructor, and the result is dropped.
  stdfs::remove_all(path_, ec);
}

}  // namespace ridod::platform
