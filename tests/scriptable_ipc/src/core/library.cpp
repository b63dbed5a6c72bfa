/*
 * Stands in for a messaging system inside one process: it registers nodes, decides what becomes of
 * each enqueued message and calls node callbacks. Decisions are made under mutex_ and gathered in
 * a Plan. Carry then acts on the plan with the lock released, because callbacks may call back into
 * the library. Deliveries run through Execute, on the worker's thread or on the caller's. A loaded
 * script or the control functions supply replies, refusals and extra messages, and calls are
 * counted and recorded for tests to inspect.
 */
#include "library.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "messaging/message_format.h"

namespace scriptable {
namespace {

// The longest name a message can carry with its NUL in a 16-bit length.
constexpr size_t kMaxNameLength = 0xFFFE;

constexpr uint16_t kRequest = static_cast<uint16_t>(messaging::MessageType::Request);
constexpr uint16_t kReply = static_cast<uint16_t>(messaging::MessageType::Reply);
constexpr uint16_t kAuthorizationRequest =
    static_cast<uint16_t>(messaging::MessageType::AuthorizationRequest);
constexpr uint16_t kAuthorizationReply =
    static_cast<uint16_t>(messaging::MessageType::AuthorizationReply);

constexpr uint32_t kLocalUniqueId = 0x00010001;
constexpr uint8_t kLocalMacAddress[8] = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x01, 0x00, 0x00};

bool IsRequestType(uint16_t type) { return type == kRequest || type == kAuthorizationRequest; }

// A name handed in by a caller, read no further than a name can be long.
std::optional<std::string_view> BoundedName(const char* name) {
  if (name == nullptr) return std::nullopt;
  // Reads one character past the limit so that an overlong name shows: it comes back with size
  // 0xFFFF, which CreateNode rejects.
  return std::string_view(name, strnlen(name, kMaxNameLength + 1));
}

// The answer to a request: its names exchanged, sent to the node that asked.
std::optional<Delivery> ReplyTo(const MessageView& request, uint32_t code, uint32_t messageId,
                                const std::vector<Bytes>& params) {
  MessageSpec spec;
  spec.type = request.type == kAuthorizationRequest ? kAuthorizationReply : kReply;
  spec.code = code;
  spec.messageId = messageId;
  spec.source = std::string(request.destination);
  spec.destination = std::string(request.source);
  spec.params = params;
  MessagePtr reply = BuildMessage(spec);
  if (!reply) return std::nullopt;
  // The message carries the requester's full name, but the delivery is looked up by its last
  // component, the same key DecideLocked uses for nodes.
  return Delivery{std::string(LastComponent(request.source)), std::move(reply), 0};
}

}  // namespace

Library& Library::Instance() {
  // Never deleted, so late calls during process exit still find a live object. The initialisation
  // of a local static is thread-safe.
  static auto* library = new Library();
  return *library;
}

Library::Library() : worker_([this](Delivery&& delivery) { Execute(std::move(delivery)); }) {}

// ---------------------------------------------------------------------------
// Entries.

int32_t Library::InitApplication() {
  Count(SCRIPTABLE_INIT_APPLICATION);
  {
    // The lock covers only the flag, because LoadScript and SetLogFile take mutex_ themselves.
    std::lock_guard lock(mutex_);
    if (environmentRead_) return 1;
    environmentRead_ = true;
  }
  const char* script = std::getenv("WTLIPC_SCRIPT");
  const char* log = std::getenv("WTLIPC_LOG");
  const bool logNamed = log != nullptr && *log != '\0';
  bool ok = true;
  // A log named in the environment wins over the script's own, which is then not even opened and
  // so not emptied.
  if (script != nullptr && *script != '\0') ok = LoadScript(script, !logNamed);
  // SetLogFile stands first in the condition so that the log is opened even when the script
  // failed.
  if (logNamed) ok = SetLogFile(log) && ok;
  return ok ? 1 : 0;
}

