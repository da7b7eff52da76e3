// Where a program operation goes on after the link failed and the receiver was connected
// again: the first sector the image touches that the target's CRC does not show right.
#include "chiplist/chiplist.h"
#include "flashops/flashops_state.h"
#include "link/log_sink.h"
#include "flashops/flashops.h"
#include "flashops/text.h"
#include "image/bitmap.h"
#include "image/crc16.h"
#include "protocol/commands.h"

void ClearResume(FlashOpState& f) {
  f.resumeAt = 0;
  f.readDone = 0;
  f.updatePassBegun = 0;
  f.updatePassStart = 0;
  f.updateWrittenBase = 0;
  f.updateEraseSentEnd = 0;
  f.updateConfirmedEnd = 0;
  ReleaseFirstSectorCopy(f);
}

int FindResumePoint(FlashOpState& f, uint32_t a, const uint8_t* image, const uint8_t* byteMap,
                    uint32_t length, uint32_t checkFrom, char* text) {
  const bool update = f.updateSectors != 0;
  const uint32_t end = a + length;
  int32_t index = 0, last = 0;
  uint32_t ignored = 0;
  FindSector(*f.chips, checkFrom > a ? checkFrom : a, &index, &ignored, &ignored);
  FindSector(*f.chips, end - 1, &last, &ignored, &ignored);
  f.resumeAt = end;
  bool found = false;
  for (; index <= last; index++) {
    const uint32_t start = f.chips->sectorMap[index].start, size = f.chips->sectorMap[index].size;
    const uint32_t lo = start > a ? start : a, hi = start + size < end ? start + size : end;
    const int32_t runs = FindSetRuns(*f.image, byteMap, lo - a, hi - lo);
    const MapRun first = GetRun(*f.image, 0);
    const bool whole = lo == start && hi == start + size && runs == 1 && first.offset == 0 &&
                       static_cast<uint32_t>(first.length) == size;
    if (!found) {
      // Update mode rewrites a sector whole, its old bytes with the image's: a sector the image
      // does not cover is right only once the driver has written all of it.
      bool right = runs >= 0 && (!update || whole || start + size <= f.updateConfirmedEnd);
      MapRun copy[kMaxRuns];
      for (int32_t r = 0; right && r < runs; r++) copy[r] = GetRun(*f.image, r);
      for (int32_t r = 0; right && r < runs; r++) {
        const uint32_t o = lo - a + static_cast<uint32_t>(copy[r].offset), l = static_cast<uint32_t>(copy[r].length);
        uint16_t target = 0;
        if (!GetTargetCrc(f, a + o, l, &target)) {
          SetText(text, "Request for CRC16 from the target failed\n");
          return 0;
        }
        right = target == Crc16(image + o, l, 0xFFFF);
      }
      if (right) continue;
      found = true;
      f.resumeAt = lo;
    }
    // From here on the sectors are written again; in update mode with the old bytes of those
    // the image does not cover, which must still be in the flash.
    if (update && !whole && start < f.updateEraseSentEnd && start + size > f.updateConfirmedEnd) {
      SetText(text,
              "The link failed while the sector at 0x%x was being rewritten; its bytes outside the image may "
              "be lost, so the job is not resumed\n",
              start);
      return 0;
    }
    if (!update) break;
  }
  LogF(f.link->port->log, f.resumeAt < end ? "Resuming the job at flash offset 0x%x" : "The whole image is written (up to 0x%x)",
       f.resumeAt);
  return 1;
}
