/*
 * Sets up the shared state of block pages from the application identifier, and holds two checks
 * that change nothing: who is calling, and whether a request names the pending mount.
 */
#include "blocks/permit/preview.hpp"

namespace ridod::blocks {

std::unique_ptr<Preview> make_preview(std::string_view app_identifier, const std::filesystem::path& local_data_dir,
                                      Instant start, bool has_download_host) {
  auto preview = std::make_unique<Preview>();
  const bool preview_build = app_identifier == preview_app_identifier;
  preview->running = !preview_build;
  preview->permit_file = local_data_dir / std::string(preview_permit_file_name);
  // Counted from start, not from a mount: a start at noon on the 1st gives noon on the 8th.
  preview->preview_expiry = start + preview_lifetime;
  preview->has_download_host = has_download_host;
  if (!preview_build) preview->host_accounts = std::make_unique<HostAccountTable>();
  return preview;
}

bool is_main_app_origin_caller(const BlockApp& app, const CallerView& caller) {
  return app.preview != nullptr && caller.label == "main" && caller.origin.has_value() && *caller.origin == app_origin;
}

std::optional<PendingMount> match_pending_block_mount(const std::optional<PendingMount>& pending, std::string_view key,
                                                      std::uint32_t number) {
  // With generation 4 pending, a request for 3 gets none, even for the same game.
  if (pending && pending->key == key && pending->number == number) return pending;
  return std::nullopt;
}

}  // namespace ridod::blocks
