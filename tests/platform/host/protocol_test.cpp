// The host protocol's frames: what a reader takes and what it refuses.
#include "halvern/host_protocol.h"

#include <gtest/gtest.h>

namespace halvern::protocol {
namespace {

// Each field is read back in the order written with its value unchanged, and Done holds once every
// payload byte has been taken.
TEST(Protocol, FieldsRoundTrip) {
  Writer w(kDeviceControl);
  w.U8(7).U32(0x9019E464).U64(1ull << 40).Text("X:").Bytes("\0\1", 2);
  std::vector<uint8_t> frame = w.Frame();
  Reader r(frame.data(), frame.size());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.type(), kDeviceControl);
  EXPECT_EQ(r.U8(), 7);
  EXPECT_EQ(r.U32(), 0x9019E464u);
  EXPECT_EQ(r.U64(), 1ull << 40);
  EXPECT_EQ(r.Text(), "X:");
  EXPECT_EQ(r.Bytes(), (std::vector<uint8_t>{0, 1}));
  EXPECT_TRUE(r.Done());
}

// One refused case: its test name, a maker of the frame's bytes, and the reads done on a Reader
// over them before Done is checked.
struct Bad {
  const char* title;
  std::function<std::vector<uint8_t>()> frame;
  std::function<void(Reader&)> read;
};

class ProtocolRefuses : public ::testing::TestWithParam<Bad> {};

// Whether the reader refused the frame on construction, a read failed, or bytes were left over,
// Done must be false.
TEST_P(ProtocolRefuses, TheFrame) {
  std::vector<uint8_t> frame = GetParam().frame();
  Reader r(frame.data(), frame.size());
  GetParam().read(r);
  EXPECT_FALSE(r.Done());
}

// A well-formed kOpen frame that most cases start from; reading U32 then Text takes all of it.
std::vector<uint8_t> Good() {
  Writer w(kOpen);
  w.U32(1).Text("X:");
  return w.Frame();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProtocolRefuses,
    ::testing::Values(Bad{"Empty", [] { return std::vector<uint8_t>{}; }, [](Reader&) {}},
                      Bad{"WrongMagic",
                          [] {
                            auto f = Good();
                            // Flips one bit of byte 1; the reads that take a good frame whole must
                            // now leave Done false.
                            f[1] ^= 1;
                            return f;
                          },
                          [](Reader& r) {
                            r.U32();
                            r.Text();
                          }},
                      Bad{"WrongVersion",
                          [] {
                            auto f = Good();
                            // Byte 4 gets the value 2; the same reads must no longer succeed.
                            f[4] = 2;
                            return f;
                          },
                          [](Reader& r) {
                            r.U32();
                            r.Text();
                          }},
                      Bad{"PayloadLongerThanSaid",
                          [] {
                            auto f = Good();
                            // One byte appended after the payload the frame describes.
                            f.push_back(0);
                            return f;
                          },
                          [](Reader& r) {
                            r.U32();
                            r.Text();
                          }},
                      Bad{"LeftOverBytes", [] { return Good(); }, [](Reader& r) { r.U32(); }},
                      Bad{"ReadPastTheEnd", [] { return Good(); },
                          [](Reader& r) {
                            r.U32();
                            r.Text();
                            // A third read after the payload is all taken has nothing left to
                            // read.
                            r.U32();
                          }},
                      Bad{"TextLongerThanTheFrame",
                          [] {
                            Writer w(kOpen);
                            // Only a U32 of 1000 is written; read as Text it stands for a text
                            // longer than the frame holds.
                            w.U32(1000);
                            return w.Frame();
                          },
                          [](Reader& r) { r.Text(); }},
                      Bad{"TextOverItsLimit",
                          [] {
                            Writer w(kOpen);
                            // 300 characters are written but read with a limit of 260, so Text
                            // refuses them though the frame holds them whole.
                            w.Text(std::string(300, 'a'));
                            return w.Frame();
                          },
                          [](Reader& r) { r.Text(260); }},
                      Bad{"TextWithNul",
                          [] {
                            Writer w(kOpen);
                            // Three bytes with a NUL in the middle; Text must not accept it.
                            w.Text(std::string("a\0b", 3));
                            return w.Frame();
                          },
                          [](Reader& r) { r.Text(); }},
                      Bad{"Oversized",
                          [] {
                            // One byte over kMaxFrame, all zero; refused with no read attempted.
                            std::vector<uint8_t> f(kMaxFrame + 1);
                            return f;
                          },
                          [](Reader&) {}}),
    [](const ::testing::TestParamInfo<Bad>& info) { return info.param.title; });

// A Bytes field of kMaxPayload bytes makes a payload too large to send, so Frame returns an empty
// vector instead of a frame.
TEST(Protocol, APayloadTooLargeToSendGivesNoFrame) {
  Writer w(kDeviceControl);
  std::vector<uint8_t> big(kMaxPayload, 0);
  w.Bytes(big.data(), big.size());
  EXPECT_TRUE(w.Frame().empty());
}

}  // namespace
}  // namespace halvern::protocol
