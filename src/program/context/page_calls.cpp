/*
 * Turns a page call's arguments into a PageCall and runs a host's body away from the calling
 * thread, answering with the body's value, its own error or the prepared failure.
 */
#include "program/context/page_calls.hpp"

#include <algorithm>
#include <exception>

#include <asio/post.hpp>

#include "core/async/runtime.hpp"

namespace ridod::program {

Result<PageCall, json::Value> read_page_call(const shell::CommandCall& call, std::initializer_list<PageField> fields) {
  const auto wants = [&](PageField field) { return std::find(fields.begin(), fields.end(), field) != fields.end(); };
  PageCall page;
  page.generation = RIDOD_TRY(shell::command_argument<std::uint32_t>(call, "generation"));
  // A field not asked for keeps its default even when the call carries it: seq stays 0, so a host
  // must read only what it named.
  if (wants(PageField::seq)) page.seq = RIDOD_TRY(shell::command_argument<std::uint64_t>(call, "seq"));
  page.page_sha256 = RIDOD_TRY(shell::command_argument<std::string>(call, "pageSha256"));
  if (wants(PageField::install_id)) {
    page.install_id = RIDOD_TRY(shell::command_argument<std::string>(call, "installId"));
  }
  if (wants(PageField::request)) page.request = RIDOD_TRY(shell::command_argument<json::Value>(call, "request"));
  return page;
}

void post_page_call(async::Runtime& runtime, shell::Resolver resolver,
                    std::function<Result<json::Value, json::Value>()> body, json::Value failed) {
  // Everything is moved into the task because this function returns before the body runs; what the
  // body refers to must still be alive then.
  asio::post(runtime.blocking_executor(),
             [resolver = std::move(resolver), body = std::move(body), failed = std::move(failed)]() mutable {
               try {
                 auto answer = body();
                 if (!answer) return resolver.reject(std::move(answer.error()));
                 resolver.resolve(std::move(*answer));
               } catch (const std::exception&) {
                 resolver.reject(std::move(failed));
               }
             });
}

}  // namespace ridod::program
