// The worker's packet path beside DPDK's own vhost-user back end
// (netbridge-dpdk [receive|transmit] [64|1514] runs some of the cases). One
// dpdk-testpmd virtio-user front end, started alike for every run, meets in
// turn the worker (in this process, on its own queue and event sources, over
// a vmnet that costs nothing: reads find their packets already in the slots
// and never run dry, so that no packets-available event is ever needed;
// writes are dropped) and a second testpmd's net_vhost port. Guest receive
// (the back end generates, the front end counts) and guest transmit (the
// front end generates, the back end drops) at 64 and 1514 bytes; the rates
// are the front end's own counts. The two back ends take turns, so that a
// change in the machine's load falls on both, and each turn runs both on the
// processors that were idlest just before it (on a shared machine the quiet
// ones change); each figure is the median of its one-second windows.
#include "bench/netbridge-port-harness.h"
#include "sim/netbridge/testpmd.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace orq;
using namespace orq::sim;

namespace {

constexpr int kWarmUpWindows = 2;
constexpr int kWindows = 6;  // per run
constexpr int kRounds = 4;   // runs of each back end, taking turns
constexpr int kStartTimeoutMs = 30000;

enum class Direction {
  guestReceive,
  guestTransmit
};

struct Case {
  Direction direction;
  size_t frame;
  double floor;  // least share of net_vhost's rate aimed at; 0 for none
};

const Case kCases[] = {
    {Direction::guestReceive, 64, 0.9},
    {Direction::guestReceive, 1514, 1.0},
    {Direction::guestTransmit, 64, 0},
    {Direction::guestTransmit, 1514, 0},
};

// Four processors for the two sides: the front end's main and forwarding
// lcores, then the back end's; the worker's queue runs where net_vhost forwards.
struct Cores {
  std::string front, back;
  int worker;
};

// Busy and total time of each processor so far, from /proc/stat.
std::vector<std::pair<std::uint64_t, std::uint64_t>> processorTimes() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> times;
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || !isdigit(static_cast<unsigned char>(line[3])))
      continue;
    std::istringstream fields(line.substr(3));
    size_t cpu;
    fields >> cpu;
    std::uint64_t value, total = 0, idle = 0;
    for (int k = 0; fields >> value; ++k) {
      total += value;
      if (k == 3 || k == 4) idle += value;  // idle and iowait
    }
    if (times.size() <= cpu) times.resize(cpu + 1);
    times[cpu] = {total - idle, total};
  }
  return times;
}

// The four processors this process may use that were idlest over half a second.
std::optional<Cores> pickCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  auto before = processorTimes();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto after = processorTimes();
  std::vector<std::pair<double, int>> load;
  for (int c = 0; c < CPU_SETSIZE && size_t(c) < std::min(before.size(), after.size()); ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    std::uint64_t total = after[c].second - before[c].second;
    load.push_back({total ? double(after[c].first - before[c].first) / double(total) : 1.0, c});
  }
  if (load.size() < 4) return std::nullopt;
  std::stable_sort(load.begin(), load.end());
  auto pair = [&](int a, int b) {
    return std::to_string(load[a].second) + "," + std::to_string(load[b].second);
  };
  return Cores{pair(0, 1), pair(2, 3), load[3].second};
}

