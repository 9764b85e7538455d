/*
 * Takes an update through check, download and install, tied together by a numeric handle. `check`
 * reads the feed and stores an offer; `download` fetches that offer's package and records its path
 * in it; `install` refuses until the path is there, then passes the file, the feed's signature and
 * the keys on for verification. `mutex_` guards the offers, the handle counter and the discard
 * flag, and is never held across a `co_await` or file work.
 */
#include "program/update/app_update_service.hpp"

#include <sstream>

#include "core/http/client.hpp"
#include "core/http/profiles.hpp"
#include "core/log/log.hpp"
#include "core/transfer/checkpoint.hpp"
#include "core/transfer/engine.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/program_location.hpp"

namespace ridod::program {
namespace {

std::string_view place_word(app_update::InstallPlace place) {
  switch (place) {
    case app_update::InstallPlace::user_owned: return "userOwned";
    case app_update::InstallPlace::system: return "system";
  }
  // Reached only by a value outside the enumerators; it falls to the place whose installs are
  // refused.
  return "system";
}

json::Value offer_view(std::uint32_t handle, const app_update::UpdateFeed& feed, std::string_view running,
                       app_update::InstallPlace place) {
  json::Object view;
  view.insert_or_assign("rid", json::Value(static_cast<std::uint64_t>(handle)));
  view.insert_or_assign("version", json::Value(feed.version));
  view.insert_or_assign("currentVersion", json::Value(std::string(running)));
  // A missing date or missing notes still get their key, with an empty value.
  view.insert_or_assign("date", feed.pub_date ? json::Value(*feed.pub_date) : json::Value());
  view.insert_or_assign("body", feed.notes ? json::Value(*feed.notes) : json::Value());
  view.insert_or_assign("rawJson", feed.raw);
  view.insert_or_assign("installPlace", json::Value(std::string(place_word(place))));
  return json::Value(std::move(view));
}

json::Value progress_event(std::string_view kind, std::optional<std::pair<std::string_view, std::uint64_t>> data) {
  json::Object event;
  event.insert_or_assign("event", json::Value(std::string(kind)));
  if (data) {
    json::Object fields;
    fields.insert_or_assign(std::string(data->first), json::Value(data->second));
    event.insert_or_assign("data", json::Value(std::move(fields)));
  }
  return json::Value(std::move(event));
}

// The signature as the feed carries it: the minisign file in Base64, or
// the file's text itself.
std::string signature_file_text(const std::string& feed_signature) {
  // A text that does not unwrap is passed on unchanged; nothing is verified here, that is left to
  // the install.
  if (auto decoded = content_rules::decode_wrapped_minisign_text(feed_signature)) return *decoded;
  return feed_signature;
}

}  // namespace

std::string update_feed_url(std::string_view download_host) {
  // An empty host gives an empty address, which `check` answers as not configured instead of
  // trying to fetch a URL without a host.
  if (download_host.empty()) return {};
  return "https://" + std::string(download_host) + std::string(app_update::update_feed_path);
}

// The name depends on the version alone (`1.2.0` gives `ridod_tidewell-1.2.0`), so a later run can
// rebuild it from its own version and find the package it came from.
std::string update_package_file_name(std::string_view version) { return "ridod_tidewell-" + std::string(version); }

std::vector<content_rules::MinisignPublicKey> read_update_keys(std::string_view setting) {
  std::vector<content_rules::MinisignPublicKey> keys;
  std::istringstream words{std::string(setting)};
  std::string word;
  // Splits on any run of blanks or line breaks: two good keys with a stray word between them give
  // two keys, in order. If none parses the list is empty, and `check` refuses to start.
  while (words >> word) {
    if (auto key = content_rules::parse_minisign_public_key(word)) keys.push_back(*key);
  }
  return keys;
}

Result<ProgramCopy, std::string> locate_running_program() {
  auto program = platform::current_executable_path();
  if (!program) return fail(program.error().display());
  auto chain = platform::program_location_writers();
  if (!chain) return fail(chain.error().display());
  return ProgramCopy{*program, app_update::install_place_of(*chain, platform::running_as_superuser())};
}

AppUpdateService::AppUpdateService(AppUpdateSettings settings) : settings_(std::move(settings)) {}

// Answers a copy, so callers work on it without the lock while `close` may erase the original.
std::optional<AppUpdateService::Offer> AppUpdateService::offer_of(std::uint32_t handle) {
  std::lock_guard lock(mutex_);
  auto it = offers_.find(handle);
  if (it == offers_.end()) return std::nullopt;
  return it->second;
}

// The coroutine uses members again after it resumes, so the service must outlive it.
asio::awaitable<Result<json::Value, std::string>> AppUpdateService::check(async::Runtime&) {
  // This copy runs: the package it was installed from is of no more use.
  discard_installed_package();
  if (settings_.feed_url.empty() || settings_.keys.empty()) co_return fail(std::string(update_not_configured_text));
  http::ClientProfile profile = http::sources_profile();
  profile.https_only = true;
  auto client = http::Client::create(std::move(profile));
  if (!client) co_return fail(client.error().message);
  http::Request request;
  request.url = settings_.feed_url;
  request.body_cap = app_update::update_feed_size_cap;
  auto response = co_await client->send(std::move(request));
  if (!response) co_return fail(response.error().message);
  // Only 200 counts as an answer; other success codes, such as 204, are failures too.
  if (response->status() != 200) co_return fail("更新信息获取失败，HTTP状态码: " + std::to_string(response->status()));
  auto body = co_await response->read_all();
  if (!body) co_return fail(body.error().message);
  auto found = app_update::find_offered_update(*body, settings_.running_version);
  if (!found) co_return fail(found.error());
  // The outer result says whether the feed could be read, the inner value whether it offers
  // anything; an empty one is a successful check with nothing to install.
  if (!*found) co_return json::Value();
  // Decided now, before the player is asked anything: a copy that cannot
  // be located is treated as the system's, which is never touched.
  auto place = app_update::InstallPlace::system;
  if (settings_.locate_program) {
    if (auto copy = settings_.locate_program()) place = copy->place;
  }
  // Such a copy keeps no package either: one an earlier release fetched
  // before it was refused is of no use to it.
  if (place == app_update::InstallPlace::system) discard_downloads();
  std::lock_guard lock(mutex_);
  // Each offer gets a new number, counted from 1, even for a version already offered; earlier
  // handles stay valid until closed.
  const std::uint32_t handle = next_handle_++;
  // Built before the next line moves the feed out of `found`.
  json::Value view = offer_view(handle, **found, settings_.running_version, place);
  offers_.insert_or_assign(handle, Offer{std::move(**found), place, std::nullopt});
  co_return view;
}

asio::awaitable<Result<void, std::string>> AppUpdateService::download(async::Runtime& runtime, std::uint32_t handle,
                                                                      UpdateProgressEvent on_event) {
  auto offer = offer_of(handle);
  if (!offer) co_return fail(std::string(update_handle_unknown_text));
  // A release this copy can never install is not fetched at all.
  if (offer->place == app_update::InstallPlace::system) co_return fail(std::string(app_update::system_copy_text));
  // Refers into this coroutine's own copy of the offer, so closing the handle during the transfer
  // does not take the package away.
  const app_update::UpdatePackage& package = *offer->feed.package;
  transfer::DownloadSource source{package.url, offer->feed.version, package.size, package.sha256};
  if (auto valid = transfer::validate_download_source(source); !valid) co_return fail(valid.error());
  transfer::DownloadOptions options;
  const transfer::DownloadControl control;
  // Shared, so that copies of the callback and the code after the transfer see the same values.
  auto started = std::make_shared<bool>(false);
  auto reported = std::make_shared<std::uint64_t>(0);
  transfer::ProgressCallback progress = [on_event, started, reported](std::uint64_t done, std::uint64_t total) {
    if (!on_event) return;
    if (!*started) {
      *started = true;
      on_event(progress_event("Started", std::pair<std::string_view, std::uint64_t>{"contentLength", total}));
    }
    // `done` is a running total, while the event carries the difference. Totals of 100, 250, 250
    // and 400 send chunks of 100, 150 and 150; the repeat sends nothing. A first total of 300 goes
    // out as one chunk of 300.
    if (done > *reported) {
      on_event(progress_event("Progress", std::pair<std::string_view, std::uint64_t>{"chunkLength", done - *reported}));
      *reported = done;
    }
  };
  const std::string file_name = update_package_file_name(offer->feed.version);
  auto downloaded = co_await transfer::download_resumable(runtime, settings_.download_folder, file_name, source,
                                                          options, control, progress);
  if (!downloaded) co_return fail(downloaded.error());
  if (on_event) {
    // If the progress callback never ran, "Started" is sent here, so "Finished" never arrives
    // without it.
    if (!*started) {
      on_event(progress_event("Started", std::pair<std::string_view, std::uint64_t>{"contentLength", package.size}));
    }
    on_event(progress_event("Finished", std::nullopt));
  }
  std::lock_guard lock(mutex_);
  // The handle may have been closed during the transfer. `find` then leaves it closed, where
  // `operator[]` would create an empty offer; the download still answers ok.
  if (auto it = offers_.find(handle); it != offers_.end()) it->second.downloaded = *downloaded;
  co_return ok;
}

Result<void, std::string> AppUpdateService::install(std::uint32_t handle, const std::filesystem::path& program,
                                                    app_update::InstallPlace place) {
  auto offer = offer_of(handle);
  if (!offer) return fail(std::string(update_handle_unknown_text));
  if (!offer->downloaded) return fail(std::string(update_not_downloaded_text));
  // Tests the place passed in, not the one stored with the offer, so the latest location decides.
  if (place == app_update::InstallPlace::system) return fail(std::string(app_update::system_copy_text));
  return app_update::install_verified_build(program, *offer->downloaded,
                                            signature_file_text(offer->feed.package->signature), settings_.keys);
}

Result<void, std::string> AppUpdateService::install_over_program(std::uint32_t handle) {
  if (!settings_.locate_program) return fail(std::string(update_not_configured_text));
  // Locates the copy again, as it may have changed since the check. A failure ends the install
  // here, whereas `check` falls back to the system's place.
  auto copy = settings_.locate_program();
  if (!copy) return fail(std::move(copy.error()));
  return install(handle, copy->file, copy->place);
}

void AppUpdateService::discard_downloads() {
  if (settings_.download_folder.empty()) return;
  auto removed = platform::remove_tree(settings_.download_folder);
  // A folder that does not exist is already the wanted result. Other failures are only logged, so
  // the check goes on.
  if (!removed && !removed.error().is_not_found()) {
    log::write_log_line("[update] the kept packages could not be removed: " + removed.error().display());
  }
}

void AppUpdateService::discard_installed_package() {
  {
    std::lock_guard lock(mutex_);
    if (installed_package_discarded_) return;
    // Set before the files are touched, so two checks at once do the work once; a failed removal
    // is not tried again by this service.
    installed_package_discarded_ = true;
  }
  if (settings_.download_folder.empty() || settings_.running_version.empty()) return;
  const auto paths = transfer::resumable_paths_for(settings_.download_folder,
                                                   update_package_file_name(settings_.running_version));
  // The first failure ends the loop and leaves the remaining files in place.
  for (const auto* path : {&paths.target, &paths.part, &paths.checkpoint, &paths.checkpoint_tmp}) {
    if (auto removed = transfer::remove_resumable_file(*path); !removed) {
      log::write_log_line("[update] the installed package could not be removed: " + removed.error());
      return;
    }
  }
}

void AppUpdateService::close(std::uint32_t handle) {
  std::lock_guard lock(mutex_);
  // An unknown handle is ignored. Only the offer goes; a downloaded package stays on disk.
  offers_.erase(handle);
}

}  // namespace ridod::program
