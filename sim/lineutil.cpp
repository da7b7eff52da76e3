#include "sim/lineutil.h"

#include <cstdio>

#include "agents/common/chips.h"
#include "agents/common/protocol.h"

namespace varnsim {

namespace {
bool SecondKind(int chip) { return BasebandUart((uint32_t)chip) == UART_SECOND_KIND; }
const uint16_t* DivisorsOf(int chip) {
  return kUartDivisors[BASEBAND_DIVISORS(BasebandRfClocked((uint32_t)chip), BasebandUart((uint32_t)chip))];
}
}  // namespace

uint32_t UartBaud(int chip, uint32_t divisor) {
  if (divisor == 0) return 0;
  if (SecondKind(chip)) return UART_SECOND_KIND_CLOCK / divisor;
  for (int i = 0; i < UART_RATE_COUNT; i++)
    if (DivisorsOf(chip)[i] == divisor) return kUartRates9600[i] * 9600u;
  return UART_FIRST_KIND_CLOCK / divisor;
}

uint32_t UartDivisor(int chip, uint32_t baud) {
  if (SecondKind(chip)) return UART_SECOND_KIND_CLOCK / baud;
  for (int i = 0; i < UART_RATE_COUNT; i++)
    if (kUartRates9600[i] * 9600u == baud) return DivisorsOf(chip)[i];  // 0: not available
  return UART_FIRST_KIND_CLOCK / baud;
}

bool RatesMatch(uint32_t a, uint32_t b) {
  if (a == 0 || b == 0) return false;
  uint64_t hi = a > b ? a : b, lo = a > b ? b : a;
  return (hi - lo) * 100 <= lo * 3;
}

uint8_t GarbleByte(uint8_t b, uint32_t sentAt, uint32_t readAt, uint32_t counter) {
  uint32_t h = sentAt * 2654435761u ^ readAt * 40503u ^ counter * 2246822519u;
  h ^= h >> 15;
  h *= 2654435761u;
  h ^= h >> 13;
  uint8_t k = (uint8_t)(h >> 8);
  if (k == 0) k = 0xA5;
  return b ^ k;
}

uint8_t NoiseByte(uint8_t b, uint32_t counter) { return b ^ (uint8_t)(1u << (counter % 8)); }

uint8_t NmeaChecksum(const std::string& body) {
  uint8_t x = 0;
  for (char c : body) x ^= (uint8_t)c;
  return x;
}

std::string NmeaSentence(const std::string& body) {
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", NmeaChecksum(body));
  return "$" + body + tail;
}

std::vector<uint8_t> BinaryFrame(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f;
  f.reserve(payload.size() + 8);
  f.push_back(BOOT_FRAME_START1);
  f.push_back(BOOT_FRAME_START2);
  f.push_back((uint8_t)(payload.size() >> 8));
  f.push_back((uint8_t)payload.size());
  uint32_t sum = 0;
  for (uint8_t b : payload) {
    sum += b;
    f.push_back(b);
  }
  sum &= 0x7FFF;
  f.push_back((uint8_t)(sum >> 8));
  f.push_back((uint8_t)sum);
  f.push_back(BOOT_FRAME_END1);
  f.push_back(BOOT_FRAME_END2);
  return f;
}

uint32_t WordSum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i += 4) {
    uint32_t w = 0;
    for (size_t k = 0; k < 4 && i + k < n; k++) w |= (uint32_t)p[i + k] << (8 * k);
    sum += w;
  }
  return sum;
}

std::vector<std::string> SplitText(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return parts;
    start = p + 1;
  }
}

}  // namespace varnsim
