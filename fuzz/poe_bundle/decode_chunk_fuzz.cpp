// The chunk decoder on arbitrary streams: the first four bytes pick the
// decoded length (up to 600,000, past two blocks); the rest is the stream.
// Anything but exactly that many bytes or "Oodle decoded length mismatch"
// is a failure; the sanitizers catch any read or write out of bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "games/poe_bundle/bundle_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ridod::poe_bundle;
  if (size < 4) return 0;
  std::uint32_t length = 0;
  std::memcpy(&length, data, 4);
  length %= 600'001;
  ByteView stream(data + 4, size - 4);
  auto decoded = decode_chunk(stream, length, 16'777'216);
  if (decoded) {
    if (decoded->size() != length) std::abort();
  } else if (decoded.error().message() != "Oodle decoded length mismatch" &&
             decoded.error().message() != "Oodle chunk length exceeds limits" &&
             decoded.error().message() != "nonempty zero-size chunk") {
    std::abort();
  }
  return 0;
}
