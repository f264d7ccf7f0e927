// Measures the daemon the way a user choosing a controller would, against the simulated bridge module
// and a private broker on loopback, each figure beside a baseline taken in the same run: the machines
// here are shared and noisy, so no absolute time is a result, only ratios and medians over rounds.
//   tavrin-bench [--rounds N] [--quick] [--only latency|polling|link|tool|footprint]

#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_peer.hpp"
#include "process.hpp"
#include "support/child_process.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tavrin::bench::median;
using tavrin::bench::MqttPeer;
using tavrin::testing::ChildProcess;
using tavrin::testing::program_path;
using Clock = std::chrono::steady_clock;

// The window is taken off each measured unlock latency and passed to the minimal forwarder, so the
// daemon and the forwarder are measured on the same terms.
constexpr int kGatheringWindowMs = 50;  // the command pump's, taken off the unlock latency
// Written into every daemon config as pollInterval and passed as INTERVAL_MS to the reference
// clients and to `tavrin-direct watch`, so each poller runs at the same period.
constexpr int kFastestPollMs = 100;
// With 10 ms replies, one link carries at most 1000 / 10 = 100 status exchanges per second, and 64
// unlocks need at least 64 × 10 ms = 640 ms.
constexpr int kModuleLatencyMs = 10;  // a board's reply time, for link efficiency and the batch

// The defaults are used for a full run; `--quick` in main shortens the windows and sample counts
// and lowers the footprint load.
struct Settings {
  int rounds = 3;
  bool quick = false;
  // An empty value means every group runs; main rejects any other name before a round starts.
  std::string only;  // one group of figures: latency, polling, link, tool or footprint
  std::chrono::milliseconds poll_window = 6s;
  std::chrono::milliseconds link_window = 5s;
  int latency_samples = 15;
  int spawn_samples = 15;
  std::size_t footprint_exchanges = 100'000;
  std::size_t footprint_commands = 10'000;
};

// Converts to floating seconds with no rounding, so 1'500'000 ns becomes 0.0015.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A program the benchmark runs beside it: colour off, its log unread, ended with SIGINT, and told to end
// should the benchmark die first.
ChildProcess start_child(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // The child's stderr is discarded, so its log output plays no part in any measurement.
  ChildProcess::Options options;
  options.stderr_to = "/dev/null";
  // The child gets SIGTERM when the benchmark process dies, so an aborted run leaves no daemon or
  // simulator holding ports.
  options.parent_death_signal = SIGTERM;
  // The five seconds are given to the child when its ChildProcess object is destroyed, which
  // happens at the end of each round's scope.
  options.stop_on_destroy = 5s;
  // NO_COLOR=1 keeps the output free of colour codes, so the banner and stamp lines can be matched
  // by their plain text.
  return ChildProcess(program, args, {{"NO_COLOR", "1"}}, {}, options);
}

// The simulated module with `boards` ncu16l boards, listing unlock frames with their arrival stamps.
class Sim {
 public:
  // Latency 0 gives replies as fast as the simulator can send them; the link round passes
  // kModuleLatencyMs to emulate a slow board.
  Sim(int boards, int latency_ms)
      : child_(start_child(program_path("sim-bridge"), args(boards, latency_ms))) {
    // The simulator is started with `--port 0`, so the port it actually bound is known only from
    // this banner; the constructor blocks until the banner appears.
    const auto banner = child_.wait_line_starting("sim-bridge listening on ");
    if (!banner) throw std::runtime_error("sim-bridge did not start");
    const std::string line = child_.line(*banner);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  }
  std::uint16_t port() const { return port_; }
  ChildProcess& child() { return child_; }

  // Status queries received so far.
  std::size_t status_count() {
    // Only lines written after this index are searched, so an older "counts: " answer is never
    // read again.
    const std::size_t from = child_.line_count();
    std::optional<std::size_t> at;
    // Asked again when no answer comes: a loaded machine has once lost one.
    for (int attempt = 0; attempt < 5 && !at; ++attempt) {
      // SIGUSR1 asks the simulator to print its counts; each retry sends the signal again and
      // waits up to two more seconds.
      child_.signal(SIGUSR1);
      at = child_.wait_line_starting("counts: ", from, 2s);
    }
    // After five unanswered tries the error carries the three lines before the query plus any that
    // came after it, to show what the simulator was doing.
    if (!at) {
      std::string tail;
      // The `from > 3` guard keeps the unsigned subtraction from wrapping when fewer than three
      // lines exist.
      for (std::size_t i = from > 3 ? from - 3 : 0; i < child_.line_count(); ++i)
        tail += "\n  " + child_.line(i);
      throw std::runtime_error("sim-bridge gave no counts; its last lines:" + tail);
    }
    unsigned long status = 0;
    // If the line does not match the format, status stays 0.
    std::sscanf(child_.line(*at).c_str(), "counts: status %lu", &status);
    return status;
  }