int32_t Library::TermApplication() {
  Count(SCRIPTABLE_TERM_APPLICATION);
  return 1;
}

int32_t Library::UseInputDesktop(uint32_t flag) {
  Count(SCRIPTABLE_TL_USE_INPUT_DESKTOP, flag);
  return 1;
}

uint32_t Library::CreateNode(const char* name, void* context, NodeCallback callback) {
  const CountOnReturn counted(*this, SCRIPTABLE_CREATE_SVC_NODE);
  // Taken before the arguments are checked, so a call with a bad name uses up a refusal as well.
  if (TakeRefusal(SCRIPTABLE_CREATE_SVC_NODE)) return 0;
  const auto text = BoundedName(name);
  if (!text || text->empty() || text->size() > kMaxNameLength || callback == nullptr) return 0;
  Plan plan;
  uint32_t handle = 0;
  {
    std::lock_guard lock(mutex_);
    auto node = std::make_shared<Node>();
    node->context = context;
    node->callback = callback;
    // A second node of the same name would make the routing ambiguous.
    if (!nodes_.try_emplace(std::string(*text), std::move(node)).second) return 0;
    handle = nextHandle_++;
    // Zero reports failure, so the counter skips it when it wraps.
    if (nextHandle_ == 0) nextHandle_ = 1;
    // Planned under the same lock as the registration. A script loaded at the same moment then
    // sees either the node or its start messages already marked as sent, and none goes out twice.
    PlanStartInjectionsLocked(*text, plan);
  }
  // Must come after the lock is released, since Carry may take mutex_ itself.
  Carry(std::move(plan));
  return handle;
}

int32_t Library::DeleteNode(const char* name) {
  const CountOnReturn counted(*this, SCRIPTABLE_DELETE_SVC_NODE);
  const auto text = BoundedName(name);
  if (!text) return 0;
  std::unique_lock lock(mutex_);
  const auto found = nodes_.find(*text);
  if (found == nodes_.end()) return 0;
  // This reference keeps the Node alive after it leaves the map, as the wait below still reads its
  // `active` list.
  const std::shared_ptr<Node> node = found->second;
  // Removed before the wait, so no new callback can start and the list can only drain.
  nodes_.erase(found);
  // The node's owner may destroy it once this returns: wait until no other
  // thread is inside its callback. Its own callback may delete it.
  const auto self = std::this_thread::get_id();
  // The wait gives up mutex_ while it sleeps, which lets Execute remove its entry. With `active`
  // holding only this thread's id, even twice, it ends at once. With another thread's id in the
  // list it goes on.
  nodeIdle_.wait(lock, [&] {
    return std::all_of(node->active.begin(), node->active.end(),
                       [&](std::thread::id id) { return id == self; });
  });
  return 1;
}

uint32_t Library::NodeExists(uintptr_t value) {
  Count(SCRIPTABLE_SVC_NODE_EXISTS, static_cast<uint32_t>(value));
  return nodeExistsResult_;
}

void* Library::AllocateMessage(uint32_t size) {
  Count(SCRIPTABLE_ALLOCATE_MESSAGE, size);
  // As with CreateNode, a refusal yields the failure value and nothing is allocated.
  if (TakeRefusal(SCRIPTABLE_ALLOCATE_MESSAGE)) return nullptr;
  return Blocks().Allocate(size);
}

void Library::FreeMessage(void* message) {
  Count(SCRIPTABLE_FREE_MESSAGE);
  if (message != nullptr) Blocks().Free(message);
}

