// One attempt of a resumable download: resume or restart the partial file,
// ask for the rest, check the answer, write the checkpoint, stream the body.
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/async/spawn.hpp"
#include "core/transfer/engine.hpp"
#include "platform/free_space.hpp"
#include "platform/fs.hpp"

namespace ridod::transfer {
namespace {

constexpr std::size_t write_batch = std::size_t{1} << 20;

AttemptOutcome failed(std::string message) { return {AttemptKind::fail, std::move(message), 0}; }
AttemptOutcome retry(std::string message, std::uint64_t reached) {
  return {AttemptKind::retry, std::move(message), reached};
}
AttemptOutcome restart() { return {AttemptKind::restart, {}, 0}; }
AttemptOutcome clear_and_restart(const ResumablePaths& paths) {
  if (auto removed = remove_resume_files(paths); !removed) return failed(std::move(removed).error());
  return restart();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t part_length(const stdfs::path& part) {
  auto status = platform::metadata_no_follow(part);
  return status ? status->size : 0;
}

// The "part" file behind a write batch of about 1 MiB, and the running
// digest of what goes into it. The body's pieces join the batch as they
// come, moved, not copied (only a piece much smaller than its allocation,
// as a slow network's are, is copied into the room left in the batch's
// last piece, so that such pieces do not each keep their allocation). A
// full batch is written and hashed on the blocking pool, the two
// side by side and each piece after piece, while the body goes on arriving
// into the next batch; the next flush first waits for that work. The
// digest thus sees the bytes in file order, and the receiving task neither
// hashes nor waits for the disk.
class PartWriter {
public:
  PartWriter(async::Runtime& runtime, std::shared_ptr<platform::File> file, RunningSha256 digest)
      : runtime_(runtime), file_(std::move(file)), digest_(std::make_shared<RunningSha256>(std::move(digest))) {}
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;

  asio::awaitable<Result<void, IoError>> write(std::string&& bytes) {
    take(std::move(bytes));
    if (batched_ < write_batch) co_return ok;
    auto waited = co_await wait_pending();
    if (!waited) {
      clear_batch();  // nothing is written after a failed write
      co_return waited;
    }
    start_pending();
    co_return ok;
  }
  // Writes and hashes everything taken so far and waits for it.
  asio::awaitable<Result<void, IoError>> flush() {
    auto waited = co_await wait_pending();
    if (!waited) co_return waited;
    if (batch_.empty()) co_return ok;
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
  using Batch = std::vector<std::string>;

  // A piece that fills at least a quarter of its allocation joins as it is;
  // a smaller one is copied into the room left in the last piece when there
  // is room, so the batch never holds much more memory than bytes.
  void take(std::string&& bytes) {
    if (bytes.empty()) return;
    batched_ += bytes.size();
    const bool sparse = bytes.size() < bytes.capacity() / 4;
    if (sparse && !batch_.empty()) {
      std::string& last = batch_.back();
      if (last.capacity() - last.size() >= bytes.size()) {
        last.append(bytes);
        return;
      }
    }
    batch_.push_back(std::move(bytes));
  }

  void clear_batch() {
    batch_.clear();
    batched_ = 0;
  }

  static asio::awaitable<Outcome> write_and_hash(async::Runtime& runtime, std::shared_ptr<platform::File> file,
                                                 std::shared_ptr<RunningSha256> digest,
                                                 std::shared_ptr<const Batch> batch) {
    using namespace asio::experimental::awaitable_operators;
    auto write = [file, batch]() -> Outcome {
      for (const std::string& piece : *batch) {
        if (auto written = file->write_all(piece); !written) return written;
      }
      return ok;
    };
    auto hash = [digest, batch] {
      for (const std::string& piece : *batch) digest->update(piece);
    };
    auto writing = async::run_blocking(runtime, std::move(write));
    auto hashing = async::run_blocking(runtime, std::move(hash));
    auto both = std::move(writing) && std::move(hashing);
    auto written = co_await async::run_on_own_strand(std::move(both));
    co_return written;
  }

  void start_pending() {
    auto batch = std::make_shared<const Batch>(std::move(batch_));
    batch_ = Batch();
    batched_ = 0;
    auto work = write_and_hash(runtime_, file_, digest_, std::move(batch));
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
  Batch batch_;
  std::size_t batched_ = 0;  // bytes in batch_
  std::optional<async::JoinHandle<Outcome>> pending_;
};


}  // namespace

asio::awaitable<AttemptOutcome> run_download_attempt(DownloadCall& call) {
  const DownloadSource& source = call.source;
  const std::uint64_t size = source.size;

  // 1-3: what of the partial file this attempt keeps.
  if (auto running = ensure_download_running(call.control); !running) co_return failed(std::move(running).error());
  AttemptStart start{size, call.options.validator_mode, read_resume_checkpoint(call.paths), 0};
  if (!checkpoint_matches(start.matching, source, start.validator_mode)) start.matching.reset();
  start.offset = start.matching ? part_length(call.paths.part) : 0;
  RunningSha256 digest;
  if (start.offset > 0) {
    auto hashed = co_await hash_existing_file(call.runtime, call.paths.part, call.control);
    if (!hashed) co_return failed(std::move(hashed).error());
    switch (decide_resume(start, hashed->count)) {
      case ResumeStep::continue_part: digest = std::move(hashed->state); break;
      case ResumeStep::restart: co_return clear_and_restart(call.paths);
      case ResumeStep::fail: co_return failed(text_bad_size);
    }
  }

  // 4-5: the request.
  http::Request request;
  request.url = source.url;
  request.headers = build_attempt_request_headers(start);
  auto sending = call.client.send(std::move(request));
  auto raced = co_await race_download_stop(std::move(sending), call.control);
  if (!raced) co_return failed(std::move(raced).error());
  if (!*raced) {
    const http::HttpError& error = raced->error();
    if (start.validator_mode && error.is_redirect_failure()) co_return failed(text_source_changed);
    co_return retry(error.message, 0);
  }
  http::Response response = std::move(**raced);
  const AnswerFacts answer{response.status(), response.headers(), response.final_url(),
                           start.offset == size && sha256_matches(digest, source.sha256)};

  // 6-8: the status, the proof of an unchanged file, lengths and start.
  const AnswerDecision decision = decide_answer(start, answer);
  switch (decision.step) {
    case AnswerStep::fail: co_return failed(decision.message);
    case AnswerStep::restart: co_return clear_and_restart(call.paths);
    case AnswerStep::complete_without_body:
      if (auto refused = check_completion(call.options.verification_gate.get(), call.control)) {
        co_return failed(std::move(*refused));
      }
      co_return AttemptOutcome{AttemptKind::completed, {}, size};
    case AnswerStep::write_body: break;
  }
  if (decision.prelude != WholeFilePrelude::none) {
    const std::uint64_t needed = saturating_add(size, free_space_margin);
    auto free = platform::available_space(call.paths.part.parent_path());
    if (!free) co_return failed(text_free_space_unknown);
    const std::uint64_t available = saturating_add(*free, start.offset);
    if (needed > available) {
      co_return failed("磁盘空间不够：需要 " + std::to_string(needed / 1048576 + (needed % 1048576 != 0)) +
                       " MB，剩 " + std::to_string(available / 1048576) + " MB");
    }
    if (decision.prelude == WholeFilePrelude::check_space_then_clear_partial) {
      if (auto removed = remove_resume_files(call.paths); !removed) co_return failed(std::move(removed).error());
    }
    digest = RunningSha256();
  }

  // 9: the checkpoint of this answer, once per attempt.
  const Metadata written = build_attempt_checkpoint(source, start, answer);
  if (auto stored = write_resume_checkpoint(call.paths, written); !stored) co_return failed(std::move(stored).error());

  // 10-12: open the part file.
  if (auto running = ensure_download_running(call.control); !running) co_return failed(std::move(running).error());
  const platform::OpenMode mode =
      decision.opening == PartOpening::append ? platform::OpenMode::append : platform::OpenMode::write_truncate;
  const stdfs::path part = call.paths.part;
  // The part file is written only as itself, never through a link.
  auto open = [part, mode] { return platform::File::open(part, {.mode = mode, .no_follow = true}); };
  auto opened = co_await async::run_blocking(call.runtime, std::move(open));
  if (!opened) co_return failed(describe_resumable_io_error(opened.error()));
  PartWriter writer(call.runtime, std::make_shared<platform::File>(std::move(*opened)), std::move(digest));
  call.progress.report(decision.start);

  // 13: the body.
  std::uint64_t reached = decision.start;
  std::optional<AttemptOutcome> body_outcome;
  for (;;) {
    if (auto running = ensure_download_running(call.control); !running) {
      body_outcome = failed(std::move(running).error());
      break;
    }
    auto reading = response.next_piece();
    auto piece = co_await race_download_stop_reporting(std::move(reading), call.control, call.progress);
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