 private:
  // Ephemeral port, arrival stamps on unlock frames and quiet status logging; boards are numbered
  // 0 to boards-1, matching the addresses written by write_config.
  static std::vector<std::string> args(int boards, int latency_ms) {
    std::vector<std::string> a{"--port",         "0",         "--stamp",
                               "--quiet-status", "--latency", std::to_string(latency_ms)};
    for (int b = 0; b < boards; ++b) {
      a.push_back("--board");
      a.push_back(std::to_string(b));
    }
    return a;
  }
  ChildProcess child_;
  std::uint16_t port_ = 0;
};

// Writes one YAML file naming the simulator and the broker; for boards = 2 and locks_per_board = 3
// the lists come out as addresses "[0, 1]" and locks "0: [1, 2, 3]" and "1: [1, 2, 3]".
std::string write_config(const std::string& dir, const std::string& name, std::uint16_t sim_port,
                         std::uint16_t broker_port, int boards, int locks_per_board) {
  // addresses is built as a comma list with no leading comma (b is 0 on the first pass); locks
  // gets one indented line per board.
  std::string addresses, locks;
  for (int b = 0; b < boards; ++b) {
    addresses += (b ? ", " : "") + std::to_string(b);
    locks += "    " + std::to_string(b) + ": [";
    for (int l = 1; l <= locks_per_board; ++l) locks += (l > 1 ? ", " : "") + std::to_string(l);
    locks += "]\n";
  }
  const std::string path = dir + "/" + name;
  // The topic templates put board and lock numbers in the path, which is what lets the rounds
  // publish to "t/0/1/command" and subscribe with "t/+/+/response".
  std::ofstream(path) << "connection:\n  host: 127.0.0.1\n  port: " << sim_port
                      << "\nmqtt:\n  broker: 127.0.0.1:" << broker_port
                      << "\n  clientId: bench\n  topics:\n"
                         "    serviceStatus: t/{serviceId}/status\n"
                         "    boardConnection: t/{boardId}/connection\n"
                         "    lockCommand: t/{boardId}/{lockNumber}/command\n"
                         "    lockResponse: t/{boardId}/{lockNumber}/response\n"
                         "    lockStatus: t/{boardId}/{lockNumber}/status\n"
                         "    doorStatus: t/{boardId}/{lockNumber}/door\n"
                         "boards:\n  addresses: ["
                      << addresses << "]\n  pollInterval: " << kFastestPollMs
                      << "\n  maxConsecutiveFailures: 3\n"
                         "lockDetection:\n  connectedLocks:\n"
                      << locks
                      << "logging:\n  level: info\n"
                         "advanced:\n  maxUnlockTime: 0\n  defaultUnlockTime: 500\n  interUnlockDelay: 0\n"
                         "legacy:\n  enabled: true\n  topic: legacy/lockers\n"
                         "presence:\n  topic: presence/bench\n";
  return path;
}

// The daemon, started and running (past its dwell-time writes and its first announcements).
class Daemon {
 public:
  // The constructor returns only once the daemon reports it is running, so a round's timing never
  // includes daemon startup.
  explicit Daemon(const std::string& config)
      : child_(start_child(program_path("tavrin-controller"), {config})) {
    // The long limit tolerates slow starts on loaded machines; a daemon that never reports in
    // aborts the whole run through the exception.
    if (!child_.wait_for_output("tavrin-controller is running", 60s)) {
      throw std::runtime_error("tavrin-controller did not start");
    }
  }
  pid_t pid() const { return child_.pid(); }

 private:
  ChildProcess child_;
};

// CPU seconds per status exchange of `pid` over `window`, after a second of settling.
double cpu_per_exchange(pid_t pid, Sim& sim, std::chrono::milliseconds window) {
  // The settling second lets startup and the first polling passes finish before the counters are
  // read.
  std::this_thread::sleep_for(1s);
  const double cpu0 = tavrin::bench::cpu_seconds(pid);
  const std::size_t n0 = sim.status_count();
  std::this_thread::sleep_for(window);
  const double cpu1 = tavrin::bench::cpu_seconds(pid);
  const std::size_t n1 = sim.status_count();
  // A window with no new exchanges would divide by zero or give a meaningless figure, so it aborts
  // the run instead.
  if (n1 <= n0) throw std::runtime_error("no status exchanges counted");
  // The CPU delta is divided by the exchange delta: for example, 0.012 s of CPU over 960 exchanges
  // gives 12.5 µs per exchange.
  return (cpu1 - cpu0) / static_cast<double>(n1 - n0);
}

// Wall seconds of one run of `program` to its end.
double spawn_seconds(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // The measured time covers process creation, the whole run and the reaping of the child.
  const auto start = Clock::now();
  const auto result = tavrin::testing::run_program(program, args);
  const auto took = Clock::now() - start;
  // A failing run throws rather than returning its time.
  if (result.exit_status != 0) throw std::runtime_error(program.string() + " failed");
  return seconds(took);
}

