// The web form parser on any page, with the rewrite and the encoding of the request body that follow
// it when the network settings are written: the encoded body never holds a raw separator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/admin/form.hpp"

using namespace tavrin::bridge::admin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  Form form = parse_form_fields(page);
  (void)form_field(form, "ftip1");
  (void)set_form_field(form, "ftip1", "10");
  const std::string value(page.substr(0, 64));
  if (!form.empty()) (void)set_form_field(form, form.front().name, value);
  for (const std::string& pair : encode_form_pairs(form)) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos || pair.find('=', eq + 1) != std::string::npos ||
        pair.find('&') != std::string::npos) {
      std::abort();
    }
  }
  const std::string encoded = form_urlencode(page);
  for (const char c : encoded) {
    if (c == '&' || c == '=' || c == ' ' || static_cast<unsigned char>(c) >= 0x80) std::abort();
  }
  return 0;
}
