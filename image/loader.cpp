#include "image/loader.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "image/bitmap.h"

namespace {

constexpr int kEof = -1;
constexpr int kTooLong = -2;

bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == 0x1A; }

// st.failure, prefixed with the line number when `atLine` is set. Returns 0 for the caller.
int Fail(ImageState& st, bool atLine, const char* format, ...) __attribute__((format(printf, 3, 4)));
int Fail(ImageState& st, bool atLine, const char* format, ...) {
  int n = atLine ? snprintf(st.failure, sizeof st.failure, "line %u: ", st.lineNumber) : 0;
  va_list args;
  va_start(args, format);
  vsnprintf(st.failure + n, sizeof st.failure - n, format, args);
  va_end(args);
  return 0;
}

// A UTF-8 byte-order mark at the start of the file is not part of the first line.
void SkipByteOrderMark(FILE* file) {
  unsigned char head[3];
  long position = ftell(file);
  if (position != 0) return;
  if (fread(head, 1, 3, file) == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) return;
  fseek(file, 0, SEEK_SET);
}

// Reads the next line that holds more than white space into st.lineBuffer, without the white
// space around it and without its line end. A line ends at a LF, a CR LF or a CR alone (CRs
// right after a CR belong to the same line end, so that CR CR LF ends one line). Returns the
// length, kEof when the file has no more lines, kTooLong for a line longer than kMaxRecordLine.
int ReadRecordLine(ImageState& st, FILE* file) {
  if (st.lineNumber == 0) SkipByteOrderMark(file);
  for (;;) {
    int c = getc(file);
    if (c == EOF) return kEof;
    st.lineNumber++;
    uint32_t n = 0;
    bool tooLong = false;
    for (; c != EOF && c != '\n'; c = getc(file)) {
      if (c == '\r') {
        do c = getc(file);
        while (c == '\r');
        if (c != '\n' && c != EOF) ungetc(c, file);
        break;
      }
      if (n == 0 && IsBlank(c)) continue;
      if (n == kMaxRecordLine) tooLong = true;
      else st.lineBuffer[n++] = static_cast<char>(c);
    }
    if (tooLong) return kTooLong;
    while (n > 0 && IsBlank(static_cast<unsigned char>(st.lineBuffer[n - 1]))) n--;
    st.lineBuffer[n] = '\0';
    st.lineLength = n;
    if (n > 0) return static_cast<int>(n);
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes the digits of st.lineBuffer from position `from` into bytes; fails at the first
// character that is not a hexadecimal digit and at an odd number of digits.
int DecodeHexBytes(ImageState& st, uint32_t from, uint8_t* bytes, uint32_t* count) {
  uint32_t n = 0;
  for (uint32_t at = from; at < st.lineLength; at++) {
    int digit = HexDigit(st.lineBuffer[at]);
    if (digit < 0) {
      unsigned char c = static_cast<unsigned char>(st.lineBuffer[at]);
      if (c > 0x20 && c < 0x7F) return Fail(st, true, "'%c' (column %u) is not a hexadecimal digit", c, at + 1);
      return Fail(st, true, "character 0x%02X (column %u) is not a hexadecimal digit", c, at + 1);
    }
    if ((at - from) % 2 == 0) bytes[n] = static_cast<uint8_t>(digit << 4);
    else bytes[n++] |= static_cast<uint8_t>(digit);
  }
  if ((st.lineLength - from) % 2 != 0) return Fail(st, true, "odd number of hexadecimal digits");
  *count = n;
  return 1;
}

uint32_t BigEndian(const uint8_t* p, uint32_t bytes) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < bytes; i++) v = v << 8 | p[i];
  return v;
}

