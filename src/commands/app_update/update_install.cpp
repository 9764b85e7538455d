#include "commands/app_update/update_install.hpp"

#include <optional>
#include <system_error>

#include "content_rules/semver.hpp"
#include "core/fs/durable_write.hpp"
#include "core/fs/file_read.hpp"
#include "platform/fs.hpp"

namespace ridod::app_update {
namespace {

namespace stdfs = std::filesystem;

// Who may read and run the program now: its permission bits without the
// set-id and sticky ones (a build never gains rights its download did not
// carry), or none when there is no program yet.
std::optional<stdfs::perms> run_mode_of(const stdfs::path& program) {
  std::error_code error;
  const auto status = stdfs::status(program, error);
  if (error || !stdfs::is_regular_file(status)) return std::nullopt;
  return status.permissions() & stdfs::perms::all;
}

}  // namespace

Result<UpdateOffer, std::string> judge_offered_version(std::string_view running, std::string_view offered) {
  const auto current = content_rules::parse_semver(running);
  const auto next = content_rules::parse_semver(offered);
  if (!current || !next) return fail(std::string(version_invalid_text));
  const auto order = content_rules::compare_semver(*next, *current);
  if (order == std::strong_ordering::greater) return UpdateOffer::newer;
  if (order == std::strong_ordering::less) return UpdateOffer::older;
  return UpdateOffer::same;
}

InstallPlace install_place_of(const std::vector<platform::LocationWriter>& chain, bool superuser) {
  if (superuser || chain.size() < 2) return InstallPlace::system;
  const bool mine = chain[0].owned_by_current_user && chain[1].owned_by_current_user && !chain[1].others_may_write;
  return mine ? InstallPlace::user_owned : InstallPlace::system;
}

std::filesystem::path staged_build_path(const std::filesystem::path& program) {
  return program.parent_path() / ("." + program.filename().string() + ".update-new");
}

Result<void, std::string> install_verified_build(const std::filesystem::path& program,
                                                 const std::filesystem::path& downloaded,
                                                 std::string_view signature_text,
                                                 std::span<const content_rules::MinisignPublicKey> keys) {
  auto bytes = fs::read_regular_file_capped(downloaded, build_size_cap);
  if (!bytes) return fail(bytes.error().display());
  if (keys.empty() || !content_rules::verify_minisign_text(keys, content_rules::as_bytes(*bytes), signature_text)) {
    return fail(std::string(build_signature_refused_text));
  }
  const auto staged = staged_build_path(program);
  const auto kept_mode = run_mode_of(program);
  if (auto written = fs::write_file_synced(staged, *bytes); !written) return fail(written.error().display());
  {
    platform::OpenOptions options;
    auto file = platform::File::open(staged, options);
    if (!file) return fail(file.error().display());
    if (auto runnable = platform::allow_owner_to_run(*file); !runnable) return fail(runnable.error().display());
  }
  // The replacement keeps the mode of the program it replaces, so that
  // whoever could run the old copy runs the new one. The staged file lies
  // in the program's own folder, which nobody else may write.
  if (kept_mode) {
    std::error_code error;
    stdfs::permissions(staged, *kept_mode | stdfs::perms::owner_exec, stdfs::perm_options::replace, error);
    if (error) return fail(staged.string() + ": " + error.message());
  }
  if (auto moved = fs::move_file_replace_checked(staged, program); !moved) return fail(moved.error().display());
  return ok;
}

}  // namespace ridod::app_update
