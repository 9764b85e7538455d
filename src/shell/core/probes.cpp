/*
 * Answers two questions about the machine, one from the file system and one with a fixed value.
 */
#include "shell/core/probes.hpp"

#include <cstdlib>
#include <filesystem>

#include "platform/fs.hpp"

namespace ridod::shell {
namespace {

// A failed metadata lookup, as for a missing file, counts as no file, and so does a directory.
bool is_existing_file(const std::filesystem::path& path) {
  auto status = platform::metadata_follow(path);
  return status && status->type == platform::FileType::regular;
}

}  // namespace

bool probe_packet_capture_driver() {
  const char* root = std::getenv("SystemRoot");
  if (root == nullptr || *root == '\0') return true;
  const std::filesystem::path system32 = std::filesystem::path(root) / "System32";
  if (is_existing_file(system32 / "Npcap" / "wpcap.dll")) return true;
  return is_existing_file(system32 / "wpcap.dll");
}

bool is_network_metered() { return false; }

}  // namespace ridod::shell
