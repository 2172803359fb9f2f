// orq-dxil: runs the shader toolkit and passes on module text files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "oracle/corpus.h"
#include "tools/orq-dxil/command.h"

namespace orq::tools {
namespace {

// Keeps the list of subcommands and dispatches the command line to one of them, with shared
// helpers for file and stdout traffic. Command files add their entries through registerCommand
// during static initialisation, so the list is a function-local static that comes to life on first
// use, whatever order the source files are initialised in. main then looks up argv[1], passes the
// remaining arguments to the entry's run function and returns its status. The helpers print their
// own error messages, so a caller only has to return a status when one fails.
std::vector<Command>& registry() {
  static std::vector<Command> commands;
  return commands;
}

// On stderr the listing follows a message, and says whose it is.
void printCommands(std::FILE* out) {
  std::fprintf(out, "%susage: orq-dxil COMMAND [ARGUMENTS]\n\ncommands:\n",
               out == stderr ? "orq-dxil: " : "");
  std::vector<Command> commands = registeredCommands();
  int width = 0;
  // The column is as wide as the longest "name usage" pair; the extra 1 is the space that joins
  // the two in the synopsis.
  for (const Command& command : commands)
    width = std::max(width, static_cast<int>(command.name.size() + 1 + command.usage.size()));
  for (const Command& command : commands) {
    std::string synopsis = std::string(command.name) + " " + std::string(command.usage);
    std::fprintf(out, "  %-*s  %.*s\n", width, synopsis.c_str(), static_cast<int>(command.summary.size()),
                 command.summary.data());
  }
}

}  // namespace

// The copied Command still holds string views, so the text behind them must live as long as the
// program, as string literals do.
bool registerCommand(const Command& command) {
  registry().push_back(command);
  return true;
}

// Sorts a copy, leaving the registry itself in registration order.
std::vector<Command> registeredCommands() {
  std::vector<Command> commands = registry();
  std::sort(commands.begin(), commands.end(),
            [](const Command& a, const Command& b) { return a.name < b.name; });
  return commands;
}

// A registered name gets its own synopsis, and an unknown one gets the full listing. The status is
// the same either way.
int usageError(std::string_view name) {
  for (const Command& command : registry()) {
    if (command.name == name) {
      std::fprintf(stderr, "orq-dxil: usage: orq-dxil %.*s %.*s\n", static_cast<int>(name.size()),
                   name.data(), static_cast<int>(command.usage.size()), command.usage.data());
      return kExitUsage;
    }
  }
  printCommands(stderr);
  return kExitUsage;
}

bool readFile(const std::string& path, std::string& text) {
  std::string error;
  if (oracle::readFile(path, text, error)) return true;
  std::fprintf(stderr, "orq-dxil: %s: %s\n", path.c_str(), error.c_str());
  return false;
}

bool readBytes(const std::string& path, std::vector<std::uint8_t>& bytes) {
  std::string data;
  if (!readFile(path, data)) return false;
  bytes.assign(data.begin(), data.end());
  return true;
}

// Opening with "wb" empties an existing file at once, so a later write error does not bring the
// old content back.
bool writeBytes(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    std::fprintf(stderr, "orq-dxil: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first in the condition so the file is closed even after a short write. Its result
  // matters too, since buffered bytes may only reach the disk here.
  ok = std::fclose(file) == 0 && ok;
  if (!ok) std::fprintf(stderr, "orq-dxil: %s: cannot write\n", path.c_str());
  return ok;
}

bool writeOutput(std::string_view text) {
  // Flushing now makes an error in buffered output show up in this result instead of going
  // unnoticed at exit.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "orq-dxil: cannot write the output: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace orq::tools

int main(int argc, char** argv) {
  using namespace orq::tools;
  if (argc < 2) {
    std::fprintf(stderr, "orq-dxil: no command given\n");
    printCommands(stderr);
    return kExitUsage;
  }
  std::string_view name = argv[1];
  // The help words are tested before the registry, so a command registered under one of them could
  // not be reached.
  if (name == "help" || name == "--help" || name == "-h") {
    printCommands(stdout);
    return kExitOk;
  }
  for (const Command& command : registeredCommands()) {
    if (command.name != name) continue;
    // Only what follows the command name is passed on: "orq-dxil prune a.ll" gives run the single
    // argument "a.ll".
    std::vector<std::string> args(argv + 2, argv + argc);
    try {
      return command.run(args);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "orq-dxil: %s: %s\n", argv[1], error.what());
      return kExitFailure;
    }
  }
  std::fprintf(stderr, "orq-dxil: unknown command '%s'\n", argv[1]);
  printCommands(stderr);
  return kExitUsage;
}
