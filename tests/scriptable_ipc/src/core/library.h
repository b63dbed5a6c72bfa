// The state behind every entry of the scriptable library: registered nodes,
// routing of the messages handed to it, the automatic replier and the script,
// records and counters for tests, and the library thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "delivery.h"
#include "event_log.h"
#include "ipclib/scriptable_control.h"
#include "message_view.h"
#include "platform/native_abi.h"
#include "script.h"
#include "worker.h"

namespace scriptable {

using NodeCallback = int32_t(TALVEN_WINAPI*)(void* context, void* message, uint32_t value);

class Library {
 public:
  // The process-wide instance. Never destroyed, so that the library thread
  // and late callers at process exit find it intact.
  static Library& Instance();

  Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The library's entries.
  int32_t InitApplication();
  int32_t TermApplication();
  int32_t UseInputDesktop(uint32_t flag);
  uint32_t CreateNode(const char* name, void* context, NodeCallback callback);
  int32_t DeleteNode(const char* name);
  uint32_t NodeExists(uintptr_t value);
  void* AllocateMessage(uint32_t size);
  void FreeMessage(void* message);
  int32_t Enqueue(void* message, bool second, uint32_t flag);
  uint32_t GlobalTimeout(const char* destination, uint32_t timeout);
  void SetGlobalTimeout(uint32_t value);
  void SetLocalSysName(uint32_t value);
  void SetFeatureFlags(uint32_t value);
  uint32_t LocalSysName();
  uint32_t FeatureFlags();
  uint32_t LocalUniqueId();
  const uint8_t* LocalMacAddress();

  // In-process control.
  void Reset();
  void Stop();
  bool WaitIdle(uint32_t milliseconds);
  bool IsLibraryThread() const;
  bool Deliver(Delivery delivery, uint32_t where);
  uint32_t DeliverHeld();
  void SetTicker(uint32_t periodMilliseconds, uint32_t reportedMilliseconds);
  void Refuse(uint32_t entry, uint32_t count);
  void SetAutoReply(const ScriptableAutoReply* config);
  void SetTimeoutResult(bool enabled, uint32_t value);
  void SetNodeExistsResult(uint32_t value);
  uint32_t CallCount(uint32_t entry) const;
  uint32_t LastArgument(uint32_t entry) const;
  bool IsRegistered(const char* name);
  void SetRecording(bool enabled);
  uint32_t RecordCount();
  bool GetRecord(uint32_t index, ScriptableRecordInfo* info, void* buffer, uint32_t bufferSize);
  void DropRecords(uint32_t count);
  uint32_t DroppedDeliveries() const;
  // With `openLog` false a log named by the script is not opened.
  bool LoadScript(const char* path, bool openLog = true);
  bool SetLogFile(const char* path);

 private:
  struct Node {
    void* context = nullptr;
    NodeCallback callback = nullptr;
    // Threads inside the node's callback right now.
    std::vector<std::thread::id> active;
  };

  struct Record {
    uint32_t kind = 0;
    uint32_t value = 0;
    uint32_t result = 0;
    Bytes bytes;
  };

  // Deliveries decided under the lock and carried out after it.
  struct Plan {
    struct Timed {
      uint32_t delayMilliseconds = 0;
      Delivery delivery;
    };
    std::vector<Timed> library;
    std::vector<Delivery> caller;
    std::vector<Delivery> held;

    void Add(uint32_t where, uint32_t delayMilliseconds, Delivery delivery);
  };

  // Counts a call as it returns, so that whoever sees the count also sees
  // what the call did: a held reply, a registration, a removal.
  class CountOnReturn {
   public:
    CountOnReturn(Library& library, uint32_t entry) : library_(library), entry_(entry) {}
    CountOnReturn(Library& library, uint32_t entry, uint32_t argument)
        : library_(library), entry_(entry), argument_(argument) {}
    ~CountOnReturn() {
      if (argument_) {
        library_.Count(entry_, *argument_);
      } else {
        library_.Count(entry_);
      }
    }
    CountOnReturn(const CountOnReturn&) = delete;
    CountOnReturn& operator=(const CountOnReturn&) = delete;

   private:
    Library& library_;
    uint32_t entry_;
    std::optional<uint32_t> argument_;
  };

  void Count(uint32_t entry);
  void Count(uint32_t entry, uint32_t argument);
  bool TakeRefusal(uint32_t entry);
  bool Execute(Delivery&& delivery);
  void Carry(Plan plan);
  std::vector<std::string> NodeNames();

  int32_t DecideLocked(const std::optional<MessageView>& view, void* message, Plan& plan,
                       bool& routed);
  void PlanAutoReplyLocked(const MessageView& request, Plan& plan);
  void PlanTriggeredInjectionsLocked(const MessageView& request, Plan& plan);
  void PlanStartInjectionsLocked(std::string_view node, Plan& plan);
  void PlanInjectionLocked(size_t index, Plan& plan);
  void RecordLocked(uint32_t kind, uint32_t value, uint32_t result, std::span<const uint8_t> bytes);
  bool OpenLogLocked(const std::string& path);

  std::array<std::atomic<uint32_t>, SCRIPTABLE_ENTRY_COUNT> calls_{};
  std::array<std::atomic<uint32_t>, SCRIPTABLE_ENTRY_COUNT> lastArguments_{};
  std::array<std::atomic<uint32_t>, SCRIPTABLE_ENTRY_COUNT> refusals_{};
  std::atomic<uint32_t> dropped_{0};
  std::atomic<uint32_t> nodeExistsResult_{1};
  std::atomic<uint32_t> globalTimeout_{0};
  std::atomic<uint32_t> localSysName_{0};
  std::atomic<uint32_t> featureFlags_{0};

  mutable std::mutex mutex_;
  std::condition_variable nodeIdle_;
  std::map<std::string, std::shared_ptr<Node>, std::less<>> nodes_;
  uint32_t nextHandle_ = 1;
  std::vector<Record> records_;
  bool recording_ = true;
  std::optional<ScriptableAutoReply> autoReply_;
  uint32_t autoReplyCount_ = 0;
  std::optional<uint32_t> timeoutResult_;
  Script script_;
  std::vector<bool> injectionSent_;
  EventLog log_;
  bool environmentRead_ = false;
  std::vector<Delivery> held_;

  // Last, so that it is built once everything it calls into exists.
  Worker worker_;
};

}  // namespace scriptable
