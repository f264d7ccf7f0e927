#pragma once
// A simulated web administration of the bridge module, on 127.0.0.1 at a free port (or the address
// and port of its options), served by a
// thread of its own: the login page, the system form with the network fields, the form submission
// that stores them, and the reset page after which the module refuses connections for a while.
// Fault modes make it misbehave the ways a real module or a wrong peer can. Every request is recorded
// byte for byte. Texts in pages are Latin-1 bytes, as the module sends them.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/admin/bridge_admin.hpp"

namespace tavrin::testing {

class SimBridgeWeb {
 public:
  enum class Fault {
    kNone,
    kWrongPassword,     // every login is answered with "Password Error"
    kLoginPageForForm,  // /system.html serves the login page
    kNeverClose,        // reads the request, sends a few bytes, then holds the connection open
    kNoHeaders,         // replies without status line and headers
    kHugeReply,         // replies with a body far above the client's limit
    kNotFound,          // answers every request with a "404 Not Found" page
    kStallLogin,        // reads a login request and never answers it
    // The form's submission (POST /system.html):
    kFormServerError,           // answered "500 Internal Server Error", nothing stored
    kFormStoreThenServerError,  // stored, then answered "500 Internal Server Error"
    kFormLoginPage,             // answered with the login page, nothing stored
    kFormStoreThenLoginPage,    // stored, then answered with the login page
    kFormEmptyPage,             // answered with an empty page, nothing stored
    kFormStoreThenEmptyPage,    // stored, then answered with an empty page
    kFormReset,                 // the connection reset without a reply, nothing stored
    kFormStoreThenReset,        // stored, then the connection reset without a reply
    kFormStoreThenDown,         // stored, the connection reset, and from then on no connection is taken
  };

  struct Options {
    std::string password{TAVRIN_DEFAULT_WEB_PASSWORD};
    // How long the module refuses connections after serving the reset page.
    std::chrono::milliseconds reboot_downtime{300};
    // /system.html without a login since the last reset serves the login page.
    bool require_login = true;
    // How long the reply to the form's submission takes; the settings are stored at once.
    std::chrono::milliseconds form_reply_delay{0};
    // Where it listens; port 0 takes a free one.
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
  };

  // What the system form shows. Octet texts are sent as stored (a real module may hold "010").
  struct Settings {
    std::string device_name =
        "Entr\xE9"
        "e-Nord";            // Latin-1 bytes: "Entrée-Nord"
    std::string mode = "0";  // fsipmd: "0" DHCP, "1" static
    bool show_mode = true;   // whether the form has the fsipmd select
    std::array<std::string, 4> ip{"192", "168", "0", "178"};
    std::array<std::string, 4> gateway{"192", "168", "0", "1"};
    std::array<std::string, 4> netmask{"255", "255", "255", "0"};
    // false: the page ends after the address row, or after the gateway row, as a page cut short in
    // transit does.
    bool show_gateway = true;
    bool show_netmask = true;
    // Markup added after the netmask row (a repeated field, say).
    std::string extra_fields;
  };

  struct Request {
    std::string method;
    std::string path;
    std::string body;
    std::string raw;  // the bytes as received
  };

  SimBridgeWeb();
  explicit SimBridgeWeb(Options options);
  ~SimBridgeWeb();
  SimBridgeWeb(const SimBridgeWeb&) = delete;
  SimBridgeWeb& operator=(const SimBridgeWeb&) = delete;

  std::string host() const;
  std::uint16_t port() const;

  // A client aimed at the simulator with short limits: `timeout` for connect and exchange, and a
  // reboot wait of a few seconds at most.
  bridge::admin::BridgeAdmin admin(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  void set_fault(Fault fault);
  void set_password(std::string password);
  Settings settings() const;
  void set_settings(Settings settings);

  std::vector<Request> requests() const;
  void clear_requests();
  // Requests with this method and path, in arrival order.
  std::vector<Request> requests_for(const std::string& method, const std::string& path) const;
  // Reset pages served.
  std::size_t reboots() const;
  // Waits (with a generous bound) until `n` reset pages were served.
  bool wait_for_reboots(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Whether it accepts connections (false during the downtime after a reset).
  bool answering() const;
  // Connections held open by kNeverClose.
  std::size_t held_connections() const;

  // The pages it serves, for tests of the parsers.
  static std::string login_page();
  static std::string system_page(const Settings& settings);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin::testing
