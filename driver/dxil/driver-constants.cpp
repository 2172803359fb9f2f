// Driver constant buffers: their records, the handles that read driver
// resources and the load of one row.
#include "driver/dxil/driver-constants.h"

#include "driver/dxil/dxil-handles.h"
#include "driver/dxil/dxil-operands.h"

namespace orq::ddi {

namespace {

// The handle functions' and the load's result types.
constexpr std::string_view kHandle = "%dx.types.Handle";
constexpr std::string_view kRow = "%dx.types.CBufRet.i32";

// Ends every instruction with its own line feed, so the pieces built below can be joined by plain
// concatenation.
std::string line(std::string text) {
  return "  " + std::move(text) + "\n";
}

}  // namespace

std::string driverHandleCode(const DriverBinding& binding, std::string_view handle,
                             std::string_view unannotated) {
  const std::string resourceClass = integerOperand("i8", numberOf(binding.resourceClass));
  // The record ID selects the buffer here, so neither the space nor `unannotated` is used.
  if (!binding.fromBinding)
    return line(dxilCallText(DxilOp::CreateHandle, "", kHandle, handle,
                             {resourceClass, integerOperand("i32", binding.id), "i32 0", "i1 false"}));
  // Both bounds are 0, the single register 0. The space passes through unsigned and is written
  // signed again: -2 becomes 0xFFFFFFFE, then "i32 -2".
  const std::string range = handleBindingOperand(
      {0, 0, static_cast<std::uint32_t>(binding.space), numberOf(binding.resourceClass)});
  const std::string properties = handlePropertiesOperand({binding.properties[0], binding.properties[1]});
  const std::string raw = std::string(kHandle) + " " + std::string(unannotated);
  // The annotation takes `unannotated` as an operand, so the line defining it comes first; later
  // code uses only `handle`, as on the other path.
  return line(dxilCallText(DxilOp::CreateHandleFromBinding, "", kHandle, unannotated,
                           {range, "i32 0", "i1 false"})) +
         line(dxilCallText(DxilOp::AnnotateHandle, "", kHandle, handle, {raw, properties}));
}

void driverConstantCode(const DriverBinding& binding, std::string_view prefix, std::uint32_t row,
                        DriverConstantLoad& load) {
  // The names derive from the prefix alone, so two loads in one function need different prefixes
  // or they would define the same value twice.
  load.handle = "%" + std::string(prefix) + "handle";
  load.data = "%" + std::string(prefix) + "data";
  load.code = driverHandleCode(binding, load.handle, "%" + std::string(prefix) + "unannotated");
  // `row` counts 16-byte rows, not words: word 6 of the buffer is element 2 of row 1.
  load.code += line(dxilCallText(DxilOp::CBufferLoadLegacy, "i32", kRow, load.data,
                                 {std::string(kHandle) + " " + load.handle, integerOperand("i32", row)}));
}

}  // namespace orq::ddi
