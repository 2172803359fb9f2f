// HLSL text to a container for the stand-in compiler. glslang's HLSL front
// end (the glslangValidator program) decides whether the text compiles; the
// entry point's declaration decides the signatures, laid out the way the
// compiler lays out interstage elements: one row per element in declaration
// order, or first-fit into shared rows with "-pack-optimized" (vertex inputs
// excepted).
#include "sim/dxcompiler/hlsl-compile.h"

#include "oracle/glslang-run.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>

namespace orq::sim::dxc {
namespace {

Outcome failure(std::int32_t status, std::string message) {
  Outcome o;
  o.status = status;
  o.errors = std::move(message);
  return o;
}

// HLSL semantics ignore case. The sizes are compared first because std::equal would read past a
// shorter b, and the casts are needed because tolower is undefined for negative values.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// ---------------------------------------------------------------------------
// Arguments and profile

struct Profile {
  std::string prefix;  // "vs", "ps", ...
  // Points at a string literal in parseProfile's table, so it stays valid for the whole run and
  // copies may share it.
  const char* glslangStage;
  std::uint32_t major;
  std::uint32_t minor;
};

struct Options {
  // Has no usable default: glslangStage is unset until parseArguments has seen -T, which is why
  // that function refuses arguments without a profile.
  Profile profile;
  std::string entry = "main";
  bool enable16BitTypes = false;
  bool packOptimized = false;
  bool skipValidation = false;
};

std::optional<Profile> parseProfile(const std::string& text) {
  static const std::map<std::string, const char*, std::less<>> stages{
      {"vs", "vert"}, {"ps", "frag"}, {"gs", "geom"}, {"hs", "tesc"},
      {"ds", "tese"}, {"cs", "comp"}, {"ms", "mesh"}, {"as", "task"}};
  // The exact shape is "ps_6_2", so a library profile, one character longer, is refused here.
  if (text.size() != 6 || text[2] != '_' || text[4] != '_') return std::nullopt;
  auto it = stages.find(text.substr(0, 2));
  // Major version 6 only, with minor 0 to 8.
  if (it == stages.end() || text[3] != '6' || text[5] < '0' || text[5] > '8') return std::nullopt;
  return Profile{it->first, it->second, 6, std::uint32_t(text[5] - '0')};
}

std::optional<Options> parseArguments(const std::vector<std::string>& args, std::string& why) {
  Options options;
  bool haveProfile = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-T" || a == "-E") {
      if (i + 1 == args.size()) return why = a + " needs a value", std::nullopt;
      // The increment consumes the value, so the loop does not read it as an argument. When -T or
      // -E is repeated, the last one wins.
      const std::string& value = args[++i];
      if (a == "-E") {
        options.entry = value;
        continue;
      }
      auto profile = parseProfile(value);
      if (!profile) return why = "unknown profile " + value, std::nullopt;
      options.profile = *profile;
      haveProfile = true;
    } else if (a == "-enable-16bit-types") {
      options.enable16BitTypes = true;
    } else if (a == "-pack-optimized") {
      options.packOptimized = true;
    } else if (a == "-Vd") {
      options.skipValidation = true;
    } else if (a.size() == 3 && a[0] == '-' && a[1] == 'O' && a[2] >= '0' && a[2] <= '3') {
      // The body the stand-in emits has nothing to optimise.
    } else {
      return why = "unknown argument " + a, std::nullopt;
    }
  }
  if (!haveProfile) return why = "no target profile", std::nullopt;
  // Checked after the loop because -T may follow -enable-16bit-types on the command line.
  if (options.enable16BitTypes && options.profile.minor < 2)
    return why = "16-bit types need shader model 6.2 or later", std::nullopt;
  return options;
}

// ---------------------------------------------------------------------------
// glslang

