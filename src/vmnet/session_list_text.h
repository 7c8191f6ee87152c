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
// Most sessions do nothing between two reports, so the list is kept as text between the ages,
// made again only when a flag or a counter changed: a report then reads the flag and the counters
// of every session (one cache line of its record each, fetched a few sessions ahead) and writes
// the kept text with the ages. The runs of all sessions lie back to back in one block.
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

  // Reads the flag and the counters of every session into counted_; whether the pieces must be
  // made again.
  bool takeCounts() const;
  // The pieces from the runs and counted_.
  void makePieces() const;
  std::string_view piece(size_t i) const {
    return {pieces_.data() + pieceBounds_[i], pieceBounds_[i + 1] - pieceBounds_[i]};
  }

  std::vector<const TavikVmnetSession*> sessions_;
  // Every session's runs, back to back: one more than it has live members, the first ending in
  // the first live member's name and the last after its last live value. Run i is
  // runs_[bounds_[i], bounds_[i + 1]).
  std::string runs_;
  std::vector<uint32_t> bounds_{0};

  // What reports keep, on the service queue, where every report is written: the flags and
  // counters as the last report read them, session by session in the order of the members, and
  // the list written with them, cut at every age. Piece i is pieces_[pieceBounds_[i],
  // pieceBounds_[i + 1]); piece 0 ends in the first session's "seconds" name, the last ends
  // the list, and there is one piece more than there are sessions.
  mutable std::vector<uint64_t> counted_;
  mutable std::string pieces_;
  mutable std::vector<uint32_t> pieceBounds_;
  mutable bool stale_ = true;  // the sessions changed since the pieces were made
};

}  // namespace tavik::vmnet
