#pragma once
// The wire protocol between the user-mode layer and the halvern host, over a
// Unix SOCK_SEQPACKET socket: one frame per message, each a 12-byte header and a
// payload. Every frame is checked against its received length; a frame that is
// malformed, too large or of an unknown version ends that connection.
//
//   header: u32 magic 'HLVN', u16 version, u16 type, u32 payload length
//   payload: fields in order, integers little-endian (this machine's order),
//            byte strings and texts as u32 length + bytes.
//
// A request gets exactly one kReply, except kFormat, which gets any number of
// kProgress frames before its kReply. Every kReply starts with a u32 Win32 error.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::protocol {

constexpr uint32_t kMagic = 0x4E564C48;  // "HLVN"
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 12;
// Largest payload: a mount request with the longest name (65,535 + 31 bytes) and
// room for the fields around it.
constexpr size_t kMaxPayload = 128 * 1024;
constexpr size_t kMaxFrame = kHeaderSize + kMaxPayload;
// Buffers of a device control request are bounded so that a reply always fits.
constexpr uint32_t kMaxControlBuffer = 96 * 1024;

enum Type : uint16_t {
  // requests
  kOpen = 1,             // u32 access, u32 share, text name ("X:")  -> u32 handle
  kClose = 2,            // u32 handle                               -> (nothing)
  kDeviceControl = 3,    // u32 handle, u32 code, u32 outLength, bytes input
                         //                                          -> u32 returned, bytes output
  kDefineDosDevice = 4,  // u32 flags, text name, u8 hasTarget, text target -> (nothing)
  kLogicalDrives = 5,    // (nothing)                                -> u32 mask
  kEnterDrive = 6,       // u8 letter                                -> text mount point
  kFormat = 7,           // u8 letter, text fs, text label, u8 quick, u32 cluster
                         //                        -> kProgress u32 percent ..., kReply u8 succeeded
  kSetLabel = 8,         // u8 letter, text label                    -> (nothing)
  // answers
  kReply = 100,
  kProgress = 101,
};

// Builds a frame.
class Writer {
 public:
  explicit Writer(uint16_t type) : bytes_(kHeaderSize, 0) {
    Put32At(0, kMagic);
    std::memcpy(bytes_.data() + 4, &kVersion, 2);
    std::memcpy(bytes_.data() + 6, &type, 2);
  }
  Writer& U8(uint8_t v) { return Raw(&v, 1); }
  Writer& U32(uint32_t v) { return Raw(&v, 4); }
  Writer& U64(uint64_t v) { return Raw(&v, 8); }
  Writer& Bytes(const void* data, size_t length) {
    U32(static_cast<uint32_t>(length));
    return Raw(data, length);
  }
  Writer& Text(std::string_view text) { return Bytes(text.data(), text.size()); }
  // The finished frame; empty when the payload is too large to send.
  const std::vector<uint8_t>& Frame() {
    if (bytes_.size() > kMaxFrame)
      bytes_.clear();
    else
      Put32At(8, static_cast<uint32_t>(bytes_.size() - kHeaderSize));
    return bytes_;
  }

 private:
  Writer& Raw(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + length);
    return *this;
  }
  void Put32At(size_t at, uint32_t v) { std::memcpy(bytes_.data() + at, &v, 4); }
  std::vector<uint8_t> bytes_;
};

// Reads a received frame. Every accessor fails (ok() turns false, values read as
// zero or empty) once the payload is exhausted; Done() also demands that nothing
// is left over.
class Reader {
 public:
  Reader(const uint8_t* data, size_t length) : data_(data), length_(length) {
    uint32_t magic = 0, payload = 0;
    uint16_t version = 0;
    if (length < kHeaderSize || length > kMaxFrame) {
      ok_ = false;
      return;
    }
    std::memcpy(&magic, data, 4);
    std::memcpy(&version, data + 4, 2);
    std::memcpy(&type_, data + 6, 2);
    std::memcpy(&payload, data + 8, 4);
    ok_ = magic == kMagic && version == kVersion && payload == length - kHeaderSize;
    at_ = kHeaderSize;
  }
  bool ok() const { return ok_; }
  uint16_t type() const { return type_; }
  uint8_t U8() {
    uint8_t v = 0;
    Raw(&v, 1);
    return v;
  }
  uint32_t U32() {
    uint32_t v = 0;
    Raw(&v, 4);
    return v;
  }
  uint64_t U64() {
    uint64_t v = 0;
    Raw(&v, 8);
    return v;
  }
  // A byte string of at most `limit` bytes.
  std::vector<uint8_t> Bytes(size_t limit = kMaxPayload) {
    uint32_t n = U32();
    if (!ok_ || n > limit || n > length_ - at_) {
      ok_ = false;
      return {};
    }
    std::vector<uint8_t> v(data_ + at_, data_ + at_ + n);
    at_ += n;
    return v;
  }
  // A text of at most `limit` bytes without NUL bytes.
  std::string Text(size_t limit = 4096) {
    std::vector<uint8_t> v = Bytes(limit);
    std::string s(v.begin(), v.end());
    if (s.find('\0') != std::string::npos) {
      ok_ = false;
      return {};
    }
    return s;
  }
  bool Done() const { return ok_ && at_ == length_; }

 private:
  void Raw(void* out, size_t n) {
    if (!ok_ || n > length_ - at_) {
      ok_ = false;
      return;
    }
    std::memcpy(out, data_ + at_, n);
    at_ += n;
  }
  const uint8_t* data_;
  size_t length_;
  size_t at_ = 0;
  uint16_t type_ = 0;
  bool ok_ = true;
};

}  // namespace halvern::protocol
