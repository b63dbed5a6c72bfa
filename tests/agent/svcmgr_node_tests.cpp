// "SvcMgr" in-process over the scriptable messaging library, with backends
// of the test's own: every refusal code, the status reply, commands to one
// base one at a time in order and to two bases side by side.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_test_support.h"
#include "ipclib/scriptable_control.h"
#include "messaging/command.h"
#include "messaging/ipc_binding.h"
#include "messaging/message_format.h"
#include "nodes/base_registry.h"
#include "nodes/svcmgr_node.h"
#include "protocol/svcmgr.h"

namespace {

using agent_test::WaitUntil;
namespace wire = messaging::wire;
using H = messaging::MessageHeader;

// What the backends did, in order, across all bases.
class Journal {
 public:
  // Notifies after the lock is released, so a woken waiter can take it at once. All waiters are
  // woken because a backend's stop and the test body may be waiting for different events.
  void Add(const std::string& event) {
    {
      std::lock_guard hold(lock_);
      events_.push_back(event);
    }
    changed_.notify_all();
  }
  // Returns a copy taken under the lock, so a test can compare or search the list while backends
  // still add to it.
  std::vector<std::string> Events() const {
    std::lock_guard hold(lock_);
    return events_;
  }
  // Bounded: false when the event did not come.
  bool WaitFor(const std::string& event) {
    std::unique_lock hold(lock_);
    // The predicate searches the whole history, so an event added before the call counts and
    // returns at once. For the same reason a second occurrence of the same text cannot be waited
    // for.
    return changed_.wait_for(hold, std::chrono::seconds(20), [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// What one fake base answers. The tests rely on default-made results counting as success: a base
// with no entry of its own answers start and stop with return code 0.
struct Behaviour {
  agent::BackendResult start;
  agent::BackendResult stop;
  agent::BaseStatus status;
  // A stop that waits for this event of another base first.
  std::string stopWaitsFor;
};

// Plays one base by writing to the journal and handing back the prepared results. It keeps a
// reference to the journal, which must outlive it, but its own copy of the behaviour, so a later
// change to the test's map does not reach a backend already built.
class FakeBackend : public agent::Backend {
 public:
  FakeBackend(std::string base, Journal& journal, Behaviour behaviour)
      : base_(std::move(base)), journal_(journal), behaviour_(std::move(behaviour)) {}
  agent::BackendResult Start() override { return Run("start", behaviour_.start); }
  agent::BackendResult Stop() override {
    // Written before the wait, so a test can tell that the stop is now running and holding up its
    // base before it sends more commands.
    journal_.Add("begin stop " + base_);
    // When the awaited event does not come in time the stop still ends and returns its prepared
    // result. The "gave up" entry is then the sole trace of the failure, and a test that cares
    // must look for it.
    if (!behaviour_.stopWaitsFor.empty() && !journal_.WaitFor(behaviour_.stopWaitsFor)) {
      journal_.Add("gave up " + base_);
    }
    journal_.Add("end stop " + base_);
    return behaviour_.stop;
  }
  agent::BaseStatus Status() override {
    // Called for its two journal entries; the result is dropped because the answer to a status is
    // the prepared BaseStatus.
    Run("status", {});
    return behaviour_.status;
  }

 private:
  // Begin and end are separate entries, so a second command overlapping this one on the same base
  // could show up between them.
  agent::BackendResult Run(const std::string& what, agent::BackendResult result) {
    journal_.Add("begin " + what + " " + base_);
    journal_.Add("end " + what + " " + base_);
    return result;
  }
  std::string base_;
  Journal& journal_;
  Behaviour behaviour_;
};

struct Reply {
  uint32_t messageId = 0;
  uint32_t returnCode = 0;
  std::vector<std::string> params;
};

// Splits a complete reply message into header fields and parameters. The lengths stand in a table
// of 32-bit values and the parameter bytes follow one another from dataOffset. With lengths 4 and
// 8, the first parameter starts at dataOffset, the second at dataOffset + 4.
Reply ParseReply(const std::vector<uint8_t>& bytes) {
  Reply reply;
  const H header = H::Read(bytes.data());
  reply.messageId = header.messageId;
  reply.returnCode = header.code;
  size_t data = header.dataOffset;
  for (uint32_t i = 0; i < header.paramCount; ++i) {
    const uint32_t size = wire::Read32(bytes.data(), header.lengthTableOffset + 4u * i);
    // Built from pointer and length, since parameters are binary and contain zero bytes that would
    // end a C string early.
    reply.params.emplace_back(reinterpret_cast<const char*>(bytes.data()) + data, size);
    data += size;
  }
  return reply;
}

agent::BaseConfig Named(const std::string& name) {
  agent::BaseConfig base;
  base.name = name;
  return base;
}

class SvcMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(messaging::LoadIpcLibrary(), 1);
    ScriptableReset();
    // The factory runs inside Apply, so a test must fill behaviours_ before it calls Serve. A base
    // without an entry gets a default one from operator[].
    registry_ = std::make_unique<agent::BaseRegistry>(
        [this](const agent::BaseConfig& base, std::string&) -> std::unique_ptr<agent::Backend> {
          return std::make_unique<FakeBackend>(base.name, journal_, behaviours_[base.name]);
        });
    // The registry and the policy are passed in from outside and have to exist before the node.
    // The pointer is of the plain node type, so reset() destroys the registered wrapper through
    // SvcMgrNode's destructor.
    node_ = std::make_unique<messaging::Registered<agent::SvcMgrNode>>(*registry_, policy_);
    ASSERT_TRUE(node_->IsRegistered());
  }
  void TearDown() override {
    // The order matters: first no new requests, then the queued commands run out, and last the
    // node goes, so that no command is left to answer through a destroyed node.
    node_->StopTakingRequests();
    registry_->Drain();
    node_.reset();
    EXPECT_EQ(ScriptableWaitIdle(10000), 1u);
  }

  // Apply returns an empty string on success and the error text otherwise. A failed ASSERT here
  // leaves this helper but not the calling test, which goes on with the failure recorded.
  void Serve(const std::vector<std::string>& names) {
    std::vector<agent::BaseConfig> bases;
    for (const std::string& name : names) bases.push_back(Named(name));
    ASSERT_EQ(registry_->Apply(bases), "");
  }

  // Delivers a request from the library's thread; returns its message id.
  uint32_t Send(uint32_t code, const std::vector<std::string>& params) {
    messaging::Command request(code);
    request.SetSource("TCP::peer::Tester");
    request.SetDestination(protocol::kSvcMgrNodeName);
    for (const std::string& param : params) {
      request.AddRequestParamCopy(param.data(), static_cast<uint32_t>(param.size()));
    }
    void* message = request.BuildRequest();
    EXPECT_NE(message, nullptr);
    // The first 32-bit value of a built message is its total size, which the delivery call wants
    // separately.
    const uint32_t size = wire::Read32(message, 0);
    EXPECT_EQ(ScriptableDeliverMessage(protocol::kSvcMgrNodeName, message, size, 0,
                                       SCRIPTABLE_ON_LIBRARY_THREAD),
              1u);
    // The built message belongs to this helper, so it is freed here once the delivery call has
    // returned.
    messaging::IpcFreeMessage(message);
    return request.MessageId();
  }
  // Adds the zero byte that a well-formed name ends with: "web" goes out as 4 bytes. Tests of
  // malformed names use the vector overload, and a request without parameters must spell out an
  // empty vector, because a bare {} would fit both overloads.
  uint32_t Send(uint32_t code, const std::string& base) {
    return Send(code, std::vector<std::string>{base + std::string(1, '\0')});
  }

  // The next `count` replies the node handed to the library, by message id.
  std::map<uint32_t, Reply> Replies(size_t count) {
    // The count is cumulative over the test, not per call: replies collected earlier are in
    // replies_ and count too. After Replies(1), a wait for four more replies is therefore
    // Replies(5).
    EXPECT_TRUE(WaitUntil([&] { return replies_.size() + Pending() >= count; }));
    for (const scriptable::Record& record : scriptable::TakeRecords()) {
      if (record.kind != SCRIPTABLE_RECORD_ENQUEUE) continue;
      const Reply reply = ParseReply(record.bytes);
      // Keyed by message id because replies of different bases, or refusals and queued commands,
      // may come in another order than their requests.
      replies_[reply.messageId] = reply;
    }
    return replies_;
  }
  size_t Pending() const { return ScriptableRecordCount(); }

  // Members are destroyed in reverse order, so the journal, which the backends refer to, must stay
  // declared before the registry that holds them, and the registry and the policy before the node
  // that uses both.
  Journal journal_;
  std::map<std::string, Behaviour> behaviours_;
  std::unique_ptr<agent::BaseRegistry> registry_;
  agent::PolicyHolder policy_{{}};
  std::unique_ptr<agent::SvcMgrNode> node_;
  std::map<uint32_t, Reply> replies_;
};

TEST_F(SvcMgrTest, RefusesEveryBadRequestWithItsCodeAndRunsNothing) {
  Serve({"web"});
  // A one-byte string holding zero. The literal "\0" converted to std::string would be empty, and
  // the cases would lose their terminator.
  const std::string z(1, '\0');
  struct Case {
    const char* label;
    uint32_t code;
    std::vector<std::string> params;
    uint32_t expected;
  };
  // The table fixes the border between the two refusals: a name of 255 bytes is well formed and
  // merely unknown, one of 256 is malformed. Paths and shell text are also well formed, and are
  // refused because no base has exactly that name; even "web" with a line end is not "web".
  const Case cases[] = {
      {"unknown command", 0x999, {"web" + z}, protocol::kReturnUnknownCommand},
      {"no parameter", protocol::kCommandStart, {}, protocol::kReturnMalformed},
      {"no zero byte", protocol::kCommandStart, {"web"}, protocol::kReturnMalformed},
      {"zero byte inside",
       protocol::kCommandStop,
       {"we" + z + "b" + z},
       protocol::kReturnMalformed},
      {"empty name", protocol::kCommandStart, {z}, protocol::kReturnMalformed},
      {"empty parameter", protocol::kCommandStart, {""}, protocol::kReturnMalformed},
      {"two parameters",
       protocol::kCommandStart,
       {"web" + z, "-x" + z},
       protocol::kReturnMalformed},
      {"256-byte name",
       protocol::kCommandStart,
       {std::string(256, 'w') + z},
       protocol::kReturnMalformed},
      {"300-byte name",
       protocol::kCommandStop,
       {std::string(300, 'w') + z},
       protocol::kReturnMalformed},
      {"unknown base", protocol::kCommandStart, {"db" + z}, protocol::kReturnUnknownBase},
      {"255-byte unknown name",
       protocol::kCommandStatus,
       {std::string(255, 'w') + z},
       protocol::kReturnUnknownBase},
      {"a path", protocol::kCommandStart, {"../web" + z}, protocol::kReturnUnknownBase},
      {"an absolute program",
       protocol::kCommandStart,
       {"/bin/sh" + z},
       protocol::kReturnUnknownBase},
      {"shell metacharacters",
       protocol::kCommandStart,
       {"web; touch /tmp/x" + z},
       protocol::kReturnUnknownBase},
      {"name with a line end", protocol::kCommandStop, {"web\n" + z}, protocol::kReturnUnknownBase},
  };
  std::vector<std::pair<uint32_t, const Case*>> sent;
  for (const Case& bad : cases) sent.emplace_back(Send(bad.code, bad.params), &bad);
  const std::map<uint32_t, Reply> replies = Replies(sent.size());
  for (const auto& [id, bad] : sent) {
    SCOPED_TRACE(bad->label);
    // Checked first because at() throws for a missing id, which would hide which case went
    // unanswered.
    ASSERT_EQ(replies.count(id), 1u);
    EXPECT_EQ(replies.at(id).returnCode, bad->expected);
    EXPECT_TRUE(replies.at(id).params.empty());
  }
  // "web" is served and even named by the unknown command, so an empty journal shows that a
  // refusal comes before any backend is touched.
  EXPECT_TRUE(journal_.Events().empty());
}

TEST_F(SvcMgrTest, RepeatedRefusalsAreSummedUpNotWrittenEachTime) {
  Serve({"web"});
  const std::string z(1, '\0');
  ::testing::internal::CaptureStderr();
  constexpr size_t kFlood = 200;
  // Each name is different, db0 to db199, yet they count as repeats of one refusal: the name asked
  // for must not make it a new kind, or a flood of invented names would fill the log.
  for (size_t i = 0; i < kFlood; ++i) Send(protocol::kCommandStart, "db" + std::to_string(i));
  Send(protocol::kCommandStop, std::vector<std::string>{});  // another kind: written too
  Replies(kFlood + 1);
  node_->FlushRepeatedRefusals(true);
  const std::string journal = ::testing::internal::GetCapturedStderr();
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = journal.find(text); at != std::string::npos; at = journal.find(text, at + 1))
      ++n;
    return n;
  };
  // Two full lines are expected: the first refused start, for db0, and the malformed stop. The
  // summary line begins differently and is not counted here.
  EXPECT_EQ(count("svcagentd: audit from="), 2u) << journal;
  EXPECT_EQ(count(" base=\"db0\" rc=" + std::to_string(protocol::kReturnUnknownBase)), 1u);
  // Of the 200 refused starts the first has its own line, so the summary counts the other 199.
  EXPECT_EQ(
      count("audit repeated command=start rc=" + std::to_string(protocol::kReturnUnknownBase) +
            " count=" + std::to_string(kFlood - 1)),
      1u)
      << journal;
  // Send gives each request the same source, hence one source with all 199 repeats.
  EXPECT_NE(journal.find("from 1 sources, most from \"TCP::peer::Tester\" (" +
                         std::to_string(kFlood - 1) + ")"),
            std::string::npos)
      << journal;
}

// The numbers on the wire, written out: the tools and older peers rely on
// them, so a changed constant must fail here.
TEST_F(SvcMgrTest, MapsBackendOutcomesToTheReturnCodesOnTheWireAndReportsStatus) {
  // The second process id has four different bytes, so a wrong byte order in the reply cannot go
  // unnoticed.
  behaviours_["ok"].status = {agent::BaseState::Partial, {10, 0x01020304}};
  behaviours_["bad"].start = {false, "exec failed"};
  behaviours_["bad"].stop = {false, "still there"};
  // Differs from the failed start of "bad" in its error text alone, yet must give 5 instead of 3:
  // the wording a backend uses for missing permission decides the code.
  behaviours_["denied"].start = {false, "not permitted: setuid"};
  Serve({"ok", "bad", "denied"});
  // The explicit lengths take in the literal's own terminating zero, so each is one more than the
  // name: "ok" with 3, "denied" with 7.
  const struct {
    const char* label;
    uint32_t code;
    std::vector<std::string> params;
    uint32_t expected;
  } cases[] = {
      {"start done", 0x101, {std::string("ok", 3)}, 0},
      {"stop done", 0x102, {std::string("ok", 3)}, 0},
      {"malformed", 0x101, {}, 1},
      {"unknown base", 0x101, {std::string("db", 3)}, 2},
      {"start failed", 0x101, {std::string("bad", 4)}, 3},
      {"stop failed", 0x102, {std::string("bad", 4)}, 4},
      {"not permitted", 0x101, {std::string("denied", 7)}, 5},
      {"unknown command", 0x104, {std::string("ok", 3)}, 6},
  };
  std::vector<std::pair<uint32_t, const char*>> sent;
  for (const auto& c : cases) sent.emplace_back(Send(c.code, c.params), c.label);
  const uint32_t status = Send(0x103, "ok");
  const std::map<uint32_t, Reply> replies = Replies(sent.size() + 1);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(replies.at(sent[i].first).returnCode, cases[i].expected) << sent[i].second;
  }
  const Reply& report = replies.at(status);
  EXPECT_EQ(report.returnCode, 0u);
  ASSERT_EQ(report.params.size(), 2u);
  EXPECT_EQ(report.params[0], std::string("\x02\0\0\0", 4));  // partial
  // Process ids go out as 32-bit little-endian values back to back: 10 becomes 0a 00 00 00 and
  // 0x01020304 becomes 04 03 02 01. Their number follows from the size, here 8 / 4 = 2.
  EXPECT_EQ(report.params[1], std::string("\x0a\0\0\0\x04\x03\x02\x01", 8));
}

