/*
 * Tests how the bridge admin code reads and writes a module's network settings through its form.
 * Octet fields named by a prefix plus 1 to 4 are joined into dotted quads and written back.
 * network_from_form builds a BridgeNetwork from the form. network_changes lists what a desired
 * static setting would change, and stored_differences lists what the module shows differently from
 * what was sent. check_static_network decides whether a desired address, gateway and netmask may
 * be written at all, given the netmask and gateway the module already keeps.
 */
#include "bridge/admin/network.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::bridge::admin {
namespace {

// Missing octet fields read as empty, so a form with only ftgw2 gives .7.. and one with no ftsm
// fields gives "...". The duplicate ftip1 changes nothing because the first pair wins.
// push_octet_field with index 5 looks up ftip5, finds nothing and appends an empty part.
TEST(DottedQuad, JoinsOctetFieldsAndReadsMissingOnesAsEmpty) {
  Form form{{"ftip1", "10"}, {"ftip2", "0"}, {"ftip3", "0"}, {"ftip4", ""}, {"ftip1", "99"}, {"ftgw2", "7"}};
  EXPECT_EQ(read_dotted_quad(form, "ftip"), "10.0.0.");
  EXPECT_EQ(read_dotted_quad(form, "ftgw"), ".7..");
  EXPECT_EQ(read_dotted_quad(form, "ftsm"), "...");
  std::vector<std::string> parts{"x"};
  push_octet_field(form, "ftip", 1, parts);
  push_octet_field(form, "ftip", 5, parts);
  EXPECT_EQ(parts, (std::vector<std::string>{"x", "10", ""}));
}

TEST(SetOctetFields, WritesPartsAsGivenAndStopsAtAMissingField) {
  Form form{{"ftip1", "1"}, {"ftip2", "2"}, {"ftip3", "3"}, {"ftip4", "4"}};
  // Octets are copied as text, so 010 keeps its leading zero.
  ASSERT_TRUE(set_octet_fields(form, "ftip", "010.0.0.7"));
  EXPECT_EQ(read_dotted_quad(form, "ftip"), "010.0.0.7");
  Form partial{{"ftgw1", "1"}, {"ftgw2", "2"}};
  // Writing stops at the first missing field. ftgw1 and ftgw2 are already rewritten to 10 and 0
  // when ftgw3 is found missing, so a failure can leave the form partly changed.
  auto r = set_octet_fields(partial, "ftgw", "10.0.0.1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bridge form missing field ftgw3");
  EXPECT_EQ(read_dotted_quad(partial, "ftgw"), "10.0..");
}

// Only an fsipmd of exactly 0 means DHCP; an empty, padded or absent mode reads as static. The ip
// 1... shows the three absent octets read as empty.
TEST(NetworkFromForm, DhcpOnlyForModeExactlyZero) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"0", true}, {"1", false}, {"", false}, {" 0", false}, {std::nullopt, false}};
  for (const auto& [mode, dhcp] : cases) {
    Form form{{"ftdvname", "dev"}, {"ftip1", "1"}};
    if (mode) form.push_back({"fsipmd", *mode});
    const BridgeNetwork net = network_from_form(form);
    EXPECT_EQ(net.dhcp, dhcp) << mode.value_or("<missing>");
    EXPECT_EQ(net.device_name, "dev");
    EXPECT_EQ(net.ip, "1...");
  }
  // An empty form still yields a BridgeNetwork, here with an empty device name.
  EXPECT_EQ(network_from_form(Form{}).device_name, "");
}

