// A shared library loaded by its full path for one use.
//
// The program loads the maker's localization engine for exactly one call
// and frees it right after: no search folder is consulted (the path is
// absolute and names the private working copy), nothing of the library
// stays loaded once the object is gone, and every failure is a text for the
// player, never an exception. The Windows loader has system codes for its
// refusals; this one has none, so a failure carries only the loader's text.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/result.hpp"

namespace ridod::platform {

class SharedLibrary {
public:
  // Loads the library at `path`, resolving its symbols at once so that a
  // library with unmet dependencies fails here, not in the middle of a call.
  static Result<SharedLibrary, std::string> open(const std::filesystem::path& path);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The address of an exported symbol, or the loader's text.
  Result<void*, std::string> find_symbol(const char* name) const;

private:
  explicit SharedLibrary(void* handle) noexcept : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace ridod::platform
