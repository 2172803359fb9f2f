// Subcommands over the module-text toolkit: check that modules survive the
// model and the call parser, prune and normalise them, read entry facts.
#include <cstdio>
#include <string>

#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/raw-call.h"
#include "oracle/expected-rendering.h"
#include "oracle/llvm-oracle.h"
#include "tools/orq-dxil/command.h"

namespace orq::tools {
namespace {

using ddi::ModuleText;
using ddi::RawCall;

// Takes LLVM module text and gives a verdict, a rewritten module or a few facts. The check path
// does the most: it verifies the text, compares the model's rendering with the expected one, takes
// metadata tuples and dx.op calls apart and builds them again, then verifies the model with the
// rebuilt calls in it. Its problems go through one Report per file, whose count decides the
// verdict. The other commands take exactly one file and hand its text to the toolkit or to
// runPasses. Initialising the constant at the end registers the commands with their handlers.
constexpr size_t kReportsPerFile = 20;

// Collects the lines of one file that do not survive, printing the first few.
class Report {
 public:
  explicit Report(const std::string& path) : path_(path) {}
  // Takes a zero-based line number and prints it one-based. Problems past the limit are still
  // counted, so finish() can give the total and checkFile sees a nonzero count.
  void line(size_t number, const std::string& what) {
    if (++count_ <= kReportsPerFile)
      std::fprintf(stderr, "orq-dxil: %s:%zu: %s\n", path_.c_str(), number + 1, what.c_str());
  }
  // Prints regardless of the limit, but adds to the same count, so a whole-file problem uses up
  // one of the places line() has.
  void file(const std::string& what) {
    ++count_;
    std::fprintf(stderr, "orq-dxil: %s: %s\n", path_.c_str(), what.c_str());
  }
  size_t count() const { return count_; }
  void finish() const {
    if (count_ > kReportsPerFile)
      std::fprintf(stderr, "orq-dxil: %s: %zu problems in all\n", path_.c_str(), count_);
  }

