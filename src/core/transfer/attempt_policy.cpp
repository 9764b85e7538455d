// The decisions of one download attempt (see the header).
#include "core/transfer/attempt_policy.hpp"

#include "core/transfer/engine.hpp"

namespace ridod::transfer {
namespace {

// Tab and 32 to 126 pass, and so does an empty string. The cast matters where char is signed,
// since bytes from 0x80 up would be negative there.
bool visible_ascii(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 32 && u <= 126))) return false;
  }
  return true;
}

// A weak tag starts with W/ and so fails the first quote. The length test stops a lone quote from
// serving as both ends.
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

// A header with other bytes is treated as absent, so such a value never gets into a checkpoint or
// a comparison.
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

AnswerDecision failed_answer(std::string message) { return {AnswerStep::fail, std::move(message)}; }
AnswerDecision restart_answer() { return {AnswerStep::restart}; }

// The body from `start` on: from byte 0 the partial file is emptied first,
// whatever the status, so no byte of an earlier attempt stays before or
// after the new ones.
AnswerDecision write_from(std::uint64_t start, WholeFilePrelude prelude) {
  AnswerDecision d{AnswerStep::write_body};
  d.start = start;
  d.opening = start == 0 ? PartOpening::truncate : PartOpening::append;
  d.prelude = prelude;
  return d;
}

// A partial answer for an attempt with a matching checkpoint must show that
// the remote file is still the one the partial file holds.
bool partial_answer_shows_change(const AttemptStart& start, const AnswerFacts& answer) {
  if (!start.matching) return false;
  if (start.validator_mode) {
    // In validator mode an answer that lacks the validator counts as changed, because nothing then
    // proves the file is the same.
    return start.offset > 0 && !response_validators_match(*start.matching, answer.headers, answer.final_url);
  }
  const auto etag = visible_header(answer.headers, "ETag");
  // Outside validator mode only two ETags that differ count as a change; a missing one is let
  // through, and the digest of the finished file decides.
  return etag && start.matching->etag && *start.matching->etag != *etag;
}

}  // namespace

// run_download_attempt drops a checkpoint that fails here and starts at offset 0, so a match is
// the precondition for keeping any partial bytes.
bool checkpoint_matches(const std::optional<Metadata>& checkpoint, const DownloadSource& source,
                        bool validator_mode) {
  if (!checkpoint) return false;
  if (checkpoint->version != source.version || checkpoint->size != source.size ||
      !ascii_iequals(checkpoint->sha256, source.sha256)) {
    return false;
  }
  if (!validator_mode) return true;
  // Validator mode needs something that response_validators_match can compare later; these
  // conditions must stay in step with its two branches and with the If-Range choice.
  return strong_etag(checkpoint->etag) ||
         (checkpoint->response_url && checkpoint->last_modified && !checkpoint->last_modified->empty());
}

bool response_validators_match(const Metadata& checkpoint, const http::Headers& headers,
                               const http::Url& final_url) {
  // A strong ETag decides alone: if it is missing from the answer or differs, an equal
  // Last-Modified does not help.
  if (strong_etag(checkpoint.etag)) {
    const auto etag = visible_header(headers, "ETag");
    return etag && *etag == *checkpoint.etag;
  }
  if (checkpoint.response_url && checkpoint.last_modified && !checkpoint.last_modified->empty()) {
    const auto modified = visible_header(headers, "Last-Modified");
    if (!modified || *modified != *checkpoint.last_modified) return false;
    const auto stored = http::parse_url(*checkpoint.response_url);
    // Last-Modified is weaker proof, so the answer must also come from the same host and path. The
    // query is not compared.
    return stored && stored->host == final_url.host && stored->path == final_url.path;
  }
  return false;
}

ResumeStep decide_resume(const AttemptStart& start, std::uint64_t counted) {
  // `counted` is what hashing actually read, so it differs if the file changed length after it was
  // measured. An offset equal to the size may continue: the server can then answer 416, and
  // decide_answer completes from the digest.
  if (counted == start.offset && start.offset <= start.size) return ResumeStep::continue_part;
  return start.validator_mode ? ResumeStep::restart : ResumeStep::fail;
}

