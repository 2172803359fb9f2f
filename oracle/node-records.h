// Node records of work graphs on the shader interpreter: a broadcasting
// node runs its thread groups over input records that the groups of one
// record share, reads and writes them through getNodeRecordPtr, waits on
// them with record barriers, learns from FinishedCrossGroupSharing which
// group finished last, and allocates output records that are kept by
// output. A library's resource globals ("@name = external constant
// %dx.types.Handle" named by a resource record) reach the buffer bound at
// the record's register.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "oracle/shader-interpreter.h"

namespace orq::oracle {

/// The most records one allocation may ask for, and the largest record:
/// a count or size read from the shader beyond them fails the run instead
/// of sizing memory the shader then indexes.
inline constexpr std::uint32_t kMaxNodeRecordsPerAllocation = 256;
inline constexpr std::uint32_t kMaxNodeRecordBytes = 32768;

class NodeRecords : public InterpreterExtension {
 public:
  NodeRecords();
  ~NodeRecords() override;

  std::string prepare(JitHarness& jit, std::string& module, std::string& runtime) override;

  /// Runs `groupsPerRecord` thread groups of the loaded node over each of
  /// `inputs`, one group at a time, the groups of a record sharing it in
  /// place. "" on success, else why not.
  std::string run(ShaderInterpreter& interpreter, std::vector<std::vector<std::uint8_t>>& inputs,
                  std::uint32_t groupsPerRecord);

  /// The records each output received in the last run, by output index, in
  /// the order groups allocated them.
  const std::map<std::uint32_t, std::vector<std::vector<std::uint8_t>>>& outputs() const { return outputs_; }

  struct Set;
  struct Output;
  struct Binding;

  // Host functions' view (one run at a time).
  Set* input(std::uint32_t index);
  Output* output(std::uint32_t index);
  Set* allocate(Output& output, std::uint32_t count, bool perThread, std::uint32_t thread);
  bool finishedSharing();
  void fail(const std::string& why);

 private:
  std::mutex lock_;
  std::string error_;
  std::vector<std::vector<std::uint8_t>>* inputs_ = nullptr;
  std::uint32_t record_ = 0, groupsPerRecord_ = 1;
  std::vector<std::uint32_t> finished_;  // groups that asked, by record
  std::uint32_t group_ = 0;              // serial of the running group
  bool groupAsked_ = false, groupLast_ = false;
  std::unique_ptr<Set> inputSet_;
  std::map<std::uint32_t, std::unique_ptr<Output>> outputHandles_;
  std::deque<std::unique_ptr<Set>> allocations_;
  // A group's allocations by output, thread (none for group allocations)
  // and the thread's call ordinal.
  std::map<std::tuple<Output*, std::uint32_t, std::uint32_t>, Set*> groupAllocations_;
  std::map<std::pair<Output*, std::uint32_t>, std::uint32_t> calls_;
  std::vector<std::unique_ptr<Binding>> bindings_;
  std::map<std::uint32_t, std::vector<std::vector<std::uint8_t>>> outputs_;
};

}  // namespace orq::oracle
