#pragma once

#include <memory>
#include <string>

namespace tavik::os {

// Status numbers of a failed validity check, as the platform's code-signing services give them.
inline constexpr int kCodeStatusRequirementFailed = -67050;  // signed, but not as required
inline constexpr int kCodeStatusUnsigned = -67062;           // the code carries no signature

// The process at the other end of a connection, tied to the connection itself: it keeps naming
// that process, and never another one that reuses its pid. Released when it goes.
class PeerToken {
 public:
  virtual ~PeerToken() = default;
};

// The running code of a process, pinned when it was obtained. Released when it goes.
class CodeObject {
 public:
  virtual ~CodeObject() = default;
};

// A compiled code requirement. Released when it goes.
class CodeRequirement {
 public:
  virtual ~CodeRequirement() = default;
};

// The signing identity of code. Here it is a root-only label on the executable: the extended
// attribute "trusted.tavik.team", which only a process with CAP_SYS_ADMIN can set or read. Code
// that carries the label is signed by that team; code without it is unsigned.
//
// The objects a call returns belong to the caller and may only be handed back to the identity
// that made them. Calls keep no state between them and may be made from any thread.
class CodeIdentity {
 public:
  virtual ~CodeIdentity() = default;
  // The team identifier of the daemon's own executable; empty when it has none (a development
  // build), when the label is empty, or when it cannot be read.
  virtual std::string ownTeamIdentifier() = 0;
  // The peer of a connected Unix-domain socket; nothing when the system cannot tell.
  virtual std::unique_ptr<PeerToken> peerToken(int connection) = 0;
  // The code the peer runs; nothing when it cannot be had (the peer is gone, for one).
  virtual std::unique_ptr<CodeObject> guestCode(const PeerToken& peer) = 0;
  // Compiles a requirement written in the code requirement language; nothing when the text is
  // not one this identity can check.
  virtual std::unique_ptr<CodeRequirement> compileRequirement(const std::string& text) = 0;
  // 0 when the code satisfies the requirement, otherwise a status number (see above).
  virtual int checkValidity(const CodeObject& code, const CodeRequirement& requirement) = 0;
};

std::unique_ptr<CodeIdentity> makeLabelCodeIdentity();

// The label of the executable at `path`, empty when there is none or it cannot be read.
std::string teamLabelOfFile(const std::string& path);

}  // namespace tavik::os
