/*
 * Keeps a marker file in the logs folder while the program runs, holding its process id. init must
 * come first, since it sets the path the other calls use.
 */
#include "shell/reports_seam.hpp"

#include "core/fs/durable_write.hpp"
#include "core/log/log_sink.hpp"
#include "platform/fs.hpp"
#include "platform/system.hpp"

namespace ridod::shell {

std::filesystem::path ReportsSeam::running_marker_path(const std::filesystem::path& roaming_folder) {
  return roaming_folder / "logs" / "running.json";
}

Result<void, std::string> ReportsSeam::init(const std::filesystem::path& roaming_folder) {
  RIDOD_TRY_VOID(log::set_up_log_sink(roaming_folder));
  marker_ = running_marker_path(roaming_folder);
  // marker_ is already set when this write fails, so later calls still act on the path although
  // is_set_up() stays false.
  auto written = write_marker();
  if (!written) return fail("running marker: " + written.error().display());
  set_up_ = true;
  return ok;
}

Result<void, IoError> ReportsSeam::write_marker() {
  const std::string body = "{\"pid\":" + std::to_string(platform::current_process_id()) + "}";
  return fs::write_file_via_temp(marker_, body);
}

void ReportsSeam::write_running_marker() {
  // An empty path means init never got this far, and there is nothing to write.
  if (!marker_.empty()) (void)write_marker();
}

void ReportsSeam::flush_for_exit() { remove_running_marker(); }

void ReportsSeam::remove_running_marker() {
  if (!marker_.empty()) (void)platform::remove_file(marker_);
}

}  // namespace ridod::shell
