// A native tool's uninstaller for the uninstall preparation's tests. It
// appends the arguments it got, one a line, to the file the variable
// RIDOD_NATIVE_STUB_RECORD names, then behaves as its arguments say:
//   /key=<name>  the uninstall entry it removes from the hive file that
//                RIDOD_NATIVE_STUB_HIVE names (written to a temporary
//                sibling and renamed over the hive)
//   /fail        ends with 3 and removes nothing
//   /keep        ends with 0 and leaves its entry
//   /hang        never ends
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void record(int argc, char** argv) {
  const char* path = std::getenv("RIDOD_NATIVE_STUB_RECORD");
  if (!path) return;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
}

bool remove_entry(const std::string& key) {
  const char* hive = std::getenv("RIDOD_NATIVE_STUB_HIVE");
  if (!hive) return false;
  std::ifstream in(hive, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\" + key + "]";
  std::string out, line;
  bool dropping = false;
  while (std::getline(text, line)) {
    if (!line.empty() && line[0] == '[') dropping = line.rfind(header, 0) == 0;
    if (!dropping) out += line + "\n";
  }
  const std::string temporary = std::string(hive) + ".stub-tmp";
  {
    std::ofstream w(temporary, std::ios::binary | std::ios::trunc);
    w << out;
    if (!w) return false;
  }
  return std::rename(temporary.c_str(), hive) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  record(argc, argv);
  std::string key;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "/fail") return 3;
    if (arg == "/hang") {
      for (;;) ::pause();
    }
    if (arg == "/keep") keep = true;
    if (arg.rfind("/key=", 0) == 0) key = arg.substr(5);
  }
  if (!keep && !key.empty() && !remove_entry(key)) return 4;
  return 0;
}
