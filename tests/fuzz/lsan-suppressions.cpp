// Leak reports the fuzz targets ignore. The stand-in shader compiler turns
// LLVM's fatal errors on malformed bitcode into exceptions, which unwind
// through LLVM frames that free nothing on the way; what those frames held
// is LLVM's, lost by design of the stand-in, not by the driver.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libLLVM-14.so\n";
}
