#include "vmnet/session.h"

#include <type_traits>

namespace tavik::vmnet {

TavikVmnetSession::TavikVmnetSession(std::string vmId_, std::string mode_,
                                     std::optional<std::string> interfaceName_, std::string mac_,
                                     std::string socketPath_, uint32_t owner_)
    : vmId(std::move(vmId_)),
      mode(std::move(mode_)),
      interfaceName(std::move(interfaceName_)),
      mac(std::move(mac_)),
      socketPath(std::move(socketPath_)),
      owner(owner_),
      queue("net.corvane.tavik.vmnet." + vmId),
      started(std::chrono::system_clock::now()) {}

Json sessionDescription(const TavikVmnetSession& s, std::chrono::system_clock::time_point now) {
  Json d = Json::object();
  describeSession(s, now, [&d](ReplyWriter::Name name, const auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<std::string>>) {
      d[name.text()] = value ? Json(*value) : Json(nullptr);
    } else {
      d[name.text()] = value;
    }
  });
  return d;
}

namespace {

// The members that never change: the texts.
template <typename T>
constexpr bool kFixed = std::is_same_v<std::decay_t<T>, std::string> ||
                        std::is_same_v<std::decay_t<T>, std::optional<std::string>>;

}  // namespace

DescriptionText::DescriptionText(const TavikVmnetSession& s) {
  ReplyWriter run(128);
  describeSession(s, {}, [&](ReplyWriter::Name name, const auto& value) {
    if constexpr (kFixed<decltype(value)>) {
      run.member(name, value);
    } else {
      run.key(name);
      runs_.push_back(std::move(run).text());
      run = ReplyWriter(128, ReplyWriter::Start::kAfterValue);
    }
  });
  runs_.push_back(std::move(run).text());
}

void DescriptionText::write(ReplyWriter& out, const TavikVmnetSession& s,
                            std::chrono::system_clock::time_point now) const {
  out.beginObject();
  size_t run = 0;
  describeSession(s, now, [&](ReplyWriter::Name, const auto& value) {
    if constexpr (!kFixed<decltype(value)>) {
      out.verbatim(runs_[run++]);
      out.value(value);
    }
  });
  out.verbatim(runs_[run]);
  out.endObject();
}

}  // namespace tavik::vmnet
