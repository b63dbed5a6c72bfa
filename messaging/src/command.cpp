/*
 * Keeps the state of one exchange: a request side and a reply side, each a parameter list, plus
 * the two names, code, return code, timeout, flags and message id that go with them. The lists do
 * the storage, and the parameter methods forward to them. The id comes from a process-wide
 * counter; building a request draws a new one, and a reply must carry the same id to be accepted.
 * Resetting one side leaves the other side, both names and the id as they were.
 */
#include "messaging/command.h"

#include <cstring>

#include "platform/platform.h"

namespace messaging {
namespace {

// Null unsets the name, which is not the same as setting it to an empty string: only an unset name
// reads back as null.
void StoreText(detail::OwnedText& name, const char* text) {
  if (text == nullptr) {
    name.reset();
  } else if (name) {
    name->assign(text);
  } else {
    name.emplace(text);
  }
}

// The pointer leads into the stored text, so it must not be used after that name is set again.
const char* TextOf(const detail::OwnedText& name) { return name ? name->c_str() : nullptr; }

// Cuts a copy of the name at every "::" so that it reads as its first
// component; the later components stay behind their NUL.
std::unique_ptr<char[]> SplitCopy(const detail::OwnedText& name) {
  if (!name) return nullptr;
  auto copy = std::make_unique<char[]>(name->size() + 1);
  std::memcpy(copy.get(), name->c_str(), name->size() + 1);
  // The step after a cut lands on the second colon, not on the new NUL, so the scan runs to the
  // original end: "A::B::C" becomes "A", NUL, ":B", NUL, ":C", and each later component starts two
  // bytes after the NUL before it.
  for (char* c = copy.get(); *c != '\0'; ++c) {
    if (c[0] == ':' && c[1] == ':') *c = '\0';
  }
  return copy;
}

// Seeds the counter before main runs, whatever the order in which the static
// objects of other files are constructed.
[[maybe_unused]] const uint32_t seededAtStartUp = NextMessageId().load();

}  // namespace

std::atomic<uint32_t>& NextMessageId() {
  static std::atomic<uint32_t> next{platform::TickCount()};
  return next;
}

Command::Command(uint32_t code) : code_(code) {}

// The copy has the same message id as the original until it is assigned one of its own.
Command::Command(const Command& other) = default;

Command::~Command() = default;

void Command::Completed() {}

bool Command::AddRequestParam(void* buffer, uint32_t size) { return request_.Append(buffer, size); }

bool Command::AddRequestParamCopy(const void* data, uint32_t size) {
  return request_.AppendCopy(data, size);
}

bool Command::AddReplyParam(void* buffer, uint32_t size) { return reply_.Append(buffer, size); }

bool Command::AddReplyParamCopy(const void* data, uint32_t size) {
  return reply_.AppendCopy(data, size);
}

void* Command::TakeRequestParam(uint32_t index, uint32_t* size) {
  return request_.Take(index, size);
}

void* Command::TakeReplyParam(uint32_t index, uint32_t* size) { return reply_.Take(index, size); }

void* Command::RequestParam(uint32_t index) const { return request_.At(index); }

void* Command::ReplyParam(uint32_t index) const { return reply_.At(index); }

uint32_t Command::RequestParamSize(uint32_t index) const { return request_.SizeAt(index); }

uint32_t Command::ReplyParamSize(uint32_t index) const { return reply_.SizeAt(index); }

uint32_t Command::RequestCount() const { return request_.Count(); }

uint32_t Command::ReplyCount() const { return reply_.Count(); }

uint32_t Command::RequestCapacity() const { return request_.Capacity(); }

uint32_t Command::ReplyCapacity() const { return reply_.Capacity(); }

void Command::SetSource(const char* text) { StoreText(source_, text); }

void Command::SetDestination(const char* text) { StoreText(destination_, text); }

const char* Command::Source() const { return TextOf(source_); }

const char* Command::Destination() const { return TextOf(destination_); }

std::unique_ptr<char[]> Command::SplitSource() const { return SplitCopy(source_); }

std::unique_ptr<char[]> Command::SplitDestination() const { return SplitCopy(destination_); }

uint32_t Command::Code() const { return code_; }

uint32_t Command::ReturnCode() const { return returnCode_; }

void Command::SetReturnCode(uint32_t value) { returnCode_ = value; }

uint32_t Command::Timeout() const { return timeout_; }

void Command::SetTimeout(uint32_t milliseconds) { timeout_ = milliseconds; }

uint32_t Command::MessageId() const { return messageId_; }

// Unsigned arithmetic wraps the counter at 2^32.
void Command::AssignMessageId() {
  // Relaxed order is enough, since callers need only distinct numbers and no other data is handed
  // over through the counter.
  messageId_ = NextMessageId().fetch_add(1, std::memory_order_relaxed);
}

uint32_t Command::Flags() const { return flags_; }

void Command::SetFlags(uint32_t flags) { flags_ = flags; }

void Command::ResetRequest() {
  request_.Clear();
  code_ = 0;
  timeout_ = kDefaultTimeout;
  flags_ = 0;
}

void Command::ResetReply() {
  reply_.Clear();
  returnCode_ = 0;
}

}  // namespace messaging
