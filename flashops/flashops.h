#pragma once
// Flash operations run through the flash driver: the waits that pace the host against the
// driver's free block buffers and job slots, erasing, programming (erase, update and group
// modes, and the external-boot order), CRC verification with failure diagnosis, and reading.
// All return 1 on success and 0 on failure; failure texts go into `text` (kTextSize bytes,
// normally the context's messageText).
#include <cstdint>

struct FlashOpState;
struct ChipEntry;
struct AgentStatus;

constexpr uint32_t kTextSize = 512;

// A wait that sees the driver's status unchanged for this long gives up: a driver that is
// neither freeing room nor making progress is stuck.
constexpr uint32_t kNoProgressLimitMs = 120000;

int WaitForFreeSlot(FlashOpState& flash, AgentStatus* record);
int WaitForSlots(FlashOpState& flash, AgentStatus* record, uint32_t n);
int WaitUntilReady(FlashOpState& flash, AgentStatus* record);
int WaitUntilIdle(FlashOpState& flash, AgentStatus* record);
int EraseSectorWhenFree(FlashOpState& flash, uint32_t offset, uint32_t size);
int EraseChipWhenFree(FlashOpState& flash, uint32_t size);
int EraseSectorRange(FlashOpState& flash, uint32_t first, uint32_t end, char* text);
int UnlockAllSectors(FlashOpState& flash, char* text);
int EraseWholeFlash(FlashOpState& flash, char* text);

// The whole program operation over an image of `length` bytes (a multiple of 1024) for flash
// offset a. Every block pointer into image must be followed by 17 readable bytes.
int ProgramImage(FlashOpState& flash, const ChipEntry& chip, uint32_t a, const uint8_t* image,
                 uint32_t length, const uint8_t* byteMap, const uint8_t* blockMap, char* text);
// The same for an image at offset 0 on a target that boots from this flash: the first sector
// is written last, behind a jump block when the image reaches beyond it.
int ProgramImageExternalBoot(FlashOpState& flash, const ChipEntry& chip, uint32_t a,
                             const uint8_t* image, uint32_t length, const uint8_t* byteMap,
                             const uint8_t* blockMap, char* text);
// A piece of an image for one programming pass: `length` bytes from `source` for flash offset
// `address`; its bytes are bits byteBit on of byteMap, its blocks bits blockBit on of blockMap.
struct ImagePiece {
  uint32_t address;
  const uint8_t* source;
  uint32_t length;
  const uint8_t* byteMap;
  uint32_t byteBit;
  const uint8_t* blockMap;
  uint32_t blockBit;
};
// The three ways of programming a piece. A failure on an error the driver reported leaves it
// in flashStatus.errorCount, without a text (ProgramImage adds the diagnosis).
// Update mode: each sector the piece touches is erased and written whole, with its old
// content where the piece has none (kept in driver buffers, and in the host's block cache
// once the driver has no more free).
int ProgramByUpdatingSectors(FlashOpState& flash, const ImagePiece& piece, char* text);
// Erase mode: the piece's blocks with data; with eraseSectors, the first of them in a sector
// erases that sector first (without, the flash has been erased already).
int ProgramByErasingSectors(FlashOpState& flash, const ImagePiece& piece, bool eraseSectors, char* text);
// A piece inside one sector, every block of it, written as one block group behind the
// sector's erase.
int ProgramSectorAsGroup(FlashOpState& flash, const ImagePiece& piece, char* text);
void UpdateProgress(FlashOpState& flash, uint32_t bytes);

// The target's CRC16 of length bytes from flash offset address (seed 0xFFFF).
int GetTargetCrc(FlashOpState& flash, uint32_t address, uint32_t length, uint16_t* crc);
int VerifyImageCrc(FlashOpState& flash, uint32_t a, const uint8_t* image, const uint8_t* byteMap,
                   uint32_t length, char* text);
// Appends what the driver reports about its failure to text; never fails.
void DiagnoseFailure(FlashOpState& flash, char* text);

// Reads count bytes (a non-zero multiple of 1024) from flash offset start (a multiple of 1024),
// from flash.readDone on (0 for a whole read), which it keeps up to date: after a failure a
// call on a new connection goes on where the last one stopped.
int ReadFlashRange(FlashOpState& flash, uint32_t start, uint8_t* destination, uint32_t count);

// Resuming a program operation after the link failed. A program operation goes on from
// flash.resumeAt when that lies above the image's start (0 or the start: the whole
// operation again): the sectors below it are left as they are, and the final verification
// still covers the whole image. ClearResume readies a job's first attempt.
void ClearResume(FlashOpState& flash);
// Frees the copy of the first sector that an external-boot job in update mode keeps across
// its attempts.
void ReleaseFirstSectorCopy(FlashOpState& flash);
// On a new connection, after an attempt of the program operation over the image (a, image,
// byteMap, length as given to it) failed on the link: compares each sector the image touches
// from checkFrom on, by the target's CRC of the image's bytes in it, and sets flash.resumeAt
// to the first one that is not right (the image's end when all are). In update mode a sector
// the image does not cover whole counts as right only once the driver reported it written,
// and the job cannot go on (0, with the reason in text) when such a sector may have been
// erased without being written again, since its bytes outside the image are lost. 0 also
// when a CRC request fails.
int FindResumePoint(FlashOpState& flash, uint32_t a, const uint8_t* image, const uint8_t* byteMap,
                    uint32_t length, uint32_t checkFrom, char* text);

// Diagnosis texts, exposed for tests.
void FormatLastOperation(char* out, uint32_t size, uint32_t code, uint32_t offset);
void FormatLastActivity(char* out, uint32_t size, uint32_t kind, uint32_t offset,
                        uint32_t expected, uint32_t actual);
