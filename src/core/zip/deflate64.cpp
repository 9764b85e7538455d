// Compressor for Deflate64 entries. zlib only writes plain deflate, so the
// program has its own: greedy LZ77 over a 64 KiB window with hash chains,
// matches of up to 65538 bytes (length code 285 with 16 extra bits) and
// distances up to 65536 (distance codes 30 and 31). Each block is sent in
// whichever of stored, fixed or dynamic Huffman form is smallest; level 0
// only stores.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <queue>
#include <vector>

#include "core/zip/codecs.hpp"
#include "core/zip/deflate_tables.hpp"

namespace ridod::zip {
namespace {

using deflate_tables::window_bytes;
// Also the number of bytes hash_at reads, so a position with fewer than three bytes left can be
// neither looked up nor inserted.
constexpr std::size_t min_match = 3;
// The base 3 of code 285 plus the largest 16-bit extra value: 3 + 65535.
constexpr std::size_t max_match = 65538;
constexpr int hash_bits = 15;
constexpr std::uint32_t hash_size = 1u << hash_bits;
// A block ends after this many symbols or this many input bytes.
constexpr std::size_t block_symbols = 1u << 15;
constexpr std::size_t block_bytes = 1u << 20;
// Output is handed on in pieces of about this size.
constexpr std::size_t emit_chunk = 1u << 16;
// The length field of a stored block has 16 bits, so longer raw data is split by write_stored.
constexpr std::size_t stored_max = 65535;

using deflate_tables::code_order;
using deflate_tables::dist_base;
using deflate_tables::dist_extra;
using deflate_tables::length_base;

// Literals 0..255, the end-of-block code 256 and length codes 257..285.
constexpr std::size_t lit_len_codes = 286;
constexpr std::size_t dist_code_count = 32;

// Length 3..257 use codes 257..284; 258 and longer always use 285, whose
// 16 extra bits hold length - 3.
int length_code(std::uint32_t length) {
  // Returns an index from 0 to 28, to which callers add 257. Length 258 must leave here, since its
  // index 28 has base 258 in length_base but base 3 in Deflate64.
  if (length >= 258) return 28;
  // Finds the first base above the length and steps back one. Length 20 lies between bases 19 and
  // 23, so the index is 12 (code 269) and the extra value is 20 - 19 = 1.
  const auto it = std::upper_bound(length_base.begin(), length_base.begin() + 28, length);
  return static_cast<int>(it - length_base.begin()) - 1;
}

int distance_code(std::uint32_t distance) {
  // Works for distances from 1 to 65536. Distance 100 falls between bases 97 and 129 and gives
  // code 13 with extra value 3; 65536 gives code 31 with 16383, which just fills its 14 extra
  // bits.
  const auto it = std::upper_bound(dist_base.begin(), dist_base.end(), distance);
  return static_cast<int>(it - dist_base.begin()) - 1;
}

// Huffman code lengths no longer than `limit` for the given frequencies.
// Fewer than two used symbols get partners so that every code is complete.
void code_lengths(std::vector<std::uint32_t> freq, int limit, std::uint8_t* lengths) {
  const std::size_t n = freq.size();
  std::size_t used = static_cast<std::size_t>(std::count_if(freq.begin(), freq.end(), [](auto f) { return f > 0; }));
  // A block without matches has no used distance code, so codes 0 and 1 each get frequency 1 and
  // end up one bit long. Only this local copy of the frequencies changes, so the size estimate
  // does not count the partners.
  for (std::size_t s = 0; used < 2 && s < n; ++s) {
    if (freq[s] == 0) {
      freq[s] = 1;
      ++used;
    }
  }
  for (;;) {
    // Nodes 0..n-1 are symbols, later ones joined pairs.
    std::vector<std::int32_t> parent(2 * n, -1);
    using Node = std::pair<std::uint64_t, std::int32_t>;
    // Smallest weight first. Equal weights are ordered by node index, so the same frequencies give
    // the same lengths each time.
    std::priority_queue<Node, std::vector<Node>, std::greater<>> heap;
    for (std::size_t s = 0; s < n; ++s) {
      if (freq[s] > 0) heap.emplace(freq[s], static_cast<std::int32_t>(s));
    }
    std::int32_t next = static_cast<std::int32_t>(n);
    while (heap.size() > 1) {
      const Node a = heap.top();
      heap.pop();
      const Node b = heap.top();
      heap.pop();
      // At most n - 1 pairs are joined, so their indices stay below 2 * n. The last node left is
      // the root and keeps parent -1, which ends the depth walk below.
      parent[static_cast<std::size_t>(a.second)] = next;
      parent[static_cast<std::size_t>(b.second)] = next;
      heap.emplace(a.first + b.first, next++);
    }
    int deepest = 0;
    for (std::size_t s = 0; s < n; ++s) {
      int depth = 0;
      if (freq[s] > 0) {
        for (std::int32_t p = parent[s]; p >= 0; p = parent[static_cast<std::size_t>(p)]) ++depth;
      }
      lengths[s] = static_cast<std::uint8_t>(depth);
      deepest = std::max(deepest, depth);
    }
    if (deepest <= limit) return;
    // Too deep: flatten the frequencies and build again.
    for (auto& f : freq) {
      // Halving narrows the gaps that make a tree deep, and the floor of 1 keeps used symbols in
      // the code. At worst all frequencies reach 1, where the tree is balanced: 286 symbols then
      // need 9 bits and 19 need 5, within the limits of 15 and 7, so the loop ends.
      if (f > 0) f = std::max<std::uint32_t>(1, f >> 1);
    }
  }
}

// Canonical codes for the lengths, bit-reversed for the LSB-first stream.
void canonical_codes(const std::uint8_t* lengths, std::size_t n, std::uint16_t* codes) {
  std::array<std::uint16_t, 16> count{};
  for (std::size_t s = 0; s < n; ++s) ++count[lengths[s]];
  // Unused symbols have length 0 and must not count, or they would shift the first code of length
  // 1 and all codes after it.
  count[0] = 0;
  std::array<std::uint16_t, 16> next{};
  std::uint16_t code = 0;
  for (int len = 1; len < 16; ++len) {
    // The first code of each length follows the last one of the length before, with a bit added.
    // Lengths {2, 1, 3, 3} give first codes 0, 2 and 6, so the symbols get 10, 0, 110 and 111 in
    // binary, stored reversed as 01, 0, 011 and 111.
    code = static_cast<std::uint16_t>((code + count[len - 1]) << 1);
    next[len] = code;
  }
  for (std::size_t s = 0; s < n; ++s) {
    const int len = lengths[s];
    if (len == 0) {
      codes[s] = 0;
      continue;
    }
    std::uint16_t c = next[len]++;
    std::uint16_t reversed = 0;
    for (int i = 0; i < len; ++i) {
      reversed = static_cast<std::uint16_t>((reversed << 1) | (c & 1));
      c >>= 1;
    }
    codes[s] = reversed;
  }
}

// One LZ77 step of the open block. Real distances start at 1, so 0 is free to mark a literal.
struct Symbol {
  std::uint32_t value;     // a literal byte, or a match length
  std::uint32_t distance;  // 0 for a literal
};

// Run-length form of the joined literal/length and distance code lengths.
struct LengthRun {
  std::uint8_t symbol;  // 0..18
  // The repeat count less its minimum: count - 3 for symbols 16 and 17, count - 11 for 18, and 0
  // for a plain length.
  std::uint8_t extra;
};

// Runs may cross from the literal/length part into the distance part, because the caller passes
// both as one array.
std::vector<LengthRun> run_lengths(const std::uint8_t* lengths, std::size_t n) {
  std::vector<LengthRun> out;
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t len = lengths[i];
    std::size_t run = 1;
    while (i + run < n && lengths[i + run] == len) ++run;
    i += run;
    if (len == 0) {
      // Symbol 18 covers 11 to 138 zeros. A run of 140 becomes one 18 with extra 127, and the two
      // zeros left are too few for symbol 17 and go out singly.
      while (run >= 11) {
        const std::size_t take = std::min<std::size_t>(run, 138);
        out.push_back({18, static_cast<std::uint8_t>(take - 11)});
        run -= take;
      }
      if (run >= 3) {
        out.push_back({17, static_cast<std::uint8_t>(run - 3)});
        run = 0;
      }
      while (run-- > 0) out.push_back({0, 0});
      continue;
    }
    // Symbol 16 repeats the previous length, so the value itself has to be sent once first. Eight
    // fives become a 5, a 16 with extra 3 (six repeats) and one more plain 5.
    out.push_back({len, 0});
    --run;
    while (run >= 3) {
      const std::size_t take = std::min<std::size_t>(run, 6);
      out.push_back({16, static_cast<std::uint8_t>(take - 3)});
      run -= take;
    }
    while (run-- > 0) out.push_back({len, 0});
  }
  return out;
}

constexpr std::uint8_t run_extra_bits(std::uint8_t symbol) {
  return symbol == 16 ? 2 : symbol == 17 ? 3 : symbol == 18 ? 7 : 0;
}

// Input gathers in buf_, compress turns it into symbols_ and frequency counts, flush_block picks a
// form for the open block and writes it through put_bits into out_, and emit_pending passes out_
// on. Positions are counted from the start of the stream, so they stay valid when the front of
// buf_ is dropped. Calls to write come first, then finish once.
class Deflate64Encoder final : public Encoder {
public:
  Deflate64Encoder(int level, Emit emit) : emit_(std::move(emit)), head_(hash_size, -1), prev_(window_bytes, -1) {
    static constexpr std::array<int, 10> chain_limits = {0, 4, 8, 16, 32, 64, 128, 256, 1024, 4096};
    static constexpr std::array<std::size_t, 10> nice = {0, 16, 32, 64, 128, 258, 258, 1024, 4096, max_match};
    // The level is used as an index unchecked and must be 0 to 9. Level 0 gets a chain limit of 0,
    // which makes longest_match find nothing and flush_block always store.
    max_chain_ = chain_limits[static_cast<std::size_t>(level)];
    nice_ = nice[static_cast<std::size_t>(level)];
    symbols_.reserve(block_symbols);
  }

