// tavrin-config: loads, resolves and validates the configuration the way the daemon does and prints
// what the daemon would use. It installs no logger, so the configuration code's log events are
// discarded and only its own output appears.

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bin/usage_error.hpp"
#include "commands.hpp"

namespace {

using tavrin::config_tool::Command;

constexpr std::string_view kHostLongHelp =
    "Print `connection.host`, and nothing else.\n\n"
    "For scripts: `provision.sh` needs the bridge address before it can reach it, and grepping the first "
    "`host:` out of the YAML is a parse waiting to pick up someone else's key. The resolver already owns "
    "this.";

// `-h` gives the short help everywhere; `--help` gives a subcommand's long help where it has one.
// The subcommand overview always keeps the short texts.
class HelpFormatter : public CLI::Formatter {
 public:
  bool long_help = false;

  std::string make_description(const CLI::App* app) const override {
    if (long_help && app->get_name() == "host") return std::string(kHostLongHelp) + "\n\n";
    return CLI::Formatter::make_description(app);
  }
};

// CLI11 records no option name with a flag's count, so which help option was used is read off the
// arguments themselves.
bool asks_for_long_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--help") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Inspect and validate the controller's configuration", "tavrin-config"};
  auto formatter = std::make_shared<HelpFormatter>();
  app.formatter(formatter);
  // Lets `--config` follow the subcommand as well as precede it.
  app.fallthrough();
  app.require_subcommand(1);

  std::string config_path;
  auto* config_option = app.add_option("--config", config_path)->type_name("CONFIG");

  Command command = Command::Validate;
  const struct {
    const char* name;
    const char* help;
    Command command;
  } subcommands[] = {
      {"validate", "Parse, resolve and check the configuration", Command::Validate},
      {"show", "Print the resolved settings", Command::Show},
      {"topology", "Print the lock topology that will actually be driven", Command::Topology},
      {"host", "Print `connection.host`, and nothing else", Command::Host},
  };
  for (const auto& sub : subcommands) {
    app.add_subcommand(sub.name, sub.help)->callback([&command, c = sub.command] { command = c; });
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    formatter->long_help = asks_for_long_help(argc, argv);
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    const auto reworded = tavrin::bin::usage_error(app, e);
    const int status = reworded ? app.exit(*reworded) : app.exit(e);
    // Every other parse error is a usage error; nothing of it goes to standard output.
    return status == 0 ? 0 : 2;
  }

  std::optional<std::filesystem::path> path;
  if (config_option->count() > 0) path = config_path;
  const int status = tavrin::config_tool::run(command, path, std::cout);
  // Scripts read what this prints (`host` above all): output that never arrived is no success.
  if (!std::cout.flush()) {
    std::cerr << "error: could not write to standard output\n";
    return 1;
  }
  return status;
}