/// Type names glslang 12 does not know, spelled as the types it does: the
/// 16-bit ones with `native16`, and the signed 64-bit scalar always, which
/// it lacks altogether (it offers no signed 64-bit type, and its unsigned
/// one refuses constructors). A double holds every integer the generated
/// stages form in 64 bits (products of 1/256-pixel coordinates) exactly, so
/// the text checked is the text a CPU Vulkan driver can run unchanged.
std::string typePreamble(bool native16) {
  std::string out = "#define int64_t double\n";
  // A macro replaces whole tokens only, so float16_t2 is not touched by the definition of
  // float16_t and each vector width needs its own line.
  for (const char* suffix : {"", "1", "2", "3", "4"}) {
    if (!native16) break;
    out += std::string("#define float16_t") + suffix + " half" + suffix + "\n";
    out += std::string("#define int16_t") + suffix + " min16int" + suffix + "\n";
    out += std::string("#define uint16_t") + suffix + " min16uint" + suffix + "\n";
  }
  // Restarts the line count, so glslang's messages give line numbers in the caller's text and not
  // in text with the preamble.
  return out + "#line 1\n";
}

/// Runs glslangValidator over the text; its messages become the errors.
bool glslangAccepts(std::string_view source, const Options& options, std::string& messages,
                    std::string* checked) {
  std::string text = typePreamble(options.enable16BitTypes);
  text.append(source);
  // Filled before glslang runs, so the caller receives the checked text even when it is rejected.
  if (checked) *checked = text;
  // Vulkan semantics, HLSL as the language, then the stage and the entry point.
  std::vector<std::string> arguments{"-V", "-D", "-S", options.profile.glslangStage, "-e", options.entry};
  if (options.enable16BitTypes) arguments.push_back("--hlsl-enable-16bit-types");
  oracle::GlslangRun run = oracle::runGlslang(text, arguments, false);
  messages = std::move(run.messages);
  return run.accepted;
}

// ---------------------------------------------------------------------------
// Declarations

std::vector<std::string> tokenize(std::string_view s) {
  // Turns source into a flat token list. Comments and preprocessor lines vanish, strings stay
  // whole and punctuation comes out one character at a time. Macros are not expanded: parseSource
  // sees names as written.
  std::vector<std::string> out;
  std::size_t i = 0;
  // True until the first token of a line. Blanks and comments leave it set, so an indented '#'
  // still starts a directive, while a '#' after other tokens is plain punctuation.
  bool lineStart = true;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      lineStart = true;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (lineStart && c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (s.substr(i, 2) == "//") {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (s.substr(i, 2) == "/*") {
      const auto end = s.find("*/", i + 2);
      // An unclosed comment swallows the rest of the text.
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      // Dots belong to the token, so "1.5" and "input.pos" each come out as one piece.
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '.'))
        ++j;
      out.emplace_back(s.substr(i, j - i));
      i = j;
      lineStart = false;
    } else if (c == '"') {
      std::size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      // An escape advances by two and may carry j past the end in an unclosed string; min keeps
      // the length within the text, and the outer loop then ends.
      out.emplace_back(s.substr(i, std::min(j + 1, s.size()) - i));
      i = j + 1;
      lineStart = false;
    } else {
      out.emplace_back(1, c);
      ++i;
      lineStart = false;
    }
  }
  return out;
}

// Looking at the first character is enough, because tokenize has already limited what can follow
// it.
bool isIdentifier(const std::string& t) {
  return !t.empty() && (std::isalpha(static_cast<unsigned char>(t[0])) || t[0] == '_');
}

/// One declared value: a parameter, a struct member or the return value.
struct Declaration {
  std::vector<std::string> modifiers;
  std::string type;
  // The text between the angle brackets, one entry per argument: InputPatch<V, 3> gives "V" and
  // "3".
  std::vector<std::string> templateArgs;
  std::string name;
  // The product of all dimensions, so [2][3] gives 6; 1 for a value that is not an array.
  std::uint32_t arraySize = 1;
  // Empty when the declaration has none, which is allowed for a struct but refused for a plain
  // value by Collector::add.
  std::string semantic;
};

// Compares whole words, so "out" does not match "inout".
bool hasModifier(const Declaration& d, const char* m) {
  return std::find(d.modifiers.begin(), d.modifiers.end(), m) != d.modifiers.end();
}

