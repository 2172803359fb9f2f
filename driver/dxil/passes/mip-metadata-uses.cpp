// The use analysis of the mip-metadata pass: the block of every call a
// section may rewrite, how the results of those calls are read, and under
// residency emulation where every status goes, so that each test of a status
// reads a status the pass emulates.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/dxil-ops.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/mip-metadata-internal.h"
#include "driver/dxil/raw-call.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace orq::ddi::mip {
namespace {

using detail::contains;
using detail::startsWith;

// The number LLVM gives the next unnamed value after the names a line uses.
void nextUnnamedValueNumber(std::string_view line, std::uint32_t& counter) {
  rawReferences(line, [&](std::string_view name) {
    std::uint32_t n = 0;
    std::string_view digits;
    if (detail::afterPrefix(name, "%", digits) && number(digits, n) && n != 0xFFFFFFFF)
      counter = std::max(counter, n + 1);
  });
}

// The index of the "}" that closes the function opened at `define`, or the
// line count when none does.
std::size_t functionEnd(const std::vector<std::string>& lines, std::size_t define) {
  std::size_t close = define + 1;
  while (close < lines.size() && trim(lines[close]) != "}") ++close;
  return close;
}

bool opensFunction(std::string_view line) {
  std::string_view head = trim(line);
  return head.size() > 6 && startsWith(head, "define ");
}

// The operands a status value is computed from when it is an or with 0, a
// select or a phi of other values; empty for any other instruction.
std::vector<std::string> statusOperands(const ValueDefinition& definition) {
  std::vector<std::string> elements, operands;
  auto after = [&](std::string_view instruction, std::string_view type, std::string_view& rest) {
    return definition.instruction == instruction && detail::afterPrefix(definition.operands, type, rest);
  };
  // An or and a select have two and three operands: read as views, as every
  // select of a function comes here.
  std::string_view rest, fields[3];
  std::size_t count = 0;
  if (after("or", "i32 ", rest) && detail::splitElements(rest, fields, count)) {
    if (count != 2) return {};
    for (std::string_view e : std::span(fields, count))
      if (e != "0") operands.emplace_back(e);
  } else if (after("select", "i1 ", rest) && detail::splitElements(rest, fields, count)) {
    const std::string_view onTrue = count == 3 ? operandValue(fields[1], "i32") : "";
    const std::string_view onFalse = count == 3 ? operandValue(fields[2], "i32") : "";
    if (onTrue.empty() || onFalse.empty()) return {};
    operands = {std::string(onTrue), std::string(onFalse)};
  } else if (after("phi", "i32 ", rest) && detail::splitElements(rest, elements)) {
    for (const std::string& incoming : elements) {
      std::vector<std::string> pair;
      std::string_view edge;
      if (!detail::enclosed(incoming, "[", "]", edge) || !detail::splitElements(edge, pair) ||
          pair.size() != 2)
        return {};
      operands.push_back(std::move(pair[0]));
    }
  }
  bool names = std::all_of(operands.begin(), operands.end(),
                           [](const std::string& o) { return !o.empty() && o.front() == '%'; });
  return names ? operands : std::vector<std::string>{};
}

// Drops the derived values that read anything but statuses and values that
// stay derived: a worklist over the users of each dropped value, so a long
// chain costs one visit per value, not one pass per link.
void pruneForeignStatus(const std::set<std::string, std::less<>>& statuses,
                        std::map<std::string, std::vector<std::string>, std::less<>>& derived) {
  std::map<std::string_view, std::vector<std::string_view>> users;
  std::vector<std::string_view> dropped;
  for (const auto& [name, operands] : derived) {
    bool foreign = false;
    for (const std::string& operand : operands) {
      users[operand].push_back(name);
      foreign = foreign || (!statuses.count(operand) && !derived.count(operand));
    }
    if (foreign) dropped.push_back(name);
  }
  std::set<std::string_view> gone(dropped.begin(), dropped.end());
  for (std::size_t at = 0; at < dropped.size(); ++at) {
    auto readers = users.find(dropped[at]);
    if (readers == users.end()) continue;
    for (std::string_view reader : readers->second)
      if (gone.insert(reader).second) dropped.push_back(reader);
  }
  // The views name the map's own keys: copy them before erasing.
  const std::vector<std::string> names(gone.begin(), gone.end());
  for (const std::string& name : names) derived.erase(name);
}

// Names a function's lines define, looked up by the references of every
// line: hashed, and keyed by views into the model's lines, which stay as
// they are until the assembly.
template <typename Value>
using NameTable = std::unordered_map<std::string_view, Value>;

// The names of a table as bits of their hashes, a few bits a name: most
// references of a function name no call, and the filter answers them without
// touching the table, whose nodes stop fitting the cache in a large function
// (the lookups then made the analysis grow faster than the module).
class NameFilter {
 public:
  template <typename Value>
  explicit NameFilter(const NameTable<Value>& table) {
    std::size_t bits = 64;
    while (bits < kBitsPerName * table.size()) bits *= 2;
    words_.assign(bits / 64, 0);
    mask_ = bits - 1;
    for (const auto& entry : table) {
      const std::size_t h = hash(entry.first);
      words_[(h & mask_) / 64] |= std::uint64_t(1) << (h & 63);
      lengths_ |= lengthBit(entry.first);
    }
  }
  /// False when the name is surely not in the table.
  bool mayHold(std::string_view name) const {
    // The lengths first: the type names every line refers to
    // ("%dx.types.Handle") are longer than the values a function defines,
    // and are passed over without a hash.
    if (!(lengths_ & lengthBit(name))) return false;
    const std::size_t h = hash(name);
    return (words_[(h & mask_) / 64] >> (h & 63)) & 1;
  }

