// Geometry stream instrumentation: a geometry shader counts the complete
// primitives of each stream, and can write its own stream output or the
// positions of the primitives it rasterizes into capture records.
#include <algorithm>
#include <bit>
#include <iterator>
#include <optional>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/passes/dxil-query-instrumentation.h"
#include "driver/dxil/passes/dxil-query-internal.h"
#include "driver/dxil/view-id-state.h"

namespace orq {

// Checks a stream output declaration and lays out one capture record for it: a leading word, then
// the bytes of buffers 0 to 3 back to back. The captured declarations rasterize no stream and
// spread over at least two. With mask 15 into buffer 0 and mask 3 into buffer 1, the buffers start
// at 4 and 20 and the record is 28 bytes. On false, `layout` may be partly filled.
bool streamOutputCaptureLayout(const StreamOutputWire& declaration, StreamOutputCaptureLayout& layout) {
  layout = StreamOutputCaptureLayout{};
  if (declaration.entryCount == 0 || declaration.entryCount > 31) return false;
  if (declaration.strideCount > 4) return false;
  if (declaration.rasterizedStream != 0xFFFFFFFF) return false;
  std::uint32_t streams = 0;
  for (std::uint32_t n = 0; n < declaration.entryCount; ++n) {
    const StreamOutputEntryWire& entry = declaration.entries[n];
    if (entry.stream > 3 || entry.outputSlot >= declaration.strideCount || entry.componentMask == 0 ||
        entry.componentMask > 15)
      return false;
    // A buffer belongs to one stream: a non-negative value here marks it as claimed, and an entry
    // of another stream for the same buffer ends the check.
    std::int32_t& stream = layout.bufferStream[entry.outputSlot];
    if (stream >= 0 && stream != static_cast<std::int32_t>(entry.stream)) return false;
    stream = static_cast<std::int32_t>(entry.stream);
    // Entries pack tightly in declaration order, four bytes for each set mask bit.
    // captureGeometryStreamPayload advances its own offsets the same way, so the two must change
    // together.
    layout.bufferBytes[entry.outputSlot] +=
        4 * static_cast<std::uint32_t>(std::popcount(entry.componentMask));
    streams |= 1u << entry.stream;
  }
  if (std::popcount(streams) < 2) return false;
  layout.recordBytes = 4;
  // All four buffers get an offset, used or not. An unused one has zero bytes, so it passes the
  // stride test and leaves the record size alone.
  for (std::uint32_t b = 0; b < 4; ++b) {
    if (layout.bufferBytes[b] > declaration.strides[b]) return false;
    layout.bufferOffset[b] = layout.recordBytes;
    layout.recordBytes += layout.bufferBytes[b];
  }
  return true;
}

}  // namespace orq

