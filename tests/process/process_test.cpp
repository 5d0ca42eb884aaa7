// The section and the mutex between real processes. Each test runs in a
// shared-memory namespace of its own (a private mount of /dev/shm), so the
// driver's real object names are used without meeting any other program that
// has the driver loaded. Peers are separate programs that load the shared
// driver; the churn and creation tests fork children that attach through the
// static core.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvaa32.h"
#include "entry_points.h"
#include "host_shared.h"
#include "platform.h"

namespace corva {
namespace {

using platform::kSharedObjectNames;

// ---- A shared-memory namespace of this test process's own -------------------

bool WriteFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool MountPrivateShm() {
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

// A mount namespace with a fresh /dev/shm; where this process may not make
// one, a user namespace that lets it.
bool EnterPrivateShm() {
  static const bool entered = [] {
    if (unshare(CLONE_NEWNS) == 0 && MountPrivateShm()) {
      return true;
    }
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && WriteFile("/proc/self/setgroups", "deny") &&
           WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") && MountPrivateShm();
  }();
  return entered;
}

std::int32_t Attached() { return platform::CountAttachedProcesses(kSharedObjectNames.section); }

// Whether the section names this process.
bool Counted() {
  using platform::host::SharedSection;
  const int fd =
      shm_open((std::string("/") + kSharedObjectNames.section).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  void* view = mmap(nullptr, sizeof(SharedSection), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (view == MAP_FAILED) {
    return false;
  }
  const auto* section = static_cast<const SharedSection*>(view);
  const platform::host::ProcessStamp own =
      platform::host::StampOfProcess(static_cast<std::uint32_t>(getpid()));
  const auto end = section->slots + std::min(section->slotsInUse, platform::host::kMaxProcessSlots);
  const bool found = std::find(section->slots, end, own) != end;
  munmap(view, sizeof(SharedSection));
  return found;
}

// ---- A peer program with the shared driver loaded ------------------------------

class Peer {
 public:
  Peer() {
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(input[0], 0);
      dup2(output[1], 1);
      execl(CORVA_PEER_PATH, CORVA_PEER_PATH, CORVA_DRIVER_PATH, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    toPeer_ = input[1];
    fromPeer_ = output[0];
    ready_ = Read().value_or("").rfind("ready ", 0) == 0;
  }
  ~Peer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(toPeer_);
    close(fromPeer_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ready() const { return ready_; }

  void Send(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(write(toPeer_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The peer's next line, or nothing if none came within the time.
  std::optional<std::string> Read(std::chrono::milliseconds within = std::chrono::seconds(20)) {
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      pollfd wait{fromPeer_, POLLIN, 0};
      if (poll(&wait, 1, static_cast<int>(within.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[256];
      const ssize_t length = read(fromPeer_, chunk, sizeof chunk);
      if (length <= 0) {
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(length));
    }
  }

  std::string Ask(const std::string& command) {
    Send(command);
    return Read().value_or("(no answer)");
  }

  void Kill() {
    kill(pid_, SIGKILL);
    Wait();
  }

  // Asks the peer to exit and collects it.
  void Exit() {
    Send("exit");
    Wait();
  }

 private:
  void Wait() {
    if (pid_ > 0) {
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  bool ready_ = false;
  std::string buffer_;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EnterPrivateShm()) {
      GTEST_SKIP() << "this process may not make a private /dev/shm";
    }
  }
  void TearDown() override {
    peers_.clear();
    shm_unlink((std::string("/") + kSharedObjectNames.section).c_str());
    shm_unlink((std::string("/") + kSharedObjectNames.mutex).c_str());
  }

  Peer& Start() {
    peers_.push_back(std::make_unique<Peer>());
    EXPECT_TRUE(peers_.back()->ready());
    return *peers_.back();
  }

 private:
  std::vector<std::unique_ptr<Peer>> peers_;
};

constexpr auto kNoAnswerYet = std::chrono::milliseconds(200);

// ---- The count ------------------------------------------------------------------

TEST_F(ProcessTest, CountsEachProcessThatHasTheDriverLoaded) {
  Peer& a = Start();
  EXPECT_EQ(Attached(), 1);
  Peer& b = Start();
  EXPECT_EQ(Attached(), 2);
  a.Exit();
  EXPECT_EQ(Attached(), 1);
  Peer& c = Start();
  EXPECT_EQ(Attached(), 2);
  b.Kill();  // ends without detaching
  EXPECT_EQ(Attached(), 1);
  EXPECT_EQ(c.Ask("unload"), "unloaded");
  EXPECT_EQ(Attached(), 0);
}

TEST_F(ProcessTest, ForkedChildEndingLeavesItsParentCounted) {
  Peer& a = Start();
  EXPECT_EQ(a.Ask("fork-exit"), "forked");
  EXPECT_EQ(Attached(), 1);
  Start();
  EXPECT_EQ(a.Ask("fork-exit"), "forked");
  EXPECT_EQ(Attached(), 2);
}

// ---- Who may share the objects ---------------------------------------------------------

std::string ObjectPath(const char* name) { return std::string("/dev/shm/") + name; }

// The objects are the creating user's alone, or with CORVA_SHARED_GROUP that
// group's as well; never anybody else's to write.
TEST_F(ProcessTest, ObjectsAreWritableByTheirUserOrTheNamedGroupOnly) {
  for (const char* group : {"", "4242"}) {
    setenv("CORVA_SHARED_GROUP", group, 1);
    Peer& peer = Start();
    unsetenv("CORVA_SHARED_GROUP");
    for (const char* name : {kSharedObjectNames.section, kSharedObjectNames.mutex}) {
      struct stat st {};
      ASSERT_EQ(stat(ObjectPath(name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_uid, geteuid()) << name;
      EXPECT_EQ(st.st_mode & 0777, group[0] == '\0' ? 0600u : 0660u) << name << " " << group;
      if (group[0] != '\0') {
        EXPECT_EQ(st.st_gid, 4242u) << name;
      }
    }
    peer.Exit();
    shm_unlink((std::string("/") + kSharedObjectNames.section).c_str());
    shm_unlink((std::string("/") + kSharedObjectNames.mutex).c_str());
  }
}

// Objects that another user made (here writable by all and full of 0xFF,
// a mutex that would let two processes own it at once) are not used: each
// process that finds them counts as not alone and is refused its
// serialised calls, and none of them owns the mutex.
TEST_F(ProcessTest, ObjectsOfAnotherUserAreNeverUsed) {
  const pid_t planter = fork();
  ASSERT_GE(planter, 0);
  if (planter == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    for (const char* name : {kSharedObjectNames.section, kSharedObjectNames.mutex}) {
      const int fd = shm_open((std::string("/") + name).c_str(), O_RDWR | O_CREAT, 0666);
      if (fd < 0) _exit(4);
      fchmod(fd, 0666);
      const std::vector<unsigned char> bytes(4096, 0xFF);
      if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) _exit(5);
      close(fd);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(planter, &status, 0), planter);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) GTEST_SKIP() << "no other user to be";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  Peer& a = Start();
  Peer& b = Start();
  for (Peer* peer : {&a, &b}) {
    EXPECT_EQ(peer->Ask("enter 0"), "0");
    EXPECT_EQ(peer->Ask("mutexed"), std::to_string(1000 + ResBusy));
  }
}

// An object cut short or overwritten after the processes attached makes
// their serialised calls fail safe, never fault.
TEST_F(ProcessTest, ObjectsSpoiledAfterAttachFailSafe) {
  Peer& a = Start();
  Peer& b = Start();
  ASSERT_EQ(a.Ask("mutexed"), "0");
  for (const char* name : {kSharedObjectNames.mutex, kSharedObjectNames.section}) {
    const int fd = shm_open((std::string("/") + name).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(ftruncate(fd, 0), 0);
    close(fd);
    for (Peer* peer : {&a, &b}) {
      EXPECT_EQ(peer->Ask("mutexed"), std::to_string(1000 + ResBusy)) << name;
      EXPECT_EQ(peer->Ask("enter 0"), "0") << name;
    }
  }
}

// ---- The mutex --------------------------------------------------------------------

class SerialisingTest : public ProcessTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SerialisingTest, WaitsWhileAnotherProcessHoldsTheMutex) {
  Peer& holder = Start();
  Peer& waiter = Start();
  ASSERT_EQ(holder.Ask("enter " + std::to_string(CORVA_INFINITE)), "1");
  EXPECT_EQ(waiter.Ask("enter 0"), "0");
  EXPECT_EQ(waiter.Ask("enter 50"), "0");
  waiter.Send(GetParam());
  EXPECT_EQ(waiter.Read(kNoAnswerYet), std::nullopt);  // waiting for the mutex
  EXPECT_EQ(holder.Ask("release"), "1");
  EXPECT_EQ(waiter.Read(), "0");
  EXPECT_EQ(holder.Ask("enter 0"), "1");  // the command released what it had entered
  EXPECT_EQ(holder.Ask("release"), "1");
}

TEST_P(SerialisingTest, ProcessAloneNeverWaitsEvenWhileAnotherOfItsThreadsHoldsTheMutex) {
  Peer& alone = Start();
  alone.Send("hold-in-thread");
  ASSERT_EQ(alone.Read(), "1");
  EXPECT_EQ(alone.Ask("enter 0"), "0");  // held, by the other thread
  EXPECT_EQ(alone.Ask(GetParam()), "0");
}

TEST_P(SerialisingTest, WaitersGoOnWhenTheHolderIsKilled) {
  Peer& holder = Start();
  std::vector<Peer*> waiters = {&Start(), &Start(), &Start()};
  ASSERT_EQ(holder.Ask("enter " + std::to_string(CORVA_INFINITE)), "1");
  for (Peer* waiter : waiters) {
    waiter->Send(GetParam());
  }
  for (Peer* waiter : waiters) {
    EXPECT_EQ(waiter->Read(kNoAnswerYet), std::nullopt);
  }
  holder.Kill();  // SIGKILL, with the mutex held
  for (Peer* waiter : waiters) {
    EXPECT_EQ(waiter->Read(), "0");
  }
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, SerialisingTest, ::testing::Values("mutexed", "mutexed-orx"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return std::string(param.index == 0 ? "Camera" : "Telescope");
                         });

TEST_F(ProcessTest, MutexOfAProcessThatDiedHoldingItIsAcquiredByTheNext) {
  Peer& holder = Start();
  Peer& next = Start();
  ASSERT_EQ(holder.Ask("enter " + std::to_string(CORVA_INFINITE)), "1");
  ASSERT_EQ(holder.Ask("enter 0"), "1");  // twice
  holder.Kill();
  EXPECT_EQ(next.Ask("enter 0"), "1");
  EXPECT_EQ(next.Ask("release"), "1");
  EXPECT_EQ(next.Ask("release"), "0");  // owned once, not twice
  EXPECT_EQ(next.Ask("enter 0"), "1");
  EXPECT_EQ(next.Ask("release"), "1");
}

// ---- Many processes at the same moment -----------------------------------------------

// Children forked from this test, attaching through the static core. Each
// waits at a gate (a pipe whose write end the test closes), so that all of
// them act at the same moment.
class Gate {
 public:
  Gate() { EXPECT_EQ(pipe(ends_), 0); }
  ~Gate() {
    close(ends_[0]);
    Open();
  }
  void Open() {
    if (ends_[1] >= 0) {
      close(ends_[1]);
      ends_[1] = -1;
    }
  }
  // In a child: waits until the test opens the gate.
  void Pass() {
    close(ends_[1]);
    char byte;
    while (read(ends_[0], &byte, 1) > 0) {
    }
  }

 private:
  int ends_[2] = {-1, -1};
};

int WaitForChildren(const std::vector<pid_t>& children) {
  int failures = 0;
  for (const pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    failures += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
  }
  return failures;
}

TEST_F(ProcessTest, ProcessesCreatingTheObjectsAtOnceShareOneMutex) {
  constexpr int kChildren = 12;
  constexpr int kRounds = 10;
  // Inside the mutex each child checks that nobody else is.
  auto* inside =
      static_cast<std::atomic<int>*>(mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                                          MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(inside, MAP_FAILED);
  for (int round = 0; round < kRounds; ++round) {
    // Fresh objects for every round.
    shm_unlink((std::string("/") + kSharedObjectNames.section).c_str());
    shm_unlink((std::string("/") + kSharedObjectNames.mutex).c_str());
    Gate start;
    Gate finish;
    int attachedPipe[2];
    ASSERT_EQ(pipe(attachedPipe), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        close(attachedPipe[0]);
        start.Pass();
        bool ok = ProcessAttach(kSharedObjectNames);
        for (int entry = 0; ok && entry < 20; ++entry) {
          ok = platform::EnterMutex(CORVA_INFINITE) == 1 && inside->fetch_add(1) == 0;
          inside->fetch_sub(1);
          ok = platform::ReleaseMutex() != 0 && ok;
        }
        const char report = ok ? 'y' : 'n';
        ok = write(attachedPipe[1], &report, 1) == 1 && ok;
        finish.Pass();
        ProcessDetach();
        _exit(ok ? 0 : 1);
      }
      children.push_back(child);
    }
    close(attachedPipe[1]);
    start.Open();
    std::string reports;
    char report;
    while (reports.size() < static_cast<std::size_t>(kChildren) &&
           read(attachedPipe[0], &report, 1) == 1) {
      reports += report;
    }
    close(attachedPipe[0]);
    EXPECT_EQ(reports, std::string(kChildren, 'y'));
    EXPECT_EQ(Attached(), kChildren);
    finish.Open();
    EXPECT_EQ(WaitForChildren(children), 0);
    EXPECT_EQ(Attached(), 0);
  }
  munmap(inside, sizeof(std::atomic<int>));
}

// Children that load and unload the shared driver over and over, all at the
// same moment, beside a peer that keeps it loaded.
TEST_F(ProcessTest, NoAttachOrDetachIsLostWhenManyProcessesChurn) {
  Peer& stays = Start();
  constexpr int kChildren = 64;
  constexpr int kCycles = 20;
  Gate start;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      start.Pass();
      bool ok = true;
      for (int cycle = 0; ok && cycle < kCycles; ++cycle) {
        void* driver = dlopen(CORVA_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
        ok = driver != nullptr && Counted() && Attached() >= 2;
        ok = (driver == nullptr || dlclose(driver) == 0) && !Counted() && ok;
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  start.Open();
  EXPECT_EQ(WaitForChildren(children), 0);
  EXPECT_EQ(Attached(), 1);
  stays.Exit();
  EXPECT_EQ(Attached(), 0);
}

// More processes than a table of 256 would hold: every one is counted, every
// one finds the mutex that another process holds, and they take it in turn.
TEST_F(ProcessTest, MoreThan256ProcessesAreCountedAndSerialise) {
  constexpr int kChildren = 300;
  Peer& holder = Start();
  ASSERT_EQ(holder.Ask("enter " + std::to_string(CORVA_INFINITE)), "1");
  auto* inside =
      static_cast<std::atomic<int>*>(mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                                          MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(inside, MAP_FAILED);
  Gate go;
  Gate finish;
  int reportPipe[2];
  ASSERT_EQ(pipe(reportPipe), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      close(reportPipe[0]);
      bool ok = ProcessAttach(kSharedObjectNames) && platform::AttachedProcesses() >= 2 &&
                platform::EnterMutex(0) == 0;  // the holder has it
      char report = ok ? 'y' : 'n';
      ok = write(reportPipe[1], &report, 1) == 1 && ok;
      go.Pass();
      for (int entry = 0; ok && entry < 3; ++entry) {
        ok = platform::EnterMutex(CORVA_INFINITE) == 1 && inside->fetch_add(1) == 0;
        inside->fetch_sub(1);
        ok = platform::ReleaseMutex() != 0 && ok;
      }
      report = ok ? 'y' : 'n';
      ok = write(reportPipe[1], &report, 1) == 1 && ok;
      finish.Pass();
      ProcessDetach();
      _exit(ok ? 0 : 1);
    }
    if (child < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      break;
    }
    children.push_back(child);
  }
  close(reportPipe[1]);
  const auto readReports = [&] {
    std::string reports;
    char report;
    while (reports.size() < children.size() && read(reportPipe[0], &report, 1) == 1) {
      reports += report;
    }
    return reports;
  };
  EXPECT_EQ(readReports(), std::string(children.size(), 'y'));
  EXPECT_EQ(Attached(), static_cast<std::int32_t>(children.size()) + 1);
  EXPECT_EQ(holder.Ask("release"), "1");
  go.Open();
  EXPECT_EQ(readReports(), std::string(children.size(), 'y'));
  finish.Open();
  close(reportPipe[0]);
  EXPECT_EQ(WaitForChildren(children), 0);
  EXPECT_EQ(Attached(), 1);
  munmap(inside, sizeof(std::atomic<int>));
}

}  // namespace
}  // namespace corva
