// One attempt of a resumable download: resume or restart the partial file,
// ask for the rest, check the answer, write the checkpoint, stream the body.
#include <limits>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/async/spawn.hpp"
#include "core/transfer/engine.hpp"
#include "platform/free_space.hpp"
#include "platform/fs.hpp"

namespace ridod::transfer {
namespace {

constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

AttemptOutcome failed(std::string message) { return {AttemptKind::fail, std::move(message), 0}; }
AttemptOutcome retry(std::string message, std::uint64_t reached) {
  return {AttemptKind::retry, std::move(message), reached};
}
AttemptOutcome restart() { return {AttemptKind::restart, {}, 0}; }

bool visible_ascii(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return false;
  }
  return true;
}

bool strong_etag(const std::optional<std::string>& etag) {
  return etag && etag->size() >= 2 && etag->front() == '"' && etag->back() == '"';
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

std::optional<std::string> visible_header(const http::Headers& headers, std::string_view name) {
  const auto* value = http::find_header(headers, name);
  if (value == nullptr || !visible_ascii(*value)) return std::nullopt;
  return *value;
}

struct ContentRange {
  std::uint64_t start = 0, end = 0, total = 0;
};

std::optional<ContentRange> parse_content_range(std::string_view value) {
  if (value.rfind("bytes ", 0) != 0) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto start = http::parse_content_length(value.substr(0, dash));
  auto end = http::parse_content_length(value.substr(dash + 1, slash - dash - 1));
  auto total = http::parse_content_length(value.substr(slash + 1));
  if (!start || !end || !total) return std::nullopt;
  return ContentRange{*start, *end, *total};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t part_length(const stdfs::path& part) {
  auto status = platform::metadata_no_follow(part);
  return status ? status->size : 0;
}

// The "part" file behind a 1 MiB write buffer, and the running digest of
// what goes into it. A full buffer is written and hashed on the blocking
// pool, the two side by side, while the body goes on arriving into the
// next buffer; the next flush first waits for that work. The digest thus
// sees the bytes in file order, and the receiving task neither hashes nor
// waits for the disk.
class PartWriter {
public:
  PartWriter(async::Runtime& runtime, std::shared_ptr<platform::File> file, RunningSha256 digest)
      : runtime_(runtime), file_(std::move(file)), digest_(std::make_shared<RunningSha256>(std::move(digest))) {
    buffer_.reserve(kWriteBuffer);
  }
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  asio::awaitable<Result<void, IoError>> write(std::string&& bytes) {
    if (buffer_.empty() && bytes.capacity() >= kWriteBuffer / 2) {
      buffer_ = std::move(bytes);  // a large piece becomes the buffer itself
    } else {
      buffer_.append(bytes);
    }
    if (buffer_.size() < kWriteBuffer) co_return ok;
    auto waited = co_await wait_pending();
    if (!waited) {
      buffer_.clear();  // nothing is written after a failed write
      co_return waited;
    }
    start_pending();
    co_return ok;
  }
  // Writes and hashes everything taken so far and waits for it.
  asio::awaitable<Result<void, IoError>> flush() {
    auto waited = co_await wait_pending();
    if (!waited) co_return waited;
    if (buffer_.empty()) co_return ok;
    start_pending();
    auto last = co_await wait_pending();
    co_return last;
  }
  asio::awaitable<Result<void, IoError>> close() {
    auto close = [file = file_] { return file->close(); };
    auto closed = co_await async::run_blocking(runtime_, std::move(close));
    co_return closed;
  }
  // The digest of every byte flushed; read after flush().
  const RunningSha256& digest() const { return *digest_; }

private:
  using Outcome = Result<void, IoError>;

  static asio::awaitable<Outcome> write_and_hash(async::Runtime& runtime, std::shared_ptr<platform::File> file,
                                                 std::shared_ptr<RunningSha256> digest,
                                                 std::shared_ptr<const std::string> bytes) {
    using namespace asio::experimental::awaitable_operators;
    auto write = [file, bytes] { return file->write_all(*bytes); };
    auto hash = [digest, bytes] { digest->update(*bytes); };
    auto writing = async::run_blocking(runtime, std::move(write));
    auto hashing = async::run_blocking(runtime, std::move(hash));
    auto both = std::move(writing) && std::move(hashing);
    auto written = co_await std::move(both);
    co_return written;
  }

  void start_pending() {
    auto bytes = std::make_shared<const std::string>(std::move(buffer_));
    buffer_ = std::string();
    buffer_.reserve(kWriteBuffer);
    auto work = write_and_hash(runtime_, file_, digest_, std::move(bytes));
    pending_.emplace(async::spawn(runtime_, std::move(work)));
  }

  asio::awaitable<Outcome> wait_pending() {
    if (!pending_) co_return ok;
    auto joined = co_await pending_->join();
    pending_.reset();
    if (joined) co_return std::move(*joined);
    if (joined.error().exception) std::rethrow_exception(joined.error().exception);
    co_return fail(IoError::custom(IoErrorKind::interrupted, "the file write was abandoned"));
  }

  async::Runtime& runtime_;
  std::shared_ptr<platform::File> file_;
  std::shared_ptr<RunningSha256> digest_;
  std::string buffer_;
  std::optional<async::JoinHandle<Outcome>> pending_;
};

std::string status_text(int status) { return std::string(text_http_status) + std::to_string(status); }

}  // namespace

bool checkpoint_matches(const std::optional<Metadata>& checkpoint, const DownloadSource& source,
                        bool validator_mode) {
  if (!checkpoint) return false;
  if (checkpoint->version != source.version || checkpoint->size != source.size ||
      !ascii_iequals(checkpoint->sha256, source.sha256)) {
    return false;
  }
  if (!validator_mode) return true;
  return strong_etag(checkpoint->etag) ||
         (checkpoint->response_url && checkpoint->last_modified && !checkpoint->last_modified->empty());
}

bool response_validators_match(const Metadata& checkpoint, const http::Headers& headers,
                               const http::Url& final_url) {
  if (strong_etag(checkpoint.etag)) {
    const auto etag = visible_header(headers, "ETag");
    return etag && *etag == *checkpoint.etag;
  }
  if (checkpoint.response_url && checkpoint.last_modified && !checkpoint.last_modified->empty()) {
    const auto modified = visible_header(headers, "Last-Modified");
    if (!modified || *modified != *checkpoint.last_modified) return false;
    const auto stored = http::parse_url(*checkpoint.response_url);
    return stored && stored->host == final_url.host && stored->path == final_url.path;
  }
  return false;
}

asio::awaitable<AttemptOutcome> run_download_attempt(DownloadCall& call) {
  const DownloadSource& source = call.source;
  const bool validator = call.options.validator_mode;
  const std::uint64_t size = source.size;

  // 1-3: what of the partial file this attempt keeps.
  if (auto running = ensure_download_running(call.control); !running) co_return failed(std::move(running).error());
  std::optional<Metadata> matching = read_resume_checkpoint(call.paths);
  if (!checkpoint_matches(matching, source, validator)) matching.reset();
  std::uint64_t offset = matching ? part_length(call.paths.part) : 0;
  RunningSha256 digest;
  if (offset > 0) {
    auto hashed = co_await hash_existing_file(call.runtime, call.paths.part, call.control);
    if (!hashed) co_return failed(std::move(hashed).error());
    if (hashed->count == offset && offset <= size) {
      digest = std::move(hashed->state);
    } else if (validator) {
      if (auto removed = remove_resume_files(call.paths); !removed) co_return failed(std::move(removed).error());
      co_return restart();
    } else {
      co_return failed(text_bad_size);
    }
  }

  // 4-5: the request.
  http::Request request;
  request.url = source.url;
  request.headers.push_back({"Accept-Encoding", "identity"});
  if (offset > 0) {
    request.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
    std::optional<std::string> if_range;
    if (validator) {
      if (strong_etag(matching->etag)) {
        if_range = matching->etag;
      } else if (matching->response_url && matching->last_modified && !matching->last_modified->empty()) {
        if_range = matching->last_modified;
      }
    } else if (matching->etag) {
      if_range = matching->etag;
    } else if (matching->last_modified) {
      if_range = matching->last_modified;
    }
    if (if_range) request.headers.push_back({"If-Range", *if_range});
  }
  auto sending = call.client.send(std::move(request));
  auto raced = co_await race_download_stop(std::move(sending), call.control);
  if (!raced) co_return failed(std::move(raced).error());
  if (!*raced) {
    const http::HttpError& error = raced->error();
    if (validator && error.is_redirect_failure()) co_return failed(text_source_changed);
    co_return retry(error.message, 0);
  }
  http::Response response = std::move(**raced);
  const int status = response.status();
  const http::Headers& headers = response.headers();

  // 6: the status.
  if (status == 403 || status == 410) co_return failed(text_address_expired);
  if (status == 416) {
    if (offset == 0) co_return failed(status_text(416));
    if (offset == size && sha256_matches(digest, source.sha256)) {
      if (auto refused = check_completion(call.options.verification_gate.get(), call.control)) {
        co_return failed(std::move(*refused));
      }
      co_return AttemptOutcome{AttemptKind::completed, {}, size};
    }
    if (auto removed = remove_resume_files(call.paths); !removed) co_return failed(std::move(removed).error());
    co_return restart();
  }
  if (status != 200 && status != 206) co_return failed(status_text(status));

  // 7: a partial answer must show the remote file unchanged.
  if (status == 206 && matching) {
    bool changed = false;
    if (validator) {
      changed = offset > 0 && !response_validators_match(*matching, headers, response.final_url());
    } else {
      const auto etag = visible_header(headers, "ETag");
      changed = etag && matching->etag && *matching->etag != *etag;
    }
    if (changed) {
      if (auto removed = remove_resume_files(call.paths); !removed) co_return failed(std::move(removed).error());
      co_return restart();
    }
  }

  // 8: lengths and the start position.
  std::optional<std::uint64_t> content_length;
  if (const auto* raw = http::find_header(headers, "Content-Length")) {
    content_length = http::parse_content_length(*raw);
    if (!content_length) co_return failed(text_bad_size);
  }
  std::uint64_t start = 0;
  if (status == 206) {
    std::optional<ContentRange> range;
    if (const auto* raw = http::find_header(headers, "Content-Range"); raw && visible_ascii(*raw)) {
      range = parse_content_range(*raw);
    }
    const bool accepted = range && range->start == offset && range->start <= range->end &&
                          range->end < range->total && range->total == size &&
                          (!content_length || *content_length == range->end - range->start + 1);
    if (!accepted) {
      if (validator && offset > 0) {
        if (auto removed = remove_resume_files(call.paths); !removed) co_return failed(std::move(removed).error());
        co_return restart();
      }
      co_return failed(text_bad_size);
    }
    start = offset;
  } else {
    if (content_length && *content_length != size) co_return failed(text_bad_size);
    const std::uint64_t needed = saturating_add(size, kFreeSpaceMargin);
    auto free = platform::available_space(call.paths.part.parent_path());
    if (!free) co_return failed(text_free_space_unknown);
    const std::uint64_t available = saturating_add(*free, offset);
    if (needed > available) {
      co_return failed("磁盘空间不够：需要 " + std::to_string(needed / 1048576 + (needed % 1048576 != 0)) +
                       " MB，剩 " + std::to_string(available / 1048576) + " MB");
    }
    if (validator) {
      if (auto removed = remove_resume_files(call.paths); !removed) co_return failed(std::move(removed).error());
    }
    digest = RunningSha256();
  }

  // 9: the checkpoint of this answer, once per attempt.
  Metadata written;
  written.version = source.version;
  written.size = size;
  written.sha256 = source.sha256;
  if (validator) {
    written.response_url = response.final_url().up_to_path();
  } else {
    written.url = source.url;
  }
  written.etag = visible_header(headers, "ETag");
  if (!written.etag && status == 206 && matching) written.etag = matching->etag;
  written.last_modified = visible_header(headers, "Last-Modified");
  if (!written.last_modified && status == 206 && matching) written.last_modified = matching->last_modified;
  if (auto stored = write_resume_checkpoint(call.paths, written); !stored) co_return failed(std::move(stored).error());

  // 10-12: open the part file.
  if (auto running = ensure_download_running(call.control); !running) co_return failed(std::move(running).error());
  const platform::OpenMode mode = status == 206 ? platform::OpenMode::append : platform::OpenMode::write_truncate;
  const stdfs::path part = call.paths.part;
  auto open = [part, mode] { return platform::File::open(part, {.mode = mode}); };
  auto opened = co_await async::run_blocking(call.runtime, std::move(open));
  if (!opened) co_return failed(describe_resumable_io_error(opened.error()));
  PartWriter writer(call.runtime, std::make_shared<platform::File>(std::move(*opened)), std::move(digest));
  call.progress.report(start);

  // 13: the body.
  std::uint64_t reached = start;
  std::optional<AttemptOutcome> body_outcome;
  for (;;) {
    if (auto running = ensure_download_running(call.control); !running) {
      body_outcome = failed(std::move(running).error());
      break;
    }
    auto reading = response.next_piece();
    auto piece = co_await race_download_stop(std::move(reading), call.control);
    if (!piece) {
      body_outcome = failed(std::move(piece).error());
      break;
    }
    if (!*piece) {
      body_outcome = retry(piece->error().message, reached);
      break;
    }
    if (!**piece) {
      if (reached != size) body_outcome = retry(text_ended_early, reached);
      break;
    }
    std::string& bytes = ***piece;
    const std::size_t count = bytes.size();
    if (count > size - reached) {
      body_outcome = failed(text_bad_size);
      break;
    }
    auto stored = co_await writer.write(std::move(bytes));
    if (!stored) {
      body_outcome = failed(describe_resumable_io_error(stored.error()));
      break;
    }
    reached += count;
    call.progress.report(reached);
  }

  // 14: whatever the body gave, write out the buffer and close the file.
  auto flushed = co_await writer.flush();
  if (!flushed) co_return failed(describe_resumable_io_error(flushed.error()));
  auto closed = co_await writer.close();
  if (!closed) co_return failed(describe_resumable_io_error(closed.error()));

  // 15: judge a complete body.
  if (body_outcome) co_return std::move(*body_outcome);
  if (auto refused = check_completion(call.options.verification_gate.get(), call.control)) {
    co_return failed(std::move(*refused));
  }
  if (sha256_matches(writer.digest(), source.sha256)) co_return AttemptOutcome{AttemptKind::completed, {}, reached};
  if (auto removed = remove_resume_files(call.paths); !removed) co_return failed(std::move(removed).error());
  co_return failed(text_digest_mismatch);
}

}  // namespace ridod::transfer