/// Parses [modifiers] type [<args>] name [[N]]... [: SEMANTIC] from tokens.
std::optional<Declaration> parseDeclaration(const std::vector<std::string>& t) {
  static const char* const kModifiers[] = {
      "in",      "out",      "inout",         "uniform",     "const",       "precise",
      "point",   "line",     "triangle",      "lineadj",     "triangleadj", "nointerpolation",
      "linear",  "centroid", "noperspective", "sample",      "vertices",    "primitives",
      "indices", "payload",  "row_major",     "column_major"};
  Declaration d;
  std::size_t i = 0;
  // Consumes words as long as they are known modifiers; the first other word is taken to be the
  // type.
  while (i < t.size() && std::find_if(std::begin(kModifiers), std::end(kModifiers),
                                      [&](const char* m) { return t[i] == m; }) != std::end(kModifiers))
    d.modifiers.push_back(t[i++]);
  if (i >= t.size() || !isIdentifier(t[i])) return std::nullopt;
  d.type = t[i++];
  if (i < t.size() && t[i] == "<") {
    std::string arg;
    for (++i; i < t.size() && t[i] != ">"; ++i) {
      if (t[i] == ",") {
        d.templateArgs.push_back(arg);
        arg.clear();
      } else {
        arg += t[i];
      }
    }
    // The list ran to the end without a closing bracket.
    if (i == t.size()) return std::nullopt;
    d.templateArgs.push_back(arg);
    ++i;
  }
  if (i >= t.size() || !isIdentifier(t[i])) return std::nullopt;
  d.name = t[i++];
  // Each dimension must be exactly three tokens: bracket, number, bracket.
  while (i + 2 < t.size() && t[i] == "[" && t[i + 2] == "]") {
    char* end = nullptr;
    const unsigned long n = std::strtoul(t[i + 1].c_str(), &end, 10);
    // A nonzero *end means the token was not purely a decimal number, such as a named constant.
    // The range of 1 to 64 applies to each dimension, not to their product.
    if (*end || n == 0 || n > 64) return std::nullopt;
    d.arraySize *= std::uint32_t(n);
    i += 3;
  }
  if (i + 1 < t.size() && t[i] == ":") {
    d.semantic = t[i + 1];
    i += 2;
  }
  // Leftover tokens reject the declaration as a whole: "float2 a, b" or an initialiser is refused,
  // not read halfway.
  if (i != t.size()) return std::nullopt;
  return d;
}

/// Splits at top-level commas or semicolons.
std::vector<std::vector<std::string>> splitList(const std::vector<std::string>& t, std::size_t begin,
                                                std::size_t end, const char* separator) {
  // Starts with one empty list, which collects tokens until the first separator.
  std::vector<std::vector<std::string>> out(1);
  int depth = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const std::string& s = t[i];
    // Depth covers all four bracket kinds, so the comma in InputPatch<V, 3> does not split a
    // parameter.
    if (s == "(" || s == "[" || s == "<" || s == "{") ++depth;
    if (s == ")" || s == "]" || s == ">" || s == "}") --depth;
    if (depth == 0 && s == separator) {
      out.emplace_back();
      continue;
    }
    out.back().push_back(s);
  }
  // Drops the empty lists that a trailing semicolon or an empty parameter list leaves behind.
  out.erase(std::remove_if(out.begin(), out.end(), [](const auto& v) { return v.empty(); }), out.end());
  return out;
}

// The index open must be that of an opener, so that depth starts at 1. Without a partner the
// result is t.size(), and callers compare against the size before using it as an index.
std::size_t matching(const std::vector<std::string>& t, std::size_t open, const char* opener,
                     const char* closer) {
  int depth = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    if (t[i] == opener) ++depth;
    if (t[i] == closer && --depth == 0) return i;
  }
  return t.size();
}

struct Source {
  // Member lists by struct name; Collector::add looks a type up here to tell a struct from a
  // scalar or vector.
  std::map<std::string, std::vector<Declaration>> structs;
  Declaration result;  // type and semantic of the return value
  std::vector<Declaration> parameters;
};