// One row: our value, the baseline, their ratio, per round.
struct Row {
  // The three vectors grow together, one entry per round, and main prints the median of each
  // column.
  std::vector<double> ours, baseline, ratio;
  void add(double o, double b, double r) {
    ours.push_back(o);
    baseline.push_back(b);
    ratio.push_back(r);
  }
};

// Each Row is filled once per round by its round function; the loose vectors feed the notes
// printed under the table.
struct Rows {
  Row latency, polling, direct, link, batch, tool;
  // Where the time goes, for the notes under the table: how late a 50 ms timer wakes a thread on this
  // machine, and the rate a blocking client reaches against the same slow module.
  std::vector<double> timer_late, link_blocking;
  // References that split a gap into the price of the design and the daemon's own cost: the latency of
  // a minimal forwarder with the same window, and the polling cost of a minimal event-loop client.
  std::vector<double> latency_floor, polling_loop;
};

// How late a sleeping thread wakes after a 50 ms timer, without timer slack: the part of the unlock
// latency that any gathering window pays on this machine.
double timer_lateness() {
  // Captured by reference and written only inside the thread, which is joined before the value is
  // returned.
  double late = 0;
  // Timer slack is a per-thread Linux setting, so a fresh thread is used and the benchmark's own
  // threads keep their slack.
  std::thread([&] {
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    const auto start = Clock::now();
    std::this_thread::sleep_for(50ms);
    // The lateness is the measured sleep minus the nominal 50 ms, so a 50.08 ms sleep records 0.08
    // ms.
    late = seconds(Clock::now() - start) - 0.050;
  }).join();
  return late;
}

// Measures unlock latency through the daemon against a bare broker round trip in the same process,
// then measures the same unlock through the minimal forwarder as a reference.
void round_unlock_latency(const Settings& s, tavrin::testing::MosquittoBroker& broker, const std::string& dir,
                          Rows& rows) {
  // One board with one lock and no reply delay, so the time measured is the daemon's and the
  // broker's, not the board's.
  Sim sim(1, 0);
  const std::string config = write_config(dir, "latency.yaml", sim.port(), broker.port(), 1, 1);
  Daemon daemon(config);
  MqttPeer publisher(broker.port(), {});
  MqttPeer responses(broker.port(), {"t/+/+/response"});
  MqttPeer pings(broker.port(), {"bench/ping"});
  // ours collects unlock latencies net of the window; bare collects broker round trips to this
  // process.
  std::vector<double> ours, bare;
  auto unlock_once = [&]() -> double {
    // Both counts are taken before publishing, so only a frame and a response that arrive after
    // this command are matched to it.
    const std::size_t lines = sim.child().line_count();
    // The response is awaited too, so the next unlock does not start while this one is still in
    // flight.
    const std::size_t answered = responses.arrivals();
    const auto sent = Clock::now();
    publisher.publish("t/0/1/command", R"({"action":"unlock"})");
    const auto at = sim.child().wait_line_starting("board 0 ", lines, 10s);
    if (!at || !responses.wait_arrivals(answered + 1)) throw std::runtime_error("an unlock went unanswered");
    const std::string line = sim.child().line(*at);
    // The nanosecond stamp after the last " at " is read as a steady_clock time point, so it
    // compares directly with `sent`; this needs the simulator to stamp with the same monotonic
    // clock.
    const long long ns = std::stoll(line.substr(line.rfind(" at ") + 4));
    const auto frame = Clock::time_point(std::chrono::nanoseconds(ns));
    // For example, a frame 51.2 ms after the publish counts as 1.2 ms.
    return seconds(frame - sent) - kGatheringWindowMs / 1000.0;
  };
  auto ping_once = [&]() -> double {
    // `seen` is also the index of the ping this call awaits, which is where its arrival time is
    // read.
    const std::size_t seen = pings.arrivals();
    const auto sent = Clock::now();
    publisher.publish("bench/ping", "x");
    if (!pings.wait_arrivals(seen + 1)) throw std::runtime_error("a ping went unanswered");
    // The arrival stamp from the subscriber is used instead of the time the wait returned, so
    // wake-up delay in this thread is not counted.
    return seconds(pings.arrival(seen).at - sent);
  };
  // Warm-up results are discarded.
  for (int i = 0; i < 3; ++i) (void)unlock_once(), (void)ping_once();  // connections and caches warm
  for (int i = 0; i < s.latency_samples; ++i) {
    // Interleaved, so a burst of load elsewhere hits both sides alike.
    ours.push_back(unlock_once());
    std::this_thread::sleep_for(20ms);
    bare.push_back(ping_once());
    rows.timer_late.push_back(timer_lateness());
  }
  // Each round adds one median pair, and the ratio of the two medians goes in the ratio column.
  const double o = median(ours), b = median(bare);
  rows.latency.add(o, b, o / b);

  // The same unlock through the minimal forwarder, on a module of its own (it serves one session).
  Sim floor_sim(1, 0);
  // The forwarder gets the module port, the broker port, the topic it listens on and the window
  // length, in that order.
  ChildProcess forwarder = start_child(std::string(TAVRIN_BENCH_DIR) + "/bench-unlock-forwarder",
                                       {std::to_string(floor_sim.port()), std::to_string(broker.port()),
                                        "bench/floor", std::to_string(kGatheringWindowMs)});
  // Sending before the forwarder prints "forwarding" could lose the first publish.
  if (!forwarder.wait_line_starting("forwarding", 0, 10s))
    throw std::runtime_error("the forwarder did not start");
  // The forwarder sends no MQTT response, so completion is judged only by the frame reaching the
  // simulator.
  auto forward_once = [&]() -> double {
    const std::size_t lines = floor_sim.child().line_count();
    const auto sent = Clock::now();
    publisher.publish("bench/floor", "x");
    const auto at = floor_sim.child().wait_line_starting("board 0 ", lines, 10s);
    if (!at) throw std::runtime_error("a forwarded unlock never arrived");
    const std::string line = floor_sim.child().line(*at);
    const long long ns = std::stoll(line.substr(line.rfind(" at ") + 4));
    return seconds(Clock::time_point(std::chrono::nanoseconds(ns)) - sent) - kGatheringWindowMs / 1000.0;
  };
  // Three warm-up forwards are discarded, as for the daemon.
  for (int i = 0; i < 3; ++i) (void)forward_once();
  std::vector<double> floor;
  for (int i = 0; i < s.latency_samples; ++i) {
    floor.push_back(forward_once());
    std::this_thread::sleep_for(20ms);
  }
  // Only the median of each round is kept; main takes the median of those medians.
  rows.latency_floor.push_back(median(floor));
}

