// The readers of the module's replies: the body taken out of an HTTP reply, the Latin-1 text, the
// system form's network settings, the address checks, and the page signatures of the discovery probe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/admin/bridge_admin.hpp"
#include "bridge/admin/form.hpp"
#include "bridge/admin/network.hpp"
#include "bridge/discovery/probe.hpp"
#include "common/ipv4.hpp"

using namespace tavrin::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const std::string body = admin::latin1_to_utf8(admin::response_body(reply));
  admin::Form form = admin::parse_form_fields(body);
  const admin::BridgeNetwork network = admin::network_from_form(form);
  (void)tavrin::parse_dotted_quad(network.ip, tavrin::LeadingZeros::kAccepted);
  (void)tavrin::parse_dotted_quad(reply);
  admin::StaticNetwork desired;
  desired.ip = "192.168.0.7";
  (void)admin::check_static_network(desired, network.netmask, network.gateway);
  (void)admin::network_changes(network, desired);
  (void)admin::set_octet_fields(form, "ftip", "10.0.0.1");
  (void)admin::set_octet_fields(form, "ftgw", reply.substr(0, 20));
  (void)discovery::match_signature(reply);
  return 0;
}
