#pragma once
// Reads a fuzz input from the front, so that seeds are easy to write by hand:
// a value in a range takes the fewest little-endian bytes that cover the range
// (1, 2, 4 or 8) and is taken modulo its size; a text is a length byte and its
// bytes. Past the end every value reads as zero. The names follow libFuzzer's
// FuzzedDataProvider.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

namespace halvern_fuzz {

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t remaining_bytes() const { return size_ - pos_; }

  template <typename T>
  T ConsumeIntegral() {
    return ConsumeIntegralInRange<T>(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  }

  template <typename T>
  T ConsumeIntegralInRange(T min, T max) {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    uint64_t range = static_cast<uint64_t>(static_cast<U>(max) - static_cast<U>(min));
    size_t width = range <= 0xFF ? 1 : range <= 0xFFFF ? 2 : range <= 0xFFFFFFFF ? 4 : 8;
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(Byte()) << (8 * i);
    if (range != std::numeric_limits<uint64_t>::max()) value %= range + 1;
    return static_cast<T>(static_cast<U>(static_cast<U>(min) + static_cast<U>(value)));
  }

  bool ConsumeBool() { return (Byte() & 1) != 0; }

  template <typename T>
  std::vector<T> ConsumeBytes(size_t count) {
    static_assert(sizeof(T) == 1);
    size_t n = count < remaining_bytes() ? count : remaining_bytes();
    std::vector<T> bytes(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return bytes;
  }

  std::string ConsumeRandomLengthString(size_t maxLength) {
    size_t length = Byte() % (maxLength + 1);
    std::vector<char> bytes = ConsumeBytes<char>(length);
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace halvern_fuzz