TEST_F(SvcMgrTest, CommandsToOneBaseRunOneAtATimeInArrivalOrder) {
  Serve({"web"});
  const uint32_t codes[] = {protocol::kCommandStop, protocol::kCommandStart,
                            protocol::kCommandStatus, protocol::kCommandStop,
                            protocol::kCommandStart};
  for (const uint32_t code : codes) Send(code, "web");
  EXPECT_EQ(Replies(5).size(), 5u);
  const std::vector<std::string> expected = {
      "begin stop web", "end stop web",   "begin start web", "end start web",   "begin status web",
      "end status web", "begin stop web", "end stop web",    "begin start web", "end start web"};
  // Five commands give ten entries. Commands run at the same time or out of order would separate a
  // begin from its end or swap the pairs.
  EXPECT_EQ(journal_.Events(), expected);
}

TEST_F(SvcMgrTest, CommandsToTwoBasesRunSideBySide) {
  // The stop of "slow" finishes only once "quick" has started: one queue for
  // both would never get there and give up.
  behaviours_["slow"].stopWaitsFor = "end start quick";
  Serve({"slow", "quick"});
  const uint32_t stop = Send(protocol::kCommandStop, "slow");
  // Makes sure the stop is already running, so that the start of "quick" really has to pass it.
  ASSERT_TRUE(journal_.WaitFor("begin stop slow"));
  const uint32_t start = Send(protocol::kCommandStart, "quick");
  const std::map<uint32_t, Reply> replies = Replies(2);
  EXPECT_EQ(replies.at(stop).returnCode, protocol::kReturnDone);
  EXPECT_EQ(replies.at(start).returnCode, protocol::kReturnDone);
  const std::vector<std::string> events = journal_.Events();
  // A stop that gave up still answers done, so the return codes above would not reveal a shared
  // queue; this entry does.
  EXPECT_EQ(std::find(events.begin(), events.end(), "gave up slow"), events.end());
}