int32_t Library::Enqueue(void* message, bool second, uint32_t flag) {
  // Only the second form notes an argument, so EnqueueMessage leaves its last argument alone.
  const CountOnReturn counted = second ? CountOnReturn(*this, SCRIPTABLE_ENQUEUE_MESSAGE2, flag)
                                       : CountOnReturn(*this, SCRIPTABLE_ENQUEUE_MESSAGE);
  // Only blocks of ours are read, and only as far as they reach.
  const auto available = message != nullptr ? Blocks().SizeOf(message) : std::nullopt;
  std::span<const uint8_t> bytes;
  std::optional<MessageView> view;
  // For a null or foreign pointer both `bytes` and `view` stay empty. The call is still recorded
  // and logged, and DecideLocked turns it down.
  if (available) {
    bytes = {static_cast<const uint8_t*>(message), MessageExtent(message, *available)};
    view = ReadMessage(message, *available);
  }
  Plan plan;
  bool routed = false;
  int32_t result = 0;
  {
    std::lock_guard lock(mutex_);
    // Decision, record and log line share one lock, so concurrent calls are recorded in the order
    // they were decided. `bytes` points into the message and must be used up here, before the
    // message is freed or handed to a callback that may free it.
    result = DecideLocked(view, message, plan, routed);
    const uint32_t kind = second ? SCRIPTABLE_RECORD_ENQUEUE2 : SCRIPTABLE_RECORD_ENQUEUE;
    RecordLocked(kind, flag, static_cast<uint32_t>(result), bytes);
    if (log_.IsOpen()) log_.Write(EnqueueLine(second, flag, bytes));
  }
  // Accepted and not passed on: the library owns it and is done with it.
  if (result != 0 && !routed) Blocks().Free(message);
  // Carried out even when the result is 0, since a refused request may still have triggered
  // injections. The plan holds copies, not views into the message just freed.
  Carry(std::move(plan));
  return result;
}

uint32_t Library::GlobalTimeout(const char* destination, uint32_t timeout) {
  Count(SCRIPTABLE_GET_GLOBAL_TIMEOUT, timeout);
  const auto text = BoundedName(destination);
  Bytes bytes;
  // The recorded name includes its NUL: "AB" gives three bytes and an empty name one. A null
  // pointer gives none, so the two can be told apart.
  if (text) {
    bytes.assign(text->begin(), text->end());
    bytes.push_back(0);
  }
  std::lock_guard lock(mutex_);
  // A result set by a test comes before the script's, and that before the caller's own value. With
  // 500 set by the test, 2000 in the script and 100 handed in, the answer is 500.
  const uint32_t result = timeoutResult_.value_or(script_.timeout.value_or(timeout));
  RecordLocked(SCRIPTABLE_RECORD_TIMEOUT, timeout, result, bytes);
  if (log_.IsOpen()) log_.Write(TimeoutLine(text.value_or("(null)"), timeout));
  return result;
}

void Library::SetGlobalTimeout(uint32_t value) {
  Count(SCRIPTABLE_SET_GLOBAL_TIMEOUT, value);
  globalTimeout_ = value;
}

void Library::SetLocalSysName(uint32_t value) {
  Count(SCRIPTABLE_SET_LOCAL_SYS_NAME, value);
  localSysName_ = value;
}

void Library::SetFeatureFlags(uint32_t value) {
  Count(SCRIPTABLE_QUEUE32_SET_FEATURE_FLAGS, value);
  featureFlags_ = value;
}

uint32_t Library::LocalSysName() {
  Count(SCRIPTABLE_LOCAL_SYS_NAME);
  return localSysName_;
}

uint32_t Library::FeatureFlags() {
  Count(SCRIPTABLE_QUEUE32_GET_FEATURE_FLAGS);
  return featureFlags_;
}

uint32_t Library::LocalUniqueId() {
  Count(SCRIPTABLE_TL_LOCAL_UNIQUE_ID);
  return kLocalUniqueId;
}

const uint8_t* Library::LocalMacAddress() {
  Count(SCRIPTABLE_QUEUE32_LOCAL_MAC_ADDR);
  return kLocalMacAddress;
}

// ---------------------------------------------------------------------------
// Routing and deliveries.