 private:
  // One bit per name length, the last for every length from 63 on.
  static std::uint64_t lengthBit(std::string_view name) {
    return std::uint64_t(1) << std::min<std::size_t>(name.size(), 63);
  }
  std::uint64_t lengths_ = 0;
  static constexpr std::size_t kBitsPerName = 16;
  static std::size_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }
  std::vector<std::uint64_t> words_;
  std::size_t mask_ = 0;
};

// One function's candidate calls, status reads and status tests, gathered
// in one pass over its lines.
// A value name some call of the function defines: as a candidate (its line
// and call) and as a status-reading load (its line), the first definition of
// each kind staying.
struct NamedCall {
  std::optional<std::pair<std::uint64_t, RawCallResult>> candidate;
  std::optional<std::uint64_t> load;
};

struct FunctionUses {
  NameTable<NamedCall> calls;
  std::map<std::string, std::vector<std::string>, std::less<>> derived;
  // The values the residency tests of the function read ("" for a test
  // that reads no i32 value).
  std::vector<std::string> statusTests;
};

// Enters a line that computes a value from status values only (an or with
// 0, a select or a phi) with the values it reads.
void noteDerivedStatus(const ValueDefinition& definition,
                       std::map<std::string, std::vector<std::string>, std::less<>>& derived) {
  std::vector<std::string> operands = statusOperands(definition);
  if (!operands.empty()) derived.try_emplace(std::string(definition.result), std::move(operands));
}

// The callee of a dx.op call line, and whether the text before it names a
// ResRet type, read without parsing the operands: most calls of a function
// are of no table of the analysis.
struct CallHead {
  std::string_view callee;
  bool resRet = false;
};
bool readCallHead(std::string_view code, CallHead& head) {
  std::size_t at = code.find("@dx.op.");
  std::size_t open = at == std::string_view::npos ? at : code.find('(', at);
  if (open == std::string_view::npos) return false;
  head.callee = trim(code.substr(at, open - at));
  head.resRet = contains(code.substr(0, at), "%dx.types.ResRet.");
  return true;
}

// Whether the operand is exactly "i32 " and the name.
bool namesI32(std::string_view operand, std::string_view name) {
  return operand.size() == name.size() + 4 && startsWith(operand, "i32 ") && operand.ends_with(name);
}

}  // namespace

