// Measures what a user choosing a controller would: the CPU that one board exchange costs us, beside
// a minimal blocking client doing the same exchange against the same simulated module in the same run.
// Machines here are shared and noisy, so each figure is the marginal CPU of a long run over a short one
// (start-up cancels out), the median of several rounds, and only the ratio is a result.
//   tavrin-bench [--rounds N] [--interval MS]

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's standard output, when captured
};

Child start(const std::vector<std::string>& args, bool capture) {
  int pipe_fds[2] = {-1, -1};
  if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(capture ? pipe_fds[1] : null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (capture) ::close(pipe_fds[1]);
  return Child{pid, pipe_fds[0]};
}

// The CPU seconds the child's threads have run so far, from the scheduler's own nanosecond account
// (the task clock): rusage is kept in ticks, too coarse for a few milliseconds of work.
double cpu_seconds(pid_t pid) {
  double total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(entry.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  return total;
}

// Takes the child's CPU time, then stops it.
double stop(const Child& child) {
  const double cpu = cpu_seconds(child.pid);
  ::kill(child.pid, SIGINT);
  ::waitpid(child.pid, nullptr, 0);
  return cpu;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::size_t count_lines_starting(int fd, const std::string& prefix) {
  std::string all;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t end = all.find('\n', at);
    if (all.compare(at, prefix.size(), prefix) == 0) ++count;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return count;
}

struct Run {
  double cpu = 0;
  double exchanges = 0;
};

enum class Program { kDirect, kBlocking };

Run run_once(Program program, std::chrono::milliseconds duration, int interval_ms, const std::string& dir) {
  Child sim = start({std::string(TAVRIN_BIN_DIR) + "/sim-bridge", "--port", "0", "--board", "0"}, true);
  const std::string banner = read_line(sim.out);
  const auto colon = banner.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("sim-bridge did not start: " + banner);
  const std::string port = banner.substr(colon + 1);

  std::vector<std::string> args;
  if (program == Program::kDirect) {
    const std::string config = dir + "/config.yaml";
    std::ofstream(config) << "connection:\n  host: 127.0.0.1\n  port: " << port
                          << "\nmqtt:\n  broker: 127.0.0.1:1883\n  clientId: bench\n  topics:\n"
                             "    serviceStatus: t/{serviceId}/status\n"
                             "    boardConnection: t/{boardId}/connection\n"
                             "    lockCommand: t/{boardId}/{lockNumber}/command\n"
                             "    lockResponse: t/{boardId}/{lockNumber}/response\n"
                             "    lockStatus: t/{boardId}/{lockNumber}/status\n"
                             "    doorStatus: t/{boardId}/{lockNumber}/door\n"
                             "boards:\n  addresses: [0]\n  pollInterval: 1000\n  maxConsecutiveFailures: 3\n"
                             "lockDetection:\n  connectedLocks:\n    0: [1]\n"
                             "logging:\nadvanced:\n  maxUnlockTime: 0\n  defaultUnlockTime: 500\n";
    args = {std::string(TAVRIN_BIN_DIR) + "/tavrin-direct", "--config", config,  "watch",
            "0",                                              "--interval", std::to_string(interval_ms)};
  } else {
    args = {std::string(TAVRIN_BENCH_DIR) + "/bench-blocking-client", port, std::to_string(interval_ms)};
  }
  Child client = start(args, false);
  std::this_thread::sleep_for(duration);
  Run run;
  run.cpu = stop(client);
  // The simulator prints what it received every 100 ms; let it catch up before it stops.
  std::this_thread::sleep_for(300ms);
  ::kill(sim.pid, SIGINT);
  run.exchanges = static_cast<double>(count_lines_starting(sim.out, "board 0"));
  ::close(sim.out);
  ::waitpid(sim.pid, nullptr, 0);
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Marginal CPU seconds per exchange: a long run minus a short one.
double cpu_per_exchange(Program program, int interval_ms, const std::string& dir) {
  const Run brief = run_once(program, 2000ms, interval_ms, dir);
  const Run full = run_once(program, 8000ms, interval_ms, dir);
  const double exchanges = full.exchanges - brief.exchanges;
  if (exchanges <= 0) throw std::runtime_error("no exchanges counted");
  return (full.cpu - brief.cpu) / exchanges;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int interval_ms = 100;  // the watch's shortest period
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--interval") == 0) interval_ms = std::max(1, std::atoi(argv[i + 1]));
  }
  char dir_template[] = "/tmp/tavrin-bench-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  try {
    std::vector<double> ours, baseline, ratios;
    for (int r = 0; r < rounds; ++r) {
      // Interleaved, so a burst of load elsewhere on the machine hits both sides alike.
      ours.push_back(cpu_per_exchange(Program::kDirect, interval_ms, dir));
      baseline.push_back(cpu_per_exchange(Program::kBlocking, interval_ms, dir));
      ratios.push_back(ours.back() / baseline.back());
      std::fprintf(stderr, "round %d: %.1f us vs %.1f us\n", r + 1, ours.back() * 1e6, baseline.back() * 1e6);
    }
    std::printf("| Figure | Ours | Baseline | Ratio | Goal |\n|---|---|---|---|---|\n");
    std::printf("| CPU per board exchange (`tavrin-direct watch`, %d ms) | %.1f us | %.1f us (blocking client) | %.2f | <= 1.5 |\n",
                interval_ms, median(ours) * 1e6, median(baseline) * 1e6, median(ratios));
    std::printf("\nMedians of %d rounds; each the marginal CPU (task clock) of an 8 s run over a 2 s run; %u cores.\n", rounds,
                std::thread::hardware_concurrency());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrin-bench: %s\n", e.what());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
