/*
 * Tests how discovery turns a range text into hosts to sweep. parse_range reads an address with an
 * optional prefix and clears its host bits. expand_range lists the usable hosts of a range of at
 * most 1024. unsweepable_reason refuses special address blocks. alias_address picks a temporary
 * address from which a module in the range can be reached. Error texts quote the range exactly as
 * given, blanks included.
 */
#include "bridge/discovery/range.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/discovery/temp_alias.hpp"
#include "common/ipv4.hpp"

namespace tavrin::bridge::discovery {
namespace {

// Dereferences the parse result, so it is given only valid dotted quads.
std::uint32_t ip(const char* text) { return *parse_dotted_quad(text); }

TEST(ParseRange, AddressesPrefixesAndTheirErrors) {
  struct Case {
    std::string text;
    std::string network;  // empty: an error is expected
    int prefix;
    std::string error;
  };
  const Case cases[] = {
      {"10.0.0.7", "10.0.0.7", 32, ""},
      {"10.0.0.7/24", "10.0.0.0", 24, ""},
      {"  10.0.0.7/24\t", "10.0.0.0", 24, ""},
      {"\u00a010.1.2.3\u3000", "10.1.2.3", 32, ""},  // Unicode blanks around the text
      {"192.168.213.200/30", "192.168.213.200", 30, ""},
      {"10.255.255.255/8", "10.0.0.0", 8, ""},
      {"10.0.0.0/+24", "10.0.0.0", 24, ""},
      {"10.0.0.0/024", "10.0.0.0", 24, ""},  // a prefix is a plain number; leading zeros count for nothing
      {"0.0.0.0/32", "0.0.0.0", 32, ""},
      {"10.0.0.0/x", "", 0, "invalid prefix in 10.0.0.0/x"},
      {"10.0.0.0/", "", 0, "invalid prefix in 10.0.0.0/"},
      {"10.0.0.0/+", "", 0, "invalid prefix in 10.0.0.0/+"},
      {"10.0.0.0/++24", "", 0, "invalid prefix in 10.0.0.0/++24"},
      {"10.0.0.0/-24", "", 0, "invalid prefix in 10.0.0.0/-24"},
      {"10.0.0.0/300", "", 0, "invalid prefix in 10.0.0.0/300"},
      {"10.0.0.0/24/1", "", 0, "invalid prefix in 10.0.0.0/24/1"},
      {"10.0.0.0/ 24", "", 0, "invalid prefix in 10.0.0.0/ 24"},
      {"10.0.0/x", "", 0, "invalid prefix in 10.0.0/x"},  // the prefix is read first
      {"300.1.1.1/99", "", 0, "invalid IP/CIDR: 300.1.1.1/99"},
      {"10.0.0/24", "", 0, "invalid IP/CIDR: 10.0.0/24"},
      {"10.0.0.0.0", "", 0, "invalid IP/CIDR: 10.0.0.0.0"},
      {"010.0.0.1", "", 0, "invalid IP/CIDR: 010.0.0.1"},
      {"10.0.0.01/24", "", 0, "invalid IP/CIDR: 10.0.0.01/24"},
      {"10.0.0.0001", "", 0, "invalid IP/CIDR: 10.0.0.0001"},
      {"+10.0.0.1", "", 0, "invalid IP/CIDR: +10.0.0.1"},
      {"10.0.0.-1", "", 0, "invalid IP/CIDR: 10.0.0.-1"},
      {"10..0.1", "", 0, "invalid IP/CIDR: 10..0.1"},
      {"10.0.0.1 /24", "", 0, "invalid IP/CIDR: 10.0.0.1 /24"},
      {"bridge.local", "", 0, "invalid IP/CIDR: bridge.local"},
      {"", "", 0, "invalid IP/CIDR: "},
      {"10.0.0.0/7", "", 0, "prefix out of range in 10.0.0.0/7 (use /8../32)"},
      {"10.0.0.0/33", "", 0, "prefix out of range in 10.0.0.0/33 (use /8../32)"},
      {" 10.0.0.0/0", "", 0, "prefix out of range in  10.0.0.0/0 (use /8../32)"},  // the text as given
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_range(c.text);
    if (c.network.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(ipv4_text(r->network), c.network);
      EXPECT_EQ(r->prefix, c.prefix);
    }
  }
}

TEST(ExpandRange, HostsWithoutNetworkAndBroadcast) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string first, last;
  };
  const Case cases[] = {
      {"10.0.0.7", 1, "10.0.0.7", "10.0.0.7"},
      {"10.0.0.7/24", 254, "10.0.0.1", "10.0.0.254"},
      {"10.0.0.0/22", 1022, "10.0.0.1", "10.0.3.254"},
      {"10.0.0.9/30", 2, "10.0.0.9", "10.0.0.10"},
      {"255.255.255.254/30", 2, "255.255.255.253", "255.255.255.254"},  // no wrap at the top
      {"10.0.0.0/31", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto hosts = expand_range(c.text);
    ASSERT_TRUE(hosts) << hosts.error();
    ASSERT_EQ(hosts->size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(ipv4_text(hosts->front()), c.first);
    EXPECT_EQ(ipv4_text(hosts->back()), c.last);
    // Each host is one above the one before, which shows the list ascends with no gaps or repeats.
    for (std::size_t i = 1; i < hosts->size(); ++i) ASSERT_EQ((*hosts)[i], (*hosts)[i - 1] + 1);
  }
}

TEST(ExpandRange, RefusesMoreThan1024HostsAndPassesParseErrorsOn) {
  // The count in the message is the host count without network and broadcast; for /21 that is 2048
  // − 2 = 2046. Errors from parse_range are passed on unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.0/21", "range 10.0.0.0/21 has 2046 hosts; keep it at 1024 or fewer (/22+)"},
      {"10.0.0.0/8", "range 10.0.0.0/8 has 16777214 hosts; keep it at 1024 or fewer (/22+)"},
      {" 10.0.0.0/16", "range  10.0.0.0/16 has 65534 hosts; keep it at 1024 or fewer (/22+)"},
      {"10.0.0.0/7", "prefix out of range in 10.0.0.0/7 (use /8../32)"},
      {"10.0.0.0/x", "invalid prefix in 10.0.0.0/x"},
      {"10.0.0/24", "invalid IP/CIDR: 10.0.0/24"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto hosts = expand_range(text);
    ASSERT_FALSE(hosts);
    EXPECT_EQ(hosts.error(), error);
  }
}

TEST(UnsweepableReason, RangesWhereNoModuleCanBeReached) {
  const std::pair<std::string, std::string> refused[] = {
      {"127.0.0.1", "range 127.0.0.1 is loopback (127.0.0.0/8) and is never swept"},
      {"127.255.255.0/24", "range 127.255.255.0/24 is loopback (127.0.0.0/8) and is never swept"},
      {"127.0.0.0/8", "range 127.0.0.0/8 is loopback (127.0.0.0/8) and is never swept"},
      {"0.0.0.0", "range 0.0.0.0 is \"this network\" (0.0.0.0/8) and is never swept"},
      {"0.255.1.0/24", "range 0.255.1.0/24 is \"this network\" (0.0.0.0/8) and is never swept"},
      {"224.0.0.1", "range 224.0.0.1 is multicast (224.0.0.0/4) and is never swept"},
      {"239.255.255.0/22", "range 239.255.255.0/22 is multicast (224.0.0.0/4) and is never swept"},
      {"240.0.0.1", "range 240.0.0.1 is reserved (240.0.0.0/4) and is never swept"},
      {"255.255.255.0/24", "range 255.255.255.0/24 is reserved (240.0.0.0/4) and is never swept"},
      {"255.255.255.255", "range 255.255.255.255 is the broadcast address and is never swept"},
      {" 255.255.255.255/32", "range  255.255.255.255/32 is the broadcast address and is never swept"},
  };
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(unsweepable_reason(*parse_range(text), text), error);
  }
  // Their neighbours are ordinary networks.
  for (const char* text : {"126.255.255.254", "128.0.0.1", "1.0.0.0/24", "223.255.255.0/24"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(unsweepable_reason(*parse_range(text), text), std::nullopt);
  }
}

TEST(AliasAddress, StaysInsideTheRangeOrTheTargets24AndOffItsEdgesAndTheTarget) {
  struct Case {
    std::string text;
    std::optional<std::string> avoid;  // the module the alias must not take the address of
    Result<std::string> alias;
  };
  // These build the two refusal texts, so a case can spell its expected error from its range text.
  const auto none = [](const std::string& text) -> Result<std::string> {
    return unexpected("range " + text + " leaves no address for a temporary alias");
  };
  const auto edge = [](const std::string& text) -> Result<std::string> {
    return unexpected("range " + text +
                      " is the network or broadcast address of its /24; no temporary alias can reach it");
  };
  // For a range, the alias takes the highest usable address, one lower when that is the module to
  // avoid. A single address gets a /24 and takes the next address up, or the one below when the
  // next is the /24's broadcast. An address that is itself the network or broadcast of its /24
  // gets no alias, and a /31 has no usable address at all.
  const Case cases[] = {
      {"192.168.1.0/24", std::nullopt, "192.168.1.254/24"},
      {"192.168.1.77/24", std::nullopt, "192.168.1.254/24"},
      {"192.168.1.0/24", "192.168.1.254", "192.168.1.253/24"},
      {"192.168.1.0/24", "192.168.1.9", "192.168.1.254/24"},
      {"10.1.2.3", std::nullopt, "10.1.2.4/24"},
      {"10.0.0.8/30", std::nullopt, "10.0.0.10/30"},
      {"10.0.0.8/30", "10.0.0.10", "10.0.0.9/30"},
      {"10.0.0.0/22", std::nullopt, "10.0.3.254/22"},
      {"10.0.0.0/8", std::nullopt, "10.255.255.254/8"},
      // Never into the next /24, loopback, multicast or onto a broadcast address.
      {"192.168.1.254", std::nullopt, "192.168.1.253/24"},
      {"126.255.255.254", std::nullopt, "126.255.255.253/24"},
      {"192.168.1.255", std::nullopt, edge("192.168.1.255")},
      {"126.255.255.255", std::nullopt, edge("126.255.255.255")},
      {"223.255.255.255", std::nullopt, edge("223.255.255.255")},
      {"10.1.2.0", std::nullopt, edge("10.1.2.0")},
      {"10.0.0.0/31", std::nullopt, none("10.0.0.0/31")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.avoid ? " avoiding " + *c.avoid : ""));
    const auto range = parse_range(c.text);
    ASSERT_TRUE(range);
    // The module to avoid is passed as a parsed address, or left out.
    const auto avoid = c.avoid ? std::optional<std::uint32_t>(ip(c.avoid->c_str())) : std::nullopt;
    EXPECT_EQ(alias_address(*range, c.text, avoid), c.alias);
  }
}

TEST(DottedDecimal, RoundTrip) {
  // Parsing and printing undo each other for both extremes and two ordinary addresses.
  for (const char* text : {"0.0.0.0", "255.255.255.255", "10.213.7.1", "192.168.0.178"}) {
    EXPECT_EQ(ipv4_text(ip(text)), text);
  }
}

}  // namespace
}  // namespace tavrin::bridge::discovery
