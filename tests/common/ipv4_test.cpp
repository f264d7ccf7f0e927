#include "common/ipv4.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin {
namespace {

// One reader for typed, configured and shown addresses: only the module's own spelling may pad.
TEST(ParseDottedQuad, StandardAddressesAndTheModulesZeroPaddedOnes) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> standard;
    std::optional<std::uint32_t> padded;
  };
  const Case cases[] = {
      {"192.168.1.10", 0xC0A8010Au, 0xC0A8010Au},
      {"0.0.0.0", 0u, 0u},
      {"255.255.255.255", 0xFFFFFFFFu, 0xFFFFFFFFu},
      {"100.20.3.0", 0x64140300u, 0x64140300u},
      {"255.255.255.000", std::nullopt, 0xFFFFFF00u},
      {"010.001.000.1", std::nullopt, 0x0A010001u},
      {"10.0.0.01", std::nullopt, 0x0A000001u},
      {"10.0.0.256", std::nullopt, std::nullopt},
      {"10.0.0.0001", std::nullopt, std::nullopt},
      {"10.0.0", std::nullopt, std::nullopt},
      {"10.0.0.1.5", std::nullopt, std::nullopt},
      {"10..0.1", std::nullopt, std::nullopt},
      {"10.0.0.", std::nullopt, std::nullopt},
      {"...", std::nullopt, std::nullopt},
      {"bridge.local", std::nullopt, std::nullopt},
      {" 10.0.0.1", std::nullopt, std::nullopt},
      {"10.0.0.+1", std::nullopt, std::nullopt},
      {"1.2.3.-4", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"\u0661.2.3.4", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_dotted_quad(c.text), c.standard);
    EXPECT_EQ(parse_dotted_quad(c.text, LeadingZeros::kAccepted), c.padded);
  }
}

TEST(UsablePrefix, ContiguousFrom8To30Bits) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"255.0.0.0", 8},
      {"255.255.255.0", 24},
      {"255.255.255.252", 30},
      {"254.0.0.0", std::nullopt},
      {"255.255.255.254", std::nullopt},
      {"255.255.255.255", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"255.0.255.0", std::nullopt},
      {"255.255.128.0", 17},
  };
  for (const auto& [text, prefix] : cases) EXPECT_EQ(usable_prefix(*parse_dotted_quad(text)), prefix) << text;
}

TEST(UnusableGateway, UnicastInsideTheSubnetOffItsEdges) {
  const Subnet subnet = Subnet::of(*parse_dotted_quad("192.168.1.60"), 24);
  EXPECT_EQ(subnet.text(), "192.168.1.0/24");
  struct Case {
    const char* gateway;
    bool subnet_known;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"192.168.1.1", true, std::nullopt},
      {"192.168.1.254", true, std::nullopt},
      {"10.0.0.1", true, "is outside 192.168.1.0/24"},
      {"192.168.1.0", true, "is the network address of 192.168.1.0/24"},
      {"192.168.1.255", true, "is the broadcast address of 192.168.1.0/24"},
      {"127.0.0.1", true, "is loopback (127.0.0.0/8)"},
      {"224.0.0.1", false, "is multicast (224.0.0.0/4)"},
      {"10.0.0.1", false, std::nullopt},
      {"192.168.1.255", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway);
    EXPECT_EQ(unusable_gateway(*parse_dotted_quad(c.gateway),
                               c.subnet_known ? std::optional(subnet) : std::nullopt),
              c.why);
  }
}

}  // namespace
}  // namespace tavrin
