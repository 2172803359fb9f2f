/*
 * Loads DXIL fixture texts by name from the inputs directory and keeps each in a map shared by the
 * whole process, so repeated requests skip the disk.
 */
#include "oracle/dxil-fixtures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace orq::oracle {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExtension = ".ll";

fs::path fixtureDirectory() {
  return fs::path(ORQ_DXIL_INPUTS_DIR);
}

}  // namespace

// The mutex is held through the file read, so two threads cannot load one name twice. Map nodes do
// not move, so returned references survive later insertions.
const std::string& dxilFixture(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, std::string, std::less<>> loaded;
  std::lock_guard lock(mutex);
  if (auto found = loaded.find(name); found != loaded.end()) return found->second;
  const fs::path path = fixtureDirectory() / (std::string(name) + std::string(kExtension));
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  // An empty file counts as a failure too. Nothing is stored then, so a later call tries again.
  if (!file || text.str().empty()) throw std::runtime_error("cannot read the DXIL fixture " + path.string());
  return loaded.emplace(std::string(name), text.str()).first->second;
}

std::vector<std::string> dxilFixtureNames() {
  std::vector<std::string> names;
  // A directory that cannot be opened yields an empty list, not an exception.
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(fixtureDirectory(), error))
    if (entry.path().extension() == kExtension) names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orq::oracle
