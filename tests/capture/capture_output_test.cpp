// The files corva-capture writes: taken by their literal names, replaced
// whole or not at all, never a device, a directory or a pipe, and one file
// never in two roles.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "capture_files.h"
#include "files.h"
#include "fits_image.h"

namespace corva::capture {
namespace {

namespace fs = std::filesystem;

// Exercises ReplaceFile, the checks OutputProblem, InputProblem and SameFile, and the FITS reader
// and writer on real files in a new directory for each test. A typical test puts files in place,
// makes the call, then compares both the contents and the full list of entries, so that a leftover
// temporary file shows up. Writes that must be cut short or killed run in a forked child, and the
// parent inspects the directory afterwards. Bytes only views its string, which must live until the
// call that uses it returns.
std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A directory of the test's own, so that whatever a write leaves in it shows.
class OutputFileTest : public testing::Test {
 public:
  // Public, unlike the other helpers, because the functions in the NotAFile table are not members
  // and build their paths with it.
  std::string At(const std::string& name) const { return dir_ + "/" + name; }

 protected:
  // mkdtemp replaces the six X's in place, so it needs a writable string that ends in them; the
  // finished name is copied into dir_.
  OutputFileTest() {
    std::string stem = test::TempPath("capture_output_test", "_XXXXXX");
    dir_ = mkdtemp(stem.data());
  }
  // Goes back first, so that the process is not left in a directory that no longer exists, which
  // would break relative paths in later tests.
  ~OutputFileTest() override {
    if (!home_.empty()) fs::current_path(home_);
    fs::remove_all(dir_);
  }

  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // test goes on.
  void Put(const std::string& name, const std::string& text) const {
    std::ofstream(At(name), std::ios::binary) << text;
  }

