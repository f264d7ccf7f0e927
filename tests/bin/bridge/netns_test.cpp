// The sweep and the adoption end to end, on networks that exist only inside network namespaces this
// test creates: the tool runs in a "host" namespace, the simulated module's web pages listen on port
// 80 in a "module" namespace, and a veth pair joins the two. Nothing is ever sent outside them.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/discovery/command.hpp"
#include "support/child_process.hpp"
#include "support/config_text.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_output.hpp"
#include "support/wait.hpp"

namespace fs = std::filesystem;

namespace tavrin {
namespace {

using bridge::discovery::run_command;
using testing::ChildProcess;
using testing::ProgramResult;
using testing::read_file;
using testing::without_timestamps;

const std::string kModuleMac = "02:13:00:00:00:02";
const std::string kHeader = "sweeping for bridges (port 80 only; 4001 is never probed)...\n";
const std::string kConfig = "connection:\n  host: 192.168.1.50   # bridge\n  port: 4001\nmqtt:\n";

// The line after an adoption onto 10.214.1.0/24 of a module that keeps its factory gateway.
std::string kept_gateway_note(const std::string& new_ip) {
  return "note: the module keeps gateway 192.168.0.1, outside 10.214.1.0/24; set gateway and netmask with "
         "`bridge set-ip " +
         new_ip + " <GATEWAY> <NETMASK>`\n";
}

std::string ip_program() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// Runs `ip` with the arguments; gives the error text, empty on success.
std::string ip(std::vector<std::string> args) {
  args.insert(args.begin(), ip_program());
  const auto r = run_command(args);
  if (!r) return r.error();
  if (!r->success) return r->err.empty() ? "failed" : r->err;
  return "";
}

// A process of user nobody that holds an exclusive lock on `path` (which it must be able to open)
// until the holder goes; it dies with the thread that made it, should the test crash.
class HeldByNobody {
 public:
  explicit HeldByNobody(const fs::path& path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const std::string name = path.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe between fork and exec in a threaded process.
      ::close(ready[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
      if (::write(ready[1], "h", 1) != 1) ::_exit(4);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char c;
    held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~HeldByNobody() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  HeldByNobody(const HeldByNobody&) = delete;
  HeldByNobody& operator=(const HeldByNobody&) = delete;

  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// Two namespaces joined by a veth pair, a simulated module in one, and a scratch directory, all named
// after this process and test so parallel runs never meet; everything goes when the fixture does,
// whether the test passed or not.
//   module namespace: <module_if> 10.213.1.2/24 (a network the host is not on) and 10.214.1.7/24
//   host namespace:   <host_if>   10.214.1.1/24 (the host's own network)
class NetnsSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const std::string id = std::to_string(::getpid()) + "x" + std::to_string(counter++);
    host_ns_ = "tvbh" + id;
    module_ns_ = "tvbm" + id;
    // "veth" keeps it off the list of interfaces the tool picks by itself.
    host_if_ = "veth" + id;
    module_if_ = "tvm" + id;
    if (ip_program().empty()) GTEST_SKIP() << "needs the ip command (iproute2)";
    if (const auto e = ip({"netns", "add", host_ns_}); !e.empty()) {
      GTEST_SKIP() << "needs root and network namespaces; `ip netns add` said: " << e;
    }
    created_.push_back(host_ns_);
    ASSERT_EQ(ip({"netns", "add", module_ns_}), "");
    created_.push_back(module_ns_);
    const std::vector<std::vector<std::string>> setup = {
        {"link", "add", host_if_, "netns", host_ns_, "type", "veth", "peer", "name", module_if_, "netns",
         module_ns_},
        {"-n", module_ns_, "link", "set", module_if_, "address", kModuleMac},
        {"-n", module_ns_, "addr", "add", "10.213.1.2/24", "dev", module_if_},
        {"-n", module_ns_, "addr", "add", "10.214.1.7/24", "dev", module_if_},
        {"-n", module_ns_, "link", "set", "lo", "up"},
        {"-n", module_ns_, "link", "set", module_if_, "up"},
        {"-n", host_ns_, "addr", "add", "10.214.1.1/24", "dev", host_if_},
        {"-n", host_ns_, "link", "set", "lo", "up"},
        {"-n", host_ns_, "link", "set", host_if_, "up"},
    };
    for (const auto& command : setup) ASSERT_EQ(ip(command), "") << command[2];
    // Open like any other directory: a case runs the tool as another user.
    using enum fs::perms;
    fs::permissions(dir_.path(), group_read | group_exec | others_read | others_exec, fs::perm_options::add);
    std::ofstream(config_) << kConfig;
    ::chmod(config_.c_str(), 0604);
    fs::permissions(lock_dir_, fs::perms::all | fs::perms::sticky_bit);
  }

  void TearDown() override {
    sim_.reset();
    for (const auto& ns : created_) EXPECT_EQ(ip({"netns", "del", ns}), "") << ns;
    for (const auto& ns : created_) EXPECT_FALSE(fs::exists("/run/netns/" + ns)) << ns;
  }

  // A fresh module, the one before gone first.
  void start_module(std::vector<std::string> extra = {}) {
    sim_.reset();
    std::vector<std::string> args{
        "netns",     "exec",    module_ns_, testing::program_path("sim-bridge-web").string(),
        "--address", "0.0.0.0", "--port",   "80"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_ = std::make_unique<ChildProcess>(ip_program(), args);
    ASSERT_TRUE(sim_->wait_for_output("listening on 0.0.0.0:80\n")) << sim_->out();
  }

  // `command` (a program and its arguments, run in the host namespace) in a mount namespace of its own
  // whose /run is a file system of its own, holding only the machine's network namespaces and, as
  // /run/lock and /run/tavrin-bridge (where the locks of other users and of root live), its fixture's
  // directories: the runs of one test share their lock, other tests running at the same time do not
  // take it, and nothing is left in the machine's /run. `script` runs first and `after` once the
  // command ended; the shell ends with the command's status.
  std::vector<std::string> in_namespaces(const std::vector<std::string>& command,
                                         const std::string& script = "",
                                         const std::string& after = "") const {
    std::vector<std::string> full{
        "--mount", "--propagation", "private", "/bin/sh", "-c",
        // Built aside, then moved over /run at once; -n: the mount table lives in the /run it hides.
        "mount -n -t tmpfs tavrin-run \"$2\" && mkdir \"$2/netns\" \"$2/lock\" \"$2/tavrin-bridge\" && "
        "mount -n --rbind /run/netns \"$2/netns\" && mount -n --bind \"$0\" \"$2/lock\" && "
        "mount -n --bind \"$1\" \"$2/tavrin-bridge\" && mount -n --move \"$2\" /run && shift 2 && " +
            script + (after.empty() ? "exec \"$@\"" : "\"$@\"; s=$?; " + after + "; exit $s"),
        lock_dir_.string(), root_lock_dir_.string(), run_stage_.path().string(), ip_program(), "netns",
        "exec", host_ns_};
    full.insert(full.end(), command.begin(), command.end());
    return full;
  }
  std::vector<std::string> tool_args(const std::vector<std::string>& args) const {
    std::vector<std::string> command{testing::program_path("bridge").string()};
    command.insert(command.end(), args.begin(), args.end());
    return in_namespaces(command);
  }
  ProgramResult run(const std::vector<std::string>& args, ChildProcess::Env env = {{"NO_COLOR", "1"}}) {
    return testing::run_with_env(unshare_program(), tool_args(args), env, dir_.path());
  }
  // A command the tool must refuse before any form reaches the module: its output, its error, status 1
  // and the configuration file as it was.
  struct RefusedWrite {
    std::vector<std::string> args;
    std::string out;
    std::string error;
  };
  void expect_refused_before_write(const RefusedWrite& c) {
    const auto r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "error: " + c.error);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(read_file(config_), kConfig);
    EXPECT_EQ(sim_->out().find("request POST /system.html"), std::string::npos) << sim_->out();
  }
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args) {
    return std::make_unique<ChildProcess>(unshare_program(), tool_args(args),
                                          ChildProcess::Env{{"NO_COLOR", "1"}}, dir_.path());
  }
  static std::string unshare_program() {
    for (const char* path : {"/usr/bin/unshare", "/bin/unshare"}) {
      if (::access(path, X_OK) == 0) return path;
    }
    return "unshare";
  }

  // An `ip` first on the tool's PATH that announces each `addr add` and `addr del` (its pid in
  // "{add|del}.started", its verb appended to "calls") and holds it until the test creates
  // "{add|del}.go", then runs the real command: a signal sent after the announcement surely lands
  // while the command runs.
  void install_stand_in_ip() {
    fs::create_directories(dir_ / "bin");
    // Gives up when the test's directory is gone, so a failed test leaves no stand-in behind.
    std::ofstream(dir_ / "bin" / "ip")
        << "#!/bin/sh\n"
           "d='" +
               dir_.path().string() +
               "'\n"
               "if [ \"$1\" = addr ] && { [ \"$2\" = add ] || [ \"$2\" = del ]; }; then\n"
               "  echo \"$2\" >> \"$d/calls\"\n"
               // Renamed into place: a test that sees the file reads a whole pid, never an empty one.
               "  echo $$ > \"$d/$2.pid\" && mv \"$d/$2.pid\" \"$d/$2.started\"\n"
               "  while [ -d \"$d\" ] && [ ! -e \"$d/$2.go\" ]; do sleep 0.01; done\n"
               "fi\n"
               "exec " +
               ip_program() + " \"$@\"\n";
    fs::permissions(dir_ / "bin" / "ip", fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
    reset_stand_in();
  }
  void reset_stand_in() {
    for (const char* name : {"calls", "add.started", "add.go", "del.started", "del.go"})
      fs::remove(dir_ / name);
  }
  void let_go(const std::string& verb) { std::ofstream(dir_ / (verb + ".go")) << ""; }
  std::string calls() const { return read_file(dir_ / "calls"); }
  int stand_in_pid(const std::string& verb) const {
    return std::atoi(read_file(dir_ / (verb + ".started")).c_str());
  }
  // The tool with the stand-in first on its PATH, in a process group (and session) of its own, as a
  // shell's foreground job is: a signal to the group reaches everything the tool did not move out.
  std::unique_ptr<ChildProcess> start_with_stand_in(const std::vector<std::string>& args) {
    std::vector<std::string> command{setsid_program(), testing::program_path("bridge").string()};
    command.insert(command.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    return std::make_unique<ChildProcess>(
        unshare_program(), in_namespaces(command),
        ChildProcess::Env{{"NO_COLOR", "1"},
                          {"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}},
        dir_.path());
  }
  static std::string setsid_program() {
    for (const char* path : {"/usr/bin/setsid", "/bin/setsid"}) {
      if (::access(path, X_OK) == 0) return path;
    }
    return "setsid";
  }

  // The IPv4 addresses on the host side of the veth pair.
  std::string host_addresses() const {
    const auto r = run_command({ip_program(), "-n", host_ns_, "-4", "-o", "addr", "show", "dev", host_if_});
    return r ? r->out : r.error();
  }
  bool alias_present() const { return host_addresses().find("10.213.") != std::string::npos; }

  std::string host_ns_, module_ns_, host_if_, module_if_;
  std::vector<std::string> created_;
  testing::TempDir dir_{"tavrin-netns"};
  const fs::path config_ = dir_ / "config.yaml";
  testing::TempDir lock_{"tavrin-netns-lock"};
  const fs::path lock_dir_ = lock_.path();
  testing::TempDir root_lock_{"tavrin-netns-root-lock"};
  const fs::path root_lock_dir_ = root_lock_.path();
  testing::TempDir run_stage_{"tavrin-netns-run"};
  std::unique_ptr<ChildProcess> sim_;
};

TEST_F(NetnsSweep, DiscoverReachesAForeignRangeThroughATemporaryAlias) {
  start_module();
  const auto r = run({"discover", "10.213.1.0/29", "--iface", host_if_},
                     {{"NO_COLOR", "1"}, {"TAVRIN_LOG", "tavrin::bridge::discovery=debug,info"}});
  EXPECT_EQ(without_timestamps(r.out),
            kHeader + "DEBUG tavrin::bridge::discovery: added temporary alias 10.213.1.6/29 on " + host_if_ +
                "\n" + "  10.213.1.2 [" + kModuleMac + "] Zlgmcu Corporation via 10.213.1.6/29 dev " +
                host_if_ + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(alias_present()) << host_addresses();
  EXPECT_NE(host_addresses().find("10.214.1.1/24"), std::string::npos);
}

TEST_F(NetnsSweep, DiscoverReportsEachModuleOnceAndKeepsLocalRangesWithoutAlias) {
  start_module();
  const auto r = run({"discover", "bogus", "10.213.1.2", "10.213.1.0/29", "10.214.1.7", "10.213.1.2",
                      "--iface", host_if_, "10.213.1.0/21"});
  EXPECT_EQ(
      r.out,
      kHeader +
          "  skipped bogus: invalid IP/CIDR: bogus\n"
          "  skipped 10.213.1.0/21: range 10.213.1.0/21 has 2046 hosts; keep it at 1024 or fewer (/22+)\n"
          "  10.213.1.2 [" +
          kModuleMac + "] Zlgmcu Corporation via 10.213.1.3/24 dev " + host_if_ + "\n  10.214.1.7 [" +
          kModuleMac + "] Zlgmcu Corporation\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_FALSE(alias_present()) << host_addresses();
}

TEST_F(NetnsSweep, AForeignRangeWithoutAnAliasIsSkipped) {
  start_module();
  // The only interface besides lo is a veth device, which the tool never picks by itself.
  auto r = run({"discover", "10.213.1.0/29"});
  EXPECT_EQ(r.out,
            kHeader + "  skipped 10.213.1.0/29: no up network interface to alias onto\nno bridges found\n");
  EXPECT_EQ(r.exit_status, 0);

  const std::string missing = "tvno" + std::to_string(::getpid());
  const auto own = run_command(
      {ip_program(), "netns", "exec", host_ns_, "ip", "addr", "add", "10.213.1.6/29", "dev", missing});
  ASSERT_TRUE(own && !own->success);
  std::string detail = own->err;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  r = run({"discover", "10.213.1.0/29", "--iface", missing});
  EXPECT_EQ(r.out, kHeader + "  skipped 10.213.1.0/29: cannot add temporary alias 10.213.1.6/29 on " +
                       missing + " (" + detail +
                       "); foreign-subnet discovery needs root — rerun with sudo\nno bridges found\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(sim_->out().find("request "), std::string::npos) << sim_->out();
}

TEST_F(NetnsSweep, AdoptThroughAnAliasRewritesTheConfigurationFile) {
  start_module();
  const auto r =
      run({"adopt", "10.214.1.7", "--from", "10.213.1.2", "--iface", host_if_, "--config", "config.yaml"});
  EXPECT_EQ(r.out, kHeader + "  10.213.1.2 [" + kModuleMac + "] Zlgmcu Corporation via 10.213.1.3/24 dev " +
                       host_if_ +
                       "\n"
                       "adopting 10.213.1.2 -> 10.214.1.7\n"
                       "holding a temporary alias on " +
                       host_if_ +
                       " to reach 10.213.1.2\n"
                       "updated connection.host in config.yaml to 10.214.1.7\n"
                       "waiting for the module to come back at 10.214.1.7\n"
                       "bridge is answering at 10.214.1.7\n" +
                       kept_gateway_note("10.214.1.7"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(read_file(config_), "connection:\n  host: 10.214.1.7  # bridge\n  port: 4001\nmqtt:\n");
  struct stat info {};
  ASSERT_EQ(::stat(config_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
  EXPECT_EQ(fs::directory_iterator(dir_.path())->path().filename(), "config.yaml");
  EXPECT_FALSE(alias_present()) << host_addresses();
  ASSERT_TRUE(sim_->wait_for_output("request GET /reset.html\n")) << sim_->out();
  // The settings are read back before the reboot is asked for.
  EXPECT_NE(sim_->out().find("request GET /\nrequest POST /LOGIN\nrequest GET /system.html\n"
                             "request POST /system.html\nholds mode 1 ip 10.214.1.7\nrequest POST /LOGIN\n"
                             "request GET /system.html\nrequest GET /reset.html\n"),
            std::string::npos)
      << sim_->out();
}

TEST_F(NetnsSweep, AdoptOnTheHostsOwnNetworkHoldsNoAliasAndADryRunChangesNothing) {
  // A gateway inside the new subnet: nothing to note.
  start_module({"--gateway", "10.214.1.1"});
  auto r = run({"adopt", "10.214.1.8", "--from", "10.214.1.7", "--dry-run", "--config", "config.yaml"});
  EXPECT_EQ(r.out,
            kHeader + "  10.214.1.7 [" + kModuleMac +
                "] Zlgmcu Corporation\nadopting 10.214.1.7 -> 10.214.1.8\n(dry run: nothing was changed)\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(read_file(config_), kConfig);

  r = run({"--config", "config.yaml", "adopt", "10.214.1.7", "--from", "10.214.1.7"});
  EXPECT_EQ(r.out, kHeader + "  10.214.1.7 [" + kModuleMac +
                       "] Zlgmcu Corporation\nadopting 10.214.1.7 -> 10.214.1.7\n"
                       "updated connection.host in config.yaml to 10.214.1.7\n"
                       "waiting for the module to come back at 10.214.1.7\n"
                       "bridge is answering at 10.214.1.7\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(read_file(config_), "connection:\n  host: 10.214.1.7  # bridge\n  port: 4001\nmqtt:\n");
  EXPECT_FALSE(alias_present()) << host_addresses();
}

TEST_F(NetnsSweep, AdoptNeedsExactlyOneModule) {
  ASSERT_EQ(ip({"-n", module_ns_, "addr", "add", "10.213.1.3/24", "dev", module_if_}), "");
  start_module();
  auto r =
      run({"adopt", "10.214.1.9", "--from", "10.213.1.0/29", "--iface", host_if_, "--config", "config.yaml"});
  const std::string via = " Zlgmcu Corporation via 10.213.1.6/29 dev " + host_if_ + "\n";
  EXPECT_EQ(r.out,
            kHeader + "  10.213.1.2 [" + kModuleMac + "]" + via + "  10.213.1.3 [" + kModuleMac + "]" + via);
  EXPECT_EQ(r.err, "error: 2 bridges found; use --from to pick one: 10.213.1.2, 10.213.1.3\n");
  EXPECT_EQ(r.exit_status, 1);

  r = run({"adopt", "10.214.1.9", "--from", "10.213.1.4", "--iface", host_if_, "--config", "config.yaml"});
  EXPECT_EQ(r.out, kHeader + "no bridges found\n");
  EXPECT_EQ(r.err, "error: no bridge found to adopt; narrow the search with --from\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(read_file(config_), kConfig);
  EXPECT_FALSE(alias_present()) << host_addresses();
}

TEST_F(NetnsSweep, AFailedWriteStillRemovesTheAlias) {
  start_module({"--password", "not-the-factory-one"});
  const auto r =
      run({"adopt", "10.214.1.7", "--from", "10.213.1.2", "--iface", host_if_, "--config", "config.yaml"});
  EXPECT_TRUE(r.out.ends_with("holding a temporary alias on " + host_if_ + " to reach 10.213.1.2\n"))
      << r.out;
  EXPECT_EQ(r.err, "error: bridge web login rejected: wrong password\n");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(read_file(config_), kConfig);
  EXPECT_FALSE(alias_present()) << host_addresses();
}

TEST_F(NetnsSweep, AStopWhileTheAliasIsHeldRemovesItFirst) {
  start_module({"--stall-login"});
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    auto adopt = start(
        {"adopt", "10.214.1.7", "--from", "10.213.1.2", "--iface", host_if_, "--config", "config.yaml"});
    ASSERT_TRUE(adopt->wait_for_output("holding a temporary alias on " + host_if_)) << adopt->out();
    // The login that never gets an answer is under way, so the alias is in place.
    ASSERT_TRUE(testing::wait_until([&] { return alias_present(); })) << host_addresses();
    adopt->signal(signal);
    const auto r = adopt->finish();
    EXPECT_EQ(r.exit_status, -1);  // ended by the signal
    EXPECT_EQ(r.signal, signal);
    EXPECT_FALSE(alias_present()) << host_addresses();
    EXPECT_EQ(read_file(config_), kConfig);
    // The new file prepared beside it went with the run.
    EXPECT_EQ(fs::directory_iterator(dir_.path())->path().filename(), "config.yaml");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
  }

  // The same during a sweep of a foreign range, whose probes take a few seconds.
  auto discover = start({"discover", "10.213.1.0/24", "--iface", host_if_});
  ASSERT_TRUE(testing::wait_until([&] { return alias_present(); })) << host_addresses();
  discover->signal(SIGTERM);
  const auto r = discover->finish();
  EXPECT_EQ(r.exit_status, -1);
  EXPECT_EQ(r.out, kHeader);
  EXPECT_FALSE(alias_present()) << host_addresses();
}

TEST_F(NetnsSweep, AStopWhileIpAddsOrRemovesTheAliasEndsTheRunWithoutIt) {
  start_module();
  install_stand_in_ip();
  struct Case {
    const char* window;  // the `ip addr` verb under way when the signal comes
    int signal;
    bool to_group;  // as Ctrl-C at a terminal does, or to the tool alone
  };
  const Case cases[] = {
      {"add", SIGINT, true}, {"add", SIGTERM, false}, {"add", SIGHUP, true},
      {"del", SIGINT, true}, {"del", SIGTERM, false}, {"del", SIGHUP, false},
  };
  for (const auto& c : cases) {
    const std::string window = c.window;
    SCOPED_TRACE(window + " " + std::to_string(c.signal) + (c.to_group ? " to the group" : ""));
    reset_stand_in();
    let_go(window == "add" ? "del" : "add");
    // Two foreign ranges: a run that went on after the signal would add a second alias.
    auto tool = start_with_stand_in({"discover", "10.213.1.0/29", "10.213.2.0/29", "--iface", host_if_});
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(dir_ / (window + ".started")); })) << tool->out();
    if (c.to_group) {
      ::kill(-tool->pid(), c.signal);
    } else {
      tool->signal(c.signal);
    }
    let_go(window);
    const auto r = tool->finish();
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.exit_status, -1);
    EXPECT_EQ(r.out, kHeader);
    EXPECT_EQ(calls(), "add\ndel\n");
    EXPECT_FALSE(alias_present()) << host_addresses();
  }
}

TEST_F(NetnsSweep, AnIpKilledWhileAddingIsReportedAsInterruptedAndUndone) {
  start_module();
  install_stand_in_ip();
  let_go("del");
  auto tool = start_with_stand_in({"discover", "10.213.1.0/29", "--iface", host_if_});
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(dir_ / "add.started"); })) << tool->out();
  const int pid = stand_in_pid("add");
  ASSERT_GT(pid, 0);  // kill() would take 0 for the test's own process group
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto r = tool->finish();
  EXPECT_EQ(r.out,
            kHeader + "  skipped 10.213.1.0/29: interrupted while adding temporary alias 10.213.1.6/29 on " +
                host_if_ + " (`ip` ended by signal " + std::to_string(SIGTERM) + ")\nno bridges found\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(calls(), "add\ndel\n");  // in case it got as far as the kernel
  EXPECT_FALSE(alias_present()) << host_addresses();
}

TEST_F(NetnsSweep, AClosedOutputIsAWriteErrorAndTheAliasStillGoes) {
  start_module();
  // Standard output is a pipe whose reader is already gone: every write fails with EPIPE.
  const fs::path fifo = dir_ / "out";
  const std::vector<std::string> args{
      "-c",          "mkfifo \"$0\" && exec \"$@\" 4<>\"$0\" 5>\"$0\" 4<&- >&5 5>&-",
      fifo.string(), ip_program(),
      "netns",       "exec",
      host_ns_,      testing::program_path("bridge").string(),
      "discover",    "10.213.1.0/29",
      "--iface",     host_if_};
  // The debug line about the alias is written while the alias is held.
  const auto r = testing::run_with_env(
      "/bin/sh", args, {{"NO_COLOR", "1"}, {"TAVRIN_LOG", "tavrin::bridge::discovery=debug,info"}},
      dir_.path());
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "error: could not write to standard output\n");
  EXPECT_FALSE(alias_present()) << host_addresses();
}

TEST_F(NetnsSweep, RangesThatAreNoNetworkNeverBecomeAnAlias) {
  start_module();
  install_stand_in_ip();
  let_go("add");
  let_go("del");
  const auto tool = start_with_stand_in({"discover", "127.0.0.1", "224.0.0.1", "0.0.0.0", "255.255.255.255",
                                         "240.1.2.0/24", "--iface", host_if_});
  const auto r = tool->finish();
  EXPECT_EQ(r.out,
            kHeader +
                "  skipped 127.0.0.1: range 127.0.0.1 is loopback (127.0.0.0/8) and is never swept\n"
                "  skipped 224.0.0.1: range 224.0.0.1 is multicast (224.0.0.0/4) and is never swept\n"
                "  skipped 0.0.0.0: range 0.0.0.0 is \"this network\" (0.0.0.0/8) and is never swept\n"
                "  skipped 255.255.255.255: range 255.255.255.255 is the broadcast address and is never "
                "swept\n"
                "  skipped 240.1.2.0/24: range 240.1.2.0/24 is reserved (240.0.0.0/4) and is never swept\n"
                "no bridges found\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(host_addresses().find("inet 127.") == std::string::npos &&
                host_addresses().find("inet 224.") == std::string::npos,
            true)
      << host_addresses();
}

TEST_F(NetnsSweep, AConfigurationThatCannotBeRewrittenStopsAdoptionBeforeTheModuleIsTouched) {
  start_module();
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    bool as_nobody;
    std::string error;
  };
  const Case cases[] = {
      {"a read-only file of the user's own", kConfig, 0444, true,
       "error: could not write config.yaml: Permission denied\n"},
      {"no host line to rewrite", "connection:\n  port: 4001\n", 0644, false,
       "error: could not find `host:` under `connection:` in config.yaml\n"},
      {"no file", "", 0, false, "error: could not read config.yaml: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config_);
    if (!c.text.empty()) {
      std::ofstream(config_) << c.text;
      ASSERT_EQ(::chmod(config_.c_str(), c.mode), 0);
      ASSERT_EQ(::chown(config_.c_str(), c.as_nobody ? 65534 : 0, c.as_nobody ? 65534 : 0), 0);
    }
    std::vector<std::string> args{"adopt", "10.214.1.8", "--from", "10.214.1.7", "--config", "config.yaml"};
    if (c.as_nobody) {
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                                 testing::program_path("bridge").string()});
    }
    std::vector<std::string> command{c.as_nobody ? "setpriv" : testing::program_path("bridge").string()};
    command.insert(command.end(), args.begin(), args.end());
    const auto r =
        testing::run_with_env(unshare_program(), in_namespaces(command), {{"NO_COLOR", "1"}}, dir_.path());
    EXPECT_EQ(r.out, kHeader + "  10.214.1.7 [" + kModuleMac +
                         "] Zlgmcu Corporation\nadopting 10.214.1.7 -> 10.214.1.8\n");
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.exit_status, 1);
    if (!c.text.empty()) {
      EXPECT_EQ(read_file(config_), c.text);
    }
    EXPECT_EQ(sim_->out().find("request POST"), std::string::npos) << sim_->out();
  }
}

// A configuration of exactly 4096 bytes: on a full file system a longer host needs a block more.
std::string page_sized(std::string head) {
  const std::string line_start = "# ", line_end = "\n";
  head += line_start + std::string(4096 - head.size() - line_start.size() - line_end.size(), 'x') + line_end;
  return head;
}

TEST_F(NetnsSweep, AdoptLeavesTheModuleAndTheFileAsTheyWereOrMovesBoth) {
  start_module();
  const std::string plain = page_sized("connection:\n  host: 1.2.3.4   # bridge\n  port: 4001\nmqtt:\n");
  struct Case {
    const char* what;
    std::string text;
    bool second_link;   // a hard link beside it: rewritten in place
    bool full;          // the file system has no block left
    const char* flags;  // chattr flags
    std::string error;  // empty: both moved
    std::string after;  // the file's text when both moved
  };
  const std::string no_space = "error: could not write fs/config.yaml: No space left on device\n";
  const std::string not_permitted = "error: could not write fs/config.yaml: Operation not permitted\n";
  const std::string layout =
      "error: could not rewrite connection.host in fs/config.yaml by changing its `host:` line alone; write "
      "it as one plain `host: <address>` line under `connection:` and run adopt again\n";
  const Case cases[] = {
      {"a full file system, one link", plain, false, true, "", no_space, ""},
      {"a full file system, two links", plain, true, true, "", no_space, ""},
      {"an append-only file", plain, false, false, "+a", not_permitted, ""},
      {"an immutable file with two links", plain, true, false, "+i", not_permitted, ""},
      {"a flow mapping", "connection: {port: 4001,\n  host: 192.168.1.50}\nmqtt:\n", false, false, "", layout,
       ""},
      {"the host on the line after its key", "connection:\n  host:\n    192.168.1.50\n  port: 4001\n", false,
       false, "", layout, ""},
      {"a key given twice", "connection:\n  host: 1.2.3.4\n  host: 1.2.3.5\n", false, false, "", layout, ""},
      {"two links with room", kConfig, true, false, "", "",
       "connection:\n  host: 10.214.1.7  # bridge\n  port: 4001\nmqtt:\n"},
      {"a full file system and a shorter host in place", kConfig, true, true, "", "",
       "connection:\n  host: 10.214.1.7  # bridge\n  port: 4001\nmqtt:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(dir_ / "original.yaml", std::ios::trunc) << c.text;
    fs::remove(dir_ / "after.yaml");
    fs::remove(dir_ / "other.yaml");
    fs::create_directories(dir_ / "fs");
    // The file system exists only in the run's mount namespace; what the file holds afterwards is
    // copied out of it before it goes.
    std::string script = "mount -t tmpfs -o size=64k tavrin-test fs && cp original.yaml fs/config.yaml && ";
    if (c.second_link) script += "ln fs/config.yaml fs/other.yaml && ";
    if (c.full) script += "{ cat /dev/zero > fs/filler 2>/dev/null; true; } && ";
    if (*c.flags) script += std::string("chattr ") + c.flags + " fs/config.yaml && ";
    const std::string after =
        "cp fs/config.yaml after.yaml; { [ ! -e fs/other.yaml ] || cp fs/other.yaml other.yaml; }";
    std::vector<std::string> command{testing::program_path("bridge").string(),
                                     "adopt",
                                     "10.214.1.7",
                                     "--from",
                                     "10.214.1.7",
                                     "--config",
                                     "fs/config.yaml"};
    const auto r = testing::run_with_env(unshare_program(), in_namespaces(command, script, after),
                                         {{"NO_COLOR", "1"}}, dir_.path());
    const std::string adopting =
        kHeader + "  10.214.1.7 [" + kModuleMac + "] Zlgmcu Corporation\nadopting 10.214.1.7 -> 10.214.1.7\n";
    if (!c.error.empty()) {
      EXPECT_EQ(r.out, adopting);
      EXPECT_EQ(r.err, c.error);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(read_file(dir_ / "after.yaml"), c.text);
      EXPECT_EQ(sim_->out().find("request POST /system.html"), std::string::npos) << sim_->out();
      continue;
    }
    EXPECT_EQ(r.out, adopting +
                         "updated connection.host in fs/config.yaml to 10.214.1.7\n"
                         "waiting for the module to come back at 10.214.1.7\n"
                         "bridge is answering at 10.214.1.7\n" +
                         kept_gateway_note("10.214.1.7"));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(dir_ / "after.yaml"), c.after);
    if (c.second_link) {
      EXPECT_EQ(read_file(dir_ / "other.yaml"), c.after);
    }
    ASSERT_TRUE(sim_->wait_for_output("request GET /reset.html\n")) << sim_->out();
    EXPECT_NE(sim_->out().find("request POST /system.html"), std::string::npos);
    // The next case starts from a module that was not written to.
    start_module();
  }
}

TEST_F(NetnsSweep, AStopDuringTheWaitLeavesTheFilePointingWhereTheModuleWent) {
  start_module();
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    std::ofstream(config_, std::ios::trunc) << kConfig;
    // Nothing answers at 10.214.1.9: the wait runs its full course unless stopped.
    auto adopt = start({"adopt", "10.214.1.9", "--from", "10.214.1.7", "--config", "config.yaml"});
    ASSERT_TRUE(adopt->wait_for_output("waiting for the module to come back at 10.214.1.9\n"))
        << adopt->out();
    adopt->signal(signal);
    const auto r = adopt->finish();
    EXPECT_EQ(r.signal, signal);
    EXPECT_EQ(r.out, kHeader + "  10.214.1.7 [" + kModuleMac +
                         "] Zlgmcu Corporation\nadopting 10.214.1.7 -> 10.214.1.9\n"
                         "updated connection.host in config.yaml to 10.214.1.9\n"
                         "waiting for the module to come back at 10.214.1.9\n");
    EXPECT_EQ(read_file(config_), "connection:\n  host: 10.214.1.9  # bridge\n  port: 4001\nmqtt:\n");
    EXPECT_TRUE(sim_->wait_for_output("request POST /system.html\n")) << sim_->out();
    start_module();
  }
}

// Once the form went out, whatever the reply, the settings the module shows decide: the new ones move
// the file and reboot the module, the old ones are an error naming the reply.
TEST_F(NetnsSweep, AdoptBelievesOnlyWhatTheModuleShowsAfterTheWrite) {
  struct Case {
    const char* what;
    std::vector<std::string> module;  // how the simulated module answers the form
    std::string error;                // empty: module and file moved
    bool stored;                      // whether the module holds the new address
  };
  const std::string shows =
      ": it shows mode dhcp instead of static, ip \"192.168.0.178\" instead of \"10.214.1.7\"\n";
  const Case cases[] = {
      {"HTTP 500 without storing",
       {"--form-reply", "500"},
       "error: the module did not store the settings (it answered with HTTP status 500)" + shows,
       false},
      {"HTTP 500 after storing", {"--form-reply", "store-500"}, "", true},
      {"the login page without storing",
       {"--form-reply", "login"},
       "error: the module did not store the settings (it answered with its login page)" + shows,
       false},
      {"the login page after storing", {"--form-reply", "store-login"}, "", true},
      {"an empty page without storing",
       {"--form-reply", "empty"},
       "error: the module did not store the settings (it answered with an empty page)" + shows,
       false},
      {"an empty page after storing", {"--form-reply", "store-empty"}, "", true},
      {"a reset after storing", {"--form-reply", "store-reset"}, "", true},
      {"a reply after the time-out", {"--form-delay-ms", "10000"}, "", true},
      {"a reset without storing",
       {"--form-reply", "reset"},
       "error: the module did not store the settings (its reply was lost: bridge web request failed: "
       "Connection reset by peer): it shows mode dhcp instead of static, ip \"192.168.0.178\" instead of "
       "\"10.214.1.7\"\n",
       false},
      // The file cannot follow a module whose settings are unknown; the error says how to look.
      {"storing, then no answer",
       {"--form-reply", "store-down"},
       "error: the module may already hold static 10.214.1.7: its reply was lost (bridge web request failed: "
       "Connection reset by peer) and its settings could not be read back (bridge web connect failed: "
       "Connection refused); it would take them at its next restart. Check its page "
       "http://10.214.1.7/system.html before trying again\n",
       true},
  };
  const std::string adopting =
      kHeader + "  10.214.1.7 [" + kModuleMac + "] Zlgmcu Corporation\nadopting 10.214.1.7 -> 10.214.1.7\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_module(c.module);
    std::ofstream(config_, std::ios::trunc) << kConfig;
    const auto r = run({"adopt", "10.214.1.7", "--from", "10.214.1.7", "--config", "config.yaml"});
    if (c.stored) {
      EXPECT_TRUE(sim_->wait_for_output("holds mode 1 ip 10.214.1.7\n")) << sim_->out();
    } else {
      EXPECT_EQ(sim_->out().find("holds "), std::string::npos) << sim_->out();
    }
    if (!c.error.empty()) {
      EXPECT_EQ(r.out, adopting);
      EXPECT_EQ(r.err, c.error);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(read_file(config_), kConfig);
      EXPECT_EQ(sim_->out().find("request GET /reset.html"), std::string::npos) << sim_->out();
      continue;
    }
    EXPECT_EQ(r.out, adopting +
                         "updated connection.host in config.yaml to 10.214.1.7\n"
                         "waiting for the module to come back at 10.214.1.7\n"
                         "bridge is answering at 10.214.1.7\n" +
                         kept_gateway_note("10.214.1.7"));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(config_), "connection:\n  host: 10.214.1.7  # bridge\n  port: 4001\nmqtt:\n");
    EXPECT_TRUE(sim_->wait_for_output("request GET /reset.html\n")) << sim_->out();
  }
}

TEST_F(NetnsSweep, AnEditMadeWhileTheModuleIsWrittenToIsKept) {
  struct Case {
    const char* what;
    std::string edited;  // the file's text once the module has the form
    std::string error;   // empty: the edit kept and the host rewritten in it
    std::string after;
  };
  const Case cases[] = {
      {"a line appended", kConfig + "# added meanwhile\n", "",
       "connection:\n  host: 10.214.1.7  # bridge\n  port: 4001\nmqtt:\n# added meanwhile\n"},
      {"the host line taken out", "connection:\n  port: 4001\nmqtt:\n",
       "error: config.yaml changed while the module was written to, and it has no `host:` line under "
       "`connection:` any more; the module holds 10.214.1.7 and the file was not changed\n",
       "connection:\n  port: 4001\nmqtt:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The module takes the form at once and answers it 5 s later, within the tool's 8 s.
    start_module({"--form-delay-ms", "5000"});
    std::ofstream(config_, std::ios::trunc) << kConfig;
    auto adopt = start({"adopt", "10.214.1.7", "--from", "10.214.1.7", "--config", "config.yaml"});
    ASSERT_TRUE(sim_->wait_for_output("request POST /system.html\n", std::chrono::seconds(60)))
        << adopt->out();
    std::ofstream(config_, std::ios::trunc) << c.edited;
    const auto r = adopt->finish(std::chrono::seconds(60));
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.exit_status, c.error.empty() ? 0 : 1);
    EXPECT_EQ(read_file(config_), c.after);
    EXPECT_EQ(r.out.find("updated connection.host") != std::string::npos, c.error.empty()) << r.out;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
  }
}

// Whatever the operator does to the file while the module is written to, the new host lands in the
// file the path names at the end: a save by rename of a file rewritten in place (a second name, an
// extended attribute), a chmod, a symbolic link. The link stays a link, the mode is the one set last.
TEST_F(NetnsSweep, TheNewHostLandsInTheFileThePathNamesAtTheEnd) {
  const std::string updated = "connection:\n  host: 10.214.1.7  # bridge\n  port: 4001\nmqtt:\n";
  const fs::path other = dir_ / "other.yaml";  // a second name of the file
  const fs::path real = dir_ / "real.yaml";    // where a symbolic link at the path leads
  const fs::path saved = dir_ / ".config.yaml.saved";
  // An editor's save: a new file written beside it and renamed over it.
  const auto save_by_rename = [&](const std::string& text) {
    std::ofstream(saved, std::ios::trunc) << text;
    ::chmod(saved.c_str(), 0604);
    fs::rename(saved, config_);
  };
  const auto to_link = [&] {
    fs::rename(config_, real);
    fs::create_symlink("real.yaml", config_);
  };
  const auto second_name = [&] { fs::create_hard_link(config_, other); };
  const auto attribute = [&] {
    if (::setxattr(config_.c_str(), "user.tavrin", "1", 1, 0) != 0)
      throw std::runtime_error(std::strerror(errno));
  };
  struct Case {
    const char* what;
    std::function<void()> before;  // once the file is written
    std::function<void()> during;  // once the module has the form
    std::string text;              // what the path's file holds afterwards
    mode_t mode;
    std::string other_text;  // other.yaml afterwards; empty: there is none
    bool link;               // whether the path is a symbolic link afterwards
  };
  const Case cases[] = {
      {"a second name, saved by rename", second_name, [&] { save_by_rename(kConfig); }, updated, 0604,
       kConfig, false},
      {"a second name, saved by rename with an edit", second_name,
       [&] { save_by_rename(kConfig + "# added meanwhile\n"); }, updated + "# added meanwhile\n", 0604,
       kConfig, false},
      {"an extended attribute, saved by rename", attribute, [&] { save_by_rename(kConfig); }, updated, 0604,
       "", false},
      {"a chmod", [] {}, [&] { ::chmod(config_.c_str(), 0600); }, updated, 0600, "", false},
      {"a chmod of a file with a second name", second_name, [&] { ::chmod(config_.c_str(), 0600); }, updated,
       0600, updated, false},
      {"a symbolic link from the start", to_link, [] {}, updated, 0604, "", true},
      {"a symbolic link made meanwhile", [] {}, to_link, updated, 0604, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& path : {config_, other, real, saved}) fs::remove(path);
    std::ofstream(config_) << kConfig;
    ::chmod(config_.c_str(), 0604);
    try {
      c.before();
    } catch (const std::exception& e) {
      std::cerr << "skipped, the file system cannot: " << e.what() << "\n";
      continue;
    }
    // The module takes the form at once and answers it 5 s later, within the tool's 8 s.
    start_module({"--form-delay-ms", "5000"});
    auto adopt = start({"adopt", "10.214.1.7", "--from", "10.214.1.7", "--config", "config.yaml"});
    ASSERT_TRUE(sim_->wait_for_output("request POST /system.html\n", std::chrono::seconds(60)))
        << adopt->out();
    c.during();
    const auto r = adopt->finish(std::chrono::seconds(60));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("updated connection.host in config.yaml to 10.214.1.7\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(config_), c.text);
    EXPECT_EQ(fs::is_symlink(config_), c.link);
    struct stat info {};
    ASSERT_EQ(::stat(config_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    EXPECT_EQ(fs::exists(other), !c.other_text.empty());
    if (!c.other_text.empty()) {
      EXPECT_EQ(read_file(other), c.other_text);
    }
    // Nothing but the files the case made.
    const std::size_t files = 1 + (c.other_text.empty() ? 0 : 1) + (c.link ? 1 : 0);
    EXPECT_EQ(static_cast<std::size_t>(
                  std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator())),
              files);
  }
}

TEST_F(NetnsSweep, AnAppendOnlyDirectoryIsLeftWithoutATemporaryFile) {
  start_module();
  fs::create_directories(dir_ / "fs");
  // The file system exists only in the run's mount namespace; what it holds is copied out first.
  const std::string script =
      "mount -t tmpfs -o size=64k tavrin-test fs && cp config.yaml fs/config.yaml && "
      "{ chattr +a fs || exit 77; } && ";
  const std::string after = "cp fs/config.yaml after.yaml; ls -A fs > listing";
  const std::vector<std::string> command{testing::program_path("bridge").string(),
                                         "adopt",
                                         "10.214.1.7",
                                         "--from",
                                         "10.214.1.7",
                                         "--config",
                                         "fs/config.yaml"};
  const auto r = testing::run_with_env(unshare_program(), in_namespaces(command, script, after),
                                       {{"NO_COLOR", "1"}}, dir_.path());
  if (r.exit_status == 77) GTEST_SKIP() << "this file system cannot make a directory append-only";
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("updated connection.host in fs/config.yaml to 10.214.1.7\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(dir_ / "after.yaml"),
            "connection:\n  host: 10.214.1.7  # bridge\n  port: 4001\nmqtt:\n");
  EXPECT_EQ(read_file(dir_ / "listing"), "config.yaml\n");
}

TEST_F(NetnsSweep, ASecondRunWaitsForTheFirst) {
  start_module();
  install_stand_in_ip();
  // The first adoption holds its alias until the test lets `ip addr add` go on.
  auto first = start_with_stand_in(
      {"adopt", "10.214.1.7", "--from", "10.213.1.2", "--iface", host_if_, "--config", "config.yaml"});
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(dir_ / "add.started"); })) << first->out();
  auto second = start_with_stand_in({"discover", "10.213.1.0/29", "--iface", host_if_});
  ASSERT_TRUE(
      second->wait_for_output("another bridge sweep or adoption is running; waiting for it to finish\n"))
      << second->out();
  let_go("add");
  let_go("del");
  const auto a = first->finish();
  const auto b = second->finish();
  EXPECT_EQ(a.exit_status, 0) << a.err;
  EXPECT_EQ(b.exit_status, 0) << b.err;
  // One alias at a time: the adoption's for its sweep and for its write, then the second run's.
  EXPECT_EQ(calls(), "add\ndel\nadd\ndel\nadd\ndel\n");
  EXPECT_EQ(b.out, "another bridge sweep or adoption is running; waiting for it to finish\n" + kHeader +
                       "  10.213.1.2 [" + kModuleMac + "] Zlgmcu Corporation via 10.213.1.6/29 dev " +
                       host_if_ + "\n");
  EXPECT_EQ(read_file(config_), "connection:\n  host: 10.214.1.7  # bridge\n  port: 4001\nmqtt:\n");
  EXPECT_FALSE(alias_present()) << host_addresses();
}

// What sits at the path of a run's lock is a regular file of the running user's own, or the run ends
// at once with an error naming the path: nothing another user plants there can stop the run or let
// it go on unlocked.
TEST_F(NetnsSweep, ALockPathThatIsNoLockFileOfTheUsersOwnIsAnError) {
  start_module();
  const fs::path root_lock = root_lock_dir_ / "run.lock";
  const fs::path user_lock = lock_dir_ / "tavrin-bridge-65534.lock";
  const auto file_of = [](const fs::path& path, uid_t owner) {
    std::ofstream(path) << "";
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool held_by_nobody;  // the planted file, by a process of that user
    bool as_nobody;       // the tool's run
    std::string error;
  };
  const std::string root_path = "/run/tavrin-bridge/run.lock";
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(root_lock.c_str(), 0666), 0); }, false, false,
       root_path + " is not a regular file"},
      {"a dangling symbolic link", [&] { fs::create_symlink("/run/tavrin-bridge/gone", root_lock); }, false,
       false, root_path + " is a symbolic link, not a lock file"},
      {"a symbolic link to itself", [&] { fs::create_symlink("run.lock", root_lock); }, false, false,
       root_path + " is a symbolic link, not a lock file"},
      {"a symbolic link to a file of root's",
       [&] {
         std::ofstream(root_lock_dir_ / "other") << "";
         fs::create_symlink("other", root_lock);
       },
       false, false, root_path + " is a symbolic link, not a lock file"},
      {"root's file with a second name",
       [&] {
         file_of(root_lock, 0);
         fs::create_hard_link(root_lock, root_lock_dir_ / "other");
       },
       false, false, root_path + " has 2 hard links; a lock file has one"},
      {"another user's file, held by them", [&] { file_of(root_lock, 65534); }, true, false,
       root_path + " belongs to uid 65534, not to this user (uid 0)"},
      {"a directory that other users can write to",
       [&] { ASSERT_EQ(::chmod(root_lock_dir_.c_str(), 0777), 0); }, false, false,
       "/run/tavrin-bridge is not a directory that only root can write to"},
      {"another user's file at a user's lock", [&] { file_of(user_lock, 0); }, false, true,
       "/run/lock/tavrin-bridge-65534.lock belongs to uid 0, not to this user (uid 65534)"},
      {"a FIFO at a user's lock", [&] { ASSERT_EQ(::mkfifo(user_lock.c_str(), 0666), 0); }, false, true,
       "/run/lock/tavrin-bridge-65534.lock is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Root's alone, and open to a holder of another user's.
    ASSERT_EQ(::chmod(root_lock_dir_.c_str(), 0755), 0);
    for (const auto& path : {root_lock, user_lock, root_lock_dir_ / "other"}) fs::remove(path);
    c.plant();
    std::unique_ptr<HeldByNobody> holder;
    if (c.held_by_nobody) {
      holder = std::make_unique<HeldByNobody>(root_lock);
      ASSERT_TRUE(holder->held());
    }
    // A range of the host's own network: a run as nobody needs no alias either.
    std::vector<std::string> command{testing::program_path("bridge").string(), "discover", "10.214.1.7"};
    if (c.as_nobody) {
      command.insert(command.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    const auto r =
        testing::run_with_env(unshare_program(), in_namespaces(command), {{"NO_COLOR", "1"}}, dir_.path());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + c.error + "\n");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(sim_->out().find("request "), std::string::npos) << sim_->out();
  }
}

