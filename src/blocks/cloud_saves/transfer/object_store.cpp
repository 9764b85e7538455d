/*
 * Moves archive bytes between the local disk and the object store, and takes the digests that tie
 * the two together. On the upload side an archive is opened, matched against its declared size and
 * SHA-256, read in parts with their digests, and each part is put to a signed address whose host
 * and headers are checked first. Archives can also be measured as a whole, either in one pass or
 * by a helper thread that follows the file while it is being written; the resulting proof can
 * replace the full read in the upload check. Downloads write a checked response into an open file
 * and ask the caller's gate after each block. Failures come back as codes or control errors, with
 * no retry here.
 */
#include "blocks/cloud_saves/transfer/object_store.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <limits>

#include "commands/cloud_save_auth/retry_after.hpp"
#include "core/crypto/digests.hpp"
#include "core/crypto/sha256.hpp"
#include "core/fs/path_safety.hpp"
#include "platform/system.hpp"

namespace ridod::cloud_transfer {
namespace {

// How much of a downloaded body is written before the disk is asked to
// start writing it back.
constexpr std::uint64_t download_write_back_step = 8u << 20;

TransferError code_error(std::string_view code) { return TransferError(std::string(code)); }

// Folds only the ASCII letters, so the result does not depend on the locale; other bytes must
// match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Accepts tab and 0x20 to 0x7e. Empty text passes too, so callers that need a number rely on
// strict_unsigned to refuse it.
bool is_visible_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

// An optional "+", then digits only, fitting 64 bits.
std::optional<std::uint64_t> strict_unsigned(std::string_view text) {
  // One sign is dropped at most: "+5" gives 5, while "+" alone and "++5" give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161 a digit of 5 still fits
    // and gives the 64-bit maximum, while for a digit of 6 the limit falls to 1844674407370955160
    // and the text is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// An empty host selects the built one, so both transfer directions can pass their setting through
// unchanged.
std::string effective_bucket(std::string_view given) {
  return given.empty() ? cloud_control::built_bucket_host() : std::string(given);
}

// Meant for 429 and 5xx answers. The status and the delay read from Retry-After travel in a
// control error, so the caller can decide when to try again; a plain code would lose both.
TransferError overload_error(const http::Response& response) {
  const int status = response.status();
  const auto delay = cloud_save_auth::retry_after_seconds_now(response.header("Retry-After"));
  return TransferError(ControlPlaneError::service(static_cast<std::uint16_t>(status),
                                                  status == 429 ? "RATE_LIMITED" : std::string(storage_unavailable_code),
                                                  delay));
}

}  // namespace

// Redirects stay off because the host is checked on the signed address alone; a followed redirect
// would lead to a host nobody compared. A 3xx therefore arrives as an ordinary status, which the
// callers turn into a network error.
http::ClientProfile save_http_client_profile() {
  http::ClientProfile profile;
  profile.user_agent = std::nullopt;
  profile.connect_timeout = std::chrono::seconds(8);
  profile.total_timeout = std::chrono::seconds(120);
  profile.max_redirects = 0;
  profile.https_only = true;
  return profile;
}

// The reason for a failed creation is dropped; the caller learns only that there is no client.
std::optional<http::Client> build_save_http_client() {
  auto client = http::Client::create(save_http_client_profile());
  if (!client) return std::nullopt;
  return std::move(*client);
}

// A signed address must be https on exactly the expected host, with no port, user info or
// fragment. The query is required because the signature travels in it. Both the upload and the
// download pass through here before a request is built.
TransferResult<http::Url> parse_bucket_object_url(std::string_view address, std::string_view bucket_host) {
  auto url = http::parse_url(address);
  if (!url || url->scheme != "https" || url->host != effective_bucket(bucket_host) || url->port ||
      !url->username.empty() || !url->password.empty() || url->fragment || !url->query) {
    return fail(code_error(object_invalid_code));
  }
  return std::move(*url);
}

// Compares the server's plan with the real archive before it is relied on. The range test on the
// part size comes first, since a size of 0 would otherwise reach the division below.
TransferResult<void> check_upload_plan(const cloud_control::UploadPlan& plan, std::uint64_t archive_length) {
  const auto size = plan.part_size_bytes;
  const auto count = plan.part_count;
  if (!cloud_control::is_control_id(plan.upload_id) || size < 1 || size > max_part_size || count < 1 ||
      count > max_part_count) {
    return fail(code_error(object_invalid_code));
  }
  // Rounds up without adding to the length, which could overflow. An archive of 10,000,000 bytes
  // in parts of 4,000,000 needs 2 + 1 = 3 parts. An empty archive needs 0, which no accepted count
  // equals, so it is refused.
  const std::uint64_t needed = archive_length / size + (archive_length % size != 0 ? 1 : 0);
  if (needed != count) return fail(code_error(object_invalid_code));
  return ok;
}

TransferResult<void> put_signed_part(const http::Client& client, const cloud_control::SignedPart& part,
                                     const PartDigest& digest, std::string_view bytes, std::string_view bucket_host) {
  // Exactly two headers, and both names must be found below, so a third signed header or a
  // repeated name in another case cannot pass: one of the two flags would stay false.
  if (part.part_number != digest.part_number || part.headers.size() != 2) return fail(code_error(object_invalid_code));
  bool md5_ok = false;
  bool length_ok = false;
  for (const auto& [name, value] : part.headers) {
    // The length is compared as a number. A value that does not parse is an empty optional, which
    // never equals the size and so leaves the flag false.
    if (equals_ignoring_case(name, "Content-MD5")) md5_ok = value == digest.content_md5;
    else if (equals_ignoring_case(name, "Content-Length")) length_ok = strict_unsigned(value) == bytes.size();
  }
  if (!md5_ok || !length_ok) return fail(code_error(object_invalid_code));
  // The checksum is computed here only when the digest came without one; otherwise the bytes are
  // not walked a second time.
  const auto crc = digest.crc64 ? *digest.crc64 : crypto::crc64(bytes);
  // The parsed form serves the check alone. The request carries the address text as it was signed,
  // since a rebuilt one could differ from what the signature covers.
  auto url = parse_bucket_object_url(part.url, bucket_host);
  if (!url) return fail(std::move(url).error());

  http::Request request;
  request.method = "PUT";
  request.url = part.url;
  request.headers.push_back({"Content-Length", std::to_string(bytes.size())});
  request.headers.push_back({"Content-MD5", digest.content_md5});
  // Borrowed: `response` is dropped before this returns, and with it the
  // thread sending from the caller's bytes.
  request.borrowed_body = bytes;
  auto response = client.send_blocking(std::move(request));
  if (!response) return fail(code_error(network_error_code));
  const int status = response->status();
  if (status >= 200 && status <= 299) {
    // The store's own checksum of what it received is compared when it is sent; an answer without
    // the header is accepted on its status. Text that is not a number counts as a mismatch.
    if (const std::string* answered = response->header("x-oss-hash-crc64ecma")) {
      if (!is_visible_text(*answered) || strict_unsigned(*answered) != crc) return fail(code_error(object_invalid_code));
    }
    return ok;
  }
  // Overload is split off before the other refusals so that its delay reaches the caller; the body
  // is not read.
  if (status == 429 || status >= 500) return fail(overload_error(*response));
  if (status < 200 || (status >= 300 && status <= 399)) return fail(code_error(network_error_code));
  // Another refusal: the store names a digest mismatch in its body.
  std::string body;
  // Reads just enough of the body to find the error code. A read that fails ends the loop and the
  // text so far is judged. The last piece may overshoot 4096 bytes, hence the cut that follows.
  while (body.size() < 4096) {
    auto piece = response->next_piece_blocking();
    if (!piece || !*piece) break;
    body += **piece;
  }
  body.resize(std::min<std::size_t>(body.size(), 4096));
  if (body.find("<Code>BadDigest</Code>") != std::string::npos ||
      body.find("<Code>InvalidDigest</Code>") != std::string::npos) {
    return fail(code_error(object_invalid_code));
  }
  return fail(code_error(network_error_code));
}

namespace {

// Pieces of 256 KiB stay in the second-level cache between the read that
// brings them and the two digests that follow it.
constexpr std::size_t part_piece = 262144;

// Reads `length` bytes at `offset` into `into` (at least `length` bytes,
// or one piece when `reuse` is set: the same buffer for every piece),
// handing each piece to `take`.
template <class Take>
TransferResult<void> read_part_pieces(platform::File& archive, std::uint64_t offset, std::uint64_t length, char* into,
                                      bool reuse, Take&& take) {
  // Each read starts with its own seek, so parts may be read in any order from one descriptor. Two
  // threads must not share that descriptor at the same time, because the position is shared as
  // well.
  if (auto seek = archive.seek(offset); !seek) return fail(code_error(backup_error_code_for_io_error(seek.error())));
  for (std::uint64_t at = 0; at < length;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(part_piece, length - at));
    // Without reuse the pieces land one after another and `into` ends up holding the whole part;
    // with reuse each piece overwrites the last, and `take` must finish with it before returning.
    char* piece = reuse ? into : into + at;
    auto read = archive.read_full(std::span<std::byte>(reinterpret_cast<std::byte*>(piece), n));
    if (!read) return fail(code_error(backup_error_code_for_io_error(read.error())));
    // A short read means the file ended before the part did, so the archive is no longer the one
    // the plan was made for.
    if (*read != n) return fail(code_error(object_invalid_code));
    take(std::string_view(piece, n));
    at += n;
  }
  return ok;
}

// Takes both digests piece by piece while the bytes are in cache. Callers pass it as an lvalue, so
// `take` refers to their own object and the running state is still there for finish(); a copy
// would leave them the digests of nothing.
struct PartHasher {
  crypto::Md5 md5;
  crypto::Crc64 crc;
  void operator()(std::string_view piece) {
    md5.update(piece);
    crc.update(piece);
  }
  PartDigests finish() { return PartDigests{crypto::content_md5_of(md5.finish()), crc.value()}; }
};

}  // namespace

// Fills `bytes` and hashes in the same pass, so the digests describe exactly what is in the
// buffer. After a failure the buffer may be partly filled and must not be sent. Its capacity can
// serve the next part.
TransferResult<PartDigests> read_upload_part_into(platform::File& archive, std::uint64_t offset, std::uint64_t length,
                                                  std::string& bytes) {
  bytes.resize(static_cast<std::size_t>(length));
  PartHasher hasher;
  RIDOD_TRY_VOID(read_part_pieces(archive, offset, length, bytes.data(), false, hasher));
  return hasher.finish();
}

// Needs one piece of memory at most, whatever the part's length, because the bytes themselves are
// not kept.
TransferResult<PartDigests> digest_upload_part(platform::File& archive, std::uint64_t offset, std::uint64_t length) {
  std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(part_piece, length)), '\0');
  PartHasher hasher;
  RIDOD_TRY_VOID(read_part_pieces(archive, offset, length, buffer.data(), true, hasher));
  return hasher.finish();
}

