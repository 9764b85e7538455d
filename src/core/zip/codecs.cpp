/*
 * Compresses and unpacks ZIP entry data by putting zlib, libdeflate, bzip2, liblzma and Zstandard
 * behind the Decoder and Encoder interfaces; make_decoder and make_encoder choose the class from
 * the method number. Unpacking is pulled: a library-backed decoder refills an InputBuffer from the
 * ByteInput, runs the library and returns as soon as it has some output. Packing is pushed: output
 * goes to the emit callback in pieces, and the compressed stream is complete only after finish has
 * succeeded. The decoders here keep a reference to their ByteInput, so it has to outlive them.
 */
#include "core/zip/codecs.hpp"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <vector>

namespace ridod::zip {
namespace {

// 65536 bytes: the size of every InputBuffer and of the output buffer in the zlib, bzip2 and
// liblzma encoders.
constexpr std::size_t chunk = 1u << 16;
// The most memory an XZ entry may ask for while unpacking.
constexpr std::uint64_t xz_memory_limit = std::uint64_t{256} << 20;

// Builds one message form for bad data, for example "invalid bzip2 data: stream error -4".
ZipError corrupt(const std::string& method, const std::string& what) {
  return ZipError(ZipErrorKind::corrupt_data, "invalid " + method + " data: " + what);
}

// Shares the corrupt_data kind, so callers can tell an early end from other damage only by the
// text.
ZipError truncated(const std::string& method) { return corrupt(method, "compressed data ends early"); }

// Holds compressed bytes pulled from the entry for a library stream.
class InputBuffer {
public:
  explicit InputBuffer(ByteInput& input) : input_(input), buffer_(chunk) {}
  // Refills when empty; false at the end of the compressed bytes.
  ZipResult<bool> fill() {
    if (pos_ < len_) return true;
    if (eof_) return false;
    auto n = input_.read(buffer_);
    if (!n) return fail(std::move(n).error());
    pos_ = 0;
    len_ = *n;
    // The end is remembered, so the input is not read again after it has returned 0.
    if (*n == 0) eof_ = true;
    return *n != 0;
  }
  const std::byte* data() const { return buffer_.data() + pos_; }
  std::size_t available() const { return len_ - pos_; }
  // n must not exceed available(); otherwise pos_ passes len_ and the subtraction in available()
  // wraps.
  void consume(std::size_t n) { pos_ += n; }
  bool at_end() const { return eof_ && pos_ == len_; }

private:
  ByteInput& input_;
  std::vector<std::byte> buffer_;
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

class StoredDecoder final : public Decoder {
public:
  explicit StoredDecoder(ByteInput& input) : input_(input) {}
  // No decoding and no length check: the entry ends where the input returns 0.
  ZipResult<std::size_t> read(std::span<std::byte> out) override { return input_.read(out); }

private:
  ByteInput& input_;
};

class ZlibDecoder final : public Decoder {
public:
  explicit ZlibDecoder(ByteInput& input) : in_(input) {
    stream_ = {};
    // Negative window bits select raw deflate, which has no zlib header and no checksum trailer,
    // so a good result here says nothing about the entry's CRC. A constructor cannot return an
    // error, so a failed start is kept in ready_ and reported by the first read.
    ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
  }
  ~ZlibDecoder() override {
    // inflateEnd is called only for a stream that inflateInit2 has set up.
    if (ready_) inflateEnd(&stream_);
  }
  // May return fewer bytes than asked for, so callers repeat until 0. The loop goes on while
  // nothing has come out, because returning 0 would be taken for the end of the entry.
  ZipResult<std::size_t> read(std::span<std::byte> out) override {
    if (!ready_) return fail(ZipError(ZipErrorKind::corrupt_data, "cannot start the deflate decoder"));
    // An empty span also gives 0, which then does not mean that the stream has ended.
    if (done_ || out.empty()) return std::size_t{0};
    std::size_t produced = 0;
    while (produced == 0) {
      auto more = in_.fill();
      if (!more) return fail(std::move(more).error());
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in_.data()));
      stream_.avail_in = static_cast<uInt>(in_.available());
      stream_.next_out = reinterpret_cast<Bytef*>(out.data());
      // avail_out is a 32-bit count, so a larger span is filled in part. Without the cap, a span
      // of exactly 4 GiB would be cast to 0 and leave no room for output.
      stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      // avail_in now holds what zlib left unread: with 65536 bytes available and 1000 left, 64536
      // are consumed. The rest stays buffered for the next round.
      in_.consume(in_.available() - stream_.avail_in);
      produced = reinterpret_cast<std::byte*>(stream_.next_out) - out.data();
      // The last bytes can arrive together with the end, so produced is still returned and the
      // next read gives 0 through done_. Input after the final block is not looked at.
      if (rc == Z_STREAM_END) {
        done_ = true;
        break;
      }
      // Z_BUF_ERROR means only that zlib could make no progress. It becomes an error when the
      // input is used up as well; otherwise the loop refills and tries again.
      if (rc == Z_BUF_ERROR) {
        if (!*more) return fail(truncated("deflate"));
        continue;
      }
      if (rc != Z_OK) return fail(corrupt("deflate", stream_.msg ? stream_.msg : "stream error"));
      // With the input gone zlib may still hand out bytes it holds, so the stream counts as
      // truncated only when such a round yields nothing.
      if (!*more && produced == 0) return fail(truncated("deflate"));
    }
    return produced;
  }

private:
  InputBuffer in_;
  z_stream stream_;
  bool ready_ = false;
  bool done_ = false;
};

class Bzip2Decoder final : public Decoder {
public:
  explicit Bzip2Decoder(ByteInput& input) : in_(input) {
    stream_ = {};
    // The two zeros turn off the library's messages and its slower mode that uses less memory.
    ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
  }
  ~Bzip2Decoder() override {
    if (ready_) BZ2_bzDecompressEnd(&stream_);
  }
  // Follows the same loop as ZlibDecoder::read, with the same short reads and the same cap on the
  // output size. It stops at the end of the first bzip2 stream.
  ZipResult<std::size_t> read(std::span<std::byte> out) override {
    if (!ready_) return fail(ZipError(ZipErrorKind::corrupt_data, "cannot start the bzip2 decoder"));
    if (done_ || out.empty()) return std::size_t{0};
    std::size_t produced = 0;
    while (produced == 0) {
      auto more = in_.fill();
      if (!more) return fail(std::move(more).error());
      stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in_.data()));
      stream_.avail_in = static_cast<unsigned>(in_.available());
      stream_.next_out = reinterpret_cast<char*>(out.data());
      stream_.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), 1u << 30));
      const int rc = BZ2_bzDecompress(&stream_);
      in_.consume(in_.available() - stream_.avail_in);
      produced = reinterpret_cast<std::byte*>(stream_.next_out) - out.data();
      if (rc == BZ_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc != BZ_OK) return fail(corrupt("bzip2", "stream error " + std::to_string(rc)));
      // bzip2 answers BZ_OK even when it can make no progress, so this test is what detects a
      // stream that breaks off; without it the loop would never end.
      if (!*more && produced == 0) return fail(truncated("bzip2"));
    }
    return produced;
  }

