#pragma once

namespace tavik::os {

// Raises the soft limit on open descriptors to the hard limit, as daemons do at start: every
// session holds a few. True when the soft limit is the hard one afterwards.
bool raiseDescriptorLimit();

}  // namespace tavik::os
