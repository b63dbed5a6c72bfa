// A small peer for tests that talk through the networked messaging library:
// a node that answers requests, or one that sends a single request and
// prints the reply. It binds the library beside it, as the programs do.
//
//   nats_peer serve NODE [--rc N] [--system NAME] [--silent] [--hold N] [--log FILE]
//                   [--ready FILE] [--unverified-rc N] [--stall FILE]
//       Answers every request to NODE until SIGTERM or SIGINT: the
//       system-name query (26) with NAME, every other request with return
//       code N (default 0) and the request's parameters echoed back; with
//       --unverified-rc, a request whose signature the library did not
//       verify with that return code instead, as the agent refuses it. With
//       --silent it never answers; with --hold N it keeps the replies until
//       N requests came, then sends them newest first. Appends "handled CODE
//       dropped COUNT" to FILE for each request; writes FILE for --ready once
//       registered. With --stall FILE the first request is held (the node
//       takes no other meanwhile) until FILE exists, 30 s at most.
//   nats_peer request NODE DESTINATION TEXT [--code N] [--timeout MS] [--count N]
//                     [--terminated]
//       Sends one request with TEXT as its parameter from NODE and prints
//       "rc XXXXXXXX" and one "param TEXT" line per reply parameter; with
//       --count, N such requests one after the other (at most 100000);
//       with --terminated, TEXT and a zero byte. Exit code 2 when NODE
//       cannot be registered, else 0.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "messaging/ipc_binding.h"
#include "messaging/message_format.h"
#include "messaging/service_node.h"
#include "protocol/netmgr.h"

namespace {

struct Arguments {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
  bool Has(const std::string& name) const { return options.count(name) != 0; }
  std::string Option(const std::string& name, const std::string& fallback = {}) const {
    const auto found = options.find(name);
    return found == options.end() ? fallback : found->second;
  }
};

Arguments Parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--silent" || word == "--terminated") {
      arguments.options[word] = "1";
    } else if (word.rfind("--", 0) == 0 && i + 1 < argc) {
      arguments.options[word] = argv[++i];
    } else {
      arguments.words.push_back(word);
    }
  }
  return arguments;
}

uint32_t Number(const std::string& text, uint32_t fallback) {
  return text.empty() ? fallback : static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

uint32_t DroppedMessages() {
  const auto entry = messaging::Ipc().WtlipcDroppedMessages;
  return entry != nullptr ? entry() : 0;
}

class Responder : public messaging::ServiceNode {
 public:
  Responder(const std::string& name, const Arguments& arguments)
      : ServiceNode(name.c_str(), 0, Unregistered{}),
        returnCode_(Number(arguments.Option("--rc"), 0)),
        systemName_(arguments.Option("--system", "SYS1")),
        silent_(arguments.Has("--silent")),
        log_(arguments.Option("--log")),
        hold_(Number(arguments.Option("--hold"), 0)),
        unverifiedReturnCode_(Number(arguments.Option("--unverified-rc"), 0)),
        checkSigner_(arguments.Has("--unverified-rc")),
        stall_(arguments.Option("--stall")) {}

 protected:
  int HandleRequest(messaging::Command& request) override {
    Log(request.Code());
    if (!stall_.empty()) Stall();
    if (silent_) {
      silenced_.push_back(DeferReply(request));
      return 1;  // the request stays unanswered
    }
    if (request.Code() == protocol::kQuerySystemName) {
      AnswerSystemName(request);
      return 1;
    }
    request.SetReturnCode(checkSigner_ && !Verified(request) ? unverifiedReturnCode_ : returnCode_);
    for (uint32_t i = 0; i < request.RequestCount(); ++i) {
      request.AddReplyParamCopy(request.RequestParam(i), request.RequestParamSize(i));
    }
    if (hold_ > 0) Hold(request);
    return 1;
  }

 private:
  void AnswerSystemName(messaging::Command& request) const {
    const std::string param =
        protocol::EncodeNameReply(protocol::NameSource::ThisSystem, systemName_);
    request.SetReturnCode(0);
    request.AddReplyParamCopy(param.data(), static_cast<uint32_t>(param.size()));
  }

  static bool Verified(const messaging::Command& request) {
    const auto entry = messaging::Ipc().WtlipcRequestSigner;
    return entry != nullptr && entry(request.MessageId(), nullptr, 0) == 0;
  }

  // Keeps the answered request; once `hold_` are kept, replies newest first.
  void Hold(messaging::Command& request) {
    held_.push_back(DeferReply(request));
    if (held_.size() < hold_) return;
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) it->Send();
    held_.clear();
  }

  // Waits for the stall file once, at most 30 s.
  void Stall() {
    for (int i = 0; i < 3000 && !std::filesystem::exists(stall_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stall_.clear();
  }

  void Log(uint32_t code) const {
    if (log_.empty()) return;
    if (FILE* file = std::fopen(log_.c_str(), "a")) {
      std::fprintf(file, "handled %u dropped %u\n", code, DroppedMessages());
      std::fclose(file);
    }
  }

  uint32_t returnCode_;
  std::string systemName_;
  bool silent_;
  std::string log_;
  size_t hold_ = 0;
  uint32_t unverifiedReturnCode_;
  bool checkSigner_;
  std::vector<messaging::DeferredReply> held_;      // under the dispatch lock
  std::vector<messaging::DeferredReply> silenced_;  // never answered
  std::string stall_;                               // until the first request stalled
};

int Serve(const Arguments& arguments) {
  // Blocked before the library starts its threads, so that only sigwait
  // sees the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  messaging::Registered<Responder> node(arguments.words.at(1), arguments);
  if (!node.IsRegistered()) {
    std::fprintf(stderr, "nats_peer: cannot register %s\n", arguments.words.at(1).c_str());
    return 2;
  }
  if (arguments.Has("--ready")) {
    if (FILE* file = std::fopen(arguments.Option("--ready").c_str(), "w")) std::fclose(file);
  }
  int signal = 0;
  sigwait(&stopSignals, &signal);
  return 0;
}

int Request(const Arguments& arguments) {
  messaging::ServiceNode node(arguments.words.at(1).c_str(), 0);
  if (!node.IsRegistered()) {
    std::printf("no node\n");
    return 2;
  }
  std::string text = arguments.words.at(3);
  if (arguments.Has("--terminated")) text += '\0';
  const uint32_t count = std::min<uint32_t>(Number(arguments.Option("--count"), 1), 100000);
  for (uint32_t sent = 0; sent < count; ++sent) {
    messaging::Command command(Number(arguments.Option("--code"), 1));
    command.SetDestination(arguments.words.at(2).c_str());
    command.AddRequestParamCopy(text.data(), static_cast<uint32_t>(text.size()));
    command.SetTimeout(Number(arguments.Option("--timeout"), 5000));
    node.Send(command);
    std::printf("rc %08X\n", command.ReturnCode());
    for (uint32_t i = 0; i < command.ReplyCount(); ++i) {
      const auto* bytes = static_cast<const char*>(command.ReplyParam(i));
      std::printf("param %.*s\n", static_cast<int>(command.ReplyParamSize(i)), bytes);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments arguments = Parse(argc, argv);
  const std::vector<std::string>& w = arguments.words;
  if (w.size() >= 2 && w[0] == "serve") return Serve(arguments);
  if (w.size() >= 4 && w[0] == "request") return Request(arguments);
  std::fprintf(stderr, "usage: nats_peer serve NODE [options] | request NODE DESTINATION TEXT\n");
  return 1;
}
