/*
 * Simulates the bridge module's web configuration server on a loopback port so tests can exercise
 * the admin client. Requests are read and parsed on one io_context thread, and `answer` decides
 * each reply under the mutex from the current fault mode, login state and stored settings. `serve`
 * then carries it out: it writes and closes the connection, holds it open, resets it, or closes
 * and later reopens the listener. Test-thread accessors share that state through the same mutex,
 * and `reboots` is signalled through `changed`.
 */
#include "support/sim_bridge_web.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tavrin::testing {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

// A request that grows past 1 MiB is abandoned: `read_request` gives nullopt and the connection
// gets no reply.
constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
// Body size of the kHugeReply answer, 6 MiB of 'A'.
constexpr std::size_t kHugeReplyBytes = 6 * 1024 * 1024;

// Decodes form encoding: '+' becomes a space and a valid "%XY" becomes one byte, so "a%41b+c"
// gives "aAb c"; a '%' not followed by two hex digits is kept as it stands.
std::string url_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits a form body on '&' and each item at its first '='. Empty items (from "&&" or a trailing
// '&') are skipped, duplicates are all kept in order, and an item without '=' gets an empty value.
// An empty body gives no pairs.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The `<=` lets the last item after the final '&' be read; `start` then passes the end and ends
  // the loop.
  while (start <= body.size()) {
    std::size_t amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    const std::string_view item = body.substr(start, amp - start);
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(url_decode(item), "");
      } else {
        pairs.emplace_back(url_decode(item.substr(0, eq)), url_decode(item.substr(eq + 1)));
      }
    }
    start = amp + 1;
  }
  return pairs;
}

