#include "core/zip/extract.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/base/ordered_steps.hpp"
#include "core/text/ansi_best_fit.hpp"

namespace ridod::zip {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t copy_chunk = 1u << 20;

ZipError unsafe(std::string_view name, std::string_view why) {
  return ZipError(ZipErrorKind::unsafe_name, "unsafe entry name \"" + std::string(name) + "\": " + std::string(why));
}

ZipError link_in_path(const fs::path& path) {
  return ZipError(ZipErrorKind::refused_entry_type, "the path " + quoted_path(path) + " holds a link");
}

// Every component of an absolute path must be a real folder, not a link.
ZipResult<void> refuse_links_on(const fs::path& absolute) {
  fs::path walked;
  for (const auto& part : absolute) {
    walked /= part;
    auto st = platform::metadata_no_follow(walked);
    if (!st) return fail(ZipError::from_io(std::move(st).error(), "cannot check " + quoted_path(walked)));
    if (st->is_link_or_reparse()) return fail(link_in_path(walked));
  }
  return ok;
}

// Opens (making it where missing) the folder `relative` below `root`,
// never through a link. A link or a non-folder in the way keeps its own
// refusal, anything else is the I/O failure.
ZipResult<platform::Dir> open_folders(const platform::Dir& root, std::string_view relative) {
  if (relative.empty()) return fail(ZipError(ZipErrorKind::usage, "no folder to open"));
  auto opened = platform::open_folders_below(root, relative, platform::MissingFolders::make);
  if (opened) return std::move(*opened);
  auto& failure = opened.error();
  if (failure.step == platform::FolderWalkFailure::Step::create) {
    return fail(ZipError::from_io(std::move(failure.error), "cannot create " + quoted_path(failure.shown)));
  }
  auto st = platform::metadata_no_follow(failure.shown);
  if (st && st->is_link_or_reparse()) return fail(link_in_path(failure.shown));
  if (st && !st->is_directory()) {
    return fail(ZipError(ZipErrorKind::target_exists, quoted_path(failure.shown) + " exists and is not a folder"));
  }
  return fail(ZipError::from_io(std::move(failure.error), "cannot open " + quoted_path(failure.shown)));
}

struct Planned {
  std::size_t index;
  std::string path;
  bool directory;
};

}  // namespace

namespace {

// Why a name is no plain relative path; none when it is one.
std::optional<std::string_view> unsafe_name_reason(std::string_view name) {
  if (name.empty()) return "empty";
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return "control character";
    if (c == '\\') return "backslash";
    if (c == ':') return "drive letter or stream name";
  }
  if (name.front() == '/') return "absolute path";
  std::string_view body = name;
  if (body.back() == '/') body.remove_suffix(1);
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t slash = body.find('/', start);
    if (slash == std::string_view::npos) slash = body.size();
    const std::string_view part = body.substr(start, slash - start);
    if (part.empty()) return "empty path component";
    if (part == "." || part == "..") return "\".\" or \"..\" component";
    start = slash + 1;
  }
  return std::nullopt;
}

}  // namespace

ZipResult<std::string> safe_relative_path(std::string_view name) {
  if (const auto reason = unsafe_name_reason(name)) return fail(unsafe(name, *reason));
  // What a Windows program of the prefix lists through the ANSI calls.
  if (const auto reason = unsafe_name_reason(text::ansi_best_fit_form(name))) {
    return fail(unsafe(name, "Windows look-alike: " + std::string(*reason)));
  }
  if (text::ansi_best_fit_adds_solidus(name)) return fail(unsafe(name, "Windows look-alike: separator"));
  std::string_view body = name;
  if (body.back() == '/') body.remove_suffix(1);
  return std::string(body);
}

ZipResult<std::uint64_t> stream_entry(const ZipArchive& archive, std::size_t index, std::span<std::byte> buffer,
                                      const EntrySink& sink) {
  auto reader = archive.open_entry(index);
  if (!reader) return fail(std::move(reader).error());
  return stream_entry(*reader, archive.entry(index), buffer, sink);
}

