// Facts read from a module's metadata: the entry name, the packed order of a
// signature, native low precision, and growth of the view-ID state.
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"

namespace orq::ddi {

using namespace detail;

namespace {

// The entry tuple of "!dx.entryPoints" (function, name, signatures,
// resources, properties).
bool entryTuple(const ModuleText& model, std::vector<std::string>& entry) {
  std::vector<std::string> entries;
  if (!model.get("!dx.entryPoints", entries) || entries.size() != 1) return false;
  return model.get(entries[0], entry) && entry.size() == 5;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Semantic kinds the shader reaches without a signature register: the
// compiler keeps them in the signature with start row -1 (sample index and
// coverage of pixel inputs, depth and stencil outputs, the primitive id and
// culling flag of geometry and mesh stages) or, for intrinsic-only values,
// may list them the same way.
bool mayBeUnallocated(uint32_t kind) {
  switch (kind) {
    case 8:   // OutputControlPointID
    case 9:   // DomainLocation
    case 11:  // GSInstanceID
    case 12:  // SampleIndex
    case 14:  // Coverage
    case 15:  // InnerCoverage
    case 17:  // Depth
    case 18:  // DepthLessEqual
    case 19:  // DepthGreaterEqual
    case 20:  // StencilRef
    case 21:  // DispatchThreadID
    case 22:  // GroupID
    case 23:  // GroupIndex
    case 24:  // GroupThreadID
    case 27:  // ViewID
    case 30:  // CullPrimitive
      return true;
    default:
      return false;
  }
}

constexpr uint32_t kPrimitiveId = 10;
constexpr uint32_t kUnallocatedRow = 0xFFFFFFFFu;
constexpr uint64_t kNativeLowPrecision = 0x800000;

}  // namespace

bool shaderEntryPointName(std::string_view text, std::string& name) {
  name.clear();
  ModuleText model(text);
  std::vector<std::string> entry;
  if (!entryTuple(model, entry)) return false;
  std::string_view quoted = entry[1];
  if (quoted.size() <= 3 || quoted[0] != '!' || quoted[1] != '"' || quoted.back() != '"') return false;
  std::string_view inner = quoted.substr(2, quoted.size() - 3);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\') {
      name += inner[i];
      continue;
    }
    if (inner.size() - i < 3) return false;
    int high = hexDigit(inner[i + 1]);
    int low = hexDigit(inner[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return false;
    name += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

bool shaderSignatureOrder(std::string_view text, bool output, std::vector<uint32_t>& order) {
  order.clear();
  ModuleText model(text);
  std::vector<std::string> entry;
  std::vector<std::string> signatures;
  if (!entryTuple(model, entry) || !model.get(entry[2], signatures) || signatures.size() != 3) return false;
  std::vector<std::string> signature;
  if (!model.get(signatures[output ? 1 : 0], signature)) return false;

  std::vector<std::string> element;
  for (const std::string& node : signature) {
    uint32_t kind = 0;
    if (!model.get(node, element) || element.size() != 11 || !value8(element[3], kind)) return false;
    if (kind == kPrimitiveId) continue;
    uint32_t rows = 0, columns = 0, startRow = 0, startColumn = 0;
    bool rowRead = value32(element[8], startRow);
    // A system value without a register occupies no row.
    if (rowRead && startRow == kUnallocatedRow && mayBeUnallocated(kind)) continue;
    if (!value32(element[6], rows) || !value8(element[7], columns) || !rowRead ||
        !value8(element[9], startColumn))
      return false;
    // Compared as "rows > 32 - startRow" so a huge row count cannot wrap.
    if (rows < 1 || columns < 1 || startRow > 31 || rows > 32 - startRow || startColumn > 3 ||
        columns > 4 - startColumn)
      return false;
    uint32_t mask = ((1u << columns) - 1) << startColumn;
    for (uint32_t r = 0; r < rows; ++r) order.push_back((startRow + r) * 16 + mask);
  }
  return !order.empty();
}

bool shaderNativeLowPrecision(const ModuleText& model, const std::vector<std::string>& entry, bool& native) {
  native = false;
  if (entry.size() < 5) return false;
  if (entry[4] == "null") return true;
  std::vector<std::string> properties;
  if (!model.get(entry[4], properties) || properties.size() % 2 != 0) return false;
  for (size_t i = 0; i < properties.size(); i += 2) {
    uint32_t tag = 0;
    if (!value32(properties[i], tag)) return false;
    if (tag != 0) continue;
    uint64_t flags = 0;
    if (!value64(properties[i + 1], flags)) return false;
    native = (flags & kNativeLowPrecision) != 0;
  }
  return true;
}

bool extendViewState(ModuleText& model, uint32_t count) {
  if (!model.has("!dx.viewIdState")) return true;
  std::vector<std::string> state;
  std::vector<std::string> node;
  if (!model.get("!dx.viewIdState", state) || state.size() != 1 || !model.get(state[0], node) ||
      node.size() != 1)
    return false;
  std::string_view array = node[0];
  size_t typeEnd = array.find(']');
  if (typeEnd == std::string_view::npos) return false;
  size_t open = array.find('[', typeEnd + 1);
  if (open == std::string_view::npos || array.back() != ']' || open + 1 > array.size() - 1) return false;
  std::vector<std::string> values;
  if (!splitElements(array.substr(open + 1, array.size() - 1 - (open + 1)), values) || values.size() < 2)
    return false;
  uint32_t inputs = 0, outputs = 0;
  if (!value32(values[0], inputs) || !value32(values[1], outputs) || count < inputs) return false;

  uint64_t words = (static_cast<uint64_t>(outputs) + 31) / 32;
  uint64_t table = static_cast<uint64_t>(inputs) * words + 2;
  if (values.size() != table && values.size() != table + words) return false;
  uint64_t added = words * (count - inputs);
  if (added > 65536) return false;

  values[0] = "i32 " + std::to_string(count);
  values.resize(values.size() + added, "i32 0");
  std::string rewritten = "[" + std::to_string(values.size()) + " x i32] [";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) rewritten += ", ";
    rewritten += values[i];
  }
  rewritten += ']';
  model.set(state[0], {rewritten});
  return true;
}

}  // namespace orq::ddi
