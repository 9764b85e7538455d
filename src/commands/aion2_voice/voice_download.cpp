/*
 * Runs one voice pack download at a time and answers questions about its cache folder. A start
 * claims the slot, checks the address, hands the transfer to the engine and gives the slot back
 * when its coroutine ends, while a stop request reaches the same control object from another
 * thread and waits for that end. The slot's mutex guards which control is current; the control's
 * own state and `finished` flag carry the signals between the two sides. The cache queries work
 * from the files on disk and need no running download.
 */
#include "commands/aion2_voice/voice_download.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "commands/aion2_voice/voice_files.hpp"
#include "core/fs/data_dirs.hpp"
#include "core/text/unicode.hpp"
#include "platform/fs.hpp"

namespace ridod::aion2_voice {

namespace {

constexpr std::string_view voice_name_prefix = "aion2-voice-";

bool ends_with(std::string_view text, std::string_view end) { return text.ends_with(end); }

// Matches a partial body, its checkpoint and the checkpoint's temporary, but not a finished pack:
// "aion2-voice-1.2.zip.part.json" matches, "aion2-voice-1.2.zip" does not. Cancel deletes by this
// test, so widening it would put complete packs at risk.
bool is_voice_partial_name(std::string_view name) {
  if (name.size() <= 11 || !name.starts_with(voice_name_prefix) || ends_with(name, ".zip")) return false;
  return ends_with(name, ".zip.part") || ends_with(name, ".zip.part.json") || ends_with(name, ".zip.part.json.tmp");
}

}  // namespace

Result<stdfs::path, std::string> voice_download_cache_dir() {
  auto roaming = fs::resolve_roaming_data_dir();
  if (!roaming) return fail(std::string(fs::app_data_dir_failed_prefix) + roaming.error().display());
  return *roaming / "cache" / "voice";
}

// The look and the fill happen under one lock, so of two simultaneous starts exactly one finds the
// slot empty. The caller shares ownership of the control with the slot.
Result<std::shared_ptr<VoiceDownloadControl>, std::string> VoiceDownloadSlot::claim() {
  std::lock_guard lock(mutex_);
  if (current_) return fail(std::string(already_downloading_text));
  current_ = std::make_shared<VoiceDownloadControl>();
  return current_;
}

// The pointer comparison keeps a late release from emptying a slot that already holds another
// download's control.
void VoiceDownloadSlot::release(const std::shared_ptr<VoiceDownloadControl>& control) {
  std::lock_guard lock(mutex_);
  control->finished.store(1);
  if (current_ == control) current_.reset();
}

bool VoiceDownloadSlot::busy() const {
  std::lock_guard lock(mutex_);
  return current_ != nullptr;
}

Result<void, std::string> VoiceDownloadSlot::stop(Stop how, const stdfs::path& cache) {
  std::shared_ptr<VoiceDownloadControl> running;
  {
    std::lock_guard lock(mutex_);
    if (!current_) {
      // The mutex stays locked during the removal, so a `claim` on another thread waits and cannot
      // start writing a partial file that is about to be deleted.
      if (how == Stop::cancel) return remove_voice_partial_files(cache);
      return ok;
    }
    if (how == Stop::cancel) {
      current_->state.cancel();
    } else {
      current_->state.pause();
    }
    // The copy keeps the control alive after `release` has emptied the slot. The wait below must
    // run without the mutex, because `release` takes it before it sets `finished`; waiting under
    // the lock would deadlock.
    running = current_;
  }
  while (running->finished.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Success here means that the download has ended, not how it ended; its own result goes to
  // whoever awaits `download_voice_pack`.
  return ok;
}

VoiceDownloadSlot& voice_download_slot() {
  static VoiceDownloadSlot slot;
  return slot;
}

Result<void, std::string> check_voice_download_request(const transfer::DownloadSource& source) {
  // The engine's checks come first, so their message wins when a request breaks both its rules and
  // the ones below.
  RIDOD_TRY_VOID(transfer::validate_download_source(source));
  const std::string bad(transfer::text_bad_url);
  const std::string_view url = source.url;
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return fail(bad);
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != scheme[i]) return fail(bad);
  }
  const auto rest = url.substr(scheme.size());
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos || url.find('#') != std::string_view::npos) return fail(bad);
  return ok;
}

// The path, source and options are taken by value so that they live in the coroutine across its
// suspension; `runtime` and `slot` are references and must outlive it.
asio::awaitable<Result<std::string, std::string>> download_voice_pack(async::Runtime& runtime, VoiceDownloadSlot& slot,
                                                                      stdfs::path cache,
                                                                      transfer::DownloadSource source,
                                                                      transfer::DownloadOptions options,
                                                                      VoiceProgressSink progress) {
  // Claimed before the request is checked, so a second start is told that a download runs even
  // when its own address is bad.
  auto claimed = slot.claim();
  if (!claimed) co_return fail(std::move(claimed).error());
  const auto control = *claimed;
  // The destructor gives the slot back on every way out, an exception included. Without it one
  // failed download would block later ones and leave `stop` waiting for ever.
  struct Release {
    VoiceDownloadSlot& slot;
    std::shared_ptr<VoiceDownloadControl> control;
    ~Release() { slot.release(control); }
  } release{slot, control};

  // A starting value only; both branches below overwrite it.
  Result<stdfs::path, std::string> result = fail(std::string());
  if (auto checked = check_voice_download_request(source); !checked) {
    result = fail(std::move(checked).error());
  } else {
    // Named locals: a temporary inside a co_await expression is not safe
    // with every compiler this tree supports.
    transfer::ProgressCallback relay = [progress](std::uint64_t done, std::uint64_t total) {
      // The sink may be an empty function, and calling one would throw.
      if (!progress) return;
      VoiceStageProgress p;
      p.stage = "downloading";
      // An unknown total of 0 reports 0 percent instead of dividing by zero; 256 of 1024 bytes
      // gives 25.0.
      p.percentage = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
      p.message = download_progress_message(done, total);
      p.bytes_downloaded = done;
      p.total_bytes = total;
      progress(p);
    };
    auto task = transfer::download_resumable(runtime, cache, std::nullopt, source, options, control->state,
                                             std::move(relay));
    result = co_await std::move(task);
  }
  // A cancel outranks whatever the transfer answered, even a success or another error. This
  // removal runs while `release` still holds the slot.
  if (control->state.load() == 2) {
    auto removed = remove_voice_partial_files(cache);
    if (!removed) co_return fail(std::move(removed).error());
    co_return fail(std::string(transfer::text_cancelled));
  }
  if (!result) co_return fail(std::move(result).error());
  co_return text::lossy_utf8(result->native());
}