private:
  InputBuffer in_;
  bz_stream stream_;
  bool ready_ = false;
  bool done_ = false;
};

// liblzma for both the raw LZMA of method 14 and the XZ container.
class LzmaDecoder final : public Decoder {
public:
  // Only stores its arguments. The caller has to start stream() with a liblzma decoder before the
  // first read, as make_lzma_decoder and the XZ case of make_decoder do.
  LzmaDecoder(ByteInput& input, std::string name, std::optional<std::uint64_t> exact_size)
      : in_(input), name_(std::move(name)), exact_size_(exact_size) {}
  // lzma_end accepts a stream that was initialised but never started, so no ready flag is needed
  // here.
  ~LzmaDecoder() override { lzma_end(&stream_); }
  lzma_stream& stream() { return stream_; }
  InputBuffer& input() { return in_; }

  // With exact_size_ set, output is also capped by what is still owed. For a size of 100 and a
  // 64-byte span, the reads give at most 64 bytes, then at most 36, then 0.
  ZipResult<std::size_t> read(std::span<std::byte> out) override {
    if (done_ || out.empty()) return std::size_t{0};
    std::size_t room = out.size();
    if (exact_size_) {
      // Without an end marker the stream ends at the declared size.
      if (total_ == *exact_size_) {
        done_ = true;
        return std::size_t{0};
      }
      // total_ never exceeds exact_size_, because each round is limited to this room, so the
      // subtraction cannot wrap.
      room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *exact_size_ - total_));
    }
    std::size_t produced = 0;
    while (produced == 0) {
      auto more = in_.fill();
      if (!more) return fail(std::move(more).error());
      stream_.next_in = reinterpret_cast<const uint8_t*>(in_.data());
      stream_.avail_in = in_.available();
      stream_.next_out = reinterpret_cast<uint8_t*>(out.data());
      stream_.avail_out = room;
      // LZMA_FINISH tells liblzma that no input will follow. It is used only once fill() has
      // returned false, and fill() keeps returning false from then on, so the action never goes
      // back to LZMA_RUN.
      const lzma_ret rc = lzma_code(&stream_, *more ? LZMA_RUN : LZMA_FINISH);
      in_.consume(in_.available() - stream_.avail_in);
      produced = reinterpret_cast<std::byte*>(stream_.next_out) - out.data();
      if (rc == LZMA_STREAM_END) {
        done_ = true;
        break;
      }
      // Reported as limit_exceeded rather than corrupt_data, since the data may be valid and only
      // need more than xz_memory_limit. It must be tested before the general rc check below.
      if (rc == LZMA_MEMLIMIT_ERROR) {
        return fail(ZipError(ZipErrorKind::limit_exceeded, name_ + " entry needs too much memory to unpack"));
      }
      if (rc == LZMA_BUF_ERROR) return fail(truncated(name_));
      if (rc != LZMA_OK) return fail(corrupt(name_, "stream error " + std::to_string(static_cast<int>(rc))));
      if (!*more && produced == 0) return fail(truncated(name_));
    }
    // Reached on both ways out of the loop, so bytes that come with the end of the stream are
    // counted too.
    total_ += produced;
    return produced;
  }

