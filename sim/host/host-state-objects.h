// The simulated host's state objects: the flat description decoded record
// by record, every byte accounted for, and the answers of the state-object
// queries per export and program.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wsl/winadapter.h"
#include "protocol/device-records.h"
#include "protocol/state-object-records.h"

namespace orq::sim {

struct HostExport {
  std::string name;
  std::string renames;
};

// One record of a description as the host read it.
struct HostStateRecord {
  std::uint32_t type = 0;
  StateAssociationWire association = {};  // association records
  std::uint32_t librarySizeWord = 0;      // libraries
  std::vector<std::uint8_t> library;
  std::uint64_t collection = 0;  // existing collections
  std::vector<HostExport> exports;
  std::uint32_t hitGroupType = 0, hitGroupValue = 0;  // hit groups
  std::string hitGroup, closestHit, anyHit, intersection;
  WorkGraphWire graph = {};  // work graphs
  std::string program;
  std::vector<std::uint32_t> entryPoints;
  std::vector<WorkGraphNodeWire> nodes;
  std::vector<std::string> nodeNames, nodeShaders;
  std::uint32_t summaryCount = 0;  // export summaries
};

struct HostStateDescription {
  std::uint32_t type = 0;
  std::vector<HostStateRecord> records;
};

// Decodes a description; nullopt for one the host would refuse: a record
// that leaves its payload or the buffer, bytes left over, a count that does
// not match, a name past the limit, an association out of range.
std::optional<HostStateDescription> decodeStateDescription(const std::uint8_t* bytes, std::uint64_t size);

// The state objects the host created, with what their queries answer.
class StateObjectModel {
 public:
  // Names and programs of a new state object; parent is 0 or its parent.
  // Collections it includes are looked up by handle. False when a handle it
  // names is not a state object the model knows.
  bool add(std::uint64_t handle, std::uint64_t device, const HostStateDescription& description,
           std::uint64_t parent);
  void forget(std::uint64_t handle);
  bool knows(std::uint64_t handle) const { return objects_.count(handle) != 0; }
  // The answer words of one query; E_INVALIDARG for a name the state
  // object does not know (shader identifiers answer "none" instead).
  HRESULT answer(std::uint64_t handle, StateObjectQuery query, const std::string& name,
                 std::uint64_t (&words)[8]) const;
  const HostStateDescription* description(std::uint64_t handle) const;

 private:
  struct Program {
    std::string name;
    std::uint32_t nodes = 0;
  };
  struct Object {
    std::uint64_t device = 0;
    HostStateDescription description;
    std::map<std::string, std::uint64_t> exports;  // name to sharing key
    std::vector<Program> programs;
    bool everyName = false;  // a library without an export list
  };
  std::map<std::uint64_t, Object> objects_;
};

}  // namespace orq::sim
