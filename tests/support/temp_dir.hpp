// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ridod::testing {

class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view child) const { return path_ / child; }

private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating its folders; fails the test on error.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
// Reads a whole file; fails the test on error.
std::string read_bytes(const std::filesystem::path& path);
// The permission bits of a file or folder (set-id and sticky bits too),
// without following a link; 0 when nothing is there.
unsigned mode_bits_of(const std::filesystem::path& path);

// Sets the process's umask for the life of the object and puts the earlier
// one back afterwards.
class ScopedUmask {
public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
  unsigned earlier_;
};

// Sets an environment variable for the life of the object and restores the
// previous value (or its absence) afterwards.
class ScopedEnv {
public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

}  // namespace ridod::testing
