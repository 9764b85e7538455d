// Inflater for Deflate64 ("enhanced deflate"): deflate with a 64 KiB
// window, distance codes 30 and 31, and length code 285 carrying 16 extra
// bits. zlib does not read it, so the program has its own. The same code
// reads plain deflate when asked to, which the tests use to cross-check it.
#include <array>
#include <cstring>
#include <vector>

#include "core/zip/codecs.hpp"
#include "core/zip/deflate_tables.hpp"

namespace ridod::zip {
namespace {

// Longest code deflate allows. It sizes Huffman::count, so no length given to build may exceed it;
// dynamic_tables stores only symbols below 16 as lengths.
constexpr int max_bits = 15;
using deflate_tables::window_bytes;
constexpr std::size_t input_buffer = 1u << 16;

using deflate_tables::code_order;
using deflate_tables::dist_base;
using deflate_tables::dist_extra;
using deflate_tables::length_base;
using deflate_tables::length_extra;

ZipError corrupt(const char* what) {
  return ZipError(ZipErrorKind::corrupt_data, std::string("invalid deflate data: ") + what);
}

// A canonical Huffman code: the number of codes of each length and the
// symbols ordered by code.
struct Huffman {
  std::array<std::uint16_t, max_bits + 1> count{};
  std::vector<std::uint16_t> symbol;
};

// Builds the code from lengths. Returns false for an over-subscribed set,
// and for an incomplete one unless it is a single code of length one.
bool build(Huffman& h, const std::uint8_t* lengths, std::size_t n) {
  h.count.fill(0);
  h.symbol.assign(n, 0);
  for (std::size_t s = 0; s < n; ++s) ++h.count[lengths[s]];
  if (h.count[0] == n) return true;  // no codes: only an error if one is used
  // left is the number of codes still free at the current length; it doubles with each added bit.
  // Lengths 1, 2, 2 leave 1 and then 0, a full set, while three codes of length 1 give -1 and are
  // refused.
  int left = 1;
  for (int len = 1; len <= max_bits; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return false;
  }
  // offs[len] is the place in symbol where the codes of that length begin. Walking the symbols in
  // ascending order keeps them sorted within one length, as a canonical code needs. Lengths 2, 1,
  // 2 give the symbols 1, 0, 2.
  std::array<std::uint16_t, max_bits + 1> offs{};
  for (int len = 1; len < max_bits; ++len) offs[len + 1] = static_cast<std::uint16_t>(offs[len] + h.count[len]);
  for (std::size_t s = 0; s < n; ++s) {
    if (lengths[s] != 0) h.symbol[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
  }
  if (left > 0 && !(n - h.count[0] == 1 && h.count[1] == 1)) return false;
  return true;
}

// Decodes as a state machine: header picks the block type, stored and huffman emit bytes, and done
// ends the stream. All progress lives in members, so read can stop when the output is full and go
// on in the next call, even in the middle of a match.
class Inflater final : public Decoder {
public:
  Inflater(ByteInput& input, bool deflate64)
      : input_(input), deflate64_(deflate64), window_(window_bytes), inbuf_(input_buffer) {}

  // Fills out completely unless the stream ends, so a count below out.size() means the last block
  // is over. A failure answers no count, although some bytes may already have been put in out.
  ZipResult<std::size_t> read(std::span<std::byte> out) override {
    std::size_t produced = 0;
    while (produced < out.size()) {
      if (copy_len_ > 0) {
        const std::size_t n = std::min<std::size_t>(copy_len_, out.size() - produced);
        // Goes one byte at a time, since a match may overlap its own output: distance 1 with
        // length 5 repeats the last byte five times. put advances total_, which moves the source
        // along too. At a distance of the whole window, put overwrites the very slot just read, so
        // the read must come first.
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint8_t b = window_[(total_ - copy_dist_) & (window_bytes - 1)];
          put(out, produced, b);
        }
        copy_len_ -= static_cast<std::uint32_t>(n);
        continue;
      }
      switch (state_) {
        case State::done:
          return produced;
        case State::header: {
          if (last_) {
            state_ = State::done;
            break;
          }
          RIDOD_TRY_VOID(block_header());
          break;
        }
        case State::stored: {
          if (stored_left_ == 0) {
            state_ = State::header;
            break;
          }
          auto b = bits(8);
          if (!b) return fail(std::move(b).error());
          put(out, produced, static_cast<std::uint8_t>(*b));
          --stored_left_;
          break;
        }
        case State::huffman:
          RIDOD_TRY_VOID(symbol(out, produced));
          break;
      }
    }
    return produced;
  }

private:
  enum class State { header, stored, huffman, done };

  // total_ counts the whole output and is never reduced to the window size; the mask finds the
  // slot, which needs window_bytes to be a power of two.
  void put(std::span<std::byte> out, std::size_t& produced, std::uint8_t b) {
    window_[total_ & (window_bytes - 1)] = b;
    ++total_;
    out[produced++] = static_cast<std::byte>(b);
  }

  // Takes need bits, lowest first, and pulls in bytes only while too few are held. Callers ask for
  // at most 16, so bitbuf_ has ample room. A need of 0 reads nothing and answers 0, which codes
  // without extra bits rely on.
  ZipResult<std::uint32_t> bits(int need) {
    while (bitcnt_ < need) {
      if (inpos_ == inlen_) {
        auto n = input_.read(inbuf_);
        if (!n) return fail(std::move(n).error());
        if (*n == 0) return fail(corrupt("compressed data ends early"));
        inpos_ = 0;
        inlen_ = *n;
      }
      bitbuf_ |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(inbuf_[inpos_++])) << bitcnt_;
      bitcnt_ += 8;
    }
    const auto value = static_cast<std::uint32_t>(bitbuf_ & ((std::uint64_t{1} << need) - 1));
    bitbuf_ >>= need;
    bitcnt_ -= need;
    return value;
  }

