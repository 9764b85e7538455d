#include "core/zip/zip_error.hpp"

namespace ridod::zip {

// Built by appending: GCC 12 at -O3
// mistakes the literal-plus-string form for an overflow.
std::string quoted_path(const std::filesystem::path& path) {
  std::string out(1, '"');
  out.append(path.native());
  out.push_back('"');
  return out;
}


ZipError ZipError::from_io(IoError error, std::string_view context) {
  ZipError out(ZipErrorKind::io, std::string(context));
  out.io_ = std::move(error);
  return out;
}

std::string ZipError::display() const {
  if (!io_) return message_;
  if (message_.empty()) return io_->display();
  return message_ + ": " + io_->display();
}

}  // namespace ridod::zip
