/*
 * Turns a successful JSON reply into text for a terminal. replyText lets through only replies
 * whose "ok" is true, then picks by the request's op: a table for the listing ops, one line for
 * the others. The formatters fetch fields through member, which yields null for whatever is
 * absent, and text prints null as a dash, so a reply lacking a field still gives a full row. No
 * state is kept between calls.
 */
#include "reply_view.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

#include "table_format.h"

namespace tavik::tools {

// Returns a copy, and null both for a missing member and for a value that is no object, so calls
// can be nested without checks. A member that is explicitly null looks the same as a missing one.
Json member(const Json& object, const char* name) {
  if (!object.is_object()) return Json();
  auto it = object.find(name);
  return it == object.end() ? Json() : *it;
}

// Only the boolean true counts; a missing member compares as null and is therefore false.
bool isTrue(const Json& object, const char* name) {
  return member(object, name) == Json(true);
}

namespace {

// Columns padded to their widest cell, two blanks apart, every line indented by two.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  return formatColumns(rows, 2);
}

std::string text(const Json& value) {
  return value.is_null() ? "-" : valueText(value);
}

// "1452:591:KB0001" read back as "05ac:024f": the ids of a device key in the usual hex form.
std::string hexIds(const std::string& key) {
  // Only the first two colons matter, so a serial may contain more of them. The test for npos
  // keeps first + 1 from wrapping to 0 and searching again from the start.
  size_t first = key.find(':');
  size_t second = first == std::string::npos ? first : key.find(':', first + 1);
  if (second == std::string::npos) return "";
  auto hex = [](std::string_view decimal) -> std::string {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), v);
    // The whole part must be decimal and fit 16 bits. Each id fails by itself: "1452:70000:" gives
    // "05ac:?". The limit also guarantees four digits, which fit the buffer.
    if (ec != std::errc() || end != decimal.data() + decimal.size() || v > 0xFFFF) return "?";
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04llx", static_cast<unsigned long long>(v));
    return buf;
  };
  std::string_view k(key);
  // For "1452:591:KB0001" the colons are at 4 and 8, so the second part starts at 5 and has 8 - 4
  // - 1 = 3 characters: "591".
  return hex(k.substr(0, first)) + ":" + hex(k.substr(first + 1, second - first - 1));
}

std::vector<std::string> strings(const Json& reply, const char* name) {
  std::vector<std::string> out;
  auto it = reply.find(name);
  if (it == reply.end() || !it->is_array()) return out;
  for (const auto& v : *it) out.push_back(valueText(v));
  return out;
}