ZipResult<std::uint64_t> stream_entry(ZipEntryReader& reader, const ZipEntry& entry, std::span<std::byte> buffer,
                                      const EntrySink& sink) {
  if (buffer.empty()) return fail(ZipError(ZipErrorKind::usage, "no buffer to read an entry through"));
  // A reader capped below the declared size would end early as if whole.
  const std::uint64_t whole_cap = entry.uncompressed_size == UINT64_MAX ? UINT64_MAX : entry.uncompressed_size + 1;
  if (reader.limit() != whole_cap) return fail(ZipError(ZipErrorKind::usage, "the entry reader is capped"));
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return fail(std::move(n).error());
    // The reader's 0 is the checked end (size and CRC-32): its cap of one
    // byte past the declared size is never reached without the refusal
    // below.
    if (*n == 0) return reader.bytes_read();
    if (reader.bytes_read() > entry.uncompressed_size) {
      return fail(ZipError(ZipErrorKind::size_mismatch,
                           "entry \"" + entry.name + "\" unpacks to more than its declared size"));
    }
    RIDOD_TRY_VOID(sink(buffer.first(*n)));
  }
}

ZipResult<ExtractResult> extract_all(const ZipArchive& archive, const fs::path& target,
                                     const ExtractOptions& options) {
  if (archive.size() > options.max_entries) {
    return fail(ZipError(ZipErrorKind::limit_exceeded, "the archive has " + std::to_string(archive.size()) +
                                                           " entries, more than the " +
                                                           std::to_string(options.max_entries) + " allowed"));
  }
  // Check every entry before writing anything.
  std::vector<Planned> plan;
  std::unordered_set<std::string> seen;
  std::uint64_t declared_total = 0;
  for (const ZipEntry& entry : archive.entries()) {
    if (entry.is_encrypted()) {
      return fail(ZipError(ZipErrorKind::encrypted, "entry \"" + entry.name + "\" is encrypted"));
    }
    const EntryKind kind = entry.kind();
    if (kind == EntryKind::link || kind == EntryKind::other) {
      if (options.skip_links_and_special_files) continue;
      return fail(ZipError(ZipErrorKind::refused_entry_type,
                           "entry \"" + entry.name + "\" is a " + (kind == EntryKind::link ? "link" : "special file")));
    }
    const bool directory = kind == EntryKind::directory;
    if (!directory && entry.name_marks_directory()) {
      return fail(ZipError(ZipErrorKind::refused_entry_type,
                           "entry \"" + entry.name + "\" is marked both as a file and as a folder"));
    }
    if (directory && !options.allow_directories) {
      return fail(ZipError(ZipErrorKind::refused_entry_type, "entry \"" + entry.name + "\" is a folder"));
    }
    auto path = safe_relative_path(entry.name);
    if (!path) return fail(std::move(path).error());
    if (!seen.insert(*path).second) {
      return fail(ZipError(ZipErrorKind::not_allowed, "the archive holds \"" + *path + "\" twice"));
    }
    if (!directory) {
      if (entry.uncompressed_size > options.max_entry_size) {
        return fail(ZipError(ZipErrorKind::limit_exceeded, "entry \"" + entry.name + "\" is larger than allowed"));
      }
      declared_total += entry.uncompressed_size;
      if (declared_total > options.max_total_size || declared_total < entry.uncompressed_size) {
        return fail(ZipError(ZipErrorKind::limit_exceeded, "the archive unpacks to more than " +
                                                               std::to_string(options.max_total_size) + " bytes"));
      }
    }
    plan.push_back({entry.index, std::move(*path), directory});
  }

  fs::path root = target;
  if (!root.is_absolute()) {
    auto cwd = platform::current_directory();
    if (!cwd) return fail(ZipError::from_io(std::move(cwd).error(), "cannot resolve the target folder"));
    root = *cwd / root;
  }
  root = root.lexically_normal();
  if (root.has_filename() == false && root != root.root_path()) root = root.parent_path();
  RIDOD_TRY_VOID(refuse_links_on(root));
  auto st = platform::metadata_no_follow(root);
  if (!st) return fail(ZipError::from_io(std::move(st).error(), "cannot check the target folder"));
  if (!st->is_directory()) return fail(ZipError(ZipErrorKind::usage, "the target is not a folder"));
  // Every later name is resolved from this handle, never from the path again.
  auto root_dir = platform::Dir::open(root);
  if (!root_dir) {
    if (root_dir.error().os_code() == 1921) return fail(link_in_path(root));
    return fail(ZipError::from_io(std::move(root_dir).error(), "cannot open the target folder"));
  }

  // A file whose path is a folder of another entry is refused before any
  // write: the entries are written several at once, and which of the two
  // came first must not decide the outcome.
  std::unordered_set<std::string_view> file_paths;
  for (const Planned& item : plan) {
    if (!item.directory) file_paths.insert(item.path);
  }
  for (const Planned& item : plan) {
    for (auto slash = item.path.find('/'); slash != std::string::npos; slash = item.path.find('/', slash + 1)) {
      const std::string_view folder = std::string_view(item.path).substr(0, slash);
      if (file_paths.contains(folder)) {
        return fail(ZipError(ZipErrorKind::target_exists, "the archive holds \"" + std::string(folder) +
                                                              "\" both as a file and as a folder"));
      }
    }
  }

  // Entries are written on the calling thread and a few helpers, in
  // archive order; a failure stops the hand-out, and the one reported is
  // the one the archive's order meets first.
  auto written = run_ordered_results(plan.size(), [&](std::size_t i) -> ZipResult<std::uint64_t> {
    const Planned& item = plan[i];
    if (item.directory) {
      auto made = open_folders(*root_dir, item.path);
      if (!made) return fail(std::move(made).error());
      return std::uint64_t{0};
    }
    const auto slash = item.path.rfind('/');
    platform::Dir parent;
    if (slash != std::string::npos) {
      auto opened = open_folders(*root_dir, std::string_view(item.path).substr(0, slash));
      if (!opened) return fail(std::move(opened).error());
      parent = std::move(*opened);
    }
    const platform::Dir& folder = parent.is_open() ? parent : *root_dir;
    const std::string_view leaf = slash == std::string::npos ? std::string_view(item.path)
                                                              : std::string_view(item.path).substr(slash + 1);
    const fs::path out_path = root / item.path;
    const ZipEntry& entry = archive.entry(item.index);
    auto reader = archive.open_entry(item.index);
    if (!reader) return fail(std::move(reader).error());
    auto file = platform::File::open_at(folder, leaf, {.mode = platform::OpenMode::write_new, .no_follow = true});
    if (!file) {
      if (file.error().kind() == IoErrorKind::already_exists) {
        return fail(ZipError(ZipErrorKind::target_exists, quoted_path(out_path) + " already exists"));
      }
      return fail(ZipError::from_io(std::move(file).error(), "cannot create " + quoted_path(out_path)));
    }
    // One byte past the declared size is enough to tell an entry that
    // unpacks to more (compared before adding, so a size near 2^64 cannot
    // wrap to an empty buffer).
    std::vector<std::byte> buffer(
        entry.uncompressed_size < copy_chunk ? static_cast<std::size_t>(entry.uncompressed_size) + 1 : copy_chunk);
    auto copied = stream_entry(*reader, entry, buffer, [&](std::span<const std::byte> piece) -> ZipResult<void> {
      auto wrote = file->write_all(piece);
      if (!wrote) return fail(ZipError::from_io(std::move(wrote).error(), "cannot write " + quoted_path(out_path)));
      return ok;
    });
    if (!copied) return fail(std::move(copied).error());
    if (options.sync_files) {
      auto synced = file->sync();
      if (!synced) return fail(ZipError::from_io(std::move(synced).error(), "cannot flush " + quoted_path(out_path)));
    }
    auto closed = file->close();
    if (!closed) return fail(ZipError::from_io(std::move(closed).error(), "cannot close " + quoted_path(out_path)));
    return *copied;
  });
  if (!written) return fail(std::move(written).error());

  ExtractResult result;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (plan[i].directory) {
      result.directories.push_back(plan[i].path);
      continue;
    }
    result.total_size += (*written)[i];
    result.files.push_back(plan[i].path);
  }
  return result;
}

}  // namespace ridod::zip
