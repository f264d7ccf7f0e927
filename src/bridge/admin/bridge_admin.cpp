/*
 * Talks to the bridge module's web interface over HTTP/1.0, one TCP connection per request, to
 * read its network settings and to make them static. Every request goes through `do_exchange`,
 * which races first the connect and then the write-and-read-until-close against the admin's
 * timeout; `do_request` keeps only the body. `read_network` logs in and reads the system form.
 * `prepare_static_write` edits that form, `submit_system_form` posts it and reads the settings
 * back, and `write_static` reboots only after that check. `ensure_static_ip` writes only when the
 * current settings differ from the desired ones. The BridgeAdmin members copy themselves into
 * these coroutines, which call one another through those members.
 */
#include "bridge/admin/bridge_admin.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

#include "common/text.hpp"
#include "common/white_space.hpp"
#include "logging/log.hpp"
#include "runtime/tcp_connect.hpp"
#include "runtime/time.hpp"

namespace tavrin::bridge::admin {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Writes the request and reads until the peer closes; the error is the text after the prefix.
Task<Result<std::string>> exchange(tcp::socket& socket, const std::string& request_text) {
  // The write must finish before reading starts. The reply is only read once the whole request is
  // out.
  auto [wec, written] =
      co_await asio::async_write(socket, asio::buffer(request_text), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return unexpected(wec.message());
  // A zero-byte write without an error is still a failure.
  if (written == 0) co_return unexpected(std::string("the connection accepted no bytes"));
  std::string reply;
  std::array<char, 16 * 1024> chunk;
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // The check is written as a subtraction so it cannot overflow. `reply.size()` never exceeds
    // `kMaxReplyBytes`, because every append passes this test first.
    if (n > kMaxReplyBytes - reply.size()) {
      co_return unexpected(fmt::format("reply larger than {} bytes", kMaxReplyBytes));
    }
    reply.append(chunk.data(), n);
    // Bytes that arrive together with end-of-file are appended before the loop ends. That is why
    // the append comes before this check.
    if (ec == asio::error::eof) break;
    if (ec) co_return unexpected(ec.message());
  }
  co_return reply;
}

// Gives the timer's result, so that `||` can race it against an operation. Whichever finishes
// first decides, and the other is cancelled.
Task<std::tuple<error_code>> timer_wait(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_return co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::string request_text(const std::string& method, const std::string& path, const std::string& host,
                         const std::optional<std::string>& body) {
  // `Connection: close` makes the module close the socket after its reply. `exchange` relies on
  // that close to know the reply is complete.
  std::string text = fmt::format("{} {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\n", method, path, host);
  if (body) {
    // Only a request with a body gets the form headers. Content-Length is the body's byte count.
    text += fmt::format("Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n",
                        body->size());
  }
  text += "\r\n";
  if (body) text += *body;
  return text;
}

Task<Result<std::string>> get(const BridgeAdmin& admin, const char* path_text) {
  std::string method = "GET", path = path_text;
  std::optional<std::string> body;
  return admin.request(std::move(method), std::move(path), std::move(body));
}

// Plain substring test; both the login check and the page checks use it.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// One exchange and the whole reply (bytes read as Latin-1). `connected`: the request may have reached
// the module, so a failure from there on may have lost only its reply.
struct Exchanged {
  Result<std::string> reply;
  bool connected = false;
};

// The operations run on copies so that a caller may drop its BridgeAdmin while one is under way.
Task<Exchanged> do_exchange(BridgeAdmin admin, std::string method, std::string path,
                            std::optional<std::string> body) {
  // `connected` stays false on both connect failures. No request can have been sent then.
  Exchanged result;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  auto connected =
      co_await (runtime::tcp_connect(socket, admin.host, admin.web_port) || timer_wait(admin.timeout));
  // Index 1 means the timer finished first. The connect was then cancelled.
  if (connected.index() == 1) {
    result.reply = unexpected(fmt::format("bridge web request timed out connecting: {} {}", method, path));
    co_return result;
  }
  if (const error_code ec = std::get<0>(connected)) {
    result.reply = unexpected(fmt::format("bridge web connect failed: {}", ec.message()));
    co_return result;
  }
  // Set before the request is built and written. From here on, any failure may have come after the
  // module received the request.
  result.connected = true;
  const std::string text = request_text(method, path, admin.host, body);
  auto exchanged = co_await (exchange(socket, text) || timer_wait(admin.timeout));
  if (exchanged.index() == 1) {
    result.reply = unexpected(fmt::format("bridge web request timed out: {} {}", method, path));
    co_return result;
  }
  auto reply = std::move(std::get<0>(exchanged));
  if (!reply) {
    result.reply = unexpected(fmt::format("bridge web request failed: {}", reply.error()));
  } else {
    // The reply, headers included, is converted as a whole. For example, byte 0xE9 becomes the two
    // bytes 0xC3 0xA9.
    result.reply = latin1_to_utf8(*reply);
  }
  co_return result;
}

Task<Result<std::string>> do_request(BridgeAdmin admin, std::string method, std::string path,
                                     std::optional<std::string> body) {
  auto exchanging = do_exchange(std::move(admin), std::move(method), std::move(path), std::move(body));
  auto exchanged = co_await std::move(exchanging);
  // Drops the `connected` flag. Callers of `request` only see success or an error text.
  if (!exchanged.reply) co_return unexpected(exchanged.reply.error());
  co_return response_body(*exchanged.reply);
}

// Only the module's own markup tells: a field may hold any text.
bool is_login_page(std::string_view body) {
  const std::string markup = page_markup(body);
  return contains(markup, "Please input the password") || contains(markup, "LOGIN");
}

// The status code of a reply that has a status line, else 0.
int status_code(std::string_view reply) {
  if (!reply.starts_with("HTTP/")) return 0;
  const std::size_t space = reply.find(' ');
  // Needs three characters after the first space. For example, "HTTP/1.0 404 Not Found" has its
  // space at 8, reads "404" and gives 404; "HTTP/1.0 20" gives 0.
  if (space == std::string_view::npos || reply.size() < space + 4) return 0;
  int code = 0;
  for (const char c : reply.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

Task<Result<void>> do_login(BridgeAdmin admin) {
  // Named locals: g++ 12 may destroy temporaries inside a co_await expression twice.
  std::string method = "POST", path = "/LOGIN";
  // The password is form-encoded, so characters such as '&' or '=' cannot split the body. The
  // DEVSMT field is sent empty.
  std::optional<std::string> body = "DEVPASS=" + form_urlencode(admin.password) + "&DEVSMT=";
  auto reply = co_await admin.request(std::move(method), std::move(path), std::move(body));
  if (!reply) co_return unexpected(reply.error());
  // Checked before the success markers, so a rejection page that also contains one of them still
  // counts as a wrong password.
  if (contains(*reply, "Password Error"))
    co_return unexpected(std::string("bridge web login rejected: wrong password"));
  if (contains(*reply, "iframe") || contains(*reply, "Configuration")) co_return Result<void>();
  co_return unexpected(std::string("bridge web login: unexpected response"));
}

Task<Result<Form>> do_read_system_form(BridgeAdmin admin) {
  auto reply = co_await get(admin, "/system.html");
  if (!reply) co_return unexpected(reply.error());
  // A login page here means the earlier login did not hold for this request.
  if (is_login_page(*reply)) co_return unexpected(std::string("bridge web session not authenticated"));
  Form form = parse_form_fields(*reply);
  // Only `ftip1` is required here. Callers check the full set of fields they need.
  if (!form_field(form, "ftip1"))
    co_return unexpected(std::string("bridge system page did not contain network fields"));
  co_return form;
}

Task<Result<void>> do_reboot(BridgeAdmin admin) {
  auto reply = co_await get(admin, "/reset.html");
  if (!reply) co_return unexpected(reply.error());
  co_return Result<void>();
}

Task<bool> do_wait_until_answering(BridgeAdmin admin) {
  // A `false` from `sleep_for` ends the wait at once with `false`, before any attempt. The window
  // starts only after the first pause.
  if (!co_await runtime::sleep_for(admin.answer_wait.pause)) co_return false;
  const auto deadline = runtime::Clock::now() + admin.answer_wait.window;
  while (true) {
    // Checked only between attempts: an attempt under way at the deadline still completes.
    if (runtime::Clock::now() > deadline) co_return false;
    auto reply = co_await get(admin, "/");
    // Any successful GET of "/" counts as answering, whatever the page says.
    if (reply) co_return true;
    if (!co_await runtime::sleep_for(admin.answer_wait.retry)) co_return false;
  }
}

// The fields that hold the settings: a page without one of them shows blanks, not the settings.
constexpr std::string_view kNetworkFields[] = {
    "ftip1", "ftip2", "ftip3", "ftip4", "ftgw1", "ftgw2",
    "ftgw3", "ftgw4", "ftsm1", "ftsm2", "ftsm3", "ftsm4",
};

bool has_fields(const Form& form, std::span<const std::string_view> names) {
  return std::all_of(names.begin(), names.end(),
                     [&](std::string_view name) { return form_field(form, name).has_value(); });
}

Task<Result<BridgeNetwork>> do_read_network(BridgeAdmin admin) {
  auto logged_in = co_await admin.login();
  if (!logged_in) co_return unexpected(logged_in.error());
  auto form = co_await admin.read_system_form();
  if (!form) co_return unexpected(form.error());
  // All twelve fields must be present. Otherwise the settings would be read from blanks.
  if (!has_fields(*form, kNetworkFields))
    co_return unexpected(std::string("the module's page is incomplete"));
  co_return network_from_form(*form);
}

// The fields the module's form must carry back for the module to keep its settings: a page cut short
// would make the submission erase the ones it lacks.
constexpr std::string_view kCarriedFields[] = {
    "ftdvname", "ftip1", "ftip2", "ftip3", "ftip4", "ftgw1", "ftgw2",
    "ftgw3",    "ftgw4", "ftsm1", "ftsm2", "ftsm3", "ftsm4",
};

Task<Result<StaticWrite>> do_prepare_static_write(BridgeAdmin admin, StaticNetwork desired) {
  // The desired settings are checked on their own before any request. A bad value therefore never
  // causes a login.
  if (auto ok = check_static_network(desired); !ok) co_return unexpected(ok.error());
  auto logged_in = co_await admin.login();
  if (!logged_in) co_return unexpected(logged_in.error());
  auto form = co_await admin.read_system_form();
  if (!form) co_return unexpected(form.error());
  // Only the form tells the netmask and gateway a module keeps, and with them the subnet the address
  // and gateway must fit.
  if (auto ok =
          check_static_network(desired, read_dotted_quad(*form, "ftsm"), read_dotted_quad(*form, "ftgw"));
      !ok)
    co_return unexpected(ok.error());
  // Switches the form's address mode to static. This is done before the carried fields are
  // checked.
  if (auto ok = set_form_field(*form, "fsipmd", "1"); !ok) co_return unexpected(ok.error());
  if (!has_fields(*form, kCarriedFields)) {
    co_return unexpected(std::string("the module's page is incomplete; nothing written"));
  }
  if (auto ok = set_octet_fields(*form, "ftip", desired.ip); !ok) co_return unexpected(ok.error());
  // Without a desired gateway or netmask, the form's current values are carried back unchanged.
  if (desired.gateway) {
    if (auto ok = set_octet_fields(*form, "ftgw", *desired.gateway); !ok) co_return unexpected(ok.error());
  }
  if (desired.netmask) {
    if (auto ok = set_octet_fields(*form, "ftsm", *desired.netmask); !ok) co_return unexpected(ok.error());
  }
  std::vector<std::string> parts = encode_form_pairs(*form);
  // The apply button's pair is added after every form field.
  push_form_part(parts, apply_button_pair());
  StaticWrite write;
  write.body = fmt::format("{}", fmt::join(parts, "&"));
  // Built from the edited form, so the read-back after submitting is compared with exactly what
  // was posted.
  write.expected = network_from_form(*form);
  co_return write;
}

// What the POST's reply was, when it was no ordinary page: a module may store the settings and still
// answer so, or answer so without storing them, so only the read-back decides.
std::optional<std::string> unusual_reply(std::string_view reply) {
  if (const int code = status_code(reply); code >= 400 && code <= 599) {
    return fmt::format("it answered with HTTP status {}", code);
  }
  const std::string body = response_body(reply);
  if (is_login_page(body)) return std::string("it answered with its login page");
  if (trim_white_space(body).empty()) return std::string("it answered with an empty page");
  return std::nullopt;
}

Task<Result<void>> do_submit_system_form(BridgeAdmin admin, StaticWrite write) {
  std::string method = "POST", path = "/system.html";
  std::optional<std::string> body = std::move(write.body);
  // Calls `do_exchange` rather than `request`, because the `connected` flag is needed to tell a
  // request that never arrived from a lost reply.
  auto submitting = do_exchange(admin, std::move(method), std::move(path), std::move(body));
  auto submitted = co_await std::move(submitting);
  // Nothing reached the module.
  if (!submitted.reply && !submitted.connected) co_return unexpected(submitted.reply.error());
  // `reply_was` stays empty only when an ordinary page came back. It then adds nothing to the
  // error text.
  const std::optional<std::string> reply_was =
      submitted.reply ? unusual_reply(*submitted.reply)
                      : fmt::format("its reply was lost: {}", submitted.reply.error());
  // The settings are read back even when the POST failed after connecting, since the module may
  // still have stored them.
  auto reading = admin.read_network();
  auto shown = co_await std::move(reading);
  if (!shown) {
    std::string reply_part;
    if (!submitted.reply) {
      reply_part = fmt::format("its reply was lost ({}) and ", submitted.reply.error());
    } else if (reply_was) {
      reply_part = fmt::format("{} and ", *reply_was);
    }
    // The port appears in the suggested page link only when it is not the standard HTTP port.
    const std::string port = admin.web_port == kHttpPort ? "" : fmt::format(":{}", admin.web_port);
    co_return unexpected(fmt::format(
        "the module may already hold static {}: {}its settings could not be read back ({}); it would take "
        "them at its next restart. Check its page http://{}{}/system.html before trying again",
        write.expected.ip, reply_part, shown.error(), admin.host, port));
  }
  const std::vector<std::string> differences = stored_differences(*shown, write.expected);
  // Success needs the read-back to match `write.expected`. An unusual reply alone does not make
  // this a failure.
  if (differences.empty()) co_return Result<void>();
  const std::string why = reply_was ? fmt::format(" ({})", *reply_was) : std::string();
  co_return unexpected(
      fmt::format("the module did not store the settings{}: it shows {}", why, fmt::join(differences, ", ")));
}

Task<Result<void>> do_write_static(BridgeAdmin admin, StaticNetwork desired) {
  auto preparing = admin.prepare_static_write(std::move(desired));
  auto write = co_await std::move(preparing);
  if (!write) co_return unexpected(write.error());
  auto submitting = admin.submit_system_form(std::move(*write));
  if (auto submitted = co_await std::move(submitting); !submitted) co_return submitted;
  // The reboot comes only after the read-back matched. A write that was not stored is never
  // followed by a restart.
  co_return co_await admin.reboot();
}

Task<Result<StaticIpOutcome>> do_ensure_static_ip(BridgeAdmin admin, StaticNetwork desired) {
  auto current = co_await admin.read_network();
  if (!current) co_return unexpected(current.error());
  const std::vector<std::string> changes = network_changes(*current, desired);
  // Nothing is written or rebooted when the current settings already match.
  if (changes.empty()) {
    StaticIpOutcome verified{StaticIpOutcome::Verified{std::move(*current)}};
    co_return verified;
  }
  logging::info(kTarget, "bridge network needs {}; rewriting and rebooting", fmt::join(changes, ", "));
  StaticNetwork to_write = desired;
  auto written = co_await admin.write_static(std::move(to_write));
  if (!written) co_return unexpected(written.error());
  // A module that stays silent after the reboot is only warned about. The outcome is still
  // Updated.
  if (!co_await admin.wait_until_answering()) {
    logging::warn(kTarget, "bridge did not answer again within the reboot timeout");
  }
  // Holds the settings read before the write together with the desired ones.
  StaticIpOutcome updated{StaticIpOutcome::Updated{std::move(*current), std::move(desired)}};
  co_return updated;
}

}  // namespace

// Each member hands a copy of `*this` to its coroutine. The coroutines call each other back
// through these members, for example read_network → login → request.
Task<Result<std::string>> BridgeAdmin::request(std::string method, std::string path,
                                               std::optional<std::string> body) const {
  return do_request(*this, std::move(method), std::move(path), std::move(body));
}

Task<Result<void>> BridgeAdmin::login() const { return do_login(*this); }

Task<Result<Form>> BridgeAdmin::read_system_form() const { return do_read_system_form(*this); }

Task<Result<void>> BridgeAdmin::reboot() const { return do_reboot(*this); }

Task<bool> BridgeAdmin::wait_until_answering() const { return do_wait_until_answering(*this); }

Task<Result<BridgeNetwork>> BridgeAdmin::read_network() const { return do_read_network(*this); }

Task<Result<StaticWrite>> BridgeAdmin::prepare_static_write(StaticNetwork desired) const {
  return do_prepare_static_write(*this, std::move(desired));
}

Task<Result<void>> BridgeAdmin::submit_system_form(StaticWrite write) const {
  return do_submit_system_form(*this, std::move(write));
}

Task<Result<void>> BridgeAdmin::write_static(StaticNetwork desired) const {
  return do_write_static(*this, std::move(desired));
}

Task<Result<StaticIpOutcome>> BridgeAdmin::ensure_static_ip(StaticNetwork desired) const {
  return do_ensure_static_ip(*this, std::move(desired));
}

std::string response_body(std::string_view reply) {
  // Headers are stripped only from a reply that starts with "HTTP/" and has a blank line.
  // Otherwise the whole text counts as the body.
  if (reply.size() > 4 && reply.substr(0, 5) == "HTTP/") {
    const std::size_t end = reply.find("\r\n\r\n");
    if (end != std::string_view::npos) return std::string(reply.substr(end + 4));
  }
  return std::string(reply);
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    // Bytes below 0x80 pass through unchanged. Each higher byte becomes a two-byte UTF-8 sequence,
    // so the output is at most twice the input size.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace tavrin::bridge::admin
