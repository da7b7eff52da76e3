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
constexpr int kMaxRecordLine = 255;  // characters of one S-record / Intel HEX line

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
  uint8_t recordData[1024];
  uint8_t elfHeader[52];
  ImageSegment* segmentList;
  uint32_t segmentCount;

  MapRun runs[kMaxRuns];
};
