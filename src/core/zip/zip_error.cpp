#include "core/zip/zip_error.hpp"

namespace ridod::zip {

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
