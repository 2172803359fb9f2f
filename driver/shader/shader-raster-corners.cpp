// The covering primitive of software rasterization: a screen-aligned strip
// or triangle over the primitive's pixel box whose corners carry the
// polygon and its planes in no-interpolation outputs, and main's part that
// emits the corners a projection function wrote.
#include "driver/shader/shader-raster-coverage.h"

#include "driver/dxil/passes/raster-passes.h"
#include "driver/shader/shader-raster-coverage-internal.h"

namespace orq::ddi {
namespace {

// Conservative mode covers the box with one triangle twice its size whose
// winding follows the polygon's; a zero area takes the order of a positive
// one only with counter-clockwise front faces, so that it always comes out
// back-facing. Otherwise a two-triangle strip over the box, mirrored for a
// negative area.
void appendCorner(HlslText& out, const RasterBody& r) {
  if (r.conservative) {
    out.line("[unroll] for(uint corner=0;corner<3;++corner){");
    out.line("uint ordered=", r.frontCounterClockwise ? "(area>=0)" : "(area>0)",
             "?corner:(corner?3-corner:0);");
    out.line("float2 pixel=low+2.0f*(high-low)*float2(ordered==1,ordered==2);");
    return;
  }
  out.line("[unroll] for(uint corner=0;corner<4;++corner){");
  out.line("uint ordered=(area>0)?corner:(corner^1);");
  out.line("float2 pixel=float2((ordered&1)?high.x:low.x,(ordered&2)?high.y:low.y);");
}

// "homogeneous" holds per input vertex its screen-linear weight at the
// corner divided by its w, "affine" the screen-linear weight itself.
void appendCornerWeights(HlslText& out, const RasterBody& r) {
  switch (r.primitive) {
    case RasterPrimitive::Point:
      out.line("float reciprocal=pointReciprocal;");
      break;
    case RasterPrimitive::Line:
      out.line("float u=dot(pixel-pScreen,axial)/length2;");
      out.line("float2 nativeWeights=float2(1.0f-u,u)*reciprocalEnds;");
      out.line(
          "float2 "
          "homogeneous=float2(dot(nativeWeights,float2(1.0f-lo,1.0f-hi)),dot(nativeWeights,float2(lo,hi)));");
      out.line("float2 affine=homogeneous*float2(a.w,b.w);");
      break;
    case RasterPrimitive::Triangle:
      out.line("float2 local=pixel-a;");
      out.line("float u=(local.x*ac.y-local.y*ac.x)/det;");
      out.line("float vWeight=(ab.x*local.y-ab.y*local.x)/det;");
      out.line("float3 nativeWeights=float3(1.0f-u-vWeight,u,vWeight)*reciprocalW;");
      out.line(
          "float3 homogeneous=nativeWeights.x*clipped[0].weights+nativeWeights.y*clipped[i1].weights+"
          "nativeWeights.z*clipped[i2].weights;");
      out.line("float3 affine=homogeneous*originalW;");
      break;
  }
  if (r.conservative)
    out.line("if(degenerate){homogeneous=float3(reciprocalPlane.x,0,0);affine=float3(1,0,0);}");
}

void appendCornerPosition(HlslText& out, const RasterBody& r) {
  if (!r.conservative) {
    out.line("o.", r.position, "=float4((pixel-origin)*2.0f/extent,0.5f,1.0f);");
    return;
  }
  out.line(
      "float z=depthExtent!=0.0f?(depthPlane.x+dot(depthPlane.yz,pixel-a)-depthRange.x)/depthExtent:0.5f;");
  out.line("o.", r.position, "=float4(",
           r.clampToDrawable ? "pixel/drawable*float2(1,-1)+float2(-1,1)"
                             : "(pixel-origin)*2.0f/extent*orqViewportDepth[viewport].zw",
           ",z,1.0f);");
}

/// Writes `elements` values as rows of four named `member` + row: the last
/// row holds the remainder, typed `type` + its length (`scalarBare`: a row
/// of one is written without a type).
template <typename Element>
void appendRows(HlslText& out, std::string_view member, std::string_view type, bool scalarBare,
                unsigned elements, const Element& element) {
  for (unsigned row = 0; row * 4 < elements; ++row) {
    const unsigned length = elements - row * 4 < 4 ? elements - row * 4 : 4;
    out.append(member, row, "=");
    if (length > 1 || !scalarBare) out.append(type, length);
    out.append("(");
    for (unsigned j = row * 4; j < row * 4 + length; ++j) {
      if (j > row * 4) out.append(",");
      element(j);
    }
    out.line(");");
  }
}

// The polygon as x, y per vertex slot (0 past its count), then the count,
// then with two banks the bank.
void appendClipPolygon(HlslText& out, const RasterBody& r) {
  const unsigned coordinates = 2 * r.capacity();
  const unsigned elements = coordinates + 1 + (r.twoBanks ? 1 : 0);
  appendRows(out, "o.orqClipPolygon", "int", false, elements, [&](unsigned j) {
    if (j < coordinates)
      return out.append("(count>", j / 2, "?screen[", j / 2, "].", j % 2 ? "y" : "x", ":0)");
    if (j == coordinates) return out.append("int(count)");
    out.append("int(bank*", kRasterBankStep, ")");
  });
}

void appendClipPlaneRows(HlslText& out, const RasterBody& r) {
  appendRows(out, "o.orqClipPlane", "float", true, 3 * r.k(),
             [&](unsigned j) { out.append("clipPlane", j / 3, "[", j % 3, "]"); });
}

}  // namespace

void appendCoveringPrimitive(HlslText& out, const RasterBody& r) {
  if (r.twoBanks) out.line("[unroll] for(uint bank=0;bank<", kRasterBanks, ";++bank){");
  appendCorner(out, r);
  appendCornerWeights(out, r);
  out.line(r.capture ? "ORQ_Output o=(ORQ_Output)0;" : "ORQ_Output o;");
  out.append(r.cornerStatements);
  appendCornerPosition(out, r);
  out.line("o.orqDepthPlane=depthPlane; o.orqReciprocalPlane=reciprocalPlane;");
  appendClipPolygon(out, r);
  if (r.conservative) appendClipPlaneRows(out, r);
  if (r.primitiveRead) out.line("o.orqPrimitive=primitive;");
  if (r.capture) {
    out.line(r.twoBanks ? "orqProjectedOutputs[bank*3+corner]=o;" : "orqProjectedOutputs[corner]=o;");
    out.line("}");
  } else {
    out.line("s.Append(o);");
    out.line("}");
    out.line("s.RestartStrip();");
  }
  if (r.twoBanks) out.line("}");
}

void openProjectionFunction(std::string& text, bool primitiveRead, bool twoBanks) {
  HlslText out(text);
  out.line("void orqProject(ORQ_Input v[3]", primitiveRead ? ", uint primitive" : "",
           ", out ORQ_Output orqProjectedOutputs[", forcedRasterVertexCount(twoBanks, true),
           "], out bool emitted) {");
  out.line("emitted=false;");
}

void closeProjectionFunction(std::string& text) {
  HlslText out(text);
  out.line("emitted=true;");
  out.line("}");
}

// One record per primitive and bank, taken whether or not the body emitted;
// a record past the capacity is not written and its corners carry the
// token 0xffffffff. Every input primitive yields the same vertex count.
void appendProjectedCornerEmission(std::string& text, const ProjectedCornerEmission& e) {
  HlslText out(text);
  const bool records = e.recordStride != 0;
  out.line("ORQ_Output projected[", forcedRasterVertexCount(e.twoBanks, true),
           "]; bool emitted; orqProject(v", e.primitiveRead ? ",primitive" : "", ",projected,emitted);");
  if (e.twoBanks) out.line("[unroll] for(uint bank=0;bank<", kRasterBanks, ";++bank){");
  if (records)
    out.line("uint recordIndex; orqProjectionRecords.InterlockedAdd(", kProjectionRecordCountOffset,
             ",1u,recordIndex); bool validRecord=recordIndex<orqProjectionRecords.Load(",
             kProjectionRecordCapacityOffset, ");");
  out.line("[unroll] for(uint corner=0;corner<3;++corner){ ORQ_Output o; if(emitted)o=projected[",
           e.twoBanks ? "bank*3+corner" : "corner", "]; else{ o=(ORQ_Output)0;");
  // Outside the viewport, so nothing is rasterized.
  out.line("o.", e.positionMember, "=float4(2.0f,2.0f,0.5f,1.0f);");
  if (e.primitiveRead) out.line("o.orqPrimitive=primitive;");
  out.line("}");
  out.append(e.captureStatements);
  if (records) {
    out.line("if(validRecord){uint recordAddress=", kProjectionRecordHeaderBytes,
             "u+(recordIndex*3u+corner)*", e.recordStride, "u;");
    out.append(e.recordStores);
    out.line("}");
    out.line("ORQ_Token token; token.position=o.", e.positionMember,
             "; token.record=validRecord?recordIndex*3u+corner:0xffffffffu; s.Append(token);");
  } else {
    out.line("s.Append(o);");
  }
  out.line("} s.RestartStrip();");
  if (e.twoBanks) out.line("}");
  out.line("}");
}

}  // namespace orq::ddi
