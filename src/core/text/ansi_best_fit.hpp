// The name a Windows program sees when it asks for a file's name through
// the ANSI calls (FindFirstFileA, GetFullPathNameA, a C runtime's
// `fopen`): the name's UTF-16 converted to the prefix's ANSI code page
// with best fit, so that a character the code page lacks becomes a look-
// alike it has. Several look-alikes are the very characters every name
// rule refuses: under code page 1252 "．．＼．．＼escape.txt" (fullwidth
// full stop and reverse solidus) is listed as "..\..\escape.txt", and a
// program that opens the listed name opens a file two folders up; under
// 932 the yen sign is the path separator, under 949 the won sign.
//
// `ansi_best_fit_form` gives a UTF-8 name with every such look-alike
// replaced by the ASCII character it becomes in some ANSI code page Wine
// may choose (874, 932, 936, 949, 950, 1250 to 1258); the table was read
// from Wine's own WideCharToMultiByte, and holds exactly the look-alikes
// of the characters the name rules refuse (`/ \ : . < > " * |`). Every
// other character stays as it is. A name rule refuses a name whose best-
// fit form it would refuse, as it refuses the plain form: the mod
// archives' extraction (zip), the mod and library paths (fs) and the
// save-tree and cloud-archive paths (content rules) each check both.
#pragma once

#include <string>
#include <string_view>

namespace ridod::text {

// `name` (UTF-8) with each ANSI best-fit look-alike of a character a name
// rule refuses replaced by that character. Bytes that are not valid UTF-8
// are kept as they are (every rule refuses such a name on its own).
std::string ansi_best_fit_form(std::string_view name);

// Whether the best-fit form holds a "/" the name does not hold: a look-
// alike of the separator inside one part of a "/"-separated path, which
// a Windows program reads as two parts.
bool ansi_best_fit_adds_solidus(std::string_view name);

}  // namespace ridod::text
