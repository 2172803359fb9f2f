// Software rasterization in a generated geometry stage: the set-up that
// clips, projects and snaps one primitive and computes its planes and pixel
// box, before the covering primitive whose corners carry them. Positions are
// integers in 1/256 pixel with 64-bit signed areas, so orientation and
// emptiness tests are exact; "precise" keeps the plane arithmetic as written.
#include "driver/shader/shader-raster-coverage.h"

#include "driver/shader/shader-line-clip.h"
#include "driver/shader/shader-raster-coverage-internal.h"

#include <charconv>

namespace orq::ddi {
namespace {

void appendPointInput(HlslText& out, const RasterBody& r) {
  out.line("float4 originalPoint=v[0].", r.position, ";");
  out.line("if(any(isnan(originalPoint))||any(isinf(originalPoint))||!(originalPoint.w>0))return;");
  // A point is dropped, not clipped, outside any plane; a NaN distance
  // drops it too.
  out.line("[unroll] for(uint plane=0;plane<", r.viewPlanes(),
           ";++plane)if(orqClipDistance(originalPoint,plane)<0)return;");
  for (const auto& distance : r.userPlanes) out.line("if(!(", distance, ">=0))return;");
}

void appendLineInput(HlslText& out, std::string& text, const RasterBody& r) {
  out.line("float4 a=v[0].", r.position, ", b=v[1].", r.position, ";");
  appendLineClip(text, r.depthClip, r.userPlanes);
}

/// The signed distance of polygon vertex `x` to plane "plane": view planes
/// first, then the user distances interpolated by the vertex's weights.
void appendDistance(HlslText& out, const RasterBody& r, std::string_view x) {
  if (!r.clipsUserPlanes()) return out.append("orqClipDistance(", x, ".clip,plane)");
  const unsigned p = r.viewPlanes();
  out.append("(plane<", p, "?orqClipDistance(", x, ".clip,plane):dot(", x, ".weights,userPlanes[max(plane,",
             p, ")-", p, "]))");
}

// Clips the triangle plane by plane (Sutherland-Hodgman): a vertex on a
// plane survives once and makes no intersection.
void appendTriangleInput(HlslText& out, const RasterBody& r) {
  const std::string_view& m = r.position;
  out.line("float4 original[3]={v[0].", m, ",v[1].", m, ",v[2].", m, "};");
  out.line(
      "if(any(isnan(original[0]))||any(isnan(original[1]))||any(isnan(original[2]))||any(isinf(original[0]))|"
      "|"
      "any(isinf(original[1]))||any(isinf(original[2])))return;");
  out.line("const uint capacity=", r.capacity(), "; ORQ_ClipVertex clipped[capacity], scratch[capacity];");
  out.line("[unroll] for(uint vtx=0;vtx<3;++vtx){");
  out.line("clipped[vtx].clip=original[vtx];");
  out.line("clipped[vtx].weights=float3(vtx==0,vtx==1,vtx==2);");
  out.line("}");
  out.line("uint count=3;");
  if (r.clipsUserPlanes()) {
    out.append("float3 userPlanes[", r.k(), "]={");
    for (unsigned i = 0; i < r.k(); ++i) out.append(i ? "," : "", r.userPlanes[i]);
    out.line("};");
  }
  out.line("[loop] for(uint plane=0;plane<", r.viewPlanes() + (r.conservative ? 0 : r.k()), ";++plane){");
  out.line("uint written=0;");
  out.line("ORQ_ClipVertex a=clipped[count-1];");
  out.append("float da=");
  appendDistance(out, r, "a");
  out.line(";");
  out.line("[loop] for(uint next=0;next<count;++next){");
  out.line("ORQ_ClipVertex b=clipped[next];");
  out.append("float db=");
  appendDistance(out, r, "b");
  out.line(";");
  out.line("if((da<0 && db>0)||(da>0 && db<0)){");
  out.line("float t=da/(da-db);");
  out.line("ORQ_ClipVertex intersection;");
  out.line("intersection.clip=lerp(a.clip,b.clip,t);");
  out.line("intersection.weights=lerp(a.weights,b.weights,t);");
  out.line("if(written>=capacity)return;");
  out.line("scratch[written++]=intersection;");
  out.line("}");
  out.line("if(db>=0){");
  out.line("if(written>=capacity)return;");
  out.line("scratch[written++]=b;");
  out.line("}");
  out.line("a=b;da=db;");
  out.line("}");
  // Conservative mode keeps one or two survivors as a degenerate polygon.
  out.line(r.conservative ? "if(!written)return;" : "if(written<3)return;");
  out.line("count=written;");
  out.line("[loop] for(uint copy=0;copy<count;++copy)clipped[copy]=scratch[copy];");
  out.line("}");
}

// A clip-space xy maps to pixels as origin + xy / w * extent * 0.5, y down.
void appendViewport(HlslText& out, const RasterBody& r) {
  if (r.viewport.empty()) {
    out.line("uint viewport=0;");
  } else {
    out.line("uint viewport=v[0].", r.viewport, ";");
  }
  out.line("int2 screen[", r.capacity(), "];");
  out.line("if(viewport>=", kRasterViewports, ")viewport=0;");
  out.line("float2 extent=orqViewports[viewport].xy*float2(1,-1);");
  out.line("if(any(extent==0))return;");
  out.line("float2 origin=orqViewports[viewport].zw+orqViewports[viewport].xy*0.5f;");
  out.line("float2 depthRange=orqViewportDepth[viewport].xy;");
}

// A point is the one-pixel square around it, its area fixed positive so
// that its corners keep their order; its planes are constant.
void appendPointSetUp(HlslText& out) {
  out.line("precise float pointReciprocal=1.0f/originalPoint.w;");
  out.line("float2 rasterPoint=origin+originalPoint.xy*pointReciprocal*extent*0.5f;");
  out.line("int2 lower=int2(round((rasterPoint-0.5f)*256.0f)),upper=lower+256;");
  out.line("screen[0]=lower;");
  out.line("screen[1]=int2(upper.x,lower.y);");
  out.line("screen[2]=upper;");
  out.line("screen[3]=int2(lower.x,upper.y);");
  out.line("uint count=4;");
  out.line("int64_t area=1;");
  out.line(
      "precise float "
      "viewportDepth=depthRange.x+originalPoint.z*pointReciprocal*(depthRange.y-depthRange.x);");
  out.line("float3 depthPlane=float3(viewportDepth,0,0);");
  out.line("float3 reciprocalPlane=float3(pointReciprocal,0,0);");
}

// A line is the rectangle of its width around the clipped segment, snapped
// first; its endpoints are then the midpoints of the snapped short sides, so
// the planes along it are anchored on the geometry actually covered.
void appendLineSetUp(HlslText& out, const RasterBody& r) {
  out.line("precise float2 reciprocalEnds=1.0f/float2(p.w,q.w);");
  out.line("float2 pScreen=origin+p.xy*reciprocalEnds.x*extent*0.5f;");
  out.line("float2 qScreen=origin+q.xy*reciprocalEnds.y*extent*0.5f;");
  out.line("float2 axial=qScreen-pScreen;");
  out.line("float length2=dot(axial,axial);");
  out.line("if(!(length2>0))return;");
  out.line("float2 halfWidth=float2(-axial.y,axial.x)*rsqrt(length2)*(", hlslFixed(r.lineWidth), "*0.5f);");
  out.line("screen[0]=int2(round((pScreen-halfWidth)*256.0f));");
  out.line("screen[1]=int2(round((qScreen-halfWidth)*256.0f));");
  out.line("screen[2]=int2(round((qScreen+halfWidth)*256.0f));");
  out.line("screen[3]=int2(round((pScreen+halfWidth)*256.0f));");
  out.line("int2 lower=min(min(screen[0],screen[1]),min(screen[2],screen[3]));");
  out.line("int2 upper=max(max(screen[0],screen[1]),max(screen[2],screen[3]));");
  out.line("uint count=4;");
  out.line("int64_t area=0;");
  out.line("[unroll] for(uint edge=0;edge<4;++edge)area+=orqCross(screen[edge],screen[(edge+1)%4]);");
  out.line("if(!area)return;");
  out.line("pScreen=(float2(screen[0])+float2(screen[3]))/512.0f;");
  out.line("qScreen=(float2(screen[1])+float2(screen[2]))/512.0f;");
  out.line("axial=qScreen-pScreen;");
  out.line("length2=dot(axial,axial);");
  out.line("if(!(length2>0))return;");
  out.line("precise float2 gradient=axial/length2;");
  out.line("precise float startU=dot(float2(screen[0])/256.0f-pScreen,gradient);");
  out.line("precise float2 projectedDepth=float2(p.z,q.z)*reciprocalEnds;");
  out.line("precise float depthDelta=projectedDepth.y-projectedDepth.x;");
  out.line("precise float recipDelta=reciprocalEnds.y-reciprocalEnds.x;");
  out.line("precise float depthExtent=depthRange.y-depthRange.x;");
  out.line(
      "precise float3 depthPlane=float3(depthRange.x+(projectedDepth.x+startU*depthDelta)*depthExtent,"
      "gradient*depthDelta*depthExtent);");
  out.line("precise float3 reciprocalPlane=float3(reciprocalEnds.x+startU*recipDelta,gradient*recipDelta);");
}

// Projects the clipped polygon (dropping vertices at or behind the eye),
// measures its signed area and spans the planes on the largest triangle
// with vertex 0; the first pair found wins a tie.
void appendTriangleSetUp(HlslText& out, const RasterBody& r) {
  out.line("uint projected=0;");
  out.line("int2 lower=int2(0,0),upper=int2(0,0);");
  out.line("[loop] for(uint vertexIndex=0;vertexIndex<count;++vertexIndex){");
  out.line("ORQ_ClipVertex vtx=clipped[vertexIndex];");
  out.line("if(!(vtx.clip.w>0))continue;");
  out.line("float2 pixel=origin+vtx.clip.xy/vtx.clip.w*extent*0.5f;");
  out.line("int2 grid=int2(round(pixel*256.0f));");
  out.line("screen[projected]=grid;");
  out.line("clipped[projected]=vtx;");
  out.line("lower=projected?min(lower,grid):grid;");
  out.line("upper=projected?max(upper,grid):grid;");
  out.line("++projected;");
  out.line("}");
  out.line("count=projected;");
  out.line(r.conservative ? "if(!count)return;" : "if(count<3)return;");
  // Twice the area, in 1/65536 pixel squared.
  out.line("int64_t area=0;");
  out.line("[loop] for(uint edge=0;edge<count;++edge)");
  out.line("area+=orqCross(screen[edge],screen[(edge+1)%count]);");
  if (!r.conservative) out.line("if(!area)return;");
  out.line("uint i1=0,i2=0;");
  out.line("int64_t best=0;");
  out.line("[loop] for(uint first=1;first<count;++first)");
  out.line("[loop] for(uint second=first+1;second<count;++second){");
  out.line("int64_t a=orqCross(screen[first]-screen[0],screen[second]-screen[0]);");
  out.line("if(a<0)a=-a;");
  out.line("if(a>best){best=a;i1=first;i2=second;}");
  out.line("}");
  out.line(r.conservative ? "bool degenerate=!best;" : "if(!best)return;");
  out.line("float2 a=float2(screen[0])/256.0f,b=float2(screen[i1])/256.0f,c=float2(screen[i2])/256.0f;");
  out.line("float2 ab=b-a,ac=c-a;");
  out.line("float det=ab.x*ac.y-ab.y*ac.x;");
  out.line(
      "precise float3 reciprocalW=1.0f/float3(clipped[0].clip.w,clipped[i1].clip.w,clipped[i2].clip.w);");
  out.line("float3 clipZ=float3(clipped[0].clip.z,clipped[i1].clip.z,clipped[i2].clip.z);");
  out.line("float3 originalW=float3(original[0].w,original[1].w,original[2].w);");
  if (r.conservative) out.line("if(degenerate){det=1.0f; ab=ac=0.0f;}");
  out.line("precise float2 uGradient=float2(ac.y,-ac.x)/det;");
  out.line("precise float2 vGradient=float2(-ab.y,ab.x)/det;");
  out.line("precise float3 projectedDepth=clipZ*reciprocalW;");
  out.line("precise float2 depthDelta=projectedDepth.yz-projectedDepth.xx;");
  out.line("precise float2 recipDelta=reciprocalW.yz-reciprocalW.xx;");
  out.line("precise float depthExtent=depthRange.y-depthRange.x;");
  out.line(
      "precise float3 depthPlane=float3(depthRange.x+projectedDepth.x*depthExtent,(uGradient*depthDelta.x+"
      "vGradient*depthDelta.y)*depthExtent);");
  out.line(
      "precise float3 reciprocalPlane=float3(reciprocalW.x,uGradient*recipDelta.x+vGradient*recipDelta.y);");
}

// Conservative mode: constant planes for a degenerate polygon, the depth
// bias, and the user clip distances as planes the pixel shader evaluates.
void appendConservativePlanes(HlslText& out, const RasterBody& r) {
  // The first input vertex, or the first clipped one when its w is 0.
  out.line("if(degenerate){");
  out.line("precise float w=original[0].w!=0.0f?original[0].w:clipped[0].clip.w;");
  out.line("precise float z=original[0].w!=0.0f?original[0].z:clipped[0].clip.z;");
  out.line("depthPlane=float3(depthRange.x+(z/w)*depthExtent,0,0);");
  out.line("reciprocalPlane=float3(1.0f/w,0,0);");
  out.line("}");

  // A depth unit of 0 is derived from the largest viewport depth of the
  // polygon: 2 to its unbiased exponent - 23, denormal below the normal
  // range. The bias moves the whole plane; the gradients stay.
  out.line("if(orqConservativeDepthBias.x!=0.0f||orqConservativeDepthBias.y!=0.0f){");
  out.line("precise float unit=orqConservativeDepthBias.w;");
  out.line("if(unit==0.0f){");
  out.line("precise float maximum=0.0f;");
  out.line("[loop] for(uint i=0;i<count;++i){");
  out.line("precise float z=depthRange.x+(clipped[i].clip.z/clipped[i].clip.w)*depthExtent;");
  out.line("maximum=max(maximum,abs(z));");
  out.line("}");
  out.line("uint exponent=max(1u,(asuint(maximum)>>23)&255u);");
  out.line("unit=exponent>23u?asfloat((exponent-23u)<<23):asfloat(1u<<(exponent-1u));");
  out.line("}");
  out.line("precise float bias=orqConservativeDepthBias.x!=0.0f?orqConservativeDepthBias.x*unit:0.0f;");
  out.line("if(orqConservativeDepthBias.y!=0.0f)");
  out.line("bias+=orqConservativeDepthBias.y*max(abs(depthPlane.y),abs(depthPlane.z));");
  out.line("if(orqConservativeDepthBias.z>0.0f)bias=min(bias,orqConservativeDepthBias.z);");
  out.line("else if(orqConservativeDepthBias.z<0.0f)bias=max(bias,orqConservativeDepthBias.z);");
  out.line("depthPlane.x+=bias;");
  out.line("}");

  // Distance over w is screen-linear: a plane like 1/w.
  for (unsigned i = 0; i < r.k(); ++i) {
    out.line("float3 clipDistance", i, "=", r.userPlanes[i], ";");
    out.line("precise float3 clipNumerator", i, "=float3(dot(clipped[0].weights,clipDistance", i,
             "),dot(clipped[i1].weights,clipDistance", i, "),dot(clipped[i2].weights,clipDistance", i,
             "))*reciprocalW;");
    out.line("precise float2 clipDelta", i, "=clipNumerator", i, ".yz-clipNumerator", i, ".xx;");
    out.line("float3 clipPlane", i, "=float3(clipNumerator", i, ".x,uGradient*clipDelta", i,
             ".x+vGradient*clipDelta", i, ".y);");
    out.line("if(degenerate)clipPlane", i, "=float3(clipDistance", i, ".x*reciprocalPlane.x,0,0);");
  }
}

// Whole pixels around the snapped box, one pixel wider on every side (the
// shifts are arithmetic: lower rounds down, upper up).
void appendBoundingBox(HlslText& out, const RasterBody& r) {
  out.line("float2 low=float2(lower>>8)-1.0f,high=float2((upper+255)>>8)+1.0f;");
  if (!r.clampToDrawable) return;
  out.line("float2 drawable=orqViewportDepth[viewport].zw;");
  out.line("if(any(drawable<=0))return;");
  out.line("low=max(low,0.0f); high=min(high,drawable);");
  out.line("if(any(high<=low))return;");
}

}  // namespace

void appendForcedRasterSupport(std::string& text) {
  HlslText out(text);
  out.line("struct ORQ_ClipVertex {float4 clip;float3 weights;};");
  out.line(
      "float orqClipDistance(float4 p,uint plane){switch(plane){case 0:return p.w+p.x;case 1:return p.w-p.x;"
      "case 2:return p.w+p.y;case 3:return p.w-p.y;case 4:return p.z;default:return p.w-p.z;}}");
  out.line("int64_t orqCross(int2 a,int2 b){return int64_t(a.x)*int64_t(b.y)-int64_t(a.y)*int64_t(b.x);}");
}

void appendForcedRasterCoverage(std::string& text, std::string_view positionMember,
                                std::string_view viewportMember, std::string_view cornerStatements,
                                const std::vector<std::string>& userPlanes, bool pointInput, bool lineInput,
                                float lineWidth, bool depthClip, bool primitiveRead, bool twoBanks,
                                bool conservative, bool frontCounterClockwise, bool clampToDrawable,
                                bool capture) {
  const RasterPrimitive primitive = pointInput  ? RasterPrimitive::Point
                                    : lineInput ? RasterPrimitive::Line
                                                : RasterPrimitive::Triangle;
  const RasterBody r{positionMember,
                     viewportMember,
                     cornerStatements,
                     userPlanes,
                     primitive,
                     lineWidth,
                     depthClip,
                     primitiveRead,
                     twoBanks,
                     conservative,
                     frontCounterClockwise,
                     clampToDrawable,
                     capture};
  HlslText out(text);
  switch (primitive) {
    case RasterPrimitive::Point:
      appendPointInput(out, r);
      appendViewport(out, r);
      appendPointSetUp(out);
      break;
    case RasterPrimitive::Line:
      appendLineInput(out, text, r);
      appendViewport(out, r);
      appendLineSetUp(out, r);
      break;
    case RasterPrimitive::Triangle:
      appendTriangleInput(out, r);
      appendViewport(out, r);
      appendTriangleSetUp(out, r);
      break;
  }
  if (conservative) appendConservativePlanes(out, r);
  appendBoundingBox(out, r);
  appendCoveringPrimitive(out, r);
}

}  // namespace orq::ddi
