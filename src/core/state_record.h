#pragma once

#include <string>

#include "core/json.h"

namespace tavik {

// The daemon's record of what it carries across a restart (the sessions and captures whose
// descriptors the service manager keeps), under its run directory. One JSON object with its
// format first; written whole to a temporary file beside it, synced and renamed over it, so that
// a crash at any moment leaves either the old record or the new one, never a mix.

inline constexpr int kStateRecordFormat = 1;
inline constexpr const char* kStateRecordPath = "/run/tavik-usb-helper/carried.json";

// Writes the object's members with "format": kStateRecordFormat. Empty on success, else the
// reason ("carried.json.new: No space left on device"); the old record then stays as it was.
std::string writeStateRecord(const std::string& path, const Json& members);

// What a start finds.
struct StateRecord {
  enum class Found { kNone, kTaken, kRefused };
  Found found = Found::kNone;
  Json members;        // kTaken: the record's object, "format" included
  std::string reason;  // kRefused: why it cannot be taken ("cut or not JSON", "format 7 ...")
};

// Reads the record. Refused: not a regular file of this process's user that only it may write,
// not one whole JSON object, or a format this daemon does not know.
StateRecord readStateRecord(const std::string& path);

// Removes the record (and a temporary file left beside it).
void removeStateRecord(const std::string& path);

}  // namespace tavik
