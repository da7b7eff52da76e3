#pragma once
// The image group of the engine context: the loaded ImageBuffer with its maps, the loader's
// working state while OpenInputFile runs, and the run table of FindSetRuns.
#include <cstdint>

struct ImageSegment {
  uint32_t address;
  uint32_t length;
  uint32_t fileOffset;
};

struct MapRun {
  int32_t offset;
  int32_t length;
};

constexpr int kMaxRuns = 512;
// Characters of one S-record / Intel HEX line, white space around the record included: the
// longest record (255 bytes after its count) is 521 characters.
constexpr int kMaxRecordLine = 1023;
constexpr int kLoaderFailureSize = 200;

struct ImageState {
  // ImageBuffer: byte i holds flash offset imageStart + i.
  uint8_t* imageBuffer;   // imageSize bytes (+ slack for the compressor's read-ahead)
  uint8_t* byteMap;       // imageSize bits
  uint8_t* blockMap;      // imageSize / 1024 bits
  uint32_t imageStart;
  int32_t imageSize;

  // loader working state
  uint32_t hexAddressBase;
  uint32_t hexDigitError;
  char lineBuffer[kMaxRecordLine + 1];
  uint32_t lineLength;
  uint32_t lineNumber;   // of the line last read, counting from 1
  uint32_t dataRecords;  // S1/S2/S3 records so far in this pass (what an S5/S6 count counts)
  uint8_t recordData[1024];
  uint8_t elfHeader[52];
  ImageSegment* segmentList;
  uint32_t segmentCount;
  char failure[kLoaderFailureSize];  // what was wrong with the file when a step failed, or empty

  MapRun runs[kMaxRuns];
};
