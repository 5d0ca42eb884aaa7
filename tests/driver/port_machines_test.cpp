// The machines on real parallel ports. The ppdev machine against substitute
// ppdev devices with the bench behind their registers: each register access
// as its request, the ports the machine cannot reach, naming ports by path
// and by base address, every failure at open with nothing left claimed. The
// direct-access machine against a substitute processor with the bench
// behind its port instructions: the grants it asks for and gives back, every
// refusal, the ports it never reaches. For both, whole sessions with a
// camera and the telescope accessory that give the bench exactly the traffic
// of the same session on the bench itself; and the choice between them.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ppdev.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_session.h"
#include "corva/direct_port_machine.h"
#include "corva/parallel_port_machine.h"
#include "corva/sim/bench.h"
#include "corva/sim/ppdev_devices.h"
#include "corva/sim/scope_accessory.h"
#include "corvaa32.h"
#include "noting_device.h"
#include "recording_machine.h"

namespace corva {
namespace {

using Request = sim::PpdevDevices::Request;

// A directory standing for the kernel's two lists of parallel ports.
class KernelPortLists {
 public:
  // mkdtemp overwrites the six X in place, so the pattern has to be a writable string of its own.
  // Each object thus gets its own directory, and both lists start out present but empty, as on a
  // kernel that has found no port.
  KernelPortLists() {
    std::string pattern = ::testing::TempDir() + "corva-parports-XXXXXX";
    root_ = mkdtemp(pattern.data());
    std::filesystem::create_directories(root_ / "sys");
    std::filesystem::create_directories(root_ / "proc");
  }
  ~KernelPortLists() { std::filesystem::remove_all(root_); }

  // The two lists differ in file name as well as in directory: base_addr here, base-addr in Proc.
  // The text is written as given, so the caller chooses its form, such as "0x278\n" here or
  // "888\t1912\n" there.
  void Sysfs(int number, const std::string& text) { Write("sys", number, "base_addr", text); }
  // The kernel has found no parallel port.
  void Clear() {
    for (const char* list : {"sys", "proc"}) {
      std::filesystem::remove_all(root_ / list);
      std::filesystem::create_directories(root_ / list);
    }
  }
  void Proc(int number, const std::string& text) { Write("proc", number, "base-addr", text); }

  // The type of the first argument picks between the two overloads, and with it the kind of
  // machine that can be opened. The setup keeps the addresses of both arguments, so they have to
  // live as long as it is used; the list paths are copied as text.
  DirectPortSetup Setup(DirectPortSetup::Processor& processor, Machine& pc) const {
    DirectPortSetup setup;
    setup.processor = &processor;
    setup.pc = &pc;
    setup.sysfsPorts = (root_ / "sys").native();
    setup.procPorts = (root_ / "proc").native();
    return setup;
  }
  ParallelPortSetup Setup(ParallelPortSetup::SystemCalls& system, Machine& pc) const {
    ParallelPortSetup setup;
    setup.system = &system;
    setup.pc = &pc;
    setup.sysfsPorts = (root_ / "sys").native();
    setup.procPorts = (root_ / "proc").native();
    return setup;
  }

 private:
  // Opening the stream truncates the file, so a second call for the same number replaces the first
  // text. The temporary stream is flushed and closed at the end of its statement, so a machine
  // opened right afterwards reads the complete file.
  void Write(const char* list, int number, const char* file, const std::string& text) {
    const auto dir = root_ / list / ("parport" + std::to_string(number));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / file) << text;
  }

  std::filesystem::path root_;
};

// The bench stands behind two ppdev devices, and the kernel reports both through the proc list
// alone. The machine is declared last because it works on the devices, which in turn refer to the
// bench: members are destroyed in reverse order, so it goes first even if a test ends early.
class ParallelPortMachineTest : public ::testing::Test {
 protected:
  ParallelPortMachineTest() {
    devices.Add("/dev/parport0", 0x378);
    devices.Add("/dev/parport1", 0x278);
    kernel.Proc(0, "888\t1912\n");  // the proc list gives the base and its ECP twin in decimal
    kernel.Proc(1, "632\t1656\n");
  }

  // The machine has to go before the counts are taken, because its destructor releases and closes
  // the ports. Faults noted by the devices become failures here, so each test of this fixture also
  // checks that its requests were acceptable to them.
  void TearDown() override {
    machine.reset();
    EXPECT_EQ(devices.OpenCount(), 0);
    EXPECT_EQ(devices.ClaimedCount(), 0);
    for (const std::string& fault : devices.Faults()) {
      ADD_FAILURE() << "the devices saw: " << fault;
    }
  }

  // The new machine is opened before the assignment destroys the old one. A test that opens
  // several times therefore resets the machine in between, or the second open would meet the
  // claims of the first.
  bool Open(const std::vector<std::string>& names) {
    machine = ParallelPortMachine::Open(names, error, kernel.Setup(devices, bench));
    return machine != nullptr;
  }

