// Resumption in validator mode against the local HTTPS server: bytes left
// behind by an attempt the engine could not trust never end up in the
// finished file, and a partial file of another version of the remote file
// is never continued.
#include <gtest/gtest.h>

#include "core/transfer/engine_fixture.hpp"

namespace ridod::transfer {
namespace {

using ridod::testing::read_bytes;
using ridod::testing::Reply;
using ridod::testing::ServedFile;
using ridod::testing::ServedRequest;

// The finished file is exactly the expected one and nothing else is left.
// (Compared without printing: the files are 300 b of random bytes.)
void expect_exactly(const ResumablePaths& paths, const std::string& content) {
  ASSERT_TRUE(stdfs::exists(paths.target));
  EXPECT_EQ(stdfs::file_size(paths.target), content.size());
  EXPECT_TRUE(read_bytes(paths.target) == content);
  EXPECT_FALSE(stdfs::exists(paths.part));
  EXPECT_FALSE(stdfs::exists(paths.checkpoint));
  EXPECT_FALSE(stdfs::exists(paths.checkpoint_tmp));
}

// A whole-file answer without any validator, broken off after `at` bytes.
testing::Handler untagged_cut_at(std::shared_ptr<const std::string> content, std::uint64_t at) {
  return [=](const ServedRequest&) {
    Reply r;
    r.shared_body = content;
    r.end = content->size();
    r.cut_after = at;
    return r;
  };
}

// A partial answer that covers the whole file, whether a range was asked
// for or not (as some caches do).
testing::Handler always_partial(std::shared_ptr<const std::string> content) {
  return [=](const ServedRequest&) {
    Reply r;
    r.status = 206;
    r.headers = {{"Content-Range", "bytes 0-" + std::to_string(content->size() - 1) + "/" +
                                       std::to_string(content->size())}};
    r.shared_body = content;
    r.end = content->size();
    return r;
  };
}

// An attempt that cannot trust its checkpoint starts at 0 but finds the
// earlier attempt's bytes still in the partial file. A partial answer from
// 0 must replace them, not follow them: the digest only covers the new
// bytes, so appending would move old plus new bytes into place as a
// success.
TEST_F(EngineTest, AnAttemptFromZeroReplacesTheBytesOfAnEarlierOne) {
  options_.validator_mode = true;
  server_.handle_sequence("/file.bin", {untagged_cut_at(content_, 5000), always_partial(content_)});
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  expect_exactly(paths_, *content_);
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].header("Range"));
}

// The remote file changed between two calls: the first call kept 5000
// bytes of the old file under the entity tag "v1"; the server now has the
// expected file under "v2" and answers a range whatever If-Range says.
// Validator mode must notice the other tag, drop the partial file and ask
// again without a range, so the finished file is the expected one.
TEST_F(EngineTest, ValidatorModeDoesNotContinueAPartFileOfAnotherVersion) {
  options_.validator_mode = true;
  const auto old_content = random_content(content_->size(), 99);
  server_.handle("/file.bin", cut_at(old_content, 5000, "\"v1\""));
  auto broken = run();
  ASSERT_FALSE(broken);
  ASSERT_EQ(stdfs::file_size(paths_.part), 5000u);
  ASSERT_TRUE(stdfs::exists(paths_.checkpoint));

  server_.handle("/file.bin", [this](const ServedRequest& request) {
    ServedRequest without_if_range;
    without_if_range.headers.clear();
    if (const auto range = request.header("Range")) without_if_range.headers.emplace_back("Range", *range);
    return ServedFile{content_, "\"v2\"", std::nullopt}.serve(without_if_range);
  });
  const auto before = server_.request_count();
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  expect_exactly(paths_, *content_);
  const auto seen = requests_since(before);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Range"), "bytes=5000-");
  EXPECT_EQ(seen[0].header("If-Range"), "\"v1\"");
  EXPECT_FALSE(seen[1].header("Range"));
  EXPECT_FALSE(seen[1].header("If-Range"));
}

// A resumed download writes its checkpoint's temporary and its part file
// only as themselves, never through a link planted at either name: the
// file the link points at keeps its bytes. A linked part file is no part
// to continue (the download starts again from 0 and ends right); a linked
// temporary is refused.
TEST_F(EngineTest, AResumedDownloadWritesThroughNoLinkAtItsOwnNames) {
  options_.validator_mode = true;
  for (const bool at_temporary : {true, false}) {
    SCOPED_TRACE(at_temporary ? "checkpoint temporary" : "part file");
    server_.handle("/file.bin", cut_at(content_, 5000, "\"v1\""));
    ASSERT_FALSE(run());
    ASSERT_TRUE(stdfs::exists(paths_.checkpoint));
    const auto victim = paths_.part.parent_path().parent_path() / "victim.txt";
    const auto planted = at_temporary ? paths_.checkpoint_tmp : paths_.part;
    if (at_temporary) {
      write_bytes(victim, "the player's own file");
    } else {
      // The part file's bytes stand behind the link, so its size and the
      // checkpoint would still let the attempt append.
      stdfs::rename(paths_.part, victim);
    }
    stdfs::create_symlink(victim, planted);
    const std::string before = read_bytes(victim);
    server_.handle("/file.bin", [this](const ServedRequest& request) {
      return ServedFile{content_, "\"v1\"", std::nullopt}.serve(request);
    });
    const auto result = run();
    EXPECT_EQ(read_bytes(victim), before);
    if (at_temporary) {
      EXPECT_FALSE(result);
      EXPECT_TRUE(stdfs::is_symlink(planted));
    } else {
      ASSERT_TRUE(result) << result.error();
      expect_exactly(paths_, *content_);
    }
    for (const auto& path : {planted, victim, paths_.part, paths_.checkpoint, paths_.target}) stdfs::remove(path);
  }
}

}  // namespace
}  // namespace ridod::transfer
