#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vmnet/vmnet_sessions.h"

namespace tavik::vmnet {

// The to-guest relay: frames that vmnet delivers go to the engine as engine frames. Everything
// here runs on the session queue.
//
// The frames of a few reads go out with one send straight from the receive buffer while
// nothing waits; a frame the socket cannot take whole leaves its rest in `pending`, later frames
// wait as framed copies in `outbox` (at most kOutboxLimit), and the write source, resumed only
// while such a backlog exists, writes them when the socket has room. Frames before the engine is
// connected, while the session is closing or with a full outbox are dropped and counted.

// The packets-available handler: reads batches of up to 64 until a batch is not full; the frames
// of up to kReadsPerWrite batches go to the engine in one write, a few such writes per turn on
// the queue (then it queues itself again), and it reads none while the outbox is full (the
// write-ready handler queues it once the backlog has drained).
void vmnetReadLoop(VmnetSessions& sessions, const std::shared_ptr<TavikVmnetSession>& session);

// Queues a run of the read loop on the session queue.
void scheduleRead(VmnetSessions& sessions, const std::shared_ptr<TavikVmnetSession>& session);

// The frames of a few vmnet reads (at most kReceiveSlots), in order: with no backlog all of them
// go out in one send; what the socket does not take waits in `pending` and the outbox.
// With `lengthRoom`, the kLengthBytes in front of each frame's buffer are free (the receive
// buffer's slots keep them so), and the length field goes there.
void toGuestSend(VmnetSessions& sessions, const std::shared_ptr<TavikVmnetSession>& session,
                 const platform::PacketDescriptor* packets, int count, bool lengthRoom = false);

// One frame, as toGuestSend.
void toGuestEnqueue(VmnetSessions& sessions, const std::shared_ptr<TavikVmnetSession>& session,
                    const uint8_t* frame, size_t length);

// The write source's event handler.
void writeReady(VmnetSessions& sessions, const std::shared_ptr<TavikVmnetSession>& session);

// Writes what it can of `pending`; true when it is empty afterwards.
bool pendingFlush(VmnetSessions& sessions, const std::shared_ptr<TavikVmnetSession>& session);

void armWriteSource(TavikVmnetSession& session);
void disarmWriteSource(TavikVmnetSession& session);

// The teardown's write side: the source resumed if suspended, then cancelled and dropped; the
// outbox emptied and `pending` dropped.
void clearWriteSide(TavikVmnetSession& session);

}  // namespace tavik::vmnet
