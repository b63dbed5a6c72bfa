/*
 * Finds the most telling cause it can: first that the library or its entry to create a node is
 * absent, then the library's own reason, last a plain refusal naming the node.
 */
#include "node_failure.h"

#include <string>
#include <vector>

#include "messaging/ipc_binding.h"

namespace tool {

namespace {

// The longest reason asked of the library.
constexpr uint32_t kMaxReason = 4096;

// The library's own account (which server, and why), when it gives one.
std::string LibraryReason(WtlipcStartProblemFn entry) {
  std::vector<char> buffer(512);
  uint32_t length = entry(buffer.data(), static_cast<uint32_t>(buffer.size()));
  // A length that does not fit is taken as the room needed: 600 leads to a second call with 601
  // bytes. From 4096 on there is no second call.
  if (length >= buffer.size() && length < kMaxReason) {
    buffer.resize(length + 1);
    length = entry(buffer.data(), static_cast<uint32_t>(buffer.size()));
  }
  // A text that still does not fit is dropped, not cut.
  if (length == 0 || length >= buffer.size()) return {};
  std::string reason(buffer.data(), length);
  for (char& c : reason) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and be blanked
    // too.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return reason;
}

}  // namespace

std::string NodeFailureCause(const char* nodeName) {
  const messaging::IpcEntryTable& ipc = messaging::Ipc();
  if (ipc.library == nullptr || ipc.library->IsLoaded() == 0 || ipc.CreateSvcNode == nullptr) {
    return std::string("the messaging library ") + messaging::kIpcLibraryName +
           " could not be loaded";
  }
  const auto entry = ipc.WtlipcStartProblem;
  const std::string reason = entry != nullptr ? LibraryReason(entry) : std::string();
  if (!reason.empty()) return reason;
  return std::string("the messaging library refused the node ") + nodeName;
}

}  // namespace tool