// Runs the calling thread, and the threads it starts, on one processor.
class Pinned {
 public:
  explicit Pinned(int cpu) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  ~Pinned() { sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_;
};

// The front end listens, so that either back end can connect once it is ready.
std::vector<std::string> frontEndEal(const Cores& cores, const std::string& socket) {
  return {"-l", cores.front, "--vdev=net_virtio_user0,path=" + socket + ",queues=1,server=1"};
}

std::vector<std::string> forwarding(Direction direction, bool frontEnd, size_t frame) {
  bool generates = (direction == Direction::guestTransmit) == frontEnd;
  std::vector<std::string> app{generates ? "--forward-mode=txonly" : "--forward-mode=rxonly",
                               "--txpkts=" + std::to_string(frame), "--port-topology=loop", "--nb-cores=1",
                               "--burst=32"};
  if (frontEnd) app.push_back("--stats-period=1");
  return app;
}

// What one run measured: its windows after the warm-up, or why there are none.
struct Measured {
  std::vector<double> pps;
  std::string why;
};

// The rates the front end printed for the direction, one per statistics window.
std::vector<double> printedRates(const std::string& log, Direction direction) {
  const char* key = direction == Direction::guestReceive ? "Rx-pps:" : "Tx-pps:";
  std::vector<double> rates;
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
    rates.push_back(std::strtod(log.c_str() + at + std::strlen(key), nullptr));
  return rates;
}

Measured measure(Testpmd& front, Direction direction) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWarmUpWindows + kWindows + 20);
  for (;;) {
    auto rates = printedRates(front.log(), direction);
    if (rates.size() >= kWarmUpWindows + kWindows)
      return {{rates.begin() + kWarmUpWindows, rates.begin() + kWarmUpWindows + kWindows}, {}};
    if (!front.running() || std::chrono::steady_clock::now() > deadline) {
      std::string log = front.log();
      return {{},
              "the front end printed no rates:\n" + log.substr(log.size() > 1500 ? log.size() - 1500 : 0)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

Measured runNetVhost(const std::string& program, const Cores& cores, const std::string& dir, const Case& c) {
  std::string socket = dir + "/net-vhost.sock";
  Testpmd front(program, frontEndEal(cores, socket), forwarding(c.direction, true, c.frame),
                dir + "/front-end.log");
  // As a client, net_vhost tries again until the front end listens.
  Testpmd back(program, {"-l", cores.back, "--vdev=net_vhost0,iface=" + socket + ",queues=1,client=1"},
               forwarding(c.direction, false, c.frame), dir + "/net-vhost.log");
  Measured m = measure(front, c.direction);
  back.stop();
  front.stop();
  unlink(socket.c_str());
  return m;
}

Measured runWorker(const std::string& program, const Cores& cores, const std::string& dir, const Case& c) {
  std::string socket = dir + "/vnetbridge.sock";
  Testpmd front(program, frontEndEal(cores, socket), forwarding(c.direction, true, c.frame),
                dir + "/front-end.log");
  int control = connectTo(socket, front, kStartTimeoutMs);
  if (control < 0) return {{}, "the front end does not listen:\n" + front.log()};
  // Every read finds a batch of frames waiting in the slots: it only sets their sizes.
  const auto packet = vmnetPacket(testFrame(c.frame));
  Measured m;
  {
    PortHarness h({.maxPacketSize = 1514, .serve = true});
    if (!h.ready()) {
      close(control);
      return {{}, "no worker"};
    }
    VmnetPort& port = h.port();
    for (int i = 0; i < port._readBatch; ++i)
      std::memcpy(port._rxStorage.data() + size_t(i) * port._slotStride, packet.data(), packet.size());
    if (c.direction == Direction::guestReceive) {
      h.peer().readHook = [size = packet.size()](vmpktdesc* p, int* count) {
        for (int i = 0; i < *count; ++i) p[i].vm_pkt_size = size;
        return VMNET_SUCCESS;
      };
    } else {
      h.peer().writeHook = [](const vmpktdesc*, int) { return VMNET_SUCCESS; };
    }
    bool served;
    {
      Pinned pin(cores.worker);  // the worker's queue starts its thread here
      served = h.serve(control);
    }
    m = served ? measure(front, c.direction) : Measured{{}, "the worker did not serve"};
  }
  // The worker has let go of the front end: its going away no longer ends this process.
  front.stop();
  unlink(socket.c_str());
  return m;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Arguments pick cases: "receive" or "transmit", and a frame size.
bool wanted(const Case& c, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "receive" && c.direction != Direction::guestReceive) return false;
    if (a == "transmit" && c.direction != Direction::guestTransmit) return false;
    if (isdigit(static_cast<unsigned char>(a[0])) && std::to_string(c.frame) != a) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = Testpmd::program();
  if (program.empty()) {
    std::printf("netbridge-dpdk: skipped: dpdk-testpmd is not installed (Debian package dpdk-dev)\n");
    return 0;
  }
  auto cores = pickCores();
  if (!cores) {
    std::printf("netbridge-dpdk: skipped: fewer than four processors to run on\n");
    return 0;
  }
  char dir[] = "/tmp/orq-netbridge-dpdk-XXXXXX";
  if (!mkdtemp(dir)) {
    std::printf("netbridge-dpdk: skipped: no temporary directory\n");
    return 0;
  }
  std::printf(
      "each turn picks the idlest processors: front end lcores, then net_vhost's; the worker runs on\n"
      "the second of net_vhost's\n");
  std::printf("median of %d one-second windows of each back end, in %d turns\n\n", kWindows * kRounds,
              kRounds);
  std::printf("%-15s %6s %15s %16s %7s %7s\n", "direction", "frame", "net_vhost Mpps", "vnetbridge Mpps",
              "ratio", "floor");
  std::fflush(stdout);
  int status = 0;
  bool first = true;
  for (const Case& c : kCases) {
    if (!wanted(c, argc, argv)) continue;
    Measured reference, worker;
    auto add = [](Measured* into, const Measured& run) {
      into->pps.insert(into->pps.end(), run.pps.begin(), run.pps.end());
      if (into->why.empty()) into->why = run.why;
    };
    std::string used;
    for (int round = 0; round < kRounds && reference.why.empty() && worker.why.empty(); ++round) {
      Cores turn = pickCores().value_or(*cores);
      used += " " + turn.front + "|" + turn.back;
      add(&reference, runNetVhost(program, turn, dir, c));
      add(&worker, runWorker(program, turn, dir, c));
    }
    if (first && !reference.why.empty()) {
      // testpmd cannot run here at all: neither can anything else.
      std::printf("netbridge-dpdk: skipped: %s\n", reference.why.c_str());
      break;
    }
    first = false;
    char referenceRate[16] = "-", workerRate[16] = "-", ratio[16] = "-", floor[16] = "-";
    if (reference.why.empty())
      std::snprintf(referenceRate, sizeof referenceRate, "%.2f", median(reference.pps) / 1e6);
    if (worker.why.empty()) std::snprintf(workerRate, sizeof workerRate, "%.2f", median(worker.pps) / 1e6);
    if (reference.why.empty() && worker.why.empty() && median(reference.pps) > 0)
      std::snprintf(ratio, sizeof ratio, "%.2f", median(worker.pps) / median(reference.pps));
    if (c.floor > 0) std::snprintf(floor, sizeof floor, "%.2f", c.floor);
    std::printf("%-15s %6zu %15s %16s %7s %7s\n",
                c.direction == Direction::guestReceive ? "guest receive" : "guest transmit", c.frame,
                referenceRate, workerRate, ratio, floor);
    std::printf("  turns on processors (front end|back end):%s\n", used.c_str());
    for (const Measured* m : {&reference, &worker})
      if (!m->why.empty()) {
        std::printf("  %s\n", m->why.c_str());
        status = 1;
      }
    std::fflush(stdout);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}