private:
  InputBuffer in_;
  std::string name_;
  std::optional<std::uint64_t> exact_size_;
  std::uint64_t total_ = 0;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool done_ = false;
};

class ZstdDecoder final : public Decoder {
public:
  // A failed allocation leaves stream_ null; read reports it, and ZSTD_freeDStream accepts null.
  explicit ZstdDecoder(ByteInput& input) : in_(input), stream_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
  // Accepts several Zstandard frames in a row: the end of a frame sets frame_done_, but done_ is
  // set only when the input has run out as well.
  ZipResult<std::size_t> read(std::span<std::byte> out) override {
    if (stream_ == nullptr) return fail(ZipError(ZipErrorKind::corrupt_data, "cannot start the Zstandard decoder"));
    if (done_ || out.empty()) return std::size_t{0};
    std::size_t produced = 0;
    while (produced == 0) {
      auto more = in_.fill();
      if (!more) return fail(std::move(more).error());
      if (!*more) {
        // The usual way out: the previous call finished a frame and no bytes follow it, so this
        // read returns 0.
        if (frame_done_) {
          done_ = true;
          return std::size_t{0};
        }
        // Flush what the decoder still holds before calling it truncated.
      }
      ZSTD_inBuffer src{in_.data(), in_.available(), 0};
      ZSTD_outBuffer dst{out.data(), out.size(), 0};
      const std::size_t rc = ZSTD_decompressStream(stream_, &dst, &src);
      in_.consume(src.pos);
      produced = dst.pos;
      if (ZSTD_isError(rc)) return fail(corrupt("Zstandard", ZSTD_getErrorName(rc)));
      // A return of 0 means that a frame is fully decoded and flushed. If more bytes follow, they
      // begin a new frame and clear the flag again, so a second frame that is cut short is still
      // reported as truncated.
      frame_done_ = rc == 0;
      if (!*more && produced == 0) {
        if (frame_done_) {
          done_ = true;
          return std::size_t{0};
        }
        return fail(truncated("Zstandard"));
      }
    }
    return produced;
  }

private:
  InputBuffer in_;
  ZSTD_DStream* stream_;
  bool frame_done_ = false;
  bool done_ = false;
};

