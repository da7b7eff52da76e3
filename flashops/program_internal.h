#pragma once
// Steps shared by the two program operations.
#include <cstdint>

struct FlashOpState;
struct ChipEntry;
struct ImagePiece;

// Clears the text and counters, takes the driver's free counts, unlocks a chip that needs it
// and allocates the block cache in update mode.
int BeginProgramming(FlashOpState& flash, const ChipEntry& chip, char* text);
// Fails at once on a reported error; otherwise waits until the driver has written every
// expected block, and verifies the image by CRC.
int FinishProgramming(FlashOpState& flash, uint32_t a, const uint8_t* image, const uint8_t* byteMap,
                      uint32_t length, char* text);
// Ends a program operation with outcome `ok`: a failure while the driver reports an error
// appends the diagnosis to the text, a failure in an update pass notes how far the driver had
// written it; releases the block cache and the jump block, and on success the first-sector
// copy. Returns ok.
int EndProgramming(FlashOpState& flash, int ok, char* text);
// The part of a piece from flash offset `from` (a block start inside it) on.
ImagePiece PieceFrom(const ImagePiece& piece, uint32_t from);
// The blocks with data of a piece (what erase mode writes), and the blocks of the sectors it
// touches (what update mode writes).
int32_t MarkedBlocks(const ImagePiece& piece);
int32_t UpdatePassBlocks(FlashOpState& flash, const ImagePiece& piece);
// Update mode, one sector: hands over the sector's blocks, the piece's data (from flash
// offset dataAt on) merged into the old content, into the driver's free buffers and then the
// host's block cache; says where the first one went and how many went where.
int PrepareSectorUpdate(FlashOpState& flash, uint32_t sectorStart, uint32_t sectorSize,
                        uint32_t dataAt, const ImagePiece& piece, char* text, uint8_t* firstIndex,
                        uint32_t* buffered, uint32_t* cached);
