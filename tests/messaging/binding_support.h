// Test support for the binding: a second handle on the library beside the
// program, which reaches the scriptable library's control entries before and
// after the binding, and a listing of every entry of the table.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ipclib/scriptable_control.h"
#include "messaging/ipc_binding.h"

namespace messaging::testing {

class LibraryProbe {
 public:
  LibraryProbe() : library_(kIpcLibraryName) {
    // Once touched, the library stays loaded until the process ends, as in
    // the programs: unloaded, the memory it still holds would read as leaked.
    [[maybe_unused]] static const platform::ModuleHandle resident =
        platform::LoadModule(kIpcLibraryName);
    if (auto reset = Entry<decltype(&ScriptableReset)>("ScriptableReset")) reset();
  }
  ~LibraryProbe() {
    // The library thread must be gone before the module can go.
    if (auto stop = Entry<decltype(&ScriptableStop)>("ScriptableStop")) stop();
  }
  LibraryProbe(const LibraryProbe&) = delete;
  LibraryProbe& operator=(const LibraryProbe&) = delete;

  bool Loaded() const { return library_.IsLoaded() != 0; }
  uint32_t CallCount(uint32_t entry) const {
    return Entry<decltype(&ScriptableCallCount)>("ScriptableCallCount")(entry);
  }
  uint32_t LastArgument(uint32_t entry) const {
    return Entry<decltype(&ScriptableLastArgument)>("ScriptableLastArgument")(entry);
  }
  uint32_t OutstandingMessages() const {
    return Entry<decltype(&ScriptableOutstandingMessages)>("ScriptableOutstandingMessages")();
  }

 private:
  template <typename Fn>
  Fn Entry(const char* name) const {
    return reinterpret_cast<Fn>(library_.GetEntry(name));
  }
  DynamicLibrary library_;
};

// Every entry of the table by name, the callback included.
inline std::vector<std::pair<std::string, const void*>> Entries(const IpcEntryTable& t) {
  const auto p = [](auto fn) { return reinterpret_cast<const void*>(fn); };
  return {{"InitApplication", p(t.InitApplication)},
          {"TermApplication", p(t.TermApplication)},
          {"AllocateMessage", p(t.AllocateMessage)},
          {"FreeMessage", p(t.FreeMessage)},
          {"EnqueueMessage", p(t.EnqueueMessage)},
          {"SvcNodeExists", p(t.SvcNodeExists)},
          {"CreateSvcNode", p(t.CreateSvcNode)},
          {"DeleteSvcNode", p(t.DeleteSvcNode)},
          {"GetGlobalTimeout", p(t.GetGlobalTimeout)},
          {"SetGlobalTimeout", p(t.SetGlobalTimeout)},
          {"LocalSysName", p(t.LocalSysName)},
          {"SetLocalSysName", p(t.SetLocalSysName)},
          {"EnqueueMessage2", p(t.EnqueueMessage2)},
          {"Queue32LocalMACAddr", p(t.Queue32LocalMACAddr)},
          {"TLLocalUniqueID", p(t.TLLocalUniqueID)},
          {"TLUseInputDesktop", p(t.TLUseInputDesktop)},
          {"Queue32GetFeatureFlags", p(t.Queue32GetFeatureFlags)},
          {"Queue32SetFeatureFlags", p(t.Queue32SetFeatureFlags)},
          {"callback", p(t.callback)}};
}

inline void ExpectUnbound() {
  EXPECT_EQ(Ipc().library, nullptr);
  for (const auto& [name, entry] : Entries(Ipc())) EXPECT_EQ(entry, nullptr) << name;
}

// Starts every test unbound with the default flag and leaves it unbound.
class BindingTest : public ::testing::Test {
 protected:
  BindingTest() {
    UnloadIpcLibrary();
    Ipc().inputDesktop = 0;
  }
  ~BindingTest() override { UnloadIpcLibrary(); }

  // Holds the library across the test: constructed before the unbinding in
  // the body above, destroyed after the one below.
  LibraryProbe probe_;
};

}  // namespace messaging::testing