// For a part whose digests are already known. Nothing is compared here; changed bytes show up only
// when the part is sent with its earlier digest.
TransferResult<void> read_upload_part_bytes_into(platform::File& archive, std::uint64_t offset, std::uint64_t length,
                                                 std::string& bytes) {
  bytes.resize(static_cast<std::size_t>(length));
  return read_part_pieces(archive, offset, length, bytes.data(), false, [](std::string_view) {});
}

// Refuses links along the path, then a link or directory at its end, before opening. Path and disk
// failures are mapped through the I/O error, while a wrong kind of file is an invalid object.
TransferResult<platform::File> open_upload_archive(const std::filesystem::path& path) {
  const auto storage = [](const IoError& e) { return code_error(backup_error_code_for_io_error(e)); };
  if (auto refused = fs::refuse_link_or_reparse_path(path); !refused) {
    return fail(storage(fs::status_as_io_error(refused.error(), IoErrorKind::invalid_data)));
  }
  auto status = platform::metadata_no_follow(path);
  if (!status) return fail(storage(status.error()));
  if (status->is_directory() || status->is_link_or_reparse()) return fail(code_error(object_invalid_code));
  auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::read, true, false});
  if (!file) return fail(storage(file.error()));
  return std::move(*file);
}

// Returns the archive's CRC-64, by the cheapest proof that holds: first the one in the checkpoint,
// then the builder's, then a full read. Either of the last two is saved to the journal before the
// checksum is returned, so a later run can take the first way.
TransferResult<std::uint64_t> verify_upload_archive(platform::File& archive, const CloudTransferContext& context,
                                                    UploadCheckpoint& checkpoint,
                                                    const std::filesystem::path& journal_path,
                                                    std::uint64_t declared_length, std::string_view declared_sha256,
                                                    const std::optional<VerifiedArchive>& proven) {
  // The facts come from the open descriptor, not the path, so they belong to the file that will
  // actually be read.
  auto status = archive.metadata();
  if (!status) return fail(code_error(backup_error_code_for_io_error(status.error())));
  if (status->size != declared_length) return fail(code_error(object_invalid_code));
  const auto modified = file_time_of(status->modified);
  if (!modified) return fail(code_error(storage_unavailable_code));
  // Size, time and declared digest must all agree. A missing proof simply does not hold, and a
  // changed time alone forces the next way.
  const auto holds = [&](const std::optional<VerifiedArchive>& v) {
    return v && v->size == status->size && v->modified == *modified && v->sha256 == declared_sha256;
  };
  if (holds(checkpoint.verified)) return checkpoint.verified->crc64;
  const auto record = [&](VerifiedArchive verified) -> TransferResult<std::uint64_t> {
    const auto crc = verified.crc64;
    checkpoint.verified = std::move(verified);
    auto saved = persist_upload_checkpoint(context, journal_path, checkpoint);
    if (!saved) {
      // A control error keeps its kind, so a run stopped by the gate is not reported as a disk
      // failure. Any other failure to save becomes the storage code.
      if (auto* control = std::get_if<ControlPlaneError>(&saved.error())) return fail(TransferError(*control));
      return fail(code_error(storage_unavailable_code));
    }
    return crc;
  };
  // The file is the one its builder read whole moments ago: same size, same
  // time, the digest the request declares.
  if (holds(proven)) return record(*proven);
  // The descriptor may have been read before, and a digest begun in the middle would not match.
  if (auto seek = archive.seek(0); !seek) return fail(code_error(backup_error_code_for_io_error(seek.error())));
  crypto::Crc64 crc;
  crypto::Sha256 sha;
  std::string block(transfer_block, '\0');
  for (;;) {
    auto read = archive.read(std::span<std::byte>(reinterpret_cast<std::byte*>(block.data()), block.size()));
    if (!read) return fail(code_error(backup_error_code_for_io_error(read.error())));
    if (*read == 0) break;
    const std::string_view piece(block.data(), *read);
    crc.update(piece);
    sha.update(piece);
  }
  auto hex = sha.finish_hex();
  // The digest also covers the byte count: a file that shrank or grew during the read fails here.
  // Nothing is recorded on a mismatch.
  if (hex != declared_sha256) return fail(code_error(object_invalid_code));
  // Size and time are those taken before the read. If the file is written to later and its time
  // moves, the stored proof no longer holds and the next run reads it again.
  return record(VerifiedArchive{status->size, std::move(hex), *modified, crc.value()});
}

