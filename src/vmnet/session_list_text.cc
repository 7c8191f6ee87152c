#include "vmnet/session_list_text.h"

#include <type_traits>

namespace tavik::vmnet {
namespace {

// The members that never change: the texts.
template <typename T>
constexpr bool kFixed = std::is_same_v<std::decay_t<T>, std::string> ||
                        std::is_same_v<std::decay_t<T>, std::optional<std::string>>;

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
      run.key(name);
      endRun();
      run = ReplyWriter(128, ReplyWriter::Start::kAfterValue);
    }
  });
  endRun();
  sessions_.push_back(&session);
}

void SessionListText::clear() {
  sessions_.clear();
  runs_.clear();
  bounds_.assign(1, 0);
}

void SessionListText::write(ReplyWriter& out, std::chrono::system_clock::time_point now) const {
  constexpr size_t kAhead = 4;
  out.beginArray();
  for (size_t i = 0, next = 0; i < sessions_.size(); ++i) {
    if (i + kAhead < sessions_.size()) __builtin_prefetch(sessions_[i + kAhead]->liveMembers());
    out.beginObject();
    describeSession(*sessions_[i], now, [&](ReplyWriter::Name, const auto& value) {
      if constexpr (!kFixed<decltype(value)>) {
        out.verbatim(run(next++));
        out.value(value);
      }
    });
    out.verbatim(run(next++));
    out.endObject();
  }
  out.endArray();
}

}  // namespace tavik::vmnet
