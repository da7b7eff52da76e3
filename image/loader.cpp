#include "image/loader.h"

#include <cstdlib>
#include <cstring>

#include "image/bitmap.h"

namespace {

constexpr int kEof = -1;

// Reads one line into st.lineBuffer: at most kMaxRecordLine characters. A line ends at a LF,
// at a CR LF, and at a CR alone (files with CR line ends would otherwise read as one line whose
// records after the first are silently ignored); CRs right after a CR belong to the same line
// end, so that CR CR LF ends one line. The line end is not kept. A longer line leaves its rest
// for the next read. Returns kEof when the file has no more characters, else the line length.
int ReadRecordLine(ImageState& st, FILE* file) {
  uint32_t n = 0;
  for (bool first = true;; first = false) {
    int c = getc(file);
    if (c == EOF && first) return kEof;
    if (c == EOF || c == '\n') break;
    if (c == '\r') {
      do c = getc(file);
      while (c == '\r');
      if (c != '\n' && c != EOF) ungetc(c, file);
      break;
    }
    if (n == kMaxRecordLine) {  // the rest of an over-long line is read as a line of its own
      ungetc(c, file);
      break;
    }
    st.lineBuffer[n++] = static_cast<char>(c);
  }
  st.lineBuffer[n] = '\0';
  st.lineLength = n;
  return static_cast<int>(n);
}

int HexDigit(ImageState& st, char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  st.hexDigitError = 1;
  return 0;
}

// `digits` hexadecimal digits (at most 8) from line position `at`, most significant first.
// The caller has checked that they lie within the line.
uint32_t HexValue(ImageState& st, uint32_t at, uint32_t digits) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < digits; i++) v = (v << 4) | static_cast<uint32_t>(HexDigit(st, st.lineBuffer[at + i]));
  return v;
}

// Decodes `count` data bytes from line position `at` into st.recordData. Fails when they run
// past the end of the line or hold a character that is not a hexadecimal digit.
bool DecodeData(ImageState& st, uint32_t at, uint32_t count) {
  if (count > sizeof st.recordData || at + 2 * count > st.lineLength) return false;
  for (uint32_t i = 0; i < count; i++) st.recordData[i] = static_cast<uint8_t>(HexValue(st, at + 2 * i, 2));
  return st.hexDigitError == 0;
}

// A data record is usable only when its last byte has a 32-bit address.
int DataRecord(uint32_t first, uint32_t count, RecordKind* kind, uint32_t* address, uint32_t* length) {
  if (count == 0) {
    *kind = kRecordSkip;
    return 1;
  }
  if (first > UINT32_MAX - (count - 1)) return 0;
  *kind = kRecordData;
  *address = first;
  *length = count;
  return 1;
}

uint16_t Elf16(const uint8_t* header, const uint8_t* p) {
  return header[5] == 1 ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t Elf32(const uint8_t* header, const uint8_t* p) {
  return header[5] == 1 ? (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24)
                        : (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]});
}

bool FileSize(FILE* file, uint64_t* size) {
  if (fseek(file, 0, SEEK_END) != 0) return false;
  long end = ftell(file);
  if (end < 0 || fseek(file, 0, SEEK_SET) != 0) return false;
  *size = static_cast<uint64_t>(end);
  return true;
}

// Builds the segment list of the executable whose header st.elfHeader holds: every program
// header entry with file data, sorted by address.
int ScanElfSegments(ImageState& st, FILE* file, uint32_t* low, uint32_t* high) {
  const uint8_t* h = st.elfHeader;
  uint32_t phoff = Elf32(h, h + 28);
  uint32_t entrySize = Elf16(h, h + 42);
  uint32_t entryCount = Elf16(h, h + 44);
  uint64_t tableSize = uint64_t{entrySize} * entryCount;
  uint64_t fileSize = 0;
  ReleaseLoaderState(st);
  if (entrySize < 32 || entryCount == 0) return 0;
  long position = ftell(file);
  // A table that cannot lie inside the file would be a short read: refuse it before allocating.
  if (position < 0 || !FileSize(file, &fileSize) || phoff > fileSize || tableSize > fileSize - phoff) return 0;
  uint8_t* table = static_cast<uint8_t*>(malloc(tableSize));
  if (table == nullptr) return 0;
  bool read = fseek(file, phoff, SEEK_SET) == 0 && fread(table, 1, tableSize, file) == tableSize;
  fseek(file, position, SEEK_SET);
  uint32_t count = 0;
  for (uint32_t i = 0; read && i < entryCount; i++) count += Elf32(h, table + i * entrySize + 16) != 0;
  if (!read || count == 0 ||
      (st.segmentList = static_cast<ImageSegment*>(malloc(count * sizeof(ImageSegment)))) == nullptr) {
    free(table);
    return 0;
  }
  st.segmentCount = 0;
  bool valid = true;
  for (uint32_t i = 0; i < entryCount; i++) {
    const uint8_t* e = table + i * entrySize;
    ImageSegment s{Elf32(h, e + 8), Elf32(h, e + 16), Elf32(h, e + 4)};
    if (s.length == 0) continue;
    if (s.address > UINT32_MAX - (s.length - 1)) valid = false;  // would wrap past 4 GiB
    st.segmentList[st.segmentCount++] = s;
  }
  free(table);
  if (!valid) {
    ReleaseLoaderState(st);
    return 0;
  }
  ImageSegment* seg = st.segmentList;
  for (uint32_t i = 0; i < count; i++)
    for (uint32_t j = i + 1; j < count; j++)
      if (seg[j].address < seg[i].address) {
        ImageSegment t = seg[i];
        seg[i] = seg[j];
        seg[j] = t;
      }
  // The highest address is the end of whichever segment reaches furthest: an earlier segment
  // may extend beyond the last one.
  *low = seg[0].address;
  *high = 0;
  for (uint32_t i = 0; i < count; i++)
    if (seg[i].address + seg[i].length - 1 > *high) *high = seg[i].address + seg[i].length - 1;
  return 1;
}

