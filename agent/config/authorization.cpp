/*
 * Judges a request by who signed it, its command word and the name of the base. While the policy
 * does not require signatures, every request passes before its signer is looked at. Otherwise a
 * signer that is not verified is turned away with a reason chosen by the finding, and a verified
 * one is held against the rules in order until one matches in full. When there are rules and none
 * matches, the request is refused.
 */
#include "config/authorization.h"

#include <fnmatch.h>

#include <algorithm>

#include "protocol/svcmgr.h"

namespace agent {
namespace {

std::string Refusal(const RequestSigner& signer) {
  switch (signer.status) {
    case WTLIPC_SIGNER_UNSIGNED:
      return "not signed: this system takes signed commands only";
    case WTLIPC_SIGNER_UNKNOWN_KEY:
      return "signed by a key this system does not know";
    case WTLIPC_SIGNER_BAD_SIGNATURE:
      return "the signature does not match the command: altered or malformed";
    case WTLIPC_SIGNER_EXPIRED:
      return "the signature has expired or is dated in the future: check the clocks";
    case WTLIPC_SIGNER_REPLAYED:
      return "a copy of a command already taken";
    case WTLIPC_SIGNER_BUSY:
      return "too many signed commands of this key are still valid here to tell this one from "
             "a copy: try again later";
    case WTLIPC_SIGNER_BEFORE_START:
      return "signed before this agent started: send it again";
    default:
      return "the signature could not be checked";
  }
}

bool Lists(const std::vector<std::string>& words, std::string_view word) {
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& w) { return w == "*" || w == word; });
}

}  // namespace

// The word "@ops" covers the names listed under group "ops". Members are compared as plain names,
// so a group inside a group is not expanded, and an unknown group covers nobody.
bool AccessPolicy::Names(const std::string& who, const std::string& name) const {
  if (who == "*" || who == name) return true;
  if (!who.starts_with("@")) return false;
  const auto group = config_.groups.find(who.substr(1));
  return group != config_.groups.end() &&
         std::find(group->second.begin(), group->second.end(), name) != group->second.end();
}

AccessDecision AccessPolicy::Decide(const RequestSigner& signer, std::string_view command,
                                    std::string_view base) const {
  if (!Enforced()) return {};
  if (!signer.Verified()) return {protocol::kReturnNotAuthenticated, Refusal(signer)};
  // With signatures required but no rules given, any verified key may command every base.
  if (config_.rules.empty()) return {};
  const std::string baseName(base);
  for (const AccessRule& rule : config_.rules) {
    const bool who = std::any_of(rule.who.begin(), rule.who.end(),
                                 [&](const std::string& w) { return Names(w, signer.name); });
    const bool matches = std::any_of(rule.bases.begin(), rule.bases.end(), [&](const auto& p) {
      // With no flags set, "*" also matches a slash or a leading dot.
      return fnmatch(p.c_str(), baseName.c_str(), 0) == 0;
    });
    // All three parts must match within the same rule; matches spread over two rules do not add
    // up.
    if (who && matches && Lists(rule.commands, command)) return {};
  }
  return {protocol::kReturnNotAllowed,
          signer.name + " may not " + std::string(command) + " " + baseName + " on this system"};
}

}  // namespace agent
