// What the signatures on requests and replies refuse: the cases an attacker
// with full rights on the NATS servers could try.
#include "message_signing.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace wtlipc_nats {
namespace {

using signing::PrivateKey;

constexpr int64_t kNow = 1'800'000'000'000;
// The verifiers started an hour before, unless a test says otherwise.
constexpr int64_t kStarted = kNow - 3'600'000;

VerifierSettings Limits(uint32_t maxAgeMs, uint32_t skewMs, size_t noncesPerKey = kNoncesPerKey,
                        int64_t startedAtMs = kStarted) {
  return {maxAgeMs, skewMs, noncesPerKey, startedAtMs};
}

HeaderLookup LookupIn(const Headers& headers) {
  return [map = std::map<std::string, std::string>(headers.begin(), headers.end())](
             const char* name) -> std::optional<std::string> {
    const auto found = map.find(name);
    if (found == map.end()) return std::nullopt;
    return found->second;
  };
}

Headers With(Headers headers, const std::string& name, const std::string& value) {
  for (auto& [key, text] : headers) {
    if (key == name) text = value;
  }
  return headers;
}

class MessageSigningTest : public ::testing::Test {
 protected:
  std::shared_ptr<const PrivateKey> alice_ = PrivateKey::Generate();
  std::shared_ptr<const PrivateKey> stranger_ = PrivateKey::Generate();
  std::shared_ptr<const PrivateKey> sys2_ = PrivateKey::Generate();
  std::shared_ptr<const PrivateKey> sys3_ = PrivateKey::Generate();
  RequestVerifier verifier_{{{alice_->Public(), "alice"}}, Limits(60000, 5000)};
  const RequestFields fields_{"talven.sys.sys2.SvcMgr", "_INBOX.x.1", "1800000001000", "1000"};
  const std::string message_ = "stop web";
};

TEST_F(MessageSigningTest, ARequestIsTakenOnceFromAKnownKeyAndOnlyAsSigned) {
  std::string nonce;
  const Headers headers = MessageSigner(alice_).SignRequest(fields_, kNow, message_, nonce);
  ASSERT_EQ(nonce.size(), 32u);

  SignerCheck check = verifier_.Check(fields_, LookupIn(headers), message_, kNow + 10);
  EXPECT_EQ(check.status, WTLIPC_SIGNER_VERIFIED);
  EXPECT_EQ(check.name, "alice");
  // The same request again, even within its time.
  const SignerCheck replayed = verifier_.Check(fields_, LookupIn(headers), message_, kNow + 20);
  EXPECT_EQ(replayed.status, WTLIPC_SIGNER_REPLAYED);
  EXPECT_EQ(replayed.name, "alice");

  // Each change checked by a verifier that has not seen the request, so
  // that only the change is refused.
  const auto statusOf = [&](const RequestFields& fields, const Headers& sent,
                            const std::string& message, int64_t now) {
    return RequestVerifier({{alice_->Public(), "alice"}}, Limits(60000, 5000))
        .Check(fields, LookupIn(sent), message, now)
        .status;
  };
  EXPECT_EQ(statusOf(fields_, headers, message_, kNow), WTLIPC_SIGNER_VERIFIED);
  RequestFields otherSystem = fields_;
  otherSystem.subject = "talven.sys.sys3.SvcMgr";
  RequestFields longerWait = fields_;
  longerWait.timeout = "900000";
  RequestFields otherInbox = fields_;
  otherInbox.reply = "_INBOX.mallory.1";
  EXPECT_EQ(statusOf(fields_, headers, "stop db", kNow), WTLIPC_SIGNER_BAD_SIGNATURE);
  EXPECT_EQ(statusOf(otherSystem, headers, message_, kNow), WTLIPC_SIGNER_BAD_SIGNATURE);
  EXPECT_EQ(statusOf(longerWait, headers, message_, kNow), WTLIPC_SIGNER_BAD_SIGNATURE);
  EXPECT_EQ(statusOf(otherInbox, headers, message_, kNow), WTLIPC_SIGNER_BAD_SIGNATURE);
  EXPECT_EQ(
      statusOf(fields_, With(headers, kSignedAtHeader, std::to_string(kNow + 1)), message_, kNow),
      WTLIPC_SIGNER_BAD_SIGNATURE);
  EXPECT_EQ(statusOf(fields_, With(headers, kSignatureHeader, "00"), message_, kNow),
            WTLIPC_SIGNER_BAD_SIGNATURE);
  EXPECT_EQ(statusOf(fields_, With(headers, kSignedAtHeader, "-5"), message_, kNow),
            WTLIPC_SIGNER_BAD_SIGNATURE);
}

TEST_F(MessageSigningTest, UnsignedUnknownAndStaleRequestsAreToldApart) {
  EXPECT_EQ(verifier_.Check(fields_, LookupIn({}), message_, kNow).status, WTLIPC_SIGNER_UNSIGNED);

  std::string nonce;
  const Headers byStranger = MessageSigner(stranger_).SignRequest(fields_, kNow, message_, nonce);
  const SignerCheck unknown = verifier_.Check(fields_, LookupIn(byStranger), message_, kNow);
  EXPECT_EQ(unknown.status, WTLIPC_SIGNER_UNKNOWN_KEY);
  EXPECT_EQ(unknown.name, signing::Hex(stranger_->Public()));

  // Valid for the sender's time-out (1 s here) and the clock skew (5 s).
  const struct {
    int64_t signedAt;
    SignerStatus status;
  } ages[] = {
      {kNow - 5999, WTLIPC_SIGNER_VERIFIED},
      {kNow - 6001, WTLIPC_SIGNER_EXPIRED},
      {kNow + 4999, WTLIPC_SIGNER_VERIFIED},
      {kNow + 5001, WTLIPC_SIGNER_EXPIRED},
  };
  for (const auto& age : ages) {
    const Headers headers =
        MessageSigner(alice_).SignRequest(fields_, age.signedAt, message_, nonce);
    EXPECT_EQ(verifier_.Check(fields_, LookupIn(headers), message_, kNow).status, age.status)
        << age.signedAt - kNow;
  }
  // Without a time-out the configured age holds.
  RequestFields noTimeout = fields_;
  noTimeout.timeout = "";
  for (const int64_t age : {64999, 65001}) {
    const Headers headers =
        MessageSigner(alice_).SignRequest(noTimeout, kNow - age, message_, nonce);
    EXPECT_EQ(verifier_.Check(noTimeout, LookupIn(headers), message_, kNow).status,
              age < 65000 ? WTLIPC_SIGNER_VERIFIED : WTLIPC_SIGNER_EXPIRED)
        << age;
  }

  // With its table of nonces full a verifier cannot tell a copy from a new
  // request, and says so, until the requests it holds are no longer valid.
  RequestVerifier full({{alice_->Public(), "alice"}}, Limits(60000, 5000, 1));
  const Headers first = MessageSigner(alice_).SignRequest(fields_, kNow, message_, nonce);
  const Headers second = MessageSigner(alice_).SignRequest(fields_, kNow + 3000, message_, nonce);
  EXPECT_EQ(full.Check(fields_, LookupIn(first), message_, kNow).status, WTLIPC_SIGNER_VERIFIED);
  const SignerCheck busy = full.Check(fields_, LookupIn(second), message_, kNow);
  EXPECT_EQ(busy.status, WTLIPC_SIGNER_BUSY);
  EXPECT_EQ(busy.name, "alice");
  EXPECT_EQ(full.Check(fields_, LookupIn(first), message_, kNow).status, WTLIPC_SIGNER_REPLAYED);
  EXPECT_EQ(full.Check(fields_, LookupIn(second), message_, kNow + 6001).status,
            WTLIPC_SIGNER_VERIFIED);
}

// What one key can make the verifier hold: its own bound of nonces, for no
// longer than the configured age, and only for requests claimed.
TEST_F(MessageSigningTest, AKeysFloodFillsOnlyItsOwnNoncesForNoLongerThanTheMaxAge) {
  const std::shared_ptr<const PrivateKey> bob = PrivateKey::Generate();
  RequestVerifier verifier({{alice_->Public(), "alice"}, {bob->Public(), "bob"}},
                           Limits(60000, 5000, 4));
  std::string nonce;
  const auto signedBy = [&](const std::shared_ptr<const PrivateKey>& key, int64_t at,
                            const RequestFields& fields) {
    return LookupIn(MessageSigner(key).SignRequest(fields, at, message_, nonce));
  };
  int verified = 0;
  int busy = 0;
  for (int i = 0; i < 10; ++i) {
    const SignerStatus status =
        verifier.Check(fields_, signedBy(alice_, kNow, fields_), message_, kNow).status;
    verified += status == WTLIPC_SIGNER_VERIFIED;
    busy += status == WTLIPC_SIGNER_BUSY;
  }
  EXPECT_EQ(verified, 4);
  EXPECT_EQ(busy, 6);
  EXPECT_EQ(verifier.Held(alice_->Public()), 4u);
  // Another key's request is taken all the same.
  EXPECT_EQ(verifier.Check(fields_, signedBy(bob, kNow, fields_), message_, kNow).status,
            WTLIPC_SIGNER_VERIFIED);

  // A request verified but never claimed (refused for other reasons) takes
  // none; a claim takes one, once, and a copy claimed later is refused.
  RequestVerifier unclaimed({{alice_->Public(), "alice"}}, Limits(60000, 5000, 1));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(unclaimed.Verify(fields_, signedBy(alice_, kNow, fields_), message_, kNow).status,
              WTLIPC_SIGNER_VERIFIED);
  }
  EXPECT_EQ(unclaimed.Held(alice_->Public()), 0u);
  const HeaderLookup once = signedBy(alice_, kNow, fields_);
  SignerCheck first = unclaimed.Verify(fields_, once, message_, kNow);
  SignerCheck copy = unclaimed.Verify(fields_, once, message_, kNow);
  EXPECT_EQ(copy.status, WTLIPC_SIGNER_VERIFIED);  // both arrived before either was claimed
  EXPECT_EQ(unclaimed.Claim(first, kNow + 1), WTLIPC_SIGNER_VERIFIED);
  EXPECT_EQ(unclaimed.Claim(first, kNow + 2), WTLIPC_SIGNER_VERIFIED);
  EXPECT_EQ(unclaimed.Claim(copy, kNow + 3), WTLIPC_SIGNER_REPLAYED);
  EXPECT_EQ(unclaimed.Held(alice_->Public()), 1u);
  // Claimed only after its validity (1 s and the skew) ended: refused, for a
  // copy could no longer be told from it.
  SignerCheck late = unclaimed.Verify(fields_, signedBy(alice_, kNow, fields_), message_, kNow);
  EXPECT_EQ(unclaimed.Claim(late, kNow + 6001), WTLIPC_SIGNER_EXPIRED);