// Walks the top level of the text once, gathering structs until it meets the entry point's
// definition and stops there. HLSL declares a type before its use, so the structs needed are known
// by then.
std::optional<Source> parseSource(std::string_view text, const std::string& entry, std::string& why) {
  const auto t = tokenize(text);
  Source source;
  bool found = false;
  int depth = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == "{") ++depth;
    if (t[i] == "}") --depth;
    // Skips everything inside braces, so a call to the entry point within another function is not
    // mistaken for its definition.
    if (depth != 0) continue;
    if (t[i] == "struct" && i + 2 < t.size() && t[i + 2] == "{") {
      const std::size_t close = matching(t, i + 2, "{", "}");
      std::vector<Declaration> members;
      for (const auto& m : splitList(t, i + 3, close, ";")) {
        auto d = parseDeclaration(m);
        if (!d) return why = "cannot read a member of struct " + t[i + 1], std::nullopt;
        members.push_back(std::move(*d));
      }
      source.structs[t[i + 1]] = std::move(members);
      // Continues after the closing brace. The braces of the struct were never counted, so depth
      // is still 0.
      i = close;
      continue;
    }
    // i == 0 is excluded because the return type is read from the token before the name.
    if (t[i] != entry || i == 0 || i + 1 >= t.size() || t[i + 1] != "(") continue;
    const std::size_t close = matching(t, i + 1, "(", ")");
    std::size_t body = close + 1;
    std::string semantic;
    // A semantic after the parameter list belongs to the return value; the body's brace is then
    // two tokens further on.
    if (body + 1 < t.size() && t[body] == ":") {
      semantic = t[body + 1];
      body += 2;
    }
    if (body >= t.size() || t[body] != "{") continue;  // a declaration, not the definition
    source.result.type = t[i - 1];
    source.result.semantic = semantic;
    // Stands in for a name in messages, such as "return has no semantic".
    source.result.name = "return";
    for (const auto& p : splitList(t, i + 2, close, ",")) {
      auto d = parseDeclaration(p);
      if (!d) return why = "cannot read a parameter of " + entry, std::nullopt;
      source.parameters.push_back(std::move(*d));
    }
    found = true;
    break;
  }
  if (!found) return why = "entry point " + entry + " not found", std::nullopt;
  return source;
}

// ---------------------------------------------------------------------------
// Signature elements

/// DXIL component types of signature metadata.
enum DxilType : std::uint32_t {
  // These numbers are written to the metadata as they are and index the backend's componentType
  // and minimumPrecision: kF16, 8, becomes component type 6 there.
  kI1 = 1,
  kI16 = 2,
  kU16 = 3,
  kI32 = 4,
  kU32 = 5,
  kF16 = 8,
  kF32 = 9
};

struct ScalarType {
  std::uint32_t dxil;
  // For a matrix, the second number of its name: float3x4 has 3 rows of 4 columns.
  std::uint32_t columns;
  std::uint32_t rows;
  bool lowPrecision;  // a 16-bit type
};

std::optional<ScalarType> scalarType(const std::string& name, bool native16, std::string& why) {
  struct Base {
    const char* name;
    std::uint32_t dxil;
    bool lowPrecision;
    bool needsNative;
  };
  // Tried in order as prefixes. float16_t stands before float, so that without native 16-bit types
  // it gets the message about the missing option and not the general one at the end.
  static constexpr Base kBases[] = {
      {"min16float", kF16, true, false}, {"min10float", kF16, true, false}, {"min16uint", kU16, true, false},
      {"min16int", kI16, true, false},   {"float16_t", kF16, true, true},   {"uint16_t", kU16, true, true},
      {"int16_t", kI16, true, true},     {"float", kF32, false, false},     {"half", kF32, false, false},
      {"uint", kU32, false, false},      {"dword", kU32, false, false},     {"int", kI32, false, false},
      {"bool", kI1, false, false},
  };
  for (const auto& b : kBases) {
    const std::string_view base = b.name;
    if (name.rfind(base, 0) != 0) continue;
    std::string_view rest = std::string_view(name).substr(base.size());
    ScalarType type{b.dxil, 1, 1, b.lowPrecision};
    if (b.needsNative && !native16) return why = name + " needs -enable-16bit-types", std::nullopt;
    // half is a 32-bit float unless native 16-bit types are on, when it becomes a true 16-bit one.
    if (base == "half" && native16) type = {kF16, 1, 1, true};
    if (!rest.empty()) {
      // The prefix matched but the remainder is not a size, so the name belongs to a later entry
      // or to none.
      if (rest[0] < '1' || rest[0] > '4') continue;
      type.columns = std::uint32_t(rest[0] - '0');
      rest.remove_prefix(1);
      if (!rest.empty()) {
        if (rest.size() != 2 || rest[0] != 'x' || rest[1] < '1' || rest[1] > '4') continue;
        // The first digit was stored as columns; the "x" shows that it counted rows, so it moves
        // over before the second digit takes its place.
        type.rows = type.columns;
        type.columns = std::uint32_t(rest[1] - '0');
      }
    }
    return type;
  }
  return why = "type " + name + " cannot cross a signature", std::nullopt;
}

