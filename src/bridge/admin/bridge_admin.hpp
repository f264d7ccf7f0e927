#pragma once
// The client of one bridge module's web administration pages: one HTTP/1.0 exchange per request over
// a fresh TCP connection, the login, the system form, the reboot, and the network-settings flow on
// top of them. A plain value: build it, copy it, hand copies to other tasks. Each operation works on
// a copy of the value, so the object may go away while an operation runs. Nothing here retries, and
// only the network-settings flow logs (target "tavrin::bridge::admin"). The password is sent only
// inside the login body and never appears in a log line or an error text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/admin/form.hpp"
#include "bridge/admin/network.hpp"
#include "common/result.hpp"
#include "common/task.hpp"

namespace tavrin::bridge::admin {

// A reply larger than this is an error: the module's pages are a few KiB, and a peer must not be
// able to make us buffer without limit.
inline constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kTarget = "tavrin::bridge::admin";
inline constexpr std::uint16_t kHttpPort = 80;

// How wait_until_answering paces itself after a reboot.
struct AnswerWait {
  std::chrono::milliseconds pause{3000};    // before the first attempt
  std::chrono::milliseconds window{40000};  // attempts start only within this time after the pause
  std::chrono::milliseconds retry{2000};    // between failed attempts
};

struct BridgeAdmin {
  std::string host;      // connected to, and sent as the Host header
  std::string password;  // the caller's to give: the configured one, or the module's factory default
  // Bounds connecting and, separately, the whole exchange after it.
  std::chrono::milliseconds timeout{8000};
  std::uint16_t web_port = kHttpPort;
  AnswerWait answer_wait{};

  // One exchange; the reply body as text (bytes read as Latin-1). The status line is not examined.
  // Errors: "bridge web request timed out connecting: {method} {path}", "bridge web connect failed:
  // {e}", "bridge web request timed out: {method} {path}", "bridge web request failed: {e}".
  Task<Result<std::string>> request(std::string method, std::string path,
                                    std::optional<std::string> body = std::nullopt) const;

  // POST /LOGIN with the password. Errors: the request's, "bridge web login rejected: wrong
  // password", "bridge web login: unexpected response".
  Task<Result<void>> login() const;

  // The fields of /system.html. Errors: the request's, "bridge web session not authenticated",
  // "bridge system page did not contain network fields".
  Task<Result<Form>> read_system_form() const;

  // GET /reset.html; any completed exchange is success.
  Task<Result<void>> reboot() const;

  // After a pause, asks for "/" until the module answers or the window closes; true when it answered.
  Task<bool> wait_until_answering() const;

  // Logs in and reads the module's network settings. Errors also: "the module's page is incomplete"
  // when the form lacks an address, gateway or netmask field.
  Task<Result<BridgeNetwork>> read_network() const;

  // Checks the addresses (check_static_network, then again with the netmask and gateway the form
  // shows), logs in, reads the form and gives it rewritten with static mode and the given addresses,
  // ready to be submitted. Changes nothing on the module. Errors also: "bridge form missing field fsipmd",
  // "the module's page is incomplete; nothing written" when the form lacks a field it must carry back.
  Task<Result<StaticWrite>> prepare_static_write(StaticNetwork desired) const;

  // POST /system.html with the prepared form, then reads the settings back, whatever the reply was:
  // success only when the module shows the ones sent, and from then on it holds them. Errors:
  // connecting's, "the module did not store the settings ({what the reply was}): it shows ...",
  // "the module may already hold static {ip}: ..." when it could not be read back.
  Task<Result<void>> submit_system_form(StaticWrite write) const;

  // prepare_static_write, submit_system_form, then reboot. Does not wait for the module.
  Task<Result<void>> write_static(StaticNetwork desired) const;

  // Reads the settings; when they differ from `desired`, writes them, reboots the module and waits
  // for it to answer again.
  Task<Result<StaticIpOutcome>> ensure_static_ip(StaticNetwork desired) const;
};

// The body of a reply: what follows the first "\r\n\r\n" when the text is longer than 4 characters
// and starts with "HTTP/"; otherwise the whole text.
std::string response_body(std::string_view reply);

// Each byte as the character of the same code, in UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace tavrin::bridge::admin
