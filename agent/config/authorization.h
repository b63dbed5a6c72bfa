// Who may start, stop or ask the status of which bases: rules over the names
// of the keys that sign requests (the messaging library checks the
// signatures and names the key). Without rules and without require_signed,
// everyone who reaches "SvcMgr" may command every base, as before.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/ipc_abi.h"

namespace agent {

struct AccessRule {
  // Key names, "@group", or "*" for every known key.
  std::vector<std::string> who;
  // "start", "stop", "status" or "*".
  std::vector<std::string> commands;
  // Base names or shell patterns ("web-*").
  std::vector<std::string> bases;
  bool operator==(const AccessRule&) const = default;
};

struct AuthorizationConfig {
  // Unset: required once there are rules.
  std::optional<bool> requireSigned;
  std::map<std::string, std::vector<std::string>> groups;
  std::vector<AccessRule> rules;
  bool RequiresSignature() const { return requireSigned.value_or(!rules.empty()); }
  bool operator==(const AuthorizationConfig&) const = default;
};

// Who signed a request, as the messaging library tells it
// (WtlipcRequestSigner): its finding and the key's name.
struct RequestSigner {
  uint32_t status = WTLIPC_SIGNER_UNSIGNED;
  std::string name;
  bool Verified() const { return status == WTLIPC_SIGNER_VERIFIED; }
  // Whether the signature holds, so that `name` names who made it.
  bool SignatureHolds() const { return WtlipcSignatureHolds(status) != 0; }
  // The finding as one word, for the audit line (WtlipcSignerFindingText).
  const char* StatusWord() const { return WtlipcSignerFindingText(status); }
};

struct AccessDecision {
  uint32_t returnCode = 0;  // 0: allowed
  std::string reason;       // for the requester and the audit line
};

class AccessPolicy {
 public:
  explicit AccessPolicy(AuthorizationConfig config) : config_(std::move(config)) {}
  // `command`: "start", "stop" or "status".
  AccessDecision Decide(const RequestSigner& signer, std::string_view command,
                        std::string_view base) const;
  bool Enforced() const { return config_.RequiresSignature(); }

 private:
  bool Names(const std::string& who, const std::string& name) const;

  const AuthorizationConfig config_;
};

// The policy in force, replaced whole on reload while requests read it.
class PolicyHolder {
 public:
  explicit PolicyHolder(AuthorizationConfig config)
      : policy_(std::make_shared<const AccessPolicy>(std::move(config))) {}
  std::shared_ptr<const AccessPolicy> Get() const {
    std::lock_guard lock(lock_);
    return policy_;
  }
  void Set(AuthorizationConfig config) {
    auto next = std::make_shared<const AccessPolicy>(std::move(config));
    std::lock_guard lock(lock_);
    policy_ = std::move(next);
  }

 private:
  mutable std::mutex lock_;
  std::shared_ptr<const AccessPolicy> policy_;
};

}  // namespace agent