  sim::Bench bench;
  sim::PpdevDevices devices{bench};
  KernelPortLists kernel;
  std::string error;
  std::unique_ptr<ParallelPortMachine> machine;
};

// Value carries the byte in both directions: the one written, or the one a read brought back, as
// in On0(PPRSTATUS, 0xA8). The zero defaults fit requests without an argument, such as PPEXCL and
// PPCLAIM.
Request On0(unsigned long request, int value = 0, int result = 0) {
  return {"/dev/parport0", request, value, result};
}

TEST_F(ParallelPortMachineTest, EachRegisterAccessIsItsRequestAndTheClaimIsReleasedAtTheEnd) {
  test::NotingDevice probe;
  probe.status = 0xA8;
  bench.Attach(0x378, probe);
  // Recording starts before the open so that the opening requests are seen too. Their order
  // matters: ppdev takes PPEXCL only while the port is not yet claimed.
  devices.Record(true);
  ASSERT_TRUE(Open({"/dev/parport0"})) << error;
  EXPECT_EQ(machine->Base(0), 0x378);
  EXPECT_EQ(devices.Requests(),
            (std::vector<Request>{On0(sim::PpdevDevices::kOpen, 0, 3), On0(PPEXCL), On0(PPCLAIM)}));

  struct Access {
    bool write;
    std::uint16_t port;
    std::uint8_t value;  // written, or expected from the read
    // An empty list means that the access must not reach the kernel at all.
    std::vector<Request> requests;
  };
  // The rows build on one another, since the machine remembers the data direction. Of a control
  // byte, the low four bits go to PPWCONTROL and bit 5 becomes PPDATADIR, sent only when it
  // changes. So 0x2B gives 0x0B and direction 1, 0x25 gives 0x05 alone as bit 5 is still set, and
  // 0xD4 gives 0x04 and direction 0. A control read puts the remembered direction back: the kernel
  // returns 0x0B and the driver gets 0x2B.
  const Access accesses[] = {
      {true, 0x378, 0x5A, {On0(PPWDATA, 0x5A)}},
      {false, 0x378, 0x3C, {On0(PPRDATA, 0x3C)}},
      {false, 0x379, 0xA8, {On0(PPRSTATUS, 0xA8)}},
      {true, 0x37A, 0x00, {On0(PPWCONTROL, 0x00)}},  // the link's clear: the lines, no turn
      {true, 0x37A, 0x2B, {On0(PPWCONTROL, 0x0B), On0(PPDATADIR, 1)}},
      {false, 0x37A, 0x2B, {On0(PPRCONTROL, 0x0B)}},
      {true, 0x37A, 0x25, {On0(PPWCONTROL, 0x05)}},  // direction kept: no second turn
      {true, 0x37A, 0xD4, {On0(PPWCONTROL, 0x04), On0(PPDATADIR, 0)}},
      {true, 0x379, 0x55, {}},   // the status register takes no writes
      {false, 0x37B, 0xFF, {}},  // beyond the three registers
  };
  for (const Access& access : accesses) {
    SCOPED_TRACE(::testing::Message()
                 << (access.write ? "out " : "in ") << std::hex << access.port);
    // Without this the list would also hold the requests of the rows before, and the comparison
    // below could not tell which access caused them.
    devices.ClearRequests();
    if (access.write) {
      machine->Out(access.port, access.value);
    } else {
      EXPECT_EQ(machine->In(access.port), access.value);
    }
    EXPECT_EQ(devices.Requests(), access.requests);
  }
  // The hardware saw the claim's idle byte, then each control byte as out
  // would have left it, but for the two bits without function.
  EXPECT_EQ(probe.control, (std::vector<std::uint8_t>{0x0C, 0x00, 0x0B, 0x2B, 0x25, 0x24, 0x04}));
  EXPECT_EQ(probe.data, (std::vector<std::uint8_t>{0x5A}));

  devices.ClearRequests();
  // The destructor does the work under test: the claim is released first, while the descriptor is
  // still open to carry the request.
  machine.reset();
  EXPECT_EQ(devices.Requests(),
            (std::vector<Request>{On0(PPRELEASE), On0(sim::PpdevDevices::kClose)}));
}

TEST_F(ParallelPortMachineTest, TimerAndClockAreThePcsAndOtherPortsAreUnreachable) {
  ASSERT_TRUE(Open({"/dev/parport0"})) << error;
  // Recording starts only after the open, so that the empty request list further down covers
  // exactly the accesses made here.
  devices.Record(true);
  machine->Out(0x43, 0xB6);
  // The reload value is loaded low byte first: 0x34 and then 0x12 to the same port make 0x1234.
  machine->Out(0x42, 0x34);
  machine->Out(0x42, 0x12);
  machine->Out(0x61, 0x03);
  EXPECT_EQ(bench.Timer().ReloadValue(), 0x1234);
  EXPECT_EQ(bench.SystemControl(), 0x03);
  EXPECT_EQ(machine->In(0x61), 0x03);
  // The machine's milliseconds have to follow the simulated clock of the bench and not the time of
  // the host, so the test moves that clock itself.
  bench.Advance(sim::Milliseconds(40));
  EXPECT_EQ(machine->Milliseconds(), bench.Nanoseconds() / 1'000'000);
  EXPECT_EQ(machine->Diagnostics(), "");

  EXPECT_EQ(machine->In(0x3BD), 0xFF);  // the status register of a port never opened
  machine->Out(0x80, 0x01);
  // 0x27A is the control register of /dev/parport1, which exists and is free but was not named at
  // open, so it is as unreachable as 0x80. The diagnostics below tell of the first stray access
  // alone, the read of 0x3BD, and not of the two writes after it.
  machine->Out(0x27A, 0x00);
  EXPECT_TRUE(devices.Requests().empty());
  EXPECT_EQ(machine->Diagnostics(),
            "the driver read port 0x3BD, which no parallel port of this machine answers (it has "
            "/dev/parport0 at 0x378): such reads give 0xFF and such writes go nowhere");
}

TEST_F(ParallelPortMachineTest, ARefusedRequestReadsFFAndIsReported) {
  ASSERT_TRUE(Open({"/dev/parport0"})) << error;
  devices.FailRequest("/dev/parport0", PPRSTATUS, EIO);
  EXPECT_EQ(machine->In(0x379), 0xFF);
  // This second refusal is of another request with another errno. The report still names just the
  // first one, PPRSTATUS with EIO.
  devices.FailRequest("/dev/parport0", PPWDATA, ENODEV);
  machine->Out(0x378, 0x12);
  EXPECT_EQ(machine->Diagnostics(),
            "the kernel refused PPRSTATUS on /dev/parport0: Input/output error (a refused read "
            "gives 0xFF, a refused write goes nowhere)");
}

TEST_F(ParallelPortMachineTest, PortsAreNamedByPathOrByTheBaseTheKernelReports) {
  devices.Add("/dev/parport2", 0x3BC);
  devices.Add("/dev/parport5", 0x2BC);
  // This port appears in the sysfs list alone, in lower-case hexadecimal, while the fixture's two
  // are in the proc list in decimal. Finding all three by base takes both lists and both
  // notations.
  kernel.Sysfs(2, "0x3bc\n");
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> devicesOpened;
    std::vector<std::uint16_t> bases;
    int claimed;
  };
  // Digits without 0x are decimal, so "632" is 0x278. For /dev/parport5 the base is an assumption:
  // the device stands at 0x2BC, but no list says so, and it is given 0x378, or 0x278 when the
  // first port already has 0x378.
  const Case cases[] = {
      {{"0x378"}, {"/dev/parport0"}, {0x378}, 1},
      {{"632"}, {"/dev/parport1"}, {0x278}, 1},
      {{"/dev/parport1"}, {"/dev/parport1"}, {0x278}, 1},
      {{"0x3BC", "/dev/parport0"}, {"/dev/parport2", "/dev/parport0"}, {0x3BC, 0x378}, 2},
      // The kernel reports no base for parport5: the first standard one free.
      {{"/dev/parport5"}, {"/dev/parport5"}, {0x378}, 1},
      {{"/dev/parport0", "/dev/parport5"}, {"/dev/parport0", "/dev/parport5"}, {0x378, 0x278}, 2},
      // One device named twice is opened once.
      {{"/dev/parport0", "0x378"}, {"/dev/parport0", "/dev/parport0"}, {0x378, 0x378}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.names[0] << " and " << c.names.size() - 1 << " more");
    ASSERT_TRUE(Open(c.names)) << error;
    std::vector<std::string> opened;
    std::vector<std::uint16_t> bases;
    // Devices and bases are indexed by the order of the names, duplicates included. A port named
    // twice therefore fills two entries with one claim behind them.
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      opened.push_back(machine->Device(i));
      bases.push_back(machine->Base(i));
    }
    EXPECT_EQ(opened, c.devicesOpened);
    EXPECT_EQ(bases, c.bases);
    EXPECT_EQ(devices.ClaimedCount(), c.claimed);
    machine.reset();
  }
}

