/*
 * Provides the error values, checked buffer growth, bounded record cursor and little-endian
 * helpers that the bundle code builds on. Cursor reads go through check_advance before touching a
 * byte, and the position moves only after that check passes. The load and store helpers work on
 * bare pointers and check nothing, so their callers must have proved the range first.
 */
#include "games/poe_bundle/records.hpp"

#include <new>
#include <stdexcept>

namespace ridod::poe_bundle {

IoError invalid_data(std::string_view message) {
  return IoError::custom(IoErrorKind::invalid_data, std::string(message));
}

IoError allocation_error(AllocationFailure failure) {
  return IoError::custom(IoErrorKind::other,
                         failure == AllocationFailure::capacity_overflow
                             ? "memory allocation failed because the computed capacity exceeded the collection's maximum"
                             : "memory allocation failed because the memory allocator returned an error");
}

IoError unexpected_eof() {
  return IoError::custom(IoErrorKind::unexpected_eof, std::string(failed_to_fill_whole_buffer));
}

IoResult<Bytes> zeroed_buffer(std::uint64_t n) {
  Bytes buffer;
  // An empty vector is returned before any allocation is tried, so a zero length cannot fail.
  if (n == 0) return buffer;
  if (n > buffer.max_size()) return fail(allocation_error(AllocationFailure::capacity_overflow));
  try {
    buffer.resize(static_cast<std::size_t>(n));
  } catch (const std::length_error&) {
    return fail(allocation_error(AllocationFailure::capacity_overflow));
  } catch (const std::bad_alloc&) {
    return fail(allocation_error(AllocationFailure::allocator_error));
  }
  return buffer;
}

IoResult<void> append_fallibly(Bytes& buffer, ByteView bytes) {
  // Compares against the room left instead of adding the two sizes, which could wrap.
  if (bytes.size() > buffer.max_size() - buffer.size())
    return fail(allocation_error(AllocationFailure::capacity_overflow));
  try {
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  } catch (const std::length_error&) {
    return fail(allocation_error(AllocationFailure::capacity_overflow));
  } catch (const std::bad_alloc&) {
    return fail(allocation_error(AllocationFailure::allocator_error));
  }
  return ok;
}

IoResult<void> RecordCursor::check_advance(std::uint64_t n) const {
  // Tested first, since a wrapped sum could look small enough to pass the length test.
  if (n > UINT64_MAX - position_) return fail(invalid_data("offset overflow"));
  if (position_ + n > bytes_.size()) return fail(invalid_data("truncated record"));
  return ok;
}

IoResult<std::uint32_t> RecordCursor::read_u32() {
  RIDOD_TRY_VOID(check_advance(4));
  std::uint32_t value = load_u32(bytes_.data() + position_);
  position_ += 4;
  return value;
}

IoResult<std::uint64_t> RecordCursor::read_u64() {
  RIDOD_TRY_VOID(check_advance(8));
  std::uint64_t value = load_u64(bytes_.data() + position_);
  position_ += 8;
  return value;
}

IoResult<ByteView> RecordCursor::read_bytes(std::uint64_t n) {
  RIDOD_TRY_VOID(check_advance(n));
  // The view shares the cursor's underlying bytes, so it is valid only as long as they are.
  ByteView view = bytes_.subspan(static_cast<std::size_t>(position_), static_cast<std::size_t>(n));
  position_ += n;
  return view;
}

IoResult<std::uint32_t> RecordCursor::read_count(std::uint64_t record_size, std::uint64_t limit) {
  std::uint32_t count = RIDOD_TRY(read_u32());
  // remaining() is taken after the count itself was read. With 50 bytes left and 20-byte records,
  // 50 / 20 = 2, so a count of 3 is refused. record_size must not be zero.
  if (count > limit || remaining() / record_size < count)
    return fail(invalid_data("record count exceeds remaining input or limit"));
  return count;
}

bool is_valid_utf8(ByteView bytes) {
  std::size_t i = 0;
  std::size_t n = bytes.size();
  while (i < n) {
    std::uint8_t c = bytes[i];
    if (c < 0x80) { ++i; continue; }
    std::size_t len;
    std::uint32_t min;
    std::uint32_t cp;
    // min is the smallest code point that needs this length; a smaller result is an overlong form.
    // The bytes C0 AF decode to 0x2F, below 0x80, and are refused.
    if ((c & 0xE0) == 0xC0) { len = 2; min = 0x80; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; min = 0x800; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; min = 0x10000; cp = c & 0x07; }
    else return false;
    // Keeps the continuation loop inside the buffer when the text ends in the middle of a
    // sequence.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (bytes[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}


void put_u32(Bytes& out, std::uint32_t value) {
  // Shifting fixes the byte order whatever the host uses: 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_u64(Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Needs 4 readable bytes at p, with no alignment demand because it reads byte by byte.
std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t load_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_u32(p)) | static_cast<std::uint64_t>(load_u32(p + 4)) << 32;
}

// Overwrites 4 existing bytes in place, for fields whose value is known only after later data is
// written.
void store_u32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace ridod::poe_bundle