namespace {

// The refusals of a finished archive's path, then the file opened.
Result<platform::File, IoError> open_backup_file(const std::filesystem::path& path) {
  if (auto refused = fs::refuse_link_or_reparse_path(path); !refused) {
    // An OS code means the path could not be examined, and that failure is kept; without one the
    // path itself was refused and gets the fixed text.
    if (refused.error().detail.os_code) return fail(fs::status_as_io_error(refused.error(), IoErrorKind::other));
    return fail(IoError::custom(IoErrorKind::invalid_data, std::string(untrusted_backup_path_text)));
  }
  auto status = platform::metadata_no_follow(path);
  if (!status) return fail(std::move(status).error());
  if (status->is_directory() || status->is_link_or_reparse()) {
    return fail(IoError::custom(IoErrorKind::invalid_data, "expected a backup file"));
  }
  auto file = platform::File::open(path, platform::OpenOptions{platform::OpenMode::read, true, false});
  if (!file) return fail(std::move(file).error());
  return std::move(*file);
}

// Reads the file to its end in transfer blocks, handing each to `take`;
// the bytes read.
template <class Take>
Result<std::uint64_t, IoError> read_backup_file(platform::File& file, Take&& take) {
  // Counts the bytes actually read instead of asking for the size, so the count and the digests
  // fed by `take` always describe the same bytes.
  std::uint64_t count = 0;
  std::string block(transfer_block, '\0');
  for (;;) {
    auto read = file.read(std::span<std::byte>(reinterpret_cast<std::byte*>(block.data()), block.size()));
    if (!read) return fail(std::move(read).error());
    if (*read == 0) break;
    take(std::string_view(block.data(), *read));
    count += *read;
  }
  return count;
}

}  // namespace

