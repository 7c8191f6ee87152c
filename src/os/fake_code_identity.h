#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/code_identity.h"

namespace tavik::os {

// A code identity for tests: each step answers as scripted, and every call is recorded, with
// the requirement text it was given, so a test sees exactly what was asked and in what order.
class FakeCodeIdentity : public CodeIdentity {
 public:
  std::string ownTeam;
  bool peerKnown = true;      // peerToken() gives a token
  bool codeAvailable = true;  // guestCode() gives a code object
  bool requirementCompiles = true;
  int validityStatus = 0;  // what checkValidity() answers

  std::vector<std::string> calls;  // "peerToken 7", "guestCode", "compile <text>", "check"
  int liveObjects = 0;             // tokens, code objects and requirements not yet released

  std::string ownTeamIdentifier() override { return ownTeam; }

  std::unique_ptr<PeerToken> peerToken(int connection) override {
    calls.push_back("peerToken " + std::to_string(connection));
    if (!peerKnown) return nullptr;
    return std::make_unique<Counted<PeerToken>>(liveObjects);
  }
  std::unique_ptr<CodeObject> guestCode(const PeerToken&) override {
    calls.push_back("guestCode");
    if (!codeAvailable) return nullptr;
    return std::make_unique<Counted<CodeObject>>(liveObjects);
  }
  std::unique_ptr<CodeRequirement> compileRequirement(const std::string& text) override {
    calls.push_back("compile " + text);
    if (!requirementCompiles) return nullptr;
    return std::make_unique<Counted<CodeRequirement>>(liveObjects);
  }
  int checkValidity(const CodeObject&, const CodeRequirement&) override {
    calls.push_back("check");
    return validityStatus;
  }

 private:
  template <typename Base>
  struct Counted : Base {
    explicit Counted(int& live) : live(live) { ++live; }
    ~Counted() override { --live; }
    int& live;
  };
};

}  // namespace tavik::os