TEST_F(SvcMgrTest, ABaseTakesABoundedQueueAndTheRestHearBusyAtOnce) {
  behaviours_["slow"].stopWaitsFor = "release";
  Serve({"slow"});
  const uint32_t stop = Send(protocol::kCommandStop, "slow");
  // The stop must have left the queue and be running before the queue is filled. Were it still
  // waiting, it could take one of the places and a status meant to fit would be refused.
  ASSERT_TRUE(journal_.WaitFor("begin stop slow"));
  std::vector<uint32_t> queued;
  for (size_t i = 0; i < agent::kMaxQueuedCommands; ++i) {
    queued.push_back(Send(protocol::kCommandStatus, "slow"));
  }
  const uint32_t refused = Send(protocol::kCommandStatus, "slow");
  // Answered while the stop still runs.
  EXPECT_EQ(Replies(1).at(refused).returnCode, 7u);  // busy, as on the wire
  journal_.Add("release");
  // The stop, the queued commands and the refused one, which was collected earlier and is counted
  // again here.
  const std::map<uint32_t, Reply> replies = Replies(agent::kMaxQueuedCommands + 2);
  EXPECT_EQ(replies.at(stop).returnCode, protocol::kReturnDone);
  for (const uint32_t id : queued) EXPECT_EQ(replies.at(id).returnCode, protocol::kReturnDone);
}