  // A sender's own time-out never keeps a request valid, nor its nonce held,
  // beyond the configured age (60 s, and the skew).
  RequestFields hourLong = fields_;
  hourLong.timeout = "3600000";
  EXPECT_EQ(
      verifier.Check(hourLong, signedBy(alice_, kNow - 65001, hourLong), message_, kNow).status,
      WTLIPC_SIGNER_EXPIRED);
  RequestVerifier one({{alice_->Public(), "alice"}}, Limits(60000, 5000, 1));
  EXPECT_EQ(one.Check(hourLong, signedBy(alice_, kNow, hourLong), message_, kNow).status,
            WTLIPC_SIGNER_VERIFIED);
  EXPECT_EQ(
      one.Check(hourLong, signedBy(alice_, kNow + 65001, hourLong), message_, kNow + 65001).status,
      WTLIPC_SIGNER_VERIFIED);
}

// The nonces taken before this verifier was made are gone: what was signed
// before it started (allowing for the clocks) may have been taken already.
TEST_F(MessageSigningTest, ARequestSignedBeforeTheVerifierStartedIsRefused) {
  RequestVerifier restarted({{alice_->Public(), "alice"}}, Limits(60000, 5000, 16, kNow));
  std::string nonce;
  const struct {
    int64_t signedAt;
    SignerStatus status;
  } cases[] = {
      {kNow - 1000, WTLIPC_SIGNER_BEFORE_START},
      {kNow + 4999, WTLIPC_SIGNER_BEFORE_START},
      {kNow + 5000, WTLIPC_SIGNER_VERIFIED},
      {kNow - 61000, WTLIPC_SIGNER_EXPIRED},  // too old in any case
  };
  for (const auto& at : cases) {
    const Headers headers =
        MessageSigner(alice_).SignRequest(fields_, at.signedAt, message_, nonce);
    const SignerCheck check = restarted.Check(fields_, LookupIn(headers), message_, kNow + 5000);
    EXPECT_EQ(check.status, at.status) << at.signedAt - kNow;
    EXPECT_EQ(check.name, "alice");
  }
  EXPECT_EQ(restarted.Held(alice_->Public()), 1u);
}

