/*
 * Turns the text of a subnet setting into a checked private IPv4 subnet, and compares and prints
 * subnets. parseSharedSubnet cuts the text at the slash, gives the halves to parseIpv4 and
 * decimal, then checks prefix length, host bits and private range in that order. The first check
 * that fails supplies the reason.
 */
#include "vmnet/platform/shared_subnet.h"

#include <charconv>

namespace tavik::vmnet::platform {
namespace {

// A decimal number of at most three digits, no sign, no leading zero (so no octal reading).
std::optional<uint32_t> decimal(std::string_view text, uint32_t max) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops without an error at the first non-digit, so "24 " is caught only by comparing
  // end.
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<uint32_t> parseIpv4(std::string_view text) {
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    // The last part takes all that is left: "1.2.3.4.5" leaves "4.5", which decimal refuses.
    size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto byte = decimal(text.substr(0, dot), 255);
    if (!byte) return std::nullopt;
    address = address << 8 | *byte;
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return address;
}

constexpr SharedSubnet kPrivateRanges[] = {{0x0a000000, 8}, {0xac100000, 12}, {0xc0a80000, 16}};

}  // namespace

bool SharedSubnet::overlaps(const SharedSubnet& other) const {
  // Prefix blocks either nest or are disjoint, so testing the narrower one's first address is
  // enough. This relies on both networks having no host bits set.
  const SharedSubnet& wider = prefix <= other.prefix ? *this : other;
  const SharedSubnet& narrower = prefix <= other.prefix ? other : *this;
  return wider.contains(narrower.network);
}

std::string SharedSubnet::text() const {
  return ipv4Text(network) + "/" + std::to_string(prefix);
}

std::string ipv4Text(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xff) + "." +
         std::to_string(a >> 8 & 0xff) + "." + std::to_string(a & 0xff);
}

std::optional<SharedSubnet> parseSharedSubnet(std::string_view text, std::string* why) {
  auto refuse = [&](const char* reason) -> std::optional<SharedSubnet> {
    if (why) *why = reason;
    return std::nullopt;
  };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return refuse("not a network \"a.b.c.d/n\"");
  auto address = parseIpv4(text.substr(0, slash));
  auto prefix = decimal(text.substr(slash + 1), 32);
  if (!address || !prefix) return refuse("not a network \"a.b.c.d/n\"");
  if (*prefix < 8 || *prefix > 30) return refuse("the prefix length must be from 8 to 30");
  SharedSubnet subnet{*address, static_cast<int>(*prefix)};
  if ((subnet.network & ~subnet.mask()) != 0) {
    return refuse("host bits are set: name the network, such as 192.168.64.0/24");
  }
  for (const SharedSubnet& range : kPrivateRanges) {
    if (range.prefix <= subnet.prefix && range.contains(subnet.network)) return subnet;
  }
  return refuse("not inside a private range (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16)");
}

}  // namespace tavik::vmnet::platform
