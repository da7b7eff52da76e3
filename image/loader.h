#pragma once
// Image files: S-record, Intel HEX, ARM ELF executable and raw binary, loaded into an image
// buffer of whole 1024-byte blocks with a bit per supplied byte and a bit per block holding data.
// Works on an ImageState and an open FILE only; returns 1 for success and 0 for failure. A
// failure caused by the file leaves what was wrong in st.failure ("line 12: ..." for a record).
#include <cstdint>
#include <cstdio>

#include "image/image_state.h"

enum ImageFileType : int32_t { kImageBinary = 0, kImageSRecord = 1, kImageIntelHex = 2, kImageAxf = 3 };

enum RecordKind : int32_t { kRecordData = 0, kRecordEnd = 1, kRecordSkip = 2, kRecordEof = 3 };

constexpr uint32_t kImageBlock = 1024;

// "Binary", "Motorola-S", "Intel-Hex" or "Axf".
const char* ImageTypeName(int32_t type);

// The format by content. After a UTF-8 byte-order mark and white space, a first line of text
// that begins with "S" or "s" is S-records and one that begins with ":" Intel HEX; otherwise an
// ELF file must be a 32-bit little-endian ARM executable (any other ELF file fails with what it
// is), and anything else is binary. Leaves the file at its start.
int DetectImageType(ImageState& st, FILE* file, int32_t* type);

// True for an ELF32 little-endian ARM executable; keeps its 52-byte header in st.elfHeader and
// leaves the file position where it was.
int IsArmExecutable(ImageState& st, FILE* file);

// Reads the next record line, skipping blank lines and the white space around a record (and a
// byte-order mark before the first line), and decodes it; every record's checksum is checked.
// On success *kind says data, end or skip; a data record leaves its first address and length in
// *address, *length and its bytes in st.recordData. Reaching the end of the file is a success
// with *kind == kRecordEof. Intel HEX address records update st.hexAddressBase; S5/S6 count
// records are checked against st.dataRecords.
int ParseSRecordLine(ImageState& st, FILE* file, RecordKind* kind, uint32_t* address, uint32_t* length);
int ParseIntelHexLine(ImageState& st, FILE* file, RecordKind* kind, uint32_t* address, uint32_t* length);

// First pass: the lowest and highest data address of the file. Fails for a malformed file, a
// text file with records after its end record, an Intel HEX file without one, and a file
// without any data. For
// an executable (its PT_LOAD segments, at their load addresses) it leaves the sorted segment
// list in st.
int ScanImageLimits(ImageState& st, int32_t type, FILE* file, uint32_t* low, uint32_t* high);

// Second pass: copies the data into st.imageBuffer at (file address - st.imageStart) and sets
// the maps. The buffers must be allocated (AllocateImageBuffers) for st.imageStart and
// st.imageSize. Never writes outside them: data that would is a failure. Releases the segment
// list.
int FillImageBuffer(ImageState& st, int32_t type, FILE* file, uint32_t low, uint32_t high);

// Allocates imageBuffer (st.imageSize bytes of 0xFF plus `slack` more), byteMap and blockMap
// (cleared). Returns nullptr on success, or the name of the buffer that could not be allocated
// ("input data buffer", "input data byte map", "input data block map") with nothing left
// allocated.
const char* AllocateImageBuffers(ImageState& st, uint32_t slack);

// Releases imageBuffer, byteMap and blockMap (harmless when none is allocated).
void ReleaseImageBuffers(ImageState& st);

// Releases the loader's working allocations (the segment list).
void ReleaseLoaderState(ImageState& st);
