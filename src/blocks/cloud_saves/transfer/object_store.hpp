// The object-store steps of a cloud-save transfer: the archive's bytes go
// to and come from signed addresses of one bucket, never through the
// control plane.
//
// What it promises:
// - A signed address is used only when it is "https" on exactly the
//   bucket host, without port (443 counts as none), user, password or
//   fragment, and with a query; anything else is "BACKUP_OBJECT_INVALID".
// - A plan is used only when its id is 32 lowercase hex digits, its part
//   size 1 to 32 MiB, its count 1 to 64 and exactly ⌈length / part size⌉.
// - A part is put with exactly Content-Length and Content-MD5, after the
//   signed headers were checked to be exactly those two with the right
//   values; the store's CRC-64 answer, when given, must equal the part's.
//   Overload answers become `Service` errors with the Retry-After seconds;
//   a digest refusal is "BACKUP_OBJECT_INVALID"; no answer, a redirect or
//   another refusal is "NETWORK_ERROR".
// - A download reads the object whole (200) or from an offset (206 with the
//   exact Content-Range), checks Content-Length, writes every piece at the
//   file's position, asks the gate after every piece and syncs the file on
//   every way out; bytes beyond the total are "BACKUP_OBJECT_INVALID", an
//   early end "NETWORK_ERROR" with what arrived kept.
// - Archive verification reads the open descriptor once in 64 KiB blocks
//   for CRC-64 and SHA-256 and records it in the journal; while length and
//   modification time stay and the declared SHA-256 is the same, the
//   recorded CRC-64 is used without reading again. A verification the
//   caller proved itself (the archive's builder, in its own pass over the
//   finished file) counts the same way under the same checks, and is
//   recorded in the journal as if it had been read here.
// - A part is read from the archive in 256 KiB pieces, each hashed for the
//   Content-MD5 and CRC-64 right after it is read; its digests alone can
//   be taken through one such piece of memory.
// - Nothing here retries; every failure is one code or error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/cloud_saves/control/records.hpp"
#include "blocks/cloud_saves/transfer/journal.hpp"
#include "core/http/client.hpp"
#include "core/http/url.hpp"
#include "platform/fs.hpp"

