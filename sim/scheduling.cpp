// How the receiver spends its time: running its CPU in slices, its costs against the wall
// clock, waiting for the host, the transmitter or a flash operation, and exceptions.
#include "sim/receiver.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "agents/common/protocol.h"
#include "sim/lineutil.h"
#include "sim/receiver_parts.h"

namespace varnsim {


void Receiver::Cost(uint64_t ns) {
  // After a wait stopped short, the rest of the run only spins in the waiting loop: the
  // receiver's time stands still until the run ends.
  if (!waitCut_) runNs_ += ns;
}


void Receiver::WaitAtSecondLook(bool busy, bool* seen, uint64_t endNs) {
  // A loop that polls something busy (a flash operation, the transmitter) and finds it busy
  // again at its second look only waits for it: the receiver's time goes to its end at once
  // (as far as the wall clock allows) instead of the emulator spinning through every turn.
  if (!busy) {
    *seen = false;
  } else if (!*seen) {
    *seen = true;
  } else if (endNs != kNever && endNs > vNs_ + runNs_) {
    // No further than the lead allows: the loop then only spins until the run ends, which
    // costs no time of its own. Nor more than the lead past the next host byte's arrival, nor
    // at all while one that has arrived waits for its interrupt (taken between two runs): a
    // receiver behind the wall clock would otherwise skip in one step over the arrival of the
    // bytes of a whole frame, which on a real one come one by one while it waits, each taken
    // by its interrupt about when it arrives.
    wallSeen_ = now_();
    uint64_t to = std::min(endNs, wallSeen_ + kLeadNs), rx = NextRx();
    uint32_t cpsr = 0;
    if (rx > vNs_ + runNs_) {
      if (rx != kNever) to = std::min(to, rx + kLeadNs);
    } else if (uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr) == UC_ERR_OK && !(cpsr & kCpsrI) && IrqLine()) {
      to = vNs_ + runNs_;  // its interrupt is taken when the run ends
    }
    if (to > vNs_ + runNs_) runNs_ = to - vNs_;
    if (to < endNs) {
      waitCut_ = true;
      cutEndNs_ = endNs;
    }
  }
}


void Receiver::WaitForTransmitter() {
  if (!o_.realTiming || frozenNs_ || mode_ != kCpu) return;
  uint64_t room = TxRoomNs();
  WaitAtSecondLook(!outputBlocked_ && Now() < room, &txSeen_, room);
}


uint64_t Receiver::Run(uint64_t budgetNs) {
  uint64_t next = kNever;
  switch (mode_) {
    case kRomS: next = RunRomS(); break;
    case kRom25: next = RunRom25(); break;
    case kFirmware: next = RunFirmware(); break;
    case kCpu: next = RunCpu(budgetNs); break;
    case kHalted: break;
  }
  // Bytes still in the transmitter are due to the host when they leave.
  if (!out_.empty()) next = std::min(next, WallFor(out_.front().startNs));
  return next;
}


uint64_t Receiver::NextRx() const { return rx_.empty() ? kNever : rx_.front().readyNs; }


void Receiver::EnterException(uint32_t mode, uint32_t vector, uint32_t lr, const char* what) {
  uint32_t cpsr = 0, pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  Trace("%s at %08X (cpsr %08X)", what, pc, cpsr);
  uint32_t ncpsr = (cpsr & ~0x3Fu) | mode | kCpsrI;
  uc_reg_write(uc_, UC_ARM_REG_CPSR, &ncpsr);
  uc_reg_write(uc_, UC_ARM_REG_SPSR, &cpsr);
  uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
  uc_reg_write(uc_, UC_ARM_REG_PC, &vector);
}


uint64_t Receiver::Now() {
  if (frozenNs_) return frozenNs_;
  if (!o_.realTiming || mode_ != kCpu) return now_();
  // Within a run, the run's register and bus accesses and waits so far; what the program sees
  // never passes the wall clock and the lead. A receiver at that limit reads the wall clock
  // again only every few looks: a loop that watches a time base sees it move a little less
  // smoothly, at far less cost.
  uint64_t t = vNs_ + runNs_;
  if (t > wallSeen_ + kLeadNs) {
    if (++clampLooks_ % 16 == 0) wallSeen_ = now_();
    if (t > wallSeen_ + kLeadNs) t = wallSeen_ + kLeadNs;
  }
  return t;
}


