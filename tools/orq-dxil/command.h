// The subcommand registry of orq-dxil. Each cmd-*.cpp file registers its
// subcommands from a namespace-scope initialiser:
//
//   [[maybe_unused]] const bool registered = orq::tools::registerCommand(
//       {"prune", "FILE", "print the module without unused dx.op declarations", runPrune});
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orq::tools {

/// Exit statuses shared by the subcommands.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;   // a file could not be read or did not pass
constexpr int kExitUsage = 2;     // wrong arguments
constexpr int kExitDeclined = 3;  // a pass or variant does not apply to the input

/// One subcommand: its name, argument synopsis, one-line summary, and the
/// function that runs it on the arguments after the name.
struct Command {
  std::string_view name;
  std::string_view usage;
  std::string_view summary;
  int (*run)(const std::vector<std::string>& args);
};

/// Adds a subcommand; returns true (for use as an initialiser).
bool registerCommand(const Command& command);

/// The registered subcommands, sorted by name.
std::vector<Command> registeredCommands();

/// Prints "orq-dxil NAME USAGE" to stderr and returns kExitUsage.
int usageError(std::string_view name);

/// Reads a whole file. On failure prints "orq-dxil: PATH: reason" to stderr
/// and returns false.
bool readFile(const std::string& path, std::string& text);

/// Reads a whole file as bytes, complaining as readFile does.
bool readBytes(const std::string& path, std::vector<std::uint8_t>& bytes);

/// Writes a whole file. On failure prints "orq-dxil: PATH: reason" to stderr
/// and returns false.
bool writeBytes(const std::string& path, std::span<const std::uint8_t> bytes);

/// Writes text to stdout; on failure prints why and returns false.
bool writeOutput(std::string_view text);

/// The pass command: NAME[,NAME...] [KEY=VALUE|KEY=@FILE...] FILE.ll.
int runPasses(const std::vector<std::string>& args);

}  // namespace orq::tools