/// DXIL semantic kinds by system-value name.
std::optional<std::uint32_t> semanticKind(const std::string& name) {
  // The position in this table is the semantic kind. The case numbers in Collector, the tests in
  // ownsRows and unpacked, and the backend's systemValue table all rely on this order.
  static const char* const kNames[] = {nullptr,
                                       "SV_VertexID",
                                       "SV_InstanceID",
                                       "SV_Position",
                                       "SV_RenderTargetArrayIndex",
                                       "SV_ViewportArrayIndex",
                                       "SV_ClipDistance",
                                       "SV_CullDistance",
                                       "SV_OutputControlPointID",
                                       "SV_DomainLocation",
                                       "SV_PrimitiveID",
                                       "SV_GSInstanceID",
                                       "SV_SampleIndex",
                                       "SV_IsFrontFace",
                                       "SV_Coverage",
                                       "SV_InnerCoverage",
                                       "SV_Target",
                                       "SV_Depth",
                                       "SV_DepthLessEqual",
                                       "SV_DepthGreaterEqual",
                                       "SV_StencilRef",
                                       "SV_DispatchThreadID",
                                       "SV_GroupID",
                                       "SV_GroupIndex",
                                       "SV_GroupThreadID",
                                       "SV_TessFactor",
                                       "SV_InsideTessFactor",
                                       "SV_ViewID",
                                       "SV_Barycentrics",
                                       "SV_ShadingRate",
                                       "SV_CullPrimitive"};
  // Kind 0 stands for an ordinary semantic such as TEXCOORD.
  if (name.size() < 3 || !sameText(std::string_view(name).substr(0, 3), "SV_")) return 0;
  // Starts at 1 because slot 0 holds a null pointer.
  for (std::uint32_t k = 1; k < std::size(kNames); ++k)
    if (sameText(name, kNames[k])) return k;
  // An SV_ name outside the table is an error, not an ordinary semantic; add reports it.
  return std::nullopt;
}

enum class Signature {
  // The values index Collector::lists, and the lists go into the entry metadata in this order,
  // where the backend reads them as ISG1, OSG1 and PSG1.
  Input,
  Output,
  Patch
};

struct Element {
  std::string name;
  std::uint32_t semanticIndex;
  std::uint32_t type;
  std::uint32_t kind;
  std::uint32_t interpolation;
  // Matrix rows times array size: float3x4 m[2] takes 6 rows of 4 columns.
  std::uint32_t rows;
  std::uint32_t columns;
  std::uint32_t stream;
  // -1 means no row. layOut leaves it so for unpacked elements, and signaturePart writes it as
  // register 0xFFFFFFFF.
  std::int32_t startRow = -1;
  std::uint32_t startColumn = 0;
};

struct Collector {
  // Both are references, so the options and the parsed source must outlive the collector.
  const Options& options;
  const Source& source;
  std::vector<Element> lists[3];
  // Set whenever add or collect returns false.
  std::string why;

  bool pixelInput(Signature s) const { return options.profile.prefix == "ps" && s == Signature::Input; }

  /// Whether a system value stays out of the signature: values the
  /// hardware supplies without an interstage row.
  bool outOfSignature(std::uint32_t kind, Signature s) const {
    const std::string& stage = options.profile.prefix;
    switch (kind) {
      // In the order of semanticKind's table: output control point, domain location, geometry
      // instance, sample index, inner coverage, the four compute ids and the view id.
      case 8:
      case 9:
      case 11:
      case 12:
      case 15:
      case 21:
      case 22:
      case 23:
      case 24:
      case 27:
        return true;
      case 10:  // the primitive id is a signature row only where it is interpolated or emitted
        return s == Signature::Input && (stage == "gs" || stage == "hs" || stage == "ds");
      // Coverage read by a shader is left out; coverage written by one is listed, though unpacked
      // gives it no row.
      case 14:
        return s == Signature::Input;
      default:
        return false;
    }
  }