// HTTP/1.0 head with Content-Length, so the client can read the body to its length or to the
// close.
std::string http_reply(const std::string& body) {
  return fmt::format("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

const char* kLoggedInPage =
    "<html><head><title>Configuration</title></head>\n"
    "<body><iframe src=\"index1.html\" width=\"100%\" height=\"100%\"></iframe></body></html>\n";
const char* kPasswordErrorPage =
    "<html><head><title>Login</title></head><body><p>Password Error!</p><a "
    "href=\"/\">Back</a></body></html>\n";
const char* kResetPage =
    "<html><head><title>Reset</title></head><body>Device is restarting...</body></html>\n";
const char* kNotFoundPage = "<html><body>404 Not Found</body></html>\n";

}  // namespace

// Shared by the owner and the io thread; everything below `mutex` is read and written only under
// it.
struct SimBridgeWeb::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}

  // What one request gets back, decided under the lock.
  struct Reply {
    std::string bytes;
    bool hold = false;    // keep the connection open after writing
    bool reboot = false;  // go down after answering
    bool reset = false;   // reset the connection instead of answering
    bool down = false;    // then take no more connections
    std::chrono::milliseconds delay{0};
  };

  // Records every request first, so tests see it under every fault. The Reply initialisers fill
  // bytes, hold and reboot in that order.
  Reply answer(Request request) {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    // Sends a head with no terminating blank line and keeps the socket open, so a client waiting
    // for the end of the head never gets it.
    if (fault == Fault::kNeverClose)
      return Reply{"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n", true, false};
    // An empty write followed by a held socket: the login request is accepted but never answered.
    if (fault == Fault::kStallLogin && request.path == "/LOGIN") return Reply{"", true, false};
    if (fault == Fault::kHugeReply) return Reply{http_reply(std::string(kHugeReplyBytes, 'A')), false, false};
    std::string body;
    bool reboot = false;
    const auto& m = request.method;
    const auto& p = request.path;
    if (fault == Fault::kNotFound) {
      body = kNotFoundPage;
    } else if (m == "POST" && p == "/LOGIN") {
      // The first DEVPASS wins. With none, `given` stays empty and never equals the password, so
      // the error page is sent.
      std::optional<std::string> given;
      for (auto& [name, value] : form_pairs(request.body)) {
        if (name == "DEVPASS" && !given) given = value;
      }
      if (fault != Fault::kWrongPassword && given == options.password) {
        logged_in = true;
        body = kLoggedInPage;
      } else {
        body = kPasswordErrorPage;
      }
    } else if (p == "/system.html" && (m == "GET" || m == "POST")) {
      // While login is required and missing, the form page is answered with the login page, both
      // for GET and for POST, and nothing is stored.
      if (fault == Fault::kLoginPageForForm || (options.require_login && !logged_in)) {
        body = login_page();
      } else if (m == "POST") {
        // These three faults store the posted values before answering badly, so a test can check
        // that the change took effect although the answer looked like a failure.
        if (fault == Fault::kFormStoreThenServerError || fault == Fault::kFormStoreThenLoginPage ||
            fault == Fault::kFormStoreThenEmptyPage) {
          store(request.body);
        }
        if (fault == Fault::kFormServerError || fault == Fault::kFormStoreThenServerError) {
          return Reply{
              "HTTP/1.0 500 Internal Server Error\r\nContent-Type: text/html\r\n\r\n"
              "<html><body>500 Internal Server Error</body></html>\n"};
        }
        if (fault == Fault::kFormLoginPage || fault == Fault::kFormStoreThenLoginPage) {
          return Reply{http_reply(login_page())};
        }
        if (fault == Fault::kFormEmptyPage || fault == Fault::kFormStoreThenEmptyPage)
          return Reply{http_reply("")};
        Reply reply;
        reply.delay = options.form_reply_delay;
        // A reset reply is sent after the delay instead of the page. kFormReset alone leaves the
        // settings unchanged, while the two store-then variants store them first.
        reply.reset = fault == Fault::kFormReset || fault == Fault::kFormStoreThenReset ||
                      fault == Fault::kFormStoreThenDown;
        reply.down = fault == Fault::kFormStoreThenDown;
        if (fault != Fault::kFormReset) store(request.body);
        // The reply page shows the settings just stored, as the module shows the new values.
        reply.bytes = http_reply(system_page(settings));
        return reply;
      } else {
        body = system_page(settings);
      }
    } else if (m == "GET" && p == "/reset.html") {
      body = kResetPage;
      // `serve` restarts the listener only after this page is written and the socket closed.
      // `logged_in` is cleared, so the next form needs a new login.
      reboot = true;
      ++reboots;
      logged_in = false;
      // Wakes `wait_for_reboots`.
      changed.notify_all();
    } else if (m == "GET" && (p == "/" || p == "/index.html")) {
      body = login_page();
    } else {
      body = kNotFoundPage;
    }
    // Sends the bare HTML body with no status line or headers.
    if (fault == Fault::kNoHeaders) return Reply{body, false, reboot};
    return Reply{http_reply(body), false, reboot};
  }

  // The module keeps what the form sent, bytes as decoded.
  void store(const std::string& body) {
    // Maps a numbered field to its slot in a dotted quad, e.g. "ftip3" sets ip[2]. Names that
    // match nothing are ignored.
    auto octet = [&](const std::string& name, const char* prefix, std::array<std::string, 4>& quad,
                     const std::string& value) {
      for (int n = 1; n <= 4; ++n) {
        if (name == fmt::format("{}{}", prefix, n)) quad[n - 1] = value;
      }
    };
    for (auto& [name, value] : form_pairs(body)) {
      if (name == "ftdvname") settings.device_name = value;
      if (name == "fsipmd") settings.mode = value;
      octet(name, "ftip", settings.ip, value);
      octet(name, "ftgw", settings.gateway, value);
      octet(name, "ftsm", settings.netmask, value);
    }
  }

  void listen() {
    // `port` holds options.port (0 picks a free one) the first time, and the bound port
    // afterwards, so a restart listens on the same port again.
    tcp::endpoint endpoint(asio::ip::make_address(options.address), port.load());
    acceptor.open(endpoint.protocol());
    // Lets the rebind after a restart succeed while connections on the old port are still in
    // TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // Assigned before any other thread reads it: the constructor calls this before starting the io
    // thread.
    port = acceptor.local_endpoint().port();
    {
      std::lock_guard lock(mutex);
      up = true;
    }
    asio::co_spawn(io, accept_loop(), asio::detached);
  }

  Task<void> accept_loop() {
    // Ends when an accept fails, which closing the acceptor in `restart` or on kFormStoreThenDown
    // causes. Each `listen` spawns a fresh loop.
    while (acceptor.is_open()) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Reads one request: the head up to the blank line, then Content-Length bytes of body.
  static Task<std::optional<Request>> read_request(tcp::socket& socket) {
    std::string raw;
    std::array<char, 4096> chunk;
    std::optional<std::size_t> total;
    // Keeps reading until the head is complete and head + 4 + Content-Length bytes have arrived.
    // For example, a head ending at offset 100 with "Content-Length: 20" gives a total of 124.
    while (!total || raw.size() < *total) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      // Appended before the error is checked, so bytes that arrive together with EOF still count.
      raw.append(chunk.data(), n);
      if (raw.size() > kMaxRequestBytes) co_return std::nullopt;
      if (!total) {
        const std::size_t head_end = raw.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::size_t length = 0;
          const std::string head = raw.substr(0, head_end);
          // Only this exact spelling and case is recognised; without it the body length is taken
          // as 0.
          const std::size_t at = head.find("Content-Length: ");
          if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
          total = head_end + 4 + length;
        }
      }
      // On EOF or error a complete head still yields a request, with whatever body arrived.
      if (ec) break;
    }
    if (!total) co_return std::nullopt;
    Request request;
    request.raw = raw;
    const std::size_t head_end = raw.find("\r\n\r\n");
    request.body = raw.substr(head_end + 4);
    // "POST /LOGIN HTTP/1.0" yields method "POST" and path "/LOGIN"; any query string stays in the
    // path.
    const std::string line = raw.substr(0, raw.find("\r\n"));
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) co_return std::nullopt;
    request.method = line.substr(0, sp1);
    request.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    co_return request;
  }

  Task<void> serve(tcp::socket socket) {
    auto request = co_await read_request(socket);
    if (!request) co_return;
    // The mutex is held only inside `answer`. The delay below waits on a timer, so other
    // connections are still served meanwhile.
    Reply reply = answer(std::move(*request));
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(io, reply.delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (reply.reset) {
      error_code ignored;
      // Down before the reset: a client that reconnects once it sees the reset is refused.
      if (reply.down) {
        acceptor.close(ignored);
        std::lock_guard lock(mutex);
        up = false;
      }
      // Linger on with a zero timeout makes the close send RST instead of FIN.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      co_return;
    }
    co_await asio::async_write(socket, asio::buffer(reply.bytes), asio::as_tuple(asio::use_awaitable));
    if (reply.hold) {
      // Kept until Impl is destroyed. The count is copied under the mutex for `held_connections`,
      // because the vector itself is touched only on this thread.
      held.push_back(std::make_unique<tcp::socket>(std::move(socket)));
      std::lock_guard lock(mutex);
      held_count = held.size();
      co_return;
    }
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    // Runs after the client has the complete page and has seen the close.
    if (reply.reboot) co_await restart();
  }

  // Refuses connections for the downtime, then listens again on the same port.
  Task<void> restart() {
    error_code ignored;
    // Makes the pending accept in `accept_loop` fail, which ends that loop; connects are refused
    // until `listen` succeeds.
    acceptor.close(ignored);
    {
      std::lock_guard lock(mutex);
      up = false;
    }
    asio::steady_timer timer(io, options.reboot_downtime);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Retries the bind every 20 ms in case the port cannot be taken yet. Each failure closes the
    // half-opened acceptor so the next `open` can succeed, and the error is rethrown after 102
    // failed attempts.
    for (int attempt = 0;; ++attempt) {
      try {
        listen();
        co_return;
      } catch (const boost::system::system_error&) {
        error_code e;
        acceptor.close(e);
        if (attempt > 100) throw;
      }
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::unique_ptr<tcp::socket>> held;  // touched only on the io thread
  std::thread thread;
  // Atomic because `port()` reads it from test threads while `listen` writes it on the io thread.
  std::atomic<std::uint16_t> port{0};  // rewritten (same value) when listening again

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Options options;
  Settings settings;
  Fault fault = Fault::kNone;
  bool logged_in = false;
  bool up = false;
  std::vector<Request> requests;
  std::size_t reboots = 0;
  std::size_t held_count = 0;
};

SimBridgeWeb::SimBridgeWeb() : SimBridgeWeb(Options{}) {}

// `listen` runs here on the caller's thread, so `port()` is valid when the constructor returns.
SimBridgeWeb::SimBridgeWeb(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->port = impl_->options.port;
  impl_->listen();
  // The thread keeps a raw pointer; the destructor stops and joins it before `impl_` is released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

SimBridgeWeb::~SimBridgeWeb() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t SimBridgeWeb::port() const { return impl_->port; }

std::string SimBridgeWeb::host() const { return impl_->options.address; }

// Builds client settings aimed at this server. The password is read under the lock because
// `set_password` may change it at any time.
bridge::admin::BridgeAdmin SimBridgeWeb::admin(std::chrono::milliseconds timeout) const {
  bridge::admin::BridgeAdmin a;
  a.host = host();
  {
    std::lock_guard lock(impl_->mutex);
    a.password = impl_->options.password;
  }
  a.timeout = timeout;
  a.web_port = port();
  a.answer_wait = bridge::admin::AnswerWait{std::chrono::milliseconds(20), std::chrono::seconds(10),
                                            std::chrono::milliseconds(20)};
  return a;
}

void SimBridgeWeb::set_fault(Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->fault = fault;
}

void SimBridgeWeb::set_password(std::string password) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.password = std::move(password);
}

SimBridgeWeb::Settings SimBridgeWeb::settings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->settings;
}

void SimBridgeWeb::set_settings(Settings settings) {
  std::lock_guard lock(impl_->mutex);
  impl_->settings = std::move(settings);
}

std::vector<SimBridgeWeb::Request> SimBridgeWeb::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void SimBridgeWeb::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

// Filters a snapshot taken under the lock by `requests()`, so the loop runs without holding the
// mutex.
std::vector<SimBridgeWeb::Request> SimBridgeWeb::requests_for(const std::string& method,
                                                              const std::string& path) const {
  std::vector<Request> out;
  for (auto& r : requests()) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t SimBridgeWeb::reboots() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->reboots;
}

// Returns false if `limit` passes first. The count is raised and `changed` notified when a reset
// page is answered, not when listening resumes.
bool SimBridgeWeb::wait_for_reboots(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->reboots >= n; });
}

