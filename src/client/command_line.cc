/*
 * Turns the arguments after the program name into a CommandLine. The first argument picks the
 * command; a loop then takes the one bare argument as the folder and each "--" argument as an
 * option of that command, its value after "=" or in the next argument. The first problem found
 * returns at once a CommandLine of kind Invalid whose error says what is wrong. After the loop the
 * required parts are checked and the folder is copied into the options of the chosen command.
 */
#include "client/command_line.h"

#include <algorithm>

#include "common/numbers.h"

namespace kelvra::client {

const char* const UsageText =
    "usage: kelvra-sync init DIR --server URL --account NAME [--device NAME] [--register]\n"
    "       kelvra-sync sync DIR [--allow-mass-delete]\n"
    "       kelvra-sync watch DIR [--interval SECONDS]\n"
    "       kelvra-sync status DIR\n"
    "\n"
    "init links DIR to an account on the server at URL (http://HOST:PORT), registering the\n"
    "account first with --register. The password comes from KELVRA_PASSWORD, else from a\n"
    "prompt; it is never stored. The device name defaults to the host name.\n"
    "sync runs one full pass: it pulls the server's changes, sends this folder's, keeps both\n"
    "versions of a file changed on two devices, and exits: 0 when the pass completed, 1 on\n"
    "an error (said on standard error, with what to do), 2 on a usage error.\n"
    "watch keeps syncing until Ctrl-C or SIGTERM: changes here are sent as they happen, the\n"
    "server is asked for its changes every SECONDS (default 10, at most 86400).\n"
    "status tells what is pending each way, the last pass and its errors, and the conflicts.\n"
    "Paths matching DIR/.kelvraignore (patterns as in .gitignore) are left alone.\n";

namespace {

// Every parse failure goes through here, so the caller always gets Command::Invalid with a message
// and default options.
CommandLine Invalid(std::string error) {
  CommandLine line;
  line.command = Command::Invalid;
  line.error = std::move(error);
  return line;
}

// Splits "--name=value"; *has_value tells whether "=" was there.
std::string OptionName(const std::string& arg, std::string* value, bool* has_value) {
  // Splits at the first "=": "--a=b=c" gives name "--a" and value "b=c". With no "=", substr(0,
  // npos) keeps the whole argument as the name and *value is left untouched.
  size_t equals = arg.find('=');
  *has_value = equals != std::string::npos;
  if (*has_value) *value = arg.substr(equals + 1);
  return arg.substr(0, equals);
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return Invalid("no command given");
  const std::string& command = args[0];
  // Help is chosen before any other argument is looked at, so whatever follows it is ignored.
  if (command == "help" || command == "--help" || command == "-h") {
    CommandLine line;
    line.command = Command::Help;
    return line;
  }
  CommandLine line;
  if (command == "init") {
    line.command = Command::Init;
  } else if (command == "sync") {
    line.command = Command::Sync;
  } else if (command == "watch") {
    line.command = Command::Watch;
  } else if (command == "status") {
    line.command = Command::Status;
  } else {
    return Invalid("unknown command: " + command);
  }
  std::string root;
  bool has_root = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Any argument not starting with "--", including "-x" or "", is taken as the folder, and only
    // one is allowed.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      if (has_root) return Invalid("unexpected argument: " + arg);
      root = arg;
      has_root = true;
      continue;
    }
    std::string value;
    bool has_value = false;
    std::string name = OptionName(arg, &value, &has_value);
    // Only these two are flags. Every other option takes a value, so a value-taking option given
    // last fails, and otherwise the next argument is taken as its value whatever it looks like.
    bool is_flag = name == "--register" || name == "--allow-mass-delete";
    if (is_flag && has_value) return Invalid(name + " takes no value");
    if (!is_flag && !has_value) {
      if (i + 1 >= args.size()) return Invalid(name + " needs a value");
      value = args[++i];
    }
    // Options are matched together with the command, so an option of another command reaches the
    // final else as unknown; a repeated option keeps its last value.
    if (line.command == Command::Init && name == "--server") {
      line.init.server_url = value;
    } else if (line.command == Command::Init && name == "--account") {
      line.init.account = value;
    } else if (line.command == Command::Init && name == "--device") {
      if (value.empty()) return Invalid("--device needs a name");
      line.init.device = value;
    } else if (line.command == Command::Init && name == "--register") {
      line.init.register_account = true;
    } else if (line.command == Command::Sync && name == "--allow-mass-delete") {
      line.sync.allow_mass_delete = true;
    } else if (line.command == Command::Watch && name == "--interval") {
      // Digits only, at most six, so ParseLeadingInt64 never sees signs, spaces or overflowing
      // input. "0010" gives 10; "1000000" fails the test, becomes 0 and is rejected by the range
      // check.
      bool digits =
          !value.empty() && value.size() <= 6 &&
          std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      int64_t seconds = digits ? ParseLeadingInt64(value) : 0;
      if (seconds < 1 || seconds > MaxPollSeconds) {
        return Invalid("--interval takes whole seconds from 1 to 86400");
      }
      // The range check bounds seconds, so the narrowing cast keeps its value.
      line.watch.interval_seconds = static_cast<int>(seconds);
    } else {
      return Invalid("unknown option for " + command + ": " + name);
    }
  }
  // An empty argument passes the loop as the folder and is rejected here.
  if (!has_root || root.empty()) return Invalid(command + " needs the folder DIR");
  if (line.command == Command::Init) {
    if (line.init.server_url.empty()) return Invalid("init needs --server URL");
    if (line.init.account.empty()) return Invalid("init needs --account NAME");
    // Init keeps its folder in init.root; the other commands set root and also watch.root.
    line.init.root = root;
  } else {
    line.root = root;
    line.watch.root = root;
  }
  return line;
}

}  // namespace kelvra::client
