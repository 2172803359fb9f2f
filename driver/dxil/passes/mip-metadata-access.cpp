// How rewritten shaders reach a descriptor's metadata record: the record's
// bounds-tested byte offset, the handle of the buffer that holds it, and the
// loads of its words. A descriptor outside its range reads at offset -1,
// past the end of every buffer, so its record reads as zeros.
#include "driver/dxil/dxil-handles.h"
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/passes/mip-metadata-internal.h"
#include "driver/dxil/passes/mip-metadata-sampler-handles.h"

namespace orq::ddi::mip {
namespace {

constexpr std::string_view kMetadataBufferType = "%struct.ByteAddressBuffer";
constexpr std::string_view kMetadataWordType = "%dx.types.ResRet.i32";
// Metadata words are read four bytes aligned.
constexpr std::string_view kWordAlignment = "i32 4";

}  // namespace

bool callsOperation(const RawCall& call, DxilOp op) {
  // Read in place: every call of the walk asks.
  std::string_view callee = call.callee;
  if (!detail::afterPrefix(callee, "@dx.op.", callee)) return false;
  const std::string_view function = dxilOpInfo(op).function;
  return callee.starts_with(function) && (callee.size() == function.size() || callee[function.size()] == '.');
}

std::string_view argumentValue(const RawCall& call, std::size_t index) {
  if (index >= call.args.size()) return {};
  return readOperandShape(call.args[index]).value;
}

void Pass::declare(DxilOp op, std::string_view overload) {
  for (const auto& [declared, given] : declaredOperations)
    if (declared == op && given == overload) return;
  declaredOperations.emplace_back(op, overload);
  std::string declaration = dxilDeclaration(op, overload);
  if (!declaration.empty()) declarationSet.insert(std::move(declaration));
}

ValueName driverResourceHandle(Pass& pass, SiteEmitter& emit, const DriverBinding& b) {
  const std::string_view nonUniform = b.nonUniform ? "true" : "false";
  if (pass.minor < kBindingHandleMinor) {
    // A module that makes no handle of its own does not declare the call.
    pass.declare(DxilOp::CreateHandle, "");
    char cls[24], id[24];
    return emit.call(DxilOp::CreateHandle, "", "%dx.types.Handle",
                     {{"i8", writeDecimal(numberOf(b.cls), cls)},
                      {"i32", writeDecimal(b.id, id)},
                      {"i32", b.index},
                      {"i1", nonUniform}});
  }
  // The operand texts carry their type: an empty type writes them as they are.
  char binding[kHandleOperandRoom], properties[kHandleOperandRoom];
  ValueName bound =
      emit.call(DxilOp::CreateHandleFromBinding, "", "%dx.types.Handle",
                {{"", writeHandleBindingOperand(
                          {b.lower, b.upper, static_cast<std::uint32_t>(b.space), numberOf(b.cls)}, binding)},
                 {"i32", b.index},
                 {"i1", nonUniform}});
  return emit.call(DxilOp::AnnotateHandle, "", "%dx.types.Handle",
                   {{"%dx.types.Handle", bound},
                    {"", writeHandlePropertiesOperand({numberOf(b.kind), b.properties}, properties)}});
}

bool openDescriptorMetadata(Pass& pass, SiteEmitter& emit, const Binding& binding,
                            const MipDescriptorRange& range, MetadataAccess& access) {
  auto known = pass.metadataRanges.find(range.parameter);
  if (known == pass.metadataRanges.end()) {
    if (pass.nextSrvId == kNoId) return false;
    known = pass.metadataRanges.emplace(range.parameter, pass.nextSrvId++).first;
  }
  const std::uint32_t id = known->second;
  const std::string& index = binding.indexValue;
  // The smallest record index whose record no longer lies wholly below
  // 2^32 bytes: the sections add a word's offset inside the record to its
  // byte offset, which must not wrap round to another record. A record size
  // of 0 (which no range carries) leaves index 0 alone.
  const std::uint64_t firstUnreachable = range.stride == 0 ? 1 : (std::uint64_t(1) << 32) / range.stride;
  // Every site reads a record: the range's numbers are written in place,
  // not as strings of their own.
  char base[24], offset[24], count[24], unreachable[24], stride[24];
  const std::string_view baseRegister = writeDecimal(range.baseRegister, base);
  MetadataAccess a;
  ValueName relative = emit.binary("sub", "i32", index, baseRegister);
  a.recordIndex = emit.binary("add", "i32", relative, writeDecimal(range.offset, offset));
  a.inRange = emit.compare("uge", "i32", index, baseRegister);
  if (range.count != kUnbounded) {
    ValueName counted = emit.compare("ult", "i32", relative, writeDecimal(range.count, count));
    a.inRange = emit.binary("and", "i1", a.inRange, counted);
  }
  ValueName unwrapped = emit.compare("uge", "i32", a.recordIndex, relative);
  // With one-byte records every index's record fits.
  const bool bounded = firstUnreachable <= 0xFFFFFFFFu;
  ValueName fits =
      bounded ? emit.compare("ult", "i32", a.recordIndex, writeDecimal(firstUnreachable, unreachable)) : "";
  a.inRange = emit.binary("and", "i1", a.inRange, unwrapped);
  if (bounded) a.inRange = emit.binary("and", "i1", a.inRange, fits);
  ValueName product = emit.binary("mul", "i32", a.recordIndex, writeDecimal(range.stride, stride));
  a.byteOffset = emit.select(a.inRange, "i32", product, "-1");
  if (pass.library) {
    a.handle = ValueName(libraryResourceHandle(pass, emit, ResourceClass::srv, id, kMetadataBufferType,
                                               range.parameter, 1, decimal(range.parameter)));
  } else {
    DriverBinding buffer;
    buffer.id = id;
    buffer.space = kMetadataSpace;
    buffer.lower = buffer.upper = range.parameter;
    buffer.index = decimal(range.parameter);
    a.handle = driverResourceHandle(pass, emit, buffer);
  }
  access = std::move(a);
  return true;
}

ValueName loadDescriptorMetadata(const Pass& pass, SiteEmitter& emit, const MetadataAccess& access,
                                 std::string_view offset, std::uint32_t mask) {
  char digits[24];
  // Before raw buffer loads a buffer load reads all four words.
  if (pass.library || pass.minor >= kRawBufferLoadMinor)
    return emit.call(DxilOp::RawBufferLoad, "i32", kMetadataWordType,
                     {{"%dx.types.Handle", access.handle},
                      {"i32", offset},
                      {"i32", "undef"},
                      {"i8", writeDecimal(mask, digits)},
                      {"", kWordAlignment}});
  return emit.call(DxilOp::BufferLoad, "i32", kMetadataWordType,
                   {{"%dx.types.Handle", access.handle}, {"i32", offset}, {"i32", "undef"}});
}

ValueName extractMetadataWord(SiteEmitter& emit, std::string_view loaded, std::uint32_t component) {
  return emit.extract(kMetadataWordType, loaded, component);
}

}  // namespace orq::ddi::mip
