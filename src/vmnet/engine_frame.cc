/*
 * Converts between raw frames and the engine's length-prefixed form, and edits ARP replies in
 * place, with no state kept between calls. A reader parses its unread bytes, uses the spans while
 * those bytes stay put, then skips `consumed` and parses again.
 */
#include "vmnet/engine_frame.h"

#include <algorithm>
#include <cstring>

namespace tavik::vmnet {

std::vector<uint8_t> framedCopy(const uint8_t* frame, size_t length) {
  std::vector<uint8_t> copy(kLengthBytes + length);
  encodeLength(static_cast<uint32_t>(length), copy.data());
  if (length > 0) std::memcpy(copy.data() + kLengthBytes, frame, length);
  return copy;
}

FrameParse parseEngineFrames(const uint8_t* data, size_t size, uint64_t maxPacket, FrameSpan* spans,
                             size_t capacity) {
  FrameParse parse;
  while (parse.frames < capacity && size - parse.consumed >= kLengthBytes) {
    uint32_t length = decodeLength(data + parse.consumed);
    if (length == 0 || length > maxPacket) {
      parse.badLength = length;
      break;
    }
    // Written as a subtraction, which the loop condition keeps from wrapping below zero. Ten bytes
    // starting with length 3 give the span {4, 3} and consumed 7; the 3 bytes left cannot hold a
    // length, so the loop ends.
    if (size - parse.consumed - kLengthBytes < length) break;  // the rest comes later
    spans[parse.frames++] = {parse.consumed + kLengthBytes, length};
    parse.consumed += kLengthBytes + length;
  }
  return parse;
}

bool hostArpRewrite(uint8_t* frame, size_t length, const platform::LinkAddress& host) {
  // Ethernet header (14) plus the ARP body of IPv4 over Ethernet (28).
  if (length < 42) return false;
  if (frame[12] != 0x08 || frame[13] != 0x06) return false;  // EtherType ARP
  if (frame[14] != 0x00 || frame[15] != 0x01) return false;  // hardware type Ethernet
  if (frame[16] != 0x08 || frame[17] != 0x00) return false;  // protocol type IPv4
  if (frame[18] != 6 || frame[19] != 4) return false;        // address lengths
  if (frame[20] != 0x00 || frame[21] != 0x02) return false;  // operation: reply
  // Bytes 0 to 5 are the destination address; a reply to another machine stays as it is.
  if (!std::equal(host.begin(), host.end(), frame)) return false;
  std::fill(frame, frame + 6, uint8_t{0xff});
  return true;
}

}  // namespace tavik::vmnet