// Reads the 9 leading bytes straight from the input. This has to come before the decoder's first
// read, because its InputBuffer reads ahead and would take the header for compressed data.
ZipResult<std::unique_ptr<Decoder>> make_lzma_decoder(const DecoderParams& params, ByteInput& input) {
  // Method 14: 2 version bytes, a 2-byte properties size, the properties,
  // then raw LZMA. Flag bit 1 says the stream ends with an end marker.
  std::array<std::byte, 4> head{};
  std::size_t got = 0;
  // The input may return fewer bytes than asked for, so the header is gathered in a loop.
  while (got < head.size()) {
    auto n = input.read(std::span(head).subspan(got));
    if (!n) return fail(std::move(n).error());
    if (*n == 0) return fail(truncated("LZMA"));
    got += *n;
  }
  // Little-endian: the bytes 5 and 0 give 5, the only size accepted. The two version bytes in
  // front are not checked.
  const auto props_size = static_cast<std::size_t>(head[2]) | (static_cast<std::size_t>(head[3]) << 8);
  if (props_size != 5) return fail(corrupt("LZMA", "unexpected properties size " + std::to_string(props_size)));
  std::array<std::uint8_t, 5> props{};
  got = 0;
  while (got < props.size()) {
    auto n = input.read(std::as_writable_bytes(std::span(props)).subspan(got));
    if (!n) return fail(std::move(n).error());
    if (*n == 0) return fail(truncated("LZMA"));
    got += *n;
  }
  lzma_filter filter{LZMA_FILTER_LZMA1, nullptr};
  // On success liblzma allocates filter.options, with malloc since no allocator is passed, and
  // this function then has to free it.
  if (lzma_properties_decode(&filter, nullptr, props.data(), props.size()) != LZMA_OK) {
    return fail(corrupt("LZMA", "invalid properties"));
  }
  auto* options = static_cast<lzma_options_lzma*>(filter.options);
  // Never reserve a dictionary larger than the entry can reference.
  const std::uint64_t useful = std::max<std::uint64_t>(params.uncompressed_size + 1, LZMA_DICT_SIZE_MIN);
  // For an entry of 1000 bytes that declares an 8 MiB dictionary, useful is the larger of 1001 and
  // the library's 4096-byte minimum, so 4096 is reserved. The cast loses nothing, because useful
  // is smaller than the 32-bit dict_size here.
  if (options->dict_size > useful) options->dict_size = static_cast<std::uint32_t>(useful);
  const bool end_marker = (params.flags & 0x0002) != 0;
  // With an end marker the stream says itself where it stops. Without one the declared size is
  // passed on, since raw LZMA data then has nothing to show its end.
  auto decoder = std::make_unique<LzmaDecoder>(input, "LZMA",
                                               end_marker ? std::nullopt : std::optional(params.uncompressed_size));
  // The LZMA_VLI_UNKNOWN entry ends the filter list; liblzma reads the array up to it.
  lzma_filter chain[2] = {filter, {LZMA_VLI_UNKNOWN, nullptr}};
  const lzma_ret rc = lzma_raw_decoder(&decoder->stream(), chain);
  // The options are needed only while the decoder starts. Freeing them before rc is tested covers
  // success and failure alike.
  std::free(filter.options);
  if (rc != LZMA_OK) return fail(corrupt("LZMA", "cannot start the decoder"));
  return std::unique_ptr<Decoder>(std::move(decoder));
}

// Encoders.

class ZlibEncoder final : public Encoder {
public:
  ZlibEncoder(int level, Emit emit) : emit_(std::move(emit)), out_(chunk) {
    stream_ = {};
    // Raw deflate again, the form that ZlibDecoder expects. The owner checks ready() before the
    // first write.
    ready_ = deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~ZlibEncoder() override {
    if (ready_) deflateEnd(&stream_);
  }
  bool ready() const { return ready_; }
  ZipResult<void> write(std::span<const std::byte> bytes) override { return run(bytes, Z_NO_FLUSH); }
  ZipResult<void> finish() override { return run({}, Z_FINISH); }

private:
  // Drives deflate through the one output buffer and emits whatever each round produced, so the
  // memory used does not grow with the input.
  ZipResult<void> run(std::span<const std::byte> bytes, int flush) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
    stream_.avail_in = static_cast<uInt>(bytes.size());
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(out_.data());
      stream_.avail_out = static_cast<uInt>(out_.size());
      const int rc = deflate(&stream_, flush);
      // Z_BUF_ERROR is let through on purpose: it only means there was nothing to do, as after an
      // empty write or when the previous round filled the buffer exactly.
      if (rc == Z_STREAM_ERROR) return fail(ZipError(ZipErrorKind::corrupt_data, "deflate compression failed"));
      const std::size_t have = out_.size() - stream_.avail_out;
      if (have > 0) RIDOD_TRY_VOID(emit_(std::span(out_).first(have)));
      // Finishing lasts until zlib reports the stream's end. For a write, used-up input is not
      // enough: a full output buffer, all 65536 bytes, can mean that more is waiting, so another
      // round is run.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) return ok;
    }
  }
  Emit emit_;
  std::vector<std::byte> out_;
  z_stream stream_;
  bool ready_ = false;
};

