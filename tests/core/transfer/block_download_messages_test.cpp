// The download task's and the tool install's reading of the engine's
// failure messages, as tables; and the engine's own texts, so that a
// changed text shows up here instead of as a silently reclassified failure.
#include "core/transfer/block_download_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/transfer/control.hpp"
#include "core/transfer/engine.hpp"
#include "core/transfer/source.hpp"

namespace ridod::transfer {
namespace {

using B = BlockDownloadFailure;
using T = ToolDownloadFailure;

struct MessageCase {
  std::string message;
  B block;
  T tool;
};

TEST(DownloadMessages, ClassesOfEveryRule) {
  const std::vector<MessageCase> cases = {
      {"下载已暂停", B::paused, T::paused},
      {"下载已取消", B::cancelled, T::other},
      {"下载中断了：连接被重置", B::transfer_failed, T::other},
      {"下载中断了：", B::transfer_failed, T::other},
      // Whatever status code follows, with or without the blank.
      {"下载失败，HTTP状态码: 503", B::transfer_failed, T::other},
      {"下载失败，HTTP状态码: 404", B::transfer_failed, T::other},
      {"下载失败，HTTP状态码:500", B::transfer_failed, T::other},
      {"磁盘空间不够：需要 12 MB，剩 3 MB", B::disk_full, T::disk_full},
      {"读写语音包缓存失败: 拒绝访问。 (os error 5)", B::local_file_error, T::other},
      {"读写语音包缓存失败:", B::local_file_error, T::other},
      {"下载的文件大小不对，没下", B::wrong_file, T::wrong_file},
      {"下载的文件校验不对，已经删了，请重新下载", B::wrong_file, T::wrong_file},
      {"下载地址过期了", B::source_expired, T::other},
      {"下载源已变更", B::source_expired, T::other},
      {"download verification phase rejected", B::verification_refused, T::other},
      // Whole texts are compared whole.
      {"下载已暂停。", B::other, T::other},
      {" 下载已暂停", B::other, T::other},
      {"下载已取消了", B::other, T::other},
      {"下载地址过期了！", B::other, T::other},
      {"download verification phase rejected: late", B::other, T::other},
      {"下载的文件大小不对", B::other, T::other},
      // Prefixes only at the start.
      {"错误：下载中断了：超时", B::other, T::other},
      {"x磁盘空间不够：", B::other, T::other},
      {"下载缓存文件名无效", B::other, T::other},
      {"响应在文件下完前结束", B::other, T::other},
      {"", B::other, T::other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_block_download_message(c.message), c.block) << c.message;
    EXPECT_EQ(classify_tool_download_message(c.message), c.tool) << c.message;
  }
}

TEST(DownloadMessages, ClassNumbersAreTheTasksOwn) {
  const std::vector<std::pair<B, int>> numbers = {
      {B::paused, 0},          {B::cancelled, 1},     {B::transfer_failed, 3},      {B::disk_full, 4},
      {B::local_file_error, 5}, {B::wrong_file, 6},    {B::source_expired, 7},
      {B::verification_refused, 8}, {B::other, 10},
  };
  for (const auto& [failure, number] : numbers) EXPECT_EQ(static_cast<int>(failure), number);
}

// The texts the engine really produces fall into the classes meant for them.
TEST(DownloadMessages, TheEnginesOwnTextsAreRecognised) {
  const std::vector<std::pair<std::string, B>> cases = {
      {text_paused, B::paused},
      {text_cancelled, B::cancelled},
      {std::string(text_interrupted) + "timed out", B::transfer_failed},
      {std::string(text_http_status) + "502", B::transfer_failed},
      {text_bad_size, B::wrong_file},
      {text_digest_mismatch, B::wrong_file},
      {text_address_expired, B::source_expired},
      {text_source_changed, B::source_expired},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(classify_block_download_message(message), expected) << message;
  }
  static_assert(classify_block_download_message("下载已暂停") == B::paused);
}

}  // namespace
}  // namespace ridod::transfer
