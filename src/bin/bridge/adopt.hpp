#pragma once
// Adopting a factory-fresh bridge module: find exactly one by a sweep, give it a static address
// through its web pages (through a temporary alias when it sits on a network the host is not on),
// wait for it at that address and point the configuration file's connection.host at it.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "bridge/discovery/temp_alias.hpp"
#include "commands.hpp"
#include "common/result.hpp"
#include "common/task.hpp"
#include "config/rewrite.hpp"

namespace tavrin::bridge_tool {

// Adopt points the configuration file at the module's new address.
using config::checked_host_rewrite;
using config::replace_file_contents;
using config::rewrite_connection_host;
using config::rewrite_method;

// The range through which the found module is reached: `from` as typed, else "{ip}/24".
std::string adopt_search_range(const std::optional<std::string>& from, std::string_view ip);

// The adopt command, one run at a time on the host (RunLock). The configuration file is prepared
// before the module is changed and rewritten the moment the module shows the new address, over the
// text it holds then, before the module reboots and is waited for. Errors: "invalid IP: {new_ip}", "{new_ip}
// is an address of this host; give the module a free one", "no bridge found to adopt; narrow the search with
// --from",
// "{n} bridges found; use --from to pick one: {addresses}", then, before the module is touched: the
// configuration error, "could not read {path}: {error}", "could not find `host:` under
// `connection:` in {path}", "could not rewrite connection.host in {path} ...", "could not write
// {path}: {error}"; the alias and web client errors (the module's read-back among them); once the
// module shows the new settings, "{path} changed while the module was written to, and {why}; the
// module holds {new_ip} and the file was not changed" when an edit made meanwhile cannot take the new
// host, and "could not write {path}: {error} (the module already holds {new_ip})". Stop signals go through
// `stop` (see bridge::discovery): one after the module took the new address ends the run only once the file
// follows it.
// Also check_static_network's errors (the subnet's and the kept gateway's once the module's form is
// read, still before it is written) and take_run_lock's. A gateway the module keeps outside its new
// subnet is no error: a note after the result names the set-ip that gives it one.
Task<Result<void>> adopt(std::optional<std::filesystem::path> config_path, Adopt request,
                         bridge::discovery::StopSignals& stop, std::ostream& out);

}  // namespace tavrin::bridge_tool