// Deflate of an entry that fits in `whole_entry_limit`: kept whole and
// packed in one call by libdeflate, about twice zlib's pace at the same
// level with as small an output. A larger entry hands what it kept to
// zlib's stream and goes on there, so memory stays bounded.
class WholeEntryDeflater final : public Encoder {
public:
  // The limit is inclusive: an entry of exactly 16 MiB is still packed whole, and one byte more
  // moves it to the stream.
  static constexpr std::size_t whole_entry_limit = std::size_t{16} << 20;

  WholeEntryDeflater(int level, Emit emit) : level_(level), emit_(std::move(emit)) {}
  ~WholeEntryDeflater() override {
    if (packer_) libdeflate_free_compressor(packer_);
  }

  // Up to the limit nothing is emitted before finish, so a failing emit shows only there. With 10
  // MiB kept, a write of 8 MiB passes the limit: the 10 MiB go to zlib first, then the new bytes,
  // which keeps their order.
  ZipResult<void> write(std::span<const std::byte> bytes) override {
    if (stream_) return stream_->write(bytes);
    if (kept_.size() + bytes.size() <= whole_entry_limit) {
      kept_.insert(kept_.end(), bytes.begin(), bytes.end());
      return ok;
    }
    RIDOD_TRY_VOID(start_stream());
    return stream_->write(bytes);
  }

  ZipResult<void> finish() override {
    if (stream_) return stream_->finish();
    packer_ = libdeflate_alloc_compressor(level_);
    if (!packer_) return fail(ZipError(ZipErrorKind::corrupt_data, "cannot start the deflate encoder"));
    // The buffer has the library's worst-case size for this input, so the packed data fits even
    // when it is larger than the original.
    std::vector<std::byte> packed(libdeflate_deflate_compress_bound(packer_, kept_.size()));
    const std::size_t size =
        libdeflate_deflate_compress(packer_, kept_.data(), kept_.size(), packed.data(), packed.size());
    // libdeflate returns 0 when the output does not fit. It does not stand for an empty entry,
    // which still packs to a few bytes.
    if (size == 0) return fail(ZipError(ZipErrorKind::corrupt_data, "deflate compression failed"));
    return emit_(std::span(packed).first(size));
  }

private:
  ZipResult<void> start_stream() {
    // emit_ is copied into the stream encoder, which from here on does all the emitting.
    auto stream = std::make_unique<ZlibEncoder>(level_, emit_);
    if (!stream->ready()) return fail(ZipError(ZipErrorKind::corrupt_data, "cannot start the deflate encoder"));
    stream_ = std::move(stream);
    RIDOD_TRY_VOID(stream_->write(kept_));
    // Swapping with an empty vector gives the memory back; clear() would keep up to 16 MiB
    // reserved while the rest of the entry is streamed.
    std::vector<std::byte>().swap(kept_);
    return ok;
  }

  int level_;
  Emit emit_;
  std::vector<std::byte> kept_;
  std::unique_ptr<ZlibEncoder> stream_;
  libdeflate_compressor* packer_ = nullptr;
};

