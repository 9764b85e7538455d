/*
 * Opens client-relative paths and serves their bytes from a file or from memory through one
 * seekable interface. A path goes through the text check, resolution to a canonical path, the test
 * that it lies below the root, and the regular-file test, in that order. A staged view looks in
 * its own map first and takes the disk route only for paths it does not hold.
 */
#include "games/poe_bundle/client_files.hpp"

#include <algorithm>
#include <variant>

#include "core/text/unicode.hpp"
#include "platform/errno_map.hpp"

namespace ridod::poe_bundle {

namespace stdfs = std::filesystem;

// Any offset is accepted; one past the end makes the next read fail, even an empty read.
IoResult<void> MemorySource::seek(std::uint64_t offset) {
  position_ = offset;
  return ok;
}

IoResult<void> MemorySource::read_exact(std::span<std::uint8_t> out) {
  // Testing the position first keeps the subtraction from wrapping. A failed read leaves the
  // position and the output untouched.
  if (position_ > bytes_.size() || out.size() > bytes_.size() - position_) return fail(unexpected_eof());
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), out.size(), out.begin());
  position_ += out.size();
  return ok;
}

IoResult<std::uint64_t> FileSource::length() {
  auto status = RIDOD_TRY(file_.metadata());
  return status.size;
}

IoResult<void> FileSource::seek(std::uint64_t offset) {
  RIDOD_TRY_VOID(file_.seek(offset));
  // Updated only after the file's own seek succeeded, so the tracked position keeps matching it.
  position_ = offset;
  return ok;
}

IoResult<void> FileSource::read_exact(std::span<std::uint8_t> out) {
  auto got = RIDOD_TRY(file_.read_full(std::as_writable_bytes(out)));
  // Unlike the memory source, a short read still advances by the bytes it got, and the front of
  // the span may already be overwritten.
  position_ += got;
  if (got != out.size()) return fail(unexpected_eof());
  return ok;
}

// Splitting at each slash makes a leading, doubled or trailing slash show up as an empty segment:
// "/a", "a//b" and "a/" all fail, while a name such as "a..b" passes.
IoResult<void> check_relative_bundle_path(std::string_view path) {
  if (path.empty()) return fail(invalid_data(invalid_relative_bundle_path));
  for (char c : path) {
    if (c == '\0' || c == ':' || c == '\\') return fail(invalid_data(invalid_relative_bundle_path));
  }
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return fail(invalid_data(invalid_relative_bundle_path));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return ok;
}

IoResult<ClientRoot> ClientRoot::open(const std::filesystem::path& folder, ReadLimits limits) {
  // The root must be stored in canonical form because opened paths are canonicalized and then
  // compared with it component by component.
  auto root = RIDOD_TRY(platform::canonicalize(folder));
  auto status = RIDOD_TRY(platform::metadata_follow(root));
  if (!status.is_directory()) return fail(invalid_data("client root is not a directory"));
  return ClientRoot{std::move(root), limits};
}

namespace {

// Comparing components rather than characters keeps "/game2/x" from counting as below "/game". A
// candidate equal to the root passes here; the regular-file test then refuses it as a directory.
bool lies_below(const stdfs::path& root, const stdfs::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (c == candidate.end() || *r != *c) return false;
  }
  return true;
}

// The path below `root` whose components equal those of `relative` without
// letter case where the exact name is missing. Gives back the original
// error when a component has no such entry.
IoResult<stdfs::path> resolve_letter_case(const stdfs::path& root, std::string_view relative, const IoError& missing) {
  stdfs::path current = root;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    std::string segment(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    stdfs::path exact = current / segment;
    // An exact name wins even beside siblings that differ only in case. Links are not followed, so
    // a link counts as present here; the caller resolves it.
    if (platform::metadata_no_follow(exact)) {
      current = std::move(exact);
    } else {
      // With "Bundles2/x" on disk as "bundles2/x", the first segment is found through this
      // listing, and the second is then looked up exactly inside "bundles2". A folder that cannot
      // be listed is reported as the original missing-file error.
      auto entries = platform::list_directory(current);
      if (!entries) return fail(missing);
      std::string wanted = text::to_lower(segment);
      std::vector<std::string> matches;
      for (const auto& entry : *entries) {
        if (text::to_lower(entry.name) == wanted) matches.push_back(entry.name);
      }
      if (matches.empty()) return fail(missing);
      if (matches.size() > 1) return fail(invalid_data(ambiguous_letter_case));
      current /= matches.front();
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return current;
}

}  // namespace

IoResult<platform::File> open_under_client_root(const ClientRoot& root, std::string_view relative) {
  RIDOD_TRY_VOID(check_relative_bundle_path(relative));
  stdfs::path joined = root.root / stdfs::path(std::string(relative));
  auto canonical = platform::canonicalize(joined);
  if (!canonical) {
    // Only a missing path starts the letter-case search; other errors, such as denied access, go
    // back unchanged.
    if (!canonical.error().is_not_found()) return fail(canonical.error());
    auto resolved = RIDOD_TRY(resolve_letter_case(root.root, relative, canonical.error()));
    // The resolved path can still contain links, so it is canonicalized again before the test
    // against the root.
    canonical = platform::canonicalize(resolved);
    if (!canonical) return fail(canonical.error());
  }
  if (!lies_below(root.root, *canonical)) return fail(invalid_data(bundle_path_escapes_client_root));
  auto file = RIDOD_TRY(platform::File::open(*canonical, platform::OpenOptions{}));
  // Asked of the opened file rather than its path, so the answer describes the file that will be
  // read.
  auto status = RIDOD_TRY(file.metadata());
  if (!status.is_regular())
    return fail(IoError::from_os(win_error::access_denied, platform::system_message_for_code(win_error::access_denied)));
  return file;
}

IoResult<std::unique_ptr<ByteSource>> open_client_file(const StagedClientView& view, std::string_view relative) {
  // The key must match byte for byte, with no letter-case search; a path staged under another case
  // falls through to the disk.
  if (auto staged = view.staged.find(relative); staged != view.staged.end()) {
    // Served in place: a reader of one file in a bundle of hundreds of
    // megabytes must not copy the whole bundle first.
    return std::unique_ptr<ByteSource>(std::make_unique<MemorySource>(ByteView(staged->second)));
  }
  // The view's root is used as it stands, so it must already be canonical for the below-root test
  // to succeed.
  auto file = RIDOD_TRY(open_under_client_root(ClientRoot{view.root, view.limits}, relative));
  return std::unique_ptr<ByteSource>(std::make_unique<FileSource>(std::move(file)));
}

IoResult<std::unique_ptr<ByteSource>> open_source_file(const ClientSource& source, std::string_view relative) {
  if (const auto* root = std::get_if<ClientRoot>(&source)) {
    auto file = RIDOD_TRY(open_under_client_root(*root, relative));
    return std::unique_ptr<ByteSource>(std::make_unique<FileSource>(std::move(file)));
  }
  return open_client_file(std::get<StagedClientView>(source), relative);
}

ReadLimits limits_of(const ClientSource& source) {
  // Works because both kinds of source have a `limits` member; a new alternative would need one
  // too.
  return std::visit([](const auto& s) { return s.limits; }, source);
}

}  // namespace ridod::poe_bundle