namespace ridod::cloud_transfer {

inline constexpr std::uint64_t max_part_size = 33554432;
inline constexpr std::uint32_t max_part_count = 64;
inline constexpr std::size_t transfer_block = 65536;

// Connect 8 s, whole request 120 s, no redirects, no retries, no user agent
// nor header of its own, https addresses only.
http::ClientProfile save_http_client_profile();
std::optional<http::Client> build_save_http_client();

TransferResult<http::Url> parse_bucket_object_url(std::string_view address,
                                                  std::string_view bucket_host = {});
TransferResult<void> check_upload_plan(const cloud_control::UploadPlan& plan, std::uint64_t archive_length);

struct PartDigest {
  std::uint32_t part_number = 0;
  std::string content_md5;
  // The part's CRC-64 when it was taken in the same pass as the Content-MD5;
  // none: the put computes it from the bytes.
  std::optional<std::uint64_t> crc64 = std::nullopt;
};

// Sends the part from the caller's bytes without copying them (a part is
// up to 32 MiB); they must stay unchanged until the put has returned.
TransferResult<void> put_signed_part(const http::Client& client, const cloud_control::SignedPart& part,
                                     const PartDigest& digest, std::string_view bytes,
                                     std::string_view bucket_host = {});

// A part of the archive: the bytes from `offset`, exactly `length` of
// them. Its Content-MD5 and CRC-64 are taken piece by piece as the bytes
// arrive, while each piece is still in the processor's cache: one pass
// over the part instead of a read and two more. An I/O failure is its
// backup code, an archive shorter than the part "BACKUP_OBJECT_INVALID".
struct PartDigests {
  std::string content_md5;
  std::uint64_t crc64 = 0;
  friend bool operator==(const PartDigests&, const PartDigests&) = default;
};
// The bytes with their digests, read into `bytes`, which is sized to the
// part and whose memory is kept: a caller reading part after part into the
// same strings maps and zeroes each part's pages once rather than for
// every part (a fresh buffer of 32 MiB costs more to fault in than to fill
// from a warm file).
TransferResult<PartDigests> read_upload_part_into(platform::File& archive, std::uint64_t offset, std::uint64_t length,
                                                  std::string& bytes);
// The digests alone, the bytes passing through a small buffer: a part
// hashed ahead of its turn holds no part-sized memory.
TransferResult<PartDigests> digest_upload_part(platform::File& archive, std::uint64_t offset, std::uint64_t length);
// The bytes alone into `bytes`, for a part whose digests were taken ahead.
TransferResult<void> read_upload_part_bytes_into(platform::File& archive, std::uint64_t offset, std::uint64_t length,
                                                 std::string& bytes);

// The archive opened for reading, refusing links and folders.
TransferResult<platform::File> open_upload_archive(const std::filesystem::path& path);
// The archive's CRC-64, recording the verification in `checkpoint`.
// `proven`, when its size and modification time are the open file's and
// its SHA-256 the declared one, is taken instead of reading the file.
TransferResult<std::uint64_t> verify_upload_archive(platform::File& archive, const CloudTransferContext& context,
                                                    UploadCheckpoint& checkpoint,
                                                    const std::filesystem::path& journal_path,
                                                    std::uint64_t declared_length, std::string_view declared_sha256,
                                                    const std::optional<VerifiedArchive>& proven = std::nullopt);

// The bytes read and the lowercase hex SHA-256 of a finished archive;
// a link on its path is "untrusted backup path", a folder "expected a
// backup file" (both invalid data).
struct FileDigestResult {
  std::uint64_t size = 0;
  std::string sha256;
};
Result<FileDigestResult, IoError> digest_backup_file(const std::filesystem::path& path);

// The same pass taking the CRC-64 beside the SHA-256, so that the builder of
// an archive hands its upload the verification it would otherwise read
// the whole file again for. `verified` carries the modification time read
// from the same open file right after the pass; it is none when the
// file's size or time moved while it was read, the size read is not the
// file's, or those facts cannot be read or the time recorded (before
// 1970): the upload then reads the file itself. The refusals are
// `digest_backup_file`'s.
struct MeasuredBackupFile {
  FileDigestResult digest;
  std::optional<VerifiedArchive> verified;
};
Result<MeasuredBackupFile, IoError> measure_backup_file(const std::filesystem::path& path);

// The same measure of an archive its writer is still writing, taken as it
// grows, so the digests cost no time after the last byte: the writer tells
// after each block how many bytes the file holds (bytes it will not write
// again), a helper reads and digests up to there, and `finish`, called
// once every byte is written, reads the rest and gives what
// `measure_backup_file` gives, with `verified` from the facts of the open
// file once the writer is done (they must not move while the rest is
// read). A measure never told of a byte, or whose helper could not start,
// reads the whole file in `finish`; one dropped unfinished stops its
// helper.
class GrowingFileMeasure {
public:
  explicit GrowingFileMeasure(std::filesystem::path path);
  ~GrowingFileMeasure();
  GrowingFileMeasure(const GrowingFileMeasure&) = delete;
  GrowingFileMeasure& operator=(const GrowingFileMeasure&) = delete;

  void note_written(std::uint64_t size);
  Result<MeasuredBackupFile, IoError> finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

TransferResult<void> download_backup_object(const http::Client& client, const cloud_control::DownloadPlan& plan,
                                            std::uint64_t start, std::uint64_t total, bool resuming,
                                            platform::File& file, const CloudTransferContext& context,
                                            std::string_view bucket_host = {});

}  // namespace ridod::cloud_transfer
