/*
 * Builds one sample voice pack in memory, publishes it, and lets a test publish packs of its own,
 * both with faults chosen at request time. The pack is made once and shared, so the manifest text
 * and the served archive agree on size and digest. Handlers keep file bytes and changeable state
 * behind shared pointers. For each request they settle the fault first, refuse or serve the file
 * with its range, and then adjust the reply by pausing or cutting its body.
 */
#include "support/maker_services/voice_pack.hpp"

#include <atomic>
#include <fstream>
#include <span>

#include "core/crypto/sha256.hpp"
#include "core/zip/writer.hpp"

namespace ridod::testing::maker {

namespace {

// Bytes that do not compress, the same in every run.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // The multiplication wraps modulo 2^32, which is defined for unsigned values. The added 1 keeps
  // seed 0 from giving a zero state, which the shifts below could never leave.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

SampleVoicePack make_sample_voice_pack() {
  SampleVoicePack pack;
  pack.version = "1.2.3";
  pack.path = "/games/aion2/voicePacks/" + pack.version + ".zip";
  pack.pak_relative = "Aion2/Content/Paks/L10N/Voice/en-US/pakchunk502010-Windows_0_P.pak";
  pack.loose_relative = "Aion2/Content/WwiseAudio";
  // Seed 7 lies outside the payload's seeds, 100 to 111, so the pak repeats no payload file's
  // bytes.
  pack.stock_pak = noise(256 * 1024, 7);
  const std::string stub_hex = "00112233445566778899aabbccddeeff";
  // Two digits make one byte, so the 32 digits give a stub of 16 bytes.
  for (std::size_t i = 0; i < stub_hex.size(); i += 2) {
    pack.stub.push_back(static_cast<char>(std::stoi(stub_hex.substr(i, 2), nullptr, 16)));
  }
  // Enough payload that a download shows progress before the middle.
  for (std::uint32_t i = 0; i < 12; ++i) {
    // Varies folder and extension independently: 0 gives "Media/vo_0.bnk", 1 "vo_1.wem", 2
    // "Media/vo_2.wem" and 3 "vo_3.bnk".
    const std::string name = (i % 2 == 0 ? "Media/" : "") + std::string("vo_") + std::to_string(i) +
                             (i % 3 == 0 ? ".bnk" : ".wem");
    // Each file has its own length and seed, from 98304 bytes for the first to 109304 for the
    // last, 1245648 in all.
    pack.payload.emplace_back(name, noise(96 * 1024 + i * 1000, 100 + i));
    pack.payload_bytes += pack.payload.back().second.size();
  }
  // Written after the loop because it states the payload's totals, and the stub's size must match
  // its hex digits.
  const std::string manifest =
      R"({"schema":1,"mechanism":"neutralise-voice-pak","game":{"exe":"Aion2/Binaries/Win64/AION2.exe",)"
      R"("voicePakTemplate":"Aion2/Content/Paks/L10N/Voice/{locale}/pakchunk{chunk}-Windows_0_P.pak",)"
      R"("payloadRoot":"payload","looseAudioRoot":")" + pack.loose_relative + R"("},"neutralise":{"hex":")" +
      stub_hex + R"(","size":)" + std::to_string(pack.stub.size()) +
      R"(,"removeExtensions":["sig","ucas","utoc"]},"locales":[{"id":"en-US","chunk":"502010","files":)" +
      std::to_string(pack.payload.size()) + R"(,"bytes":)" + std::to_string(pack.payload_bytes) + "}]}";
  auto writer = zip::ZipWriter::in_memory();
  const auto add = [&](const std::string& name, const std::string& content) {
    zip::ZipEntryOptions options;
    options.unix_mode = 0100644;
    (void)writer.add(name, std::as_bytes(std::span(content.data(), content.size())), options);
  };
  add("aion2-voice/manifest.json", manifest);
  for (const auto& [name, content] : pack.payload) add("aion2-voice/payload/" + name, content);
  (void)writer.finish();
  // Taken only after finish(), since a ZIP's central directory comes at its end.
  const auto& bytes = writer.bytes();
  pack.archive.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return pack;
}

}  // namespace

// Built on the first call, even with several threads calling; the reference stays valid until the
// program's statics are destroyed.
const SampleVoicePack& sample_voice_pack() {
  static const SampleVoicePack pack = make_sample_voice_pack();
  return pack;
}

// `download_host` goes into the JSON unescaped, so it must be a plain host name. The "download"
// size is the archive's, while "installed" counts the unpacked payload without the manifest.
std::string make_sample_voice_manifest_text(std::uint64_t seq, std::string_view download_host) {
  const SampleVoicePack& pack = sample_voice_pack();
  const std::string extra = R"(,"basePak":{"locale":"en-US","chunk":"502010","size":)" +
                            std::to_string(pack.stock_pak.size()) + R"(,"sha256":")" +
                            crypto::sha256_hex(pack.stock_pak) + R"("})";
  return R"({"schema":1,"seq":)" + std::to_string(seq) +
         R"(,"packs":[{"id":"aion2-voice-zh","game":"aion2","clients":["steam","purple"],"version":")" +
         pack.version + R"(","download":{"url":"https://)" + std::string(download_host) + pack.path +
         R"(","size":)" + std::to_string(pack.archive.size()) + R"(,"sha256":")" + crypto::sha256_hex(pack.archive) +
         R"("},"installed":{"files":)" + std::to_string(pack.payload.size()) + R"(,"bytes":)" +
         std::to_string(pack.payload_bytes) + "}" + extra + "}]}";
}