Result<FileDigestResult, IoError> digest_backup_file(const std::filesystem::path& path) {
  auto file = open_backup_file(path);
  if (!file) return fail(std::move(file).error());
  crypto::Sha256 sha;
  auto count = read_backup_file(*file, [&](std::string_view piece) { sha.update(piece); });
  if (!count) return fail(std::move(count).error());
  return FileDigestResult{*count, sha.finish_hex()};
}

namespace {

// The facts before the last read tell a file that moved while it was
// read. Facts that cannot be read only cost the proof: the digest stands.
MeasuredBackupFile measured_from(std::uint64_t count, crypto::Sha256& sha, const crypto::Crc64& crc,
                                 const platform::IoResult<platform::FileStatus>& before,
                                 const platform::IoResult<platform::FileStatus>& after) {
  MeasuredBackupFile measured{FileDigestResult{count, sha.finish_hex()}, std::nullopt};
  // The proof needs four facts to agree. If 100 bytes were read and the file then has 120, the
  // digest of the 100 is still returned, but without a proof, and the upload check falls back to
  // reading the archive.
  if (!before || !after || after->size != count || before->size != after->size || before->modified != after->modified)
    return measured;
  if (const auto modified = file_time_of(after->modified)) {
    measured.verified = VerifiedArchive{count, measured.digest.sha256, *modified, crc.value()};
  }
  return measured;
}

}  // namespace

