#include "vmnet/session.h"

#include <cassert>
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
  size_t runs = 0;
  auto endRun = [&] {
    text_ += std::move(run).text();
    assert(runs + 1 < bounds_.size());
    bounds_[++runs] = static_cast<uint32_t>(text_.size());
  };
  describeSession(s, {}, [&](ReplyWriter::Name name, const auto& value) {
    if constexpr (kFixed<decltype(value)>) {
      run.member(name, value);
    } else {
      run.key(name);
      endRun();
      run = ReplyWriter(128, ReplyWriter::Start::kAfterValue);
    }
  });
  endRun();
  text_.shrink_to_fit();
}

void DescriptionText::write(ReplyWriter& out, const TavikVmnetSession& s,
                            std::chrono::system_clock::time_point now) const {
  out.beginObject();
  size_t next = 0;
  describeSession(s, now, [&](ReplyWriter::Name, const auto& value) {
    if constexpr (!kFixed<decltype(value)>) {
      out.verbatim(run(next++));
      out.value(value);
    }
  });
  out.verbatim(run(next));
  out.endObject();
}

}  // namespace tavik::vmnet