// The signed lane of a node's queue takes only what would be verified now and
// is not a copy of a request already taken: an old request replayed in a flood
// does not fill its key's share of the lane.
TEST_F(MessageSigningTest, OnlyARequestThatWouldBeTakenNowIsNamedForTheSignedLane) {
  RequestVerifier verifier({{alice_->Public(), "alice"}}, Limits(60000, 5000, 16, kNow - 20000));
  constexpr int64_t kDay = 86'400'000;
  const struct {
    const char* what;
    int64_t signedAt;
    std::string_view timeout;
    bool claimedBefore;
    std::optional<std::string> name;
  } cases[] = {
      {"fresh", kNow - 1000, "1000", false, "alice"},
      {"fresh, no time-out", kNow - 14999, "", false, "alice"},
      {"past its time-out", kNow - 6001, "1000", false, std::nullopt},
      {"days old", kNow - 3 * kDay, "", false, std::nullopt},
      {"signed ahead", kNow + 5001, "", false, std::nullopt},
      {"before the start", kNow - 15001, "", false, std::nullopt},
      {"its nonce taken", kNow - 1000, "1000", true, std::nullopt},
  };
  size_t claimed = 0;
  for (const auto& request : cases) {
    RequestFields fields = fields_;
    fields.timeout = request.timeout;
    std::string nonce;
    const HeaderLookup headers =
        LookupIn(MessageSigner(alice_).SignRequest(fields, request.signedAt, message_, nonce));
    if (request.claimedBefore) {
      ASSERT_EQ(verifier.Check(fields, headers, message_, kNow).status, WTLIPC_SIGNER_VERIFIED);
      ++claimed;
    }
    EXPECT_EQ(verifier.SignerName(fields, headers, message_, kNow), request.name) << request.what;
    EXPECT_EQ(verifier.SignerName(fields, headers, "altered", kNow), std::nullopt) << request.what;
  }
  // Naming takes no nonce.
  EXPECT_EQ(verifier.Held(alice_->Public()), claimed);
}