Result<MeasuredBackupFile, IoError> measure_backup_file(const std::filesystem::path& path) {
  auto file = open_backup_file(path);
  if (!file) return fail(std::move(file).error());
  // Taken before the first read, as a write between this and the last read must show as a
  // difference.
  const auto before = file->metadata();
  crypto::Sha256 sha;
  crypto::Crc64 crc;
  auto count = read_backup_file(*file, [&](std::string_view piece) {
    sha.update(piece);
    crc.update(piece);
  });
  if (!count) return fail(std::move(count).error());
  return measured_from(*count, sha, crc, before, file->metadata());
}

// Shared by the writer's thread and the helper. The mutex guards `written`, `done` and `stop`; the
// digests, count, error and file facts belong to the helper without a lock, and it is the join
// that makes them readable elsewhere.
struct GrowingFileMeasure::State {
  std::filesystem::path path;
  std::mutex m;
  std::condition_variable changed;
  std::uint64_t written = 0;  // what the writer reported
  bool done = false;          // every byte written
  bool stop = false;          // dropped unfinished
  bool started = false;
  std::thread helper;
  // The helper's own, read by `finish` once it has ended.
  crypto::Sha256 sha;
  crypto::Crc64 crc;
  std::uint64_t count = 0;
  std::optional<IoError> error;
  // Both start as failures, so facts that were never read cannot form a proof.
  platform::IoResult<platform::FileStatus> before = fail(IoError::custom(IoErrorKind::other, "not read"));
  platform::IoResult<platform::FileStatus> after = fail(IoError::custom(IoErrorKind::other, "not read"));

