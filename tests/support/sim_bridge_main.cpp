// The simulated bridge module as a program, for trying the tools by hand:
//   sim-bridge --port 4001 --board 0 --board 1:ncu6l --hook 0:3 --door 0:3
// It prints the port it listens on, then every frame it receives, until SIGINT or SIGTERM.
// For benchmarks: --stamp adds each frame's arrival on the monotonic clock (nanoseconds, the clock
// other processes read as CLOCK_MONOTONIC), --quiet-status leaves status queries out of the listing,
// and SIGUSR1 prints "counts: status N unlock N other N" for everything received so far.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/protocol.hpp"
#include "support/sim_bridge.hpp"

namespace {

using tavrin::testing::SimBridge;

// "ADDR" or "ADDR:FAMILY" / "ADDR:LOCK".
std::pair<int, std::string> split(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return {std::stoi(text), ""};
  return {std::stoi(text.substr(0, colon)), text.substr(colon + 1)};
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) {
    char part[4];
    std::snprintf(part, sizeof part, "%02X ", b);
    out += part;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Simulated ZLG bridge module data port with lock-control boards behind it"};
  int port = 0;
  std::vector<std::string> boards, hooks, doors;
  std::vector<int> silent;
  int latency = 0;
  int rearm_delay = 0;
  bool half_open = false, close_after = false, refuse = false, stamp = false, quiet_status = false;
  std::string noise;
  app.add_option("--port", port, "TCP port on 127.0.0.1 (0: a free one)");
  app.add_option("--board", boards, "a board: ADDR or ADDR:ncu6l");
  app.add_option("--hook", hooks, "set a hook sensor: ADDR:LOCK");
  app.add_option("--door", doors, "set a door sensor: ADDR:LOCK");
  app.add_option("--silent", silent, "a board that never answers");
  app.add_option("--latency", latency, "milliseconds before each reply");
  app.add_option("--rearm-delay", rearm_delay, "milliseconds after a session ends before connects are taken");
  app.add_option("--noise", noise, "hex bytes sent before every status reply");
  app.add_flag("--half-open", half_open, "accept and never answer");
  app.add_flag("--close-after-frame", close_after, "close the session after each frame");
  app.add_flag("--refuse", refuse, "refuse every connect");
  app.add_flag("--stamp", stamp, "append each frame's arrival time (monotonic clock, ns)");
  app.add_flag("--quiet-status", quiet_status, "do not list status queries (still counted)");
  CLI11_PARSE(app, argc, argv);

  // Signals are taken synchronously below; the simulator's thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    SimBridge sim(static_cast<std::uint16_t>(port));
    for (const auto& b : boards) {
      auto [address, family] = split(b);
      auto parsed = tavrin::protocol::parse_board_protocol(family);
      if (!parsed) {
        std::fprintf(stderr, "%s\n", parsed.error().message().c_str());
        return 2;
      }
      sim.add_board(static_cast<std::uint8_t>(address), *parsed);
    }
    for (const auto& h : hooks) {
      auto [address, lock] = split(h);
      sim.set_hook(static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(std::stoi(lock)), true);
    }
    for (const auto& d : doors) {
      auto [address, lock] = split(d);
      sim.set_door(static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(std::stoi(lock)), true);
    }
    for (int s : silent) sim.set_silent(static_cast<std::uint8_t>(s), true);
    std::vector<std::uint8_t> noise_bytes;
    for (std::size_t i = 0; i + 1 < noise.size(); i += 2) {
      noise_bytes.push_back(static_cast<std::uint8_t>(std::stoi(noise.substr(i, 2), nullptr, 16)));
    }
    sim.set_noise(noise_bytes);
    sim.set_latency(std::chrono::milliseconds(latency));
    sim.set_rearm_delay(std::chrono::milliseconds(rearm_delay));
    sim.set_half_open(half_open);
    sim.set_close_after_frame(close_after);
    sim.set_refuse_all(refuse);

    std::printf("sim-bridge listening on 127.0.0.1:%u\n", sim.port());
    std::fflush(stdout);
    std::size_t shown = 0;
    std::size_t status = 0, unlock = 0, other = 0;
    const timespec tick{0, 100'000'000};
    for (;;) {
      const int signal = sigtimedwait(&signals, nullptr, &tick);
      if (signal == SIGINT || signal == SIGTERM) break;
      // Only what arrived since the last look: a long run must not copy its whole history each time.
      const auto frames = sim.received_from(shown);
      shown += frames.size();
      for (const auto& f : frames) {
        using Kind = SimBridge::Received::Kind;
        ++(f.kind == Kind::kStatus ? status : f.kind == Kind::kUnlock ? unlock : other);
        if (quiet_status && f.kind == Kind::kStatus) continue;
        std::printf("board %u (%s): %s", f.board, std::string(tavrin::protocol::to_string(f.family)).c_str(),
                    hex(f.bytes).c_str());
        if (stamp) {
          const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(f.at.time_since_epoch());
          std::printf(" at %lld", static_cast<long long>(ns.count()));
        }
        std::printf("\n");
      }
      if (signal == SIGUSR1) std::printf("counts: status %zu unlock %zu other %zu\n", status, unlock, other);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sim-bridge: %s\n", e.what());
    return 1;
  }
  return 0;
}