  // Huffman codes come highest bit first, so they are read bit by bit. first is the lowest code of
  // the current length and index the position of its symbol. With lengths 2, 1, 2 the bits 1, 0
  // pass length one and match code 2 at length two, which is symbol[1], or 0.
  ZipResult<int> decode(const Huffman& h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= max_bits; ++len) {
      auto bit = bits(1);
      if (!bit) return fail(std::move(bit).error());
      code |= static_cast<int>(*bit);
      const int count = h.count[len];
      if (code - count < first) return static_cast<int>(h.symbol[index + (code - first)]);
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    return fail(corrupt("code not in the Huffman table"));
  }

  ZipResult<void> block_header() {
    auto head = bits(3);
    if (!head) return fail(std::move(head).error());
    last_ = (*head & 1) != 0;
    switch (*head >> 1) {
      case 0: {
        // A stored block goes on at a byte boundary. Only the rest of the current byte is dropped;
        // whole bytes already in bitbuf_ belong to the block. The shift must come before bitcnt_
        // changes.
        bitbuf_ >>= (bitcnt_ & 7);
        bitcnt_ -= (bitcnt_ & 7);
        auto len = bits(16);
        if (!len) return fail(std::move(len).error());
        auto nlen = bits(16);
        if (!nlen) return fail(std::move(nlen).error());
        // The second field is the complement of the first: length 5 comes with 0xFFFA.
        if (*len != (~*nlen & 0xFFFF)) return fail(corrupt("stored block length check failed"));
        stored_left_ = *len;
        state_ = State::stored;
        return ok;
      }
      case 1:
        fixed_tables();
        state_ = State::huffman;
        return ok;
      case 2:
        RIDOD_TRY_VOID(dynamic_tables());
        state_ = State::huffman;
        return ok;
      default:
        return fail(corrupt("invalid block type"));
    }
  }

  void fixed_tables() {
    std::array<std::uint8_t, 288> lengths{};
    std::size_t s = 0;
    for (; s < 144; ++s) lengths[s] = 8;
    for (; s < 256; ++s) lengths[s] = 9;
    for (; s < 280; ++s) lengths[s] = 7;
    for (; s < 288; ++s) lengths[s] = 8;
    build(lencode_, lengths.data(), 288);
    // All 32 five-bit codes: 30 and 31 are distances in Deflate64 only,
    // and plain deflate refuses them when they are used.
    std::array<std::uint8_t, 32> dl{};
    dl.fill(5);
    build(distcode_, dl.data(), 32);
  }

