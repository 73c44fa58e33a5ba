// The tool's reading of its decimal arguments: one table for the 64-bit size
// and the 32-bit device number and path length.
#include "Decimal.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

struct Row {
  const char* name;
  const char* text;
  long long value64;
  long value32;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class DecimalReading : public testing::TestWithParam<Row> {};

TEST_P(DecimalReading, ReadsAsTheToolDoes) {
  EXPECT_EQ(ReadDecimal64(GetParam().text), GetParam().value64) << '"' << GetParam().text << '"';
  EXPECT_EQ(ReadDecimal32(GetParam().text), GetParam().value32) << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DecimalReading,
    testing::Values(
        Row{"Plain", "42", 42, 42}, Row{"LeadingBlanks", "   42", 42, 42},
        Row{"LeadingWhiteSpace", "\t\n\v\f\r 7", 7, 7}, Row{"TrailingCharacters", "42abc", 42, 42},
        Row{"TrailingBlankAndDigits", "12 34", 12, 12}, Row{"HexPrefixReadsItsZero", "0x10", 0, 0},
        Row{"ExponentNotRead", "1e3", 1, 1}, Row{"NoDigits", "abc", 0, 0}, Row{"Empty", "", 0, 0},
        Row{"BlanksOnly", "   ", 0, 0}, Row{"Minus", "-5", -5, -5}, Row{"Plus", "+5", 5, 5},
        Row{"SignWithoutDigits", "-", 0, 0}, Row{"BlankAfterSign", "- 5", 0, 0},
        Row{"TwoSigns", "+-5", 0, 0}, Row{"LargestOf32Bits", "2147483647", 2147483647LL, INT_MAX},
        Row{"PastTheLargestOf32Bits", "2147483648", 2147483648LL, INT_MAX},
        Row{"SmallestOf32Bits", "-2147483648", -2147483648LL, INT_MIN},
        Row{"PastTheSmallestOf32Bits", "-2147483649", -2147483649LL, INT_MIN},
        Row{"LargestOf64Bits", "9223372036854775807", LLONG_MAX, INT_MAX},
        Row{"PastTheLargestOf64Bits", "9223372036854775808", LLONG_MAX, INT_MAX},
        Row{"FarPastTheLargest", "99999999999999999999999", LLONG_MAX, INT_MAX},
        Row{"PastTheSmallestOf64Bits", "-9223372036854775809", LLONG_MIN, INT_MIN}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