using LineParser = int (*)(ImageState&, FILE*, RecordKind*, uint32_t*, uint32_t*);

LineParser ParserFor(int32_t type) { return type == kImageSRecord ? ParseSRecordLine : ParseIntelHexLine; }

// Buffer position of `count` bytes at file address `address`, when they lie inside the buffer.
bool BufferPosition(const ImageState& st, uint32_t address, uint64_t count, uint32_t* position) {
  if (address < st.imageStart || st.imageSize <= 0) return false;
  uint64_t pos = address - st.imageStart;
  if (pos + count > static_cast<uint64_t>(st.imageSize)) return false;
  *position = static_cast<uint32_t>(pos);
  return true;
}

// Marks `count` (> 0) bytes from buffer position `pos` as supplied, with their blocks.
void MarkSupplied(ImageState& st, uint32_t pos, uint32_t count) {
  SetMapBits(st.byteMap, pos, count, 1);
  uint32_t firstBlock = pos / kImageBlock;
  SetMapBits(st.blockMap, firstBlock, (pos + count - 1) / kImageBlock - firstBlock + 1, 1);
}

}  // namespace

const char* ImageTypeName(int32_t type) {
  switch (type) {
    case kImageSRecord: return "Motorola-S";
    case kImageIntelHex: return "Intel-Hex";
    case kImageAxf: return "Axf";
    default: return "Binary";
  }
}

int32_t TextTypeFromFirstChar(int c) { return c == 'S' ? kImageSRecord : c == ':' ? kImageIntelHex : -1; }

int IsArmExecutable(ImageState& st, FILE* file) {
  long position = ftell(file);
  uint64_t size = 0;
  if (position < 0 || !FileSize(file, &size)) return 0;
  const uint8_t* h = st.elfHeader;
  bool ok = size > sizeof st.elfHeader && fread(st.elfHeader, 1, sizeof st.elfHeader, file) == sizeof st.elfHeader &&
            h[0] == 0x7F && h[1] == 'E' && h[2] == 'L' && h[3] == 'F' && h[4] == 1 && h[5] != 0 &&
            Elf16(h, h + 16) == 2 && Elf16(h, h + 18) == 40;
  fseek(file, position, SEEK_SET);
  return ok ? 1 : 0;
}

int ParseSRecordLine(ImageState& st, FILE* file, RecordKind* kind, uint32_t* address, uint32_t* length) {
  int n = ReadRecordLine(st, file);
  if (n == kEof) {
    *kind = kRecordEnd;
    return 1;
  }
  if (n < 2 || st.lineBuffer[0] != 'S') return 0;
  char type = st.lineBuffer[1];
  if (type == '0') {
    *kind = kRecordSkip;
    return 1;
  }
  if (type == '7' || type == '8' || type == '9') {
    *kind = kRecordEnd;
    return 1;
  }
  if (type < '1' || type > '3') return 0;
  uint32_t addressBytes = static_cast<uint32_t>(type - '1') + 2;
  st.hexDigitError = 0;
  if (n < 4) return 0;
  uint32_t count = HexValue(st, 2, 2);
  if (st.hexDigitError || count < addressBytes + 1 || 4 + 2 * addressBytes > st.lineLength) return 0;
  uint32_t first = HexValue(st, 4, 2 * addressBytes);
  if (st.hexDigitError) return 0;
  uint32_t dataBytes = count - addressBytes - 1;
  if (!DecodeData(st, 4 + 2 * addressBytes, dataBytes)) return 0;
  return DataRecord(first, dataBytes, kind, address, length);
}

int ParseIntelHexLine(ImageState& st, FILE* file, RecordKind* kind, uint32_t* address, uint32_t* length) {
  int n = ReadRecordLine(st, file);
  if (n == kEof) {
    *kind = kRecordEnd;
    return 1;
  }
  if (n < 1 || st.lineBuffer[0] != ':') return 0;
  st.hexDigitError = 0;
  if (n < 9) return 0;
  uint32_t count = HexValue(st, 1, 2);
  uint32_t offset = HexValue(st, 3, 4);
  if (st.hexDigitError) return 0;
  switch (st.lineBuffer[8]) {
    case '0':
      if (!DecodeData(st, 9, count)) return 0;
      return DataRecord(st.hexAddressBase + offset, count, kind, address, length);
    case '1':
      *kind = kRecordEnd;
      return 1;
    case '2':
    case '4': {
      if (count < 2 || !DecodeData(st, 9, 2)) return 0;
      uint32_t value = uint32_t{st.recordData[0]} << 8 | st.recordData[1];
      st.hexAddressBase = st.lineBuffer[8] == '2' ? value * 16 : value * 65536;
      *kind = kRecordSkip;
      return 1;
    }
    case '3':
      *kind = kRecordSkip;
      return 1;
    default:
      return 0;
  }
}