  std::uint32_t interpolation(const Declaration& d, std::uint32_t type, std::uint32_t kind,
                              Signature s) const {
    // Only pixel shader inputs are interpolated; all other elements carry 0, so in layOut they can
    // share rows freely on this count.
    if (!pixelInput(s)) return 0;
    // Position (kind 3) is treated as noperspective whether or not the source says so.
    const bool noPerspective = hasModifier(d, "noperspective") || kind == 3;
    // Must come before the sample and centroid tests: integer and bool values cannot be
    // interpolated, whatever else is declared. A centroid noperspective float, by contrast,
    // reaches 5 below.
    if (hasModifier(d, "nointerpolation") || (type != kF32 && type != kF16)) return 1;
    if (hasModifier(d, "sample")) return noPerspective ? 7 : 6;
    if (hasModifier(d, "centroid")) return noPerspective ? 5 : 3;
    return noPerspective ? 4 : 2;
  }

  // Flattens a declaration into elements. A struct recurses into its members in declaration order,
  // which becomes the element order; anything else must have a semantic and a type that scalarType
  // accepts. A false return always leaves a message in why.
  bool add(const Declaration& d, Signature s, std::uint32_t stream, const std::vector<std::string>& outer) {
    if (auto it = source.structs.find(d.type); it != source.structs.end()) {
      for (const auto& member : it->second) {
        // Works on a copy, because the same struct may be used by another parameter with other
        // modifiers.
        Declaration m = member;
        // The member keeps its own modifiers and gains the outer ones. The combined list is handed
        // down, so a modifier on a member that is itself a struct reaches the values inside it.
        m.modifiers.insert(m.modifiers.end(), outer.begin(), outer.end());
        if (!add(m, s, stream, m.modifiers)) return false;
      }
      return true;
    }
    if (d.semantic.empty()) return why = d.name + " has no semantic", false;
    auto type = scalarType(d.type, options.enable16BitTypes, why);
    if (!type) return false;
    // "TEXCOORD3" is semantic TEXCOORD, index 3.
    std::string name = d.semantic;
    std::uint32_t index = 0;
    // Scans back over trailing digits, so SV_Target2 becomes SV_Target with index 2. This must
    // happen before semanticKind, whose table has no numbers.
    std::size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    // More than four digits stay part of the name, which also keeps stoul far from overflow.
    if (digits < name.size() && name.size() - digits <= 4) {
      index = std::uint32_t(std::stoul(name.substr(digits)));
      name.resize(digits);
    }
    auto kind = semanticKind(name);
    if (!kind) return why = "unknown system value " + d.semantic, false;
    // Success without an element: the shader may use the value, but it has no place in the
    // signature.
    if (outOfSignature(*kind, s)) return true;
    Element e{name,
              index,
              type->dxil,
              *kind,
              interpolation(d, type->dxil, *kind, s),
              type->rows * d.arraySize,
              type->columns,
              stream};
    lists[int(s)].push_back(std::move(e));
    return true;
  }

  // Sorts the parameters into the three lists, then adds the return value to the outputs after any
  // out parameters.
  bool collect() {
    const std::string& stage = options.profile.prefix;
    // Numbers the geometry shader's streams in the order of their parameters.
    std::uint32_t streams = 0;
    for (const auto& p : source.parameters) {
      if (hasModifier(p, "uniform") || hasModifier(p, "indices") || hasModifier(p, "payload")) continue;
      const bool stream = p.type == "PointStream" || p.type == "LineStream" || p.type == "TriangleStream";
      const bool patch = p.type == "InputPatch" || p.type == "OutputPatch";
      if (stream || patch) {
        if (p.templateArgs.empty()) return why = p.name + " has no element type", false;
        // Replaces the wrapper by its element type: TriangleStream<V> is collected as V. The
        // wrapper alone decides the list, so the inout in front of a stream does not also make it
        // an input.
        Declaration inner = p;
        inner.type = p.templateArgs[0];
        inner.templateArgs.clear();
        if (!add(inner, stream ? Signature::Output : Signature::Input, stream ? streams++ : 0, {}))
          return false;
        continue;
      }
      // Tested before "out" because mesh shader outputs carry both words, as in "out vertices V
      // v[64]"; with the order reversed, primitives would land among the vertex outputs.
      if (hasModifier(p, "vertices")) {
        if (!add(p, Signature::Output, 0, {})) return false;
      } else if (hasModifier(p, "primitives")) {
        if (!add(p, Signature::Patch, 0, {})) return false;
      } else if (hasModifier(p, "out")) {
        if (!add(p, Signature::Output, 0, {})) return false;
      } else {
        // A domain shader's own inputs beside its patch are the patch constants.
        const Signature s = stage == "ds" ? Signature::Patch : Signature::Input;
        if (!add(p, s, 0, {})) return false;
        // An inout value is listed twice, once on each side.
        if (hasModifier(p, "inout") && !add(p, Signature::Output, 0, {})) return false;
      }
    }
    if (source.result.type != "void" && !add(source.result, Signature::Output, 0, {})) return false;
    return true;
  }
};