TEST_F(SvcMgrTest, AListReadsEachBaseOnItsQueueAndCallsAFullOneBusy) {
  behaviours_["slow"].stopWaitsFor = "release";
  behaviours_["quick"].status = {agent::BaseState::Running, {7}};
  Serve({"slow", "quick"});
  const uint32_t stop = Send(protocol::kCommandStop, "slow");
  ASSERT_TRUE(journal_.WaitFor("begin stop slow"));
  // Each base is asked after what waits for it: this one after the stop.
  const uint32_t behind = Send(protocol::kCommandList, std::vector<std::string>{});
  // Starts at 1 because the list above already holds one place in the queue of "slow"; these
  // commands take the rest.
  for (size_t i = 1; i < agent::kMaxQueuedCommands; ++i) Send(protocol::kCommandStatus, "slow");
  // Answered while the stop still runs: "slow" has no room to be asked.
  const uint32_t whileFull = Send(protocol::kCommandList, std::vector<std::string>{});
  // Copied, because Replies returns a temporary map and a reference into it would dangle after
  // this statement.
  const Reply full = Replies(1).at(whileFull);
  EXPECT_EQ(full.returnCode, protocol::kReturnDone);
  ASSERT_EQ(full.params.size(), 3u);
  EXPECT_EQ(full.params[0].substr(0, 4), std::string("\x02\0\0\0", 4));
  // A record is the state, the number of process ids, the ids and then the name without a
  // terminator: 4 + 4 + 4 + 5 = 17 bytes. "quick" comes before "slow" although Serve named it
  // second.
  EXPECT_EQ(full.params[1], std::string("\x01\0\0\0\x01\0\0\0\x07\0\0\0quick", 17));
  // State 3 marks the base that could not be asked. With no process ids the name follows the count
  // directly, 4 + 4 + 4 = 12 bytes.
  EXPECT_EQ(full.params[2], std::string("\x03\0\0\0\0\0\0\0slow", 12));

  journal_.Add("release");
  const std::map<uint32_t, Reply> replies = Replies(agent::kMaxQueuedCommands + 2);
  EXPECT_EQ(replies.at(stop).returnCode, protocol::kReturnDone);
  ASSERT_EQ(replies.at(behind).params.size(), 3u);
  // This list waited behind the stop and did reach the backend, so it carries the default status,
  // state 0 and no process ids, instead of the 3 for busy.
  EXPECT_EQ(replies.at(behind).params[2], std::string(8, '\0') + "slow");
}

