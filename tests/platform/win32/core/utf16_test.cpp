// Wide texts of the Win32 API to UTF-8, and drive roots.
#include <gtest/gtest.h>

#include <string>

#include "halvern/utf16.h"

namespace {

// One conversion case: the UTF-16 input and the exact UTF-8 bytes expected back; name is used both
// as the test's suffix and by PrintTo.
struct TextRow {
  const char* name;
  std::u16string wide;
  std::string utf8;
};
// Found by argument-dependent lookup, so a failing row is reported by its name rather than by its
// raw bytes.
void PrintTo(const TextRow& row, std::ostream* os) { *os << row.name; }

class Utf16ToUtf8 : public testing::TestWithParam<TextRow> {};

TEST_P(Utf16ToUtf8, Converts) {
  // The text is passed as a null-terminated pointer, so the conversion runs up to the terminator;
  // the Empty row checks that nothing becomes an empty string.
  EXPECT_EQ(halvern::Utf16ToUtf8(GetParam().wide.c_str()), GetParam().utf8);
}

// Each lone surrogate, wherever it falls, becomes one three-byte sequence (the same in every row),
// and the units around it are kept. The LoneHighSurrogate bytes are split into two literals
// because a hex escape would otherwise take in the following a.
INSTANTIATE_TEST_SUITE_P(
    Rows, Utf16ToUtf8,
    testing::Values(TextRow{"Empty", u"", ""}, TextRow{"Ascii", u"QMI", "QMI"},
                    TextRow{"Latin1", u"Caf\u00e9", "Caf\xc3\xa9"},
                    TextRow{"ThreeBytes", u"\u20ac\uffff", "\xe2\x82\xac\xef\xbf\xbf"},
                    TextRow{"SurrogatePair", u"\U0001F600", "\xf0\x9f\x98\x80"},
                    TextRow{"LoneHighSurrogate", std::u16string{0xD800, u'a'},
                            "\xef\xbf\xbd"
                            "a"},
                    TextRow{"LoneLowSurrogate", std::u16string{0xDC00}, "\xef\xbf\xbd"},
                    TextRow{"HighSurrogateAtEnd", std::u16string{u'a', 0xDBFF}, "a\xef\xbf\xbd"}),
    [](const testing::TestParamInfo<TextRow>& info) { return std::string(info.param.name); });

// letter 0 means the text is not a drive root.
struct RootRow {
  const char* name;
  const char16_t* root;
  char letter;
};
void PrintTo(const RootRow& row, std::ostream* os) { *os << row.name; }

class DriveLetterOfRoot : public testing::TestWithParam<RootRow> {};

TEST_P(DriveLetterOfRoot, Parses) {
  EXPECT_EQ(halvern::DriveLetterOfRoot(GetParam().root), GetParam().letter);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DriveLetterOfRoot,
    testing::Values(RootRow{"Colon", u"Q:", 'Q'}, RootRow{"Backslash", u"Z:\\", 'Z'},
                    RootRow{"LowerCase", u"q:\\", 'Q'}, RootRow{"Null", nullptr, 0},
                    RootRow{"Empty", u"", 0}, RootRow{"NoColon", u"Q", 0},
                    RootRow{"Path", u"Q:\\dir", 0}, RootRow{"ForwardSlash", u"Q:/", 0},
                    RootRow{"Digit", u"1:", 0}, RootRow{"DevicePath", u"\\\\.\\Q:", 0}),
    [](const testing::TestParamInfo<RootRow>& info) { return std::string(info.param.name); });

}  // namespace
