#include "engine/recovery.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/context.h"
#include "engine/log.h"
#include "engine/port_memory.h"
#include "engine/stop.h"
#include "link/serial.h"
#include "protocol/commands.h"
#include "protocol/packet.h"

namespace {

void PortName(const EngineContext& ctx, char (&name)[16]) { snprintf(name, sizeof name, "COM%d", ctx.port); }

void Remember(EngineContext& ctx, int32_t running) {
  char name[16];
  PortName(ctx, name);
  RememberPort(name, PortMemory{ctx.serial.baudRate, running});
}

// The answer our program waits for after a reply of its.
void SendAnswer(EngineContext& ctx) {
  const uint8_t ack = LINK_ACK;
  uint32_t written = 0;
  WriteComm(ctx.serial, &ack, 1, &written);
  ctx.link.answerOwed = 0;
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Longer than the pause after which the target programs drop a partial frame, so that a stray
// byte sent to a program that did not wait for it is forgotten before the next frame.
constexpr uint32_t kFrameGapMs = 30;

// How long the probe waits for an acknowledgement at a rate it has no reason to expect: a
// running program answers a request within a few milliseconds.
constexpr uint32_t kProbeAckWaitMs = 60;

// Resets sent at one rate of the search, at most.
constexpr int kProbeTries = 4;

// What the receiver needs after its reset before its boot ROM listens.
constexpr uint32_t kRestartMs = 100;

// Sends the reset and takes its reply; 1 when the program took the request.
int SendReset(EngineContext& ctx) {
  if (EndSession(ctx.link)) return 1;
  if (!ctx.link.answerOwed) return 0;
  SendAnswer(ctx);  // the request was taken but its reply spoilt: the program waits for us
  return 1;
}

}  // namespace

void NoteTargetProgram(EngineContext& ctx, uint32_t program) {
  ctx.targetProgram = program;
  Remember(ctx, 1);
}

int ResetTargetProgram(EngineContext& ctx) {
  if (ctx.targetProgram == kNoProgram || ctx.serial.fd == 0) return 0;
  ctx.serial.resetting = 1;
  const uint32_t retransmit = ctx.link.retransmit;
  ctx.link.retransmit = 0;
  LogF(ctx, "Resetting the receiver");
  DiscardInput(ctx.serial);
  const bool answered = ctx.link.answerOwed != 0;
  if (answered) SendAnswer(ctx);
  int ok = SendReset(ctx);
  if (!ok && !answered) {
    // Not taken: the program may wait for an answer the host never knew it owed.
    SendAnswer(ctx);
    SleepMs(kFrameGapMs);
    DiscardInput(ctx.serial);
    ok = SendReset(ctx);
  }
  if (ok) {
    ctx.targetProgram = kNoProgram;
    Remember(ctx, 0);
    SleepMs(kRestartMs);  // a next run that starts at once finds the boot ROM listening
  } else {
    LogF(ctx, "The receiver did not acknowledge its reset");
  }
  ctx.link.retransmit = retransmit;
  ctx.serial.resetting = 0;
  return ok;
}

int ResetStrandedProgram(EngineContext& ctx, int32_t firstRate) {
  if (ctx.serial.fd == 0) return 0;
  // Unlike the reset on the way out, the search is cut by a stop request, its waits too: at a
  // rate where nothing answers it lasts seconds, and the next run begins it again.
  StopCutsReads cut(ctx.serial);
  const uint32_t retransmit = ctx.link.retransmit;
  ctx.link.retransmit = 0;
  const CommTimeouts saved = ctx.serial.timeouts;
  int32_t rates[1 + sizeof kOptionRates / sizeof kOptionRates[0]];
  int count = 0;
  if (firstRate > 0) rates[count++] = firstRate;
  for (int32_t rate : kOptionRates)
    if (rate != firstRate) rates[count++] = rate;
  int32_t found = 0;
  for (int i = 0; i < count && !found && !StopDue(ctx); i++) {
    if (!SetCommBaud(ctx.serial, rates[i])) continue;
    // The rate remembered is waited on as long as any exchange; the others only briefly.
    if (i == 0 && firstRate > 0) UseNormalReadTimeouts(ctx.serial);
    else ctx.serial.timeouts = CommTimeouts{0, 0, kProbeAckWaitMs, 0, 0};
    // First as to a program waiting for a request. A reply of the earlier run's that was still
    // on its way is taken and answered, after which the program listens: the reset goes again.
    // A program that takes nothing may still wait for the answer to its last reply: it gets
    // one, and the reset goes again.
    bool answered = false;
    const uint32_t heardBefore = ctx.serial.bytesReceived;
    for (int tries = 0; tries < kProbeTries && !found; tries++) {
      DiscardInput(ctx.serial);
      ctx.link.answerOwed = 0;
      ctx.link.replyLength = 0;
      // Only a whole, correct reply counts: a stray byte at a wrong rate may pass for an ACK.
      if (EndSession(ctx.link)) {
        found = rates[i];
      } else if (ctx.link.answerOwed) {
        SendAnswer(ctx);  // taken, but its reply spoilt
      } else if (ctx.link.replyLength == 0) {
        if (answered) break;
        SendAnswer(ctx);
        SleepMs(kFrameGapMs);
        answered = true;
      }
    }
    // A flash driver left on the sequenced link takes the reset under any number, and answers
    // the frames above with NAK. Tried at the first rate, where a driver is expected, with the
    // usual reply waits; and briefly at any other rate where the frames above heard an answer,
    // since with nothing remembered the driver may run at any rate.
    if (!found && !StopDue(ctx) && (i == 0 || ctx.serial.bytesReceived != heardBefore)) {
      DiscardInput(ctx.serial);
      ctx.link.sequenced = 1;
      const uint8_t reset[1] = {CMD_END_SESSION};
      const SequencedExchange how = i == 0 ? SequencedExchange{-REPLY_LEN_STATUS, kQuickReplyMs, 3}
                                           : SequencedExchange{-REPLY_LEN_STATUS, kProbeAckWaitMs, 2};
      uint32_t n = 0;
      if (ExchangeSequenced(ctx.link, reset, sizeof reset, ctx.link.replyBuffer, &n, how) && n != 0 &&
          ctx.link.replyBuffer[0] == REPLY_CODE(CMD_END_SESSION))
        found = rates[i];
      ctx.link.sequenced = 0;
    }
  }
  ctx.serial.timeouts = saved;
  ctx.link.retransmit = retransmit;
  if (found) {
    LogF(ctx, "Found the receiver still running our program at %d baud; reset it", found);
    ctx.targetProgram = kNoProgram;
    SleepMs(kRestartMs);
  }
  SetCommBaud(ctx.serial, 38400);
  DiscardInput(ctx.serial);
  // A search cut short leaves the memory as it was, for the next run to look again.
  if (found || !StopDue(ctx)) Remember(ctx, 0);
  return found != 0;
}
