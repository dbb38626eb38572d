#include "values/resolver.h"

#include <gtest/gtest.h>

#include <string>

#include "values/errors.h"
#include "values/textutil.h"

namespace vandrel {
namespace {

std::string FailureOf(const std::string& name, const char* what) {
  try {
    ResolveIpv4(name, what);
  } catch (const ESocketError& e) {
    return e.what();
  }
  return {};
}

TEST(ResolverTest, AnswersIpv4BytesInNetworkOrder) {
  const TIpAddress address = ResolveIpv4("192.0.2.130");
  EXPECT_EQ(address.Family, TIpFamily::Ipv4);
  EXPECT_EQ(address, TIpAddress::FromIpv4({192, 0, 2, 130}));
  EXPECT_EQ(address.View().size(), 4u);
  EXPECT_EQ(address.ToText(), "192.0.2.130");
  EXPECT_EQ(ResolveIpv4("localhost").Bytes[0], 127);
}

TEST(ResolverTest, PrintsIpv6) {
  TIpAddress loopback;
  loopback.Family = TIpFamily::Ipv6;
  loopback.Bytes[15] = 1;
  EXPECT_EQ(loopback.ToText(), "::1");
  EXPECT_EQ(loopback.View().size(), 16u);
}

// Every failure has the same form: what was looked up, the name in quotes, the reason.
TEST(ResolverTest, FailuresNameWhatAndWhy) {
  EXPECT_EQ(FailureOf("", "host"), "Cannot resolve host \"\": no host name given.");
  const std::string unknown = FailureOf("no-such-host.invalid", "local address");
  const std::string prefix = "Cannot resolve local address \"no-such-host.invalid\": ";
  EXPECT_EQ(unknown.rfind(prefix, 0), 0u) << unknown;
  EXPECT_GT(unknown.size(), prefix.size() + 1) << unknown;
  EXPECT_EQ(unknown.back(), '.') << unknown;
  // A name of a megabyte is quoted elided.
  const std::string huge(1 << 20, 'h');
  const std::string elided = FailureOf(huge, "host");
  const std::string hugePrefix =
      "Cannot resolve host \"" + ElideText(huge, QuotedTextChars) + "\": ";
  EXPECT_EQ(elided.rfind(hugePrefix, 0), 0u) << elided.substr(0, 300);
  EXPECT_LT(elided.size(), 400u);
}

}  // namespace
}  // namespace vandrel
