#pragma once

#include <memory>

#include "usb/host/clock.h"
#include "usb/host/usb_host.h"
#include "usb/host/usbfs/device_monitor.h"
#include "usb/host/usbfs/node_access.h"

namespace tavik::usb::host::usbfs {

// The USB host over the Linux kernel: devices from sysfs, arrivals and removals from the device
// events, and everything done to a device through its usbfs node.
//
//  - A device's registry entry is made when it is found (at start, or by its add event) and has
//    an id of its own that is never used again; its "locationID" is made from the bus and the
//    port chain, so it survives a replug on the same port, while the device number does not.
//  - The children of a device are its interfaces (sysfs) and this host's own user client while
//    it has the node open, with the creator "pid N, name". Whether another process has the node
//    open is asked of that process alone (userClientOf: its /proc/PID/fd), never by a walk of
//    every process. The children of an interface are its driver; an interface claimed by this
//    host's own handles shows none.
//  - A device is quiet once the kernel's generic driver has bound it and its configuration shows
//    all its interfaces: acting on a device before its bind races the kernel's own probe.
//  - Opening a device with the capture option claims its port on the parent hub, so that no
//    host driver binds to the device while the capture stands (not after a reset either), and
//    takes every interface from its driver (disconnect-and-claim, then release, so that the
//    interfaces are free for whoever claims them next). One capture per device: a second gets
//    "exclusive access denied". Destroying the handle gives the port back and asks the kernel to
//    bind the host drivers again.
//  - An interface handle is a claim of the interface, and the control, bulk and clear-halt
//    requests on it; destroying it releases the claim.
//
// Every call is made on the caller's queue (the service queue); the device events are read on a
// queue of the host's own and delivered to the notification ports' queues. Thread-safe.
//
// A capture handle's grantAccess is a POSIX ACL entry on the node for that uid (node_access.h),
// put back after a udev event rewrote the node's ACL and removed when the handle is destroyed;
// the entries made are recorded under runDirectory (none when it is empty), and those a killed
// run left are removed when the next host is made. Destroying the host removes what is left.
std::unique_ptr<UsbHost> makeUsbfsHost(MonitorSource source = MonitorSource::kAutomatic,
                                       Clock& clock = systemClock(),
                                       std::string runDirectory = kRunDirectory);

}  // namespace tavik::usb::host::usbfs