// CPU per exchange of one of the reference clients, polling `boards` boards of a module of its own.
double reference_cpu(const std::string& client, int boards, const Settings& s) {
  // Each reference client gets a fresh simulator, so its exchange count starts clean and no other
  // poller shares it.
  Sim sim(boards, 0);
  ChildProcess reference =
      start_child(std::string(TAVRIN_BENCH_DIR) + "/" + client,
                  {std::to_string(sim.port()), std::to_string(kFastestPollMs), std::to_string(boards)});
  return cpu_per_exchange(reference.pid(), sim, s.poll_window);
}

void round_polling_cost(const Settings& s, tavrin::testing::MosquittoBroker& broker, const std::string& dir,
                        Rows& rows) {
  // The daemon's figure and the baseline are measured one after the other, not at the same time.
  double ours = 0, baseline = 0;
  {
    // The daemon and its simulator end at the closing brace, before the baseline client starts, so
    // the two never compete for the CPU.
    Sim sim(16, 0);
    const std::string config = write_config(dir, "polling.yaml", sim.port(), broker.port(), 16, 1);
    Daemon daemon(config);
    ours = cpu_per_exchange(daemon.pid(), sim, s.poll_window);
  }
  // The blocking client polls the same 16 boards at the same period, so the ratio compares equal
  // amounts of work.
  baseline = reference_cpu("bench-blocking-client", 16, s);
  rows.polling.add(ours, baseline, ours / baseline);
  // The event-loop client is recorded only for the notes; it does not enter the table row.
  rows.polling_loop.push_back(reference_cpu("bench-event-loop-client", 16, s));

  // The same exchange through the direct tool's watch, one board.
  double direct = 0, direct_baseline = 0;
  {
    // The direct tool gets its own one-board simulator and a config file of its own.
    Sim sim(1, 0);
    const std::string config = write_config(dir, "direct.yaml", sim.port(), broker.port(), 1, 1);
    // The watch is pointed at board 0, the only board of this simulator, at the fastest poll
    // period.
    ChildProcess watch =
        start_child(program_path("tavrin-direct"),
                    {"--config", config, "watch", "0", "--interval", std::to_string(kFastestPollMs)});
    direct = cpu_per_exchange(watch.pid(), sim, s.poll_window);
  }
  // The matching baseline is the blocking client polling one board.
  direct_baseline = reference_cpu("bench-blocking-client", 1, s);
  rows.direct.add(direct, direct_baseline, direct / direct_baseline);
}

