// The simulated web pages of the bridge module as a program, for tests that need the module on an
// address of its own (inside a network namespace) and for trying the bridge tool by hand:
//   sim-bridge-web --address 0.0.0.0 --port 80
// It prints where it listens, then one line per request it receives, each form submission that changed
// the settings it holds followed by "holds mode {m} ip {ip}", until SIGINT or SIGTERM.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>

#include "support/sim_bridge_web.hpp"

namespace {

// The four "."-separated parts of an address as written, missing ones empty.
std::array<std::string, 4> octets(const std::string& address) {
  std::array<std::string, 4> parts;
  std::size_t start = 0;
  for (auto& part : parts) {
    const std::size_t dot = address.find('.', start);
    part = address.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  using tavrin::testing::SimBridgeWeb;
  CLI::App app{"Simulated ZLG bridge module web pages"};
  SimBridgeWeb::Options options;
  int port = 0;
  bool stall_login = false;
  app.add_option("--address", options.address, "address to listen on (default 127.0.0.1)");
  app.add_option("--port", port, "TCP port (0: a free one)");
  app.add_option("--password", options.password, "the module's web password");
  app.add_flag("--stall-login", stall_login, "read login requests and never answer them");
  std::string form_reply = "page";
  const std::map<std::string, SimBridgeWeb::Fault> form_replies{
      {"page", SimBridgeWeb::Fault::kNone},
      {"500", SimBridgeWeb::Fault::kFormServerError},
      {"store-500", SimBridgeWeb::Fault::kFormStoreThenServerError},
      {"login", SimBridgeWeb::Fault::kFormLoginPage},
      {"store-login", SimBridgeWeb::Fault::kFormStoreThenLoginPage},
      {"empty", SimBridgeWeb::Fault::kFormEmptyPage},
      {"store-empty", SimBridgeWeb::Fault::kFormStoreThenEmptyPage},
      {"reset", SimBridgeWeb::Fault::kFormReset},
      {"store-reset", SimBridgeWeb::Fault::kFormStoreThenReset},
      {"store-down", SimBridgeWeb::Fault::kFormStoreThenDown},
  };
  app.add_option("--form-reply", form_reply, "how the form's submission is answered")
      ->check(CLI::IsMember(form_replies));
  std::string gateway, netmask;
  app.add_option("--gateway", gateway, "the gateway the module holds, octets as its page shows them");
  app.add_option("--netmask", netmask,
                 "the netmask the module holds, octets as its page shows them (255.255.255.000)");
  int form_delay_ms = 0;
  app.add_option("--form-delay-ms", form_delay_ms, "how long the reply to the form's submission takes");
  CLI11_PARSE(app, argc, argv);
  options.port = static_cast<std::uint16_t>(port);
  options.form_reply_delay = std::chrono::milliseconds(form_delay_ms);

  // Signals are taken synchronously below; the simulator's thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    SimBridgeWeb sim(options);
    if (stall_login) sim.set_fault(SimBridgeWeb::Fault::kStallLogin);
    if (form_reply != "page") sim.set_fault(form_replies.at(form_reply));
    if (!gateway.empty() || !netmask.empty()) {
      auto settings = sim.settings();
      if (!gateway.empty()) settings.gateway = octets(gateway);
      if (!netmask.empty()) settings.netmask = octets(netmask);
      sim.set_settings(settings);
    }
    std::printf("sim-bridge-web listening on %s:%u\n", options.address.c_str(), sim.port());
    std::fflush(stdout);
    std::size_t shown = 0;
    SimBridgeWeb::Settings held = sim.settings();
    const timespec tick{0, 50'000'000};
    for (;;) {
      if (sigtimedwait(&signals, nullptr, &tick) > 0) break;
      const auto requests = sim.requests();
      for (; shown < requests.size(); ++shown) {
        const auto& request = requests[shown];
        std::printf("request %s %s\n", request.method.c_str(), request.path.c_str());
        if (request.method != "POST" || request.path != "/system.html") continue;
        // Stored as the request was recorded: the settings read now are the ones it left.
        const auto settings = sim.settings();
        if (std::tie(settings.mode, settings.ip) == std::tie(held.mode, held.ip)) continue;
        held = settings;
        std::printf("holds mode %s ip %s.%s.%s.%s\n", held.mode.c_str(), held.ip[0].c_str(),
                    held.ip[1].c_str(), held.ip[2].c_str(), held.ip[3].c_str());
      }
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sim-bridge-web: %s\n", e.what());
    return 1;
  }
  return 0;
}
