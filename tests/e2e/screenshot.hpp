// A screenshot of the program's main window kept as an artefact of an
// end-to-end run. The page's tree may not be painted yet when a test asks:
// two animation frames later it has been.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "webdriver.hpp"

namespace ridod::e2e {

// The bytes of WebDriver's base64 text (empty when it is not base64).
inline std::string decode_base64(const std::string& text) {
  std::string out(text.size() * 3 / 4 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t size = static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;  // padding
  out.resize(size);
  return out;
}

// Waits for two painted frames, then writes the window's PNG to `file`.
inline void keep_screenshot(WebDriverSession& session, const std::filesystem::path& file) {
  auto painted = session.run_async(
      "const done = arguments[arguments.length - 1];"
      "requestAnimationFrame(() => requestAnimationFrame(() => done('painted')));"
      "setTimeout(() => done('no frame'), 20000);");
  EXPECT_EQ(painted.value_or(json::Value()), json::Value("painted"));
  auto shot = session.get("screenshot");
  ASSERT_TRUE(shot && shot->is_string()) << (shot ? json::to_text(*shot) : std::string("no answer"));
  const std::string png = decode_base64(shot->as_string());
  EXPECT_EQ(png.substr(0, 4), "\x89PNG");
  std::ofstream(file, std::ios::binary) << png;
}

}  // namespace ridod::e2e
