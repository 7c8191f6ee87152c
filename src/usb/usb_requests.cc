#include "usb/usb_requests.h"

namespace tavik::usb {

Json UsbRequests::handle(const Json& /*request*/) {
  (void)registry_;
  return errorReply("unknown op");
}

}  // namespace tavik::usb
