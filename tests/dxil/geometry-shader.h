// Two geometry shaders that compose: an application shader that reads a
// triangle, writes a position, a colour and an id on stream 0 and an extra
// value on stream 1, and emits seven stream-0 vertices in two strips; and a
// projection stage in the form the driver generates, which reads the
// captured rows of a primitive, a constant buffer in the driver's space, a
// table and a scratch array, and emits one vertex per input vertex. Both
// modules define "%struct.Params" differently, number their metadata and
// attribute groups from 0, and so collide everywhere a merge can.
#pragma once

#include <cstdint>
#include <string>

namespace orq::test {

/// The stream-0 output elements of the application shader and the input
/// element of the projection that reads each: position (float4), colour
/// (float2) and id (uint).
inline constexpr std::uint32_t kGeometryPosition = 0;
inline constexpr std::uint32_t kGeometryColour = 1;
inline constexpr std::uint32_t kGeometryId = 2;
/// The stream-1 element, and the projection's outputs.
inline constexpr std::uint32_t kGeometryAux = 3;
inline constexpr std::uint32_t kProjectedPosition = 0;
inline constexpr std::uint32_t kProjectedId = 1;

/// The application shader with output topology 1 (points), 3 (line strip)
/// or 5 (triangle strip). It emits vertices 0 to 3, cuts, emits 4 and 5 and
/// ends with an emit-then-cut of vertex 6; vertex k reads input vertex k
/// mod 3, adds the constant buffer's first float to its position, writes
/// colour (k, k / 2) and id primitive * 16 + k; between vertices 1 and 2 it
/// emits once on stream 1.
inline std::string geometryApplicationShader(std::uint32_t topology = 5) {
  std::string s =
      "target datalayout = \"e-m:e-p:32:32-i1:32-i16:16-i32:32-i64:64-f16:16-f32:32-f64:64-n8:16:32:64\"\n"
      "target triple = \"dxil-ms-dx\"\n"
      "\n"
      "%dx.types.Handle = type { i8* }\n"
      "%dx.types.CBufRet.f32 = type { float, float, float, float }\n"
      "%struct.Params = type { <4 x float> }\n"
      "\n"
      "define void @main() {\n"
      "entry:\n"
      "  %cb = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 2, i32 0, i32 0, i1 false)\n"
      "  %row = call %dx.types.CBufRet.f32 @dx.op.cbufferLoadLegacy.f32(i32 59, %dx.types.Handle %cb, i32 "
      "0)\n"
      "  %offset = extractvalue %dx.types.CBufRet.f32 %row, 0\n"
      "  %prim = call i32 @dx.op.primitiveID.i32(i32 108)\n"
      "  %base = shl i32 %prim, 4\n";
  for (std::uint32_t k = 0; k < 7; ++k) {
    const std::string n = std::to_string(k), v = std::to_string(k % 3);
    for (std::uint32_t c = 0; c < 4; ++c) {
      const std::string cn = std::to_string(c), id = "%p" + n + "." + cn;
      s += "  " + id + " = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 " + cn + ", i32 " + v +
           ")\n";
      s += "  %q" + n + "." + cn + " = fadd float " + id + ", %offset\n";
      s += "  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 " + cn + ", float %q" + n + "." + cn +
           ")\n";
    }
    s += "  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 0, float " + std::to_string(k) +
         ".000000e+00)\n";
    s += "  %half" + n + " = fmul float " + std::to_string(k) + ".000000e+00, 5.000000e-01\n";
    s += "  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 1, float %half" + n + ")\n";
    s += "  %id" + n + " = add i32 %base, " + n + "\n";
    s += "  call void @dx.op.storeOutput.i32(i32 5, i32 2, i32 0, i8 0, i32 %id" + n + ")\n";
    if (k == 6) {
      s += "  call void @dx.op.emitThenCutStream(i32 99, i8 0)\n";
    } else {
      s += "  call void @dx.op.emitStream(i32 97, i8 0)\n";
    }
    if (k == 1) {
      s += "  call void @dx.op.storeOutput.f32(i32 5, i32 3, i32 0, i8 0, float 9.000000e+00)\n";
      s += "  call void @dx.op.emitStream(i32 97, i8 1)\n";
    }
    if (k == 3) s += "  call void @dx.op.cutStream(i32 98, i8 0)\n";
  }
  s += "  ret void\n"
       "}\n"
       "\n"
       "declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) #1\n"
       "declare %dx.types.CBufRet.f32 @dx.op.cbufferLoadLegacy.f32(i32, %dx.types.Handle, i32) #1\n"
       "declare i32 @dx.op.primitiveID.i32(i32) #1\n"
       "declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #1\n"
       "declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #0\n"
       "declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #0\n"
       "declare void @dx.op.emitStream(i32, i8) #0\n"
       "declare void @dx.op.cutStream(i32, i8) #0\n"
       "declare void @dx.op.emitThenCutStream(i32, i8) #0\n"
       "\n"
       "attributes #0 = { nounwind }\n"
       "attributes #1 = { nounwind readnone }\n"
       "\n"
       "!llvm.ident = !{!0}\n"
       "!dx.version = !{!1}\n"
       "!dx.valver = !{!2}\n"
       "!dx.shaderModel = !{!3}\n"
       "!dx.resources = !{!4}\n"
       "!dx.typeAnnotations = !{!7}\n"
       "!dx.viewIdState = !{!23}\n"
       "!dx.entryPoints = !{!10}\n"
       "\n"
       "!0 = !{!\"application\"}\n"
       "!1 = !{i32 1, i32 0}\n"
       "!2 = !{i32 1, i32 6}\n"
       "!3 = !{!\"gs\", i32 6, i32 0}\n"
       "!4 = !{null, null, !5, null}\n"
       "!5 = !{!6}\n"
       "!6 = !{i32 0, %struct.Params* undef, !\"Params\", i32 0, i32 0, i32 1, i32 16, null}\n"
       "!7 = !{i32 0, %struct.Params undef, !8}\n"
       "!8 = !{i32 16, !9}\n"
       "!9 = !{i32 6, !\"offset\", i32 3, i32 0, i32 7, i32 9, i32 13, i32 4}\n"
       "!10 = !{void ()* @main, !\"main\", !11, !4, !20}\n"
       "!11 = !{!12, !14, null}\n"
       "!12 = !{!13}\n"
       "!13 = !{i32 0, !\"SV_Position\", i8 9, i8 3, !19, i8 4, i32 1, i8 4, i32 0, i8 0, null}\n"
       "!14 = !{!15, !16, !17, !18}\n"
       "!15 = !{i32 0, !\"SV_Position\", i8 9, i8 3, !19, i8 4, i32 1, i8 4, i32 0, i8 0, !22}\n"
       "!16 = !{i32 1, !\"COLOR\", i8 9, i8 0, !19, i8 2, i32 1, i8 2, i32 1, i8 0, null}\n"
       "!17 = !{i32 2, !\"ID\", i8 5, i8 0, !19, i8 1, i32 1, i8 1, i32 1, i8 2, null}\n"
       "!18 = !{i32 3, !\"AUX\", i8 9, i8 0, !19, i8 2, i32 1, i8 1, i32 0, i8 0, !24}\n"
       "!19 = !{i32 0}\n"
       "!20 = !{i32 0, i64 256, i32 1, !21}\n"
       "!21 = !{i32 3, i32 7, i32 3, i32 " +
       std::to_string(topology) +
       ", i32 1}\n"
       "!22 = !{i32 0, i32 0}\n"
       "!23 = !{[2 x i32] [i32 4, i32 7]}\n"
       "!24 = !{i32 0, i32 1}\n";
  return s;
}

/// A projection stage that emits one vertex per input vertex 0 to
/// `vertices` - 1: position (x * scale * table[k] + colour.x, y, z, w) with
/// the scaled x kept in a scratch array, and id * 3 + colour.y of the vertex
/// the id names (id mod `vertices`, a vertex index the stage computes).
/// scale is the first float of the constant buffer in space -12; the table
/// holds 1, 2 and 4.
inline std::string geometryProjectionShader(std::uint32_t vertices = 3) {
  const std::string count = std::to_string(vertices);
  std::string s =
      "target datalayout = \"e-m:e-p:32:32-i1:32-i16:16-i32:32-i64:64-f16:16-f32:32-f64:64-n8:16:32:64\"\n"
      "target triple = \"dxil-ms-dx\"\n"
      "\n"
      "%dx.types.Handle = type { i8* }\n"
      "%dx.types.CBufRet.f32 = type { float, float, float, float }\n"
      "%struct.Params = type { float, float }\n"
      "\n"
      "@table = internal unnamed_addr constant [3 x float] [float 1.000000e+00, float 2.000000e+00, float "
      "4.000000e+00], align 4\n"
      "\n"
      "define void @main() {\n"
      "  %scratch = alloca [3 x float], align 4\n"
      "  %cb = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 2, i32 0, i32 0, i1 false)\n"
      "  %row = call %dx.types.CBufRet.f32 @dx.op.cbufferLoadLegacy.f32(i32 59, %dx.types.Handle %cb, i32 "
      "0)\n"
      "  %scale = extractvalue %dx.types.CBufRet.f32 %row, 0, !orq.note !30\n";
  for (std::uint32_t k = 0; k < vertices; ++k) {
    const std::string n = std::to_string(k), v = "i32 " + n;
    for (std::uint32_t c = 0; c < 4; ++c)
      s += "  %p" + n + "." + std::to_string(c) +
           " = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 " + std::to_string(c) + ", " + v +
           ")\n";
    s += "  %c" + n + " = call float @dx.op.loadInput.f32(i32 4, i32 1, i32 0, i8 0, " + v + ")\n";
    s += "  %id" + n + " = call i32 @dx.op.loadInput.i32(i32 4, i32 2, i32 0, i8 0, " + v + ")\n";
    s += "  %named" + n + " = urem i32 %id" + n + ", " + count + "\n";
    s += "  %g" + n + " = call float @dx.op.loadInput.f32(i32 4, i32 1, i32 0, i8 1, i32 %named" + n + ")\n";
    s += "  %sp" + n + " = getelementptr inbounds [3 x float], [3 x float]* %scratch, i32 0, i32 " + n + "\n";
    s += "  %sx" + n + " = fmul float %p" + n + ".0, %scale\n";
    s += "  store float %sx" + n + ", float* %sp" + n + ", align 4\n";
    s += "  %tp" + n + " = getelementptr inbounds [3 x float], [3 x float]* @table, i32 0, i32 " + n + "\n";
    s += "  %t" + n + " = load float, float* %tp" + n + ", align 4\n";
    s += "  %lx" + n + " = load float, float* %sp" + n + ", align 4\n";
    s += "  %mx" + n + " = fmul float %lx" + n + ", %t" + n + "\n";
    s += "  %x" + n + " = fadd float %mx" + n + ", %c" + n + "\n";
    s += "  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x" + n + ") #0\n";
    for (std::uint32_t c = 1; c < 4; ++c)
      s += "  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 " + std::to_string(c) + ", float %p" +
           n + "." + std::to_string(c) + ") #0\n";
    s += "  %id3" + n + " = mul i32 %id" + n + ", 3\n";
    s += "  %gi" + n + " = fptoui float %g" + n + " to i32\n";
    s += "  %oid" + n + " = add i32 %id3" + n + ", %gi" + n + "\n";
    s += "  call void @dx.op.storeOutput.i32(i32 5, i32 1, i32 0, i8 0, i32 %oid" + n + ") #0\n";
    s += "  call void @dx.op.emitStream(i32 97, i8 0) #0\n";
  }
  s += "  call void @dx.op.cutStream(i32 98, i8 0) #0\n"
       "  ret void\n"
       "}\n"
       "\n"
       "declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) #1\n"
       "declare %dx.types.CBufRet.f32 @dx.op.cbufferLoadLegacy.f32(i32, %dx.types.Handle, i32) #1\n"
       "declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #1\n"
       "declare i32 @dx.op.loadInput.i32(i32, i32, i32, i8, i32) #1\n"
       "declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #0\n"
       "declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #0\n"
       "declare void @dx.op.emitStream(i32, i8) #0\n"
       "declare void @dx.op.cutStream(i32, i8) #0\n"
       "\n"
       "attributes #0 = { nounwind }\n"
       "attributes #1 = { nounwind readnone }\n"
       "\n"
       "!llvm.ident = !{!0}\n"
       "!dx.version = !{!1}\n"
       "!dx.valver = !{!2}\n"
       "!dx.shaderModel = !{!3}\n"
       "!dx.resources = !{!4}\n"
       "!dx.typeAnnotations = !{!7}\n"
       "!dx.entryPoints = !{!10}\n"
       "\n"
       "!0 = !{!\"projection\"}\n"
       "!1 = !{i32 1, i32 0}\n"
       "!2 = !{i32 1, i32 6}\n"
       "!3 = !{!\"gs\", i32 6, i32 0}\n"
       "!4 = !{null, null, !5, null}\n"
       "!5 = !{!6}\n"
       "!6 = !{i32 0, %struct.Params* undef, !\"ORQ_LineViewport\", i32 -12, i32 0, i32 1, i32 16, null}\n"
       "!7 = !{i32 0, %struct.Params undef, !8}\n"
       "!8 = !{i32 8, !9, !9}\n"
       "!9 = !{i32 6, !\"scale\", i32 3, i32 0, i32 7, i32 9}\n"
       "!10 = !{void ()* @main, !\"main\", !11, !4, !20}\n"
       "!11 = !{!12, !16, null}\n"
       "!12 = !{!13, !14, !15}\n"
       "!13 = !{i32 0, !\"ORQ_GS_CAPTURE\", i8 9, i8 0, !19, i8 2, i32 1, i8 4, i32 0, i8 0, null}\n"
       "!14 = !{i32 1, !\"ORQ_GS_CAPTURE\", i8 9, i8 0, !21, i8 2, i32 1, i8 2, i32 1, i8 0, null}\n"
       "!15 = !{i32 2, !\"ORQ_GS_CAPTURE\", i8 5, i8 0, !22, i8 1, i32 1, i8 1, i32 2, i8 0, null}\n"
       "!16 = !{!17, !18}\n"
       "!17 = !{i32 0, !\"SV_Position\", i8 9, i8 3, !19, i8 4, i32 1, i8 4, i32 0, i8 0, !24}\n"
       "!18 = !{i32 1, !\"ORQ_ID\", i8 5, i8 0, !19, i8 1, i32 1, i8 1, i32 1, i8 0, null}\n"
       "!19 = !{i32 0}\n"
       "!20 = !{i32 0, i64 1, i32 1, !23}\n"
       "!21 = !{i32 1}\n"
       "!22 = !{i32 2}\n"
       "!23 = !{i32 3, i32 " +
       count +
       ", i32 1, i32 5, i32 1}\n"
       "!24 = !{i32 0, i32 0}\n"
       "!30 = distinct !{!30, !9}\n";
  return s;
}

}  // namespace orq::test