bool Pass::analyseUses() {
  const Features& f = features;
  if (!f.feedback && !f.typedBuffer && !f.residency && !f.comparison && !f.sample && directSamplers.empty())
    return true;
  bool trackLabels = f.sample || f.typedBuffer || f.feedback || f.heapDirect || f.comparison || f.residency;
  const std::vector<std::string>& lines = model.lines;
  const std::string statusTest = dxilCallee(DxilOp::CheckAccessFullyMapped, "i32");
  const std::string level = dxilOverloadPrefix(DxilOp::SampleLevel);
  const std::string comparisonGrad = dxilOverloadPrefix(DxilOp::SampleCmpGrad);
  const std::string comparisonBias = dxilOverloadPrefix(DxilOp::SampleCmpBias);
  const std::string bufferLoad = dxilOverloadPrefix(DxilOp::BufferLoad);
  // Every writeSamplerFeedback* function begins as the plain write's does.
  const std::string feedbackWrite = dxilCallee(DxilOp::WriteSamplerFeedback, "");
  RawCall call;  // reused line after line, keeping its operand list's storage
  std::string value;
  // The calls the tables below take: candidates, status tests, status reads
  // and feedback writes.
  auto wanted = [&](const CallHead& head) {
    std::string_view c = head.callee;
    return startsWith(c, level) || (f.sample && isSampleFamilyCallee(c)) ||
           (f.comparison && (startsWith(c, comparisonGrad) || startsWith(c, comparisonBias))) ||
           (f.typedBuffer && startsWith(c, bufferLoad)) ||
           (f.residency && (head.resRet || c == statusTest)) || (f.feedback && startsWith(c, feedbackWrite));
  };
  for (std::size_t define = 0; define < lines.size(); ++define) {
    if (!opensFunction(lines[define])) continue;
    std::size_t close = functionEnd(lines, define);
    if (close == lines.size()) return decline("a function of the module does not close");

    std::string label;
    if (trackLabels) {
      std::uint32_t n = 0;
      nextUnnamedValueNumber(lines[define], n);
      label = "%" + std::to_string(n);
    }
    FunctionUses uses;
    for (std::size_t i = define + 1; i < close; ++i) {
      std::string_view line = lines[i];
      std::string_view code = rawCode(line);
      if (trackLabels) {
        std::string_view trimmed = trim(line);
        if (!code.empty() && code.back() == ':') {
          label = "%" + std::string(trim(code.substr(0, code.size() - 1)));
        } else if (std::string_view rest; detail::afterPrefix(trimmed, "; <label>:", rest)) {
          label = "%" + std::string(rest.substr(0, std::min(rest.find_first_of(" \t"), rest.size())));
        }
      }
      // The line's definition, read once for the derived statuses and the
      // phi test below.
      ValueDefinition definition;
      const bool defines = (f.residency || !label.empty()) && readDefinition(code, definition);
      const bool phi = defines && definition.instruction == "phi";
      if (f.residency && defines) noteDerivedStatus(definition, uses.derived);
      CallHead head;
      if (!readCallHead(code, head) || !wanted(head)) {
        if (!label.empty() && phi) {
          blockOfLine[i] = {define, label};
          phiLines.insert(i);
        }
        continue;
      }
      bool parsed = rawCallInCode(code, call);
      if (parsed && f.residency && call.callee == statusTest) {
        uses.statusTests.emplace_back(
            call.args.size() == kStatusTestArguments ? operandValue(call.args[kStatusArgument], "i32") : "");
      }
      if (parsed && f.residency && !call.result.empty() && startsWith(call.type, "%dx.types.ResRet.")) {
        const RawCallResult result = rawCallResult(line, call);
        NamedCall& named = uses.calls[result.result];
        if (!named.load) named.load = i;
        sparseLoads.try_emplace(i, SparseLoadUse{result, 0, {}});
      }
      bool candidate = parsed && !call.result.empty() &&
                       (startsWith(call.callee, level) || (f.sample && isSampleFamilyCall(call)) ||
                        (f.comparison && (startsWith(call.callee, comparisonGrad) ||
                                          startsWith(call.callee, comparisonBias))) ||
                        (f.typedBuffer && startsWith(call.callee, bufferLoad)));
      if (candidate) {
        if (!label.empty()) blockOfLine[i] = {define, label};
        const RawCallResult result = rawCallResult(line, call);
        NamedCall& named = uses.calls[result.result];
        if (!named.candidate) named.candidate.emplace(i, result);
        continue;
      }
      if (parsed && ((f.feedback && startsWith(call.callee, feedbackWrite)) ||
                     (f.residency && startsWith(call.type, "%dx.types.ResRet.")))) {
        blockOfLine[i] = {define, label};
      } else if (!label.empty() && phi) {
        blockOfLine[i] = {define, label};
        phiLines.insert(i);
      }
    }
    std::set<std::string, std::less<>> statusNames;
    if (!uses.calls.empty()) {
      const NameFilter callNames(uses.calls);
      for (std::size_t i = define + 1; i < close; ++i) {
        rawReferences(lines[i], [&](std::string_view name) {
          if (!callNames.mayHold(name)) return;
          auto named = uses.calls.find(name);
          if (named == uses.calls.end()) return;
          std::uint32_t component = 0;
          if (const auto& candidate = named->second.candidate; candidate && candidate->first != i) {
            if (rawExtract(lines[i], candidate->second, value, component)) {
              std::vector<SampleUse>& found = resultExtracts[candidate->first];
              if (found.empty() || found.back().line != i) found.push_back({i, component, value});
            } else {
              wholeResultCalls.insert(candidate->first);
            }
          }
          const std::optional<std::uint64_t>& load = named->second.load;
          if (!load || *load == i) return;
          SparseLoadUse& use = sparseLoads.at(*load);
          if (!rawExtract(lines[i], use.call, value, component)) return;
          if (component < 4) {
            use.usedComponents |= 1u << component;
            return;
          }
          if (use.statusLines.empty() || use.statusLines.back() != i) use.statusLines.push_back(i);
          statusNames.insert(value);
        });
      }
    }
    // The status extracts of the candidates, in the order of their calls'
    // names, so that the first of a repeated name stays.
    std::vector<std::pair<std::string_view, std::uint64_t>> candidates;
    for (const auto& [name, named] : uses.calls)
      if (named.candidate) candidates.emplace_back(name, named.candidate->first);
    std::sort(candidates.begin(), candidates.end());
    NameTable<std::pair<std::uint64_t, std::uint64_t>> statusTable;
    for (const auto& [name, callLine] : candidates) {
      auto found = resultExtracts.find(callLine);
      if (found == resultExtracts.end()) continue;
      for (const SampleUse& use : found->second)
        if (use.component == 4) statusTable.try_emplace(use.value, callLine, use.line);
    }
    for (std::size_t i = define + 1; i < close && !statusTable.empty(); ++i) {
      rawReferences(lines[i], [&](std::string_view name) {
        auto it = statusTable.find(name);
        if (it == statusTable.end() || it->second.second == i) return;
        if (rawCall(lines[i], call) && call.callee == statusTest && call.type == "i1" &&
            call.args.size() == kStatusTestArguments && namedDxilOp(call) == DxilOp::CheckAccessFullyMapped &&
            namesI32(call.args[kStatusArgument], name) && !call.result.empty()) {
          auto& checks = statusChecks[it->second.second];
          if (checks.empty() || checks.back().first != i) checks.emplace_back(i, call.result);
        } else if (!f.residency) {
          wholeResultCalls.insert(it->second.first);
        }
      });
    }
    if (f.residency) {
      pruneForeignStatus(statusNames, uses.derived);
      for (const std::string& tested : uses.statusTests)
        if (tested.empty() || (!statusNames.count(tested) && !uses.derived.count(tested)))
          return decline("a residency test reads a value that is no status of a load or sample");
    }
    define = close;
  }
  if (!f.residency) return true;
  std::erase_if(sparseLoads, [](const auto& entry) { return entry.second.statusLines.empty(); });
  return !sparseLoads.empty() || decline("no load or sample of the module has its status read");
}

}  // namespace orq::ddi::mip