  ZipResult<void> dynamic_tables() {
    auto hlit = bits(5), hdist = bits(5), hclen = bits(4);
    if (!hlit) return fail(std::move(hlit).error());
    if (!hdist) return fail(std::move(hdist).error());
    if (!hclen) return fail(std::move(hclen).error());
    const std::size_t nlen = *hlit + 257, ndist = *hdist + 1, ncode = *hclen + 4;
    // These limits also keep nlen + ndist at 318 or less, within the 320 lengths below.
    if (nlen > 286 || ndist > (deflate64_ ? 32u : 30u)) return fail(corrupt("bad code counts"));
    std::array<std::uint8_t, 19> cl{};
    for (std::size_t i = 0; i < ncode; ++i) {
      auto v = bits(3);
      if (!v) return fail(std::move(v).error());
      cl[code_order[i]] = static_cast<std::uint8_t>(*v);
    }
    Huffman lencodes;
    if (!build(lencodes, cl.data(), 19) || lencodes.count[0] == 19) return fail(corrupt("bad code lengths code"));
    std::array<std::uint8_t, 320> lengths{};
    std::size_t index = 0;
    // Literal and distance lengths form one run, so a repeat may cross from the first table into
    // the second.
    while (index < nlen + ndist) {
      auto sym = decode(lencodes);
      if (!sym) return fail(std::move(sym).error());
      if (*sym < 16) {
        lengths[index++] = static_cast<std::uint8_t>(*sym);
        continue;
      }
      std::uint8_t len = 0;
      std::uint32_t repeat;
      if (*sym == 16) {
        if (index == 0) return fail(corrupt("repeat with no first length"));
        len = lengths[index - 1];
        auto r = bits(2);
        if (!r) return fail(std::move(r).error());
        repeat = 3 + *r;
      } else if (*sym == 17) {
        auto r = bits(3);
        if (!r) return fail(std::move(r).error());
        repeat = 3 + *r;
      } else {
        auto r = bits(7);
        if (!r) return fail(std::move(r).error());
        repeat = 11 + *r;
      }
      if (index + repeat > nlen + ndist) return fail(corrupt("too many code lengths"));
      while (repeat-- > 0) lengths[index++] = len;
    }
    // nlen is at least 257, so this entry belongs to the literal code; without it the block could
    // never end.
    if (lengths[256] == 0) return fail(corrupt("no end-of-block code"));
    if (!build(lencode_, lengths.data(), nlen)) return fail(corrupt("bad literal/length code"));
    if (!build(distcode_, lengths.data() + nlen, ndist)) return fail(corrupt("bad distance code"));
    return ok;
  }

  ZipResult<void> symbol(std::span<std::byte> out, std::size_t& produced) {
    auto sym = decode(lencode_);
    if (!sym) return fail(std::move(sym).error());
    if (*sym < 256) {
      put(out, produced, static_cast<std::uint8_t>(*sym));
      return ok;
    }
    if (*sym == 256) {
      state_ = State::header;
      return ok;
    }
    const int li = *sym - 257;
    if (li >= 29) return fail(corrupt("invalid length code"));
    std::uint32_t length;
    // In Deflate64 the last length code covers 3 to 65538; plain deflate takes its value from the
    // tables.
    if (li == 28 && deflate64_) {
      auto extra = bits(16);
      if (!extra) return fail(std::move(extra).error());
      length = 3 + *extra;
    } else {
      auto extra = bits(length_extra[li]);
      if (!extra) return fail(std::move(extra).error());
      length = length_base[li] + *extra;
    }
    auto ds = decode(distcode_);
    if (!ds) return fail(std::move(ds).error());
    if (*ds >= (deflate64_ ? 32 : 30)) return fail(corrupt("invalid distance code"));
    auto dextra = bits(dist_extra[*ds]);
    if (!dextra) return fail(std::move(dextra).error());
    const std::uint32_t dist = dist_base[*ds] + *dextra;
    // The first test keeps a match from reaching before the start of the output, where the window
    // holds only its initial zeros.
    if (dist > total_ || dist > (deflate64_ ? window_bytes : window_bytes / 2)) return fail(corrupt("distance too far back"));
    copy_len_ = length;
    copy_dist_ = dist;
    return ok;
  }

  ByteInput& input_;
  bool deflate64_;
  std::vector<std::uint8_t> window_;
  std::uint64_t total_ = 0;
  std::vector<std::byte> inbuf_;
  std::size_t inpos_ = 0, inlen_ = 0;
  std::uint64_t bitbuf_ = 0;
  int bitcnt_ = 0;
  State state_ = State::header;
  bool last_ = false;
  std::uint32_t stored_left_ = 0;
  std::uint32_t copy_len_ = 0, copy_dist_ = 0;
  Huffman lencode_, distcode_;
};

}  // namespace

// The decoder keeps a reference to input, which must outlive it and stay at its address.
std::unique_ptr<Decoder> make_inflater(ByteInput& input, bool deflate64) {
  return std::make_unique<Inflater>(input, deflate64);
}

}  // namespace ridod::zip