  ZipResult<void> write(std::span<const std::byte> bytes) override {
    // Taken in pieces so a large write does not sit in the buffer whole.
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (std::size_t at = 0; at < bytes.size(); at += block_bytes) {
      const std::size_t n = std::min(block_bytes, bytes.size() - at);
      buf_.insert(buf_.end(), p + at, p + at + n);
      RIDOD_TRY_VOID(compress(false));
    }
    return ok;
  }

  ZipResult<void> finish() override {
    // The order matters: the held-back lookahead must become symbols before the last block is
    // written. That block is written even when it has no symbols, because the stream needs one
    // marked as final.
    RIDOD_TRY_VOID(compress(true));
    RIDOD_TRY_VOID(flush_block(true));
    // Pad the last byte.
    if (bit_count_ > 0) put_bits(0, 8 - bit_count_);
    return emit_pending(true);
  }

private:
  // Buffer index of a stream position.
  std::size_t at(std::int64_t position) const { return static_cast<std::size_t>(position - buf_start_); }
  std::int64_t end_position() const { return buf_start_ + static_cast<std::int64_t>(buf_.size()); }

  std::uint32_t hash_at(std::int64_t position) const {
    const std::uint8_t* p = buf_.data() + at(position);
    const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                            (static_cast<std::uint32_t>(p[2]) << 16);
    // Keeps the top 15 bits of the product as the index into head_. Different byte triples may
    // share a slot, which costs time only, since match_length compares the real bytes.
    return (v * 2654435761u) >> (32 - hash_bits);
  }

