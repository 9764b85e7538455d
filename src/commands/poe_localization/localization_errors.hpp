// How the localization library reports a failure: one text, written for
// the user, that the language-package commands hand to the front end as
// it stands. There is no error code and no hierarchy.
//
// A text has one of three shapes:
// - a kinded message: one of twelve Chinese kind prefixes (each ending in
//   an ASCII colon), exactly one space, then the detail, also when the
//   detail is empty;
// - a plain message of the guarded file access (guarded_files.hpp), which
//   never carries a prefix;
// - the display text of a system error, "<message> (os error N)", passed
//   through unchanged.
//
// Entry operations prefix only errors of the bundle readers and of the
// Languages table; a text that already is a library message is passed on
// as it is, so no text ever carries two prefixes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::poe_localization {

// Every failure of the library.
template <class T>
using LocResult = Result<T, std::string>;

enum class LocalizationErrorKind {
  languages_unsupported,
  operation_in_progress,
  compression_unsupported,
  write_verification_failed,
  restore_required,
  package_incompatible,
  official_client_confirmation,
  plan_expired,
  install_confirmation,
  insufficient_memory,
  new_package_pending,
  no_compatible_previous,
};

// The exact prefix of a kind, colon included.
std::string_view kind_prefix(LocalizationErrorKind kind);

// prefix + " " + detail, for each source of the detail.
std::string kind_message_text(LocalizationErrorKind kind, std::string_view detail);
std::string kind_message_error(LocalizationErrorKind kind, const IoError& error);
std::string kind_message_value(LocalizationErrorKind kind, std::uint64_t value);

// The display text of an input/output error.
std::string error_text(const IoError& error);

// True when the text begins with the kind's prefix.
bool has_kind_prefix(std::string_view text, LocalizationErrorKind kind);

// The plain messages of the guarded file access.
inline constexpr std::string_view unsafe_path_text = "路径不安全";
inline constexpr std::string_view file_grew_past_cap_text = "文件超过上限";
inline constexpr std::string_view file_too_large_or_not_regular_text = "文件超过上限或不是普通文件";
inline constexpr std::string_view path_has_reparse_point_text = "路径含 reparse point";

// The fixed details of the entry layer.
namespace detail {
inline constexpr std::string_view languages_absent = "Languages absent";
inline constexpr std::string_view missing_languages = "missing Languages";
inline constexpr std::string_view installation = "installation";
inline constexpr std::string_view too_many_plans = "too many prepared plans";
inline constexpr std::string_view plan_nonce_reused = "plan nonce reused";
inline constexpr std::string_view client_root_not_directory = "client root is not a directory";
inline constexpr std::string_view uncommitted_or_untracked = "uncommitted or untracked installation";
inline constexpr std::string_view missing_ledger_ownership = "missing ledger ownership";
inline constexpr std::string_view native_catalog_changed = "native catalog changed";
inline constexpr std::string_view ggpk_unsupported = "GGPK temporarily unsupported";
inline constexpr std::string_view unknown_plan = "unknown plan";
inline constexpr std::string_view installation_changed = "installation changed";
inline constexpr std::string_view expired = "expired";
inline constexpr std::string_view this_plan = "this plan";
}  // namespace detail

}  // namespace ridod::poe_localization