TEST_F(NetnsSweep, AWaitForTheLockEndsOnAStopSignal) {
  start_module();
  // Root's own lock, left open to other users (as an older run made it), and one of them took it first.
  const fs::path lock = root_lock_dir_ / "run.lock";
  std::ofstream(lock) << "";
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(root_lock_dir_.c_str(), 0755), 0);
  auto holder = std::make_unique<HeldByNobody>(lock);
  ASSERT_TRUE(holder->held());
  const std::string waiting = "another bridge sweep or adoption is running; waiting for it to finish\n";
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto tool = start({"discover", "10.213.1.0/29", "--iface", host_if_});
    ASSERT_TRUE(tool->wait_for_output(waiting)) << tool->out();
    tool->signal(signal);
    const auto r = tool->finish();
    EXPECT_EQ(r.signal, signal);
    EXPECT_EQ(r.out, waiting);
    EXPECT_FALSE(alias_present()) << host_addresses();
  }
  // Closed to others from the first run on; once its holder lets go a run takes it.
  struct stat info {};
  ASSERT_EQ(::stat(lock.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  holder.reset();
  const auto r = run({"discover", "10.214.1.7"});
  EXPECT_EQ(r.out, kHeader + "  10.214.1.7 [" + kModuleMac + "] Zlgmcu Corporation\n");
  EXPECT_EQ(r.exit_status, 0);
}

// Each address a module could take but never be reached at is refused before the form is sent:
// those the address alone rules out before anything is asked of the module, those at the edge of the
// subnet once the module's netmask is read.
TEST_F(NetnsSweep, AddressesAModuleCannotUseAreRefusedBeforeTheWrite) {
  start_module();  // its form shows the netmask 255.255.255.0
  std::ofstream(dir_ / "module.yaml") << testing::ConfigText().set("connection.host", "10.214.1.7").text();
  const std::string unicast = "; a module needs a unicast host address\n";
  const std::string mask_rule = " is not 8 to 30 contiguous one bits (255.0.0.0 to 255.255.255.252)\n";
  const std::string found = kHeader + "  10.214.1.7 [" + kModuleMac + "] Zlgmcu Corporation\n";
  using Case = RefusedWrite;
  const std::vector<std::string> adopt{"--config", "config.yaml", "adopt", "--from", "10.214.1.7"};
  const std::vector<std::string> set_ip{"--config", "module.yaml", "set-ip"};
  const auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {with(adopt, {"0.0.0.0"}), "", "ip 0.0.0.0 is \"this network\" (0.0.0.0/8)" + unicast},
      {with(adopt, {"224.0.0.1"}), "", "ip 224.0.0.1 is multicast (224.0.0.0/4)" + unicast},
      {with(adopt, {"239.1.1.1"}), "", "ip 239.1.1.1 is multicast (224.0.0.0/4)" + unicast},
      {with(adopt, {"240.0.0.1"}), "", "ip 240.0.0.1 is reserved (240.0.0.0/4)" + unicast},
      {with(adopt, {"255.255.255.255"}), "", "ip 255.255.255.255 is the broadcast address" + unicast},
      {with(adopt, {"10.214.1.0"}), found + "adopting 10.214.1.7 -> 10.214.1.0\n",
       "ip 10.214.1.0 is the network address of 10.214.1.0/24" + unicast},
      {with(adopt, {"10.214.1.255"}), found + "adopting 10.214.1.7 -> 10.214.1.255\n",
       "ip 10.214.1.255 is the broadcast address of 10.214.1.0/24" + unicast},
      {with(set_ip, {"0.0.0.0"}), "", "ip 0.0.0.0 is \"this network\" (0.0.0.0/8)" + unicast},
      {with(set_ip, {"10.214.1.8", "0.0.0.0", "0.0.0.0"}), "", "netmask 0.0.0.0" + mask_rule},
      {with(set_ip, {"10.214.1.8", "0.0.0.0", "255.0.255.0"}), "", "netmask 255.0.255.0" + mask_rule},
      {with(set_ip, {"10.214.1.8", "10.214.1.8"}), "",
       "gateway 10.214.1.8 is the module's own address; give 0.0.0.0 for none or another address\n"},
      {with(set_ip, {"10.214.1.255"}), "",
       "ip 10.214.1.255 is the broadcast address of 10.214.1.0/24" + unicast},
      {with(set_ip, {"10.214.0.0", "0.0.0.0", "255.255.0.0"}), "",
       "ip 10.214.0.0 is the network address of 10.214.0.0/16" + unicast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2] + " " + c.args.back());
    expect_refused_before_write(c);
  }
}