  void insert(std::int64_t position) {
    const std::uint32_t h = hash_at(position);
    // Each slot links a position to the previous one with the same hash. The old head must be
    // saved before it is replaced, or the chain would be lost.
    prev_[static_cast<std::size_t>(position) & (window_bytes - 1)] = head_[h];
    head_[h] = position;
  }

  std::size_t match_length(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) const {
    std::size_t n = 0;
    while (n + 8 <= limit) {
      std::uint64_t x, y;
      std::memcpy(&x, a + n, 8);
      std::memcpy(&y, b + n, 8);
      if (x != y) {
        if constexpr (std::endian::native == std::endian::little) {
          // In little-endian order the lowest differing bit lies in the first differing byte. If
          // the first difference is at bit 19, 19 / 8 = 2 more bytes match.
          return n + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
        }
        break;
      }
      n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
  }

  // The longest earlier match at `position`, no longer than `limit`.
  std::pair<std::size_t, std::uint32_t> longest_match(std::int64_t position, std::size_t limit) const {
    std::size_t best = 0;
    std::uint32_t best_distance = 0;
    // The length check also guards hash_at, which reads three bytes.
    if (max_chain_ == 0 || limit < min_match) return {0, 0};
    const std::uint8_t* here = buf_.data() + at(position);
    std::int64_t candidate = head_[hash_at(position)];
    int chain = max_chain_;
    while (candidate >= 0 && chain-- > 0) {
      const std::int64_t distance = position - candidate;
      // Chains run from newer to older positions, so once one is out of the window the rest are
      // too. The check also keeps at() from being asked for bytes already dropped from buf_.
      if (distance <= 0 || distance > static_cast<std::int64_t>(window_bytes)) break;
      const std::uint8_t* there = buf_.data() + at(candidate);
      // A longer match must agree at offset best, so this one byte rules out most candidates
      // cheaply. The offset is in range because a match of full limit has already ended the loop.
      if (there[best] == here[best]) {
        const std::size_t len = match_length(here, there, limit);
        if (len > best) {
          best = len;
          best_distance = static_cast<std::uint32_t>(distance);
          if (len >= nice_ || len == limit) break;
        }
      }
      const std::int64_t next = prev_[static_cast<std::size_t>(candidate) & (window_bytes - 1)];
      if (next >= candidate) break;  // the slot was reused by a newer position
      candidate = next;
    }
    // Hash collisions can leave a best of 1 or 2 bytes, which no length code can express.
    if (best < min_match) return {0, 0};
    return {best, best_distance};
  }

  ZipResult<void> compress(bool finishing) {
    const std::int64_t end = end_position();
    while (pos_ < end) {
      const auto left = static_cast<std::size_t>(end - pos_);
      // Without this a match could be cut short at the end of a write. Up to 65537 bytes therefore
      // wait for the next write or for finish.
      if (!finishing && left < max_match) break;  // wait for lookahead
      const std::size_t limit = std::min(left, max_match);
      if (limit >= min_match) {
        const auto [len, distance] = longest_match(pos_, limit);
        if (len > 0) {
          add_match(len, distance);
          // Hash every covered position that still has three bytes.
          const std::int64_t stop = std::min<std::int64_t>(pos_ + static_cast<std::int64_t>(len), end - 2);
          for (std::int64_t p = pos_; p < stop; ++p) insert(p);
          pos_ += static_cast<std::int64_t>(len);
        } else {
          add_literal(buf_[at(pos_)]);
          insert(pos_);
          ++pos_;
        }
      } else {
        add_literal(buf_[at(pos_)]);
        ++pos_;
      }
      // Checked after a whole symbol, so a block can pass block_bytes by almost one match, but it
      // holds at most block_symbols symbols.
      if (symbols_.size() >= block_symbols || static_cast<std::size_t>(pos_ - block_start_) >= block_bytes) {
        RIDOD_TRY_VOID(flush_block(false));
      }
    }
    // Drop what neither the window nor the open block still needs.
    const std::int64_t keep = std::min(block_start_, pos_ - static_cast<std::int64_t>(window_bytes));
    // The open block's bytes stay because it may yet be stored raw. Erasing moves the rest of the
    // buffer, so it waits until at least 1 MiB can go; early in the stream keep is negative and
    // nothing happens.
    if (keep - buf_start_ >= static_cast<std::int64_t>(block_bytes)) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(keep - buf_start_));
      buf_start_ = keep;
    }
    return emit_pending(false);
  }

