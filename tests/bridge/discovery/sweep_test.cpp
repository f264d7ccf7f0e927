#include "bridge/discovery/sweep.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bridge/discovery/command.hpp"
#include "bridge/discovery/range.hpp"
#include "bridge/discovery/temp_alias.hpp"
#include "common/ipv4.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::bridge::discovery {
namespace {

namespace fs = std::filesystem;

std::uint32_t ip(const char* text) { return *parse_dotted_quad(text); }

TEST(SweepRanges, GivenRangesAsTheyAreElseLocalNetworksAtMostA24ThenTheFactoryDefaults) {
  EXPECT_EQ(sweep_ranges({"10.0.0.1", "bogus", "10.0.0.1"}, {{"eth0", ip("192.168.1.10"), 24}}),
            (std::vector<std::string>{"10.0.0.1", "bogus", "10.0.0.1"}));
  EXPECT_EQ(sweep_ranges({}, {{"eth0", ip("192.168.1.10"), 24}}),
            (std::vector<std::string>{"192.168.1.0/24", "192.168.0.0/24", "192.168.1.0/24"}));
  EXPECT_EQ(sweep_ranges({}, {{"eth0", ip("10.20.30.40"), 16}, {"wlan0", ip("172.16.5.9"), 28}}),
            (std::vector<std::string>{"10.20.30.0/24", "172.16.5.0/28", "192.168.0.0/24", "192.168.1.0/24"}));
  EXPECT_EQ(sweep_ranges({}, {}), (std::vector<std::string>{"192.168.0.0/24", "192.168.1.0/24"}));
}

TEST(NetworkContaining, FirstNetworkWhosePrefixMatches) {
  const std::vector<LocalNetwork> networks{
      {"eth0", ip("10.213.1.5"), 24}, {"eth1", ip("10.213.0.1"), 16}, {"any", ip("1.2.3.4"), 0}};
  EXPECT_EQ(network_containing(ip("10.213.1.200"), networks)->name, "eth0");
  EXPECT_EQ(network_containing(ip("10.213.9.9"), networks)->name, "eth1");
  EXPECT_EQ(network_containing(ip("8.8.8.8"), networks)->name, "any");
  EXPECT_FALSE(network_containing(ip("8.8.8.8"), {{"eth0", ip("10.213.1.5"), 24}}));
}

TEST(AliasInterfaces, UpInterfacesOtherThanVirtualOnesInByteOrder) {
  const testing::TempDir dir("tavrin-sysnet");
  const std::pair<std::string, std::string> interfaces[] = {
      {"wlan0", "up\n"},   {"eth1", "up"},      {"eth0", "  up \n"}, {"enp3s0", "down\n"},
      {"lo", "unknown\n"}, {"docker0", "up\n"}, {"veth12", "up\n"},  {"br-1a", "up\n"},
      {"virbr0", "up\n"},  {"tap0", "up\n"},    {"tun0", "up\n"},    {"Eth2", "UP\n"},
  };
  for (const auto& [name, state] : interfaces) {
    fs::create_directories(dir / name);
    std::ofstream(dir / name / "operstate") << state;
  }
  fs::create_directories(dir / "noState");
  EXPECT_EQ(alias_interfaces(dir.path()), (std::vector<std::string>{"eth0", "eth1", "wlan0"}));
  EXPECT_FALSE(interface_is_candidate("lo", dir.path()));
  EXPECT_FALSE(interface_is_candidate("missing", dir.path()));
  EXPECT_FALSE(interface_is_candidate("../eth0", dir / "x"));

  EXPECT_EQ(up_interfaces(std::string("veth-down")), (std::vector<std::string>{"veth-down"}));
  EXPECT_EQ(pick_alias_interface(std::nullopt).error(), "no up network interface to alias onto");
  EXPECT_EQ(*pick_alias_interface(std::string("eth0")), "eth0");
}

TEST(ArpLookup, FourthFieldOfTheAddressesLineSkippingAllZeroEntries) {
  const std::string table =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "10.213.1.20      0x1         0x0         00:00:00:00:00:00     *        vh1\n"
      "10.213.1.2       0x1         0x2         02:13:00:00:00:02     *        vh1\n"
      "10.213.1.20      0x1         0x2         02:13:00:00:00:20     *        vh2\n"
      "10.213.1.30      0x1         0x0         00:00:00:00:00:00     *        vh1\n"
      "10.213.1.4\t0x1\n";
  EXPECT_EQ(arp_lookup(table, "10.213.1.2"), "02:13:00:00:00:02");
  EXPECT_EQ(arp_lookup(table, "10.213.1.20"), "02:13:00:00:00:20");
  EXPECT_EQ(arp_lookup(table, "10.213.1.30"), std::nullopt);
  EXPECT_EQ(arp_lookup(table, "10.213.1.4"), std::nullopt);  // too few fields
  EXPECT_EQ(arp_lookup(table, "10.213.1.200"), std::nullopt);
  EXPECT_EQ(arp_lookup(table, "10.213.1"), std::nullopt);
}

TEST(MatchSignature, FirstSignatureOfTheTableWithoutCaseOfAsciiLetters) {
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"<p>Copyright ZLGMCU CORPORATION</p>", "Zlgmcu Corporation"},
      {"HTTP/1.0 200 OK\r\nServer: zlgmcu corporation\r\n\r\n", "Zlgmcu Corporation"},
      {"Export Configuration ... micro-OS II", "micro-OS II"},
      {"MICRO-os ii", "micro-OS II"},
      {"export1 configuration", "Export1 Configuration"},
      {"Export Configuration", "Export Configuration"},
      {"Zlgmcu\xA0"
       "Corporation",
       std::nullopt},
      {std::string("\0\xff Zlgmcu Corporation\0", 22), "Zlgmcu Corporation"},
      {"Zlgmcu Corp", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [reply, signature] : cases) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(match_signature(reply), signature);
  }
}

TEST(RunCommand, ArgumentsReachTheProgramUntouchedByAnyShell) {
  const auto r = run_command({"printf", "%s|%s", "$(echo x); echo y", "a b"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->out, "$(echo x); echo y|a b");
}

TEST(RunCommand, StatusStandardErrorAndAProgramThatCannotStart) {
  auto r = run_command({"sh", "-c", "echo oops >&2; exit 3"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->err, "oops\n");

  // More output than the bound is read to the end and dropped.
  r = run_command({"sh", "-c", "head -c 1000000 /dev/zero >&2"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->err.size(), kMaxCommandOutputBytes);

  r = run_command({"tavrin-no-such-program"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
  r = run_command({"/dev/null"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Permission denied");
}

TEST(AddTempAlias, RangeErrorsComeBeforeAnyCommandAndIpRefusalsCarryItsOwnText) {
  auto r = testing::run_task(add_temp_alias("10.213.0.0/7", "tvnone"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "prefix out of range in 10.213.0.0/7 (use /8../32)");

  // No such device: ip refuses before anything changes on the host.
  const std::string device = "tvno" + std::to_string(::getpid());
  const auto own = run_command({"ip", "addr", "add", "10.213.77.6/29", "dev", device});
  if (!own) GTEST_SKIP() << "the ip command is not available: " << own.error();
  ASSERT_FALSE(own->success);
  r = testing::run_task(add_temp_alias("10.213.77.0/29", device));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot add temporary alias 10.213.77.6/29 on " + device + " (" +
                           std::string(own->err.substr(0, own->err.find_last_not_of(" \n") + 1)) +
                           "); foreign-subnet discovery needs root — rerun with sudo");
  EXPECT_NE(r.error().find("Cannot find device"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace tavrin::bridge::discovery