// The gateway rules on a module that shows its octets plainly and on one that pads them: a gateway the
// module could not route through, an address at the edge of the subnet it keeps, and an adoption onto
// the gateway it keeps are refused before the form is sent; a usable gateway is written.
TEST_F(NetnsSweep, GatewaysAModuleCannotUseAreRefusedBeforeTheWrite) {
  std::ofstream(dir_ / "module.yaml") << testing::ConfigText().set("connection.host", "10.214.1.7").text();
  const std::string inside = "; give 0.0.0.0 for none or an address inside the module's subnet\n";
  const std::string found = kHeader + "  10.214.1.7 [" + kModuleMac + "] Zlgmcu Corporation\n";
  const std::vector<std::string> set_ip{"--config", "module.yaml", "set-ip"};
  const auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Module {
    const char* what;
    std::vector<std::string> args;
  };
  const Module modules[] = {
      {"plain octets", {"--gateway", "192.168.1.254", "--netmask", "255.255.255.0"}},
      {"zero-padded octets", {"--gateway", "192.168.001.254", "--netmask", "255.255.255.000"}},
  };
  using Case = RefusedWrite;
  const Case cases[] = {
      {with(set_ip, {"192.168.1.60", "10.0.0.1", "255.255.255.0"}), "",
       "gateway 10.0.0.1 is outside 192.168.1.0/24" + inside},
      {with(set_ip, {"192.168.1.60", "192.168.1.255", "255.255.255.0"}), "",
       "gateway 192.168.1.255 is the broadcast address of 192.168.1.0/24" + inside},
      {with(set_ip, {"192.168.1.60", "192.168.1.0", "255.255.255.0"}), "",
       "gateway 192.168.1.0 is the network address of 192.168.1.0/24" + inside},
      // The subnet under the netmask the module keeps.
      {with(set_ip, {"192.168.1.60", "10.0.0.1"}), "", "gateway 10.0.0.1 is outside 192.168.1.0/24" + inside},
      {with(set_ip, {"192.168.1.255"}), "",
       "ip 192.168.1.255 is the broadcast address of 192.168.1.0/24; a module needs a unicast host "
       "address\n"},
      {with(set_ip, {"192.168.1.60", "192.168.1.60"}), "",
       "gateway 192.168.1.60 is the module's own address; give 0.0.0.0 for none or another address\n"},
      {{"--config", "config.yaml", "adopt", "192.168.1.254", "--from", "10.214.1.7"},
       found + "adopting 10.214.1.7 -> 192.168.1.254\n",
       "ip 192.168.1.254 is the gateway the module keeps; a module needs an address of its own\n"},
  };
  for (const auto& module : modules) {
    SCOPED_TRACE(module.what);
    start_module(module.args);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args[2] + " " + c.args[3] + (c.args.size() > 4 ? " " + c.args[4] : ""));
      expect_refused_before_write(c);
    }
    const auto r = run(with(set_ip, {"10.214.1.7", "10.214.1.1", "255.255.255.0"}));
    EXPECT_EQ(r.out, "wrote static 10.214.1.7 and rebooted the bridge\nbridge is answering again\n");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(sim_->wait_for_output("holds mode 1 ip 10.214.1.7\n")) << sim_->out();
  }
}