void Receiver::Advance(size_t instructions) {
  if (!o_.realTiming) return;
  // A run costs its instructions or its accesses and waits, whichever is more; one whose wait
  // the lead cut short costs its accesses and that wait.
  uint64_t d = instructions * kInsnNs;
  if (runNs_ > d || waitCut_) d = runNs_;
  runNs_ = 0;
  waitCut_ = false;
  wallSeen_ = now_();
  vNs_ += d;
}


int Receiver::IdleUntil(uint64_t t, uint64_t* deadline) {
  if (o_.realTiming) {
    // A waiting CPU lets its time run on to the awaited moment when the wall clock (and the
    // lead) allow it, otherwise to the wall clock and then it sleeps: the emulator's own
    // slowness then costs the receiver nothing.
    uint64_t wall = now_();
    wallSeen_ = wall;
    if (t <= wall + kLeadNs) {
      if (t > vNs_) vNs_ = t;
      return 0;
    }
    vNs_ = std::max(vNs_, wall);
    waited_ = true;
    waitFor_ = t;
    *deadline = WallFor(t);
    return 1;
  }
  *deadline = t;
  return 1;
}


uint64_t Receiver::RunCpu(uint64_t budgetNs) {
  uint64_t t0 = now_();
  if (waited_) {
    // The CPU waited until now (a host byte or its deadline woke it), but its time goes no
    // further than what it waited for: woken late (the process was held), it sees that moment
    // and what follows in order, behind the wall clock, and catches up while it next waits.
    uint64_t to = std::min(t0, waitFor_);
    if (to > vNs_) vNs_ = to;
    wallSeen_ = t0;
    waited_ = false;
  }
  for (;;) {
    if (resetWhy_) {
      DoReset(resetWhy_);
      return 0;
    }
    uint32_t cpsr = 0, pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    if (pc >= kRomBase && pc < kRomBase + kRomSize) {
      DoReset("jump to the boot ROM");
      return 0;
    }
    bool irqLine = IrqLine();
    if (!(cpsr & kCpsrI) && irqLine) {
      if (trace_) Trace("IRQ taken at %08X%s", pc, (cpsr & kCpsrT) ? " (Thumb)" : "");
      uint32_t ncpsr = (cpsr & ~0x3Fu) | 0x12 | kCpsrI;
      uint32_t lr = pc + 4;
      uc_reg_write(uc_, UC_ARM_REG_CPSR, &ncpsr);
      uc_reg_write(uc_, UC_ARM_REG_SPSR, &cpsr);
      uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
      pc = 0x18;
      cpsr = ncpsr;
      activity_++;
      irqSlice_ = kIrqSlice;
    }
    uint64_t act0 = activity_;
    // An interrupt enters only between runs: while a host byte waits, keep runs short so that
    // the next receive interrupt follows soon after the handler has returned, as on hardware;
    // while one waits for the program to unmask it, start shorter still.
    // After activity, run only as long as a waiting loop needs to show itself (two turns of the
    // last one found), then look; work that goes on longer gets long runs.
    size_t quietNeed = loopPeriod_ ? std::max(2 * loopPeriod_, kQuietMin) : kQuietInsn;
    size_t slice = RxAvailable()            ? kRxSlice
                   : quietInsn_ < quietNeed ? quietNeed - quietInsn_
                                            : kSlice;
    if (irqLine) {
      slice = irqSlice_;
      irqSlice_ = irqSlice_ * 2 < kRxSlice ? irqSlice_ * 2 : kRxSlice;
    } else {
      irqSlice_ = kIrqSlice;
    }
    uc_err e = uc_emu_start(uc_, pc | ((cpsr & kCpsrT) ? 1 : 0), kUntil, 0, slice);
    instructions_ += slice;
    uint64_t cutEnd = waitCut_ ? cutEndNs_ : 0;
    Advance(slice);
    // Ahead of the wall clock by more than the lead, the receiver waits for it: its time
    // keeps what its work cost, and the emulator does not spin meanwhile. So does a wait that
    // the lead cut short (running on sooner would only spin through the same look): until
    // the next host byte is due (one the host has yet to send wakes the server anyway), or
    // until the wall clock is half the lead short of the wait's end, so that the receiver
    // then does half a lead's work in one go instead of waking for every word it programs.
    if (e == UC_ERR_OK && !resetWhy_) {
      uint64_t rx = NextRx();
      if (cutEnd && rx > vNs_) return std::min(cutEnd - kLeadNs / 2, WallFor(rx));
      if (vNs_ > wallSeen_ + kLeadNs) return WallFor(vNs_);
    }
    if (e != UC_ERR_OK) {
      uint32_t fpc = 0;
      uc_reg_read(uc_, UC_ARM_REG_PC, &fpc);
      uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
      if (fpc == lastFaultPc_ || e == UC_ERR_EXCEPTION) {
        Trace("CPU stopped: %s at %08X", uc_strerror(e), fpc);
        mode_ = kHalted;
        return kNever;
      }
      lastFaultPc_ = fpc;
      bool thumb = cpsr & kCpsrT;
      if (e == UC_ERR_INSN_INVALID)
        EnterException(0x1B, 0x04, fpc + (thumb ? 2 : 4), "undefined instruction");
      else if (e == UC_ERR_FETCH_UNMAPPED || e == UC_ERR_FETCH_PROT)
        EnterException(0x17, 0x0C, fpc + 4, "prefetch abort");
      else
        EnterException(0x17, 0x10, fpc + 8, "data abort");
      lastFaultPc_ = e == UC_ERR_FETCH_UNMAPPED ? 0x0C : lastFaultPc_;
      continue;
    }
    // A loop that waits runs on without activity; a short quiet stretch is only work between
    // two accesses, not worth the (costly) look for a repeating loop.
    quietInsn_ = activity_ == act0 ? quietInsn_ + slice : 0;
    if (quietInsn_ >= quietNeed && !resetWhy_) {
      uint64_t deadline = 0;
      if (CheckIdle(&deadline)) return deadline;
    }
    if (now_() - t0 >= budgetNs) return 0;
  }
}


