// What one download attempt decides, apart from the work it does.
//
// An attempt reads the partial file back, sends one request, reads the
// answer's head and streams the body; every choice in between depends only
// on a few facts: the resume offset, the checkpoint that still belongs to
// the download, the answer's status, headers and final address, and
// whether the engine runs in validator mode. Those choices live here as
// pure functions so that each rule can be read in one place and checked
// with a table, while the attempt itself only carries them out.
//
// The promises that matter most:
// - bytes of an earlier answer are never continued unless the checkpoint
//   still belongs to this download and (for a partial answer) the server
//   proved the file unchanged;
// - an attempt that writes from byte 0 always empties the partial file
//   first, so nothing left over from an earlier attempt or an earlier
//   version can end up in front of or behind the new bytes;
// - every answer that cannot be trusted ends in a named outcome (fail with
//   its text, or restart after the partial files are removed), never in a
//   silent mix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/http/client.hpp"
#include "core/http/url.hpp"
#include "core/transfer/checkpoint.hpp"
#include "core/transfer/source.hpp"

namespace ridod::transfer {

// The checkpoint belongs to this download: same version (bytes), size and
// digest (ASCII case ignored); in validator mode also a strong entity tag,
// or a response address with a non-empty Last-Modified.
bool checkpoint_matches(const std::optional<Metadata>& checkpoint, const DownloadSource& source,
                        bool validator_mode);

// A partial answer proves the remote file unchanged (validator mode).
bool response_validators_match(const Metadata& checkpoint, const http::Headers& headers,
                               const http::Url& final_url);

// What an attempt starts from: the file's size, the mode, the checkpoint
// that still belongs to the download (none when it did not match) and the
// bytes of the partial file it keeps (0 without such a checkpoint).
struct AttemptStart {
  std::uint64_t size = 0;
  bool validator_mode = false;
  std::optional<Metadata> matching;
  std::uint64_t offset = 0;
};

// Whether a partial file read back at the attempt's start may be continued.
enum class ResumeStep {
  continue_part,  // the bytes read back are the offset's; go on from there
  restart,        // remove the partial files and start again from 0
  fail,           // the size text ends the call
};
// `counted` is the byte count that reading the partial file back gave.
ResumeStep decide_resume(const AttemptStart& start, std::uint64_t counted);

// The engine's request headers: Accept-Encoding always; Range and If-Range
// when the attempt continues a partial file.
http::Headers build_attempt_request_headers(const AttemptStart& start);

// The head of the answer, as far as the decisions need it.
struct AnswerFacts {
  int status = 0;
  http::Headers headers;
  http::Url final_url;
  // The bytes kept so far have the source's digest (only a 416 asks).
  bool kept_digest_matches = false;
};

enum class AnswerStep {
  fail,                   // the call ends with `message`
  restart,                // remove the partial files, then a new attempt at once
  complete_without_body,  // a 416 for a partial file that is already whole
  write_body,             // stream the body into the partial file from `start`
};

// How the partial file is opened for the body.
enum class PartOpening {
  truncate,  // emptied first: the body is written from byte 0
  append,    // the body continues the bytes kept
};

// Work the attempt does before a whole-file answer is written.
enum class WholeFilePrelude {
  none,                            // a partial answer: nothing
  check_space,                     // free space again, then write
  check_space_then_clear_partial,  // validator mode: free space, then remove the partial files
};

struct AnswerDecision {
  AnswerStep step = AnswerStep::fail;
  std::string message;     // fail
  std::uint64_t start = 0;  // write_body: the first byte the body fills
  PartOpening opening = PartOpening::truncate;
  WholeFilePrelude prelude = WholeFilePrelude::none;
  friend bool operator==(const AnswerDecision&, const AnswerDecision&) = default;
};

// The status, the proof of an unchanged file, the lengths and the start
// position of one answer. A body written from byte 0 always truncates.
AnswerDecision decide_answer(const AttemptStart& start, const AnswerFacts& answer);

// The checkpoint written for an accepted answer, before its first byte.
Metadata build_attempt_checkpoint(const DownloadSource& source, const AttemptStart& start,
                                  const AnswerFacts& answer);

}  // namespace ridod::transfer
