/*
 * Checks how errno values become Windows error codes: pair by pair from a table, then over a whole
 * range of numbers, and last through the error object built from one errno. The context beside the
 * errno can change the answer: EEXIST gives 183 in general and 80 when a new file was being
 * created.
 */
#include "platform/errno_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace ridod::platform {
namespace {

TEST(ErrnoMap, EveryErrnoOfTheTableMapsToItsWindowsCode) {
  struct Case {
    int err;
    ErrnoContext context;
    int code;
  } cases[] = {
      {EACCES, ErrnoContext::general, 5},   {EPERM, ErrnoContext::general, 5},
      {EROFS, ErrnoContext::general, 5},    {ENOENT, ErrnoContext::general, 2},
      {ENOTDIR, ErrnoContext::general, 3},  {EEXIST, ErrnoContext::general, 183},
      {EEXIST, ErrnoContext::create_new_file, 80},
      {EBUSY, ErrnoContext::general, 32},   {ETXTBSY, ErrnoContext::general, 32},
      {EAGAIN, ErrnoContext::lock, 33},     {ENOSPC, ErrnoContext::general, 112},
      {EDQUOT, ErrnoContext::general, 39},  {EXDEV, ErrnoContext::general, 17},
      {ENOTEMPTY, ErrnoContext::general, 145}, {ENAMETOOLONG, ErrnoContext::general, 206},
      {EINVAL, ErrnoContext::general, 87},  {EIO, ErrnoContext::general, 1117},
      {EHOSTDOWN, ErrnoContext::general, 31}, {EPROTO, ErrnoContext::general, 31},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_code_for_errno(c.err, c.context), c.code) << "errno " << c.err;
  }
}

TEST(ErrnoMap, NoErrnoPassesThroughUnmapped) {
  // Whatever the number, the result is a code of the Windows table, never
  // the native number itself (the two tables overlap in small numbers).
  const int known[] = {2, 3, 4, 5, 6, 8, 17, 31, 32, 33, 39, 80, 87, 112, 145, 183, 206, 1117, 1921};
  // Runs 1 to 133, the span of Linux's errno numbers, in the default context. Membership in the
  // list is the whole check, so a wrong but listed code passes here; the exact pairs are pinned by
  // the table above.
  for (int err = 1; err < 134; ++err) {
    const int code = windows_code_for_errno(err);
    EXPECT_NE(std::find(std::begin(known), std::end(known), code), std::end(known)) << err;
  }
}

TEST(ErrnoMap, ErrorTextIsTheSystemMessageWithTheMappedCode) {
  // The wording is the errno's own, while the number in brackets is the mapped code.
  const auto e = io_error_from_errno(ENOSPC);
  EXPECT_EQ(e.os_code(), 112);
  EXPECT_EQ(e.kind(), IoErrorKind::storage_full);
  EXPECT_EQ(e.display(), "No space left on device (os error 112)");
}

}  // namespace
}  // namespace ridod::platform