/// Elements that keep a register of their own and never share a row.
bool ownsRows(const Element& e) {
  // Elements of several rows and system values other than clip and cull distances (6 and 7).
  // Single-row ordinary semantics may share.
  return e.rows > 1 || (e.kind != 0 && e.kind != 6 && e.kind != 7);
}

/// Elements without a row. The shading rate a pre-raster stage writes is an
/// output row of its own.
bool unpacked(std::uint32_t kind, Signature s) {
  // Kind 29 is the shading rate: it has a row when written and none when read.
  if (kind == 29) return s != Signature::Output;
  // Coverage, the depth variants, stencil reference and cull primitive.
  return kind == 14 || (kind >= 17 && kind <= 20) || kind == 30;
}

/// Gives each element its rows and columns: one element per row in order,
/// or first-fit into the free columns of rows of the same interpolation and
/// type width with `optimized`.
bool layOut(std::vector<Element>& elements, Signature s, bool optimized, std::string& why) {
  constexpr std::uint32_t kRows = 32;
  struct Row {
    // Columns fill from the left without gaps, so this is both the count taken and the next free
    // column.
    std::uint32_t used = 0;
    std::uint32_t interpolation = 0;
    bool shared = true;
  };
  std::vector<Row> rows;
  for (auto& e : elements) {
    if (unpacked(e.kind, s)) continue;
    if (e.kind == 16) {  // render targets sit in the row of their index
      // Bypasses the row table, so render targets neither take up rows there nor count towards the
      // limit.
      e.startRow = std::int32_t(e.semanticIndex);
      continue;
    }
    if (optimized && !ownsRows(e)) {
      auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
        // With equal interpolation, two float2 values share a row at columns 0 and 2; a float3
        // after them no longer fits and opens the next row.
        return r.shared && r.interpolation == e.interpolation && r.used + e.columns <= 4;
      });
      if (it != rows.end()) {
        e.startRow = std::int32_t(it - rows.begin());
        // Read before used grows, since the old count is this element's first column.
        e.startColumn = it->used;
        it->used += e.columns;
        continue;
      }
    }
    e.startRow = std::int32_t(rows.size());
    // A multi-row element opens consecutive rows marked as not shared, so no later element is
    // placed beside it.
    for (std::uint32_t r = 0; r < e.rows; ++r) rows.push_back({e.columns, e.interpolation, !ownsRows(e)});
    // Checked after the rows are added: exactly 32 pass, 33 do not.
    if (rows.size() > kRows) return why = "signature needs more than 32 rows", false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Module text

struct MetadataWriter {
  std::string text;
  std::uint32_t next = 0;

  // Writes one numbered node and returns its name for use in later bodies: the first call with
  // "i32 1, i32 0" appends "!0 = !{i32 1, i32 0}" and returns "!0".
  std::string add(const std::string& body) {
    const std::string name = "!" + std::to_string(next++);
    text += name + " = !{" + body + "}\n";
    return name;
  }
};

std::string signatureList(MetadataWriter& md, const std::vector<Element>& elements) {
  // The backend reads a null list as a signature without elements.
  if (elements.empty()) return "null";
  std::string list;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto& e = elements[i];
    std::string indices;
    // One index per row, counting up: TEXCOORD3 with two rows gives "i32 3, i32 4".
    for (std::uint32_t r = 0; r < e.rows; ++r)
      indices += (r ? ", i32 " : "i32 ") + std::to_string(e.semanticIndex + r);
    // Stream 0 is what the backend assumes when no property is present, so only other streams need
    // a node.
    const std::string props = e.stream ? md.add("i32 0, i32 " + std::to_string(e.stream)) : "null";
    // The operand order is a contract with signaturePart, which reads by position: id, name, type,
    // kind, indices, interpolation, rows, columns, start row, start column, properties.
    const std::string element =
        md.add("i32 " + std::to_string(i) + ", !\"" + e.name + "\", i8 " + std::to_string(e.type) + ", i8 " +
               std::to_string(e.kind) + ", " + md.add(indices) + ", i8 " + std::to_string(e.interpolation) +
               ", i32 " + std::to_string(e.rows) + ", i8 " + std::to_string(e.columns) + ", i32 " +
               std::to_string(e.startRow) + ", i8 " + std::to_string(e.startColumn) + ", " + props);
    list += (i ? ", " : "") + element;
  }
  return md.add(list);
}