// A data record: `count` bytes at `data` for address `first`; one without data is skipped.
// Its last byte must have a 32-bit address.
int DataRecord(ImageState& st, uint32_t first, const uint8_t* data, uint32_t count, RecordKind* kind,
               uint32_t* address, uint32_t* length) {
  if (count == 0) {
    *kind = kRecordSkip;
    return 1;
  }
  if (first > UINT32_MAX - (count - 1))
    return Fail(st, true, "data at 0x%X runs past the end of the 32-bit address space", first);
  memcpy(st.recordData, data, count);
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

constexpr uint32_t kElfLoadSegment = 1;  // PT_LOAD
constexpr uint16_t kElfExecutable = 2;   // ET_EXEC
constexpr uint16_t kElfArm = 40;         // EM_ARM

bool FileSize(FILE* file, uint64_t* size) {
  if (fseek(file, 0, SEEK_END) != 0) return false;
  long end = ftell(file);
  if (end < 0 || fseek(file, 0, SEEK_SET) != 0) return false;
  *size = static_cast<uint64_t>(end);
  return true;
}

// What an ELF file that is no 32-bit little-endian ARM executable is, from its header.
int DescribeOtherElf(ImageState& st, const uint8_t* h) {
  const char* bits = h[4] == 1 ? "32-bit" : h[4] == 2 ? "64-bit" : "unknown-class";
  const char* order = h[5] == 1 ? "little-endian" : h[5] == 2 ? "big-endian" : "unknown-byte-order";
  uint16_t type = Elf16(h, h + 16), machine = Elf16(h, h + 18);
  const char* kinds[] = {"file", "relocatable object", "executable", "shared object", "core file"};
  const char* kind = type < 5 ? kinds[type] : "file";
  struct {
    uint16_t code;
    const char* name;
  } const machines[] = {{3, "x86"}, {8, "MIPS"}, {20, "PowerPC"}, {40, "ARM"}, {62, "x86-64"}, {183, "AArch64"}, {243, "RISC-V"}};
  char machineName[24];
  snprintf(machineName, sizeof machineName, "machine %u", machine);
  for (const auto& m : machines)
    if (m.code == machine) snprintf(machineName, sizeof machineName, "%s", m.name);
  return Fail(st, false, "a %s %s ELF %s for %s, not a 32-bit little-endian ARM executable", bits, order, kind,
              machineName);
}

// Builds the segment list of the executable whose header st.elfHeader holds: every loadable
// segment with file data, at its load address (where the data is stored, which for initialised
// data differs from the address it runs at), sorted by that address.
int ScanElfSegments(ImageState& st, FILE* file, uint32_t* low, uint32_t* high) {
  const uint8_t* h = st.elfHeader;
  uint32_t phoff = Elf32(h, h + 28);
  uint32_t entrySize = Elf16(h, h + 42);
  uint32_t entryCount = Elf16(h, h + 44);
  uint64_t tableSize = uint64_t{entrySize} * entryCount;
  uint64_t fileSize = 0;
  ReleaseLoaderState(st);
  if (entryCount == 0) return Fail(st, false, "the executable has no program headers");
  if (entrySize < 32) return Fail(st, false, "program header entries of %u bytes (32 at least)", entrySize);
  long position = ftell(file);
  // A table that cannot lie inside the file would be a short read: refuse it before allocating.
  if (position < 0 || !FileSize(file, &fileSize) || phoff > fileSize || tableSize > fileSize - phoff)
    return Fail(st, false, "the program header table lies outside the file");
  uint8_t* table = static_cast<uint8_t*>(malloc(tableSize));
  if (table == nullptr) return Fail(st, false, "no memory for the program header table");
  bool read = fseek(file, phoff, SEEK_SET) == 0 && fread(table, 1, tableSize, file) == tableSize;
  fseek(file, position, SEEK_SET);
  auto loadable = [&](const uint8_t* e) { return Elf32(h, e) == kElfLoadSegment && Elf32(h, e + 16) != 0; };
  uint32_t count = 0;
  for (uint32_t i = 0; read && i < entryCount; i++) count += loadable(table + i * entrySize);
  if (!read || count == 0 ||
      (st.segmentList = static_cast<ImageSegment*>(malloc(count * sizeof(ImageSegment)))) == nullptr) {
    free(table);
    if (!read) return Fail(st, false, "the program header table cannot be read");
    return Fail(st, false, count == 0 ? "the executable has no loadable segment with data" : "no memory for the segment list");
  }
  st.segmentCount = 0;
  const char* wrong = nullptr;  // what is wrong with the segment at `at`
  uint32_t at = 0;
  for (uint32_t i = 0; i < entryCount; i++) {
    const uint8_t* e = table + i * entrySize;
    if (!loadable(e)) continue;
    ImageSegment s{Elf32(h, e + 12), Elf32(h, e + 16), Elf32(h, e + 4)};
    if (wrong == nullptr && s.address > UINT32_MAX - (s.length - 1))
      wrong = "runs past the end of the 32-bit address space", at = s.address;
    if (wrong == nullptr && uint64_t{s.fileOffset} + s.length > fileSize)
      wrong = "has data beyond the end of the file", at = s.address;
    st.segmentList[st.segmentCount++] = s;
  }
  free(table);
  if (wrong != nullptr) {
    ReleaseLoaderState(st);
    return Fail(st, false, "the segment at 0x%X %s", at, wrong);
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

// One pass over the records of a text file from its start: `data` gets every data record
// (address, length; the bytes in st.recordData) and returns false to stop the pass. Nothing but
// white space may follow an end record, and an Intel HEX file must have one.
template <typename OnData>
int ReadTextRecords(ImageState& st, int32_t type, FILE* file, OnData data) {
  if (fseek(file, 0, SEEK_SET) != 0) return Fail(st, false, "the file cannot be read from its start");
  st.hexAddressBase = 0;
  st.lineNumber = 0;
  st.dataRecords = 0;
  auto parse = type == kImageSRecord ? ParseSRecordLine : ParseIntelHexLine;
  for (;;) {
    RecordKind kind;
    uint32_t first = 0, count = 0;
    if (!parse(st, file, &kind, &first, &count)) return 0;
    if (kind == kRecordEof) {
      // S-record files may end without a termination record (srec_cat writes one only with a
      // start address); Intel HEX files always end with one.
      if (type == kImageSRecord) return 1;
      return Fail(st, false, "the file ends without its end record (:00000001FF): it may have been cut short");
    }
    if (kind == kRecordEnd) break;
    if (kind == kRecordData && !data(first, count)) return 0;
  }
  uint32_t endLine = st.lineNumber;
  int rest = ReadRecordLine(st, file);
  if (rest != kEof) return Fail(st, true, "text after the end record of line %u", endLine);
  return 1;
}

// The first line from the file position on is text: printable characters and white space only.
bool FirstLineIsText(FILE* file) {
  for (int i = 0; i < 2 * kMaxRecordLine; i++) {
    int c = getc(file);
    if (c == EOF || c == '\n' || c == '\r') return true;
    if ((c < 0x20 || c > 0x7E) && !IsBlank(c)) return false;
  }
  return true;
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

int DetectImageType(ImageState& st, FILE* file, int32_t* type) {
  st.failure[0] = '\0';
  if (fseek(file, 0, SEEK_SET) != 0) return Fail(st, false, "the file cannot be read from its start");
  SkipByteOrderMark(file);
  int c = getc(file);
  bool blankOnly = c != EOF;
  while (c != EOF && (IsBlank(c) || c == '\n' || c == '\r')) c = getc(file);
  bool text = (c == 'S' || c == 's' || c == ':') && FirstLineIsText(file);
  if (blankOnly && c == EOF) return Fail(st, false, "the file holds nothing but white space");
  fseek(file, 0, SEEK_SET);
  if (text) {
    *type = c == ':' ? kImageIntelHex : kImageSRecord;
    return 1;
  }
  if (IsArmExecutable(st, file)) {
    *type = kImageAxf;
    return 1;
  }
  uint8_t* h = st.elfHeader;
  size_t n = fread(h, 1, sizeof st.elfHeader, file);
  fseek(file, 0, SEEK_SET);
  if (n >= 4 && h[0] == 0x7F && h[1] == 'E' && h[2] == 'L' && h[3] == 'F') {
    if (n < sizeof st.elfHeader) return Fail(st, false, "an ELF file too short for its header");
    if (h[4] == 1 && h[5] == 1 && Elf16(h, h + 16) == kElfExecutable && Elf16(h, h + 18) == kElfArm)
      return Fail(st, false, "an ARM executable that ends after its header");
    return DescribeOtherElf(st, h);
  }
  *type = kImageBinary;
  return 1;
}

int IsArmExecutable(ImageState& st, FILE* file) {
  long position = ftell(file);
  uint64_t size = 0;
  if (position < 0 || !FileSize(file, &size)) return 0;
  const uint8_t* h = st.elfHeader;
  bool ok = size > sizeof st.elfHeader && fread(st.elfHeader, 1, sizeof st.elfHeader, file) == sizeof st.elfHeader &&
            h[0] == 0x7F && h[1] == 'E' && h[2] == 'L' && h[3] == 'F' && h[4] == 1 && h[5] == 1 &&
            Elf16(h, h + 16) == kElfExecutable && Elf16(h, h + 18) == kElfArm;
  fseek(file, position, SEEK_SET);
  return ok ? 1 : 0;
}

int ParseSRecordLine(ImageState& st, FILE* file, RecordKind* kind, uint32_t* address, uint32_t* length) {
  int n = ReadRecordLine(st, file);
  if (n == kEof) {
    *kind = kRecordEof;
    return 1;
  }
  if (n == kTooLong) return Fail(st, true, "longer than %d characters", kMaxRecordLine);
  const char* line = st.lineBuffer;
  if (line[0] != 'S' && line[0] != 's') return Fail(st, true, "not an S-record (it does not begin with S)");
  if (n < 4) return Fail(st, true, "too short for an S-record");
  char type = line[1];
  uint8_t bytes[kMaxRecordLine / 2];
  uint32_t got = 0;
  if (!DecodeHexBytes(st, 2, bytes, &got)) return 0;
  uint32_t count = bytes[0];
  if (got != count + 1) return Fail(st, true, "%u bytes, but its byte count 0x%02X makes %u", got, count, count + 1);
  if (count == 0) return Fail(st, true, "byte count 0: not even a checksum");
  uint8_t sum = 0;
  for (uint32_t i = 0; i < count; i++) sum = static_cast<uint8_t>(sum + bytes[i]);
  uint8_t checksum = static_cast<uint8_t>(~sum);
  if (bytes[count] != checksum)
    return Fail(st, true, "checksum 0x%02X does not match the record (0x%02X)", bytes[count], checksum);
  // Address bytes of each record type; 0 for a type that is no record.
  static const uint32_t kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
  uint32_t a = type >= '0' && type <= '9' ? kAddressBytes[type - '0'] : 0;
  if (a == 0) return Fail(st, true, "S%c is not an S-record type", type);
  if (count < a + 1) return Fail(st, true, "byte count %u is too small for S%c's %u address bytes", count, type, a);
  uint32_t first = BigEndian(bytes + 1, a);
  switch (type) {
    case '1':
    case '2':
    case '3':
      st.dataRecords++;
      return DataRecord(st, first, bytes + 1 + a, count - a - 1, kind, address, length);
    case '5':
    case '6': {
      // A record count: the data records so far, in 16 (S5) or 24 (S6) bits.
      uint32_t counted = st.dataRecords & (type == '5' ? 0xFFFFu : 0xFFFFFFu);
      if (count != a + 1) return Fail(st, true, "S%c holds only a count, but has %u bytes", type, count);
      if (first != counted)
        return Fail(st, true, "S%c counts %u data records, the file has %u before it", type, first, counted);
      *kind = kRecordSkip;
      return 1;
    }
    case '7':
    case '8':
    case '9':
      *kind = kRecordEnd;
      return 1;
    default:  // S0, the header
      *kind = kRecordSkip;
      return 1;
  }
}

int ParseIntelHexLine(ImageState& st, FILE* file, RecordKind* kind, uint32_t* address, uint32_t* length) {
  int n = ReadRecordLine(st, file);
  if (n == kEof) {
    *kind = kRecordEof;
    return 1;
  }
  if (n == kTooLong) return Fail(st, true, "longer than %d characters", kMaxRecordLine);
  if (st.lineBuffer[0] != ':') return Fail(st, true, "not an Intel HEX record (it does not begin with ':')");
  uint8_t bytes[kMaxRecordLine / 2];
  uint32_t got = 0;
  if (!DecodeHexBytes(st, 1, bytes, &got)) return 0;
  if (got < 5) return Fail(st, true, "too short for an Intel HEX record");
  uint32_t count = bytes[0];
  if (got != count + 5) return Fail(st, true, "%u bytes, but its byte count 0x%02X makes %u", got, count, count + 5);
  uint8_t sum = 0;
  for (uint32_t i = 0; i + 1 < got; i++) sum = static_cast<uint8_t>(sum + bytes[i]);
  uint8_t checksum = static_cast<uint8_t>(-sum);
  if (bytes[got - 1] != checksum)
    return Fail(st, true, "checksum 0x%02X does not match the record (0x%02X)", bytes[got - 1], checksum);
  uint32_t offset = BigEndian(bytes + 1, 2);
  uint8_t type = bytes[3];
  const uint8_t* data = bytes + 4;
  // Records of types 2..5 carry a fixed number of data bytes.
  static const uint32_t kFixedCount[6] = {0, 0, 2, 4, 2, 4};
  if (type >= 2 && type <= 5 && count != kFixedCount[type])
    return Fail(st, true, "a type %02X record holds %u data bytes, this one %u", type, kFixedCount[type], count);
  switch (type) {
    case 0:
      return DataRecord(st, st.hexAddressBase + offset, data, count, kind, address, length);
    case 1:
      *kind = kRecordEnd;
      return 1;
    case 2:
    case 4:
      st.hexAddressBase = BigEndian(data, 2) * (type == 2 ? 16 : 65536);
      *kind = kRecordSkip;
      return 1;
    case 3:
    case 5:  // start addresses: nothing to program
      *kind = kRecordSkip;
      return 1;
    default:
      return Fail(st, true, "record type %02X is not an Intel HEX type", type);
  }
}

int ScanImageLimits(ImageState& st, int32_t type, FILE* file, uint32_t* low, uint32_t* high) {
  st.failure[0] = '\0';
  if (type == kImageAxf) return ScanElfSegments(st, file, low, high);
  if (type == kImageBinary) {
    uint64_t size = 0;
    // The first byte must be readable: a directory opens like a file and a seek to its end
    // reports a size, but it yields no bytes.
    if (!FileSize(file, &size)) return Fail(st, false, "the file's size cannot be found");
    if (size == 0) return Fail(st, false, "the file is empty");
    if (getc(file) == EOF) return Fail(st, false, "the file cannot be read");
    *low = 0;
    *high = size - 1 > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size - 1);
    return 1;
  }
  bool found = false;
  uint32_t lo = UINT32_MAX, hi = 0;
  int ok = ReadTextRecords(st, type, file, [&](uint32_t first, uint32_t count) {
    found = true;
    if (first < lo) lo = first;
    if (first + count - 1 > hi) hi = first + count - 1;
    return true;
  });
  if (!ok) return 0;
  if (!found) return Fail(st, false, "the file holds no data records");
  *low = lo;
  *high = hi;
  return 1;
}

int FillImageBuffer(ImageState& st, int32_t type, FILE* file, uint32_t low, uint32_t high) {
  st.failure[0] = '\0';
  if (st.imageBuffer == nullptr || st.byteMap == nullptr || st.blockMap == nullptr) {
    ReleaseLoaderState(st);
    return Fail(st, false, "no image buffer");
  }
  constexpr const char* kChanged = "the file changed while it was read";
  uint32_t pos = 0;
  if (type == kImageBinary) {
    uint64_t count = uint64_t{high} + 1;
    if (low != 0 || count > UINT32_MAX || !BufferPosition(st, 0, count, &pos) || fseek(file, 0, SEEK_SET) != 0)
      return Fail(st, false, "%s", kChanged);
    // A file that yields fewer bytes than the first pass found (it shrank, or a read failed)
    // fails the load: programming the missing bytes as erased flash would pass verification
    // with the wrong content.
    if (fread(st.imageBuffer, 1, count, file) != count) return Fail(st, false, "%s", kChanged);
    MarkSupplied(st, 0, static_cast<uint32_t>(count));
    return 1;
  }
  if (type == kImageAxf) {
    bool ok = st.segmentList != nullptr;
    uint32_t failedAt = 0;
    for (uint32_t i = 0; ok && i < st.segmentCount; i++) {
      const ImageSegment& s = st.segmentList[i];
      failedAt = s.fileOffset;
      ok = BufferPosition(st, s.address, s.length, &pos) && fseek(file, s.fileOffset, SEEK_SET) == 0 &&
           fread(st.imageBuffer + pos, 1, s.length, file) == s.length;
      if (ok) MarkSupplied(st, pos, s.length);
    }
    ReleaseLoaderState(st);
    if (!ok) return Fail(st, false, "segment data at file offset 0x%X cannot be read whole", failedAt);
    return 1;
  }
  return ReadTextRecords(st, type, file, [&](uint32_t first, uint32_t count) {
    if (!BufferPosition(st, first, count, &pos)) {
      Fail(st, true, "%s", kChanged);
      return false;
    }
    memcpy(st.imageBuffer + pos, st.recordData, count);
    MarkSupplied(st, pos, count);
    return true;
  });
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
