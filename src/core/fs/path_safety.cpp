/*
 * Decides whether a path may be used, first from its text and then from what the file system shows
 * without following links. Relative names pass the text rules before they are joined, and the
 * joined path then goes through the same link refusal that the folder identity and backup checks
 * start with. Failures travel as RuntimeStatus or IoError, with status_as_io_error turning the
 * first into the second. The chain walks rely on the order given by path_chain_outermost_first.
 */
#include "core/fs/path_safety.hpp"

#include <array>
#include <optional>
#include <vector>

#include "core/fs/path_parts.hpp"
#include "core/text/ansi_best_fit.hpp"
#include "core/text/unicode.hpp"
#include "platform/errno_map.hpp"

namespace ridod::fs {
namespace {

RuntimeStatus link_refusal() { return classify_failure_text(link_refused_text); }

bool is_plain_directory(const platform::FileStatus& status) {
  return status.is_directory() && !status.is_link_or_reparse();
}


char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Only the text before the first dot counts, in either letter case: "nul.tar.gz" gives the stem
// "NUL" and is reserved, while "COM10" has five characters and is not. Without a dot, find returns
// npos and substr takes the whole segment.
bool is_reserved_device_stem(std::string_view segment) {
  const auto dot = segment.find('.');
  std::string stem(segment.substr(0, dot));
  for (auto& c : stem) c = ascii_upper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT"))) {
    return stem[3] >= '1' && stem[3] <= '9';
  }
  return false;
}

// Backslash and colon are not in the list because is_safe_relative_path has refused them before
// join_checked_relative_path gets here.
bool has_windows_alias(std::string_view segment) {
  if (segment.empty()) return false;
  const char last = segment.back();
  if (last == ' ' || last == '.') return true;
  if (segment.find_first_of("<>\"*?|") != std::string_view::npos) return true;
  return is_reserved_device_stem(segment);
}

}  // namespace

// The system code wins over `kind`: `kind` and the status's own message are used only when there
// is no code.
IoError status_as_io_error(const RuntimeStatus& status, IoErrorKind kind) {
  if (status.detail.os_code) {
    const auto code = *status.detail.os_code;
    return IoError::from_os(code, platform::system_message_for_code(code));
  }
  return IoError::custom(kind, status.detail.message.value_or(std::string()));
}

Result<void, RuntimeStatus> refuse_link_or_reparse_path(const stdfs::path& path) {
  // The common answer in one call: nothing on the way is a link. Anything
  // else is walked component by component, which finds the same link or
  // failure the walk always reported.
  if (platform::resolves_without_links(path)) return ok;
  const auto chain = path_chain_outermost_first(path);
  // Innermost first, so when several components fail, the one nearest the end of the path decides
  // the reported failure.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto status = platform::metadata_no_follow(*it);
    if (status) {
      if (status->is_link_or_reparse()) return fail(link_refusal());
      continue;
    }
    // A missing component doesn't end the walk, since an existing ancestor further out can still
    // be a link.
    if (status.error().is_not_found()) continue;
    return fail(classify_failure_io_error(std::move(status).error()));
  }
  return ok;
}

// Compares with a freshly built refusal, so the walk above must go on building its refusal through
// link_refusal() for this to recognise it.
bool is_link_refusal(const RuntimeStatus& status) { return status == link_refusal(); }

// Goes on after a missing entry, because a later one may still turn out unsafe, and unsafe
// outranks incomplete. It returns at the first entry that is not a plain folder.
PathChainState check_path_chain_plain_dirs(const stdfs::path& path) {
  bool missing = false;
  for (const auto& entry : path_chain_outermost_first(path)) {
    auto status = platform::metadata_no_follow(entry);
    if (status) {
      if (!is_plain_directory(*status)) return PathChainState::unsafe;
      continue;
    }
    if (!status.error().is_not_found()) return PathChainState::unsafe;
    missing = true;
  }
  return missing ? PathChainState::incomplete : PathChainState::complete;
}

namespace {

bool is_plain_safe_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  std::size_t count = 0;
  // The loop has no step of its own: next_utf8_scalar moves `i` past each scalar. The limit of 260
  // therefore counts code points rather than bytes, and malformed UTF-8 is refused.
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = text::next_utf8_scalar(text, i);
    if (!scalar) return false;
    const char32_t cp = *scalar;
    if (++count > 260) return false;
    if (cp < 32 || (cp >= 127 && cp <= 159)) return false;
    if (cp == '\\' || cp == ':' || cp == '{' || cp == '}') return false;
  }
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('/', start);
    const auto segment = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty segment stands for a doubled or trailing slash: for "a/" the second round starts at
    // 2, finds no further slash and takes an empty rest.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool is_safe_relative_path(std::string_view text) {
  // Also as a Windows program of the prefix lists it through the ANSI calls.
  return is_plain_safe_relative_path(text) && is_plain_safe_relative_path(text::ansi_best_fit_form(text)) &&
         !text::ansi_best_fit_adds_solidus(text);
}