  // Reads up to what the writer reported, waiting for more, until the
  // writer is done; then the rest to the end.
  void follow() {
    auto file = open_backup_file(path);
    if (!file) {
      error = std::move(file).error();
      return;
    }
    std::string block(transfer_block, '\0');
    const auto take = [&](std::uint64_t most) -> Result<std::size_t, IoError> {
      const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), most));
      auto read = file->read(std::span<std::byte>(reinterpret_cast<std::byte*>(block.data()), room));
      if (!read) return fail(std::move(read).error());
      const std::string_view piece(block.data(), *read);
      sha.update(piece);
      crc.update(piece);
      count += *read;
      return *read;
    };
    for (;;) {
      std::uint64_t target = 0;
      {
        // The lock covers the wait and the copy of the target, not the reading, so the writer is
        // never held up by the helper's disk access.
        std::unique_lock lock(m);
        changed.wait(lock, [&] { return stop || done || written > count; });
        if (stop) return;
        // Being done is not enough to leave: if 5 MiB were reported and 3 MiB read, the loop goes
        // round once more for the remaining 2 MiB.
        if (done && written <= count) break;
        target = written;
      }
      while (count < target) {
        // Never asks for more than was reported; the bytes beyond may not be in their final state
        // yet.
        auto read = take(target - count);
        if (!read) {
          error = std::move(read).error();
          return;
        }
        if (*read == 0) {
          error = IoError::custom(IoErrorKind::invalid_data, "the archive is shorter than its writer wrote");
          return;
        }
      }
    }
    // Read only once the writer is done. Taken at the start, the size would still be growing,
    // would differ from the later one, and no proof could come of it.
    before = file->metadata();
    // Picks up anything written after the last report, so the writer need not report the exact
    // final size.
    for (;;) {
      auto read = take(block.size());
      if (!read) {
        error = std::move(read).error();
        return;
      }
      if (*read == 0) break;
    }
    after = file->metadata();
  }
};

GrowingFileMeasure::GrowingFileMeasure(std::filesystem::path path) : state_(std::make_unique<State>()) {
  state_->path = std::move(path);
}

// The helper uses the state by reference, so it must have ended before the state is freed. It
// looks at `stop` between targets, so this may wait for the reading in progress. After finish()
// there is nothing left to join.
GrowingFileMeasure::~GrowingFileMeasure() {
  {
    std::lock_guard lock(state_->m);
    state_->stop = true;
  }
  state_->changed.notify_one();
  if (state_->helper.joinable()) state_->helper.join();
}

// The first report starts the helper, which opens the file at once, so the file must exist by
// then. Reports may repeat or arrive out of order: the larger size stays.
void GrowingFileMeasure::note_written(std::uint64_t size) {
  State& s = *state_;
  {
    std::lock_guard lock(s.m);
    s.written = std::max(s.written, size);
    if (!s.started) {
      // Set before the attempt, so a thread that cannot be created is not tried again on each
      // report. The helper then stays unjoinable and finish() reads the file itself.
      s.started = true;
      try {
        s.helper = std::thread([&s] { s.follow(); });
      } catch (const std::system_error&) {
      }
    }
  }
  s.changed.notify_one();
}

// To be called once all bytes are written. Without a helper, because nothing was reported or no
// thread could start, the whole file is measured in one pass with the same kind of result.
Result<MeasuredBackupFile, IoError> GrowingFileMeasure::finish() {
  State& s = *state_;
  if (!s.helper.joinable()) return measure_backup_file(s.path);
  {
    std::lock_guard lock(s.m);
    s.done = true;
  }
  s.changed.notify_one();
  s.helper.join();
  if (s.error) return fail(std::move(*s.error));
  return measured_from(s.count, s.sha, s.crc, s.before, s.after);
}

