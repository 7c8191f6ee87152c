#pragma once

#include <memory>
#include <string>

#include "vmnet/platform/shared_network.h"
#include "vmnet/platform/vmnet.h"

namespace tavik::vmnet::platform {

// The bridge that shared interfaces join: the shared network's, made on the first shared start.
inline constexpr const char* kSharedBridgeName = "tavik0";

// vmnet on Linux TAP devices. Every started interface is a TAP device of its own (a kernel-chosen
// name "tvkN", so two sessions never share one); shared mode puts it on the shared bridge,
// bridged mode on the Linux bridge that the start names. A bridged start that names a plain wired
// Ethernet NIC gets a macvtap device in bridge mode on it instead ("tvkmN"), whose frames move
// just as a TAP device's. The bridgeable interfaces are the host's bridges other than the shared
// one and its wired Ethernet NICs (macvtap_linux.h). Max packet size is the MTU (of the bridge, or
// the NIC) plus the 14-byte Ethernet header. Stop removes the TAP or macvtap device.
//
// Reads move whole batches: through an io_uring of the interface's own (one more descriptor)
// where the kernel gives one, once a read has come back full, else, or with TapIo::kPlain, with
// one read per frame. Writes take one write per frame: through the ring they cost more CPU time
// per frame here than plain writes and moved no more frames.
enum class TapIo { kRing, kPlain };
//
// The shared bridge is the shared network's (shared_network.h), set up by the first shared start
// and removed with the backend.
std::unique_ptr<Vmnet> makeTapVmnet(
    std::string sharedBridge = kSharedBridgeName, TapIo io = TapIo::kRing,
    SharedNetworkOptions network = sharedNetworkOptionsFromEnvironment());

// How an interface of the TAP backend moves its frames: kRing only when it got a ring.
TapIo tapIoOf(Interface* interface);

// The TAP device's descriptor of an interface of this backend, for a raw reader to compare with
// (benchmarks); -1 for none.
int tapDescriptorOf(Interface* interface);

}  // namespace tavik::vmnet::platform
