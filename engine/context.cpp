#include "engine/context.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/internal.h"

namespace {

constexpr int kThreadSlots = 64;

struct ThreadSlot {
  uint32_t inUse;
  uint32_t threadId;
  ProgressCounters* progress;
};

std::mutex tableLock;
ThreadSlot threadTable[kThreadSlots];
thread_local EngineContext* threadContext = nullptr;

uint32_t OwnThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// Zero-filled context with the defaults every context starts with.
EngineContext* NewContext(uint32_t compression) {
  EngineContext* ctx = new (std::nothrow) EngineContext();
  if (ctx == nullptr) return nullptr;
  ctx->state = NotConnected;
  ctx->serial.minReadTimeoutMs = 2000;
  ctx->flash.compressionEnabled = compression;
  return ctx;
}

// Takes the lowest free slot for the calling thread; with all slots taken the context stays
// unregistered.
void RegisterThread(EngineContext* ctx) {
  std::lock_guard<std::mutex> hold(tableLock);
  for (ThreadSlot& slot : threadTable) {
    if (!slot.inUse) {
      slot.inUse = 1;
      slot.threadId = OwnThreadId();
      slot.progress = &ctx->progress;
      return;
    }
  }
}

// Frees the calling thread's slot, if it holds one.
void UnregisterThread() {
  std::lock_guard<std::mutex> hold(tableLock);
  uint32_t self = OwnThreadId();
  for (ThreadSlot& slot : threadTable) {
    if (slot.inUse && slot.threadId == self) {
      slot = ThreadSlot{};
      return;
    }
  }
}

// Releases the calling thread's context (the chip list, the port and any file or image
// buffers it still holds go with it, so that nothing leaks when a host ends early).
void ReleaseOwnContext() {
  EngineContext* ctx = threadContext;
  if (ctx == nullptr) return;
  threadContext = nullptr;
  ReleaseConnection(*ctx);
  delete ctx;
}

}  // namespace

EngineContext* CurrentContext() {
  if (threadContext != nullptr) return threadContext;
  EngineContext* ctx = NewContext(0);
  if (ctx == nullptr) return nullptr;
  threadContext = ctx;
  RegisterThread(ctx);
  return ctx;
}

int CheckState(EngineContext& ctx, const char* operation, std::initializer_list<int32_t> allowed) {
  for (int32_t s : allowed)
    if (ctx.state == s) return 0;
  ErrorArgs args;
  args.text = operation;
  args.v[0] = static_cast<uint32_t>(ctx.state);
  return ReportError(ctx, kErrInvalidOperation, args);
}

int EngineThreadControl(int32_t reason) {
  switch (reason) {
    case ProcessAttach: {
      {
        std::lock_guard<std::mutex> hold(tableLock);
        for (ThreadSlot& slot : threadTable) slot = ThreadSlot{};
      }
      return EngineThreadControl(ThreadAttach);
    }
    case ThreadAttach: {
      EngineContext* ctx = NewContext(1);
      if (ctx == nullptr) return 1;
      if (threadContext != nullptr) {  // a second attach replaces the context, never leaks it
        UnregisterThread();
        ReleaseOwnContext();
      }
      threadContext = ctx;
      RegisterThread(ctx);
      return 1;
    }
    case ThreadDetach: {
      UnregisterThread();
      ReleaseOwnContext();
      return 1;
    }
    case ProcessDetach: {
      {
        std::lock_guard<std::mutex> hold(tableLock);
        for (ThreadSlot& slot : threadTable) slot = ThreadSlot{};
      }
      ReleaseOwnContext();
      return 1;
    }
    default:
      return 1;
  }
}

int GetProgress(uint32_t threadId, ProgressInfo* out) {
  EngineContext* ctx = CurrentContext();
  if (ctx == nullptr) return kNoContextError;
  {
    std::lock_guard<std::mutex> hold(tableLock);
    for (const ThreadSlot& slot : threadTable) {
      if (slot.inUse && slot.threadId == threadId) {
        const ProgressCounters& p = *slot.progress;
        out->percentTransferred = static_cast<float>(p.percentTransferred.load());
        out->percentProgrammed = static_cast<float>(p.percentProgrammed.load());
        out->eraseSeconds = static_cast<float>(p.eraseTimeTenths.load()) / 10.0f;
        out->programSeconds = static_cast<float>(p.programTimeTenths.load()) / 10.0f;
        return 0;
      }
    }
  }
  return ReportError(*ctx, kErrThreadId);
}

int GetLastErrorText(char out[512]) {
  EngineContext* ctx = CurrentContext();
  if (ctx == nullptr) {
    out[0] = '\0';
    return kNoContextError;
  }
  memcpy(out, ctx->messageText, sizeof ctx->messageText);
  out[511] = '\0';
  return 0;
}

int SetParameter(int32_t number, int32_t value) {
  EngineContext* ctx = CurrentContext();
  if (ctx == nullptr) return kNoContextError;
  if (number == kParamMinReadTimeout) {
    ctx->serial.minReadTimeoutMs = value;
    return 0;
  }
  if (number == kParamFullDuplex && (value == 0 || value == 1)) {
    ctx->fullDuplex = value;
    return 0;
  }
  return ReportError(*ctx, kErrParameter);
}

int SetLogCallback(LogCallback callback) {
  EngineContext* ctx = CurrentContext();
  if (ctx == nullptr) return kNoContextError;
  ctx->log.callback = callback;
  return 0;
}

int DisableCompression() {
  EngineContext* ctx = CurrentContext();
  if (ctx == nullptr) return kNoContextError;
  ctx->flash.compressionEnabled = 0;
  return 0;
}

int GetRetryCount(int32_t* retries) {
  EngineContext* ctx = CurrentContext();
  *retries = ctx != nullptr ? ctx->retries : 0;
  return 0;
}
