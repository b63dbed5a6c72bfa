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

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

bool PostThreadMessageTo(uint32_t threadId, uint32_t id, uintptr_t wParam, intptr_t lParam) {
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