int32_t Library::DecideLocked(const std::optional<MessageView>& view, void* message, Plan& plan,
                              bool& routed) {
  // The refusal is tested first, so a null or unreadable message uses one up too. Both forms of
  // enqueue share this counter.
  if (TakeRefusal(SCRIPTABLE_ENQUEUE_MESSAGE) || !view) return 0;
  const std::string_view target = LastComponent(view->destination);
  if (nodes_.find(target) != nodes_.end()) {
    // Ownership passes to the plan, and `routed` keeps Enqueue from freeing the message. A
    // registered node gets its message on the library thread without delay, and neither automatic
    // replies, rules nor injections are consulted.
    routed = true;
    plan.library.push_back({0, Delivery{std::string(target), MessagePtr(message), 0}});
    return 1;
  }
  if (!IsRequestType(view->type)) return 1;  // nobody here to take it
  // Comes before the reply is chosen, so these messages go out whether the request is then
  // answered, ignored or refused by a rule.
  PlanTriggeredInjectionsLocked(*view, plan);
  // While automatic replies are on, the script's rules are not looked at.
  if (autoReply_) {
    PlanAutoReplyLocked(*view, plan);
    return 1;
  }
  const Rule* rule = script_.Match(view->destination, view->code);
  // Returning 1 without a reply means the message is accepted and freed, and the requester hears
  // nothing.
  if (rule == nullptr || rule->action == Rule::Action::Silent) return 1;
  // Returning 0 leaves the message with the caller, who sees the enqueue fail.
  if (rule->action == Rule::Action::Refuse) return 0;
  auto reply = ReplyTo(*view, rule->returnCode, rule->id.Apply(view->messageId), rule->params);
  // A reply that cannot be built is left out, and the request still counts as accepted.
  if (reply) plan.Add(SCRIPTABLE_ON_LIBRARY_THREAD, rule->delayMilliseconds, std::move(*reply));
  return 1;
}

void Library::PlanAutoReplyLocked(const MessageView& request, Plan& plan) {
  const ScriptableAutoReply& config = *autoReply_;
  ++autoReplyCount_;
  // With `silentEvery` at 3, requests 3, 6 and 9 get neither ticks nor a reply. Zero turns this
  // off, and is tested first to avoid dividing by it.
  if (config.silentEvery != 0 && autoReplyCount_ % config.silentEvery == 0) return;
  const std::string requester(LastComponent(request.source));
  for (uint32_t i = 0; i < config.ticksBefore; ++i) {
    // The ticks are added ahead of the reply, and Plan keeps that order. They share the reply's
    // delay instead of being spread over it.
    plan.Add(config.delivery, config.delayMilliseconds,
             Delivery{requester, nullptr, config.tickMilliseconds});
  }
  auto reply = ReplyTo(request, config.returnCode, request.messageId, {});
  if (reply) plan.Add(config.delivery, config.delayMilliseconds, std::move(*reply));
}

void Library::PlanTriggeredInjectionsLocked(const MessageView& request, Plan& plan) {
  for (size_t i = 0; i < script_.injections.size(); ++i) {
    const auto& when = script_.injections[i].when;
    // An injection without `when` belongs to the node's start and is left to
    // PlanStartInjectionsLocked. The sent mark limits each one to a single use per loaded script.
    if (!injectionSent_[i] && when && when->Matches(request.destination, request.code)) {
      PlanInjectionLocked(i, plan);
    }
  }
}

void Library::PlanStartInjectionsLocked(std::string_view node, Plan& plan) {
  for (size_t i = 0; i < script_.injections.size(); ++i) {
    const auto& injection = script_.injections[i];
    // The node must match the whole name, not just its last component.
    if (!injectionSent_[i] && !injection.when && injection.node == node) {
      PlanInjectionLocked(i, plan);
    }
  }
}

