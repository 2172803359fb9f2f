// LLVM 14 parsing, verification, metadata and bitcode reading, and ORC
// LLJIT execution of module text.
#include "oracle/llvm-oracle.h"

#include "oracle/lines.h"

#include <limits>
#include <mutex>
#include <set>

#include <llvm/AsmParser/LLParser.h>
#include <llvm/AsmParser/Parser.h>
#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/ExecutionEngine/Orc/ExecutionUtils.h>
#include <llvm/ExecutionEngine/Orc/LLJIT.h>
#include <llvm/ExecutionEngine/Orc/ThreadSafeModule.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Passes/OptimizationLevel.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>

namespace orq::oracle {
namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

bool startsTargetLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  line.remove_prefix(i);
  for (std::string_view key : {"target triple", "target datalayout"}) {
    if (line.substr(0, key.size()) == key &&
        (line.size() == key.size() || isBlank(line[key.size()]) || line[key.size()] == '='))
      return true;
  }
  return false;
}

// The text with its target lines emptied, so that diagnostics keep the line
// numbers of the caller's text.
std::string withoutTargetLines(std::string_view text) {
  return detail::mapLines(
      text, [](std::string_view line) { return startsTargetLine(line) ? std::string_view() : line; });
}

// The first diagnostic of the verifier's report: its first line and the
// indented lines (the offending values) that belong to it.
std::string firstDiagnostic(const std::string& report) {
  size_t end = report.find('\n');
  while (end != std::string::npos && end + 1 < report.size() && isBlank(report[end + 1]))
    end = report.find('\n', end + 1);
  std::string first = report.substr(0, end);
  while (!first.empty() && (first.back() == '\n' || isBlank(first.back()))) first.pop_back();
  return first.empty() ? std::string("module does not verify") : first;
}

std::string parseDiagnostic(const llvm::SMDiagnostic& error) {
  return std::to_string(error.getLineNo()) + ":" + std::to_string(error.getColumnNo() + 1) + ": " +
         error.getMessage().str();
}

// Parses into the given context, target lines blanked; on failure returns
// nullptr and sets the diagnostic. The parser runs without upgrading debug
// information: for a module that declares the current debug-info version
// that upgrade verifies the module and ends the process when it is broken,
// where the verifier is to report it.
std::unique_ptr<llvm::Module> parse(std::string_view text, llvm::LLVMContext& context,
                                    std::string& diagnostic) {
  std::string source = withoutTargetLines(text);
  llvm::SMDiagnostic error;
  llvm::SourceMgr sources;
  sources.AddNewSourceBuffer(llvm::MemoryBuffer::getMemBuffer(source, "<module>", false), llvm::SMLoc());
  auto module = std::make_unique<llvm::Module>("<module>", context);
  if (llvm::LLParser(source, sources, error, module.get(), nullptr, context).Run(false)) {
    diagnostic = parseDiagnostic(error);
    return nullptr;
  }
  diagnostic.clear();
  return module;
}

// parse(), then the verifier.
std::unique_ptr<llvm::Module> parseAndVerify(std::string_view text, llvm::LLVMContext& context,
                                             std::string& diagnostic) {
  std::unique_ptr<llvm::Module> module = parse(text, context, diagnostic);
  if (!module) return nullptr;
  std::string report;
  llvm::raw_string_ostream stream(report);
  if (llvm::verifyModule(*module, &stream)) {
    stream.flush();
    diagnostic = firstDiagnostic(report);
    return nullptr;
  }
  diagnostic.clear();
  return module;
}

// One operand; the operands of a node only while `depth` is not used up.
MetadataValue readMetadata(const llvm::Metadata* metadata, unsigned depth) {
  MetadataValue value;
  if (!metadata) {
    value.kind = MetadataValue::Kind::Null;
  } else if (const auto* string = llvm::dyn_cast<llvm::MDString>(metadata)) {
    value.kind = MetadataValue::Kind::String;
    value.string = string->getString().str();
  } else if (const auto* constant = llvm::dyn_cast<llvm::ConstantAsMetadata>(metadata)) {
    const llvm::Constant* content = constant->getValue();
    const auto* integer = llvm::dyn_cast<llvm::ConstantInt>(content);
    const auto* array = llvm::dyn_cast<llvm::ConstantDataArray>(content);
    if (integer && integer->getBitWidth() <= 64) {
      value.kind = MetadataValue::Kind::Integer;
      value.bits = integer->getBitWidth();
      value.value = integer->getZExtValue();
    } else if (const auto* global = llvm::dyn_cast<llvm::GlobalValue>(content)) {
      value.kind = MetadataValue::Kind::Global;
      value.string = global->getName().str();
    } else if (array && array->getElementType()->isIntegerTy() &&
               array->getElementType()->getIntegerBitWidth() <= 64) {
      value.kind = MetadataValue::Kind::Array;
      for (unsigned i = 0; i < array->getNumElements(); ++i) {
        MetadataValue element;
        element.kind = MetadataValue::Kind::Integer;
        element.bits = array->getElementType()->getIntegerBitWidth();
        element.value = array->getElementAsInteger(i);
        value.operands.push_back(element);
      }
    }
  } else if (const auto* node = llvm::dyn_cast<llvm::MDTuple>(metadata)) {
    value.kind = MetadataValue::Kind::Node;
    value.distinct = node->isDistinct();
    if (depth > 0)
      for (const llvm::MDOperand& operand : node->operands())
        value.operands.push_back(readMetadata(operand.get(), depth - 1));
  }
  return value;
}

