/*
 * Checks the matching dictionaries as plain JSON and the exact lookup against simulated devices.
 * The lookup test attaches one set of devices for all its requests, each group with a product id
 * of its own, so that a request meets only the devices meant for it. After every lookup it also
 * counts the references still held, which catches a service or iterator that was not released.
 */
#include "usb/device_lookup.h"

#include <gtest/gtest.h>

#include "usb/usb_test_support.h"

namespace tavik::usb {
namespace {

TEST(MatchingDictionary, MatchesOnTheSerialOnlyWhenItIsANonEmptyText) {
  struct Case {
    const char* source;
    const char* dictionary;
  } cases[] = {
      {R"({"vendorId": 1452, "productId": 4776, "serial": "A1B2"})",
       R"({"IOProviderClass": "IOUSBHostDevice", "idVendor": 1452, "idProduct": 4776,
           "IOPropertyMatch": {"USB Serial Number": "A1B2"}})"},
      {R"({"vendorId": 1452, "productId": 4776})",
       R"({"IOProviderClass": "IOUSBHostDevice", "idVendor": 1452, "idProduct": 4776})"},
      {R"({"vendorId": 1452, "productId": 4776, "serial": ""})",
       R"({"IOProviderClass": "IOUSBHostDevice", "idVendor": 1452, "idProduct": 4776})"},
      {R"({"vendorId": 1452, "productId": 4776, "serial": 17})",
       R"({"IOProviderClass": "IOUSBHostDevice", "idVendor": 1452, "idProduct": 4776})"},
  };
  // Whole dictionaries are compared, so a stray "IOPropertyMatch" would fail the cases without a
  // usable serial.
  for (const auto& c : cases) {
    EXPECT_EQ(matchingDictionary(*parseJson(c.source)), *parseJson(c.dictionary)) << c.source;
  }
  CaptureRequestRecord record{1, 2, "S", 0};
  EXPECT_EQ(matchingDictionary(record)["IOPropertyMatch"], Json({{"USB Serial Number", "S"}}));
}

class ExactLookupTest : public UsbTest {
 protected:
  LookupResult find(const std::string& request) {
    LookupResult result;
    // The lookup belongs to the service queue, so it runs there and the result is carried out by
    // reference.
    onQueue([&] { result = findExactDevice(sim_, *parseJson(request)); });
    return result;
  }
  Json locationOf(const LookupResult& r) {
    // No device gives null, which compares equal to the null location of the cases that expect a
    // failure.
    return r.service ? *sim_.property(r.service, "locationID") : Json();
  }
};

TEST_F(ExactLookupTest, FindsExactlyOneDeviceByLocationAndSerialAndReleasesTheRest) {
  // These two differ in location alone, so only the location check can tell them apart.
  attach(R"({"vendorId": 5, "productId": 6, "location": 100})");
  attach(R"({"vendorId": 5, "productId": 6, "location": 200})");
  // The one device with a serial: it must be named exactly, case included, and a request with no
  // serial or an empty one must miss it.
  attach(R"({"vendorId": 5, "productId": 7, "location": 300, "serial": "SN1"})");
  attach(R"({"vendorId": 5, "productId": 8, "location": 400, "registered": false})");
  // Both devices of this pair report 77, so a request for 77 counts two matches and fails as
  // ambiguous, although their real locations are 500 and 600.
  attach(R"({"vendorId": 5, "productId": 9, "location": 500, "reportedLocation": 77})");
  attach(R"({"vendorId": 5, "productId": 9, "location": 600, "reportedLocation": 77})");
  attach(R"({"vendorId": 5, "productId": 10, "location": 700, "reportedLocation": null})");
  struct Case {
    const char* request;
    Json location;  // of the device found; null for "device absent or ambiguous"
  } cases[] = {
      {R"({"vendorId": 5, "productId": 6, "location": 200})", 200},
      {R"({"vendorId": 5, "productId": 6, "location": 100.0})", 100},
      {R"({"vendorId": 5, "productId": 6, "location": 999})", nullptr},
      {R"({"vendorId": 5, "productId": 7, "location": 300, "serial": "SN1"})", 300},
      {R"({"vendorId": 5, "productId": 7, "location": 300, "serial": "sn1"})", nullptr},
      {R"({"vendorId": 5, "productId": 7, "location": 300})", nullptr},
      {R"({"vendorId": 5, "productId": 7, "location": 300, "serial": ""})", nullptr},
      {R"({"vendorId": 5, "productId": 6, "location": 100, "serial": ""})", 100},
      {R"({"vendorId": 5, "productId": 6, "location": 100, "serial": 42})", 100},
      {R"({"vendorId": 5, "productId": 8, "location": 400})", nullptr},   // unregistered
      {R"({"vendorId": 5, "productId": 9, "location": 77})", nullptr},    // two match
      {R"({"vendorId": 5, "productId": 10, "location": 700})", nullptr},  // no locationID
  };
  for (const auto& c : cases) {
    auto result = find(c.request);
    EXPECT_EQ(locationOf(result), c.location) << c.request;
    // The error text is empty exactly when a device was found, so a caller can go by either field.
    EXPECT_EQ(result.error, c.location.is_null() ? "device absent or ambiguous" : "") << c.request;
    // A found device accounts for one reference, held by the result. The result dies at the end of
    // each round, so nothing carries over to the next count.
    long expected = result.service ? 1 : 0;
    EXPECT_EQ(sim_.outstandingReferences(), expected) << c.request;
  }
}

TEST_F(ExactLookupTest, AFailedSearchIsReportedAsSuch) {
  attach(R"({"vendorId": 5, "productId": 6, "location": 100})");
  // The device attached would match, so the error can come only from the scripted failure and must
  // not be mistaken for an absent device.
  sim_.scriptEnumerationResult(host::kReturnError);
  auto result = find(R"({"vendorId": 5, "productId": 6, "location": 100})");
  EXPECT_EQ(result.service, nullptr);
  EXPECT_EQ(result.error, "enumeration failed");
}

}  // namespace
}  // namespace tavik::usb