class Bzip2Encoder final : public Encoder {
public:
  Bzip2Encoder(int level, Emit emit) : emit_(std::move(emit)), out_(chunk) {
    stream_ = {};
    // The level is the bzip2 block size in units of 100,000 bytes, which is why make_encoder
    // allows 1 to 9 and not 0.
    ready_ = BZ2_bzCompressInit(&stream_, level, 0, 0) == BZ_OK;
  }
  ~Bzip2Encoder() override {
    if (ready_) BZ2_bzCompressEnd(&stream_);
  }
  bool ready() const { return ready_; }
  // bzip2 calls a run without input a parameter error.
  ZipResult<void> write(std::span<const std::byte> bytes) override {
    if (bytes.empty()) return ok;
    return run(bytes, BZ_RUN);
  }
  ZipResult<void> finish() override { return run({}, BZ_FINISH); }

private:
  ZipResult<void> run(std::span<const std::byte> bytes, int action) {
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    stream_.avail_in = static_cast<unsigned>(bytes.size());
    for (;;) {
      stream_.next_out = reinterpret_cast<char*>(out_.data());
      stream_.avail_out = static_cast<unsigned>(out_.size());
      const int rc = BZ2_bzCompress(&stream_, action);
      // bzip2 has several positive success codes, such as BZ_RUN_OK and BZ_FINISH_OK; only
      // negative values are errors.
      if (rc < 0) return fail(ZipError(ZipErrorKind::corrupt_data, "bzip2 compression failed"));
      const std::size_t have = out_.size() - stream_.avail_out;
      if (have > 0) RIDOD_TRY_VOID(emit_(std::span(out_).first(have)));
      // A write may return while bzip2 still holds output, which later calls bring out. Only
      // finishing has to go on until BZ_STREAM_END.
      if (action == BZ_FINISH ? rc == BZ_STREAM_END : stream_.avail_in == 0) return ok;
    }
  }
  Emit emit_;
  std::vector<std::byte> out_;
  bz_stream stream_;
  bool ready_ = false;
};

class LzmaEncoder final : public Encoder {
public:
  // Leaves stream() unstarted; make_encoder starts it with either the XZ or the raw LZMA encoder
  // before handing the object out.
  explicit LzmaEncoder(Emit emit) : emit_(std::move(emit)), out_(chunk) {}
  ~LzmaEncoder() override { lzma_end(&stream_); }
  lzma_stream& stream() { return stream_; }
  // Bytes that lead the data (the LZMA header of method 14), emitted with
  // the first output so that nothing is written before the entry begins.
  void set_header(std::span<const std::byte> bytes) { header_.assign(bytes.begin(), bytes.end()); }
  ZipResult<void> write(std::span<const std::byte> bytes) override { return run(bytes, LZMA_RUN); }
  ZipResult<void> finish() override { return run({}, LZMA_FINISH); }

private:
  ZipResult<void> run(std::span<const std::byte> bytes, lzma_action action) {
    // Runs for write and finish alike, so an empty entry gets its header too. Clearing it keeps it
    // from being emitted twice; for XZ it is empty from the start.
    if (!header_.empty()) {
      RIDOD_TRY_VOID(emit_(header_));
      header_.clear();
    }
    stream_.next_in = reinterpret_cast<const uint8_t*>(bytes.data());
    stream_.avail_in = bytes.size();
    for (;;) {
      stream_.next_out = reinterpret_cast<uint8_t*>(out_.data());
      stream_.avail_out = out_.size();
      const lzma_ret rc = lzma_code(&stream_, action);
      if (rc != LZMA_OK && rc != LZMA_STREAM_END) {
        return fail(ZipError(ZipErrorKind::corrupt_data, "LZMA compression failed"));
      }
      const std::size_t have = out_.size() - stream_.avail_out;
      if (have > 0) RIDOD_TRY_VOID(emit_(std::span(out_).first(have)));
      // As in ZlibEncoder::run, a write ends only when the input is used up and the output buffer
      // was not filled.
      if (action == LZMA_FINISH ? rc == LZMA_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) return ok;
    }
  }
  Emit emit_;
  std::vector<std::byte> out_;
  std::vector<std::byte> header_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

class ZstdEncoder final : public Encoder {
public:
  // A failed allocation leaves ctx_ null, which ready() reports.
  ZstdEncoder(int level, Emit emit) : emit_(std::move(emit)), out_(ZSTD_CStreamOutSize()), ctx_(ZSTD_createCCtx()) {
    if (ctx_) ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, level);
  }
  ~ZstdEncoder() override { ZSTD_freeCCtx(ctx_); }
  bool ready() const { return ctx_ != nullptr; }
  ZipResult<void> write(std::span<const std::byte> bytes) override { return run(bytes, ZSTD_e_continue); }
  ZipResult<void> finish() override { return run({}, ZSTD_e_end); }

private:
  // src lives outside the loop because its pos records how much input has been taken from one
  // round to the next.
  ZipResult<void> run(std::span<const std::byte> bytes, ZSTD_EndDirective mode) {
    ZSTD_inBuffer src{bytes.data(), bytes.size(), 0};
    for (;;) {
      ZSTD_outBuffer dst{out_.data(), out_.size(), 0};
      const std::size_t rc = ZSTD_compressStream2(ctx_, &dst, &src, mode);
      if (ZSTD_isError(rc)) {
        return fail(ZipError(ZipErrorKind::corrupt_data, std::string("Zstandard compression failed: ") +
                                                             ZSTD_getErrorName(rc)));
      }
      if (dst.pos > 0) RIDOD_TRY_VOID(emit_(std::span(out_).first(dst.pos)));
      // In ZSTD_e_end mode rc is the amount still to be flushed, so 0 means the frame is complete.
      // A write stops once its input is taken; what the context still holds comes out later.
      if (mode == ZSTD_e_end ? rc == 0 : src.pos == src.size) return ok;
    }
  }
  Emit emit_;
  std::vector<std::byte> out_;
  ZSTD_CCtx* ctx_;
};