// Writes at the file's current position and never seeks, so the caller must have placed it at
// `start`. What is checked here is the length, not the content.
TransferResult<void> download_backup_object(const http::Client& client, const cloud_control::DownloadPlan& plan,
                                            std::uint64_t start, std::uint64_t total, bool resuming,
                                            platform::File& file, const CloudTransferContext& context,
                                            std::string_view bucket_host) {
  if (!plan.url) return fail(code_error(network_error_code));
  auto url = parse_bucket_object_url(*plan.url, bucket_host);
  if (!url) return fail(std::move(url).error());
  const std::string range = "bytes=" + std::to_string(start) + "-";
  const auto& headers = plan.headers ? *plan.headers : cloud_control::HeaderMap{};
  // The signed headers must ask for precisely the range wanted here: resuming at 100 needs a
  // single "Range" of "bytes=100-", and a fresh download needs none.
  if (resuming) {
    if (headers.size() != 1 || !equals_ignoring_case(headers.begin()->first, "Range") ||
        headers.begin()->second != range) {
      return fail(code_error(object_invalid_code));
    }
  } else if (!headers.empty()) {
    return fail(code_error(object_invalid_code));
  }
  // Must precede the subtractions below, which are unsigned and would wrap.
  if (start > total) return fail(code_error(object_invalid_code));
  http::Request request;
  request.method = "GET";
  request.url = *plan.url;
  if (resuming) request.headers.push_back({"Range", range});
  auto response = client.send_blocking(std::move(request));
  if (!response) return fail(code_error(network_error_code));
  // A resumed download insists on 206: a 200 would carry the object from its first byte, and that
  // would be written at `start`.
  if (response->status() != (resuming ? 206 : 200)) return fail(code_error(network_error_code));
  const std::string* length = response->header("Content-Length");
  if (!length || !is_visible_text(*length) || strict_unsigned(*length) != total - start) {
    return fail(code_error(object_invalid_code));
  }
  if (resuming) {
    // For start 100 and total 250 the length must be 150 and the range "bytes 100-249/250"; any
    // other range would put bytes in the wrong place.
    const std::string expected = "bytes " + std::to_string(start) + "-" + std::to_string(total - 1) + "/" +
                                 std::to_string(total);
    const std::string* content_range = response->header("Content-Range");
    if (!content_range || !is_visible_text(*content_range) || *content_range != expected) {
      return fail(code_error(object_invalid_code));
    }
  }
  // Used when the gate or the progress callback stops the run: what was written reaches the disk
  // first, so it can be continued. If the sync fails, its error replaces the reason for stopping.
  const auto synced = [&](TransferError error) -> TransferError {
    if (auto s = file.sync(); !s) return code_error(backup_error_code_for_io_error(s.error()));
    return error;
  };
  std::uint64_t position = start;
  // The body is synced when it ends; handing what has come to the disk as
  // it comes lets the disk write it while the rest is still on the wire.
  std::uint64_t handed_to_disk = start;
  for (;;) {
    auto piece = response->next_piece_blocking();
    if (!piece) return fail(code_error(network_error_code));
    if (!*piece) break;
    // Pieces are cut to the transfer block so progress and the gate are
    // asked at least that often.
    std::string_view rest(**piece);
    while (!rest.empty()) {
      const auto n = std::min<std::size_t>(rest.size(), transfer_block);
      // Checked before the write, so a body longer than announced never extends the file past
      // `total`. Testing the position first keeps the subtraction from wrapping.
      if (position > total || n > total - position) return fail(code_error(object_invalid_code));
      if (auto w = file.write_all(rest.substr(0, n)); !w) return fail(code_error(backup_error_code_for_io_error(w.error())));
      position += n;
      rest.remove_prefix(n);
      if (position - handed_to_disk >= download_write_back_step) {
        file.start_write_back();
        handed_to_disk = position;
      }
      platform::crash_point("cloud_download_piece_written");
      // A missing gate counts as closed, whereas a missing progress callback is simply skipped.
      // The gate is asked after the write, so the block just received is kept.
      if (!context.gate || !context.gate()) {
        return fail(synced(TransferError(ControlPlaneError::of(cloud_control::ControlErrorClass::superseded))));
      }
      if (context.progress) {
        // The position counts from the start of the object, including what an earlier run had
        // fetched.
        if (auto told = context.progress("downloading", position, total); !told) {
          return fail(synced(std::move(told).error()));
        }
      }
    }
  }
  // The sync comes before the length test, so the bytes of a body that ended early are on disk
  // when the network error is returned.
  if (auto s = file.sync(); !s) return fail(code_error(backup_error_code_for_io_error(s.error())));
  if (position != total) return fail(code_error(network_error_code));
  return ok;
}

}  // namespace ridod::cloud_transfer