 private:
  // Held by reference: the path given to the constructor must outlive the report.
  const std::string& path_;
  size_t count_ = 0;
};

// The text without blanks, for comparing a call as written with its
// rendering, which respaces it.
std::string withoutBlanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r') out += c;
  return out;
}

// A rendered call must say what the line said, apart from blanks and the
// "tail" marker, which rendering drops.
bool rendersAsWritten(std::string_view code, const RawCall& call, std::string_view rendered) {
  std::string written = withoutBlanks(code);
  // Where the call keyword starts once blanks are gone: after the result and its "=". With a
  // result of %3, "%3 = tail call" becomes "%3=tailcall" and the marker is looked for at 2 + 1 =
  // 3; without a result it is looked for at 0.
  size_t at = call.result.empty() ? 0 : withoutBlanks(call.result).size() + 1;
  if (written.compare(at, 8, "tailcall") == 0) written.erase(at, 4);
  return written == withoutBlanks(rendered);
}

bool sameCall(const RawCall& a, const RawCall& b) {
  return a.result == b.result && a.type == b.type && a.callee == b.callee && a.suffix == b.suffix &&
         a.args == b.args;
}

bool checkFile(const std::string& path) {
  std::string text;
  if (!readFile(path, text)) return false;
  Report report(path);

  // Later steps compare against LLVM's view of the text, so a file that does not verify ends here
  // with a single report.
  std::string diagnostic = oracle::verifyModuleText(text);
  if (!diagnostic.empty()) {
    report.file("not a module LLVM 14 accepts: " + diagnostic);
    return false;
  }

  ModuleText model(text);
  std::string rendered = model.render();
  std::string expected = oracle::expectedRendering(text);
  if (rendered != expected) {
    size_t line = 0;
    size_t i = 0;
    // Walks to the first difference, counting the newlines passed, and reports that one line. If
    // one text is a prefix of the other, the line reported is where the shorter one ends.
    while (i < rendered.size() && i < expected.size() && rendered[i] == expected[i])
      if (rendered[i++] == '\n') ++line;
    report.line(line, "line does not survive the module model");
  }

  std::vector<std::string> elements;
  for (const auto& [name, number] : model.index) {
    if (!model.get(name, elements)) continue;  // not a plain tuple: left as written
    std::vector<std::string> again;
    // Both halves matter: the rendered tuple has to parse again, and it has to give the same
    // elements in the same order.
    if (!ddi::tuple(ddi::renderTuple(elements), again) || again != elements)
      report.line(number, "metadata " + name + " does not survive tuple and renderTuple");
  }

  size_t calls = 0;
  RawCall call;
  RawCall reparsed;
  for (size_t n = 0; n < model.lines.size(); ++n) {
    std::string& line = model.lines[n];
    std::string_view code = ddi::rawCode(line);
    // Used only when the parser refuses the line: a line that looks like a dx.op call is then a
    // problem, while declarations and unrelated lines are skipped silently.
    bool mentions = code.find("dx.op.") != std::string_view::npos &&
                    code.find("call ") != std::string_view::npos && code.substr(0, 8) != "declare ";
    if (!ddi::rawCall(line, call, true)) {
      if (mentions) report.line(n, "dx.op call does not parse");
      continue;
    }
    ++calls;
    std::string again = ddi::rawRender(call, call.args, call.result, true);
    again.pop_back();  // the "\n"
    // Parsing the rendering again catches lost fields; the text comparison after it catches what
    // the parser itself ignores on both passes.
    if (!ddi::rawCall(again, reparsed, true) || !sameCall(call, reparsed)) {
      report.line(n, "dx.op call does not survive rawCall and rawRender");
      continue;
    }
    if (!rendersAsWritten(code, call, again)) {
      report.line(n, "dx.op call is not rendered as written");
      continue;
    }
    // Puts the rendering into the model so that the final verification covers it. This comes last
    // because code is a view taken from the line, and calls that failed a test keep their original
    // text.
    line = std::move(again);
  }

  diagnostic = oracle::verifyModuleText(model.render());
  if (!diagnostic.empty()) report.file("the rendered module does not verify: " + diagnostic);
  report.finish();
  if (report.count() != 0) return false;
  std::printf("%s: ok, %zu lines, %zu dx.op calls\n", path.c_str(), model.lines.size(), calls);
  return true;
}

int runCheck(const std::vector<std::string>& args) {
  if (args.empty()) return usageError("check");
  bool ok = true;
  // checkFile stands on the left of && so that it runs for every path; the other way round, the
  // first failure would skip the remaining files.
  for (const std::string& path : args) ok = checkFile(path) && ok;
  std::fflush(stdout);
  return ok ? kExitOk : kExitFailure;
}

// Reads the single FILE argument into a model.
bool loadModel(const char* command, const std::vector<std::string>& args, ModuleText& model, int& status) {
  // Writes status only when it returns false; on success the caller's value stays as it was.
  if (args.size() != 1) {
    status = usageError(command);
    return false;
  }
  std::string text;
  if (!readFile(args[0], text)) {
    status = kExitFailure;
    return false;
  }
  model = ModuleText(text);
  return true;
}

// The pass of that name, refusing what it refuses: a file LLVM 14 does not
// accept, or a module whose every dx.op declaration is called.
int runPrune(const std::vector<std::string>& args) {
  if (args.size() != 1) return usageError("prune");
  // Pass name first and file last, with no settings between, is the shortest list runPasses takes.
  // Its exit codes come back unchanged, including kExitDeclined.
  return runPasses({"prune-declarations", args[0]});
}

int runNormalize(const std::vector<std::string>& args) {
  ModuleText model;
  int status = kExitOk;
  if (!loadModel("normalize", args, model, status)) return status;
  if (!ddi::normalizeLegacyModule(model)) {
    std::fprintf(stderr,
                 "orq-dxil: %s: not normalised: not a shader model 6.0 module of validator "
                 "1.0 to 1.5, or its metadata cannot be read\n",
                 args[0].c_str());
    return kExitFailure;
  }
  return writeOutput(model.render()) ? kExitOk : kExitFailure;
}

int runEntry(const std::vector<std::string>& args) {
  if (args.size() != 1) return usageError("entry");
  std::string text;
  if (!readFile(args[0], text)) return kExitFailure;
  std::string name;
  if (!ddi::shaderEntryPointName(text, name)) {
    std::fprintf(stderr, "orq-dxil: %s: no entry point name could be read\n", args[0].c_str());
    return kExitFailure;
  }
  return writeOutput(name + "\n") ? kExitOk : kExitFailure;
}

// Prints the input line, then the output line, with "none" for a signature that cannot be read.
// Input registers 0 and 1 with an unreadable output give "input: 0 1" and "output: none", and
// still count as success; only when both are unreadable does the command fail and write no
// listing.
int runSignature(const std::vector<std::string>& args) {
  if (args.size() != 1) return usageError("signature");
  std::string text;
  if (!readFile(args[0], text)) return kExitFailure;
  std::string out;
  bool any = false;
  for (bool output : {false, true}) {
    std::vector<std::uint32_t> order;
    out += output ? "output:" : "input:";
    if (ddi::shaderSignatureOrder(text, output, order)) {
      any = true;
      for (std::uint32_t value : order) out += " " + std::to_string(value);
    } else {
      out += " none";
    }
    out += '\n';
  }
  if (!any) {
    std::fprintf(stderr, "orq-dxil: %s: no signature could be read\n", args[0].c_str());
    return kExitFailure;
  }
  return writeOutput(out) ? kExitOk : kExitFailure;
}

[[maybe_unused]] const bool registered =
    registerCommand({"check", "FILE...",
                     "check that modules survive the module model and the call parser and "
                     "still verify",
                     runCheck}) &&
    registerCommand({"prune", "FILE", "print the module without unused dx.op declarations", runPrune}) &&
    registerCommand({"normalize", "FILE", "print the module normalised as a legacy module", runNormalize}) &&
    registerCommand({"entry", "FILE", "print the entry function's name", runEntry}) &&
    registerCommand({"signature", "FILE",
                     "print the packed register order of the input and output signatures", runSignature});

}  // namespace
}  // namespace orq::tools