TEST(NetworkChanges, ListsModeAddressGatewayNetmaskInOrder) {
  // A BridgeNetwork is given as device name, ip, gateway, netmask and the DHCP flag. A
  // StaticNetwork is given as ip plus an optional gateway and netmask.
  const BridgeNetwork dhcp{"dev", "192.168.0.178", "192.168.0.1", "255.255.255.0", true};
  const BridgeNetwork fixed{"dev", "10.0.0.5", "10.0.0.1", "255.255.255.0", false};
  struct Case {
    const char* what;
    BridgeNetwork current;
    StaticNetwork desired;
    std::vector<std::string> changes;
  };
  const Case cases[] = {
      {"same address, dhcp", {"d", "10.0.0.5", "", "", true}, {"10.0.0.5", {}, {}}, {"mode dhcp -> static"}},
      {"dhcp at another address",
       dhcp,
       {"10.0.0.5", {}, {}},
       {"mode dhcp -> static", "ip 192.168.0.178 -> 10.0.0.5"}},
      {"nothing differs", fixed, {"10.0.0.5", "10.0.0.1", "255.255.255.0"}, {}},
      {"gateway and netmask not configured are not compared", fixed, {"10.0.0.5", {}, {}}, {}},
      {"addresses compare as texts", fixed, {"10.0.0.05", {}, {}}, {"ip 10.0.0.5 -> 10.0.0.05"}},
      {"all four",
       dhcp,
       {"10.0.0.5", "10.0.0.1", "255.0.0.0"},
       {"mode dhcp -> static", "ip 192.168.0.178 -> 10.0.0.5", "gateway 192.168.0.1 -> 10.0.0.1",
        "netmask 255.255.255.0 -> 255.0.0.0"}},
      {"empty octet counts as a change",
       {"d", "10.0.0.", "", "", false},
       {"10.0.0.5", {}, {}},
       {"ip 10.0.0. -> 10.0.0.5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(network_changes(c.current, c.desired), c.changes) << c.what;
}

TEST(StoredDifferences, ComparesWhatWasSentWithWhatTheModuleShows) {
  const BridgeNetwork sent{"dev", "10.0.0.5", "192.168.000.001", "255.255.255.0", false};
  struct Case {
    const char* what;
    BridgeNetwork shown;
    std::vector<std::string> differences;
  };
  // The device name is not compared, and a blank octet never equals a number. Each difference
  // quotes the shown value first and the sent value second.
  const Case cases[] = {
      {"stored", sent, {}},
      {"another device name", {"other", "10.0.0.5", "192.168.000.001", "255.255.255.0", false}, {}},
      {"the same octets spelt otherwise", {"dev", "010.0.0.005", "192.168.0.1", "255.255.255.0", false}, {}},
      {"nothing stored",
       {"dev", "192.168.0.178", "192.168.0.1", "255.255.255.0", true},
       {"mode dhcp instead of static", "ip \"192.168.0.178\" instead of \"10.0.0.5\""}},
      {"a blank octet",
       {"dev", "10.0.0.", "192.168.0.1", "255.255.255.0", false},
       {"ip \"10.0.0.\" instead of \"10.0.0.5\""}},
      {"a netmask the module would not take",
       {"dev", "10.0.0.5", "192.168.0.1", "255.255.0.0", false},
       {"netmask \"255.255.0.0\" instead of \"255.255.255.0\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_differences(c.shown, sent), c.differences) << c.what;
}

// Only settings the module can still be reached at are written; every refusal names the value and
// the rule it breaks.
TEST(CheckStaticNetwork, RefusesAddressesAModuleCannotUse) {
  // These suffixes are shared by many expected messages. unicast follows a refused module address,
  // mask_rule a refused netmask, gateway_rule a gateway of the wrong kind, and inside a gateway
  // outside the subnet or on its edges.
  const std::string unicast = "; a module needs a unicast host address";
  const std::string mask_rule = " is not 8 to 30 contiguous one bits (255.0.0.0 to 255.255.255.252)";
  const std::string gateway_rule = "; give 0.0.0.0 for none or a unicast address";
  const std::string inside = "; give 0.0.0.0 for none or an address inside the module's subnet";
  struct Case {
    StaticNetwork desired;
    std::optional<std::string> module_netmask;
    std::string error;  // empty: accepted
    std::optional<std::string> module_gateway = std::nullopt;
  };
  const Case cases[] = {
      {{"10.0.0.5", {}, {}}, {}, ""},
      {{"0.0.0.0", {}, {}}, {}, "ip 0.0.0.0 is \"this network\" (0.0.0.0/8)" + unicast},
      {{"0.1.2.3", {}, {}}, {}, "ip 0.1.2.3 is \"this network\" (0.0.0.0/8)" + unicast},
      {{"127.0.0.1", {}, {}}, {}, "ip 127.0.0.1 is loopback (127.0.0.0/8)" + unicast},
      {{"224.0.0.1", {}, {}}, {}, "ip 224.0.0.1 is multicast (224.0.0.0/4)" + unicast},
      {{"239.1.1.1", {}, {}}, {}, "ip 239.1.1.1 is multicast (224.0.0.0/4)" + unicast},
      {{"240.0.0.1", {}, {}}, {}, "ip 240.0.0.1 is reserved (240.0.0.0/4)" + unicast},
      {{"255.255.255.255", {}, {}}, {}, "ip 255.255.255.255 is the broadcast address" + unicast},
      {{"223.255.255.254", {}, {}}, {}, ""},
      // The subnet is the one under the netmask the module keeps, or the one it is given.
      {{"192.168.1.0", {}, {}},
       "255.255.255.0",
       "ip 192.168.1.0 is the network address of 192.168.1.0/24" + unicast},
      {{"192.168.1.255", {}, {}},
       "255.255.255.0",
       "ip 192.168.1.255 is the broadcast address of 192.168.1.0/24" + unicast},
      {{"192.168.1.255", {}, {}}, "255.255.0.0", ""},
      {{"192.168.1.0", {}, {}}, {}, ""},
      {{"192.168.1.0", {}, {}}, "255.0.255.0", ""},
      {{"192.168.1.0", {}, {}}, "...", ""},
      {{"192.168.1.0", {}, "255.255.0.0"}, "255.255.255.0", ""},
      {{"192.168.0.0", {}, "255.255.0.0"},
       "255.255.255.0",
       "ip 192.168.0.0 is the network address of 192.168.0.0/16" + unicast},
      {{"10.0.0.4", {}, "255.255.255.252"},
       {},
       "ip 10.0.0.4 is the network address of 10.0.0.4/30" + unicast},
      {{"10.0.0.5", {}, "255.255.255.252"}, {}, ""},
      {{"10.0.0.5", {}, "255.0.0.0"}, {}, ""},
      {{"10.0.0.5", {}, "0.0.0.0"}, {}, "netmask 0.0.0.0" + mask_rule},
      {{"10.0.0.5", {}, "255.0.255.0"}, {}, "netmask 255.0.255.0" + mask_rule},
      {{"10.0.0.5", {}, "254.0.0.0"}, {}, "netmask 254.0.0.0" + mask_rule},
      {{"10.0.0.5", {}, "255.255.255.254"}, {}, "netmask 255.255.255.254" + mask_rule},
      {{"10.0.0.5", {}, "255.255.255.255"}, {}, "netmask 255.255.255.255" + mask_rule},
      {{"10.0.0.5", "0.0.0.0", {}}, {}, ""},
      {{"10.0.0.5", "10.0.0.1", {}}, {}, ""},
      {{"10.0.0.5", "10.0.0.5", {}},
       {},
       "gateway 10.0.0.5 is the module's own address; give 0.0.0.0 for none or another address"},
      {{"10.0.0.5", "127.0.0.1", {}}, {}, "gateway 127.0.0.1 is loopback (127.0.0.0/8)" + gateway_rule},
      {{"10.0.0.5", "224.0.0.1", {}}, {}, "gateway 224.0.0.1 is multicast (224.0.0.0/4)" + gateway_rule},
      {{"10.0.0.5", "255.255.255.255", {}},
       {},
       "gateway 255.255.255.255 is the broadcast address" + gateway_rule},
      // A module's own values may be zero-padded, and still give the subnet.
      {{"192.168.1.255", {}, {}},
       "255.255.255.000",
       "ip 192.168.1.255 is the broadcast address of 192.168.1.0/24" + unicast},
      {{"192.168.1.0", {}, {}},
       "255.255.255.000",
       "ip 192.168.1.0 is the network address of 192.168.1.0/24" + unicast},
      // A gateway lies inside the subnet the module will be in, off its edges.
      {{"192.168.1.60", "10.0.0.1", "255.255.255.0"},
       {},
       "gateway 10.0.0.1 is outside 192.168.1.0/24" + inside},
      {{"192.168.1.60", "10.0.0.1", {}},
       "255.255.255.0",
       "gateway 10.0.0.1 is outside 192.168.1.0/24" + inside},
      {{"192.168.1.60", "10.0.0.1", {}},
       "255.255.255.000",
       "gateway 10.0.0.1 is outside 192.168.1.0/24" + inside},
      {{"192.168.1.60", "192.168.1.255", "255.255.255.0"},
       {},
       "gateway 192.168.1.255 is the broadcast address of 192.168.1.0/24" + inside},
      {{"192.168.1.60", "192.168.1.0", "255.255.255.0"},
       {},
       "gateway 192.168.1.0 is the network address of 192.168.1.0/24" + inside},
      {{"192.168.1.60", "192.168.1.254", "255.255.255.0"}, {}, ""},
      {{"192.168.1.60", "192.168.2.1", "255.255.0.0"}, "255.255.255.0", ""},
      {{"192.168.1.60", "0.0.0.0", "255.255.255.0"}, {}, ""},
      // The gateway the module keeps must not become its own address; elsewhere it is the operator's.
      {{"192.168.1.254", {}, {}},
       "255.255.255.0",
       "ip 192.168.1.254 is the gateway the module keeps; a module needs an address of its own",
       "192.168.1.254"},
      {{"192.168.1.254", {}, {}},
       "255.255.255.000",
       "ip 192.168.1.254 is the gateway the module keeps; a module needs an address of its own",
       "192.168.001.254"},
      {{"192.168.1.254", "192.168.1.1", {}}, "255.255.255.0", "", "192.168.1.254"},
      {{"10.0.0.7", {}, {}}, "255.255.255.0", "", "192.168.1.254"},
      {{"10.0.0.7", {}, {}}, "255.255.255.0", "", "0.0.0.0"},
      // Texts that are no address at all, in the order ip, gateway, netmask.
      {{"10.0.0.256", "x", "y"}, {}, "invalid ip: \"10.0.0.256\""},
      {{"10.0.0.5", "10.0.0", "y"}, {}, "invalid gateway: \"10.0.0\""},
      {{"0.0.0.0", "10.0.0.1", "255.255.255.0x"}, {}, "invalid netmask: \"255.255.255.0x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desired.ip + " gw " + c.desired.gateway.value_or("-") + " mask " +
                 c.desired.netmask.value_or("-") + " module mask " + c.module_netmask.value_or("-"));
    // The cases own their strings, while check_static_network takes optional string_views, so each
    // view is made here while the case is still alive.
    std::optional<std::string_view> module_netmask;
    if (c.module_netmask) module_netmask = *c.module_netmask;
    std::optional<std::string_view> module_gateway;
    if (c.module_gateway) module_gateway = *c.module_gateway;
    const auto r = check_static_network(c.desired, module_netmask, module_gateway);
    // An accepted setting is compared as an empty error text.
    EXPECT_EQ(r ? "" : r.error(), c.error);
  }
}

}  // namespace
}  // namespace tavrin::bridge::admin
