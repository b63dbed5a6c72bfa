// Thread message queues and the tick count through Win32.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// winbase.h's FreeModule macro would rename the platform function.
#undef FreeModule

#include "platform/platform.h"

namespace platform {
namespace {

MSG ToMsg(const ThreadMessage& message) {
  MSG msg{};
  msg.hwnd = static_cast<HWND>(message.window);
  msg.message = message.id;
  msg.wParam = message.wParam;
  msg.lParam = message.lParam;
  msg.time = message.time;
  msg.pt.x = message.x;
  msg.pt.y = message.y;
  return msg;
}

ThreadMessage FromMsg(const MSG& msg) {
  ThreadMessage message;
  message.window = msg.hwnd;
  message.id = msg.message;
  message.wParam = msg.wParam;
  message.lParam = msg.lParam;
  message.time = msg.time;
  message.x = msg.pt.x;
  message.y = msg.pt.y;
  return message;
}

}  // namespace

// A thread's id is asked for so that others can post to it (a sender records
// its own before it hands a request over). Windows gives a thread its queue
// only on its first message call, and a post before that fails: a reply that
// completes the request before the sender's first GetMessageA would lose its
// wake-up. So the thread gets its queue here, once; PeekMessageA without
// removing anything is the system's way to create it.
uint32_t CurrentThreadId() {
  thread_local bool hasQueue = false;
  if (!hasQueue) {
    MSG ignored;
    PeekMessageA(&ignored, nullptr, 0, 0, PM_NOREMOVE);
    hasQueue = true;
  }
  return GetCurrentThreadId();
}

bool PostThreadMessageTo(uint32_t threadId, uint32_t id, uintptr_t wParam, intptr_t lParam) {
  // Id 0 names no thread of the process; Wine reports a post to it as done
  // although nobody can ever retrieve the message.
  if (threadId == 0) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return false;
  }
  return PostThreadMessageA(threadId, id, wParam, lParam) != FALSE;
}

int GetThreadMessage(ThreadMessage& message) {
  MSG msg{};
  const BOOL result = GetMessageA(&msg, nullptr, 0, 0);
  if (result == -1) return -1;
  message = FromMsg(msg);
  return result != 0 ? 1 : 0;
}

void PostQuit(int exitCode) { PostQuitMessage(exitCode); }

void TranslateThreadMessage(const ThreadMessage& message) {
  const MSG msg = ToMsg(message);
  TranslateMessage(&msg);
}

void DispatchThreadMessage(const ThreadMessage& message) {
  const MSG msg = ToMsg(message);
  DispatchMessageA(&msg);
}

uint32_t TickCount() { return GetTickCount(); }

}  // namespace platform
