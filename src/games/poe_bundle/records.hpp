// The small pieces every reader and writer of the game's bundle files
// shares: the error values, the four read limits, the fallible zero-filled
// buffer and the checked little-endian record cursor.
//
// Every failure of the bundle library is one IoError. Format violations are
// of kind invalid_data with a fixed lower-case English message; a refused
// reservation is of kind other ("memory allocation failed ..."), never a
// std::bad_alloc escaping to the caller; a read that meets the end of a file
// or buffer is unexpected_eof "failed to fill whole buffer"; file-system
// errors pass through with their Windows codes.
//
// Nothing is reserved from a number read out of game data before that
// number has been tested against the bytes that remain and against a
// ReadLimits value: `read_count` is the test for record lists, and the
// bundle readers test chunk counts and lengths the same way. The cursor
// never reads past its bytes: every read checks the 64-bit position for
// overflow first, then against the length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/io_error.hpp"
#include "core/base/result.hpp"

namespace ridod::poe_bundle {

template <class T>
using IoResult = Result<T, IoError>;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Sha256Bytes = std::array<std::uint8_t, 32>;

// The four bounds passed by value to every reading operation.
struct ReadLimits {
  std::uint64_t max_read_len = 0;     // decoded bytes of one range read; largest raw index
  std::uint64_t max_chunk_len = 0;    // chunk granularity, compressed and decoded chunk
  std::uint64_t max_chunk_count = 0;  // chunks in one bundle
  std::uint64_t max_records = 0;      // records of each list of the index

  friend bool operator==(const ReadLimits&, const ReadLimits&) = default;
};

// The limits of Path of Exile 1 and of Path of Exile 2.
inline constexpr ReadLimits poe1_read_limits{134'217'728, 16'777'216, 1'048'576, 4'194'304};
inline constexpr ReadLimits poe2_read_limits{268'435'456, 16'777'216, 1'048'576, 8'388'608};

inline constexpr std::string_view failed_to_fill_whole_buffer = "failed to fill whole buffer";

// Why a reservation was refused.
enum class AllocationFailure { capacity_overflow, allocator_error };

IoError invalid_data(std::string_view message);
IoError allocation_error(AllocationFailure failure);
IoError unexpected_eof();

// Exactly n zero bytes, or allocation_error. Zero bytes reserve nothing.
IoResult<Bytes> zeroed_buffer(std::uint64_t n);

// Reserves capacity for n elements, turning a refusal into allocation_error.
template <class Container>
IoResult<void> reserve_fallibly(Container& container, std::uint64_t n) {
  if (n > container.max_size()) return fail(allocation_error(AllocationFailure::capacity_overflow));
  try {
    container.reserve(static_cast<std::size_t>(n));
  } catch (const std::length_error&) {
    return fail(allocation_error(AllocationFailure::capacity_overflow));
  } catch (const std::bad_alloc&) {
    return fail(allocation_error(AllocationFailure::allocator_error));
  }
  return ok;
}

// Runs `body`, turning an allocation failure thrown anywhere inside it (a
// container growing, a text copied) into allocation_error, so no
// std::bad_alloc leaves the library.
template <class Body>
auto without_throwing_allocations(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::length_error&) {
    return fail(allocation_error(AllocationFailure::capacity_overflow));
  } catch (const std::bad_alloc&) {
    return fail(allocation_error(AllocationFailure::allocator_error));
  }
}

// Appends bytes to a buffer, turning a refusal into allocation_error.
IoResult<void> append_fallibly(Bytes& buffer, ByteView bytes);

class RecordCursor {
public:
  explicit RecordCursor(ByteView bytes) : bytes_(bytes) {}

  std::uint64_t position() const { return position_; }
  std::uint64_t length() const { return bytes_.size(); }
  std::uint64_t remaining() const { return bytes_.size() - position_; }

  IoResult<std::uint32_t> read_u32();
  IoResult<std::uint64_t> read_u64();
  // A view into the cursor's bytes; nothing is copied.
  IoResult<ByteView> read_bytes(std::uint64_t n);
  // A 32-bit record count no greater than `limit` and whose records, of
  // `record_size` bytes each, fit in what follows the count.
  IoResult<std::uint32_t> read_count(std::uint64_t record_size, std::uint64_t limit);

private:
  IoResult<void> check_advance(std::uint64_t n) const;

  ByteView bytes_;
  std::uint64_t position_ = 0;
};

// Well-formed UTF-8 (no overlong form, surrogate or value past U+10FFFF).
bool is_valid_utf8(ByteView bytes);

// Little-endian appenders for the writers.
void put_u32(Bytes& out, std::uint32_t value);
void put_u64(Bytes& out, std::uint64_t value);
std::uint32_t load_u32(const std::uint8_t* p);
std::uint64_t load_u64(const std::uint8_t* p);
void store_u32(std::uint8_t* p, std::uint32_t value);

}  // namespace ridod::poe_bundle
