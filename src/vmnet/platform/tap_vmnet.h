#pragma once

#include <memory>
#include <string>

#include "vmnet/platform/vmnet.h"

namespace tavik::vmnet::platform {

// The bridge that shared interfaces join, made and brought up on the first shared start.
inline constexpr const char* kSharedBridgeName = "tavik0";

// vmnet on Linux TAP devices. Every started interface is a TAP device of its own (a kernel-chosen
// name "tvkN", so two sessions never share one); shared mode puts it on the shared bridge,
// bridged mode on the Linux bridge that the start names. The bridgeable interfaces are the
// host's bridges other than the shared one. Max packet size is the bridge MTU plus the 14-byte
// Ethernet header. Stop removes the TAP device.
std::unique_ptr<Vmnet> makeTapVmnet(std::string sharedBridge = kSharedBridgeName);

}  // namespace tavik::vmnet::platform