void MakerServices::serve_voice_pack() {
  const SampleVoicePack& pack = sample_voice_pack();
  const auto whole = std::make_shared<const std::string>(pack.archive);
  // The XOR with a nonzero value is sure to change the byte. Length and ETag stay as they were, so
  // only the content or its digest gives the damage away.
  auto damaged = std::make_shared<std::string>(pack.archive);
  (*damaged)[damaged->size() / 3] = static_cast<char>((*damaged)[damaged->size() / 3] ^ 0x5a);
  std::shared_ptr<const std::string> corrupt = std::move(damaged);
  // The pack's ETag names its generation: a POST to the control address
  // makes it another, as when the file is published again, so a resumed
  // request (If-Range) gets the whole file.
  auto generation = std::make_shared<std::atomic<int>>(1);
  addresses_.push_back(ServedAddress{Endpoint::voice_pack, options_.hosts.download, pack.path, "aion2_voice_download"});
  server_->handle(pack.path, [this, whole, corrupt, generation](const ServedRequest& request) {
    // Taken once, so every check below acts on the same fault even if a test changes it meanwhile.
    const Fault f = fault(Endpoint::voice_pack);
    if (f == Fault::server_error || f == Fault::too_many_requests) return answer(Endpoint::voice_pack, {}, request);
    if (f == Fault::expired) {
      Reply r;
      r.status = 403;
      r.body = "expired";
      return r;
    }
    const ServedFile served{f == Fault::corrupt ? corrupt : whole,
                            "\"voice-" + std::to_string(generation->load()) + "\"", std::nullopt};
    Reply r = served.serve(request);
    // Requests refused above never reach this log. A line holds the Range header, or "-" without
    // one, and the status, as in "bytes=1000- 206". The lock keeps lines from mixing, and the
    // temporary stream closes before the reply is returned.
    if (options_.voice_pack_requests) {
      std::lock_guard lock(mutex_);
      std::ofstream(*options_.voice_pack_requests, std::ios::binary | std::ios::app)
          << request.header("Range").value_or("-") << " " << r.status << "\n";
    }
    if (r.status != 200 && r.status != 206) return r;
    const std::uint64_t middle = served.content->size() / 2;
    // The pause sits at the middle of the file, not of the reply: with 1000 bytes, a reply from
    // 200 pauses after 300, and one from 500 on runs through.
    if (f == Fault::slow && r.begin < middle) r.stall_body = std::pair{middle - r.begin, options_.slow_delay};
    // Halves this reply's own span, so a resumed download is cut again for as long as the fault is
    // set.
    if (f == Fault::cut) r.cut_after = (r.end - r.begin) / 2;
    return r;
  });
  if (!options_.control) return;
  server_->handle(std::string(voice_pack_republish_path), [generation](const ServedRequest& request) {
    Reply r;
    r.status = request.method == "POST" ? 200 : 405;
    // Only the ETag moves on, from "voice-1" to "voice-2" after the first POST; the bytes stay the
    // same.
    if (r.status == 200) generation->fetch_add(1);
    return r;
  });
}


VoicePackStandIn::VoicePackStandIn(MakerServices& services, std::string version, std::string content,
                                   std::chrono::milliseconds stall)
    : host_(services.hosts().download),
      path_("/games/aion2/voicePacks/" + version + ".zip"),
      content_(std::make_shared<const std::string>(std::move(content))),
      state_(std::make_shared<State>()) {
  // Captures the shared content and state rather than `this`, so the handler does not depend on
  // this object's lifetime.
  services.server().handle(path_, [content = content_, state = state_, stall](const ServedRequest& request) {
    VoicePackFault fault;
    {
      // Fault and range are handled under one lock, released before the file is served. The range
      // is recorded before the fault is acted on, so expired requests are listed too.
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
    // Half of the reply, not of the file, so a resumed request pauses as well; an empty range has
    // no middle to pause at.
    if (fault == VoicePackFault::stall && (r.status == 200 || r.status == 206) && r.end > r.begin) {
      r.stall_body = std::pair{(r.end - r.begin) / 2, stall};
    }
    return r;
  });
}

std::string VoicePackStandIn::url() const { return "https://" + host_ + path_; }

std::string VoicePackStandIn::sha256() const { return crypto::sha256_hex(*content_); }

// Holds for requests that arrive from now on, until set again; a reply already begun keeps the
// fault it read.
void VoicePackStandIn::set_fault(VoicePackFault fault) {
  std::lock_guard lock(state_->mutex);
  state_->fault = fault;
}

// Returns a copy made under the lock, so a test can read it while further requests come in.
std::vector<std::optional<std::string>> VoicePackStandIn::ranges() const {
  std::lock_guard lock(state_->mutex);
  return state_->ranges;
}

}  // namespace ridod::testing::maker