std::string errorText(llvm::Error error) {
  std::string text = llvm::toString(std::move(error));
  return text.empty() ? std::string("unknown LLVM error") : text;
}

}  // namespace

std::string verifyModuleText(std::string_view text) {
  llvm::LLVMContext context;
  std::string diagnostic;
  parseAndVerify(text, context, diagnostic);
  return diagnostic;
}

NamedMetadata readNamedMetadata(std::string_view text, std::string_view name, unsigned depth) {
  NamedMetadata result;
  result.node.kind = MetadataValue::Kind::Node;
  llvm::LLVMContext context;
  std::unique_ptr<llvm::Module> module = parse(text, context, result.diagnostic);
  if (!module) return result;
  const llvm::NamedMDNode* named = module->getNamedMetadata(llvm::StringRef(name.data(), name.size()));
  if (!named) return result;
  result.present = true;
  if (depth > 0)
    for (const llvm::MDNode* operand : named->operands())
      result.node.operands.push_back(readMetadata(operand, depth - 1));
  return result;
}

std::string bitcodeModuleText(std::span<const std::uint8_t> bitcode, std::string& text) {
  text.clear();
  llvm::LLVMContext context;
  llvm::StringRef bytes(reinterpret_cast<const char*>(bitcode.data()), bitcode.size());
  llvm::Expected<std::unique_ptr<llvm::Module>> module =
      llvm::parseBitcodeFile(llvm::MemoryBufferRef(bytes, "bitcode"), context);
  if (!module) return errorText(module.takeError());
  llvm::raw_string_ostream stream(text);
  (*module)->print(stream, nullptr);
  stream.flush();
  return {};
}

bool denormalsPreserved() {
  // Volatile operands keep the compiler from folding: the operations must
  // run on the thread's current floating-point environment.
  volatile float smallest = std::numeric_limits<float>::min();
  volatile float halved = smallest / 2.0f;  // flushed to zero under FTZ
  volatile float subnormal = std::numeric_limits<float>::denorm_min();
  volatile float doubled = subnormal * 2.0f;  // zero under DAZ
  volatile double smallestD = std::numeric_limits<double>::min();
  volatile double halvedD = smallestD / 2.0;
  volatile double subnormalD = std::numeric_limits<double>::denorm_min();
  volatile double doubledD = subnormalD * 2.0;
  return halved != 0.0f && doubled != 0.0f && halvedD != 0.0 && doubledD != 0.0;
}

namespace {

// LLVM's standard module pipeline, with the cost model and library
// knowledge of `machine`.
void optimizeModule(llvm::Module& module, llvm::TargetMachine& machine, llvm::OptimizationLevel level) {
  // The parsed text carries no triple (verification blanks it); the
  // pipeline reads the target's library from the module's.
  if (module.getTargetTriple().empty()) module.setTargetTriple(machine.getTargetTriple().str());
  llvm::LoopAnalysisManager loops;
  llvm::FunctionAnalysisManager functions;
  llvm::CGSCCAnalysisManager sccs;
  llvm::ModuleAnalysisManager modules;
  // LLVM's default tuning, which leaves out the SLP vectoriser: on the
  // straight-line integer code of one lane it only moves values between
  // general and vector registers.
  llvm::PassBuilder builder(&machine);
  builder.registerModuleAnalyses(modules);
  builder.registerCGSCCAnalyses(sccs);
  builder.registerFunctionAnalyses(functions);
  builder.registerLoopAnalyses(loops);
  builder.crossRegisterProxies(loops, functions, sccs, modules);
  builder.buildPerModuleDefaultPipeline(level).run(module, modules);
}

}  // namespace

struct JitHarness::State {
  std::unique_ptr<llvm::orc::LLJIT> jit;
  // The target the optimisation pipeline tunes for; null without it.
  std::unique_ptr<llvm::TargetMachine> optimizer;
  // What the JIT session reported while it compiled, such as the symbols a
  // module needs and nothing defines: a failed lookup says only that it
  // failed.
  std::mutex sessionLock;
  std::string sessionError;
  llvm::orc::ThreadSafeContext context{std::make_unique<llvm::LLVMContext>()};
  std::set<std::string, std::less<>> libraries;  // library texts already added
};