bool Receiver::CheckIdle(uint64_t* deadline) {
  if (idleSkip_ > 0) {
    idleSkip_--;
    return false;
  }
  constexpr int kRegs = 17;
  static const int ids[kRegs] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                 UC_ARM_REG_R4,  UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                 UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                                 UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_PC,
                                 UC_ARM_REG_CPSR};
  struct State { uint32_t v[kRegs]; };
  auto read = [&](State* s) {
    void* ptrs[kRegs];
    for (int i = 0; i < kRegs; i++) ptrs[i] = &s->v[i];
    uc_reg_read_batch(uc_, const_cast<int*>(ids), ptrs, kRegs);
  };
  State seen[5];
  int nSeen = 1;
  uint64_t since = Now();
  read(&seen[0]);
  // The look steps one instruction at a time, far slower than the receiver runs: the time
  // bases stand still meanwhile (as they nearly do for a few hundred instructions on the
  // receiver), so that a loop that watches one is seen to repeat.
  frozenNs_ = since;
  uint64_t act0 = activity_;
  volatileRead_ = false;
  flashTouched_ = nullptr;
  bool idle = false;
  // A loop found before is most likely the one running again: one run of its length that
  // comes back to the same state shows it, far cheaper than stepping through it.
  if (loopPeriod_) {
    uint32_t pc = seen[0].v[15] | ((seen[0].v[16] & kCpsrT) ? 1 : 0);
    if (uc_emu_start(uc_, pc, kUntil, 0, loopPeriod_) == UC_ERR_OK) {
      instructions_ += loopPeriod_;
      State s;
      read(&s);
      idle = activity_ == act0 && !resetWhy_ && std::memcmp(&s, &seen[0], sizeof s) == 0;
      seen[0] = s;
    }
  }
  uint32_t pc0 = seen[0].v[15];
  int seenAt[5] = {0};
  for (int step = 0; step < 400 && !idle && activity_ == act0 && !resetWhy_; step++) {
    uint32_t cpsr = 0, pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    if (uc_emu_start(uc_, pc | ((cpsr & kCpsrT) ? 1 : 0), kUntil, 0, 1) != UC_ERR_OK) break;
    instructions_++;
    if (activity_ != act0 || resetWhy_) break;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    if (pc != pc0) continue;
    State s;
    read(&s);
    for (int k = 0; k < nSeen && !idle; k++) {
      idle = std::memcmp(&s, &seen[k], sizeof s) == 0;
      if (idle) loopPeriod_ = (size_t)(step + 1 - seenAt[k]);
    }
    if (idle || nSeen == 5) break;
    seenAt[nSeen] = step + 1;
    seen[nSeen++] = s;
  }
  frozenNs_ = 0;
  runNs_ = 0;
  if (!idle && activity_ != act0) {
    // The program was working, not waiting: look again after the next quiet stretch.
    volatileStep_ = 0;
    return false;
  }
  if (!idle) {
    idleBackoff_ = idleBackoff_ ? (idleBackoff_ * 2 > 64 ? 64 : idleBackoff_ * 2) : 1;
    idleSkip_ = idleBackoff_;
    volatileStep_ = 0;
    return false;
  }
  idleBackoff_ = 0;
  uint64_t now = Now();
  // What changes the loop's course from outside: a host byte arriving (its receive interrupt
  // or status bit) and, in real timing, the transmitter running empty. A byte that was there
  // all through the loop and was not taken cannot, unless its interrupt is due: interrupts
  // enter only between runs.
  uint64_t wake = kNever;
  if (!rx_.empty()) {
    uint32_t cpsr = seen[0].v[16];
    if (rx_.front().readyNs > since) wake = rx_.front().readyNs;
    else if (!(cpsr & kCpsrI) && IrqLine()) wake = now;
    // Behind the wall clock, the receiver wakes with the host bytes that have arrived by now,
    // not one at a time: its receive interrupt then takes them together. A millisecond's worth
    // at most, as a receive FIFO would hold them: its time must not skip over the arrival of
    // the bytes of a frame in one step, which the flash driver would take for a pause that
    // ends the frame.
    if (o_.realTiming && wake != kNever && wake > now)
      wake = std::max(wake, std::min({now_(), rx_.back().readyNs, wake + kLeadNs}));
  }
  uint64_t room = o_.realTiming ? TxRoomNs() : 0;
  if (room > since && room < wake) wake = room;
  if (flashTouched_ && flashTouched_->array->Busy()) {
    // The loop waits for the flash: sleep until its operation ends (never, when stuck) or a
    // host byte comes, which the program may take meanwhile; in fast timing the operation
    // advances with the reads, so keep running. A loop that also watches a time base has a
    // time limit of its own: look again every 10 ms.
    volatileStep_ = 0;
    uint64_t next = flashTouched_->array->NextEventNs();
    if (wake < next) next = wake;
    if (volatileRead_ && next > now + 10000000ull) next = now + 10000000ull;
    if (next <= now) return false;
    return IdleUntil(next, deadline);
  }
  if (volatileRead_) {
    // The loop watches a time base or the flash, for a time it does not tell. Behind the
    // wall clock, time runs on to what comes first, the wall clock or the awaited event;
    // otherwise sleep in steps that start short and double up to a millisecond, so that a
    // short wait ends close to its time and a long one costs next to nothing.
    uint64_t wall = now_();
    if (o_.realTiming && now < wall) return IdleUntil(std::min(wake, wall), deadline);
    volatileStep_ = volatileStep_ ? std::min<uint64_t>(2 * volatileStep_, 1000000) : 50000;
    return IdleUntil(std::min(wake, wall + volatileStep_), deadline);
  }
  volatileStep_ = 0;
  if (wake <= now) {
    *deadline = 0;
    return true;
  }
  return IdleUntil(wake, deadline);
}

}  // namespace varnsim
