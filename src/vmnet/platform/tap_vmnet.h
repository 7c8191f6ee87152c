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
//
// Reads and writes move whole batches: through an io_uring of the interface's own (one more
// descriptor) where the kernel gives one, else, or with TapIo::kPlain, with one read or write
// per frame.
enum class TapIo { kRing, kPlain };
std::unique_ptr<Vmnet> makeTapVmnet(std::string sharedBridge = kSharedBridgeName,
                                    TapIo io = TapIo::kRing);

// How an interface of the TAP backend moves its frames: kRing only when it got a ring.
TapIo tapIoOf(Interface* interface);

// The TAP device's descriptor of an interface of this backend, for a raw reader to compare with
// (benchmarks); -1 for none.
int tapDescriptorOf(Interface* interface);

}  // namespace tavik::vmnet::platform
