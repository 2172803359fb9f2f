// glslangValidator reads only files: the text goes to a temporary file, the
// messages come back through a pipe and the module through a second file.
#include "oracle/glslang-run.h"

#include "oracle/program-run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orq::oracle {
namespace {

/// A temporary file removed when it goes out of scope.
struct TemporaryFile {
  std::string path = "/tmp/orq-glslang-XXXXXX";
  int fd = -1;
  // mkstemp writes the final name over the X's in `path`, so `path` names the real file from here
  // on. On failure `fd` is -1 and the destructor does nothing.
  TemporaryFile() { fd = mkstemp(path.data()); }
  ~TemporaryFile() {
    if (fd >= 0) close(fd);
    if (fd >= 0) unlink(path.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
};

bool writeAll(int fd, std::string_view text) {
  // A write may take fewer bytes than asked for, so each round goes on where the last one stopped.
  // An empty text succeeds without a write.
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return false;
    at += std::size_t(n);
  }
  return true;
}

std::vector<std::uint32_t> readWords(int fd) {
  struct stat st {};
  // A module is a run of 32-bit words: an empty file, or one of 10 bytes, gives no words at all.
  if (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size % 4 != 0) return {};
  std::vector<std::uint32_t> words(std::size_t(st.st_size) / 4);
  auto* bytes = reinterpret_cast<char*>(words.data());
  for (std::size_t at = 0; at < std::size_t(st.st_size);) {
    // The offset is passed explicitly, so the descriptor's own position does not matter.
    const ssize_t n = pread(fd, bytes + at, std::size_t(st.st_size) - at, off_t(at));
    if (n <= 0) return {};
    at += std::size_t(n);
  }
  return words;
}

}  // namespace

GlslangRun runGlslang(std::string_view source, const std::vector<std::string>& arguments, bool wantSpirv) {
  GlslangRun run;
  TemporaryFile input;
  TemporaryFile output;
  if (input.fd < 0 || output.fd < 0 || !writeAll(input.fd, source)) {
    run.messages = "cannot write the source for glslang";
    return run;
  }
  std::vector<std::string> argv{"glslangValidator"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.insert(argv.end(), {"-o", wantSpirv ? output.path : std::string("/dev/null"), input.path});
  auto ran = runProgram(argv, ErrorOutput::Merge);
  run.ran = ran.ran;
  run.messages = std::move(ran.out);
  if (!run.ran) {
    run.messages = "glslangValidator could not be started";
    return run;
  }
  // A process ended by a signal has no exit status, so WIFEXITED has to hold before the status is
  // read.
  run.accepted = WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0;
  if (run.accepted && wantSpirv) run.spirv = readWords(output.fd);
  return run;
}

bool validateSpirv(const std::vector<std::uint32_t>& words, std::string_view targetEnvironment,
                   std::string& messages) {
  TemporaryFile module;
  const std::string_view bytes(reinterpret_cast<const char*>(words.data()), words.size() * 4);
  if (module.fd < 0 || !writeAll(module.fd, bytes)) return messages = "cannot write the module", false;
  auto ran = runProgram({"spirv-val", "--target-env", std::string(targetEnvironment), module.path},
                        ErrorOutput::Merge);
  // The output is added to what the caller already has in `messages`, while a failure to write the
  // module or to start spirv-val replaces the whole text.
  messages += ran.out;
  if (!ran.ran) return messages = "spirv-val could not be started", false;
  return WIFEXITED(ran.status) && WEXITSTATUS(ran.status) == 0;
}

}  // namespace orq::oracle
