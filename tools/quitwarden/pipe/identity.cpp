#include "quitwarden/pipe/identity.hpp"

#include <unicode/ustring.h>

#include "platform/process.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::quitwarden {

bool same_process_identity(const ProcessIdentity& a, const ProcessIdentity& b) noexcept {
  return a.pid == b.pid && a.creation_time == b.creation_time && a.path == b.path;
}

Result<std::filesystem::path, GuardError> canonicalize_lenient(const std::filesystem::path& path) {
  auto canonical = platform::canonicalize(path);
  if (canonical) return std::move(canonical).value();
  const auto code = canonical.error().os_code();
  if (code != win_error::file_not_found && code != win_error::path_not_found) {
    return fail(GuardError::target_path);
  }
  const std::filesystem::path parent = path.parent_path();
  const std::filesystem::path name = path.filename();
  if (name.empty() || parent.empty() || parent == path) return fail(GuardError::target_path);
  auto canonical_parent = canonicalize_lenient(parent);
  if (!canonical_parent) return canonical_parent;
  return *canonical_parent / name;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  if (text.empty()) return std::u16string();
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  std::u16string out(text.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  if (text.empty()) return std::string();
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 3)) return std::nullopt;
  std::string out(text.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, reinterpret_cast<const UChar*>(text.data()),
              static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

Result<std::u16string, GuardError> normalize_exe_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail(GuardError::target_path);
  if (path.native().find('\0') != std::string::npos) return fail(GuardError::target_path);
  auto canonical = canonicalize_lenient(path);
  if (!canonical) return fail(canonical.error());
  auto units = utf8_to_utf16(canonical->native());
  if (!units || units->empty() || units->size() > max_path_units) return fail(GuardError::target_path);
  return std::move(*units);
}

std::optional<ProcessIdentity> read_process_identity(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto image = platform::process_image_path(pid);
  if (!image) return std::nullopt;
  auto path = normalize_exe_path(*image);
  if (!path) return std::nullopt;
  auto creation = platform::process_creation_identity(pid);
  if (!creation) return std::nullopt;
  return ProcessIdentity{std::move(*path), *creation, pid};
}

std::optional<ProcessIdentity> read_current_process_identity() {
  return read_process_identity(platform::current_process_id());
}

}  // namespace ridod::quitwarden