Result<void, std::string> remove_voice_partial_files(const stdfs::path& folder) {
  // A folder that cannot be looked up counts as having nothing to remove, so a cancel before the
  // first download succeeds.
  if (!platform::metadata_follow(folder)) return ok;
  auto listing = platform::list_directory(folder);
  if (!listing) return fail(transfer::describe_resumable_io_error(listing.error()));
  for (const auto& entry : *listing) {
    if (entry.type == platform::FileType::directory || !is_voice_partial_name(entry.name)) continue;
    const auto path = folder / entry.name;
    // The listing's type describes the entry itself; this second look follows a link, so a link to
    // a folder is skipped too.
    if (auto status = platform::metadata_follow(path); status && status->is_directory()) continue;
    auto removed = platform::remove_file(path);
    // A file that vanished between the listing and the removal is already what was wanted. Another
    // error stops the loop and leaves the remaining entries in place.
    if (!removed && !removed.error().is_not_found()) {
      return fail(transfer::describe_resumable_io_error(removed.error()));
    }
  }
  return ok;
}

const json::RecordForm<VoiceDownloadProgress>& json_record(json::Tag<VoiceDownloadProgress>) {
  static const auto declared = json::RecordForm<VoiceDownloadProgress>("VoiceDownloadProgress")
                                   .field("version", &VoiceDownloadProgress::version)
                                   .field("bytes", &VoiceDownloadProgress::bytes)
                                   .field("total", &VoiceDownloadProgress::total);
  return declared;
}

Result<std::optional<VoiceDownloadProgress>, std::string> find_pending_voice_download(const stdfs::path& folder) {
  if (!platform::metadata_follow(folder)) return std::optional<VoiceDownloadProgress>();
  auto listing = platform::list_directory(folder);
  if (!listing) return fail(transfer::describe_resumable_io_error(listing.error()));
  std::vector<platform::DirEntry> entries = std::move(*listing);
  // The first usable entry is returned, so sorting makes the choice independent of the listing's
  // order. Names compare as text: version "1.10" comes before "1.9".
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  constexpr std::string_view part_suffix = ".zip.part";
  for (const auto& entry : entries) {
    const std::string_view name = entry.name;
    // The length must exceed 12 + 9 characters, which keeps the version non-empty and the
    // subtraction below from wrapping. "aion2-voice-1.2.zip.part" has 24, so 3 are left for "1.2".
    if (name.size() <= voice_name_prefix.size() + part_suffix.size() || !name.starts_with(voice_name_prefix) ||
        !name.ends_with(part_suffix)) {
      continue;
    }
    const std::string version(name.substr(voice_name_prefix.size(),
                                          name.size() - voice_name_prefix.size() - part_suffix.size()));
    const auto body = folder / entry.name;
    auto status = platform::metadata_no_follow(body);
    if (!status || status->is_directory()) continue;
    const auto paths = transfer::resumable_paths_for(folder, std::string(voice_name_prefix) + version + ".zip");
    const auto checkpoint = transfer::read_resume_checkpoint(paths);
    // A partial body can be offered only with a checkpoint that names the same version and an
    // address to go on from.
    if (!checkpoint || checkpoint->version != version || !checkpoint->url) continue;
    // The checkpoint is read back from disk, so its values pass the engine's request checks again
    // before they are used.
    const transfer::DownloadSource request{*checkpoint->url, checkpoint->version, checkpoint->size,
                                           checkpoint->sha256};
    if (!transfer::validate_download_source(request)) continue;
    // More bytes than the whole pack cannot be a beginning of it. An equal size passes, so a body
    // that has all its bytes but was not finished is still reported.
    if (status->size > checkpoint->size) continue;
    return std::optional<VoiceDownloadProgress>(VoiceDownloadProgress{version, status->size, checkpoint->size});
  }
  return std::optional<VoiceDownloadProgress>();
}

Result<VoiceSpaceCheck, std::string> check_voice_space(const stdfs::path& cache, const stdfs::path& install_path,
                                                       std::uint64_t download_remaining, std::uint64_t payload_bytes,
                                                       std::uint64_t pak_bytes) {
  const auto free_game = free_bytes_for_path(install_path);
  if (!free_game) return fail(std::string(game_space_unread_text));
  const auto free_cache = free_bytes_for_path(cache);
  if (!free_cache) return fail(std::string(cache_space_unread_text));
  // Tells the calculation whether the two free figures describe one volume, where the download and
  // the install draw on the same space.
  const auto same = same_volume(install_path, cache) ? SameVolume::yes : SameVolume::no;
  return compute_voice_space(*free_game, *free_cache, same, download_remaining, payload_bytes, pak_bytes);
}

}  // namespace ridod::aion2_voice