void round_link_and_batch(const Settings& s, tavrin::testing::MosquittoBroker& broker, const std::string& dir,
                          Rows& rows) {
  // Sixteen boards with four locks each, replying after 10 ms: this round measures link
  // throughput, not CPU.
  Sim sim(16, kModuleLatencyMs);
  const std::string config = write_config(dir, "link.yaml", sim.port(), broker.port(), 16, 4);
  Daemon daemon(config);
  // The best rate a link with one exchange in flight can reach: 1000 / 10 = 100 exchanges per
  // second.
  const double limit = 1000.0 / kModuleLatencyMs;

  // A pass over sixteen boards outlasts the poll interval here, so the monitor polls back to back.
  std::this_thread::sleep_for(1s);
  // The status counts are read after the settling second, so the rate covers steady polling only.
  const std::size_t n0 = sim.status_count();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(s.link_window);
  const std::size_t n1 = sim.status_count();
  // The divisor is the measured elapsed time, not the nominal window, because each status_count
  // query itself takes time.
  const double rate = static_cast<double>(n1 - n0) / seconds(Clock::now() - t0);
  rows.link.add(rate, limit, rate / limit);
  {
    // The blocking client runs against a separate simulator with the same delay while the daemon
    // keeps polling its own; its rate goes only into the notes.
    Sim blocking_sim(16, kModuleLatencyMs);
    ChildProcess client =
        start_child(std::string(TAVRIN_BENCH_DIR) + "/bench-blocking-client",
                    {std::to_string(blocking_sim.port()), std::to_string(kFastestPollMs), "16"});
    std::this_thread::sleep_for(1s);
    const std::size_t b0 = blocking_sim.status_count();
    const auto bt0 = Clock::now();
    std::this_thread::sleep_for(s.link_window);
    const std::size_t b1 = blocking_sim.status_count();
    // The measured rate is stored as exchanges per second.
    rows.link_blocking.push_back(static_cast<double>(b1 - b0) / seconds(Clock::now() - bt0));
  }

  // Both peers connect after the blocking client's scope ends, while the daemon keeps running.
  MqttPeer publisher(broker.port(), {});
  MqttPeer responses(broker.port(), {"t/+/+/response"});
  // The clock starts before the first of the 64 publishes, so publishing time is part of the batch
  // figure.
  const auto start = Clock::now();
  for (int board = 0; board < 16; ++board) {
    for (int lock = 1; lock <= 4; ++lock) {
      publisher.publish("t/" + std::to_string(board) + "/" + std::to_string(lock) + "/command",
                        R"({"action":"unlock"})");
    }
  }
  // The 64 counts all responses on the topic, which holds because nothing else sends unlock
  // commands during this round.
  if (!responses.wait_arrivals(64)) throw std::runtime_error("the batch went unanswered");
  // The time is read from arrival 63, the 64th response.
  const double took = seconds(responses.arrival(63).at - start);
  // 64 × 10 / 1000 = 0.64 s, the time if every unlock waited one full reply latency.
  const double floor = 64 * kModuleLatencyMs / 1000.0;
  rows.batch.add(took, floor, took / floor);
}

// The third column of the tool row holds the difference in seconds, not a ratio, and main prints
// it as extra milliseconds.
void round_tool_start(const Settings& s, const std::string& config, Rows& rows) {
  std::vector<double> tool, floor;
  // Both programs are run once first, so the page cache and the dynamic loader are warm before
  // timing.
  const std::filesystem::path tool_program = program_path("tavrin-config");
  const std::vector<std::string> validate{"--config", config, "validate"};
  (void)spawn_seconds(tool_program, validate);
  (void)spawn_seconds("/bin/true", {});
  // Samples alternate, so background load falls on both sides alike.
  for (int i = 0; i < s.spawn_samples; ++i) {
    tool.push_back(spawn_seconds(tool_program, validate));
    floor.push_back(spawn_seconds("/bin/true", {}));
  }
  const double t = median(tool), f = median(floor);
  // For example, 3.1 ms against 0.9 ms records 2.2 ms.
  rows.tool.add(t, f, t - f);
}

// start and after are total RSS in bytes; the anon fields hold the RssAnon part; the counts record
// the load that was actually applied.
struct Footprint {
  // The byte values are stored as doubles so main can divide them directly into MiB.
  double start = 0, after = 0, anon_start = 0, anon_after = 0;
  // exchanges is the simulator's status count when the loop stops, which can exceed the requested
  // number.
  std::size_t exchanges = 0, unlocks = 0, status_commands = 0;
};