namespace orq::ddi::query {

using detail::contains;

namespace {

// A raster record: its header row, one row per vertex of the primitive
// (three at most), then the row of the vertices' order; four words a row.
constexpr std::uint32_t kRasterRowBytes = 16;
constexpr std::uint32_t kRasterVertexRows = 3;
// The order row always follows three vertex rows, whatever the topology, so it starts at 16 · 4 =
// 64 and a record takes 80 bytes. Points and lines leave the later vertex rows unwritten.
constexpr std::uint32_t kRasterOrderOffset = kRasterRowBytes * (1 + kRasterVertexRows);
constexpr std::uint32_t kRasterRecordBytes = kRasterOrderOffset + kRasterRowBytes;
constexpr DxilOp kStreamOperations[] = {DxilOp::EmitStream, DxilOp::CutStream, DxilOp::EmitThenCutStream};

// The largest record count whose records all end below 2^32 bytes: a
// capacity beyond it would let slot · size wrap onto earlier records.
std::uint32_t mostRecords(std::uint32_t recordBytes) {
  // The subtraction runs in 64 bits because 2^32 itself has no 32-bit form; the difference has
  // one, and the division then rounds down to whole records.
  return static_cast<std::uint32_t>((std::uint64_t{1} << 32) - kRecordBytes) / recordBytes;
}

// A record store of four values at `offset` into the record at `bytes`,
// addressed under `prefix` + "address." + offset.
void recordStore(std::string& text, std::string_view prefix, std::string_view bytes, std::string_view valid,
                 std::uint32_t offset, std::string_view x, std::string_view y, std::string_view z,
                 std::string_view w, std::uint32_t mask) {
  // The offset is part of the value names, so one prefix must not store twice at the same offset,
  // or a name would be defined twice.
  std::string address = concat({prefix, ".address.", decimal(offset)});
  text.append(concat({"  ", address, ".raw = add i32 ", bytes, ", ", decimal(offset + kRecordBytes), "\n"}));
  // The store is issued whether or not the record is valid; an invalid one is only redirected to
  // the scratch record. That keeps the added text free of branches, so it can sit in the middle of
  // a basic block.
  text.append(concat(
      {"  ", address, " = ", select(valid, "i32", address + ".raw", decimal(kScratchRecordBytes)), "\n"}));
  text.append(captureStore(address, x, y, z, w, mask));
}

struct StreamCall {
  DxilOp op{};
  std::uint32_t stream = 0;
};

// The stream operation a call line names by its function, if any.
std::optional<DxilOp> streamOperation(std::string_view line) {
  // The call prefix keeps the functions' declarations from counting as uses. These operations have
  // no overload suffix, hence the parenthesis right after the name, where storeOutput is matched
  // with a dot.
  if (!contains(line, "call void ")) return std::nullopt;
  for (DxilOp op : kStreamOperations)
    if (namesDxilFunction(line, op, '(')) return op;
  return std::nullopt;
}

// Reads a stream call whose stream is a constant and active in the shader. False means that the
// call cannot be assigned to a counter, and captureGeometryStreams then gives up entirely.
bool readStreamCall(std::string_view line, DxilOp op, std::uint32_t activeStreams, StreamCall& streamCall) {
  DxilCall call;
  if (!matchDxilCall(line, op, call)) return false;
  std::optional<std::uint32_t> stream = call.constant(OperandRole::stream);
  // A stream that is no constant becomes kGeometryStreamCount, which the range test below rejects;
  // the range test also comes first to keep the shift in bounds.
  streamCall = {op, stream.value_or(kGeometryStreamCount)};
  return streamCall.stream < kGeometryStreamCount && (activeStreams >> streamCall.stream & 1);
}

// An output element as the payload capture places it.
struct PlacedElement {
  std::uint32_t id, stream, startRow, rows, startColumn, columns;
};

// Turns a signature element into its register rectangle and stream. It fails for an empty element,
// one that was given no column or leaves the four columns of a register, and one on an inactive
// stream. The sign of the start column is tested before the cast, which would otherwise turn a
// negative value into a huge one.
bool placeElement(const QueryFrame& frame, const SignatureElement& element, std::uint32_t activeStreams,
                  PlacedElement& placed) {
  placed = {element.id, 0, element.startRow, element.rows, 0, element.columns};
  if (element.rows == 0 || element.columns == 0 || element.columns > 4 || element.startColumn < 0 ||
      static_cast<std::uint32_t>(element.startColumn) + element.columns > 4)
    return false;
  placed.startColumn = static_cast<std::uint32_t>(element.startColumn);
  return outputStream(frame.metadata, element.properties, placed.stream) &&
         placed.stream < kGeometryStreamCount && (activeStreams >> placed.stream & 1);
}

}  // namespace

// Fills the fields that the two payload captures below read, so it has to run before them, and
// prepares the counting text for each stream operation. Texts are keyed by line index, which also
// makes their value names unique. On false, `capture` may hold partial results and must not be
// used.
bool captureGeometryStreams(const QueryFrame& frame, GeometryStreamCapture& capture) {
  const ModuleText& model = frame.model;
  EntryProperties properties;
  GeometryState state;
  if (!readEntryProperties(frame.metadata, frame.entry.properties, properties) ||
      !readGeometryState(frame.metadata, properties, state))
    return false;
  capture.activeStreamMask = state.streamMask;
  capture.maxVertexCount = state.maxVertexCount;
  capture.gsInstanceCount = state.instanceCount;
  // At least one stream must be active, and no bit may lie beyond the known streams, since later
  // loops visit only those.
  if (capture.activeStreamMask == 0 || capture.activeStreamMask >= 1u << kGeometryStreamCount) return false;
  // The number of vertices a strip needs before its first primitive is complete; from there on,
  // each further vertex completes another.
  switch (state.outputTopology) {
    case numberOf(Topology::pointList):
      capture.verticesPerPrimitive = 1;
      break;
    case numberOf(Topology::lineStrip):
      capture.verticesPerPrimitive = 2;
      break;
    case numberOf(Topology::triangleStrip):
      capture.verticesPerPrimitive = 3;
      break;
    default:
      return false;
  }

  // The scan runs on to the metadata, past the end of the entry function. A stream operation in a
  // later function fails the capture, because the strip counters are local variables of the entry
  // function.
  bool ended = false;
  for (size_t i = frame.first; i < frame.firstMetadata; ++i) {
    std::string_view line = model.lines[i];
    if (trim(line) == "}") ended = true;
    std::optional<DxilOp> op = streamOperation(line);
    if (!op) continue;
    StreamCall streamCall;
    if (ended || !readStreamCall(line, *op, capture.activeStreamMask, streamCall)) return false;
    std::string w = "%orq.query.so." + decimal(i);
    std::string strip = "%orq.query.so.strip." + decimal(streamCall.stream);
    std::string text;
    // A plain cut emits no vertex, so it only resets the strip counter further down.
    if (streamCall.op != DxilOp::CutStream) {
      capture.emitStreams[i] = streamCall.stream;
      BaseEmitter emit(w, text);
      std::string old = emit(".old", concat({"load i32, i32* ", strip, ", align 4"}));
      std::string next = emit(".next", binary("add", "i32", old, "1"));
      // A vertex completes a primitive once the strip holds enough of them. For a triangle strip
      // of five vertices, `next` runs from 1 to 5 and the test holds at 3, 4 and 5, which gives
      // three triangles. The raster capture reuses this value by its name.
      std::string complete =
          emit(".complete", compare("uge", "i32", next, decimal(capture.verticesPerPrimitive)));
      // The atomic adds run for each emitted vertex, with 0 when no primitive is complete, so no
      // branch is needed.
      std::string increment = emit(".increment", cast("zext", "i1", complete, "i32"));
      // Each stream has a 64-bit counter, low word first: stream 2 uses the words at 16 and 20
      // bytes past kStreamCounterBytes.
      std::uint32_t counter = kStreamCounterBytes + 8 * streamCall.stream;
      auto atomicAdd = [&](std::uint32_t address, std::string_view amount) {
        return atomicAddText("%orq.query.handle", integerOperand("i32", address), amount);
      };
      std::string low = emit(".low", atomicAdd(counter, increment));
      std::string sum = emit(".sum", binary("add", "i32", low, increment));
      // The old low word plus the increment wrapped exactly when the sum is below the old word:
      // 0xFFFFFFFF plus 1 gives 0 and carries 1. An increment of 0 leaves them equal and carries
      // nothing.
      std::string overflow = emit(".overflow", compare("ult", "i32", sum, low));
      std::string carry = emit(".carry", cast("zext", "i1", overflow, "i32"));
      emit(".high", atomicAdd(counter + 4, carry));
      // An emit that also cuts skips this store, since the reset that follows would overwrite it.
      if (streamCall.op == DxilOp::EmitStream)
        text.append(concat({"  store i32 ", next, ", i32* ", strip, ", align 4\n"}));
    }
    if (streamCall.op != DxilOp::EmitStream)
      text.append(concat({"  store i32 0, i32* ", strip, ", align 4\n"}));
    capture.lineText[i] = std::move(text);
  }
  return true;
}

// Captures the declared components of each emitted point, building on the results of
// captureGeometryStreams. A record's place follows from the primitive ID and the emission number
// alone. That needs a single instance, as several would share a primitive ID and overwrite each
// other, and a point topology, where each emitted vertex is a whole primitive.
bool captureGeometryStreamPayload(const QueryFrame& frame, const StreamOutputWire& declaration,
                                  GeometryStreamCapture& capture) {
  const ModuleText& model = frame.model;
  if (capture.verticesPerPrimitive != 1 || capture.gsInstanceCount != 1 || capture.maxVertexCount == 0 ||
      std::popcount(capture.activeStreamMask) < 2)
    return false;
  StreamOutputCaptureLayout layout;
  if (!streamOutputCaptureLayout(declaration, layout)) return false;
  std::vector<SignatureElement> outputs;
  if (!readOutputs(frame, outputs)) return false;

  // One captured 32-bit value: row and column count from the start of its element, as store calls
  // do, and `offset` counts bytes within its buffer's part of the record.
  struct Component {
    std::uint32_t element, row, column, stream, slot, offset;
  };
  std::vector<PlacedElement> elements;
  for (const SignatureElement& output : outputs) {
    PlacedElement element{};
    if (!placeElement(frame, output, capture.activeStreamMask, element)) return false;
    elements.push_back(element);
  }
  std::vector<Component> components;
  std::uint32_t slotBytes[4] = {};
  for (std::uint32_t n = 0; n < declaration.entryCount; ++n) {
    const StreamOutputEntryWire& entry = declaration.entries[n];
    // The layout check above has already bounded the entry's stream to 3 and its slot to the four
    // buffers, so the shift and the index into `slotBytes` stay in range.
    if (!(capture.activeStreamMask >> entry.stream & 1)) return false;
    for (std::uint32_t c = 0; c < 4; ++c) {
      if (!(entry.componentMask >> c & 1)) continue;
      const PlacedElement* match = nullptr;
      for (const PlacedElement& element : elements) {
        // The end of the rows is computed in 64 bits so that a large start row cannot wrap and
        // match a wrong register.
        bool rows = element.startRow <= entry.registerIndex &&
                    std::uint64_t{entry.registerIndex} < std::uint64_t{element.startRow} + element.rows;
        bool columns = element.startColumn <= c && c < element.startColumn + element.columns;
        if (element.stream != entry.stream || !rows || !columns) continue;
        // Each component must come from exactly one element; a second match is ambiguous and a
        // missing one has no source. With an element at columns 1 and 2, mask 6 picks c = 1 and 2,
        // which become its columns 0 and 1.
        if (match) return false;
        match = &element;
      }
      if (!match || slotBytes[entry.outputSlot] > 0xFFFFFFFB) return false;
      components.push_back({match->id, entry.registerIndex - match->startRow, c - match->startColumn,
                            entry.stream, entry.outputSlot, slotBytes[entry.outputSlot]});
      slotBytes[entry.outputSlot] += 4;
    }
  }
  if (components.empty()) return false;

  // Each store to a captured component is shadowed in a private variable.
  std::map<std::uint64_t, std::string> shadows;
  for (size_t i = frame.first; i < frame.firstMetadata; ++i) {
    std::string_view line = model.lines[i];
    if (trim(line) == "}") break;
    if (!namesDxilFunction(line, DxilOp::StoreOutput, '.') || line.find("call void ") == line.npos) continue;
    DxilCall call;
    // A store whose element is unknown could write a captured component unnoticed, so it fails the
    // capture even before it is known to matter.
    if (!matchDxilCall(line, DxilOp::StoreOutput, call) || !call.constant(OperandRole::element)) return false;
    const std::uint32_t element = *call.constant(OperandRole::element);
    bool captured = std::any_of(components.begin(), components.end(),
                                [&](const Component& component) { return component.element == element; });
    if (!captured) continue;
    std::optional<std::uint32_t> row = call.constant(OperandRole::row),
                                 column = call.constant(OperandRole::column);
    // For a captured element the row and column must be constants too, because the shadow variable
    // is chosen now and not when the shader runs.
    if (!row || !column || *column > 3) return false;
    const Operand value = call.operand(OperandRole::value);
    std::string bits, text;
    // An undefined value is shadowed as 0, so that the record gets a definite word. Types other
    // than float and i32 cannot be shadowed as one word and end the capture.
    if (value.type == "float" && value.kind == Operand::Kind::undef) {
      bits = "0";
    } else if (value.type == "float") {
      bits = "%orq.query.so.bits." + decimal(i);
      text = concat({"  ", bits, " = ", cast("bitcast", "float", value.value, "i32"), "\n"});
    } else if (value.type == "i32") {
      bits = value.kind == Operand::Kind::undef ? std::string_view("0") : value.value;
    } else {
      return false;
    }
    bool matched = false;
    // No early exit: the declaration may send the same component to several places, and each has
    // its own shadow variable.
    for (size_t j = 0; j < components.size(); ++j) {
      const Component& component = components[j];
      if (component.element != element || component.row != *row || component.column != *column) continue;
      text.append(concat({"  store i32 ", bits, ", i32* %orq.query.so.payload.", decimal(j), ", align 4\n"}));
      matched = true;
    }
    if (matched) shadows[i] = std::move(text);
  }

  // All variables are allocated before the first one is set. The zeros give a component that was
  // not stored before an emission a defined value to load.
  capture.preamble = "  %orq.query.so.emission = alloca i32, align 4\n";
  for (size_t j = 0; j < components.size(); ++j)
    capture.preamble.append("  %orq.query.so.payload." + decimal(j) + " = alloca i32, align 4\n");
  capture.preamble.append("  store i32 0, i32* %orq.query.so.emission, align 4\n");
  for (size_t j = 0; j < components.size(); ++j)
    capture.preamble.append("  store i32 0, i32* %orq.query.so.payload." + decimal(j) + ", align 4\n");

  const std::string m = decimal(capture.maxVertexCount);
  const std::string r = decimal(layout.recordBytes);
  std::string prefix = "%orq.query.so.";
  std::string& prologue = capture.prologue;
  prologue.clear();
  BaseEmitter emit(prefix, prologue);
  // The header is read once at the start of the shader: word 1 is the capacity in records and word
  // 2 the record size the buffer was set up for. A size other than this layout's sends the stores
  // to the scratch record.
  std::string header = emit("header", captureLoad(decimal(kCaptureHeaderBytes)));
  std::string capacity = emit("capacity", "extractvalue %dx.types.ResRet.i32 " + header + ", 1");
  std::string stride = emit("stride", "extractvalue %dx.types.ResRet.i32 " + header + ", 2");
  std::string layoutMatches = emit("layout", compare("eq", "i32", stride, r));
  std::string primitive = emit("primitive", dxilCallText(DxilOp::PrimitiveID, "i32", "i32", "", {}));
  // Each input primitive owns maxVertexCount consecutive records. With a capacity of 100 and 8
  // vertices there is room for 12 primitives, and primitive 11 uses records 88 to 95.
  std::string primitives = emit("primitives", binary("udiv", "i32", capacity, m));
  std::string indexValid = emit("indexValid", compare("ult", "i32", primitive, primitives));
  std::string fits =
      emit("capacityFits", compare("ule", "i32", capacity, decimal(mostRecords(layout.recordBytes))));
  std::string laidOut = emit("laidOut", binary("and", "i1", layoutMatches, fits));
  std::string inRange = emit("inRange", binary("and", "i1", indexValid, laidOut));
  // An out-of-range primitive becomes 0 before the multiplication; its stores are redirected
  // through `inRange` later on.
  std::string safePrimitive = emit("safePrimitive", select(inRange, "i32", primitive, "0"));
  emit("base", binary("mul", "i32", safePrimitive, m));

  for (auto& [line, text] : shadows) capture.lineText[line].append(text);
  // Appended after the counting text of the same line. One emission number is shared by the
  // streams, so a primitive's records keep the order in which the shader emitted across them.
  for (const auto& [line, stream] : capture.emitStreams) {
    std::string k = "%orq.query.so.record." + decimal(line);
    std::string text;
    BaseEmitter record(k, text);
    std::string emitted = record(".emit", "load i32, i32* %orq.query.so.emission, align 4");
    std::string next = record(".next", binary("add", "i32", emitted, "1"));
    text.append(concat({"  store i32 ", next, ", i32* %orq.query.so.emission, align 4\n"}));
    std::string bounded = record(".bounded", compare("ult", "i32", emitted, m));
    std::string valid = record(".valid", binary("and", "i1", bounded, inRange));
    std::string safeEmit = record(".safeEmit", select(valid, "i32", emitted, "0"));
    std::string index = record(".index", binary("add", "i32", "%orq.query.so.base", safeEmit));
    std::string bytes = record(".bytes", binary("mul", "i32", index, r));
    for (size_t j = 0; j < components.size(); ++j) {
      const Component& component = components[j];
      // Only the emitting stream's components are written; the bytes of other streams' buffers in
      // this record stay as they were.
      if (component.stream != stream) continue;
      std::string value =
          record(".value." + decimal(j), "load i32, i32* %orq.query.so.payload." + decimal(j) + ", align 4");
      recordStore(text, k, bytes, valid, layout.bufferOffset[component.slot] + component.offset, value,
                  "undef", "undef", "undef", 1);
    }
    // The leading word holds the stream plus one, so a written record never starts with 0.
    recordStore(text, k, bytes, valid, 0, decimal(stream + 1), "undef", "undef", "undef", 1);
    capture.lineText[line].append(text);
  }
  // Tells `instrument` to declare the primitive ID operation and the buffer access, and to place
  // the prologue.
  capture.usesPrimitiveId = true;
  return true;
}

// Keeps the last positions of each suitable stream in variables and writes a record whenever an
// emitted vertex completes a primitive on the stream that the buffer selects. It needs the results
// of captureGeometryStreams, and replaces the preamble and prologue, so it cannot share a capture
// with the stream output payload.
bool captureGeometryRasterPositions(const QueryFrame& frame, GeometryStreamCapture& capture) {
  const std::uint32_t v = capture.verticesPerPrimitive;
  if (capture.maxVertexCount == 0 || capture.maxVertexCount > kGeometryVertexLimit) return false;
  std::vector<SignatureElement> outputs;
  if (!readOutputs(frame, outputs)) return false;
  std::uint32_t position[kGeometryStreamCount];
  std::fill(std::begin(position), std::end(position), kNoId);
  // Streams with clip or cull distances are left out because positions alone do not carry them; so
  // are those with a second position or one that is not a single row of four floats.
  std::uint32_t excluded = 0;
  for (const SignatureElement& element : outputs) {
    const std::uint32_t kind = element.semanticKind;
    if (kind != semantic::position && kind != semantic::clipDistance && kind != semantic::cullDistance)
      continue;
    std::uint32_t stream = 0;
    if (!outputStream(frame.metadata, element.properties, stream) || stream >= kGeometryStreamCount ||
        !(capture.activeStreamMask >> stream & 1))
      return false;
    bool shaped =
        element.componentType == numberOf(ComponentType::f32) && element.rows == 1 && element.columns == 4;
    if (kind == semantic::position && position[stream] == kNoId && shaped)
      position[stream] = element.id;
    else
      excluded |= 1u << stream;
  }
  std::uint32_t candidates = 0;
  for (std::uint32_t s = 0; s < kGeometryStreamCount; ++s)
    if (position[s] != kNoId && !(excluded >> s & 1)) candidates |= 1u << s;
  if (candidates == 0) return false;

  struct StoreText {
    std::uint32_t stream;
    std::string text;
  };
  std::map<std::uint64_t, StoreText> stores;
  std::uint32_t written[4] = {};
  // A position store with a row other than 0 or a column that is not constant drops only its own
  // stream. The others are shadowed in window entry 0, the vertex being built.
  if (!forEachFloatStore(frame, [&](size_t i, const DxilCall& call) {
        std::uint32_t b = 0;
        while (b < kGeometryStreamCount && position[b] != *call.constant(OperandRole::element)) ++b;
        if (b == kGeometryStreamCount) return true;
        std::optional<std::uint32_t> column = call.constant(OperandRole::column);
        if (call.constant(OperandRole::row) != 0u || !column || *column > 3) {
          excluded |= 1u << b;
          return true;
        }
        std::string bits = "%orq.query.gs.bits." + decimal(i);
        stores[i] = {b, concat({"  ", bits, " = ",
                                cast("bitcast", "float", call.operand(OperandRole::value).value, "i32"),
                                "\n  store i32 ", bits, ", i32* %orq.query.gs.pos.", decimal(b), ".0.",
                                decimal(*column), ", align 4\n"})};
        written[b] |= 1u << *column;
        return true;
      }))
    return false;
  // All four components must be stored somewhere in the shader: stores to x, y and z alone give 7
  // and exclude the stream.
  for (std::uint32_t s = 0; s < kGeometryStreamCount; ++s)
    if (written[s] != 0xF) excluded |= 1u << s;
  capture.rasterStreamMask = candidates & ~excluded;
  if (capture.rasterStreamMask == 0) return false;

  // Names the variable of stream s, vertex age j and component k; age 0 is the newest vertex.
  auto window = [](std::uint32_t s, std::uint32_t j, std::uint32_t k) {
    return concat({"%orq.query.gs.pos.", decimal(s), ".", decimal(j), ".", decimal(k)});
  };
  capture.preamble.clear();
  for (int pass = 0; pass < 2; ++pass)
    for (std::uint32_t s = 0; s < kGeometryStreamCount; ++s)
      if (capture.rasterStreamMask >> s & 1)
        for (std::uint32_t j = 0; j < v; ++j)
          for (std::uint32_t k = 0; k < 4; ++k)
            capture.preamble.append(pass == 0
                                        ? concat({"  ", window(s, j, k), " = alloca i32, align 4\n"})
                                        : concat({"  store i32 0, i32* ", window(s, j, k), ", align 4\n"}));
  std::string prefix = "%orq.query.gs.";
  capture.prologue.clear();
  BaseEmitter emit(prefix, capture.prologue);
  std::string header = emit("header", captureLoad(decimal(kCaptureHeaderBytes)));
  std::string capacity = emit("capacity", "extractvalue %dx.types.ResRet.i32 " + header + ", 1");
  std::string stream = emit("stream", "extractvalue %dx.types.ResRet.i32 " + header + ", 2");
  std::string mode = emit("mode", "extractvalue %dx.types.ResRet.i32 " + header + ", 3");
  std::string enabled = emit("enabled", compare("eq", "i32", mode, "0"));
  std::string fits = emit("fits", compare("ule", "i32", capacity, decimal(mostRecords(kRasterRecordBytes))));

  // Excluded streams got no variables, so their shadow stores must be dropped as well.
  for (auto& [line, store] : stores)
    if (capture.rasterStreamMask >> store.stream & 1) capture.lineText[line].append(store.text);
  for (const auto& [line, s] : capture.emitStreams) {
    if (!(capture.rasterStreamMask >> s & 1)) continue;
    std::string k = "%orq.query.gs.emit." + decimal(line);
    // Defined by the counting text already held for this line, which is why the capture text is
    // appended behind it.
    std::string complete = "%orq.query.so." + decimal(line) + ".complete";
    std::string text;
    BaseEmitter at(k, text);
    std::string selected = at(".selected", compare("eq", "i32", stream, decimal(s)));
    std::string active = at(".active", binary("and", "i1", selected, enabled));
    std::string nonempty = at(".nonempty", compare("ne", "i32", capacity, "0"));
    std::string wanted = at(".capture", binary("and", "i1", active, nonempty));
    std::string eligible = at(".eligible", binary("and", "i1", wanted, complete));
    std::string increment = at(".increment", cast("zext", "i1", eligible, "i32"));
    // Adds 1 to word 0 of the header for an eligible primitive, else 0, and takes the old value as
    // the slot. The word keeps growing when the slots run out, so it can end above the capacity.
    std::string slot = at(".slot", atomicAddText("%orq.query.handle",
                                                 concat({"i32 ", decimal(kCaptureHeaderBytes)}), increment));
    std::string inRange = at(".inRange", compare("ult", "i32", slot, capacity));
    std::string reserved = at(".reserved", binary("and", "i1", eligible, inRange));
    std::string valid = at(".valid", binary("and", "i1", reserved, fits));
    std::string safe = at(".safe", select(valid, "i32", slot, "0"));
    std::string bytes = at(".bytes", binary("mul", "i32", safe, decimal(kRasterRecordBytes)));
    recordStore(text, k, bytes, valid, 0, decimal(v), "1", "0", "0", 15);
    std::vector<std::string> values(4 * v);
    for (std::uint32_t j = 0; j < v; ++j)
      for (std::uint32_t c = 0; c < 4; ++c)
        values[4 * j + c] = at(concat({".value.", decimal(j), ".", decimal(c)}),
                               concat({"load i32, i32* ", window(s, j, c), ", align 4"}));
    for (std::uint32_t u = 0; u < v; ++u) {
      // The oldest vertex goes first: for a triangle, rows 1 to 3 take ages 2, 1 and 0.
      const std::string* vertex = &values[4 * (v - 1 - u)];
      recordStore(text, k, bytes, valid, kRasterRowBytes * (1 + u), vertex[0], vertex[1], vertex[2],
                  vertex[3], 15);
    }
    recordStore(text, k, bytes, valid, kRasterOrderOffset, "0", "1", "2", "undef", 7);
    // Ages the window by one vertex, using the values loaded above, so the order of these stores
    // does not matter. A cut needs no clearing, as the restarted strip counter withholds records
    // until the window holds only new vertices.
    for (std::uint32_t j = 1; j < v; ++j)
      for (std::uint32_t c = 0; c < 4; ++c)
        text.append(
            concat({"  store i32 ", values[4 * (j - 1) + c], ", i32* ", window(s, j, c), ", align 4\n"}));
    capture.lineText[line].append(text);
  }
  return true;
}

}  // namespace orq::ddi::query