  // Takes a path, not a name within the directory. A file that cannot be opened reads as an empty
  // string.
  std::string Contents(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Lists the top level only; what lies in a subdirectory has to be checked separately.
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // Works in the directory, for names that must stand alone to mean
  // something to cfitsio ("stdout", "!name").
  void EnterDirectory() {
    home_ = fs::current_path();
    fs::current_path(dir_);
  }

  std::string dir_;
  // Empty until EnterDirectory is called, which tells the destructor whether there is a directory
  // to return to.
  fs::path home_;
};

// Covers both cases, a target that exists and one that does not. An empty string from ReplaceFile
// means success.
TEST_F(OutputFileTest, ReplacesAFileWholeAndLeavesNothingBeside) {
  Put("m42.fits", "the old image");
  ASSERT_EQ(ReplaceFile(At("m42.fits"), Bytes("the new one")), "");
  EXPECT_EQ(Contents(At("m42.fits")), "the new one");
  ASSERT_EQ(ReplaceFile(At("new.fits"), Bytes("a first image")), "");
  EXPECT_EQ(Contents(At("new.fits")), "a first image");
  EXPECT_EQ(Entries(), (std::set<std::string>{"m42.fits", "new.fits"}));
}

TEST_F(OutputFileTest, WritesThroughASymbolicLinkAndKeepsTheLink) {
  fs::create_directory(At("data"));
  Put("data/real.fits", "old");
  // A relative link is resolved from the directory that holds it, so this points to data/real.fits
  // beside the link.
  fs::create_symlink("data/real.fits", At("link.fits"));
  ASSERT_EQ(ReplaceFile(At("link.fits"), Bytes("new")), "");
  EXPECT_TRUE(fs::is_symlink(At("link.fits")));
  EXPECT_EQ(Contents(At("data/real.fits")), "new");
  EXPECT_EQ(Entries(), (std::set<std::string>{"data", "link.fits"}));
  EXPECT_EQ(fs::directory_iterator(At("data"))->path().filename(), "real.fits");
}

// What stands at the target, and what the refusal says.
struct NotAFile {
  const char* what;
  // Sets up the obstacle inside the test's directory, where one is needed, and returns its path.
  std::string (*make)(const OutputFileTest&);  // the target path
  const char* message;
};

void PrintTo(const NotAFile& n, std::ostream* os) { *os << n.what; }

class RefusedTargetTest : public OutputFileTest, public testing::WithParamInterface<NotAFile> {};

TEST_P(RefusedTargetTest, StaysAsItWasAndNothingIsCreated) {
  const std::string target = GetParam().make(*this);
  struct stat before {};
  // lstat looks at a link itself instead of following it, so a link to nothing still counts as
  // existing. In the "new/" row nothing exists, and that must stay so.
  const bool existed = lstat(target.c_str(), &before) == 0;
  const std::set<std::string> entries = Entries();

  const PathProblem problem = OutputProblem(target);
  EXPECT_TRUE(problem.usage) << problem.message;
  EXPECT_NE(problem.message.find(GetParam().message), std::string::npos) << problem.message;
  // Called in spite of the problem just reported: ReplaceFile has to refuse by itself, with the
  // same reason.
  const std::string error = ReplaceFile(target, Bytes("an image"));
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;

  struct stat after {};
  ASSERT_EQ(lstat(target.c_str(), &after) == 0, existed);
  if (existed) {
    EXPECT_EQ(after.st_mode, before.st_mode);
    // The same inode number shows that the entry was not swapped for a new file under the old
    // name.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
  }
  EXPECT_EQ(Entries(), entries);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedTargetTest,
    testing::Values(NotAFile{"a device",
                             [](const OutputFileTest&) { return std::string("/dev/full"); },
                             "/dev/full is not a regular file"},
                    NotAFile{"a directory",
                             [](const OutputFileTest& f) {
                               fs::create_directory(f.At("images"));
                               return f.At("images");
                             },
                             "is a directory"},
                    NotAFile{"a FIFO",
                             [](const OutputFileTest& f) {
                               // Opening a FIFO to write normally waits for a reader, so a missing
                               // refusal could hang here instead of failing.
                               mkfifo(f.At("pipe.fits").c_str(), 0644);
                               return f.At("pipe.fits");
                             },
                             "is not a regular file"},
                    NotAFile{"a link to nothing",
                             [](const OutputFileTest& f) {
                               // Following the link would create gone.fits, which the comparison
                               // of entries would reveal.
                               fs::create_symlink(f.At("gone.fits"), f.At("link.fits"));
                               return f.At("link.fits");
                             },
                             "is a symbolic link to nothing"},
                    NotAFile{"a loop of links",
                             [](const OutputFileTest& f) {
                               fs::create_symlink(f.At("b.fits"), f.At("a.fits"));
                               fs::create_symlink(f.At("a.fits"), f.At("b.fits"));
                               return f.At("a.fits");
                             },
                             "Too many levels of symbolic links"},
                    NotAFile{"a directory's name",
                             [](const OutputFileTest& f) { return f.At("new/"); },
                             "is not a file name"}));

// A write that the file-size limit cuts short, as a full disk would: in a
// child process, since the limit holds for the whole process.
TEST_F(OutputFileTest, AFailedWriteLeavesTheOldFileAsItWas) {
  Put("m42.fits", "the old image");
  const std::string big(1 << 20, 'x');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGXFSZ ends the process by default. Once it is ignored, a write past the limit returns the
    // error "File too large" instead, which is the path under test.
    std::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes against the 1048576 of the new content, so the write is bound to fail partway.
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    const std::string error = ReplaceFile(At("m42.fits"), Bytes(big));
    // _exit skips destructors; a normal return would run the fixture's and delete the directory
    // the parent still has to inspect. The child can report only through its exit code.
    _exit(error.find("m42.fits: cannot write: File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail as it should";
  EXPECT_EQ(Contents(At("m42.fits")), "the old image");
  EXPECT_EQ(Entries(), (std::set<std::string>{"m42.fits"}));
}

// A signal that ends the program while the new file is written, before it
// replaces the old one, takes the temporary file with it; the program still
// ends by that signal. In a child process, which the signal ends.
TEST_F(OutputFileTest, ASignalDuringTheWriteLeavesNoTemporaryFile) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    Put("m42.fits", "the old image");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Done in the child, so the signal handling of the test program itself stays unchanged.
      RemoveTemporaryFilesOnSignals();
      (void)ReplaceFile(At("m42.fits"), Bytes("the new image"), [signal] { raise(signal); });
      // Reached only if the signal did not end the child; the parent then sees a normal exit and
      // fails.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << signal;
    EXPECT_EQ(Contents(At("m42.fits")), "the old image") << signal;
    EXPECT_EQ(Entries(), (std::set<std::string>{"m42.fits"})) << signal;
  }
}

TEST_F(OutputFileTest, ADirectoryThatCannotTakeTheFileIsNamed) {
  const PathProblem problem = OutputProblem(At("missing/m42.fits"));
  EXPECT_FALSE(problem.usage);
  // The message names the directory, not the file, and usage is false, unlike for a target of the
  // wrong type.
  EXPECT_EQ(problem.message, "cannot write to " + At("missing") + ": No such file or directory");
  EXPECT_EQ(ReplaceFile(At("missing/m42.fits"), Bytes("x")), problem.message);
}

TEST_F(OutputFileTest, InputsAreRegularFilesThatCanBeOpened) {
  Put("dark.fits", "x");
  mkfifo(At("pipe.fits").c_str(), 0644);
  EXPECT_FALSE(InputProblem(At("dark.fits")));
  // A FIFO and a directory are usage problems, while a file that is merely absent is not.
  EXPECT_TRUE(InputProblem(At("pipe.fits")).usage);
  EXPECT_TRUE(InputProblem(dir_).usage);
  const PathProblem missing = InputProblem(At("none.fits"));
  EXPECT_FALSE(missing.usage);
  EXPECT_NE(missing.message.find("none.fits: cannot open"), std::string::npos) << missing.message;
}

TEST_F(OutputFileTest, SameFileGoesByTheFileNotTheSpelling) {
  Put("a.fits", "a");
  Put("b.fits", "b");
  fs::create_directory(At("sub"));
  fs::create_hard_link(At("a.fits"), At("hard.fits"));
  fs::create_symlink("a.fits", At("soft.fits"));
  // Existing files are the same when they are one file on disk, by whatever link or path. Absent
  // ones have nothing to compare but their directory and name: sub/../new.fits matches new.fits,
  // but sub/new.fits does not.
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {At("a.fits"), At("a.fits"), true},
      {At("a.fits"), dir_ + "/./a.fits", true},
      {At("a.fits"), At("sub/../a.fits"), true},
      {At("a.fits"), At("hard.fits"), true},
      {At("soft.fits"), At("a.fits"), true},
      {At("a.fits"), At("b.fits"), false},
      {At("new.fits"), dir_ + "//new.fits", true},  // absent, the same name in one directory
      {At("new.fits"), At("sub/../new.fits"), true},
      {At("new.fits"), At("sub/new.fits"), false},
      {At("new.fits"), At("other.fits"), false},
  };
  for (const auto& c : cases) {
    // Both orders are tried, since the answer must not depend on which path comes first.
    EXPECT_EQ(SameFile(c.a, c.b), c.same) << c.a << " and " << c.b;
    EXPECT_EQ(SameFile(c.b, c.a), c.same) << c.b << " and " << c.a;
  }
}

// Names that mean something else in cfitsio's file-name syntax are names
// like any other, to the writer and to the reader.
TEST_F(OutputFileTest, FitsFilesGoByTheirLiteralNames) {
  EnterDirectory();
  // In cfitsio's syntax "q(t.fits)" refers to a file q, so a q that already exists would show if
  // the name were interpreted.
  Put("q", "an unrelated file");
  Image image;
  image.width = 3;
  image.height = 2;
  image.pixels = {0, 1, 2, 300, 4000, 65535};
  std::set<std::string> expected{"q"};
  for (const char* name :
       {"q(t.fits)", "img[1].fits", "stdout", "!bang.fits", "mem://x.fits", "d.fits+1", "-"}) {
    const std::string path = name;
    if (path.find('/') != std::string::npos) fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(WriteFits(path, image).ok()) << name;
    FitsFrame back;
    ASSERT_TRUE(ReadFits(path, {4096, 4096, "a test image"}, back).ok()) << name;
    EXPECT_EQ(back.image.pixels, image.pixels) << name;
    // The first component is what appears in the listing: "mem:" for that name, and the whole name
    // for the others.
    expected.insert(fs::path(path).begin()->string());
  }
  EXPECT_EQ(Contents("q"), "an unrelated file");
  EXPECT_EQ(Entries(), expected);
  // The 3 x 2 pixels take only 12 bytes, so the size comes out right only if the data is padded to
  // a full block.
  EXPECT_EQ(fs::file_size("stdout") % 2880, 0u) << "a FITS file is whole 2880-byte blocks";
}

}  // namespace
}  // namespace corva::capture
