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

// The voice pack the stand-in program publishes: a real pack archive
// (manifest and payload as the maker ships them) made for the game's own
// en-US voice pak `stock_pak`, which a test puts into its game folder. The
// signed voice manifest offers it with its size and digest, the web API's
// "games/aion2/voicePacks" names its address, and the download host serves
// it under `path` with Range, If-Range and the voice-pack faults (slow: the
// body pauses at its middle for the slow delay; cut; expired: 403;
// corrupt: one byte changed; 5xx; 429). A POST to
// `voice_pack_republish_path` (on any service host, when the control
// addresses are served) gives the pack a new ETag, as a file published
// again.
inline constexpr std::string_view voice_pack_republish_path = "/__maker/voice-pack/republish";
struct SampleVoicePack {
  std::string version;
  std::string path;                    // on the download host
  std::string archive;                 // the ZIP
  std::string stock_pak;               // the pak the pack was made for
  std::string pak_relative;            // the stock pak below the game folder
  std::string loose_relative;          // the loose audio folder the pack adds
  std::string stub;                    // what the install writes over the pak
  std::vector<std::pair<std::string, std::string>> payload;  // relative path below the loose folder, bytes
  std::uint64_t payload_bytes = 0;
};
const SampleVoicePack& sample_voice_pack();
// The signed voice manifest's text offering the sample pack from `download_host`.
std::string make_sample_voice_manifest_text(std::uint64_t seq, std::string_view download_host);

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
