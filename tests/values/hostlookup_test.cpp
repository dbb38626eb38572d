#include "values/hostlookup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>

#include "values/QelNetworkTypes.h"
#include "values/errors.h"

namespace vandrel {
namespace {

// These use the system resolver: "localhost" comes from the hosts file, and names under
// ".invalid" never resolve.
TEST(HostLookupTest, ResolvesLocalhostToLoopback) {
  TQelStackPosix stack;
  EXPECT_EQ(stack.ResolveHost("localhost").rfind("127.", 0), 0u);

  TQelNetValueIp ip;
  ip.SetText("localhost");
  EXPECT_EQ(ip.ResolvedAddress()[0], 127);
}

TEST(HostLookupTest, FailsForAnUnknownName) {
  TQelStackPosix stack;
  try {
    stack.ResolveHost("no-such-host.invalid");
    ADD_FAILURE() << "no error";
  } catch (const ESocketError& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-host.invalid"), std::string::npos) << e.what();
  }

  TQelNetValueIp ip;
  ip.SetText("10.0.0.1");
  ip.SetText("no-such-host.invalid");
  EXPECT_EQ(AddressToStr(ip.ResolvedAddress()), "0.0.0.0");
}

TEST(HostLookupTest, NowInDaysIsTheLocalClock) {
  const double days = NowInDays();
  const double utc_days = static_cast<double>(std::time(nullptr)) / 86400.0;
  // Local time differs from UTC by at most 14 hours.
  EXPECT_LE(std::fabs(days - utc_days), 14.5 / 24.0);
  EXPECT_LE(days, NowInDays());
}

TEST(HostLookupTest, SeamsReplaceAndRestore) {
  SetClockForTesting([] { return 12.5; });
  SetHostLookupForTesting([](const std::string& name) { return "127.0.0.9 for " + name; });
  EXPECT_EQ(NowInDays(), 12.5);
  TQelStackPosix stack;
  EXPECT_EQ(stack.ResolveHost("x"), "127.0.0.9 for x");
  SetClockForTesting({});
  SetHostLookupForTesting({});
  EXPECT_GT(NowInDays(), 12.5);
  EXPECT_EQ(stack.ResolveHost("localhost").rfind("127.", 0), 0u);
}

}  // namespace
}  // namespace vandrel
