// bridge: administers the ZLG bridge module through its web pages: shows, applies or sets its static
// address, reboots it, sweeps the networks for modules and adopts a factory-fresh one. Parsing and
// wiring only; the command bodies live beside this file.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/tool_main.hpp"
#include "bin/usage_error.hpp"
#include "commands.hpp"
#include "common/text.hpp"
#include "logging/setup.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::bridge_tool;

// The parser and the values it fills. Help and usage errors surface as CLI11 exceptions.
struct BridgeCliParser {
  CLI::App app{"Administer the ZLG bridge module fronting the lock board", "bridge"};
  std::string config;
  CLI::Option* config_option = nullptr;
  CLI::App* show = nullptr;
  CLI::App* apply = nullptr;
  CLI::App* set_ip = nullptr;
  CLI::App* reset = nullptr;
  CLI::App* discover = nullptr;
  CLI::App* adopt = nullptr;
  CLI::App* help = nullptr;
  std::vector<std::string> help_topics;

  std::string ip, gateway, netmask;
  CLI::Option* gateway_option = nullptr;
  CLI::Option* netmask_option = nullptr;
  std::vector<std::string> ranges;
  std::string discover_iface;
  CLI::Option* discover_iface_option = nullptr;
  std::string new_ip, from, adopt_iface;
  CLI::Option* from_option = nullptr;
  CLI::Option* adopt_iface_option = nullptr;
  bool dry_run = false;
};

// Arguments are text: bytes that are not UTF-8 are refused, as is an empty path.
const CLI::Validator kText(
    [](std::string& value) -> std::string {
      return utf8_lossy(value) == value ? std::string() : "invalid UTF-8 in " + value;
    },
    "");
const CLI::Validator kPath(
    [](std::string& value) -> std::string {
      if (value.empty()) return "a value is required";
      return utf8_lossy(value) == value ? std::string() : "invalid UTF-8 in " + value;
    },
    "");

void build_bridge_subcommands(BridgeCliParser& cli) {
  auto& app = cli.app;
  cli.show = app.add_subcommand("show", "Read and print the bridge's stored network configuration");
  cli.apply =
      app.add_subcommand("apply", "Verify, and if needed rewrite, the stored static IP to match config.yaml");

  cli.set_ip = app.add_subcommand("set-ip", "Write a static address and reboot");
  cli.set_ip->add_option("IP", cli.ip)->type_name("")->required()->check(kText);
  cli.gateway_option = cli.set_ip->add_option("GATEWAY", cli.gateway)->type_name("")->check(kText);
  cli.netmask_option = cli.set_ip->add_option("NETMASK", cli.netmask)->type_name("")->check(kText);

  cli.reset = app.add_subcommand("reset", "Reboot the module. Frees a wedged TCP slot on port 4001");

  cli.discover = app.add_subcommand(
      "discover", "Sweep for bridges. With no range, every local subnet plus the factory defaults");
  cli.discover->add_option("RANGES", cli.ranges)->type_name("")->check(kText);
  cli.discover_iface_option =
      cli.discover->add_option("--iface", cli.discover_iface, "Interface to alias onto for a foreign range")
          ->type_name("IFACE")
          ->check(kText);

  cli.adopt = app.add_subcommand(
      "adopt", "Find a factory-fresh module, give it an address, and point config.yaml at it");
  cli.adopt->add_option("NEW_IP", cli.new_ip, "The address to settle the module on")
      ->type_name("")
      ->required()
      ->check(kText);
  cli.from_option = cli.adopt->add_option("--from", cli.from, "Restrict the search to this IP or range")
                        ->type_name("FROM")
                        ->check(kText);
  cli.adopt_iface_option =
      cli.adopt->add_option("--iface", cli.adopt_iface)->type_name("IFACE")->check(kText);
  cli.adopt->add_flag("--dry-run", cli.dry_run, "Find and report, but change nothing");
}

// The program's own options are accepted after a subcommand too, so each subcommand's help shows them
// as well.
class GlobalOptionsFormatter : public CLI::Formatter {
 public:
  std::string make_footer(const CLI::App* app) const override {
    std::string global;
    if (const CLI::App* parent = app->get_parent()) {
      const auto options = parent->get_options([parent](const CLI::Option* option) {
        return !option->get_positional() && option != parent->get_help_ptr();
      });
      if (!options.empty()) global = make_group("Global options", false, options);
    }
    return global + CLI::Formatter::make_footer(app);
  }
};

