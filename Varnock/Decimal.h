#pragma once
// Reading of the decimal arguments (device number, path length, size): leading
// white space, an optional sign and the decimal digits after it, up to the first
// other character. An argument without digits reads as 0; a malformed number is
// not reported, and one out of range stops at the nearest limit.
#include <windows.h>

LONGLONG ReadDecimal64(const char* text);
LONG ReadDecimal32(const char* text);