// The detailed status and list carry each base's phase, wanted state,
// restarts and last exit as the backend tells them, in the record the tools
// decode; the plain ones stay as they were.
TEST_F(SvcMgrTest, DetailedStatusAndListCarryPhaseWantedRestartsAndLastExit) {
  // The two statuses differ in each detail field, so a field dropped, swapped or taken from the
  // other base shows up below.
  agent::BaseStatus failed{agent::BaseState::Stopped, {}};
  failed.phase = agent::BasePhase::Failed;
  failed.since = 1700000000;
  failed.restarts = 5;
  failed.lastExit = agent::LastExit{false, 3, 1700000001, "exit-code"};
  failed.wanted = agent::WantedState::Running;
  agent::BaseStatus restarting{agent::BaseState::Running, {7, 8}};
  restarting.phase = agent::BasePhase::Restarting;
  restarting.since = 1700000002;
  restarting.restarts = 1;
  // The first member tells a signal from an exit code: true with 9 must arrive as kExitSignal,
  // while false with 3 above arrives as kExitCode.
  restarting.lastExit = agent::LastExit{true, 9, 1700000003, {}};
  restarting.wanted = agent::WantedState::Stopped;
  behaviours_["db"].status = failed;
  behaviours_["web"].status = restarting;
  Serve({"db", "web"});
  const uint32_t plain = Send(protocol::kCommandStatus, "db");
  const uint32_t status = Send(protocol::kCommandStatusDetail, "db");
  const uint32_t list = Send(protocol::kCommandListDetail, std::vector<std::string>{});
  const std::map<uint32_t, Reply> replies = Replies(3);

  // The same base asked the plain way still gets two parameters; the detail is a third one, sent
  // for the detailed command.
  EXPECT_EQ(replies.at(plain).params.size(), 2u);
  const Reply& one = replies.at(status);
  ASSERT_EQ(one.params.size(), 3u);
  const std::optional<protocol::BaseReport> report =
      protocol::DecodeStatusDetailReply(one.params[0], one.params[1], one.params[2]);
  ASSERT_TRUE(report && report->detail);
  const protocol::BaseDetail& db = *report->detail;
  EXPECT_EQ(db.phase, protocol::kPhaseFailed);
  EXPECT_EQ(db.wanted, protocol::kWantedRunning);
  EXPECT_EQ(db.restarts, 5u);
  EXPECT_EQ(db.since, 1700000000);
  EXPECT_EQ(db.exitKind, protocol::kExitCode);
  EXPECT_EQ(db.exitCode, 3);
  EXPECT_EQ(db.exitWhen, 1700000001);
  EXPECT_EQ(db.exitResult, "exit-code");

  const Reply& all = replies.at(list);
  ASSERT_EQ(all.params.size(), 3u);
  const std::optional<protocol::ListRecord> first = protocol::DecodeListDetailRecord(all.params[1]);
  const std::optional<protocol::ListRecord> second =
      protocol::DecodeListDetailRecord(all.params[2]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->name, "db");
  EXPECT_EQ(first->report.detail->phase, protocol::kPhaseFailed);
  EXPECT_EQ(second->name, "web");
  EXPECT_EQ(second->report.pids, (std::vector<uint32_t>{7, 8}));
  const protocol::BaseDetail& web = *second->report.detail;
  EXPECT_EQ(web.phase, protocol::kPhaseRestarting);
  EXPECT_EQ(web.wanted, protocol::kWantedStopped);
  EXPECT_EQ(web.restarts, 1u);
  EXPECT_EQ(web.since, 1700000002);
  EXPECT_EQ(web.exitKind, protocol::kExitSignal);
  EXPECT_EQ(web.exitCode, 9);
  EXPECT_EQ(web.exitWhen, 1700000003);
  EXPECT_EQ(web.exitResult, "");
}

