// A stand-in for the localization engine, loaded by the binding like the
// real one: each function returns the code in RIDOD_TEST_ENGINE_CODE, the
// patch passes each "|"-separated part of RIDOD_TEST_ENGINE_MESSAGES to the
// callback first (then a null pointer and a text that is not UTF-8), and
// every call appends "<function> <arguments>" to RIDOD_TEST_ENGINE_LOG.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::int32_t answer() {
  const char* code = std::getenv("RIDOD_TEST_ENGINE_CODE");
  return code != nullptr ? static_cast<std::int32_t>(std::strtol(code, nullptr, 10)) : 0;
}

void record(const std::string& line) {
  if (const char* log = std::getenv("RIDOD_TEST_ENGINE_LOG")) std::ofstream(log, std::ios::app) << line << "\n";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t poe_apply_traditional_chinese(const char* target,
                                                                                            const char* empty,
                                                                                            void* reserved) {
  record(std::string("apply ") + target + " [" + empty + "] " + (reserved == nullptr ? "null" : "set"));
  return answer();
}

extern "C" __attribute__((visibility("default"))) std::int32_t poe_restore(const char* target, void* reserved) {
  record(std::string("restore ") + target + " " + (reserved == nullptr ? "null" : "set"));
  return answer();
}

extern "C" __attribute__((visibility("default"))) std::int32_t poe_patch_zip(const char* target, const char* package,
                                                                            void (*callback)(const char*)) {
  record(std::string("patch ") + target + " " + package);
  if (const char* messages = std::getenv("RIDOD_TEST_ENGINE_MESSAGES")) {
    const std::string all = messages;
    std::size_t start = 0;
    for (;;) {
      const auto bar = all.find('|', start);
      callback(all.substr(start, bar == std::string::npos ? std::string::npos : bar - start).c_str());
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    callback(nullptr);
    callback("\xff\xfe not text");
  }
  return answer();
}
