#include "core/transfer/checkpoint.hpp"

#include "core/fs/file_read.hpp"
#include "core/json/json.hpp"
#include "platform/fs.hpp"

namespace ridod::transfer {

const json::RecordForm<Metadata>& json_record(json::Tag<Metadata>) {
  static const auto declared = json::RecordForm<Metadata>("Metadata", json::Casing::camel, json::UnknownKeys::skip)
                               .field("url", &Metadata::url, {.skip_if_none = true})
                               .field("response_url", &Metadata::response_url)
                               .field("version", &Metadata::version)
                               .field("size", &Metadata::size)
                               .field("sha256", &Metadata::sha256)
                               .field("etag", &Metadata::etag)
                               .field("last_modified", &Metadata::last_modified);
  return declared;
}

ResumablePaths resumable_paths_for(const stdfs::path& folder, const std::string& file_name) {
  return ResumablePaths{folder / file_name, folder / (file_name + ".part"), folder / (file_name + ".part.json"),
                        folder / (file_name + ".part.json.tmp")};
}

std::optional<Metadata> read_resume_checkpoint(const ResumablePaths& paths) {
  // Read without following a link and under a cap: a checkpoint is a small
  // file of the program's own, and anything else is no checkpoint.
  auto bytes = fs::read_regular_file_capped(paths.checkpoint, checkpoint_cap);
  if (!bytes) return std::nullopt;
  auto record = json::from_text<Metadata>(*bytes);
  if (!record) return std::nullopt;
  return std::move(*record);
}

Result<void, std::string> write_resume_checkpoint(const ResumablePaths& paths, const Metadata& metadata) {
  auto text = json::to_json_text(metadata, json::Style::compact);
  if (!text) return fail(text.error().display());
  // A link at the temporary name is refused rather than followed: its
  // target would be truncated and overwritten with the checkpoint.
  auto file = platform::File::open(paths.checkpoint_tmp, {.mode = platform::OpenMode::write_truncate, .no_follow = true});
  if (!file) return fail(describe_resumable_io_error(file.error()));
  if (auto written = file->write_all(std::string_view(*text)); !written) {
    return fail(describe_resumable_io_error(written.error()));
  }
  if (auto closed = file->close(); !closed) return fail(describe_resumable_io_error(closed.error()));
  // Not flushed, the folder neither: a checkpoint lost to a power cut costs
  // the download its head start and nothing else (the part file is then
  // not kept), while a flush before the body's first byte would wait for
  // whatever else the volume has in hand.
  if (auto moved = platform::rename_replace_unflushed(paths.checkpoint_tmp, paths.checkpoint); !moved) {
    return fail(describe_resumable_io_error(moved.error()));
  }
  return ok;
}

Result<void, std::string> remove_resumable_file(const stdfs::path& path) {
  auto removed = platform::remove_file(path);
  if (removed || removed.error().is_not_found()) return ok;
  return fail(describe_resumable_io_error(removed.error()));
}

Result<void, std::string> remove_resume_files(const ResumablePaths& paths) {
  RIDOD_TRY_VOID(remove_resumable_file(paths.part));
  RIDOD_TRY_VOID(remove_resumable_file(paths.checkpoint));
  RIDOD_TRY_VOID(remove_resumable_file(paths.checkpoint_tmp));
  return ok;
}

Result<void, std::string> prune_voice_pack_files(const stdfs::path& folder, const ResumablePaths& current) {
  auto entries = platform::list_directory(folder);
  if (!entries) return fail(describe_resumable_io_error(entries.error()));
  auto ends_with = [](std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
  };
  for (const auto& entry : *entries) {
    if (entry.type != platform::FileType::regular) continue;
    const std::string_view name = entry.name;
    if (name.rfind("aion2-voice-", 0) != 0) continue;
    if (!(ends_with(name, ".zip") || ends_with(name, ".zip.part") || ends_with(name, ".zip.part.json") ||
          ends_with(name, ".zip.part.json.tmp"))) {
      continue;
    }
    const stdfs::path path = folder / entry.name;
    if (path == current.target || path == current.part || path == current.checkpoint ||
        path == current.checkpoint_tmp) {
      continue;
    }
    RIDOD_TRY_VOID(remove_resumable_file(path));
  }
  return ok;
}

std::string describe_resumable_io_error(const IoError& error) {
  const auto code = error.os_code();
  if (code && (*code == win_error::disk_full || *code == win_error::handle_disk_full)) {
    return "磁盘空间不够：" + error.display();
  }
  return "读写语音包缓存失败: " + error.display();
}

}  // namespace ridod::transfer