// RSS right after start, then after the unlock commands and enough status commands (besides the
// monitor's polls) for the status exchanges asked for.
Footprint footprint(const Settings& s, tavrin::testing::MosquittoBroker& broker, const std::string& dir) {
  // One lock per board, so every command goes to lock 1 of a board.
  Sim sim(16, 0);
  const std::string config = write_config(dir, "footprint.yaml", sim.port(), broker.port(), 16, 1);
  Daemon daemon(config);
  // The pause lets the first monitor passes run before the starting RSS is read.
  std::this_thread::sleep_for(1s);
  Footprint f;
  f.start = tavrin::bench::rss_bytes(daemon.pid());
  f.anon_start = tavrin::bench::rss_bytes(daemon.pid(), "RssAnon");

  MqttPeer publisher(broker.port(), {});
  MqttPeer responses(broker.port(), {"t/+/+/response"});
  // published counts commands sent to the broker; responses.arrivals() counts those answered.
  std::size_t published = 0;
  // A bounded number in flight: the broker would drop what a slow subscriber lets pile up.
  auto send = [&](int board, const char* body) {
    // At most 256 commands are left unanswered: once 300 have been sent, the next send first waits
    // for 44 responses.
    if (published >= 256 && !responses.wait_arrivals(published - 256, 60s)) {
      throw std::runtime_error("commands went unanswered");
    }
    publisher.publish("t/" + std::to_string(board) + "/1/command", body);
    ++published;
  };
  // Unlocks are spread round-robin over boards 0 to 15.
  for (std::size_t i = 0; i < s.footprint_commands; ++i)
    send(static_cast<int>(i % 16), R"({"action":"unlock"})");
  f.unlocks = s.footprint_commands;
  // Each pass waits for every command to be answered before reading the exchange count, so the
  // count is stable when it is compared.
  for (;;) {
    // The wait covers the whole 60 s limit on each pass; any command still unanswered then aborts
    // the footprint run.
    if (!responses.wait_arrivals(published, 60s)) throw std::runtime_error("commands went unanswered");
    // The count includes the monitor's own polls, which is why the loop asks for fewer status
    // commands than the target.
    f.exchanges = sim.status_count();
    if (f.exchanges >= s.footprint_exchanges) break;
    // Each top-up is capped at 5000: with a target of 100'000 and 97'000 reached, 3000 are sent;
    // at 40'000 reached, 5000 are sent.
    const std::size_t more = std::min<std::size_t>(s.footprint_exchanges - f.exchanges, 5000);
    for (std::size_t i = 0; i < more; ++i) send(static_cast<int>(i % 16), R"({"action":"status"})");
    f.status_commands += more;
  }
  // The two seconds of idle come after every command has been answered.
  std::this_thread::sleep_for(2s);  // idle again: what stays is what a long run keeps
  f.after = tavrin::bench::rss_bytes(daemon.pid());
  f.anon_after = tavrin::bench::rss_bytes(daemon.pid(), "RssAnon");
  return f;
}

// The row is written as a Markdown table row; a goal that is not met prints "**no**" in bold.
void print_row(const char* figure, const char* ours, const char* baseline, const char* ratio,
               const char* goal, bool met) {
  std::printf("| %s | %s | %s | %s | %s | %s |\n", figure, ours, baseline, ratio, goal,
              met ? "yes" : "**no**");
}

// Output longer than the 64-byte buffer is cut short by snprintf, never overrun; every fmt passed
// here takes exactly one double.
std::string format(const char* fmt, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, value);
  return buffer;
}

}  // namespace