// Uses the usage kind, since the fault lies with the chosen level and not with any data.
ZipError bad_level(std::uint16_t method, int level) {
  return ZipError(ZipErrorKind::usage,
                  "compression level " + std::to_string(level) + " is not valid for " + method_name(method));
}

}  // namespace

std::string method_name(std::uint16_t method) {
  switch (static_cast<Method>(method)) {
    case Method::stored: return "Stored";
    case Method::deflate: return "Deflate";
    case Method::deflate64: return "Deflate64";
    case Method::bzip2: return "bzip2";
    case Method::lzma: return "LZMA";
    case Method::zstd: return "Zstandard";
    case Method::xz: return "XZ";
  }
  // Method has a fixed underlying type, so casting an unlisted number is well defined; 97 passes
  // the switch and gives "method 97".
  return "method " + std::to_string(method);
}

// Relies on the fallback text of method_name. A listed method whose name began with "method "
// would count as unknown, so both have to change together.
bool is_known_method(std::uint16_t method) { return method_name(method).rfind("method ", 0) != 0; }

// Only LZMA uses the flags and the uncompressed size; the other methods here find their own end.
ZipResult<std::unique_ptr<Decoder>> make_decoder(const DecoderParams& params, ByteInput& input) {
  switch (static_cast<Method>(params.method)) {
    case Method::stored: return std::unique_ptr<Decoder>(std::make_unique<StoredDecoder>(input));
    case Method::deflate: return std::unique_ptr<Decoder>(std::make_unique<ZlibDecoder>(input));
    case Method::deflate64: return make_inflater(input, true);
    case Method::bzip2: return std::unique_ptr<Decoder>(std::make_unique<Bzip2Decoder>(input));
    case Method::lzma: return make_lzma_decoder(params, input);
    case Method::xz: {
      // No exact size is passed, because the XZ container marks its own end. The stream has to be
      // started here with the memory limit, as the constructor does not do it.
      auto decoder = std::make_unique<LzmaDecoder>(input, "XZ", std::nullopt);
      if (lzma_stream_decoder(&decoder->stream(), xz_memory_limit, 0) != LZMA_OK) {
        return fail(ZipError(ZipErrorKind::corrupt_data, "cannot start the XZ decoder"));
      }
      return std::unique_ptr<Decoder>(std::move(decoder));
    }
    case Method::zstd: return std::unique_ptr<Decoder>(std::make_unique<ZstdDecoder>(input));
  }
  return fail(ZipError(ZipErrorKind::unsupported,
                       "unsupported compression method " + std::to_string(params.method)));
}

