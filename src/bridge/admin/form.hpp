#pragma once
// The bridge module's HTML system form as name/value pairs, and the functions that rewrite it and
// encode it as a request body. Pure functions; safe on any page a peer sends (linear-time regular
// expressions, no recursion).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tavrin::bridge::admin {

// One control of the form as read. Names compare exactly; the first field with a name wins.
struct FormField {
  std::string name;
  std::string value;

  bool operator==(const FormField&) const = default;
};

using Form = std::vector<FormField>;

// The form's controls in page order: inputs (without submit, button and reset ones) with their value
// attribute, selects with the value of their selected option (empty when none is selected).
// Attributes are matched by their exact name and read only when double-quoted; a quoted value is read
// whole, whatever it holds (">" included).
Form parse_form_fields(std::string_view page);

// application/x-www-form-urlencoded over the text's bytes: letters, digits and "-._~" stay, every
// other byte becomes %XX (upper-case hex); a space is %20, never "+".
std::string form_urlencode(std::string_view text);

// The value of the first field named `name`.
std::optional<std::string> form_field(const Form& form, std::string_view name);

// Replaces the value of the first field named `name`; error "bridge form missing field {name}".
Result<void> set_form_field(Form& form, std::string_view name, std::string value);

// The characters U+0000 to U+00FF of the text as one byte each: the Latin-1 bytes the module's pages
// hold, so that a value read from a page goes back as the module sent it. Anything else (a character
// above U+00FF, bytes that are not UTF-8) is kept as it is.
std::string utf8_to_latin1(std::string_view text);

// The page with the value of every value attribute emptied: what is left is the module's own markup
// and text, free of anything a field holds (a device name "LOGIN" does not make it a login page).
std::string page_markup(std::string_view page);

// "{name}={value}" per field in form order, a repeated name only the first time, both sides turned back into
// the page's Latin-1 bytes and passed through form_urlencode: a field that was not changed goes back byte for
// byte.
std::vector<std::string> encode_form_pairs(const Form& form);

// The form's submit button as a body part: "formbutton1=Apply".
std::string apply_button_pair();

// Appends one part to the body parts; the body is the parts joined with "&".
void push_form_part(std::vector<std::string>& parts, std::string part);

}  // namespace tavrin::bridge::admin