// The module is reached at an address it can hold: `apply` moves it there.
TEST_F(NetnsSweep, ApplyRewritesADifferingModuleAndLogsTheChanges) {
  start_module();  // on DHCP, showing 192.168.0.178
  std::ofstream(dir_ / "module.yaml") << testing::ConfigText()
                                             .set("connection.host", "10.214.1.7")
                                             .set("bridgeAdmin.gateway", "10.214.1.1")
                                             .text();
  const auto r = run({"--config", "module.yaml", "apply"});
  EXPECT_EQ(without_timestamps(r.out),
            " INFO tavrin::bridge::admin: bridge network needs mode dhcp -> static, ip 192.168.0.178 -> "
            "10.214.1.7, gateway 192.168.0.1 -> 10.214.1.1; rewriting and rebooting\n"
            "rewritten: was dhcp 192.168.0.178, now static 10.214.1.7\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  ASSERT_TRUE(sim_->wait_for_output("request GET /reset.html\n")) << sim_->out();
  EXPECT_NE(sim_->out().find("request POST /system.html\n"), std::string::npos) << sim_->out();
}

// The daemon's start-up check, run where the module is reached at an address it can hold: it moves a
// module on DHCP there, and one on another static address, and afterwards only verifies. The broker is
// a private one on the host namespace's own loopback.
TEST_F(NetnsSweep, TheDaemonsStartUpCheckMovesTheModuleToItsAddress) {
  ASSERT_EQ(ip({"-n", module_ns_, "addr", "add", "10.214.1.8/24", "dev", module_if_}), "");
  start_module();  // on DHCP, showing 192.168.0.178
  std::ofstream(dir_ / "mosquitto.conf") << "listener 1883 127.0.0.1\nallow_anonymous true\n"
                                            "persistence false\nlog_dest stderr\n"
                                         << (::geteuid() == 0 ? "user root\n" : "");
  ChildProcess::Options options;
  options.parent_death_signal = SIGKILL;
  ChildProcess::Options logged_to_file = options;
  // Its log goes to standard error, which the test can read while it runs only from a file.
  logged_to_file.stderr_to = dir_ / "mosquitto.log";
  ChildProcess broker(
      ip_program(),
      {"netns", "exec", host_ns_, "/usr/sbin/mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, {},
      dir_.path(), logged_to_file);
  ASSERT_TRUE(testing::wait_until([&] {
    return read_file(dir_ / "mosquitto.log").find(" running\n") != std::string::npos;
  })) << read_file(dir_ / "mosquitto.log");
  struct Case {
    std::string host;
    std::string logged;
    std::size_t writes;  // forms sent to the module so far
  };
  const Case cases[] = {
      {"10.214.1.7", "bridge network updated: was dhcp 192.168.0.178, now static 10.214.1.7; bridge rebooted",
       1},
      {"10.214.1.8", "bridge network updated: was static 10.214.1.7, now static 10.214.1.8; bridge rebooted",
       2},
      {"10.214.1.8", "bridge network verified: static 10.214.1.8 gw 192.168.0.1 mask 255.255.255.0", 2},
  };
  // One start of the daemon for `host`, stopped once it runs; gives its log without timestamps.
  const auto run_daemon = [&](const std::string& host) {
    std::ofstream(dir_ / "daemon.yaml", std::ios::trunc) << testing::ConfigText()
                                                                .set("connection.host", host)
                                                                .set("bridgeAdmin.enabled", "true")
                                                                .set("bridgeAdmin.ensureStaticIp", "true")
                                                                .text();
    ChildProcess daemon(ip_program(),
                        {"netns", "exec", host_ns_, testing::program_path("tavrin-controller").string(),
                         (dir_ / "daemon.yaml").string()},
                        {{"NO_COLOR", "1"}}, dir_.path(), options);
    EXPECT_TRUE(daemon.wait_for_output("tavrin-controller is running\n", std::chrono::seconds(60)))
        << daemon.out();
    const auto r = daemon.stop(std::chrono::seconds(30));
    EXPECT_EQ(r.exit_status, 0) << r.out;
    return without_timestamps(r.out);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    const auto log = run_daemon(c.host);
    EXPECT_NE(log.find(" INFO tavrin::controller: " + c.logged + "\n"), std::string::npos) << log;
    // The module lists its requests a moment after it served them.
    ASSERT_TRUE(sim_->wait_for_output_count("request GET /reset.html\n", c.writes)) << sim_->out();
    EXPECT_EQ(sim_->output_count("request POST /system.html\n"), c.writes) << sim_->out();
    EXPECT_EQ(sim_->output_count("request GET /reset.html\n"), c.writes) << sim_->out();
    // What the module holds now, read back by the bridge tool.
    const auto shown = run({"--config", "daemon.yaml", "show"});
    EXPECT_EQ(shown.out, "device name : Entr\u00e9e-Nord\nmode        : static\nip          : " + c.host +
                             "\ngateway     : 192.168.0.1\nnetmask     : 255.255.255.0\n");
    EXPECT_EQ(shown.exit_status, 0) << shown.err;
  }

  // A module (on DHCP again) that refuses the settings is warned about, never reported updated, and not
  // rebooted.
  start_module({"--form-reply", "500"});
  const auto log = run_daemon("10.214.1.8");
  EXPECT_NE(
      log.find(" WARN tavrin::controller: bridge web UI unreachable, skipping network check: the module "
               "did not store the settings (it answered with HTTP status 500): it shows mode dhcp instead of "
               "static, ip \"192.168.0.178\" instead of \"10.214.1.8\"\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("bridge network updated"), std::string::npos) << log;
  // The refused submission is the last request the daemon made.
  ASSERT_TRUE(sim_->wait_for_output_count("request POST /system.html\n", 1)) << sim_->out();
  EXPECT_EQ(sim_->output_count("request GET /reset.html\n"), 0u) << sim_->out();
}

TEST_F(NetnsSweep, EveryStopSignalDuringASweepRemovesTheAlias) {
  start_module();
  for (const int signal : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    SCOPED_TRACE(signal);
    auto discover = start({"discover", "10.213.1.0/24", "--iface", host_if_});
    ASSERT_TRUE(testing::wait_until([&] { return alias_present(); })) << host_addresses();
    discover->signal(signal);
    const auto r = discover->finish();
    EXPECT_EQ(r.signal, signal);
    EXPECT_EQ(r.out, kHeader);
    EXPECT_FALSE(alias_present()) << host_addresses();
  }
}

TEST_F(NetnsSweep, TheAliasStaysInsideTheTargets24) {
  start_module();
  install_stand_in_ip();
  let_go("add");
  let_go("del");
  const auto tool = start_with_stand_in({"discover", "126.255.255.255", "223.255.255.255", "192.168.1.254",
                                         "192.168.1.255", "--iface", host_if_});
  const auto r = tool->finish();
  const auto edge = [](const std::string& target) {
    return "  skipped " + target + ": range " + target +
           " is the network or broadcast address of its /24; no temporary alias can reach it\n";
  };
  EXPECT_EQ(r.out, kHeader + edge("126.255.255.255") + edge("223.255.255.255") + edge("192.168.1.255") +
                       "no bridges found\n");
  EXPECT_EQ(r.exit_status, 0);
  // Only 192.168.1.254 was reached, through 192.168.1.253/24.
  EXPECT_EQ(calls(), "add\ndel\n");
  EXPECT_FALSE(alias_present()) << host_addresses();
}

}  // namespace
}  // namespace tavrin
