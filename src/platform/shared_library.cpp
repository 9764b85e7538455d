/*
 * Wraps a dlopen handle so that one object owns it, and turns loader failures into text. Use an
 * address from `find_symbol` only while that object, or the one it was moved into, still lives.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace ridod::platform {
namespace {

std::string loader_text() {
  // `dlerror` clears its state as it hands out the text, so one call is kept and copied at once.
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown loader error");
}

}  // namespace

Result<SharedLibrary, std::string> SharedLibrary::open(const std::filesystem::path& path) {
  (void)::dlerror();
  // RTLD_LOCAL: the engine's symbols never resolve another library's.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(loader_text());
  return SharedLibrary(handle);
}

// The source is left null, so its destructor closes nothing.
SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) (void)::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) (void)::dlclose(handle_);
}

Result<void*, std::string> SharedLibrary::find_symbol(const char* name) const {
  if (handle_ == nullptr) return fail(std::string("library not loaded"));
  (void)::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) return fail(loader_text());
  return address;
}

}  // namespace ridod::platform