void Library::PlanInjectionLocked(size_t index, Plan& plan) {
  const Injection& injection = script_.injections[index];
  // Marked before the message is built, so one that cannot be built is not tried again.
  injectionSent_[index] = true;
  MessageSpec spec;
  spec.type = injection.type;
  spec.code = injection.code;
  spec.messageId = injection.messageId;
  spec.source = injection.source;
  spec.destination = injection.node;
  spec.params = injection.params;
  MessagePtr message = BuildMessage(spec);
  if (!message) return;
  plan.Add(SCRIPTABLE_ON_LIBRARY_THREAD, injection.delayMilliseconds,
           Delivery{injection.node, std::move(message), 0});
}

// Any value other than the caller or held one means the library thread. Deliver, by contrast,
// turns unknown values down. Only deliveries for the library thread keep their delay.
void Library::Plan::Add(uint32_t where, uint32_t delayMilliseconds, Delivery delivery) {
  if (where == SCRIPTABLE_ON_CALLER) {
    caller.push_back(std::move(delivery));
  } else if (where == SCRIPTABLE_HELD) {
    held.push_back(std::move(delivery));
  } else {
    library.push_back({delayMilliseconds, std::move(delivery)});
  }
}

// Call without holding mutex_: held deliveries need it, and Execute takes it too. The caller's
// deliveries come last, so the rest of the plan is already in place when a callback calls back
// into the library.
void Library::Carry(Plan plan) {
  for (auto& timed : plan.library)
    worker_.Schedule(timed.delayMilliseconds, std::move(timed.delivery));
  if (!plan.held.empty()) {
    std::lock_guard lock(mutex_);
    for (auto& delivery : plan.held) held_.push_back(std::move(delivery));
  }
  for (auto& delivery : plan.caller) Execute(std::move(delivery));
}

bool Library::Execute(Delivery&& delivery) {
  if (!delivery.message && delivery.node.empty()) {
    // Works on a copy of the names. A node created by one of these callbacks gets no tick this
    // time, and one deleted meanwhile counts as dropped.
    for (auto& name : NodeNames()) Execute(Delivery{std::move(name), nullptr, delivery.value});
    return true;
  }
  std::shared_ptr<Node> node;
  {
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(delivery.node);
    if (found == nodes_.end()) {
      // The message, if there is one, is freed together with the delivery.
      ++dropped_;
      return false;
    }
    node = found->second;
    // Entered under the same lock as the lookup. DeleteNode therefore either finds this thread in
    // the list and waits, or has already removed the node so that the lookup fails.
    node->active.push_back(std::this_thread::get_id());
  }
  // The message belongs to the callback from here on.
  node->callback(node->context, delivery.message.release(), delivery.value);
  {
    std::lock_guard lock(mutex_);
    // Removes a single entry, because a callback can lead to another call of the same node on this
    // thread. The list then holds the id twice, and the outer call is still running when the inner
    // one ends.
    node->active.erase(
        std::find(node->active.begin(), node->active.end(), std::this_thread::get_id()));
  }
  // Wakes a DeleteNode waiting for this callback to finish.
  nodeIdle_.notify_all();
  return true;
}

std::vector<std::string> Library::NodeNames() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(nodes_.size());
  for (const auto& entry : nodes_) names.push_back(entry.first);
  return names;
}

// ---------------------------------------------------------------------------
// In-process control.

void Library::Reset() {
  // The ticker is reset before the queue is cleared, so that it does not refill the queue
  // afterwards.
  worker_.SetTicker(0, 0);
  worker_.Clear();
  std::vector<Delivery> held;  // freed after the lock is released
  {
    // nodes_ and nextHandle_ are left as they are, so registered nodes stay usable and their
    // handles are not given out again straight away.
    std::lock_guard lock(mutex_);
    held.swap(held_);
    for (auto& value : calls_) value = 0;
    for (auto& value : lastArguments_) value = 0;
    for (auto& value : refusals_) value = 0;
    dropped_ = 0;
    nodeExistsResult_ = 1;
    globalTimeout_ = 0;
    localSysName_ = 0;
    featureFlags_ = 0;
    records_.clear();
    recording_ = true;
    autoReply_.reset();
    autoReplyCount_ = 0;
    timeoutResult_.reset();
    script_ = Script();
    // Emptied together with the script, since the marks are indexed by its injections.
    injectionSent_.clear();
    log_.Close();
    // Lets the next InitApplication read the environment again.
    environmentRead_ = false;
  }
  Blocks().ResetCounters();
}

