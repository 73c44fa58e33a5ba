// The one UTF-8 / UTF-16 converter of the layers: valid texts both ways, and
// each malformed form replaced and reported.
#include "halvern/text_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row serves both directions; valid is whether the input on that side is well-formed.
struct Row {
  const char* name;
  std::string utf8;
  std::u16string utf16;
  bool valid;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Utf8ToUtf16 : public testing::TestWithParam<Row> {};

TEST_P(Utf8ToUtf16, Converts) {
  // Starting with the opposite value proves the converter writes the flag in both cases.
  bool valid = !GetParam().valid;
  EXPECT_EQ(halvern::text::Utf8ToUtf16(GetParam().utf8, &valid), GetParam().utf16);
  EXPECT_EQ(valid, GetParam().valid);
  // IsUtf8 must agree with the flag the conversion reports.
  EXPECT_EQ(halvern::text::IsUtf8(GetParam().utf8), GetParam().valid);
}

// Each bad form becomes U+FFFD: a truncated sequence gives one per leftover byte ("a\xe2\x82"
// gives two), a five-byte lead gives five, while an overlong or surrogate sequence gives one.
INSTANTIATE_TEST_SUITE_P(
    Rows, Utf8ToUtf16,
    testing::Values(Row{"Empty", "", u"", true}, Row{"Ascii", "QMI", u"QMI", true},
                    Row{"EmbeddedNul", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
                    Row{"TwoBytes", "Caf\xc3\xa9", u"Caf\u00e9", true},
                    Row{"ThreeBytes", "\xe2\x82\xac", u"\u20ac", true},
                    Row{"FourBytes", "\xf0\x9f\x98\x80", u"\U0001F600", true},
                    Row{"ReplacementCharacterItself", "\xef\xbf\xbd", u"\ufffd", true},
                    Row{"OverlongTwoBytes", "\xc0\x80x", u"\ufffdx", false},
                    Row{"OverlongThreeBytes", "\xe0\x80\xaf", u"\ufffd", false},
                    Row{"Surrogate", "\xed\xa0\x80", u"\ufffd", false},
                    Row{"PastTheLastCodePoint", "\xf4\x90\x80\x80", u"\ufffd", false},
                    Row{"TruncatedAtTheEnd", "a\xe2\x82", u"a\ufffd\ufffd", false},
                    Row{"BadContinuation", "\xc3(", u"\ufffd(", false},
                    Row{"LoneContinuation", "\x80", u"\ufffd", false},
                    Row{"FiveByteLead", "\xf8\x88\x80\x80\x80", u"\ufffd\ufffd\ufffd\ufffd\ufffd",
                        false}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

class Utf16ToUtf8 : public testing::TestWithParam<Row> {};

TEST_P(Utf16ToUtf8, Converts) {
  // Same opposite-start trick as in the UTF-8 direction.
  bool valid = !GetParam().valid;
  EXPECT_EQ(halvern::text::Utf16ToUtf8(GetParam().utf16.data(), GetParam().utf16.size(), &valid),
            GetParam().utf8);
  EXPECT_EQ(valid, GetParam().valid);
}

// Each unpaired surrogate, and each half of a swapped pair, becomes its own EF BF BD; a surrogate
// at the end of the input counts as unpaired.
INSTANTIATE_TEST_SUITE_P(
    Rows, Utf16ToUtf8,
    testing::Values(
        Row{"Empty", "", u"", true}, Row{"Ascii", "QMI", u"QMI", true},
        Row{"EmbeddedNul", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
        Row{"ThreeBytes", "\xe2\x82\xac\xef\xbf\xbf", u"\u20ac\uffff", true},
        Row{"SurrogatePair", "\xf0\x9f\x98\x80", u"\U0001F600", true},
        Row{"LoneHighSurrogate",
            "\xef\xbf\xbd"
            "a",
            std::u16string{0xD800, u'a'}, false},
        Row{"LoneLowSurrogate", "\xef\xbf\xbd", std::u16string{0xDC00}, false},
        Row{"HighSurrogateAtTheEnd", "a\xef\xbf\xbd", std::u16string{u'a', 0xDBFF}, false},
        Row{"SwappedPair", "\xef\xbf\xbd\xef\xbf\xbd", std::u16string{0xDE00, 0xD83D}, false}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