Result<stdfs::path, RuntimeStatus> join_checked_relative_path(const stdfs::path& root,
                                                              std::string_view relative) {
  // Both text checks come before any disk access, so a refused name is never looked up. The root
  // must be absolute, or the result would depend on the current directory.
  if (!root.is_absolute() || !is_safe_relative_path(relative)) {
    return fail(classify_failure_text(unsafe_path_text));
  }
  std::size_t start = 0;
  for (;;) {
    const auto end = relative.find('/', start);
    const auto segment =
        relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (has_windows_alias(segment)) return fail(classify_failure_text(windows_alias_text));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  stdfs::path joined = root / stdfs::path(std::string(relative));
  RIDOD_TRY_VOID(refuse_link_or_reparse_path(joined));
  return joined;
}

Result<DirectoryIdentity, RuntimeStatus> read_directory_identity(const stdfs::path& path) {
  RIDOD_TRY_VOID(refuse_link_or_reparse_path(path));
  // A look before opening keeps a special file (a pipe) from being opened.
  auto before = platform::metadata_no_follow(path);
  if (!before) return fail(classify_failure_io_error(std::move(before).error()));
  if (!is_plain_directory(*before)) return fail(classify_failure_text(not_plain_directory_text));
  auto folder = platform::File::open(path, {.mode = platform::OpenMode::read, .no_follow = true, .directory = true});
  if (!folder) return fail(classify_failure_io_error(std::move(folder).error()));
  // The status is read again from the open handle, so the identity returned belongs to the folder
  // actually opened, even if the path came to name something else after the first look.
  auto status = folder->metadata();
  if (!status) return fail(classify_failure_io_error(std::move(status).error()));
  if (!is_plain_directory(*status)) return fail(classify_failure_text(not_plain_directory_text));
  return status->identity;
}

Result<platform::FileStatus, IoError> stat_trusted_backup_path(const stdfs::path& path) {
  auto refused = refuse_link_or_reparse_path(path);
  if (!refused) {
    const auto& status = refused.error();
    // A status with a system code means metadata could not be read, and that code is kept for the
    // caller. Without a code the refusal becomes the invalid data error.
    if (status.detail.os_code) return fail(status_as_io_error(status, IoErrorKind::other));
    return fail(IoError::custom(IoErrorKind::invalid_data, std::string(untrusted_backup_path_text)));
  }
  return platform::metadata_no_follow(path);
}

bool is_plain_path_under_root(const stdfs::path& root, const stdfs::path& path) {
  const auto below = plain_components_below(root, path);
  if (!below) return false;
  // Folders between the root and the path, innermost first; the root itself
  // and the path are not examined.
  stdfs::path folder = root;
  std::vector<stdfs::path> folders;
  // `below` holds at least one component here, and `i + 1` leaves out the last one. With root "/r"
  // and path "/r/a/b/c" the folders are "/r/a" and "/r/a/b"; with "/r/a" there are none, and the
  // answer is true without touching the disk.
  for (std::size_t i = 0; i + 1 < below->size(); ++i) {
    folder /= (*below)[i];
    folders.push_back(folder);
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    auto status = platform::metadata_no_follow(*it);
    // A missing folder counts as a failure here, unlike in refuse_link_or_reparse_path.
    if (!status || !is_plain_directory(*status)) return false;
  }
  return true;
}

Result<FileUnderRoot, IoError> open_file_under_root(const stdfs::path& root, const stdfs::path& path) {
  const auto invalid = [](std::string message) { return IoError::custom(IoErrorKind::invalid_input, std::move(message)); };
  const auto below = plain_components_below(root, path);
  if (!below) return fail(invalid("path is not a plain path below the root"));
  // Only the root is canonicalized, so a root that is itself reached through a link is accepted.
  // If "/r" leads to "/data", the path "/r/a/b" is expected to end at "/data/a/b"; a link at "a"
  // would give some other final path.
  auto canonical_root = platform::canonicalize(root);
  if (!canonical_root) return fail(std::move(canonical_root).error());
  stdfs::path expected = *canonical_root;
  for (const auto& part : *below) expected /= part;

  auto file = platform::File::open(path, {.mode = platform::OpenMode::read, .no_follow = true});
  if (!file) {
    // The open has already failed; this look only picks a clearer message when the last component
    // is a link.
    auto status = platform::metadata_no_follow(path);
    if (status && status->is_link_or_reparse()) return fail(invalid("path is a link"));
    return fail(std::move(file).error());
  }
  auto status = file->metadata();
  if (!status) return fail(std::move(status).error());
  if (status->is_directory() || status->is_link_or_reparse()) return fail(invalid("path is not a plain file"));

  const auto final_path = platform::final_path_of(*file);
  if (!final_path) return fail(invalid("final path of the file cannot be read"));
  // Compared as native strings, so the match is exact, including letter case.
  if (final_path->native() != expected.native()) {
    return fail(invalid("final path of the file differs from the expected path"));
  }
  // The handle is moved out to the caller, who should read through it instead of opening the path
  // again; the size is the one read from that same handle.
  return FileUnderRoot{std::move(*file), status->size};
}

}  // namespace ridod::fs