TEST_F(MessageSigningTest, AReplyCountsOnlyFromTheAddressedSystemForThatRequest) {
  // Names as written in the file; the library asks with normalized ones.
  const ReplyVerifier verifier(
      {{{"sys2", "TCP::10.0.0.2", "TCP::Web-1.Example.ORG"}, sys2_->Public()},
       {{"Sys3"}, sys3_->Public()}});
  const std::string inbox = "_INBOX.x.1";
  std::string nonce;
  const Headers sent = MessageSigner(alice_).SignRequest(fields_, kNow, message_, nonce);
  const signing::Digest request = RequestDigest(fields_.subject, inbox, sent, message_);
  const std::string reply = "done";
  const Headers bySys2 = MessageSigner(sys2_).SignReply(inbox, request, reply);
  const HeaderLookup signedBySys2 = LookupIn(bySys2);

  EXPECT_TRUE(verifier.Check({"sys2"}, inbox, request, signedBySys2, reply));
  EXPECT_TRUE(verifier.Check({"TCP::10.0.0.2"}, inbox, request, signedBySys2, reply));
  EXPECT_TRUE(verifier.Check({"TCP::sys2"}, inbox, request, signedBySys2, reply));
  EXPECT_TRUE(verifier.Check({"TCP::web-1.example.org"}, inbox, request, signedBySys2, reply));
  const Headers bySys3 = MessageSigner(sys3_).SignReply(inbox, request, reply);
  EXPECT_TRUE(verifier.Check({"TCP::sys3"}, inbox, request, LookupIn(bySys3), reply));
  // Another system's agent, a forger with no known key, an altered reply,
  // another inbox, no signature, a system with no known key.
  EXPECT_FALSE(verifier.Check({"sys2"}, inbox, request, LookupIn(bySys3), reply));
  EXPECT_FALSE(verifier.Check({"sys2"}, inbox, request,
                              LookupIn(MessageSigner(stranger_).SignReply(inbox, request, reply)),
                              reply));
  EXPECT_FALSE(verifier.Check({"sys2"}, inbox, request, signedBySys2, "failed"));
  EXPECT_FALSE(verifier.Check({"sys2"}, "_INBOX.y.1", request, signedBySys2, reply));
  EXPECT_FALSE(verifier.Check({"sys2"}, inbox, request, LookupIn({}), reply));
  EXPECT_FALSE(verifier.Check({"sys9"}, inbox, request, signedBySys2, reply));
}