int ScanImageLimits(ImageState& st, int32_t type, FILE* file, uint32_t* low, uint32_t* high) {
  if (type == kImageAxf) return ScanElfSegments(st, file, low, high);
  if (type == kImageBinary) {
    uint64_t size = 0;
    // The first byte must be readable: a directory opens like a file and a seek to its end
    // reports a size, but it yields no bytes.
    if (!FileSize(file, &size) || size == 0 || getc(file) == EOF) return 0;
    *low = 0;
    *high = size - 1 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size - 1);
    return 1;
  }
  if (fseek(file, 0, SEEK_SET) != 0) return 0;
  LineParser parse = ParserFor(type);
  st.hexAddressBase = 0;
  bool found = false;
  uint32_t lo = UINT32_MAX, hi = 0;
  for (;;) {
    RecordKind kind;
    uint32_t first = 0, count = 0;
    if (!parse(st, file, &kind, &first, &count)) return 0;
    if (kind == kRecordEnd) break;
    if (kind != kRecordData) continue;
    found = true;
    if (first < lo) lo = first;
    if (first + count - 1 > hi) hi = first + count - 1;
  }
  if (!found) return 0;
  *low = lo;
  *high = hi;
  return 1;
}

int FillImageBuffer(ImageState& st, int32_t type, FILE* file, uint32_t low, uint32_t high) {
  if (st.imageBuffer == nullptr || st.byteMap == nullptr || st.blockMap == nullptr) {
    ReleaseLoaderState(st);
    return 0;
  }
  uint32_t pos = 0;
  if (type == kImageBinary) {
    uint64_t count = uint64_t{high} + 1;
    if (low != 0 || count > UINT32_MAX || !BufferPosition(st, 0, count, &pos) || fseek(file, 0, SEEK_SET) != 0)
      return 0;
    // A file that yields fewer bytes than the first pass found (it shrank, or a read failed)
    // fails the load: programming the missing bytes as erased flash would pass verification
    // with the wrong content.
    if (fread(st.imageBuffer, 1, count, file) != count) return 0;
    MarkSupplied(st, 0, static_cast<uint32_t>(count));
    return 1;
  }
  if (type == kImageAxf) {
    bool ok = st.segmentList != nullptr;
    for (uint32_t i = 0; ok && i < st.segmentCount; i++) {
      const ImageSegment& s = st.segmentList[i];
      ok = BufferPosition(st, s.address, s.length, &pos) && fseek(file, s.fileOffset, SEEK_SET) == 0 &&
           fread(st.imageBuffer + pos, 1, s.length, file) == s.length;
      if (ok) MarkSupplied(st, pos, s.length);
    }
    ReleaseLoaderState(st);
    return ok ? 1 : 0;
  }
  if (fseek(file, 0, SEEK_SET) != 0) return 0;
  LineParser parse = ParserFor(type);
  st.hexAddressBase = 0;
  for (;;) {
    RecordKind kind;
    uint32_t first = 0, count = 0;
    if (!parse(st, file, &kind, &first, &count)) return 0;
    if (kind == kRecordEnd) return 1;
    if (kind != kRecordData) continue;
    if (!BufferPosition(st, first, count, &pos)) return 0;  // the file changed since the first pass
    memcpy(st.imageBuffer + pos, st.recordData, count);
    MarkSupplied(st, pos, count);
  }
}

const char* AllocateImageBuffers(ImageState& st, uint32_t slack) {
  size_t size = static_cast<size_t>(st.imageSize);
  st.imageBuffer = static_cast<uint8_t*>(malloc(size + slack));
  if (st.imageBuffer == nullptr) return "input data buffer";
  memset(st.imageBuffer, 0xFF, size + slack);
  st.byteMap = static_cast<uint8_t*>(calloc((size + 7) / 8, 1));
  if (st.byteMap == nullptr) {
    ReleaseImageBuffers(st);
    return "input data byte map";
  }
  st.blockMap = static_cast<uint8_t*>(calloc((size / kImageBlock + 7) / 8, 1));
  if (st.blockMap == nullptr) {
    ReleaseImageBuffers(st);
    return "input data block map";
  }
  return nullptr;
}

void ReleaseImageBuffers(ImageState& st) {
  free(st.imageBuffer);
  free(st.byteMap);
  free(st.blockMap);
  st.imageBuffer = st.byteMap = st.blockMap = nullptr;
}

void ReleaseLoaderState(ImageState& st) {
  free(st.segmentList);
  st.segmentList = nullptr;
  st.segmentCount = 0;
}
