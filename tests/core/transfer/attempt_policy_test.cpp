// The decisions of one download attempt as tables: what is kept of a
// partial file, which headers ask for the rest, what each answer leads to
// and which checkpoint is written for it.
#include "core/transfer/attempt_policy.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "core/transfer/engine.hpp"

namespace ridod::transfer {

// GoogleTest finds this operator by argument-dependent lookup when it prints a failed comparison,
// so it stands outside the unnamed namespace below. The enum values index the name arrays
// directly: the names must keep the order of the enumerators, and a new enumerator needs a name
// here or the lookup reads past the end.
std::ostream& operator<<(std::ostream& out, const AnswerDecision& d) {
  static constexpr const char* steps[] = {"fail", "restart", "complete_without_body", "write_body"};
  static constexpr const char* openings[] = {"truncate", "append"};
  static constexpr const char* preludes[] = {"none", "check_space", "check_space_then_clear_partial"};
  return out << steps[static_cast<int>(d.step)] << " \"" << d.message << "\" start=" << d.start << " "
             << openings[static_cast<int>(d.opening)] << " " << preludes[static_cast<int>(d.prelude)];
}

namespace {

// The tables also spell this size out as text, as in "1000" and "bytes 0-999/1001", so a new value
// means changing those rows too.
constexpr std::uint64_t file_size = 1000;
// Made of letters rather than digits, so that the same digest in capitals is a different string
// and can test the comparison.
const std::string digest(64, 'a');

// The address carries a query on purpose: the checkpoint test at the end shows that it is dropped
// before the address is written.
DownloadSource source() { return {"https://dl.example.test/file.bin?sig=1", "1.0", file_size, digest}; }

// Version, size and digest agree with source(), so a row that uses this unchanged differs only in
// its validators. The url member is not set here; tests that need one assign it afterwards.
Metadata checkpoint_with(std::optional<std::string> etag, std::optional<std::string> last_modified,
                         std::optional<std::string> response_url = std::nullopt) {
  Metadata m;
  m.version = "1.0";
  m.size = file_size;
  m.sha256 = digest;
  m.etag = std::move(etag);
  m.last_modified = std::move(last_modified);
  m.response_url = std::move(response_url);
  return m;
}

// EXPECT_TRUE records a failure but does not stop the function, so value_or supplies an empty Url
// instead of reading a value that is not there.
http::Url url_of(std::string_view text) {
  auto url = http::parse_url(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(http::Url{});
}

// The default final address equals the response address of the dated checkpoint in the Answers
// test; a row that wants a different place passes its own. A matching digest of the kept bytes is
// not assumed, and is switched on separately where a 416 needs it.
AnswerFacts answer(int status, http::Headers headers, std::string_view final_url = "https://dl.example.test/file.bin") {
  return AnswerFacts{status, std::move(headers), url_of(final_url), false};
}

// The last position in a Content-Range is inclusive, hence the minus one: a start of 500 gives
// "bytes 500-999/1000", which is 500 bytes.
std::string range_of(std::uint64_t start) {
  return "bytes " + std::to_string(start) + "-" + std::to_string(file_size - 1) + "/" + std::to_string(file_size);
}

AnswerDecision write_body(std::uint64_t start, PartOpening opening, WholeFilePrelude prelude) {
  AnswerDecision d{AnswerStep::write_body};
  d.start = start;
  d.opening = opening;
  d.prelude = prelude;
  return d;
}
AnswerDecision failing(std::string message) { return {AnswerStep::fail, std::move(message)}; }

// Version, size and digest must agree in both modes. Validator mode also wants something to
// compare the server's copy by: a strong tag, or a non-empty Last-Modified stored together with
// its response address.
TEST(AttemptPolicy, CheckpointMatching) {
  struct Case {
    const char* what;
    Metadata checkpoint;
    bool validator_mode;
    bool matches;
  };
  auto with_version = [](std::string v) {
    auto m = checkpoint_with("\"v1\"", std::nullopt);
    m.version = std::move(v);
    return m;
  };
  // Digests are compared without regard to letter case, so this checkpoint still matches; versions
  // are compared exactly.
  auto with_upper_digest = [] {
    auto m = checkpoint_with("\"v1\"", std::nullopt);
    m.sha256 = std::string(64, 'A');
    return m;
  };
  auto with_size = [] {
    auto m = checkpoint_with("\"v1\"", std::nullopt);
    m.size = file_size + 1;
    return m;
  };
  // The address takes no part in the match: the same version, size and digest behind another url
  // is still the same file.
  auto with_other_url = [] {
    auto m = checkpoint_with("\"v1\"", std::nullopt);
    m.url = "https://cdn.example.test/elsewhere";
    return m;
  };
  // The row with one quotation mark guards the tag check: that single character both starts and
  // ends with a quote, yet it is not a quoted tag. The same weak tag, or no validator at all, is
  // refused in validator mode and accepted outside it.
  const Case cases[] = {
      {"strong tag", checkpoint_with("\"v1\"", std::nullopt), true, true},
      {"strong tag outside validator mode", checkpoint_with("\"v1\"", std::nullopt), false, true},
      {"weak tag only", checkpoint_with("W/\"v1\"", std::nullopt), true, false},
      {"weak tag outside validator mode", checkpoint_with("W/\"v1\"", std::nullopt), false, true},
      {"one quotation mark", checkpoint_with("\"", std::nullopt), true, false},
      {"no validators", checkpoint_with(std::nullopt, std::nullopt), true, false},
      {"no validators outside validator mode", checkpoint_with(std::nullopt, std::nullopt), false, true},
      {"last-modified with response address", checkpoint_with(std::nullopt, "Mon", "https://dl.example.test/f"),
       true, true},
      {"empty last-modified", checkpoint_with(std::nullopt, "", "https://dl.example.test/f"), true, false},
      {"last-modified without response address", checkpoint_with(std::nullopt, "Mon"), true, false},
      {"version differs in case", with_version("1.0A"), false, false},
      {"digest in capitals", with_upper_digest(), true, true},
      {"other size", with_size(), false, false},
      {"other address, same file", with_other_url(), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkpoint_matches(c.checkpoint, source(), c.validator_mode), c.matches) << c.what;
  }
  // Without a checkpoint there is nothing to match, even outside validator mode, where the
  // validators are not asked for.
  EXPECT_FALSE(checkpoint_matches(std::nullopt, source(), false));
  // Both versions now have the same length and differ only in the case of the last letter, which
  // is enough to refuse the checkpoint.
  auto v = source();
  v.version = "1.0a";
  EXPECT_FALSE(checkpoint_matches(with_version("1.0A"), v, false));
}

// The kept bytes are continued only if the offset equals the counted bytes and does not exceed the
// file size. Otherwise validator mode starts over, while the other mode fails the attempt.
TEST(AttemptPolicy, WhatIsKeptOfThePartialFile) {
  struct Case {
    std::uint64_t offset;
    std::uint64_t counted;
    bool validator_mode;
    ResumeStep step;
  };
  // An offset equal to the file size still continues: the request then asks for bytes from 1000
  // on, and the 416 rows of the Answers test settle whether the file is complete. At 1001 the two
  // counts agree, but the part is longer than the file.
  const Case cases[] = {
      {500, 500, false, ResumeStep::continue_part},  {500, 500, true, ResumeStep::continue_part},
      {file_size, file_size, true, ResumeStep::continue_part}, {500, 499, false, ResumeStep::fail},
      {500, 499, true, ResumeStep::restart},         {file_size + 1, file_size + 1, false, ResumeStep::fail},
      {file_size + 1, file_size + 1, true, ResumeStep::restart},
  };
  for (const auto& c : cases) {
    // The checkpoint is the same in each row, so only the offset, the count and the mode can
    // change the outcome.
    const AttemptStart start{file_size, c.validator_mode, checkpoint_with("\"v1\"", std::nullopt), c.offset};
    EXPECT_EQ(decide_resume(start, c.counted), c.step) << c.offset << "/" << c.counted << " " << c.validator_mode;
  }
}

// A range is asked for only when bytes are kept; at offset 0 the stored validators are ignored.
// The identity encoding is sent in both situations, because a compressed body would make byte
// offsets and lengths disagree with those of the file.
TEST(AttemptPolicy, RequestHeaders) {
  struct Case {
    const char* what;
    std::uint64_t offset;
    bool validator_mode;
    Metadata checkpoint;
    http::Headers headers;
  };
  const http::Header identity{"Accept-Encoding", "identity"};
  const http::Header range{"Range", "bytes=500-"};
  // If-Range asks the server to send the whole file if it has changed. A usable tag wins over the
  // date. A weak tag is passed over for the date in validator mode, but sent as it stands outside
  // it. With neither validator stored, the range goes out without a condition.
  const Case cases[] = {
      {"fresh start", 0, true, checkpoint_with("\"v1\"", "Mon"), {identity}},
      {"strong tag", 500, true, checkpoint_with("\"v1\"", "Mon", "https://dl.example.test/f"),
       {identity, range, {"If-Range", "\"v1\""}}},
      {"last-modified in validator mode", 500, true,
       checkpoint_with("W/\"v1\"", "Mon", "https://dl.example.test/f"), {identity, range, {"If-Range", "Mon"}}},
      {"weak tag outside validator mode", 500, false, checkpoint_with("W/\"v1\"", "Mon"),
       {identity, range, {"If-Range", "W/\"v1\""}}},
      {"last-modified outside validator mode", 500, false, checkpoint_with(std::nullopt, "Mon"),
       {identity, range, {"If-Range", "Mon"}}},
      {"nothing to compare", 500, false, checkpoint_with(std::nullopt, std::nullopt), {identity, range}},
  };
  for (const auto& c : cases) {
    const AttemptStart start{file_size, c.validator_mode, c.checkpoint, c.offset};
    EXPECT_EQ(build_attempt_request_headers(start), c.headers) << c.what;
  }
}

// A 206 is appended only if its range starts at the offset, its total is the file size and its
// validators do not contradict the checkpoint. A missing tag counts as a change in validator mode
// only; a different tag restarts in both modes. A range or length that does not fit restarts in
// validator mode when bytes are kept. With no kept bytes, or outside that mode, the misfit rows
// fail.
TEST(AttemptPolicy, Answers) {
  struct Case {
    const char* what;
    AttemptStart start;
    AnswerFacts answer;
    AnswerDecision decision;
  };
  const std::string size_text = text_bad_size;
  const auto strong = checkpoint_with("\"v1\"", std::nullopt);
  // The date counts only together with the place it came from: the same "Mon" from other.bin leads
  // to a restart.
  const auto dated = checkpoint_with(std::nullopt, "Mon", "https://dl.example.test/file.bin");
  const auto none = std::optional<Metadata>();
  // Used at two offsets: at 1000 the matching digest completes the download without a body, while
  // at 500 the part is too short and the attempt restarts regardless of the digest.
  auto complete = answer(416, {});
  complete.kept_digest_matches = true;
  const auto keep = WholeFilePrelude::none;
  const auto space = WholeFilePrelude::check_space;
  const auto clear = WholeFilePrelude::check_space_then_clear_partial;
  // A 416 at offset 0 fails like other bad statuses, since a restart would only repeat the same
  // request. A 200 is written from 0 into a truncated file even if a range was asked for, and with
  // a checkpoint in validator mode the partial state is cleared after the space check. Its
  // Content-Length may be absent or carry a plus sign, but "999", "1 000", an empty text and
  // "-1000" are refused.
  const Case cases[] = {
      // Statuses.
      {"403", {file_size, false, strong, 500}, answer(403, {}), failing(text_address_expired)},
      {"410", {file_size, true, strong, 500}, answer(410, {}), failing(text_address_expired)},
      {"404", {file_size, false, none, 0}, answer(404, {}), failing("下载失败，HTTP状态码: 404")},
      {"302", {file_size, false, none, 0}, answer(302, {}), failing("下载失败，HTTP状态码: 302")},
      {"416 at 0", {file_size, false, none, 0}, answer(416, {}), failing("下载失败，HTTP状态码: 416")},
      {"416 whole and right", {file_size, true, strong, file_size}, complete, {AnswerStep::complete_without_body}},
      {"416 whole but wrong", {file_size, true, strong, file_size}, answer(416, {}), {AnswerStep::restart}},
      {"416 half", {file_size, false, strong, 500}, complete, {AnswerStep::restart}},
      // Whole-file answers: always from 0, emptied first.
      {"200", {file_size, false, none, 0}, answer(200, {{"Content-Length", "1000"}}),
       write_body(0, PartOpening::truncate, space)},
      {"200 to a range", {file_size, false, strong, 500}, answer(200, {}), write_body(0, PartOpening::truncate, space)},
      {"200 in validator mode", {file_size, true, strong, 500}, answer(200, {}),
       write_body(0, PartOpening::truncate, clear)},
      {"200 with +length", {file_size, false, none, 0}, answer(200, {{"Content-Length", "+1000"}}),
       write_body(0, PartOpening::truncate, space)},
      {"200 short length", {file_size, false, none, 0}, answer(200, {{"Content-Length", "999"}}), failing(size_text)},
      {"200 blank in length", {file_size, false, none, 0}, answer(200, {{"Content-Length", "1 000"}}),
       failing(size_text)},
      {"200 empty length", {file_size, false, none, 0}, answer(200, {{"Content-Length", ""}}), failing(size_text)},
      {"200 negative length", {file_size, false, none, 0}, answer(200, {{"Content-Length", "-1000"}}),
       failing(size_text)},
      // Partial answers that continue the kept bytes.
      {"206 same tag", {file_size, true, strong, 500}, answer(206, {{"ETag", "\"v1\""}, {"Content-Range", range_of(500)}}),
       write_body(500, PartOpening::append, keep)},
      {"206 same date and place", {file_size, true, dated, 500},
       answer(206, {{"Last-Modified", "Mon"}, {"Content-Range", range_of(500)}}),
       write_body(500, PartOpening::append, keep)},
      {"206 without a tag outside validator mode", {file_size, false, strong, 500},
       answer(206, {{"Content-Range", range_of(500)}}), write_body(500, PartOpening::append, keep)},
      // Partial answers from 0 (no kept bytes): written from 0 into an
      // emptied file, whatever was left behind by an earlier attempt.
      {"206 from 0 without checkpoint", {file_size, true, none, 0}, answer(206, {{"Content-Range", range_of(0)}}),
       write_body(0, PartOpening::truncate, keep)},
      {"206 from 0 outside validator mode", {file_size, false, none, 0}, answer(206, {{"Content-Range", range_of(0)}}),
       write_body(0, PartOpening::truncate, keep)},
      // A changed file.
      {"206 other tag", {file_size, true, strong, 500}, answer(206, {{"ETag", "\"v2\""}, {"Content-Range", range_of(500)}}),
       {AnswerStep::restart}},
      {"206 no tag in validator mode", {file_size, true, strong, 500}, answer(206, {{"Content-Range", range_of(500)}}),
       {AnswerStep::restart}},
      {"206 other tag outside validator mode", {file_size, false, strong, 500},
       answer(206, {{"ETag", "\"v2\""}, {"Content-Range", range_of(500)}}), {AnswerStep::restart}},
      {"206 other date", {file_size, true, dated, 500},
       answer(206, {{"Last-Modified", "Tue"}, {"Content-Range", range_of(500)}}), {AnswerStep::restart}},
      {"206 same date, other place", {file_size, true, dated, 500},
       answer(206, {{"Last-Modified", "Mon"}, {"Content-Range", range_of(500)}}, "https://dl.example.test/other.bin"),
       {AnswerStep::restart}},
      // Ranges that do not fit.
      {"206 elsewhere in validator mode", {file_size, true, strong, 500},
       answer(206, {{"ETag", "\"v1\""}, {"Content-Range", range_of(400)}}), {AnswerStep::restart}},
      {"206 elsewhere outside validator mode", {file_size, false, strong, 500},
       answer(206, {{"ETag", "\"v1\""}, {"Content-Range", range_of(400)}}), failing(size_text)},
      {"206 other total", {file_size, false, none, 0}, answer(206, {{"Content-Range", "bytes 0-999/1001"}}),
       failing(size_text)},
      {"206 from 0 elsewhere in validator mode", {file_size, true, none, 0},
       answer(206, {{"Content-Range", range_of(5)}}), failing(size_text)},
      {"206 length disagrees", {file_size, true, strong, 500},
       answer(206, {{"ETag", "\"v1\""}, {"Content-Range", range_of(500)}, {"Content-Length", "499"}}),
       {AnswerStep::restart}},
      {"206 without range", {file_size, false, none, 0}, answer(206, {}), failing(size_text)},
  };
  for (const auto& c : cases) {
    const auto decision = decide_answer(c.start, c.answer);
    EXPECT_EQ(decision, c.decision) << c.what;
  }
}

// The two modes store different addresses. Outside validator mode it is the source's url, without
// its query; in validator mode url stays unset and the final address after redirects goes into
// response_url, cut after its path.
TEST(AttemptPolicy, CheckpointOfAnAnswer) {
  struct Case {
    const char* what;
    AttemptStart start;
    AnswerFacts answer;
    Metadata written;
  };
  // Version, size and digest come from checkpoint_with, so each row also expects the identity of
  // source() in the written checkpoint.
  auto expect = [](std::optional<std::string> url, std::optional<std::string> response_url,
                   std::optional<std::string> etag, std::optional<std::string> modified) {
    Metadata m = checkpoint_with(std::move(etag), std::move(modified), std::move(response_url));
    m.url = std::move(url);
    return m;
  };
  // Its validators survive a 206 that sends none, because the kept bytes are still part of the
  // same file. A 200 replaces those bytes, so the old tag and date must not be written for the new
  // body.
  const auto stored = checkpoint_with("\"v1\"", "Mon");
  // The address as written: without the query that signs it.
  const std::string address = "https://dl.example.test/file.bin";
  // In the last row the tag holds the control character \x01 and is left out, which leaves the
  // checkpoint without a validator instead of with one that could not be sent back in a header.
  const Case cases[] = {
      {"200 outside validator mode", {file_size, false, std::nullopt, 0},
       answer(200, {{"ETag", "\"v1\""}, {"Last-Modified", "Mon"}}), expect(address, std::nullopt, "\"v1\"", "Mon")},
      {"200 in validator mode keeps the final address up to its path", {file_size, true, std::nullopt, 0},
       answer(200, {{"ETag", "\"v1\""}}, "https://mirror.example.test/a/file.bin?token=x#f"),
       expect(std::nullopt, "https://mirror.example.test/a/file.bin", "\"v1\"", std::nullopt)},
      {"206 carries the stored validators", {file_size, false, stored, 500}, answer(206, {}),
       expect(address, std::nullopt, "\"v1\"", "Mon")},
      {"200 does not carry them", {file_size, false, stored, 500}, answer(200, {}),
       expect(address, std::nullopt, std::nullopt, std::nullopt)},
      {"invisible tag left out", {file_size, false, std::nullopt, 0}, answer(200, {{"ETag", "\"v\x01\""}}),
       expect(address, std::nullopt, std::nullopt, std::nullopt)},
  };
  for (const auto& c : cases) EXPECT_EQ(build_attempt_checkpoint(source(), c.start, c.answer), c.written) << c.what;
}

}  // namespace
}  // namespace ridod::transfer