TEST_F(ParallelPortMachineTest, EveryFailureAtOpenNamesItsCauseAndRemedyAndLeavesNothingClaimed) {
  struct Case {
    const char* what;
    // This may be empty, where the names alone cause the failure. The loop tests it before the
    // call, because calling an empty std::function throws.
    std::function<void(sim::PpdevDevices&, KernelPortLists&)> arrange;
    std::vector<std::string> names;
    std::vector<std::string> fragments;
  };
  // The row "no ports at all" empties the kernel's lists and nothing fills them again, so a row
  // that relies on a reported base has to stand before it. The address 0xFFFE is refused because
  // its third register would be at 0x10000, beyond the 16 bits of a port number.
  const Case cases[] = {
      {"no device node",
       {},
       {"/dev/parport7"},
       {"cannot open the parallel port /dev/parport7: no such device", "modprobe ppdev"}},
      {"node without its module",
       [](auto& d, auto&) { d.FailOpen("/dev/parport0", ENXIO); },
       {"/dev/parport0"},
       {"/dev/parport0: no such device", "ppdev module"}},
      {"no permission",
       [](auto& d, auto&) { d.FailOpen("/dev/parport0", EACCES); },
       {"/dev/parport0"},
       {"/dev/parport0: permission denied", "lp group", "usermod -aG lp"}},
      {"busy",
       [](auto& d, auto&) { d.HoldElsewhere("/dev/parport0"); },
       {"0x378"},
       {"cannot claim the parallel port /dev/parport0: the port is busy", "another driver",
        "rmmod lp"}},
      {"second port busy after the first was claimed",
       [](auto& d, auto&) { d.HoldElsewhere("/dev/parport1"); },
       {"/dev/parport0", "/dev/parport1"},
       {"cannot claim the parallel port /dev/parport1: the port is busy"}},
      {"second port missing after the first was claimed",
       {},
       {"0x378", "/dev/parport3"},
       {"/dev/parport3: no such device"}},
      {"exclusive use refused",
       [](auto& d, auto&) { d.FailRequest("/dev/parport0", PPEXCL, EINVAL); },
       {"/dev/parport0"},
       {"cannot claim the parallel port /dev/parport0: Invalid argument",
        "parallel port of the ppdev driver"}},
      {"no port at the base",
       {},
       {"0x3BC"},
       {"no parallel port at 0x3BC: the kernel reports /dev/parport0 at 0x378, /dev/parport1 at "
        "0x278"}},
      {"no ports at all",
       [](auto&, auto& k) { k.Clear(); },
       {"0x378"},
       {"no parallel port at 0x378: the kernel reports no parallel ports", "modprobe parport_pc"}},
      {"neither path nor address", {}, {"lpt1"}, {"'lpt1' names no parallel port"}},
      {"an address without room for three registers",
       {},
       {"0xFFFE"},
       {"'0xFFFE' names no parallel port"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The devices live through all rows, so what an earlier row arranged is taken back first; an
    // errno of 0 ends a failure. A row that arranges something on another device or request needs
    // its own line here.
    devices.HoldElsewhere("/dev/parport0", false);
    devices.HoldElsewhere("/dev/parport1", false);
    devices.FailOpen("/dev/parport0", 0);
    devices.FailRequest("/dev/parport0", PPEXCL, 0);
    if (c.arrange) {
      c.arrange(devices, kernel);
    }
    EXPECT_FALSE(Open(c.names));
    // Each fragment may stand anywhere in the message. The rows pin down the cause and the remedy
    // but leave the wording between them free.
    for (const std::string& fragment : c.fragments) {
      EXPECT_NE(error.find(fragment), std::string::npos) << error;
    }
    // Checked after each row and not just in TearDown, so that a port left claimed is blamed on
    // the row that left it. This matters most where the first port was claimed before the second
    // failed.
    EXPECT_EQ(devices.OpenCount(), 0);
    EXPECT_EQ(devices.ClaimedCount(), 0);
  }
}

// The iterator holds a descriptor of its own on the directory, which is counted as well. The
// number is therefore one too high, but equally so in both calls, and only their comparison
// counts. If the directory cannot be opened, the result is 0.
std::size_t OpenDescriptors() {
  std::error_code error;
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd", error), {}));
}

// No setup is passed, so this open goes to the running system. /dev/null can be opened but does
// not know the ppdev requests, so the refusal comes when a descriptor is already held, and the
// count shows that it was closed again.
TEST(ParallelPortMachineOnTheKernel, ADeviceThatIsNoParallelPortIsRefusedAndClosed) {
  const std::size_t before = OpenDescriptors();
  std::string error;
  EXPECT_EQ(ParallelPortMachine::Open({"/dev/null"}, error), nullptr);
  EXPECT_EQ(error,
            "cannot claim the parallel port /dev/null: Inappropriate ioctl for device. Is it a "
            "parallel port of the ppdev driver? Those are /dev/parport0, /dev/parport1 and so on");
  EXPECT_EQ(OpenDescriptors(), before);
}

// The port accesses and millisecond reads a machine passes on, in one number.
class Digest final : public Machine {
 public:
  explicit Digest(Machine& inner) : inner_(inner) {}
  void Out(std::uint16_t port, std::uint8_t value) override {
    Mix(1, port, value);
    parportAccesses += IsParallelPort(port);
    inner_.Out(port, value);
  }
  std::uint8_t In(std::uint16_t port) override {
    // The read has to come before the mixing, since the value it brings is part of the digest.
    const std::uint8_t value = inner_.In(port);
    Mix(2, port, value);
    parportAccesses += IsParallelPort(port);
    return value;
  }
  std::uint32_t Milliseconds() override {
    const std::uint32_t now = inner_.Milliseconds();
    // The time is spread over the port and value fields: the low 16 bits go in as the port and the
    // next 8 as the value. The top 8 bits are left out, so times that are 2^24 milliseconds apart
    // mix alike.
    Mix(3, static_cast<std::uint16_t>(now), static_cast<std::uint8_t>(now >> 16));
    return now;
  }

  // The start value and the multiplier in Mix are those of the 64-bit FNV-1a hash, applied here to
  // one packed word per access and not byte by byte.
  std::uint64_t hash = 14695981039346656037u;
  std::uint64_t accesses = 0;
  std::uint64_t parportAccesses = 0;  // all but the timer's and the system control port's

 private:
  static bool IsParallelPort(std::uint16_t port) {
    return port != 0x42 && port != 0x43 && port != 0x61;
  }
  // Kind, port and value occupy separate bits, so different accesses give different words: writing
  // 0x5A to 0x378 packs to 0x0103785A. The multiplication after each step makes the hash depend on
  // the order too. The access count includes the millisecond reads.
  void Mix(std::uint64_t kind, std::uint16_t port, std::uint8_t value) {
    hash = (hash ^ (kind << 24 | std::uint64_t{port} << 8 | value)) * 1099511628211u;
    ++accesses;
  }
  Machine& inner_;
};

// What an application gets from a camera and an accessory: a link, the
// tracking CCD's information, an exposure and a full readout of that CCD,
// and a telescope link.
struct Outcome {
  std::vector<std::int16_t> results;
  std::uint16_t kind = 0;
  std::vector<std::uint8_t> info;
  std::vector<std::vector<std::uint16_t>> frame;
  std::uint64_t hash = 0;
  std::uint64_t accesses = 0;
  // The comparison covers the hash and the access count as well as the results, so two equal
  // outcomes mean the same traffic in the same order and not just the same picture.
  bool operator==(const Outcome&) const = default;
};

// The commands go to whichever machine the driver uses at the moment, so the caller needs a
// UsingMachine in scope first. Result codes are collected and not asserted, which lets the caller
// compare whole sessions even when a step fails.
void RunSession(test::BenchSession& session, std::uint16_t scopeBase, Outcome& outcome) {
  LinkParams link{0, test::BenchSession::kPort};
  LinkResult linked{};
  outcome.results.push_back(DuzUruCommand(CmdLink, &link, &linked));
  outcome.kind = linked.cameraKind;
  CcdInfoParams request{1};
  CcdInfo info{};
  outcome.results.push_back(DuzUruCommand(CmdCcdInfo, &request, &info));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&info);
  outcome.info.assign(bytes, bytes + sizeof info);
  outcome.results.push_back(session.Expose(1, 20));
  outcome.results.push_back(session.ReadFrame(1, test::ModeWord(0), 190, 162, outcome.frame));
  LinkParams scopeLink{0, scopeBase};
  ScopeLinkResult scopeLinked{};
  outcome.results.push_back(OrxDrvCommand(ScopeCmdLink, &scopeLink, &scopeLinked));
  outcome.results.push_back(static_cast<std::int16_t>(scopeLinked.linked));
}

// A Corva-B on the bench at 0x378 with a pattern on its tracking CCD, the
// accessory at 0x278, and the digest of what reaches the bench.
struct Rig {
  static constexpr std::uint16_t kScope = 0x278;
  // The accessory takes its clock from the bench and the digest wraps that bench, so the session
  // has to be declared, and thereby built, before both. Each run builds a new rig: the time read
  // by the driver goes into the hash, and both runs must start from the same state.
  Rig() : accessory(session.bench.Clock()), digest(session.bench) {
    session.bench.Attach(kScope, accessory);
    test::UsePattern(session.head, 1);
  }
  void Finish(Outcome& outcome) const {
    outcome.hash = digest.hash;
    outcome.accesses = digest.accesses;
  }
  test::BenchSession session{sim::kKindCorvaB};
  sim::ScopeAccessory accessory;
  Digest digest;
};

TEST(ParallelPortMachineSession, GivesTheBenchTheTrafficOfTheSameSessionOnTheBenchItself) {
  // Directly on the bench, after the two control bytes that the claims write.
  Outcome direct;
  {
    Rig rig;
    // These two writes go through the digest, in the order in which the other run names its ports.
    // Left out or swapped, they would change the hash and the count.
    rig.digest.Out(0x37A, 0x0C);
    rig.digest.Out(Rig::kScope + 2, 0x0C);
    test::UsingMachine use(rig.digest);
    RunSession(rig.session, Rig::kScope, direct);
    rig.Finish(direct);
  }
  // The same through the machine: the camera by its device path, the
  // accessory by its base address.
  Outcome throughPorts;
  {
    Rig rig;
    // The digest sits below the devices, so it notes what comes out of them and not what the
    // driver asked for. It also serves as the machine's PC further down, which brings timer
    // accesses and millisecond reads into the same hash.
    sim::PpdevDevices devices(rig.digest);
    devices.Add("/dev/parport0", 0x378);
    devices.Add("/dev/parport1", Rig::kScope);
    KernelPortLists kernel;
    kernel.Proc(0, "888\t1912\n");
    kernel.Sysfs(1, "0x278\n");
    std::string error;
    auto machine = ParallelPortMachine::Open({"/dev/parport0", "0x278"}, error,
                                             kernel.Setup(devices, rig.digest));
    ASSERT_NE(machine, nullptr) << error;
    ASSERT_EQ(machine->Base(1), Rig::kScope);
    // Opening makes requests that match no register access of the driver, so both counters are
    // taken here and only the differences are compared.
    const std::uint64_t requestsAtOpen = devices.RequestCount();
    const std::uint64_t accessesAtOpen = rig.digest.parportAccesses;
    {
      test::UsingMachine use(*machine);
      RunSession(rig.session, Rig::kScope, throughPorts);
    }
    // The digest is read before the machine is reset, so that closing the ports cannot add to an
    // outcome that the direct run has no counterpart for.
    rig.Finish(throughPorts);
    // One request for each access to a parallel port, nothing more.
    EXPECT_EQ(devices.RequestCount() - requestsAtOpen, rig.digest.parportAccesses - accessesAtOpen);
    EXPECT_EQ(machine->Diagnostics(), "");
    machine.reset();
    EXPECT_EQ(devices.ClaimedCount(), 0);
    EXPECT_EQ(devices.OpenCount(), 0);
    EXPECT_EQ(devices.Faults(), std::vector<std::string>{});
  }
  // The direct run is held against fixed values first. Otherwise two sessions that failed in the
  // same way would compare equal and pass.
  EXPECT_EQ(direct.results, (std::vector<std::int16_t>{ResOk, ResOk, ResOk, ResOk, ResOk, 7}));
  EXPECT_EQ(direct.kind, KindCorvaB);
  EXPECT_EQ(direct.frame.size(), 162u);
  EXPECT_EQ(throughPorts, direct);
}

// ---- Direct access ---------------------------------------------------------------------

// A processor whose port instructions reach a machine (the bench, or the
// digest in front of it) and whose grants the test decides; it notes every
// grant and every instruction.
class SubstituteProcessor final : public DirectPortSetup::Processor {
 public:
  explicit SubstituteProcessor(Machine& ports) : ports_(ports) {}
  int Ioperm(unsigned long from, unsigned long count, int on) override {
    // The call is noted before it is decided, so refused requests appear in the list too. A
    // request for three registers at 0x378 reads "ioperm 0x378 3 1", and giving them back ends in
    // 0.
    calls.push_back("ioperm " + Hex(from) + " " + std::to_string(count) + " " + std::to_string(on));
    // A refusal is a negated errno and applies to grants alone. Giving back succeeds even while a
    // refusal is set, which the test of refused grants relies on.
    return on != 0 && iopermRefusal != 0 ? -iopermRefusal : 0;
  }
  int Iopl(int level) override {
    calls.push_back("iopl " + std::to_string(level));
    return level != 0 && ioplRefusal != 0 ? -ioplRefusal : 0;
  }
  void Out(std::uint16_t port, std::uint8_t value) override {
    ++instructions;
    ports_.Out(port, value);
  }
  std::uint8_t In(std::uint16_t port) override {
    ++instructions;
    return ports_.In(port);
  }

  static std::string Hex(unsigned long value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%lX", value);
    return text;
  }

  std::vector<std::string> calls;
  std::uint64_t instructions = 0;
  int iopermRefusal = 0;  // an errno: ioperm refuses to grant
  int ioplRefusal = 0;

 private:
  Machine& ports_;
};

class DirectPortMachineTest : public ::testing::Test {
 protected:
  // The kernel reports parport0 at 0x278 and not at the more usual 0x378, so a machine that
  // assumed a base for the device path would be found out.
  DirectPortMachineTest() { kernel.Sysfs(0, "0x278\n"); }

  bool Open(const std::vector<std::string>& names) {
    machine = DirectPortMachine::Open(names, error, kernel.Setup(processor, pc));
    return machine != nullptr;
  }

  test::RecordingMachine ports;  // behind the port instructions
  test::RecordingMachine pc;     // the timer ports and the millisecond counter
  // The processor refers to the ports above it, and the machine below gives its grants back
  // through the processor when destroyed. The order of these members keeps each one alive as long
  // as it is needed.
  SubstituteProcessor processor{ports};
  KernelPortLists kernel;
  std::string error;
  std::unique_ptr<DirectPortMachine> machine;
};

TEST_F(DirectPortMachineTest, AskForEachPortsRegistersAndGiveThemBackAtTheEnd) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::uint16_t> bases;
    std::vector<std::string> grants;
    std::vector<std::string> returns;
  };
  // ioperm covers a port whose three registers end below 0x400: 0x3FD to 0x3FF fit, while 0x3FE
  // would reach 0x400 and takes iopl. 53264 is 0xD010 in decimal, so that row names one port
  // twice.
  const Case cases[] = {
      // Below 0x400 ioperm grants the three registers; a port named twice
      // (by base and by device) is asked for once.
      {{"0x378", "/dev/parport0", "0x278"},
       {0x378, 0x278, 0x278},
       {"ioperm 0x378 3 1", "ioperm 0x278 3 1"},
       {"ioperm 0x378 3 0", "ioperm 0x278 3 0"}},
      // Higher bases (PCI cards) need iopl, once for all of them.
      {{"0xD010", "53264", "0xE000"}, {0xD010, 0xD010, 0xE000}, {"iopl 3"}, {"iopl 0"}},
      // The last three addresses below 0x400 still fit ioperm; one more does not.
      {{"0x3FD", "0x3FE"},
       {0x3FD, 0x3FE},
       {"ioperm 0x3FD 3 1", "iopl 3"},
       {"ioperm 0x3FD 3 0", "iopl 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names[0]);
    processor.calls.clear();
    ASSERT_TRUE(Open(c.names)) << error;
    EXPECT_EQ(machine->Access(), PortAccess::kDirect);
    for (std::size_t i = 0; i < c.bases.size(); ++i) {
      EXPECT_EQ(machine->Base(i), c.bases[i]);
    }
    // An index past the last name gives 0 instead of reading beyond the list.
    EXPECT_EQ(machine->Base(c.bases.size()), 0);
    EXPECT_EQ(processor.calls, c.grants);
    processor.calls.clear();
    machine.reset();
    EXPECT_EQ(processor.calls, c.returns);
  }
}

TEST_F(DirectPortMachineTest, ARefusedGrantSaysWhatItNeedsAndLeavesNothingGranted) {
  struct Case {
    const char* port;
    int iopermRefusal;
    int ioplRefusal;
    const char* says;
  };
  const Case cases[] = {
      {"0x378", EPERM, 0,
       "direct access to the parallel port at 0x378 was refused (ioperm: Operation not "
       "permitted): it needs root or the CAP_SYS_RAWIO capability (sudo setcap cap_sys_rawio+ep "
       "PROGRAM). The ppdev device (--port-access ppdev) works without it"},
      {"0x378", ENOSYS, 0,
       "direct access to the parallel port at 0x378 was refused (ioperm: Function not "
       "implemented): this kernel or processor gives no direct port access. Use the ppdev "
       "device (--port-access ppdev)"},
      {"0xD010", 0, EPERM,
       "direct access to the parallel port at 0xD010 was refused (iopl: Operation not "
       "permitted): it needs root or the CAP_SYS_RAWIO capability (sudo setcap cap_sys_rawio+ep "
       "PROGRAM). The ppdev device (--port-access ppdev) works without it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    processor.iopermRefusal = c.iopermRefusal;
    processor.ioplRefusal = c.ioplRefusal;
    processor.calls.clear();
    // The camera's port granted first, then the refusal: the first is given back.
    EXPECT_FALSE(Open({c.ioplRefusal != 0 ? "0x278" : "0xD010", c.port}));
    EXPECT_EQ(error, c.says);
    const std::string first = c.ioplRefusal != 0 ? "ioperm 0x278 3" : "iopl";
    EXPECT_EQ(processor.calls.back(), first + " 0") << "the first grant was kept";
  }
  EXPECT_EQ(processor.instructions, 0u);
}

TEST_F(DirectPortMachineTest, ANameThatGivesNoBaseIsRefused) {
  EXPECT_FALSE(Open({"lpt1"}));
  EXPECT_EQ(error,
            "'lpt1' names no parallel port: give its base address, such as 0x378, or its device "
            "path, such as /dev/parport0");
  // The path is well formed, but no list has its base. The ppdev machine can assume a standard
  // base in this case, while direct access would touch real addresses and so refuses.
  EXPECT_FALSE(Open({"/dev/parport7"}));
  EXPECT_EQ(error,
            "the kernel reports no base address for /dev/parport7: name the port by its base "
            "address, such as 0x378");
  EXPECT_TRUE(processor.calls.empty());
}

TEST_F(DirectPortMachineTest, OnlyTheNamedPortsRegistersAreReached) {
  // Each port answers with its own low byte, so the value 0x79 proves that 0x379 was the port
  // read.
  ports.reader = [](std::uint16_t port) { return static_cast<std::uint8_t>(port & 0xFF); };
  pc.reader = [](std::uint16_t) { return std::uint8_t{0x20}; };
  pc.milliseconds = 1234;
  ASSERT_TRUE(Open({"0x378"})) << error;
  machine->Out(0x378, 0x15);
  machine->Out(0x37A, 0x04);
  EXPECT_EQ(machine->In(0x379), 0x79);
  // The timer and the system control port are the host's model, as for ppdev.
  machine->Out(0x43, 0xB6);
  EXPECT_EQ(machine->In(0x61), 0x20);
  EXPECT_EQ(machine->Milliseconds(), 1234u);
  // Every other port: no instruction, 0xFF, the first one told.
  machine->Out(0x37B, 0x01);
  EXPECT_EQ(machine->In(0x3BC), 0xFF);
  EXPECT_EQ(machine->In(0x80), 0xFF);
  EXPECT_EQ(ports.log, (std::vector<test::PortAccess>{{test::PortAccess::kOut, 0x378, 0x15},
                                                      {test::PortAccess::kOut, 0x37A, 0x04},
                                                      {test::PortAccess::kIn, 0x379, 0x79}}));
  EXPECT_EQ(pc.log, (std::vector<test::PortAccess>{{test::PortAccess::kOut, 0x43, 0xB6},
                                                   {test::PortAccess::kIn, 0x61, 0x20}}));
  EXPECT_EQ(machine->Diagnostics(),
            "the driver wrote to port 0x37B, which no parallel port of this machine answers (it "
            "has the port at 0x378): such reads give 0xFF and such writes go nowhere");
}

TEST_F(DirectPortMachineTest, EachSequenceIsItsSingleAccessesInOrder) {
  ports.reader = [](std::uint16_t port) { return static_cast<std::uint8_t>(port & 0xFF); };
  ASSERT_TRUE(Open({"0x378"})) << error;
  // The two equal neighbours must both reach the port: a sequence may not merge repeated values.
  const std::uint8_t values[] = {0x38, 0xB8, 0xB8, 0x38};
  std::uint8_t reads[4]{};
  machine->OutSequence(0x378, values, 4);
  EXPECT_EQ(machine->OutIn(0x378, 0x10, 0x379), 0x79);
  // The count is in pairs, each a write followed by its read, so just the first two values go out
  // and two reads come back.
  machine->OutInSequence(0x378, values, 0x379, reads, 2);
  machine->InRepeat(0x378, 3);
  machine->OutSequence(0x3BC, values, 2);  // unreachable: nothing
  using A = test::PortAccess;
  EXPECT_EQ(ports.log, (std::vector<A>{{A::kOut, 0x378, 0x38},
                                       {A::kOut, 0x378, 0xB8},
                                       {A::kOut, 0x378, 0xB8},
                                       {A::kOut, 0x378, 0x38},
                                       {A::kOut, 0x378, 0x10},
                                       {A::kIn, 0x379, 0x79},
                                       {A::kOut, 0x378, 0x38},
                                       {A::kIn, 0x379, 0x79},
                                       {A::kOut, 0x378, 0xB8},
                                       {A::kIn, 0x379, 0x79},
                                       {A::kIn, 0x378, 0x78},
                                       {A::kIn, 0x378, 0x78},
                                       {A::kIn, 0x378, 0x78}}));
  EXPECT_EQ(reads[0], 0x79);
  EXPECT_EQ(reads[1], 0x79);
}

TEST(DirectPortMachineSession, GivesTheBenchTheTrafficOfTheSameSessionOnTheBenchItself) {
  Outcome direct;
  {
    Rig rig;
    test::UsingMachine use(rig.digest);
    RunSession(rig.session, Rig::kScope, direct);
    rig.Finish(direct);
  }
  Outcome throughInstructions;
  {
    Rig rig;
    // In contrast to the ppdev run, the direct session above needs no control bytes written
    // beforehand: opening executes no port instruction. That is also why the instruction count
    // below is compared without subtracting a starting value.
    SubstituteProcessor processor(rig.digest);
    KernelPortLists kernel;
    kernel.Proc(0, "888\t1912\n");
    std::string error;
    auto machine = DirectPortMachine::Open({"/dev/parport0", "0x278"}, error,
                                           kernel.Setup(processor, rig.digest));
    ASSERT_NE(machine, nullptr) << error;
    {
      test::UsingMachine use(*machine);
      RunSession(rig.session, Rig::kScope, throughInstructions);
    }
    rig.Finish(throughInstructions);
    // One instruction for each access to a parallel port.
    EXPECT_EQ(processor.instructions, rig.digest.parportAccesses);
    EXPECT_EQ(machine->Diagnostics(), "");
  }
  EXPECT_EQ(direct.results, (std::vector<std::int16_t>{ResOk, ResOk, ResOk, ResOk, ResOk, 7}));
  EXPECT_EQ(throughInstructions, direct);
}

TEST(PortAccessChoice, AutoTakesDirectAccessWherePermittedElsePpdevAndSaysWhich) {
  sim::Bench bench;
  sim::PpdevDevices devices{bench};
  devices.Add("/dev/parport0", 0x378);
  test::RecordingMachine ports;
  SubstituteProcessor processor(ports);
  KernelPortLists kernel;
  kernel.Proc(0, "888\t1912\n");
  const DirectPortSetup direct = kernel.Setup(processor, bench);
  const ParallelPortSetup ppdev = kernel.Setup(devices, bench);
  struct Case {
    PortAccess access;
    int refusal;
    bool opens;
    PortAccess taken;
    const char* report;
  };
  // Only automatic choice falls back: with EPERM it takes ppdev and puts the reason for the
  // refusal in the report. Direct access asked for by name fails instead, with the reason in the
  // error and an empty report; the access given in that row is not looked at.
  const Case cases[] = {
      {PortAccess::kAuto, 0, true, PortAccess::kDirect,
       "port access: direct (in and out, no system call per access)"},
      {PortAccess::kAuto, EPERM, true, PortAccess::kPpdev,
       "port access: ppdev (one system call per access); direct access to the parallel port at "
       "0x378 was refused (ioperm: Operation not permitted): it needs root or the CAP_SYS_RAWIO "
       "capability (sudo setcap cap_sys_rawio+ep PROGRAM). The ppdev device (--port-access "
       "ppdev) works without it"},
      {PortAccess::kDirect, EPERM, false, PortAccess::kDirect, ""},
      {PortAccess::kPpdev, 0, true, PortAccess::kPpdev,
       "port access: ppdev (one system call per access)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    processor.iopermRefusal = c.refusal;
    processor.calls.clear();
    std::string error, report;
    auto machine = OpenPortMachine({"0x378"}, c.access, error, report, &direct, &ppdev);
    ASSERT_EQ(machine != nullptr, c.opens) << error;
    EXPECT_EQ(report, c.report);
    if (machine) {
      EXPECT_EQ(machine->Access(), c.taken);
      EXPECT_EQ(machine->Base(0), 0x378);
    } else {
      EXPECT_NE(error.find("CAP_SYS_RAWIO"), std::string::npos) << error;
    }
    // ppdev is never asked for direct access, nor the processor for ppdev.
    EXPECT_EQ(processor.calls.empty(), c.access == PortAccess::kPpdev);
  }
  EXPECT_EQ(devices.OpenCount(), 0);
}

TEST(PortAccessChoice, TheNamesOfTheAccesses) {
  for (const PortAccess access : {PortAccess::kAuto, PortAccess::kDirect, PortAccess::kPpdev}) {
    // Names and values must convert both ways. The lines below add that upper case counts and that
    // an empty name is not taken as automatic.
    EXPECT_EQ(ParsePortAccess(PortAccessName(access)), access);
  }
  EXPECT_EQ(ParsePortAccess("Direct"), std::nullopt);
  EXPECT_EQ(ParsePortAccess(""), std::nullopt);
}

}  // namespace
}  // namespace corva
