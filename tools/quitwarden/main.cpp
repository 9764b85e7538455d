// quitwarden: run by the product's installer and uninstaller.
//   quitwarden --check <path>   0 when the program does not run, 20 when it does
//   quitwarden --close <path>   makes every copy end; 0 when none runs any more
// The answer is the exit code alone; nothing is written to the streams.
#include <string>
#include <vector>

#include "quitwarden/lib/run_flow.hpp"

#ifdef RIDOD_QUITWARDEN_TEST_HOOKS
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace {

// Only the test build of the program reads these: every second of the
// grace times and deadlines lasts RIDOD_QUITWARDEN_TEST_MS_PER_SECOND
// milliseconds, and RIDOD_QUITWARDEN_TEST_REFUSE_TERMINATE=1 makes every
// copy one that may not be ended.
ridod::quitwarden::GuardOptions test_options() {
  ridod::quitwarden::GuardOptions options;
  if (const char* scale = std::getenv("RIDOD_QUITWARDEN_TEST_MS_PER_SECOND")) {
    const std::string_view text(scale);
    long ms_per_second = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms_per_second);
    if (ec == std::errc() && end == text.data() + text.size() && ms_per_second > 0 && ms_per_second <= 1000) {
      auto scaled = [&](std::chrono::milliseconds real) {
        return std::chrono::milliseconds(real.count() * ms_per_second / 1000);
      };
      auto& t = options.timings;
      t.exiting_grace = scaled(t.exiting_grace);
      t.silent_grace = scaled(t.silent_grace);
      t.answer_wait = scaled(t.answer_wait);
      t.terminate_wait = scaled(t.terminate_wait);
      t.request_deadline = scaled(t.request_deadline);
    }
  }
  if (const char* refuse = std::getenv("RIDOD_QUITWARDEN_TEST_REFUSE_TERMINATE")) {
    options.refuse_terminate = std::string_view(refuse) == "1";
  }
  return options;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
#ifdef RIDOD_QUITWARDEN_TEST_HOOKS
  return ridod::quitwarden::run_process_guard(arguments, test_options());
#else
  return ridod::quitwarden::run_process_guard(arguments);
#endif
}
