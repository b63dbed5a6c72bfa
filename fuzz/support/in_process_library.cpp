/*
 * Fills the process-wide messaging entry table with functions of this program, so that code
 * calling through the table needs no transport. A message block comes from malloc; enqueuing one
 * checks it, copies it into a shared outbox and frees it. One mutex guards the outbox, and a
 * condition variable wakes a thread waiting for a number of messages. A failed check ends the
 * process.
 */
#include "in_process_library.h"

#include <sanitizer/common_interface_defs.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "messaging/ipc_binding.h"
#include "messaging/message_format.h"
#include "platform/platform.h"

namespace fuzz {
namespace {

struct OutboxState {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Bytes> messages;
};

// Built on the first call, which C++ makes safe between threads, so no caller depends on the order
// of static initialization.
OutboxState& TheOutbox() {
  static OutboxState outbox;
  return outbox;
}

int32_t TALVEN_WINAPI InitApplication() { return 1; }
int32_t TALVEN_WINAPI TermApplication() { return 1; }

// malloc(0) may return null, which would look like a failed allocation, so a request for 0 bytes
// gets 1.
void* TALVEN_WINAPI AllocateMessage(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }

void TALVEN_WINAPI FreeMessage(void* message) { std::free(message); }

int32_t TALVEN_WINAPI EnqueueMessage(void* message) {
  // Must come before the copy: the header's totalSize decides how many bytes are read from the
  // block.
  Require(messaging::IsWellFormed(message), "a node enqueued a malformed message");
  const uint32_t size = messaging::MessageHeader::Read(message).totalSize;
  const auto* bytes = static_cast<const uint8_t*>(message);
  OutboxState& outbox = TheOutbox();
  {
    // The lock ends with this scope, before notify_all, so a woken waiter does not run straight
    // into a held mutex.
    std::lock_guard hold(outbox.lock);
    outbox.messages.emplace_back(bytes, bytes + size);
  }
  outbox.changed.notify_all();
  std::free(message);  // accepted: the library owns it from here on
  return 1;
}

uint32_t TALVEN_WINAPI SvcNodeExists(uintptr_t) { return 1; }
uint32_t TALVEN_WINAPI CreateSvcNode(const char*, void*, NodeCallbackFn) { return 1; }
int32_t TALVEN_WINAPI DeleteSvcNode(const char*) { return 1; }

}  // namespace

void InProcessLibrary::Install() {
  messaging::IpcEntryTable& table = messaging::Ipc();
  // A library that counts as loaded: the program itself, never freed.
  table.library = new messaging::DynamicLibrary(platform::ProgramModule());
  table.InitApplication = &InitApplication;
  table.TermApplication = &TermApplication;
  table.AllocateMessage = &AllocateMessage;
  table.FreeMessage = &FreeMessage;
  table.EnqueueMessage = &EnqueueMessage;
  table.SvcNodeExists = &SvcNodeExists;
  table.CreateSvcNode = &CreateSvcNode;
  table.DeleteSvcNode = &DeleteSvcNode;
  table.callback = &::NodeCallback;
  table.started = 1;
}

void InProcessLibrary::ClearOutbox() {
  OutboxState& outbox = TheOutbox();
  std::lock_guard hold(outbox.lock);
  outbox.messages.clear();
}

std::vector<Bytes> InProcessLibrary::Outbox() {
  OutboxState& outbox = TheOutbox();
  std::lock_guard hold(outbox.lock);
  // The copy is made before the lock is released, so later messages do not change what the caller
  // got.
  return outbox.messages;
}

bool InProcessLibrary::WaitForOutbox(size_t count, std::chrono::milliseconds limit) {
  OutboxState& outbox = TheOutbox();
  std::unique_lock hold(outbox.lock);
  // The predicate is tested before the first wait and after every wake-up, so messages already
  // there count, a count of 0 returns true at once, and a spurious wake-up does not end the wait.
  return outbox.changed.wait_for(hold, limit,
                                 [&outbox, count] { return outbox.messages.size() >= count; });
}

void* NewMessageBlock(const Bytes& bytes) {
  void* block = AllocateMessage(static_cast<uint32_t>(bytes.size()));
  // An empty vector's data() may be null, which memcpy must not be given even for 0 bytes.
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

void Require(bool condition, const char* what) {
  if (condition) return;
  // Through the sanitizers' report channel, which stays open when the fuzzer
  // closes standard error (-close_fd_mask=2).
  const std::string report = std::string("fuzz: broken: ") + what;
  __sanitizer_report_error_summary(report.c_str());
  std::abort();
}

}  // namespace fuzz