std::unique_ptr<BridgeCliParser> build_bridge_cli() {
  auto cli = std::make_unique<BridgeCliParser>();
  auto& app = cli->app;
  // Before the subcommands: they take the formatter they find.
  app.formatter(std::make_shared<GlobalOptionsFormatter>());
  // Lets `--config` follow the subcommand as well as precede it.
  app.fallthrough();
  app.require_subcommand(1);
  cli->config_option =
      app.add_option("--config", cli->config, "Path to config.yaml. Defaults to the usual search order")
          ->type_name("CONFIG")
          ->check(kPath);
  build_bridge_subcommands(*cli);
  cli->help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  cli->help->add_option("SUBCOMMAND", cli->help_topics)->type_name("SUBCOMMAND");
  return cli;
}

std::optional<std::string> given(const CLI::Option* option, const std::string& value) {
  if (option->count() == 0) return std::nullopt;
  return value;
}

Cli parsed_cli(const BridgeCliParser& p) {
  Cli cli;
  if (p.config_option->count() > 0) cli.config = p.config;
  if (p.apply->parsed()) {
    cli.command = Apply{};
  } else if (p.set_ip->parsed()) {
    cli.command = SetIp{p.ip, given(p.gateway_option, p.gateway), given(p.netmask_option, p.netmask)};
  } else if (p.reset->parsed()) {
    cli.command = Reset{};
  } else if (p.discover->parsed()) {
    cli.command = Discover{p.ranges, given(p.discover_iface_option, p.discover_iface)};
  } else if (p.adopt->parsed()) {
    cli.command =
        Adopt{p.new_ip, given(p.from_option, p.from), given(p.adopt_iface_option, p.adopt_iface), p.dry_run};
  } else {
    cli.command = Show{};
  }
  return cli;
}

// Sets up logging, parses, runs the command and reports its error. Gives the exit status.
Task<int> bridge_async_main(int argc, char** argv) {
  logging::init_tool_logging(logging::kBridgeDefaultFilter);
  auto parser = build_bridge_cli();
  if (argc <= 1) {
    std::cerr << parser->app.help();
    co_return 2;
  }
  // CLI11 reads "--config=" as the option without its value and takes the next argument for it, so a
  // subcommand named after it would silently become the path.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--config=") {
      parser->app.exit(CLI::ParseError("--config: a value is required", CLI::ExitCodes::ValidationError));
      co_return 2;
    }
  }
  try {
    parser->app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const auto reworded = bin::usage_error(parser->app, e);
    const int status = reworded ? parser->app.exit(*reworded) : parser->app.exit(e);
    // Help is status 0; every other parse error is a usage error.
    co_return status == 0 ? 0 : 2;
  }
  if (const auto valued = bin::flag_given_a_value(parser->app, argc, argv)) {
    parser->app.exit(*valued);
    co_return 2;
  }
  if (parser->help->parsed()) {
    // The app's own help() would describe the help subcommand that was just parsed.
    if (parser->help_topics.empty()) {
      std::cout << parser->app.get_formatter()->make_help(&parser->app, "bridge", CLI::AppFormatMode::Normal);
      co_return 0;
    }
    try {
      std::cout << parser->app.get_subcommand(parser->help_topics.front())->help("bridge");
    } catch (const CLI::OptionNotFound&) {
      std::cerr << "Unrecognised subcommand: " << parser->help_topics.front()
                << "\nRun with --help for more information.\n";
      co_return 2;
    }
    co_return 0;
  }

  // The task is built before it is awaited: no temporary of the call lives in the co_await.
  auto run = bin::exit_status_of(run_bridge(parsed_cli(*parser), std::cout));
  co_return co_await std::move(run);
}

int bridge_main(int argc, char** argv) {
  // Output piped into a reader that went away is a write error we report, not a death that would
  // leave a temporary alias behind.
  ::signal(SIGPIPE, SIG_IGN);
  return bin::run_tool(bridge_async_main(argc, argv));
}

}  // namespace

int main(int argc, char** argv) { return bridge_main(argc, argv); }
