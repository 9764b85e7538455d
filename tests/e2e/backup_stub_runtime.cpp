// A stand-in for the managed GTA6 runtime whose run leaves saves: started
// as "Vantle/bin/vantle.exe", it writes its arguments and working folder
// next to itself ("<name>.started"), then writes the game's save and
// profile into "$VANTLE_DATA_DIR/7952987A" once a second, as a game that
// saves while it runs, until "<name>.may-end" exists; then it writes its
// last save (its own: it names the process) and ends with code 0.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string backup_stub_self() {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

bool backup_stub_write(const std::string& path, const std::string& text) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return false;
  const bool written = std::fputs(text.c_str(), out) >= 0;
  return std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = backup_stub_self();
  if (self.empty()) return 2;
  std::string started;
  char cwd[PATH_MAX] = {};
  if (getcwd(cwd, sizeof cwd) != nullptr) started += "cwd=" + std::string(cwd) + "\n";
  for (int i = 1; i < argc; ++i) started += "arg=" + std::string(argv[i]) + "\n";
  const char* data = std::getenv("VANTLE_DATA_DIR");
  if (data == nullptr || data[0] != '/') return 3;
  const std::string slot = std::string(data) + "/7952987A";
  for (const std::string& folder : {std::string(data), slot, slot + "/saves", slot + "/storage"})
    (void)mkdir(folder.c_str(), 0755);
  if (!backup_stub_write(slot + "/storage/profile.bin", "profile of the run\n")) return 4;
  for (int round = 1;; ++round) {
    if (!backup_stub_write(slot + "/saves/slot.sav", "save of second " + std::to_string(round) + "\n")) return 4;
    if (round == 1 && !backup_stub_write(self + ".started", started)) return 4;
    if (access((self + ".may-end").c_str(), F_OK) == 0) break;
    sleep(1);
  }
  // Each run ends with saves of its own, so that no run's are unchanged.
  return backup_stub_write(slot + "/saves/slot.sav", "last save of run " + std::to_string(getpid()) + "\n") ? 0 : 4;
}
