// Aion 2 voice packs on the stand-in's download host: one pack archive per
// version under "/games/aion2/voicePacks/<version>.zip", answered with
// Range and If-Range like a well-behaved file server, with its own faults:
// the ETag changes (a resumed request then gets the whole file again), the
// address has expired (403), or the body pauses half-way for a while so a
// test can pause or cancel a download that is surely under way.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/maker_services/maker_services.hpp"

namespace ridod::testing::maker {

enum class VoicePackFault : std::uint8_t { none, changed_etag, expired, stall };

class VoicePackStandIn {
public:
  // Publishes `content` as the pack of `version` on `services`' download
  // host; lives as long as the services do.
  VoicePackStandIn(MakerServices& services, std::string version, std::string content,
                   std::chrono::milliseconds stall = std::chrono::milliseconds(20000));

  std::string url() const;
  const std::string& content() const { return *content_; }
  std::string sha256() const;
  void set_fault(VoicePackFault fault);
  // The Range header of every request for the pack, in order (none: no
  // Range).
  std::vector<std::optional<std::string>> ranges() const;

private:
  struct State {
    std::mutex mutex;
    VoicePackFault fault = VoicePackFault::none;
    std::vector<std::optional<std::string>> ranges;
  };
  std::string host_;
  std::string path_;
  std::shared_ptr<const std::string> content_;
  std::shared_ptr<State> state_;
};

}  // namespace ridod::testing::maker