http::Headers build_attempt_request_headers(const AttemptStart& start) {
  // A compressed body would make offsets, lengths and the digest refer to other bytes than the
  // file's.
  http::Headers headers{{"Accept-Encoding", "identity"}};
  if (start.offset == 0 || !start.matching) return headers;
  const Metadata& kept = *start.matching;
  headers.push_back({"Range", "bytes=" + std::to_string(start.offset) + "-"});
  std::optional<std::string> if_range;
  // If-Range asks the server for the whole file with status 200 when the validator no longer fits,
  // instead of a piece of a different file. In validator mode one of the two inner branches
  // applies to any checkpoint that passed checkpoint_matches.
  if (start.validator_mode) {
    if (strong_etag(kept.etag)) {
      if_range = kept.etag;
    } else if (kept.response_url && kept.last_modified && !kept.last_modified->empty()) {
      if_range = kept.last_modified;
    }
  } else if (kept.etag) {
    if_range = kept.etag;
  } else if (kept.last_modified) {
    if_range = kept.last_modified;
  }
  if (if_range) headers.push_back({"If-Range", *if_range});
  return headers;
}

AnswerDecision decide_answer(const AttemptStart& start, const AnswerFacts& answer) {
  const int status = answer.status;
  if (status == 403 || status == 410) return failed_answer(text_address_expired);
  if (status == 416) {
    // At offset 0 no Range was sent, so a restart would only repeat the same request.
    if (start.offset == 0) return failed_answer(std::string(text_http_status) + "416");
    // With all 1000 of 1000 bytes on disk, "bytes=1000-" asks for nothing that exists, so 416 is
    // the expected answer and the digest tells whether the file is finished.
    if (start.offset == start.size && answer.kept_digest_matches) return {AnswerStep::complete_without_body};
    return restart_answer();
  }
  if (status != 200 && status != 206) return failed_answer(std::string(text_http_status) + std::to_string(status));

  // This comes before the length checks so that a changed file leads to a restart and not to a
  // size failure.
  if (status == 206 && partial_answer_shows_change(start, answer)) return restart_answer();

  std::optional<std::uint64_t> content_length;
  if (const auto* raw = http::find_header(answer.headers, "Content-Length")) {
    content_length = http::parse_content_length(*raw);
    if (!content_length) return failed_answer(text_bad_size);
  }
  if (status == 206) {
    std::optional<ContentRange> range;
    if (const auto* raw = http::find_header(answer.headers, "Content-Range"); raw && visible_ascii(*raw)) {
      range = parse_content_range(*raw);
    }
    // For size 1000 and offset 400, "bytes 400-999/1000" fits with a Content-Length of 600 or
    // none. The order keeps the subtraction from wrapping. A range that stops early, such as
    // 400-699, is accepted too; the attempt then ends at 700 and reports a retry.
    const bool accepted = range && range->start == start.offset && range->start <= range->end &&
                          range->end < range->total && range->total == start.size &&
                          (!content_length || *content_length == range->end - range->start + 1);
    if (!accepted) return start.validator_mode && start.offset > 0 ? restart_answer() : failed_answer(text_bad_size);
    // No prelude means that the caller keeps its running digest of the bytes already on disk.
    return write_from(start.offset, WholeFilePrelude::none);
  }
  // A 200 carries the whole file even if a range was asked for, so the length is held against the
  // full size and writing starts at byte 0.
  if (content_length && *content_length != start.size) return failed_answer(text_bad_size);
  return write_from(0, start.validator_mode ? WholeFilePrelude::check_space_then_clear_partial
                                            : WholeFilePrelude::check_space);
}

Metadata build_attempt_checkpoint(const DownloadSource& source, const AttemptStart& start,
                                  const AnswerFacts& answer) {
  Metadata written;
  written.version = source.version;
  written.size = source.size;
  written.sha256 = source.sha256;
  // Each mode fills only its own address field; validator mode needs response_url for the
  // comparison by host and path.
  if (start.validator_mode) {
    written.response_url = answer.final_url.up_to_path();
  } else {
    // A presigned address carries its signature in the query; the
    // checkpoint lies beside the download where reports can pick it up,
    // and resuming never reads the address back, so the query stays out.
    written.url = source.url.substr(0, source.url.find_first_of("?#"));
  }
  // A 206 continues the known file and may leave out a header, so the old value still holds. A 200
  // may bring a different file, and mixing in old validators would tie its bytes to the wrong one.
  const bool carry_over = answer.status == 206 && start.matching.has_value();
  written.etag = visible_header(answer.headers, "ETag");
  if (!written.etag && carry_over) written.etag = start.matching->etag;
  written.last_modified = visible_header(answer.headers, "Last-Modified");
  if (!written.last_modified && carry_over) written.last_modified = start.matching->last_modified;
  return written;
}

}  // namespace ridod::transfer