// The exit status is 2 for a usage error, 1 if any round throws and 0 otherwise.
int main(int argc, char** argv) {
  Settings s;
  bool rounds_given = false;
  for (int i = 1; i < argc; ++i) {
    // A flag that needs a value but comes last falls through to the usage message.
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, and the max turns that into one round;
      // negative values also become 1.
      s.rounds = std::max(1, std::atoi(argv[++i]));
      rounds_given = true;
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      s.quick = true;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      // Only the group names below are accepted; any other value ends with exit status 2 before
      // work starts.
      s.only = argv[++i];
      const std::vector<std::string> groups{"latency", "polling", "link", "tool", "footprint"};
      if (std::find(groups.begin(), groups.end(), s.only) == groups.end()) {
        std::fprintf(stderr, "tavrin-bench: unknown group %s\n", s.only.c_str());
        return 2;
      }
    } else {
      std::fprintf(
          stderr,
          "usage: tavrin-bench [--rounds N] [--quick] [--only latency|polling|link|tool|footprint]\n");
      return 2;
    }
  }
  // The quick settings are applied after parsing, so `--quick` overrides the windows and sample
  // counts wherever it appears, but an explicit `--rounds` keeps its value.
  if (s.quick) {
    if (!rounds_given) s.rounds = 1;
    s.poll_window = 3s;
    s.link_window = 3s;
    s.latency_samples = 8;
    s.spawn_samples = 8;
    s.footprint_exchanges = 10'000;
    s.footprint_commands = 1'000;
  }
  // The total run time is reported as the last line of the output.
  const auto began = Clock::now();
  int status = 0;
  try {
    // The temporary directory and the broker live for the whole try block, so every round shares
    // one broker and writes its configs to the same place.
    const tavrin::testing::TempDir temp("tavrin-bench");
    const std::string dir = temp.path().string();
    tavrin::testing::MosquittoBroker broker;
    // With no `--only`, every group is wanted.
    auto wanted = [&](const char* group) { return s.only.empty() || s.only == group; };
    Rows rows;
    // Written once and reused by every round; no simulator is started for this file.
    const std::string tool_config = write_config(dir, "tool.yaml", 4001, broker.port(), 16, 1);
    // Each round appends one entry per row, so the table's medians are over rounds while each
    // entry is already a median over samples.
    for (int r = 1; r <= s.rounds; ++r) {
      // The progress line goes to stderr, which keeps stdout to the table and its notes.
      std::string progress = "round " + std::to_string(r) + ":";
      if (wanted("latency")) {
        round_unlock_latency(s, broker, dir, rows);
        // Values are read with back(), the entry this round has just added.
        progress += format(" unlock %.3f", rows.latency.ours.back() * 1e3) +
                    format(" vs %.3f ms;", rows.latency.baseline.back() * 1e3);
      }
      if (wanted("polling")) {
        round_polling_cost(s, broker, dir, rows);
        progress += format(" poll %.1f", rows.polling.ours.back() * 1e6) +
                    format(" vs %.1f us;", rows.polling.baseline.back() * 1e6);
      }
      if (wanted("link")) {
        round_link_and_batch(s, broker, dir, rows);
        progress += format(" link %.1f/s;", rows.link.ours.back()) +
                    format(" batch %.0f ms;", rows.batch.ours.back() * 1e3);
      }
      if (wanted("tool")) {
        round_tool_start(s, tool_config, rows);
        progress += format(" tool %.2f", rows.tool.ours.back() * 1e3) +
                    format(" vs %.2f ms", rows.tool.baseline.back() * 1e3);
      }
      std::fprintf(stderr, "%s\n", progress.c_str());
    }
    // Footprint runs once after all rounds, not per round, and is skipped with `--only` of any
    // other group.
    std::optional<Footprint> f;
    if (wanted("footprint")) {
      std::fprintf(stderr, "footprint: %zu status exchanges and %zu commands...\n", s.footprint_exchanges,
                   s.footprint_commands);
      f = footprint(s, broker, dir);
    }

    // Bytes per MiB, used to convert every RSS figure.
    const double mib = 1024.0 * 1024.0;
    // Only rows whose groups ran are printed below this header.
    std::printf("| Figure | Ours | Baseline | Ratio | Goal | Met |\n|---|---|---|---|---|---|\n");
    if (!rows.latency.ratio.empty()) {
      // The table's ratio is the median of the per-round ratios, not the ratio of the two median
      // columns.
      const double ratio = median(rows.latency.ratio);
      print_row("Unlock latency: publish to unlock frame at the module, less the 50 ms gathering window",
                format("%.3f ms", median(rows.latency.ours) * 1e3).c_str(),
                format("%.3f ms (bare broker round trip)", median(rows.latency.baseline) * 1e3).c_str(),
                format("%.2f", ratio).c_str(), "<= 1.5", ratio <= 1.5);
    }
    if (!rows.polling.ratio.empty()) {
      const double ratio = median(rows.polling.ratio);
      print_row("Polling cost: daemon CPU per status exchange, 16 boards every 100 ms",
                format("%.1f us", median(rows.polling.ours) * 1e6).c_str(),
                format("%.1f us (blocking client)", median(rows.polling.baseline) * 1e6).c_str(),
                format("%.2f", ratio).c_str(), "<= 1.5", ratio <= 1.5);
    }
    if (!rows.direct.ratio.empty()) {
      const double ratio = median(rows.direct.ratio);
      print_row("Polling cost: `tavrin-direct watch` CPU per status exchange, one board every 100 ms",
                format("%.1f us", median(rows.direct.ours) * 1e6).c_str(),
                format("%.1f us (blocking client)", median(rows.direct.baseline) * 1e6).c_str(),
                format("%.2f", ratio).c_str(), "<= 1.5", ratio <= 1.5);
    }
    if (f) {
      print_row("Footprint: RSS right after start (16 boards, three broker clients)",
                format("%.1f MiB", f->start / mib).c_str(), "-", "-", "<= 8 MiB", f->start <= 8 * mib);
      // For example, 6.0 MiB rising to 6.2 MiB gives 0.033, printed as +3.3%.
      const double growth = f->after / f->start - 1;
      const std::string load = "Footprint: RSS after " + std::to_string(f->exchanges) +
                               " status exchanges and " + std::to_string(f->unlocks + f->status_commands) +
                               " commands (" + std::to_string(f->unlocks) + " unlock, " +
                               std::to_string(f->status_commands) + " status)";
      print_row(load.c_str(), format("%.1f MiB", f->after / mib).c_str(),
                format("%.1f MiB (at start)", f->start / mib).c_str(),
                format("%+.1f%%", growth * 100).c_str(), "growth <= 5%", growth <= 0.05);
    }
    // The batch row is printed inside this block, since both rows come from the same round
    // function.
    if (!rows.link.ratio.empty()) {
      const double ratio = median(rows.link.ratio);
      print_row("Link efficiency: status exchanges per second, module replying after 10 ms",
                format("%.1f /s", median(rows.link.ours)).c_str(),
                format("%.0f /s (1 / latency)", median(rows.link.baseline)).c_str(),
                format("%.3f", ratio).c_str(), ">= 0.98", ratio >= 0.98);
      // The batch uses the same per-round median of ratios as the other rows.
      const double batch = median(rows.batch.ratio);
      print_row("Batch throughput: 64 unlocks on 16 boards, spacing 0, first publish to last response",
                format("%.0f ms", median(rows.batch.ours) * 1e3).c_str(),
                format("%.0f ms (64 x 10 ms reply latency)", median(rows.batch.baseline) * 1e3).c_str(),
                format("%.2f", batch).c_str(), "<= 1.2", batch <= 1.2);
    }
    if (!rows.tool.ratio.empty()) {
      // The median of the per-round differences, converted to milliseconds; the goal allows up to
      // 5 ms over starting `/bin/true`.
      const double extra_ms = median(rows.tool.ratio) * 1e3;
      print_row("Tool start: `tavrin-config validate` wall time",
                format("%.2f ms", median(rows.tool.ours) * 1e3).c_str(),
                format("%.2f ms (`/bin/true`)", median(rows.tool.baseline) * 1e3).c_str(),
                format("%+.2f ms", extra_ms).c_str(), "<= +5 ms", extra_ms <= 5);
    }
    // hardware_concurrency may report 0 when the count is unknown.
    std::printf(
        "\nMedians over %d round(s) (footprint: one run) on %u cores, on a shared machine: the figures are "
        "noisy.\n",
        s.rounds, std::thread::hardware_concurrency());
    if (!rows.polling.ratio.empty()) {
      std::printf("Polling cost is the marginal task-clock CPU over %.0f s of steady polling.\n",
                  seconds(s.poll_window));
    }
    if (!rows.latency.ratio.empty()) {
      std::printf(
          "Unlock latency is the median of %d unlocks and %d bare round trips per round, interleaved.\n",
          s.latency_samples, s.latency_samples);
    }
    if (!rows.latency_floor.empty()) {
      // The forwarder's median is compared with both the bare round trip and the daemon,
      // separating the cost of the window design from the daemon's own.
      const double floor = median(rows.latency_floor);
      std::printf(
          "A minimal forwarder (a blocking broker client that sleeps out the 50 ms window and writes the "
          "frame) "
          "takes %.3f ms (%.2f x the bare round trip); the daemon takes %.2f x the forwarder.\n",
          floor * 1e3, floor / median(rows.latency.baseline), median(rows.latency.ours) / floor);
    }
    if (!rows.polling_loop.empty()) {
      const double loop = median(rows.polling_loop);
      // Dividing by the blocking client shows the price of an event loop; dividing the daemon by
      // the loop client shows what is left to the daemon.
      std::printf(
          "A minimal event-loop client (one Asio loop and coroutine, no tasks or queues) costs %.1f us per "
          "exchange (%.2f x the blocking client); the daemon costs %.2f x that client.\n",
          loop * 1e6, loop / median(rows.polling.baseline), median(rows.polling.ours) / loop);
    }
    if (!rows.timer_late.empty()) {
      std::printf(
          "A thread sleeping on a 50 ms timer wakes %.3f ms late here (median): the gathering window pays "
          "that, the bare round trip does not.\n",
          median(rows.timer_late) * 1e3);
    }
    if (!rows.link_blocking.empty()) {
      // Multiplying the rate by 10 / 1000 turns it into a fraction of the 100 /s limit.
      std::printf(
          "Against the same module (10 ms replies) the blocking client reaches %.1f /s (%.3f of 1 / "
          "latency).\n",
          median(rows.link_blocking), median(rows.link_blocking) * kModuleLatencyMs / 1000.0);
    }
    if (f) {
      std::printf(
          "Of the daemon's RSS, %.1f MiB at start and %.1f MiB after the load are its own anonymous memory; "
          "the rest are pages of shared libraries and of the program file.\n",
          f->anon_start / mib, f->anon_after / mib);
    }
    // Printed only when every group succeeds; a thrown error skips the table and goes to the
    // catch.
    std::printf("Took %.0f s.\n", seconds(Clock::now() - began));
  } catch (const std::exception& e) {
    // Only the message is printed; the temporary directory, the broker and every child still alive
    // are destroyed as the try block unwinds.
    std::fprintf(stderr, "tavrin-bench: %s\n", e.what());
    status = 1;
  }
  // The status is 1 if any group threw, otherwise 0.
  return status;
}