bool SimBridgeWeb::answering() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->up;
}

std::size_t SimBridgeWeb::held_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->held_count;
}

// The posted field names are the ones `answer` expects for "/LOGIN".
std::string SimBridgeWeb::login_page() {
  return "<html><head><title>Login</title></head>\n"
         "<body><form method=\"post\" action=\"/LOGIN\" name=\"frmLogin\">\n"
         "<p>Please input the password:</p>\n"
         "<input type=\"password\" name=\"DEVPASS\" size=\"16\" maxlength=\"16\">\n"
         "<input type=\"hidden\" name=\"DEVSMT\" value=\"\">\n"
         "<input type=\"submit\" value=\"LOGIN\">\n"
         "</form><p>Copyright Zlgmcu Corporation</p></body></html>\n";
}

// Field names match what `store` reads, so a client can post this form back as parsed. `selected`
// marks the option equal to s.mode, e.g. mode "1" selects Static.
std::string SimBridgeWeb::system_page(const Settings& s) {
  auto quad = [](const char* prefix, const std::array<std::string, 4>& q) {
    std::string out;
    for (int n = 1; n <= 4; ++n) {
      if (n > 1) out += ".";
      out += fmt::format("<input type=\"text\" name=\"{}{}\" value=\"{}\" size=\"3\" maxlength=\"3\">",
                         prefix, n, q[n - 1]);
    }
    return out;
  };
  auto selected = [&](const char* value) { return s.mode == value ? " selected" : ""; };
  std::string page;
  page += "<html><head><title>System Configuration</title>\n";
  page += "<script language=\"javascript\">function chk(){ return true; }</script></head>\n";
  page += "<body><form method=\"post\" action=\"system.html\" name=\"frmSetup\" onsubmit=\"return chk()\">\n";
  page += "<table border=\"0\">\n";
  page += "<tr><td>Device name</td><td><input type=\"text\" name=\"ftdvname\" value=\"" + s.device_name +
          "\" size=\"16\" maxlength=\"16\"></td></tr>\n";
  page += "<tr><td>Firmware</td><td>V1.32<input type=\"hidden\" name=\"fhver\" value=\"132\"></td></tr>\n";
  if (s.show_mode) {
    page += fmt::format(
        "<tr><td>IP mode</td><td><SELECT name=\"fsipmd\" size=\"1\">\n"
        "<OPTION value=\"0\"{}>DHCP</OPTION>\n<OPTION value=\"1\"{}>Static</OPTION>\n</SELECT></td></tr>\n",
        selected("0"), selected("1"));
  }
  page += "<tr><td>IP</td><td>" + quad("ftip", s.ip) + "</td></tr>\n";
  // With show_gateway or show_netmask cleared, the page stops after that row, without the
  // remaining fields, the closing tags or the Apply button.
  if (!s.show_gateway) return page;
  page += "<tr><td>Gateway</td><td>" + quad("ftgw", s.gateway) + "</td></tr>\n";
  if (!s.show_netmask) return page;
  page += "<tr><td>Netmask</td><td>" + quad("ftsm", s.netmask) + "</td></tr>\n";
  page += s.extra_fields;
  page += "<tr><td>Web port</td><td><input type=\"text\" name=\"ftwbpt\" value=\"80\"></td></tr>\n";
  page +=
      "<tr><td>Web enable</td><td><input type=\"checkbox\" name=\"fcwbon\" value=\"1\" checked></td></tr>\n";
  page += "</table>\n";
  page += "<input type=\"submit\" name=\"formbutton1\" value=\"Apply\">\n";
  page += "<input type=\"reset\" name=\"formbutton2\" value=\"Cancel\">\n";
  page += "</form></body></html>\n";
  return page;
}

}  // namespace tavrin::testing
