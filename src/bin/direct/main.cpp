// tavrin-direct: drives one lock board over the bridge module's data port without MQTT. Parsing and
// wiring only; the operations live beside this file.

#include <CLI/CLI.hpp>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "bin/tool_main.hpp"
#include "bin/usage_error.hpp"
#include "logging/setup.hpp"
#include "operations.hpp"

namespace {

using namespace tavrin;

struct Cli {
  std::optional<std::filesystem::path> config;
  direct::Command command;
};

// The parser and the values it fills. Help and usage errors surface as CLI11 exceptions.
struct DirectCli {
  CLI::App app{"Drive the lock board directly, without MQTT", "tavrin-direct"};
  std::string config;
  CLI::Option* config_option = nullptr;
  CLI::App* status = nullptr;
  CLI::App* open = nullptr;
  CLI::App* watch = nullptr;
  CLI::App* help = nullptr;
  std::vector<std::string> help_topics;
  direct::Status status_args;
  direct::Open open_args;
  direct::Watch watch_args;
};

// Values are plain decimal integers of their type. CLI11 on its own would read "010" as octal, "0x10" as
// hex, wrap "-1" and saturate values past the type's range; this check refuses those and hands CLI11 the
// canonical decimal text.
CLI::Validator decimal(std::uint64_t max) {
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        std::string_view digits = text;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > max ||
            !std::isdigit(static_cast<unsigned char>(digits.front()))) {
          return "Could not convert: " + text + " is not an integer from 0 to " + std::to_string(max);
        }
        text = std::to_string(value);
        return {};
      },
      "");
}

std::unique_ptr<DirectCli> build_direct_cli() {
  auto cli = std::make_unique<DirectCli>();
  auto& app = cli->app;
  // Lets `--config` follow the subcommand as well as precede it.
  app.fallthrough();
  app.require_subcommand(1);
  cli->config_option = app.add_option("--config", cli->config)->type_name("CONFIG");

  cli->status = app.add_subcommand("status", "Read and print every lock and door sensor on a board");
  cli->status->add_option("BOARD", cli->status_args.board)->type_name("")->transform(decimal(UINT8_MAX));

  cli->open = app.add_subcommand("open", "Unlock one lock");
  cli->open->add_option("LOCK", cli->open_args.lock)
      ->type_name("")
      ->transform(decimal(UINT8_MAX))
      ->required();
  cli->open->add_option("BOARD", cli->open_args.board)->type_name("")->transform(decimal(UINT8_MAX));

  cli->watch = app.add_subcommand("watch", "Poll continuously and print transitions until interrupted");
  cli->watch->add_option("BOARD", cli->watch_args.board)->type_name("")->transform(decimal(UINT8_MAX));
  cli->watch->add_option("--interval", cli->watch_args.interval, "Poll interval in milliseconds")
      ->type_name("INTERVAL")
      ->default_val(250)
      ->transform(decimal(UINT64_MAX));

  cli->help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  cli->help->add_option("SUBCOMMAND", cli->help_topics)->type_name("SUBCOMMAND");
  return cli;
}

// Sets up logging, parses, runs the chosen operation and reports its error. Gives the exit status.
tavrin::Task<int> direct_async_main(int argc, char** argv) {
  logging::init_tool_logging(logging::kDirectDefaultFilter);
  auto cli = build_direct_cli();
  try {
    cli->app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const auto reworded = bin::usage_error(cli->app, e);
    const int status = reworded ? cli->app.exit(*reworded) : cli->app.exit(e);
    // Help is status 0; every other parse error is a usage error.
    co_return status == 0 ? 0 : 2;
  }
  if (cli->help->parsed()) {
    // The app's own help() would describe the help subcommand that was just parsed.
    if (cli->help_topics.empty()) {
      std::cout << cli->app.get_formatter()->make_help(&cli->app, "tavrin-direct",
                                                       CLI::AppFormatMode::Normal);
      co_return 0;
    }
    try {
      std::cout << cli->app.get_subcommand(cli->help_topics.front())->help("tavrin-direct");
    } catch (const CLI::OptionNotFound&) {
      std::cerr << "Unrecognised subcommand: " << cli->help_topics.front()
                << "\nRun with --help for more information.\n";
      co_return 2;
    }
    co_return 0;
  }

  Cli parsed;
  if (cli->config_option->count() > 0) parsed.config = cli->config;
  if (cli->open->parsed()) {
    parsed.command = cli->open_args;
  } else if (cli->watch->parsed()) {
    parsed.command = cli->watch_args;
  } else {
    parsed.command = cli->status_args;
  }
  // The task is built before it is awaited: no temporary of the call lives in the co_await.
  auto run =
      bin::exit_status_of(direct::run_direct(std::move(parsed.config), std::move(parsed.command), std::cout));
  co_return co_await std::move(run);
}

int direct_main(int argc, char** argv) { return bin::run_tool(direct_async_main(argc, argv)); }

}  // namespace

int main(int argc, char** argv) { return direct_main(argc, argv); }