// The reply to another request never passes as this one's, however much of
// it the other request copied: each differs in one thing the digest covers.
TEST_F(MessageSigningTest, AReplyAnswersOnlyTheWholeRequestItWasSignedFor) {
  const ReplyVerifier verifier({{{"sys2"}, sys2_->Public()}});
  const std::string inbox(fields_.reply);
  // As the library sends it: the deadline and time-out, then the signature.
  Headers stop = {{"Talven-Deadline", std::string(fields_.deadline)},
                  {"Talven-Timeout", std::string(fields_.timeout)}};
  std::string stopNonce;
  const Headers signature = MessageSigner(alice_).SignRequest(fields_, kNow, message_, stopNonce);
  stop.insert(stop.end(), signature.begin(), signature.end());
  const signing::Digest asked = RequestDigest(fields_.subject, inbox, stop, message_);
  const auto answers = [&](const signing::Digest& answered) {
    const Headers replySignature = MessageSigner(sys2_).SignReply(inbox, answered, "done");
    return verifier.Check({"sys2"}, inbox, asked, LookupIn(replySignature), "done");
  };
  EXPECT_TRUE(answers(RequestDigest(fields_.subject, inbox, stop, message_)));
  // The headers' order and other headers do not matter.
  Headers reordered(stop.rbegin(), stop.rend());
  reordered.emplace_back("Nats-Msg-Id", "1");
  EXPECT_TRUE(answers(RequestDigest(fields_.subject, inbox, reordered, message_)));

  // A status request under another key with the same id, inbox and nonce.
  std::string nonce;
  Headers status = MessageSigner(stranger_).SignRequest(fields_, kNow, "status web", nonce);
  status = With(status, kNonceHeader, stopNonce);
  Headers unsignedCopy = stop;
  std::erase_if(unsignedCopy, [](const auto& h) { return h.first == kSignatureHeader; });
  // The same text split otherwise: the signature's headers as lines in the
  // key's value, which a header value may hold. It looks unsigned.
  const HeaderLookup sent = LookupIn(stop);
  const Headers folded = {
      {"Talven-Deadline", *sent("Talven-Deadline")},
      {"Talven-Timeout", *sent("Talven-Timeout")},
      {kKeyHeader, *sent(kKeyHeader) + "\n" + kNonceHeader + ": " + *sent(kNonceHeader) + "\n" +
                       kSignatureHeader + ": " + *sent(kSignatureHeader) + "\n" + kSignedAtHeader +
                       ": " + *sent(kSignedAtHeader)}};
  const struct {
    const char* label;
    signing::Digest digest;
  } others[] = {
      {"another command", RequestDigest(fields_.subject, inbox, status, "status web")},
      {"an unsigned copy", RequestDigest(fields_.subject, inbox, unsignedCopy, message_)},
      {"the signature folded into the key's value",
       RequestDigest(fields_.subject, inbox, folded, message_)},
      {"another message", RequestDigest(fields_.subject, inbox, stop, "stop db")},
      {"another subject", RequestDigest("talven.sys.sys3.SvcMgr", inbox, stop, message_)},
      {"another inbox", RequestDigest(fields_.subject, "_INBOX.x.2", stop, message_)},
      {"another time-out",
       RequestDigest(fields_.subject, inbox, With(stop, "Talven-Timeout", "9000"), message_)},
      {"a header added", RequestDigest(
                             fields_.subject, inbox,
                             [&] {
                               Headers more = stop;
                               more.emplace_back("Talven-Extra", "1");
                               return more;
                             }(),
                             message_)},
  };
  for (const auto& other : others) EXPECT_FALSE(answers(other.digest)) << other.label;
}

}  // namespace
}  // namespace wtlipc_nats