std::string entryModule(const Options& o, const Collector& c) {
  bool lowPrecision = false;
  for (const auto& list : c.lists)
    for (const auto& e : list) lowPrecision |= e.type == kF16 || e.type == kI16 || e.type == kU16;
  // Shader flags: low precision present, and whether it is native.
  const std::uint64_t flags = (lowPrecision ? 0x20 : 0) | (o.enable16BitTypes ? 0x800000 : 0);
  MetadataWriter md;
  const std::string minor = std::to_string(o.profile.minor);
  const std::string version = md.add("i32 1, i32 " + minor);
  const std::string model = md.add("!\"" + o.profile.prefix + "\", i32 6, i32 " + minor);
  const std::string signatures = md.add(signatureList(md, c.lists[0]) + ", " + signatureList(md, c.lists[1]) +
                                        ", " + signatureList(md, c.lists[2]));
  // Tag 0 marks the shader flags, the pair writeContainer looks for.
  const std::string properties = md.add("i32 0, i64 " + std::to_string(flags));
  // The function is always called @main; the requested entry name appears only as a string.
  // Signatures must be operand 2 and properties operand 4, where writeContainer reads them.
  const std::string entry =
      md.add("void ()* @main, !\"" + o.entry + "\", " + signatures + ", null, " + properties);
  return "target datalayout = "
         "\"e-m:e-p:32:32-i1:32-i8:32-i16:32-i32:32-i64:64-f16:32-f32:32-f64:64-n8:16:32:64\"\n"
         "target triple = \"dxil-ms-dx\"\n\n"
         "define void @main() {\n  ret void\n}\n\n"
         "!dx.version = !{" +
         version + "}\n!dx.valver = !{" + version + "}\n!dx.shaderModel = !{" + model +
         "}\n!dx.entryPoints = !{" + entry + "}\n\n" + md.text;
}

}  // namespace

// Runs the steps in a fixed order: arguments, glslang's verdict, declarations, signature layout,
// module text, container. The first failure ends it with that step's message.
Outcome compileHlsl(std::string_view text, const std::vector<std::string>& args, std::string* checked) {
  std::string why;
  auto options = parseArguments(args, why);
  if (!options) return failure(kStatusInvalidArg, why);
  std::string messages;
  // Comes before parseSource, so the simple declaration reader only has to cope with text that
  // glslang has accepted.
  if (!glslangAccepts(text, *options, messages, checked)) return failure(kStatusCompileFailed, messages);
  // Reads the caller's text without the preamble, so scalarType sees the 16-bit type names as
  // written.
  auto source = parseSource(text, options->entry, why);
  if (!source) return failure(kStatusCompileFailed, why);
  Collector collector{*options, *source, {}, {}};
  if (!collector.collect()) return failure(kStatusCompileFailed, collector.why);
  // The loop index doubles as the Signature value.
  for (int s = 0; s < 3; ++s) {
    // The input assembler binds each vertex input to a register of its own:
    // those are never packed.
    const bool vertexInputs = options->profile.prefix == "vs" && Signature(s) == Signature::Input;
    if (!layOut(collector.lists[s], Signature(s), options->packOptimized && !vertexInputs, why))
      return failure(kStatusCompileFailed, why);
  }
  const std::string module = entryModule(*options, collector);
  Outcome outcome = assemble({reinterpret_cast<const std::uint8_t*>(module.data()), module.size()});
  // Failure codes have the top bit set and are therefore negative as signed numbers; kStatusOk is
  // 0.
  if (outcome.status < 0 || options->skipValidation) return outcome;
  const Outcome check = validate(outcome.bytes);
  // Returns the validator's outcome instead of the container, so a rejected container's bytes
  // never reach the caller.
  if (check.status < 0) return check;
  return outcome;
}

}  // namespace orq::sim::dxc
