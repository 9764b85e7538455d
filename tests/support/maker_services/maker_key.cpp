#include "support/maker_services/maker_key.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace ridod::testing::maker {

bool write_maker_file(const std::filesystem::path& path, const std::string& text, bool secret) {
  const auto temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    if (secret) ::chmod(temp.c_str(), 0600);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

std::optional<TestSigningKey> load_or_make_maker_key(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    TestSigningKey key = TestSigningKey::generate();
    if (!TestSigningKey::from_secret_text(text.str(), key)) return std::nullopt;
    return key;
  }
  TestSigningKey key = TestSigningKey::generate();
  if (!write_maker_file(path, key.secret_text() + "\n", true)) return std::nullopt;
  return key;
}

}  // namespace ridod::testing::maker