TEST_F(SvcMgrTest, AReloadAddsChangesAndRemovesBases) {
  Serve({"a", "b"});
  agent::ReloadSummary summary;
  agent::BaseConfig changed = Named("b");
  changed.systemd.units = {"x.service"};
  // Apply takes the complete new set and not a list of changes, so leaving out "a" is what removes
  // it.
  ASSERT_EQ(registry_->Apply({changed, Named("c")}, &summary), "");
  EXPECT_EQ(summary.added, std::vector<std::string>{"c"});
  EXPECT_EQ(summary.changed, std::vector<std::string>{"b"});
  EXPECT_EQ(summary.removed, std::vector<std::string>{"a"});
  const uint32_t removed = Send(protocol::kCommandStart, "a");
  const uint32_t added = Send(protocol::kCommandStart, "c");
  const std::map<uint32_t, Reply> replies = Replies(2);
  EXPECT_EQ(replies.at(removed).returnCode, protocol::kReturnUnknownBase);
  EXPECT_EQ(replies.at(added).returnCode, protocol::kReturnDone);
}

TEST(BaseRegistry, ABaseThatCannotBeBuiltChangesNothing) {
  agent::BaseRegistry registry(
      [](const agent::BaseConfig& base, std::string& error) -> std::unique_ptr<agent::Backend> {
        if (base.name == "broken") {
          error = "base broken: cannot be served";
          return nullptr;
        }
        // Static, since the backend keeps a reference to it after this function has returned.
        static Journal journal;
        return std::make_unique<FakeBackend>(base.name, journal, Behaviour{});
      });
  ASSERT_EQ(registry.Apply({Named("a")}), "");
  // "b" can be built and stands before the broken base, and "a" is missing from the new set.
  // Applying the bases one by one would already have added the one or dropped the other before the
  // error.
  EXPECT_EQ(registry.Apply({Named("b"), Named("broken")}), "base broken: cannot be served");
  EXPECT_NE(registry.Find("a"), nullptr);
  EXPECT_EQ(registry.Find("b"), nullptr);
}

}  // namespace
