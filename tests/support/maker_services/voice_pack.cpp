#include "support/maker_services/voice_pack.hpp"

#include "core/crypto/sha256.hpp"

namespace ridod::testing::maker {

VoicePackStandIn::VoicePackStandIn(MakerServices& services, std::string version, std::string content,
                                   std::chrono::milliseconds stall)
    : host_(services.hosts().download),
      path_("/games/aion2/voicePacks/" + version + ".zip"),
      content_(std::make_shared<const std::string>(std::move(content))),
      state_(std::make_shared<State>()) {
  services.server().handle(path_, [content = content_, state = state_, stall](const ServedRequest& request) {
    VoicePackFault fault;
    {
      std::lock_guard lock(state->mutex);
      fault = state->fault;
      state->ranges.push_back(request.header("Range"));
    }
    if (fault == VoicePackFault::expired) {
      Reply r;
      r.status = 403;
      r.body = "expired";
      return r;
    }
    ServedFile file{content, fault == VoicePackFault::changed_etag ? "\"voice-2\"" : "\"voice-1\"", std::nullopt};
    Reply r = file.serve(request);
    if (fault == VoicePackFault::stall && (r.status == 200 || r.status == 206) && r.end > r.begin) {
      r.stall_body = std::pair{(r.end - r.begin) / 2, stall};
    }
    return r;
  });
}

std::string VoicePackStandIn::url() const { return "https://" + host_ + path_; }

std::string VoicePackStandIn::sha256() const { return crypto::sha256_hex(*content_); }

void VoicePackStandIn::set_fault(VoicePackFault fault) {
  std::lock_guard lock(state_->mutex);
  state_->fault = fault;
}

std::vector<std::optional<std::string>> VoicePackStandIn::ranges() const {
  std::lock_guard lock(state_->mutex);
  return state_->ranges;
}

}  // namespace ridod::testing::maker
