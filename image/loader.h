#pragma once
// Image files: S-record, Intel HEX, ARM ELF executable and raw binary, loaded into an image
// buffer of whole 1024-byte blocks with a bit per supplied byte and a bit per block holding data.
// Works on an ImageState and an open FILE only; returns 1 for success and 0 for failure.
#include <cstdint>
#include <cstdio>

#include "image/image_state.h"

enum ImageFileType : int32_t { kImageBinary = 0, kImageSRecord = 1, kImageIntelHex = 2, kImageAxf = 3 };

enum RecordKind : int32_t { kRecordData = 0, kRecordEnd = 1, kRecordSkip = 2 };

constexpr uint32_t kImageBlock = 1024;

// "Binary", "Motorola-S", "Intel-Hex" or "Axf".
const char* ImageTypeName(int32_t type);

// The text format chosen by a file's first character: S-record for "S", Intel HEX for ":",
// -1 for anything else (binary or an executable, see IsArmExecutable).
int32_t TextTypeFromFirstChar(int c);

// True for an ELF32 ARM executable; keeps its 52-byte header in st.elfHeader and leaves the
// file position where it was.
int IsArmExecutable(ImageState& st, FILE* file);

// Read exactly one line (at most kMaxRecordLine characters, ended by LF, CR LF or a lone CR)
// and decode it. On success *kind says data, end or skip; a data record leaves its
// first address and length in *address, *length and its bytes in st.recordData. The end of the
// file counts as an end record. Intel HEX address records update st.hexAddressBase.
int ParseSRecordLine(ImageState& st, FILE* file, RecordKind* kind, uint32_t* address, uint32_t* length);
int ParseIntelHexLine(ImageState& st, FILE* file, RecordKind* kind, uint32_t* address, uint32_t* length);

// First pass: the lowest and highest data address of the file. Fails for a malformed file and
// for one without any data. For an executable it leaves the sorted segment list in st.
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
