#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/reply_writer.h"
#include "vmnet/session.h"

namespace tavik::vmnet {

// The list of session descriptions as text, prepared for the sessions registered at one time and
// made anew whenever they change. The text members of a description (id, interface, mac, mode,
// socket) never change once a session is registered, so they are kept as runs of JSON text
// between the live members (the flag, the counters and the age), and writing the list fills in
// only those. The same bytes as compactText() of the descriptions, but for the age: that is
// written exactly, to the nanosecond, where the library writes the shortest text of its double;
// both read back as the same double.
//
// A report runs through every session at once, on a thread that may have slept on another core:
// the runs of all sessions lie back to back in one block, and the live members of a session in
// one cache line of its record, which is fetched a few sessions ahead.
class SessionListText {
 public:
  // In the order of the list. The sessions must outlive this text.
  void add(const TavikVmnetSession& session);
  void clear();

  // The list as a JSON array, each description aged at now.
  void write(ReplyWriter& out, std::chrono::system_clock::time_point now) const;

 private:
  std::string_view run(size_t i) const {
    return {runs_.data() + bounds_[i], bounds_[i + 1] - bounds_[i]};
  }

  std::vector<const TavikVmnetSession*> sessions_;
  // Every session's runs, back to back: one more than it has live members, the first ending in
  // the first live member's name and the last after its last live value. Run i is
  // runs_[bounds_[i], bounds_[i + 1]).
  std::string runs_;
  std::vector<uint32_t> bounds_{0};
};

}  // namespace tavik::vmnet