  void add_literal(std::uint8_t byte) {
    symbols_.push_back({byte, 0});
    ++lit_freq_[byte];
  }

  void add_match(std::size_t length, std::uint32_t distance) {
    symbols_.push_back({static_cast<std::uint32_t>(length), distance});
    // Counted as symbols are added, so flush_block can price each form without going through
    // symbols_ again.
    ++lit_freq_[257 + static_cast<std::size_t>(length_code(static_cast<std::uint32_t>(length)))];
    ++dist_freq_[static_cast<std::size_t>(distance_code(distance))];
  }

  // Bits the symbols take beyond their Huffman codes.
  std::uint64_t extra_bits() const {
    std::uint64_t bits = 0;
    for (std::size_t c = 0; c < 29; ++c) bits += std::uint64_t{lit_freq_[257 + c]} * deflate_tables::deflate64_length_extra(c);
    for (std::size_t c = 0; c < dist_code_count; ++c) bits += std::uint64_t{dist_freq_[c]} * dist_extra[c];
    return bits;
  }

  ZipResult<void> flush_block(bool last) {
    if (!last && symbols_.empty()) return ok;
    // Set before the lengths are built so that the end code gets a length and is part of the size
    // estimates.
    lit_freq_[256] = 1;  // the end-of-block code

    std::array<std::uint8_t, 288> fixed_lit{};
    // All 288 lengths are needed although 286 and 287 are never sent: they count among the 8-bit
    // codes, and the first 9-bit code follows from that count, (48 + 152) << 1 = 400. With 286
    // entries it would be 396.
    for (std::size_t s = 0; s < 288; ++s) fixed_lit[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    std::array<std::uint8_t, dist_code_count> fixed_dist{};
    fixed_dist.fill(5);

    std::array<std::uint8_t, lit_len_codes> lit_len{};
    std::array<std::uint8_t, dist_code_count> dist_len{};
    code_lengths(std::vector<std::uint32_t>(lit_freq_.begin(), lit_freq_.end()), 15, lit_len.data());
    code_lengths(std::vector<std::uint32_t>(dist_freq_.begin(), dist_freq_.end()), 15, dist_len.data());

    std::size_t nlit = lit_len_codes;
    while (nlit > 257 && lit_len[nlit - 1] == 0) --nlit;
    std::size_t ndist = dist_code_count;
    while (ndist > 1 && dist_len[ndist - 1] == 0) --ndist;
    std::array<std::uint8_t, lit_len_codes + dist_code_count> joined{};
    std::copy_n(lit_len.begin(), nlit, joined.begin());
    std::copy_n(dist_len.begin(), ndist, joined.begin() + static_cast<std::ptrdiff_t>(nlit));
    // Trailing zero lengths are cut first, down to the format's minimum of 257 and 1, so they cost
    // no runs.
    const auto runs = run_lengths(joined.data(), nlit + ndist);
    std::vector<std::uint32_t> run_freq(19, 0);
    for (const auto& r : runs) ++run_freq[r.symbol];
    std::array<std::uint8_t, 19> run_len{};
    code_lengths(run_freq, 7, run_len.data());
    std::size_t ncode = 19;
    while (ncode > 4 && run_len[code_order[ncode - 1]] == 0) --ncode;

    const std::uint64_t extra = extra_bits();
    // 3 bits are the block header, 14 the three count fields, and each code-length length sent
    // takes 3. The extra bits are the same in both forms.
    std::uint64_t fixed_bits = 3 + extra, dynamic_bits = 3 + 14 + 3 * ncode + extra;
    for (std::size_t s = 0; s < lit_len_codes; ++s) {
      fixed_bits += std::uint64_t{lit_freq_[s]} * fixed_lit[s];
      dynamic_bits += std::uint64_t{lit_freq_[s]} * lit_len[s];
    }
    for (std::size_t c = 0; c < dist_code_count; ++c) {
      fixed_bits += std::uint64_t{dist_freq_[c]} * fixed_dist[c];
      dynamic_bits += std::uint64_t{dist_freq_[c]} * dist_len[c];
    }
    for (const auto& r : runs) dynamic_bits += run_len[r.symbol] + run_extra_bits(r.symbol);
    const auto raw = static_cast<std::size_t>(pos_ - block_start_);
    const std::size_t stored_blocks = std::max<std::size_t>(1, (raw + stored_max - 1) / stored_max);
    // Counts the full 7 bits of possible padding per piece, so it is an upper bound. For 100 bytes
    // it gives 42 + 800 = 842 bits.
    const std::uint64_t stored_bits = stored_blocks * (3 + 7 + 32) + 8 * std::uint64_t{raw};

    // Ties go to the Huffman forms, and between those to fixed.
    if (max_chain_ == 0 || (stored_bits < fixed_bits && stored_bits < dynamic_bits)) {
      write_stored(last, raw);
    } else if (fixed_bits <= dynamic_bits) {
      put_bits(last ? 1 : 0, 1);
      put_bits(1, 2);
      write_symbols(fixed_lit.data(), fixed_lit.size(), fixed_dist.data());
    } else {
      put_bits(last ? 1 : 0, 1);
      put_bits(2, 2);
      put_bits(static_cast<std::uint32_t>(nlit - 257), 5);
      put_bits(static_cast<std::uint32_t>(ndist - 1), 5);
      put_bits(static_cast<std::uint32_t>(ncode - 4), 4);
      for (std::size_t i = 0; i < ncode; ++i) put_bits(run_len[code_order[i]], 3);
      std::array<std::uint16_t, 19> run_codes{};
      canonical_codes(run_len.data(), 19, run_codes.data());
      for (const auto& r : runs) {
        put_bits(run_codes[r.symbol], run_len[r.symbol]);
        put_bits(r.extra, run_extra_bits(r.symbol));
      }
      write_symbols(lit_len.data(), lit_len.size(), dist_len.data());
    }

    // Reset only after writing, since write_stored reads from block_start_ and write_symbols from
    // symbols_. The hash chains stay, so later matches can reach back into earlier blocks.
    symbols_.clear();
    lit_freq_.fill(0);
    dist_freq_.fill(0);
    block_start_ = pos_;
    return emit_pending(false);
  }

  void write_stored(bool last, std::size_t raw) {
    std::size_t offset = 0;
    // Runs at least once, so an empty last block still gets its header. 70000 bytes become pieces
    // of 65535 and 4465, with the final flag on the second only.
    do {
      const std::size_t n = std::min(raw - offset, stored_max);
      const bool final_piece = last && offset + n == raw;
      put_bits(final_piece ? 1 : 0, 1);
      put_bits(0, 2);
      // The length fields start on a byte boundary. Nothing is left in the bit buffer after them,
      // so the raw bytes can go straight to out_.
      if (bit_count_ > 0) put_bits(0, 8 - bit_count_);
      put_bits(static_cast<std::uint32_t>(n), 16);
      put_bits(static_cast<std::uint32_t>(~n & 0xFFFF), 16);
      const std::uint8_t* p = buf_.data() + at(block_start_) + offset;
      for (std::size_t i = 0; i < n; ++i) out_.push_back(static_cast<std::byte>(p[i]));
      offset += n;
    } while (offset < raw);
  }

  void write_symbols(const std::uint8_t* lit_len, std::size_t lit_count, const std::uint8_t* dist_len) {
    std::array<std::uint16_t, 288> lit_codes{};
    std::array<std::uint16_t, dist_code_count> dist_codes{};
    canonical_codes(lit_len, lit_count, lit_codes.data());
    canonical_codes(dist_len, dist_code_count, dist_codes.data());
    for (const Symbol& s : symbols_) {
      if (s.distance == 0) {
        put_bits(lit_codes[s.value], lit_len[s.value]);
        continue;
      }
      const auto lc = static_cast<std::size_t>(length_code(s.value));
      put_bits(lit_codes[257 + lc], lit_len[257 + lc]);
      // For index 28 the base must be the Deflate64 one, so a match of 300 sends 297 in 16 bits.
      put_bits(s.value - deflate_tables::deflate64_length_base(lc), deflate_tables::deflate64_length_extra(lc));
      const auto dc = static_cast<std::size_t>(distance_code(s.distance));
      put_bits(dist_codes[dc], dist_len[dc]);
      put_bits(s.distance - dist_base[dc], dist_extra[dc]);
    }
    put_bits(lit_codes[256], lit_len[256]);
  }

  void put_bits(std::uint32_t value, int count) {
    if (count == 0) return;
    // Fills from the lowest bit up: a 1 in one bit, then a 2 in two bits, gives 101 in binary. At
    // most 7 bits remain between calls and no call adds more than 16, so the buffer cannot
    // overflow.
    bit_buffer_ |= static_cast<std::uint64_t>(value & ((1u << count) - 1)) << bit_count_;
    bit_count_ += count;
    while (bit_count_ >= 8) {
      out_.push_back(static_cast<std::byte>(bit_buffer_ & 0xFF));
      bit_buffer_ >>= 8;
      bit_count_ -= 8;
    }
  }

  ZipResult<void> emit_pending(bool all) {
    if (out_.empty() || (!all && out_.size() < emit_chunk)) return ok;
    RIDOD_TRY_VOID(emit_(out_));
    // Cleared only after emit_ succeeds. The storage is reused, so a view of it is good only
    // during that call.
    out_.clear();
    return ok;
  }

  Emit emit_;
  int max_chain_ = 0;
  std::size_t nice_ = 0;
  // Input from stream position buf_start_ on: the window, then the open
  // block, then bytes not yet looked at.
  std::vector<std::uint8_t> buf_;
  std::int64_t buf_start_ = 0;
  std::int64_t pos_ = 0;
  std::int64_t block_start_ = 0;
  // Newest position for each hash, -1 when there is none.
  std::vector<std::int64_t> head_;
  // One slot per window position, indexed by the low 16 bits of the position.
  std::vector<std::int64_t> prev_;
  std::vector<Symbol> symbols_;
  std::array<std::uint32_t, lit_len_codes> lit_freq_{};
  std::array<std::uint32_t, dist_code_count> dist_freq_{};
  std::vector<std::byte> out_;
  std::uint64_t bit_buffer_ = 0;
  int bit_count_ = 0;
};

}  // namespace

std::unique_ptr<Encoder> make_deflate64_encoder(int level, Encoder::Emit emit) {
  return std::make_unique<Deflate64Encoder>(level, std::move(emit));
}

}  // namespace ridod::zip