ZipResult<std::unique_ptr<Encoder>> make_encoder(std::uint16_t method, std::optional<int> level, Encoder::Emit emit) {
  switch (static_cast<Method>(method)) {
    case Method::stored: {
      class Copy final : public Encoder {
      public:
        // Passes bytes on unchanged. A level given for a stored entry is ignored.
        explicit Copy(Emit emit) : emit_(std::move(emit)) {}
        ZipResult<void> write(std::span<const std::byte> bytes) override { return emit_(bytes); }
        ZipResult<void> finish() override { return ok; }

      private:
        Emit emit_;
      };
      return std::unique_ptr<Encoder>(std::make_unique<Copy>(std::move(emit)));
    }
    case Method::deflate: {
      const int l = level.value_or(6);
      if (l < 0 || l > 9) return fail(bad_level(method, l));
      // Needs no ready() check: this class starts its library only in write or finish and reports
      // a failed start there.
      return std::unique_ptr<Encoder>(std::make_unique<WholeEntryDeflater>(l, std::move(emit)));
    }
    case Method::bzip2: {
      const int l = level.value_or(9);
      if (l < 1 || l > 9) return fail(bad_level(method, l));
      auto encoder = std::make_unique<Bzip2Encoder>(l, std::move(emit));
      if (!encoder->ready()) return fail(ZipError(ZipErrorKind::corrupt_data, "cannot start the bzip2 encoder"));
      return std::unique_ptr<Encoder>(std::move(encoder));
    }
    case Method::lzma:
    case Method::xz: {
      const int l = level.value_or(6);
      if (l < 0 || l > 9) return fail(bad_level(method, l));
      auto encoder = std::make_unique<LzmaEncoder>(std::move(emit));
      if (static_cast<Method>(method) == Method::xz) {
        // XZ carries its own header and a CRC64 check, so set_header is not called for it.
        if (lzma_easy_encoder(&encoder->stream(), static_cast<std::uint32_t>(l), LZMA_CHECK_CRC64) != LZMA_OK) {
          return fail(ZipError(ZipErrorKind::corrupt_data, "cannot start the XZ encoder"));
        }
        return std::unique_ptr<Encoder>(std::move(encoder));
      }
      lzma_options_lzma options;
      // This liblzma function returns true on failure.
      if (lzma_lzma_preset(&options, static_cast<std::uint32_t>(l))) return fail(bad_level(method, l));
      lzma_filter chain[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
      // Mirrors what make_lzma_decoder reads: two version bytes, the size 5 in little-endian
      // order, then five property bytes that lzma_properties_encode writes at positions 4 to 8.
      std::array<std::uint8_t, 9> header = {9, 20, 5, 0};
      if (lzma_properties_encode(chain, header.data() + 4) != LZMA_OK ||
          lzma_raw_encoder(&encoder->stream(), chain) != LZMA_OK) {
        return fail(ZipError(ZipErrorKind::corrupt_data, "cannot start the LZMA encoder"));
      }
      encoder->set_header(std::as_bytes(std::span(header)));
      return std::unique_ptr<Encoder>(std::move(encoder));
    }
    case Method::zstd: {
      const int l = level.value_or(3);
      // The upper bound is asked of the library, so it follows the Zstandard version in use. Zero
      // and negative levels are refused.
      if (l < 1 || l > ZSTD_maxCLevel()) return fail(bad_level(method, l));
      auto encoder = std::make_unique<ZstdEncoder>(l, std::move(emit));
      if (!encoder->ready()) return fail(ZipError(ZipErrorKind::corrupt_data, "cannot start the Zstandard encoder"));
      return std::unique_ptr<Encoder>(std::move(encoder));
    }
    case Method::deflate64: {
      const int l = level.value_or(6);
      if (l < 0 || l > 9) return fail(bad_level(method, l));
      return make_deflate64_encoder(l, std::move(emit));
    }
  }
  return fail(ZipError(ZipErrorKind::unsupported, "cannot write entries with " + method_name(method)));
}

// The raw LZMA encoder closes its stream with an end marker, and bit 0x0002 announces it.
// make_lzma_decoder tests the same bit; if it were clear, the declared size would decide the end
// instead.
std::uint16_t encoder_flags(std::uint16_t method) {
  return static_cast<Method>(method) == Method::lzma ? 0x0002 : 0;
}

// The ZIP format stores this as ten times the major version plus the minor one, so 63 stands for
// 6.3. Unlisted methods get 20.
std::uint16_t version_needed_for(std::uint16_t method) {
  switch (static_cast<Method>(method)) {
    case Method::stored:
    case Method::deflate: return 20;
    case Method::deflate64: return 21;
    case Method::bzip2: return 46;
    case Method::lzma:
    case Method::zstd:
    case Method::xz: return 63;
  }
  return 20;
}

}  // namespace ridod::zip
