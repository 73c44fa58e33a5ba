#include "Decimal.h"

#include <limits.h>
#include <stdlib.h>

LONGLONG ReadDecimal64(const char* text) { return strtoll(text, NULL, 10); }

LONG ReadDecimal32(const char* text) {
  LONGLONG value = ReadDecimal64(text);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return (LONG)value;
}
