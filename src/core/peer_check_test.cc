/*
 * Runs the peer check against a fake code identity that records the calls made to it and can be
 * told which step fails. The tests compare the result, the recorded calls and the count of objects
 * still held, so they cover the order of the steps and where a refusal stops as well as the
 * answer.
 */
#include "core/peer_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/fake_code_identity.h"

namespace tavik {
namespace {

using ::testing::ElementsAre;

const std::string kRequirement =
    R"(anchor apple generic and certificate leaf[subject.OU] = "T3AM")";

TEST(PeerCheck, TheRequirementNamesTheTeamInQuotesAndNothingAfter) {
  EXPECT_EQ(peerRequirementText("T3AM"), kRequirement);
}

TEST(PeerCheck, APeerSignedByTheTeamPassesAfterAllFourSteps) {
  os::FakeCodeIdentity identity;
  PeerCheckResult result = checkPeerSignature(identity, 9, "T3AM");
  EXPECT_TRUE(result.pass);
  EXPECT_EQ(result.reason, "");
  // The compile entry carries the requirement text, so this also shows that the team passed in is
  // the one checked.
  EXPECT_THAT(identity.calls,
              ElementsAre("peerToken 9", "guestCode", "compile " + kRequirement, "check"));
  EXPECT_EQ(identity.liveObjects, 0);
}

TEST(PeerCheck, EachFailingStepRefusesWithItsReasonAndGoesNoFurther) {
  struct Case {
    void (*script)(os::FakeCodeIdentity&);
    std::string reason;
    // Calls recorded up to and including the one that fails.
    size_t steps;
  } cases[] = {
      {[](os::FakeCodeIdentity& f) { f.peerKnown = false; }, "no peer audit token", 1},
      {[](os::FakeCodeIdentity& f) { f.codeAvailable = false; }, "peer code object unavailable", 2},
      {[](os::FakeCodeIdentity& f) { f.requirementCompiles = false; }, "requirement", 3},
      {[](os::FakeCodeIdentity& f) { f.validityStatus = os::kCodeStatusRequirementFailed; },
       "peer is not signed by team T3AM (-67050)", 4},
      {[](os::FakeCodeIdentity& f) { f.validityStatus = os::kCodeStatusUnsigned; },
       "peer is not signed by team T3AM (-67062)", 4},
      {[](os::FakeCodeIdentity& f) { f.validityStatus = 7; }, "peer is not signed by team T3AM (7)",
       4},
  };
  for (const auto& c : cases) {
    os::FakeCodeIdentity identity;
    c.script(identity);
    PeerCheckResult result = checkPeerSignature(identity, 9, "T3AM");
    EXPECT_FALSE(result.pass) << c.reason;
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(identity.calls.size(), c.steps) << c.reason;
    // Whatever was obtained is released on every path.
    EXPECT_EQ(identity.liveObjects, 0) << c.reason;
  }
}

TEST(PeerCheck, NothingIsKeptBetweenConnections) {
  os::FakeCodeIdentity identity;
  identity.validityStatus = os::kCodeStatusUnsigned;
  EXPECT_FALSE(checkPeerSignature(identity, 4, "T3AM").pass);
  identity.validityStatus = 0;
  EXPECT_TRUE(checkPeerSignature(identity, 5, "T3AM").pass);
  // Two checks of four calls: the refused one fails only at the last step, so it makes all four,
  // and the second check begins at index 4.
  EXPECT_EQ(identity.calls.size(), 8u);
  EXPECT_EQ(identity.calls[4], "peerToken 5");
}

}  // namespace
}  // namespace tavik
