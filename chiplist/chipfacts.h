#pragma once
// What some flash families do differently from the plain AMD or Intel command set, by their
// identifier codes, from the parts' datasheets. chiplist.txt names the chips the programmer
// knows and how to drive them; this table says how the parts themselves behave, for the
// simulator's models and for the tests that check the chip list against the parts.
#include <cstdint>

enum class FlashFamily : uint8_t {
  // SST39VF200A/400A/800A: 0x30 erases a 2 KWord sector, 0x50 a 32 KWord block.
  kSstSector30,
  // SST39VF1601/1602/3201/3202 (datasheet S71223): the other way round, 0x50 erases a 2 KWord
  // sector and 0x30 a 32 KWord block.
  kSstSector50,
  // Intel Advanced Boot Block C3 (28F800C3 ... 28F640C3): every block is
  // locked at power-up and reset; lock bits are volatile, one block at a time.
  kIntelC3,
  // Intel Boot Block B3 (28F800B3 ... 28F320B3): no block lock bits.
  kIntelB3,
  // Intel StrataFlash J3 (28F320J3 ... 28F128J3): non-volatile lock bits,
  // set one block at a time and cleared all at once.
  kIntelJ3,
};

struct ChipFact {
  uint16_t manufacturer;
  uint16_t device;
  FlashFamily family;
};

constexpr uint16_t kManufacturerSst = 0xBF;
constexpr uint16_t kManufacturerIntel = 0x89;
// The erase units of the SST parts, bytes of one 16-bit chip.
constexpr uint32_t kSstSectorBytes = 0x1000;
constexpr uint32_t kSstBlockBytes = 0x10000;

inline constexpr ChipFact kChipFacts[] = {
    {kManufacturerSst, 0x2780, FlashFamily::kSstSector30},    // SST39VF400A
    {kManufacturerSst, 0x2781, FlashFamily::kSstSector30},    // SST39VF800A
    {kManufacturerSst, 0x234B, FlashFamily::kSstSector50},    // SST39VF1601
    {kManufacturerSst, 0x234A, FlashFamily::kSstSector50},    // SST39VF1602
    {kManufacturerSst, 0x235B, FlashFamily::kSstSector50},    // SST39VF3201
    {kManufacturerSst, 0x235A, FlashFamily::kSstSector50},    // SST39VF3202
    {kManufacturerIntel, 0x88C0, FlashFamily::kIntelC3},      // 28F800C3T
    {kManufacturerIntel, 0x88C1, FlashFamily::kIntelC3},      // 28F800C3B
    {kManufacturerIntel, 0x88C2, FlashFamily::kIntelC3},      // 28F160C3T
    {kManufacturerIntel, 0x88C3, FlashFamily::kIntelC3},      // 28F160C3B
    {kManufacturerIntel, 0x88C4, FlashFamily::kIntelC3},      // 28F320C3T
    {kManufacturerIntel, 0x88C5, FlashFamily::kIntelC3},      // 28F320C3B
    {kManufacturerIntel, 0x88CC, FlashFamily::kIntelC3},      // 28F640C3T
    {kManufacturerIntel, 0x88CD, FlashFamily::kIntelC3},      // 28F640C3B
    {kManufacturerIntel, 0x8892, FlashFamily::kIntelB3},      // 28F800B3T
    {kManufacturerIntel, 0x8893, FlashFamily::kIntelB3},      // 28F800B3B
    {kManufacturerIntel, 0x8890, FlashFamily::kIntelB3},      // 28F160B3T
    {kManufacturerIntel, 0x8891, FlashFamily::kIntelB3},      // 28F160B3B
    {kManufacturerIntel, 0x8896, FlashFamily::kIntelB3},      // 28F320B3T
    {kManufacturerIntel, 0x8897, FlashFamily::kIntelB3},      // 28F320B3B
    {kManufacturerIntel, 0x0016, FlashFamily::kIntelJ3},      // 28F320J3
    {kManufacturerIntel, 0x0017, FlashFamily::kIntelJ3},      // 28F640J3
    {kManufacturerIntel, 0x0018, FlashFamily::kIntelJ3},      // 28F128J3
};

// The family of a part by its codes; nullptr for a part that follows its command set plainly.
inline const ChipFact* FindChipFact(uint16_t manufacturer, uint16_t device) {
  for (const ChipFact& f : kChipFacts)
    if (f.manufacturer == manufacturer && f.device == device) return &f;
  return nullptr;
}

// The first listed part of a family (every family has one).
inline const ChipFact& FirstChipOf(FlashFamily family) {
  for (const ChipFact& f : kChipFacts)
    if (f.family == family) return f;
  return kChipFacts[0];
}

inline bool IsSst(FlashFamily f) {
  return f == FlashFamily::kSstSector30 || f == FlashFamily::kSstSector50;
}