void Library::Stop() { worker_.Stop(); }

bool Library::WaitIdle(uint32_t milliseconds) { return worker_.WaitIdle(milliseconds); }

bool Library::IsLibraryThread() const { return worker_.OnWorkerThread(); }

bool Library::Deliver(Delivery delivery, uint32_t where) {
  switch (where) {
    case SCRIPTABLE_ON_CALLER:
      // The only case whose result tells whether the node was found. The other two report
      // acceptance and find out later.
      return Execute(std::move(delivery));
    case SCRIPTABLE_ON_LIBRARY_THREAD:
      worker_.Schedule(0, std::move(delivery));
      return true;
    case SCRIPTABLE_HELD: {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(delivery));
      return true;
    }
    default:
      return false;
  }
}

uint32_t Library::DeliverHeld() {
  std::vector<Delivery> held;
  {
    std::lock_guard lock(mutex_);
    // Taken out in one step so that callbacks run unlocked. Anything they hold back waits for the
    // next call.
    held.swap(held_);
  }
  uint32_t delivered = 0;
  for (auto& delivery : held) {
    // With three held and one for an unknown node, the result is 2 and the dropped count rises by
    // one.
    if (Execute(std::move(delivery))) ++delivered;
  }
  return delivered;
}

void Library::SetTicker(uint32_t periodMilliseconds, uint32_t reportedMilliseconds) {
  worker_.SetTicker(periodMilliseconds, reportedMilliseconds);
}

void Library::Refuse(uint32_t entry, uint32_t count) {
  // These are the only entries that consult TakeRefusal. The test also keeps an arbitrary `entry`
  // from indexing outside the array.
  if (entry == SCRIPTABLE_ENQUEUE_MESSAGE || entry == SCRIPTABLE_ALLOCATE_MESSAGE ||
      entry == SCRIPTABLE_CREATE_SVC_NODE) {
    refusals_[entry] = count;
  }
}

void Library::SetAutoReply(const ScriptableAutoReply* config) {
  std::lock_guard lock(mutex_);
  if (config == nullptr) {
    autoReply_.reset();
  } else {
    autoReply_ = *config;
  }
  autoReplyCount_ = 0;
}

void Library::SetTimeoutResult(bool enabled, uint32_t value) {
  std::lock_guard lock(mutex_);
  if (enabled) {
    timeoutResult_ = value;
  } else {
    timeoutResult_.reset();
  }
}

void Library::SetNodeExistsResult(uint32_t value) { nodeExistsResult_ = value; }

uint32_t Library::CallCount(uint32_t entry) const {
  // The entry comes from outside, so it is checked against the array's size here, unlike in Count.
  return entry < calls_.size() ? calls_[entry].load() : 0;
}

uint32_t Library::LastArgument(uint32_t entry) const {
  return entry < lastArguments_.size() ? lastArguments_[entry].load() : 0;
}

bool Library::IsRegistered(const char* name) {
  const auto text = BoundedName(name);
  std::lock_guard lock(mutex_);
  return text && nodes_.find(*text) != nodes_.end();
}

void Library::SetRecording(bool enabled) {
  std::lock_guard lock(mutex_);
  recording_ = enabled;
}

uint32_t Library::RecordCount() {
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(records_.size());
}

