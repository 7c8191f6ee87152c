#include "vmnet/session_list_text.h"

#include <type_traits>

namespace tavik::vmnet {
namespace {

// The members that never change: the texts.
template <typename T>
constexpr bool kFixed = std::is_same_v<std::decay_t<T>, std::string> ||
                        std::is_same_v<std::decay_t<T>, std::optional<std::string>>;
// The member that changes with every report: the age.
template <typename T>
constexpr bool kAge = std::is_same_v<std::decay_t<T>, std::chrono::nanoseconds>;
// The rest, the flag and the counters, change only with what the session does.

constexpr size_t kAhead = 4;  // sessions whose live members are fetched ahead of their use

}  // namespace

void SessionListText::add(const TavikVmnetSession& session) {
  ReplyWriter run(128);
  auto endRun = [&] {
    runs_ += std::move(run).text();
    bounds_.push_back(static_cast<uint32_t>(runs_.size()));
  };
  describeSession(session, {}, [&](ReplyWriter::Name name, const auto& value) {
    if constexpr (kFixed<decltype(value)>) {
      run.member(name, value);
    } else {
      // A run ends after the key of each changing member. With seven of those, a session has eight
      // runs, the last holding what follows `toGuestDropped`.
      run.key(name);
      endRun();
      run = ReplyWriter(128, ReplyWriter::Start::kAfterValue);
    }
  });
  endRun();
  sessions_.push_back(&session);
  counted_.clear();
  stale_ = true;
}

void SessionListText::clear() {
  sessions_.clear();
  runs_.clear();
  bounds_.assign(1, 0);
  counted_.clear();
  stale_ = true;
}

void SessionListText::write(ReplyWriter& out, std::chrono::system_clock::time_point now) const {
  if (takeCounts()) makePieces();
  out.verbatim(piece(0));
  for (size_t i = 0; i < sessions_.size(); ++i) {
    // The age alone, as the description has it: its other members are in the pieces already, and
    // reading them again (the interface's drop count among them) would be work thrown away.
    out.value(std::chrono::duration_cast<std::chrono::nanoseconds>(now - sessions_[i]->started));
    out.verbatim(piece(i + 1));
  }
}

bool SessionListText::takeCounts() const {
  bool changed = stale_;
  size_t k = 0;
  for (size_t i = 0; i < sessions_.size(); ++i) {
    if (i + kAhead < sessions_.size()) __builtin_prefetch(sessions_[i + kAhead]->liveMembers());
    describeSession(*sessions_[i], {}, [&](ReplyWriter::Name, const auto& value) {
      using T = decltype(value);
      if constexpr (!kFixed<T> && !kAge<T>) {
        auto count = static_cast<uint64_t>(value);
        // Reached after `add` or `clear` emptied the counts; `stale_` already forces the rebuild
        // then.
        if (k == counted_.size()) {
          counted_.push_back(count);
        } else if (counted_[k] != count) {
          counted_[k] = count;
          changed = true;
        }
        ++k;
      }
    });
  }
  stale_ = false;
  return changed;
}

void SessionListText::makePieces() const {
  pieceBounds_.assign(1, 0);
  // One writer for all of them, with room for as many bytes as last time: the pieces are cut
  // from its text where each ends.
  ReplyWriter piece(pieces_.size() + 256);
  auto endPiece = [&] { pieceBounds_.push_back(static_cast<uint32_t>(piece.size())); };
  piece.beginArray();
  for (size_t i = 0, next = 0, k = 0; i < sessions_.size(); ++i) {
    piece.beginObject();
    describeSession(*sessions_[i], {}, [&](ReplyWriter::Name, const auto& value) {
      using T = std::decay_t<decltype(value)>;
      if constexpr (!kFixed<T>) piece.verbatim(run(next++));
      if constexpr (kAge<T>) {
        endPiece();  // what follows is a run, which begins with its own comma
      } else if constexpr (!kFixed<T>) {
        piece.value(T(counted_[k++]));  // as counted, so the list is of one moment per session
      }
    });
    piece.verbatim(run(next++));
    piece.endObject();
  }
  piece.endArray();
  endPiece();
  pieces_ = std::move(piece).text();
}

}  // namespace tavik::vmnet