JitHarness::JitHarness(IrOptimization optimization) : state_(std::make_unique<State>()) {
  // Bit-exact comparisons with the machine's arithmetic need subnormals.
  if (!denormalsPreserved()) {
    status_ = "flush-to-zero or denormals-are-zero is in effect";
    return;
  }
  static std::once_flag targets;
  std::call_once(targets, [] {
    llvm::InitializeNativeTarget();
    llvm::InitializeNativeTargetAsmPrinter();
  });
  auto machine = llvm::orc::JITTargetMachineBuilder::detectHost();
  if (!machine) {
    status_ = errorText(machine.takeError());
    return;
  }
  // Never fuse a multiply and an add: results are compared bit for bit with
  // the separately rounded operations of the IR.
  machine->getOptions().AllowFPOpFusion = llvm::FPOpFusion::Strict;
  if (optimization != IrOptimization::none) {
    auto optimizer = machine->createTargetMachine();
    if (!optimizer) {
      status_ = errorText(optimizer.takeError());
      return;
    }
    state_->optimizer = std::move(*optimizer);
  }
  auto jit = llvm::orc::LLJITBuilder().setJITTargetMachineBuilder(std::move(*machine)).create();
  if (!jit) {
    status_ = errorText(jit.takeError());
    return;
  }
  state_->jit = std::move(*jit);
  State* state = state_.get();
  state_->jit->getExecutionSession().setErrorReporter([state](llvm::Error error) {
    std::string text = errorText(std::move(error));
    std::lock_guard<std::mutex> lock(state->sessionLock);
    if (state->sessionError.empty()) state->sessionError = std::move(text);
  });
  auto process = llvm::orc::DynamicLibrarySearchGenerator::GetForCurrentProcess(
      state_->jit->getDataLayout().getGlobalPrefix());
  if (!process) {
    status_ = errorText(process.takeError());
    state_->jit.reset();
    return;
  }
  state_->jit->getMainJITDylib().addGenerator(std::move(*process));
  if (state_->optimizer) {
    const llvm::OptimizationLevel level =
        optimization == IrOptimization::o3 ? llvm::OptimizationLevel::O3 : llvm::OptimizationLevel::O2;
    // A module is optimised when a lookup first materialises it, under the
    // lock of the context that every module of the harness shares; that
    // lock also keeps two lookups from using the one target at once.
    state_->jit->getIRTransformLayer().setTransform(
        [state, level](
            llvm::orc::ThreadSafeModule module,
            llvm::orc::MaterializationResponsibility&) -> llvm::Expected<llvm::orc::ThreadSafeModule> {
          module.withModuleDo([&](llvm::Module& m) { optimizeModule(m, *state->optimizer, level); });
          return module;
        });
  }
}

JitHarness::~JitHarness() = default;

std::string JitHarness::add(std::string_view text) {
  if (!state_->jit) return status_;
  std::string diagnostic;
  std::unique_ptr<llvm::Module> module;
  {
    auto lock = state_->context.getLock();
    module = parseAndVerify(text, *state_->context.getContext(), diagnostic);
  }
  if (!module) return diagnostic;
  if (llvm::Error error =
          state_->jit->addIRModule(llvm::orc::ThreadSafeModule(std::move(module), state_->context)))
    return errorText(std::move(error));
  return {};
}

std::string JitHarness::compile(std::string_view text, std::string_view library) {
  if (!library.empty() && state_->libraries.find(library) == state_->libraries.end()) {
    std::string diagnostic = add(library);
    if (!diagnostic.empty()) return "library: " + diagnostic;
    state_->libraries.emplace(library);
  }
  return add(text);
}

std::string JitHarness::define(std::string_view name, void* address) {
  if (!state_->jit) return status_;
  llvm::orc::SymbolMap symbols;
  symbols[state_->jit->mangleAndIntern(llvm::StringRef(name.data(), name.size()))] =
      llvm::JITEvaluatedSymbol(llvm::pointerToJITTargetAddress(address),
                               llvm::JITSymbolFlags::Exported | llvm::JITSymbolFlags::Callable);
  if (llvm::Error error =
          state_->jit->getMainJITDylib().define(llvm::orc::absoluteSymbols(std::move(symbols))))
    return errorText(std::move(error));
  return {};
}

void* JitHarness::address(std::string_view name) {
  lastError_.clear();
  if (!state_->jit) {
    lastError_ = status_;
    return nullptr;
  }
  auto symbol = state_->jit->lookup(llvm::StringRef(name.data(), name.size()));
  if (!symbol) {
    lastError_ = errorText(symbol.takeError());
    std::lock_guard<std::mutex> lock(state_->sessionLock);
    if (!state_->sessionError.empty()) lastError_ = state_->sessionError + "; " + lastError_;
    state_->sessionError.clear();
    return nullptr;
  }
  return reinterpret_cast<void*>(static_cast<uintptr_t>(symbol->getAddress()));
}

}  // namespace orq::oracle