bool Library::GetRecord(uint32_t index, ScriptableRecordInfo* info, void* buffer,
                        uint32_t bufferSize) {
  std::lock_guard lock(mutex_);
  if (index >= records_.size()) return false;
  const Record& record = records_[index];
  if (info != nullptr) {
    *info = {record.kind, record.value, record.result, static_cast<uint32_t>(record.bytes.size())};
  }
  if (buffer != nullptr && !record.bytes.empty()) {
    // A short buffer gets the first bytes only, and the call still succeeds.
    std::memcpy(buffer, record.bytes.data(), std::min<size_t>(bufferSize, record.bytes.size()));
  }
  return true;
}

void Library::DropRecords(uint32_t count) {
  std::lock_guard lock(mutex_);
  // Clamped to what is there: dropping 10 of 3 records removes all three.
  const auto dropped = static_cast<std::ptrdiff_t>(std::min<size_t>(count, records_.size()));
  records_.erase(records_.begin(), records_.begin() + dropped);
}

uint32_t Library::DroppedDeliveries() const { return dropped_; }

bool Library::LoadScript(const char* path, bool openLog) {
  if (path == nullptr) return false;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "wtlipc32: cannot read script '%s'\n", path);
    return false;
  }
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  Script script;
  ScriptError error;
  // Parsed into a local object, so a faulty script changes neither the current one nor its marks,
  // log or ticker.
  if (!ParseScript(text, script, error)) {
    std::fprintf(stderr, "wtlipc32: %s:%u: %s\n", path, error.line, error.message.c_str());
    return false;
  }
  // Copied now, because `script` is moved from below and script_ may only be read under the lock.
  const Ticks ticks = script.ticks;
  bool ok = true;
  Plan plan;
  {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
    // One mark per injection, all cleared: loading the same script again sends its start messages
    // again.
    injectionSent_.assign(script_.injections.size(), false);
    // If the log cannot be opened the result is false, yet the new script stays in force. A script
    // without a log path leaves the current log open.
    if (openLog && !script_.logPath.empty()) ok = OpenLogLocked(script_.logPath);
    // Nodes registered before the script came get their start messages now.
    for (const auto& entry : nodes_) PlanStartInjectionsLocked(entry.first, plan);
  }
  // Replaces any ticker set earlier, also through SetTicker.
  worker_.SetTicker(ticks.periodMilliseconds, ticks.reportedMilliseconds);
  Carry(std::move(plan));
  return ok;
}

bool Library::SetLogFile(const char* path) {
  std::lock_guard lock(mutex_);
  return OpenLogLocked(path != nullptr ? path : "");
}

// ---------------------------------------------------------------------------
// Helpers.

void Library::Count(uint32_t entry) { ++calls_[entry]; }

void Library::Count(uint32_t entry, uint32_t argument) {
  ++calls_[entry];
  lastArguments_[entry] = argument;
}

// Uses up one pending refusal, if there is one. With a count of 2, two calls return true and the
// third false, while SCRIPTABLE_ALWAYS does not run down.
bool Library::TakeRefusal(uint32_t entry) {
  uint32_t left = refusals_[entry].load();
  while (left != 0) {
    if (left == SCRIPTABLE_ALWAYS) return true;
    // A failed exchange reloads `left`, so the loop retries with the current count and two threads
    // cannot use up the same refusal.
    if (refusals_[entry].compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

void Library::RecordLocked(uint32_t kind, uint32_t value, uint32_t result,
                           std::span<const uint8_t> bytes) {
  // Copies the bytes, since the message may be freed long before the record is read. Switching
  // recording off does not affect the log.
  if (recording_) records_.push_back({kind, value, result, Bytes(bytes.begin(), bytes.end())});
}

bool Library::OpenLogLocked(const std::string& path) {
  if (log_.Open(path)) return true;
  std::fprintf(stderr, "wtlipc32: cannot write log '%s'\n", path.c_str());
  return false;
}

}  // namespace scriptable
