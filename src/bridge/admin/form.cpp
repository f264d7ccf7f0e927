#include "bridge/admin/form.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <set>

#include "common/text.hpp"

namespace tavrin::bridge::admin {

namespace {

// RE2 objects are immutable and thread-safe once built, so one set serves every call.
// A quoted attribute value may hold ">", so an element ends at the first ">" outside quotes.
struct Patterns {
  RE2 element{R"re((?i)<(input|select)\s+((?:[^>"]|"[^"]*")*)>)re"};
  RE2 selected{R"re((?i)<option\s+value="([^"]*)"(?:[^>"]|"[^"]*")*\sselected)re"};
  RE2 values{R"re((?i)\svalue="[^"]*")re"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The double-quoted value of the first attribute named exactly `name` in an element's attribute
// text. The attributes are walked one by one, so a value is read whole and text inside another
// attribute's value is never taken for an attribute. Single-quoted and unquoted values are stepped
// over but not read.
std::optional<std::string> attribute(std::string_view text, std::string_view name) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (is_space(text[i]) || text[i] == '/')) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i]) && text[i] != '=' && text[i] != '"' && text[i] != '\'') ++i;
    const std::string_view key = text.substr(start, i - start);
    std::size_t j = i;
    while (j < text.size() && is_space(text[j])) ++j;
    if (j < text.size() && text[j] == '=') {
      ++j;
      while (j < text.size() && is_space(text[j])) ++j;
      if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
        const char quote = text[j];
        const std::size_t close = text.find(quote, j + 1);
        const std::size_t end = close == std::string_view::npos ? text.size() : close;
        if (quote == '"' && close != std::string_view::npos && key == name)
          return std::string(text.substr(j + 1, end - j - 1));
        i = close == std::string_view::npos ? text.size() : close + 1;
      } else {
        while (j < text.size() && !is_space(text[j])) ++j;
        i = j;
      }
    } else if (i == start) {
      ++i;  // a stray quote or "="
    }
  }
  return std::nullopt;
}

// Finds the selected option of each select. Selects that lack their closing tag all reach to the
// end of the page, so both the closing tag and the last option match are remembered: a hostile page
// with thousands of unclosed selects costs one pass, not one pass per select.
class SelectedOptions {
 public:
  explicit SelectedOptions(std::string_view page) : page_(page) {}

  std::string value_at(std::size_t start) {
    // No closing tag after an earlier start means none after a later one either.
    if (!close_known_ || (close_ != std::string_view::npos && close_ < start)) {
      close_ = page_.find("</select>", start);
      close_known_ = true;
    }
    const std::size_t end = close_ == std::string_view::npos ? page_.size() : close_;
    // The leftmost match found from an earlier start is still the leftmost from any later start
    // that does not pass it, within the same end.
    const bool reusable =
        searched_ && end == searched_end_ && searched_from_ <= start && (!match_ || start <= match_start_);
    if (!reusable) search(start, end);
    return match_.value_or(std::string());
  }

 private:
  void search(std::size_t start, std::size_t end) {
    searched_ = true;
    searched_from_ = start;
    searched_end_ = end;
    match_.reset();
    re2::StringPiece groups[2];
    if (start < end && patterns().selected.Match(page_, start, end, RE2::UNANCHORED, groups, 2)) {
      match_start_ = static_cast<std::size_t>(groups[0].data() - page_.data());
      match_ = std::string(groups[1]);
    }
  }

  std::string_view page_;
  bool close_known_ = false;
  std::size_t close_ = std::string_view::npos;
  bool searched_ = false;
  std::size_t searched_from_ = 0;
  std::size_t searched_end_ = 0;
  std::size_t match_start_ = 0;
  std::optional<std::string> match_;
};

}  // namespace

Form parse_form_fields(std::string_view page) {
  const Patterns& p = patterns();
  Form form;
  SelectedOptions selects(page);
  std::size_t pos = 0;
  re2::StringPiece groups[3];
  while (pos < page.size() && p.element.Match(page, pos, page.size(), RE2::UNANCHORED, groups, 3)) {
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - page.data());
    pos = start + groups[0].size();
    const std::string_view element(groups[1].data(), groups[1].size());
    const std::string_view attributes(groups[2].data(), groups[2].size());
    auto name = attribute(attributes, "name");
    if (!name || name->empty()) continue;
    if (ascii_lower(element) == "select") {
      form.push_back({std::move(*name), selects.value_at(start)});
      continue;
    }
    if (auto type = attribute(attributes, "type")) {
      const std::string t = ascii_lower(*type);
      if (t == "submit" || t == "button" || t == "reset") continue;
    }
    form.push_back({std::move(*name), attribute(attributes, "value").value_or("")});
  }
  return form;
}

std::string page_markup(std::string_view page) {
  std::string markup(page);
  RE2::GlobalReplace(&markup, patterns().values, " value=\"\"");
  return markup;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> form_field(const Form& form, std::string_view name) {
  for (const auto& f : form) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

Result<void> set_form_field(Form& form, std::string_view name, std::string value) {
  for (auto& f : form) {
    if (f.name == name) {
      f.value = std::move(value);
      return {};
    }
  }
  return unexpected(fmt::format("bridge form missing field {}", name));
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // U+0080 to U+00FF are exactly the two-byte sequences led by 0xC2 and 0xC3.
    if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if ((next & 0xC0) == 0x80) {
        out += static_cast<char>(((lead & 0x03) << 6) | (next & 0x3F));
        ++i;
        continue;
      }
    }
    out += static_cast<char>(lead);
  }
  return out;
}

std::vector<std::string> encode_form_pairs(const Form& form) {
  std::vector<std::string> parts;
  parts.reserve(form.size());
  std::set<std::string_view> sent;
  for (const auto& f : form) {
    // The module would take a repeated name's later value, not the one every lookup here reads.
    if (!sent.insert(f.name).second) continue;
    parts.push_back(form_urlencode(utf8_to_latin1(f.name)) + "=" + form_urlencode(utf8_to_latin1(f.value)));
  }
  return parts;
}

std::string apply_button_pair() { return "formbutton1=Apply"; }

void push_form_part(std::vector<std::string>& parts, std::string part) { parts.push_back(std::move(part)); }

}  // namespace tavrin::bridge::admin