std::string devicesTable(const Json& reply) {
  auto captured = strings(reply, "captured"), lost = strings(reply, "lost"),
       held = strings(reply, "held");
  std::vector<std::string> keys;
  // Merges the lists in this order and keeps a key's first place, so a device that is both
  // captured and held gets one row.
  for (const auto* list : {&captured, &lost, &held}) {
    for (const auto& k : *list) {
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
  }
  if (keys.empty()) return "USB devices: none captured or asked for\n";
  std::vector<std::vector<std::string>> rows = {{"DEVICE KEY", "VID:PID", "STATE"}};
  auto in = [](const std::vector<std::string>& list, const std::string& k) {
    return std::find(list.begin(), list.end(), k) != list.end();
  };
  for (const auto& k : keys) {
    std::vector<std::string> states;
    if (in(captured, k)) states.push_back("captured");
    if (in(held, k)) states.push_back("interfaces held");
    if (in(lost, k)) states.push_back("lost: unplugged, captured again when it comes back");
    // Handed off is not reported as such but derived: captured without its interfaces held. A key
    // in both lists reads "captured, interfaces held" instead.
    if (in(captured, k) && !in(held, k)) states.push_back("handed off");
    std::string state;
    for (const auto& s : states) state += (state.empty() ? "" : ", ") + s;
    rows.push_back({k, hexIds(k), state});
  }
  return "USB devices (key: vendorId:productId:serial, in decimal)\n" + table(rows);
}

// A count as a person reads it at a glance: exact up to 99999, then three figures and a unit
// ("988k", "1.2M", "123M"). Anything but a whole number as it is.
std::string shortCount(const Json& value) {
  if (!value.is_number_unsigned() && !value.is_number_integer()) return text(value);
  double n = value.get<double>();
  // Negative numbers also leave here, unscaled.
  if (n < 100000) return text(value);
  const char* units[] = {"k", "M", "G", "T", "P", "E"};
  int unit = -1;
  // Scaling goes on from 999.5 because "%.0f" would print that as 1000: 999500 becomes 999.5, then
  // 0.9995, shown as "1.0M" and not "1000k". The bound on unit keeps the index inside the array;
  // the largest 64-bit count ends as "18E".
  do {
    n /= 1000;
    ++unit;
  } while (n >= 999.5 && unit < 5);
  char buf[32];
  // Below 9.95 one decimal is kept; from there on none, so that rounding cannot produce "10.0k".
  std::snprintf(buf, sizeof buf, n < 9.95 ? "%.1f%s" : "%.0f%s", n, units[unit]);
  return buf;
}

// "12", or "12 +3" with frames dropped.
std::string countWithDrops(const Json& session, const char* count, const char* dropped) {
  std::string out = shortCount(member(session, count));
  Json drops = member(session, dropped);
  // Zero drops and a missing count both leave the cell as the plain number.
  if (drops.is_number() && drops != Json(0)) out += " +" + shortCount(drops);
  return out;
}

// The narrow table fits in 100 columns: the session's network (its bridge, or "shared"), its
// engine and its counts at a glance. --wide shows every field exactly, in a column of its own.
std::string sessionsTable(const Json& sessions, bool wide) {
  if (!sessions.is_array() || sessions.empty()) return "vmnet sessions: none\n";
  std::vector<std::vector<std::string>> rows;
  if (wide) {
    // Cells are matched to headings by position: a column added here needs its cell at the same
    // place in the wide row below.
    rows.push_back({"VM ID", "MODE", "INTERFACE", "MAC", "ENGINE", "TO GUEST", "DROPPED",
                    "FROM GUEST", "DROPPED", "ARP FIX", "SECONDS", "SOCKET"});
  } else {
    rows.push_back({"VM ID", "NETWORK", "ENGINE", "TO GUEST", "FROM GUEST"});
  }
  for (const auto& s : sessions) {
    // An entry that is no object is left out; if none is usable, the heading row still prints.
    if (!s.is_object()) continue;
    std::string engine = isTrue(s, "connected") ? "connected" : "waiting";
    if (!wide) {
      Json bridge = member(s, "interface");
      // A session with an interface name shows that bridge; otherwise its mode stands in the
      // NETWORK column.
      rows.push_back({text(member(s, "id")),
                      bridge.is_string() ? text(bridge) : text(member(s, "mode")), engine,
                      countWithDrops(s, "toGuest", "toGuestDropped"),
                      countWithDrops(s, "fromGuest", "fromGuestDropped")});
      continue;
    }
    // The dash stays unless "seconds" is a number.
    char seconds[32] = "-";
    if (auto it = s.find("seconds"); it != s.end() && it->is_number()) {
      std::snprintf(seconds, sizeof seconds, "%.1f", it->get<double>());
    }
    rows.push_back({text(member(s, "id")), text(member(s, "mode")), text(member(s, "interface")),
                    text(member(s, "mac")), engine, text(member(s, "toGuest")),
                    text(member(s, "toGuestDropped")), text(member(s, "fromGuest")),
                    text(member(s, "fromGuestDropped")), text(member(s, "hostArpBroadcast")),
                    seconds, text(member(s, "socket"))});
  }
  return "vmnet sessions\n" + table(rows);
}

std::string interfacesTable(const Json& interfaces) {
  if (!interfaces.is_array() || interfaces.empty()) return "bridgeable interfaces: none\n";
  std::vector<std::vector<std::string>> rows = {{"NAME", "TYPE", "DISPLAY"}};
  for (const auto& i : interfaces) {
    // Entries are not filtered as sessions are: one that is no object becomes a row of dashes.
    rows.push_back({text(member(i, "name")), text(member(i, "type")), text(member(i, "display"))});
  }
  return "bridgeable interfaces\n" + table(rows);
}

// The device key a USB request names, as the daemon makes it.
std::string requestKey(const Json& request) {
  // A missing serial leaves nothing after the second colon, as in "1452:591:", where text would
  // have put a dash into the key.
  Json serial = member(request, "serial");
  return text(member(request, "vendorId")) + ":" + text(member(request, "productId")) + ":" +
         (serial.is_null() ? "" : valueText(serial));
}

// One line for the success of an op that has no table.
std::string successLine(const Json& request, const Json& reply) {
  std::string op = valueText(member(request, "op"));
  bool already = isTrue(reply, "already");
  if (op == "capture" || op == "captureExact") {
    return (already ? "already captured " : "captured ") + requestKey(request) + "\n";
  }
  if (op == "release" || op == "releaseExact") return "released " + requestKey(request) + "\n";
  if (op == "handoff" || op == "handoffExact") return "handed off " + requestKey(request) + "\n";
  std::string id = text(member(request, "id"));
  if (op == "vmnet.start") {
    return "started " + id + ": the engine connects to " + text(member(reply, "socket")) +
           " (max packet " + text(member(reply, "maxPacket")) + ", mtu " +
           text(member(reply, "mtu")) + ")\n";
  }
  if (op == "vmnet.attach") {
    // The id comes from the reply, since an attach request may leave it out.
    return "attached " + text(member(reply, "id")) + ": device " +
           text(member(reply, "interface")) + " (mac " + text(member(reply, "mac")) + ", mtu " +
           text(member(reply, "mtu")) + ")\n";
  }
  if (op == "vmnet.stop") {
    // Only a count of 0 means that no such session existed; a reply without "stopped" reads as
    // stopped.
    return member(reply, "stopped") == Json(0) ? "no session " + id + "\n" : "stopped " + id + "\n";
  }
  return "ok\n";
}

}  // namespace

// No value means the reply is not a success and has no text here, which the caller can tell apart
// from any text.
std::optional<std::string> replyText(const Json& request, const Json& reply, bool wide) {
  if (!reply.is_object() || !isTrue(reply, "ok")) return std::nullopt;
  Json op = member(request, "op");
  if (op == "list") {
    std::string out = "tavik-usb-helper: protocol " + text(member(reply, "protocol")) +
                      ", install mode " + text(member(reply, "managed")) + ", peer check " +
                      text(member(reply, "peerCheck")) + "\n\n";
    return out + devicesTable(reply) + "\n" + sessionsTable(member(reply, "vmnet"), wide);
  }
  if (op == "vmnet.list") return sessionsTable(member(reply, "sessions"), wide);
  if (op == "vmnet.interfaces") return interfacesTable(member(reply, "interfaces"));
  return successLine(request, reply);
}

}  // namespace tavik::tools
