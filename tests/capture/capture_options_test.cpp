// The command line of corva-capture: what each option sets, and what is
// refused with a message that names the option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace corva::capture {
namespace {

// Runs ParseOptions on two tables of command lines, one that must be accepted and one that must be
// refused, and adds separate tests for the simulated mount and the help text. An accepted row
// pairs its arguments with an Options built by With, which starts from the defaults, and
// ExpectSame compares the two field by field. A refused row holds only a fragment of the error
// text. To cover a new rule, add a row; a new field in Options also needs a line in ExpectSame
// before the rows can check it. Arguments are string views, so rows should be built from literals,
// which outlive the tests.
struct Accepted {
  std::vector<std::string_view> args;
  // Fields compared after parsing; the rest stay at their defaults.
  Options expected;
};

// The opening quote makes the size 1, so a space is added only once some text follows it: {"-e",
// "2.5"} gives "-e 2.5" within quotes, and an empty list gives just the two quotes.
std::string Joined(const std::vector<std::string_view>& args) {
  std::string text = "\"";
  for (std::string_view a : args) {
    if (text.size() > 1) text += ' ';
    text.append(a);
  }
  text += '"';
  return text;
}

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Accepted. It makes a failing row show its command line.
void PrintTo(const Accepted& a, std::ostream* os) { *os << Joined(a.args); }

// Takes a plain function pointer, to which only a lambda without captures converts. Each row
// therefore states its changes in full and depends on nothing outside it.
Options With(void (*change)(Options&)) {
  Options o;
  change(o);
  return o;
}

// Returns void because the ASSERT macros leave the function with a bare return. That exit is
// needed: once has_value() agrees on both sides, testing a alone is enough before both optionals
// are dereferenced.
void ExpectSame(const Options& a, const Options& b) {
  EXPECT_EQ(a.exposureHundredths, b.exposureHundredths);
  EXPECT_EQ(a.output, b.output);
  EXPECT_EQ(a.preview, b.preview);
  EXPECT_EQ(a.port, b.port);
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.wallClock, b.wallClock);
  EXPECT_EQ(a.scene, b.scene);
  EXPECT_EQ(a.ccd, b.ccd);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.rowsPerLine, b.rowsPerLine);
  ASSERT_EQ(a.subframe.has_value(), b.subframe.has_value());
  if (a.subframe) {
    EXPECT_EQ(a.subframe->x, b.subframe->x);
    EXPECT_EQ(a.subframe->y, b.subframe->y);
    EXPECT_EQ(a.subframe->width, b.subframe->width);
    EXPECT_EQ(a.subframe->height, b.subframe->height);
  }
  EXPECT_EQ(a.dark, b.dark);
  ASSERT_EQ(a.cooling.has_value(), b.cooling.has_value());
  if (a.cooling) {
    EXPECT_EQ(a.cooling->mode, b.cooling->mode);
    EXPECT_EQ(a.cooling->setpoint, b.cooling->setpoint);
  }
  EXPECT_EQ(a.frame, b.frame);
  EXPECT_EQ(a.shutterCode, b.shutterCode);
  EXPECT_EQ(a.object, b.object);
  EXPECT_EQ(a.progress, b.progress);
  EXPECT_EQ(a.help, b.help);
}

class AcceptedOptions : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedOptions, SetWhatTheySay) {
  ParseResult r = ParseOptions(GetParam().args);
  ASSERT_TRUE(r.ok()) << r.error;
  ExpectSame(r.options, GetParam().expected);
}

// Rows cover both spellings of a value, "--exposure 2.5" and "--exposure=0.014", and the several
// names of a camera kind: "KindCorvaP", "p" and the number 8 used elsewhere all mean the same one.
// The longest exposure, 167772.15 s, is 16777215 hundredths, or 0xFFFFFF; the refused table has
// the next hundredth.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedOptions,
    testing::Values(
        Accepted{{}, Options{}}, Accepted{{"-e", "2.5", "-o", "m31.fits"}, With([](Options& o) {
                                            // Seconds become hundredths: 2.5 x 100 = 250.
                                            o.exposureHundredths = 250;
                                            o.output = "m31.fits";
                                          })},
        Accepted{{"--exposure=0.014", "--output=a.fits"}, With([](Options& o) {
                   o.exposureHundredths = 1;  // to the nearest hundredth
                   o.output = "a.fits";
                 })},
        Accepted{{"--exposure", "167772.15"},
                 With([](Options& o) { o.exposureHundredths = 0xFFFFFF; })},
        Accepted{{"--exposure", "0", "--frame", "bias"}, With([](Options& o) {
                   // Zero is a valid time, not a missing one, so it must pass through unchanged.
                   o.exposureHundredths = 0;
                   o.frame = FrameType::kBias;
                 })},
        Accepted{{"--kind", "lumio"}, With([](Options& o) { o.kind = 6; })},
        Accepted{{"--kind", "KindCorvaP"}, With([](Options& o) { o.kind = 8; })},
        Accepted{{"--kind", "Corva-A"}, With([](Options& o) { o.kind = 4; })},
        Accepted{{"--kind", "p"}, With([](Options& o) { o.kind = 8; })},
        Accepted{{"--kind", "7"}, With([](Options& o) { o.kind = 7; })},
        Accepted{{"--kind", "corva-a", "--ccd", "1"}, With([](Options& o) {
                   o.kind = 4;
                   // Kind 4 accepts a tracking CCD, while the refused table has kinds 6 and 8
                   // turning it down.
                   o.ccd = 1;
                 })},
        Accepted{{"--ccd", "tracking", "--bin", "2"}, With([](Options& o) {
                   o.ccd = 1;
                   // --bin is another way to give the mode, one less than the factor: 2 gives mode
                   // 1 and 3 gives mode 2. That is why giving both --bin and --mode is refused.
                   o.mode = 1;
                 })},
        Accepted{{"--bin", "3"}, With([](Options& o) { o.mode = 2; })},
        Accepted{{"--mode", "4", "--rows", "7"}, With([](Options& o) {
                   o.mode = 4;
                   // A row count goes with modes 3 to 5 only; without such a mode the same option
                   // is refused.
                   o.rowsPerLine = 7;
                 })},
        Accepted{{"--mode", "8"}, With([](Options& o) { o.mode = 8; })},
        Accepted{{"--subframe", "10,20,300,0"}, With([](Options& o) {
                   // A height of 0 passes the parser, whereas a negative number, or more or fewer
                   // than four numbers, does not.
                   o.subframe = Subframe{10, 20, 300, 0};
                 })},
        Accepted{{"--dark", "d.fits", "--preview", "p.png", "--scene", "s.fits"},
                 With([](Options& o) {
                   o.dark = "d.fits";
                   o.preview = "p.png";
                   o.scene = "s.fits";
                 })},
        Accepted{{"--cool", "2048"}, With([](Options& o) {
                   // A setpoint without a mode selects mode 1.
                   o.cooling = CoolingRequest{1, 2048};
                 })},
        Accepted{{"--cooling-mode", "0"}, With([](Options& o) {
                   // A mode without a setpoint leaves the setpoint at 0.
                   o.cooling = CoolingRequest{0, 0};
                 })},
        Accepted{{"--cooling-mode", "2", "--cool", "120"}, With([](Options& o) {
                   // In mode 2 the number is the cooler's power, from 0 to 255, so 120 fits; in
                   // mode 1 it may go up to 4095.
                   o.cooling = CoolingRequest{2, 120};
                 })},
        Accepted{{"--wall-clock", "--no-progress", "--shutter-code", "3", "--object", "M 42"},
                 With([](Options& o) {
                   o.wallClock = true;
                   o.progress = false;
                   o.shutterCode = 3;
                   o.object = "M 42";
                 })},
        Accepted{{"--port", "/dev/parport1"}, With([](Options& o) { o.port = "/dev/parport1"; })},
        // The camera on the port tells whether it has a tracking CCD.
        Accepted{{"--port=0x278", "--ccd", "tracking"}, With([](Options& o) {
                   o.port = "0x278";
                   o.ccd = 1;
                 })},
        Accepted{{"--port", "0x378", "--port-access", "direct"}, With([](Options& o) {
                   o.port = "0x378";
                   o.portAccess = PortAccess::kDirect;
                 })},
        Accepted{{"-h"}, With([](Options& o) { o.help = true; })}));

struct Refused {
  std::vector<std::string_view> args;
  std::string_view message;  // part of the error text
};

void PrintTo(const Refused& r, std::ostream* os) { *os << Joined(r.args); }

class RefusedOptions : public testing::TestWithParam<Refused> {};

// Looks for a fragment, so the wording around it may change freely, but the fragments in the table
// may not. The whole message is printed when the search fails.
TEST_P(RefusedOptions, SayWhy) {
  ParseResult r = ParseOptions(GetParam().args);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.find(GetParam().message), std::string::npos) << r.error;
}

// Several rows sit one step past a limit: 167772.16 s is 16777216 hundredths, one over 0xFFFFFF,
// and 655.36 s on the tracking CCD is 65536, one over 65535. Others fix how arguments are read:
// "-1" after -e is its value, not another option, and an empty value counts as none. The conflict
// of --kind with --ccd appears in both orders, because the answer must not depend on which comes
// first. The message uses the kind's name even when a number was given: 8 is reported as corva-p.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedOptions,
    testing::Values(
        Refused{{"--exposure"}, "--exposure needs"}, Refused{{"-e", "-1"}, "'-1' is not a time"},
        Refused{{"-e", "1s"}, "'1s' is not a time"}, Refused{{"-e", "167772.16"}, "is not a time"},
        Refused{{"-e", "nan"}, "is not a time"},
        Refused{{"--ccd", "1", "-e", "655.36"}, "at most 655.35"},
        Refused{{"--kind", "lumio", "--ccd", "tracking"}, "no tracking CCD (--kind lumio)"},
        Refused{{"--ccd", "1", "--kind", "8"}, "no tracking CCD (--kind corva-p)"},
        Refused{{"--kind", "corva-z"}, "not a camera kind"},
        Refused{{"--port", "/dev/parport0", "--kind", "lumio"},
                "--kind is for the simulated camera: a camera on --port has its own kind"},
        Refused{{"--wall-clock", "--port", "0x378"}, "--wall-clock is for the simulated camera"},
        Refused{{"--port", "0x378", "--scene", "s.fits"}, "--scene is for the simulated camera"},
        Refused{{"--port", ""}, "--port needs a parallel port"},
        Refused{{"--port", "0x378", "--port-access", "fast"}, "direct, ppdev or auto"},
        Refused{{"--port-access", "ppdev"}, "--port-access applies to a camera on --port only"},
        Refused{{"--kind", "256"}, "not a camera kind"}, Refused{{"--ccd", "2"}, "--ccd"},
        Refused{{"--bin", "4"}, "binning factor"}, Refused{{"--mode", "9"}, "readout mode"},
        Refused{{"--bin", "2", "--mode", "1"}, "give one"},
        Refused{{"--rows", "4"}, "modes 3 to 5"},
        Refused{{"--mode", "3", "--rows", "0"}, "row count"},
        Refused{{"--subframe", "1,2,3"}, "X,Y,WIDTH,HEIGHT"},
        Refused{{"--subframe", "1,2,3,4,5"}, "X,Y,WIDTH,HEIGHT"},
        Refused{{"--subframe", "-1,2,3,4"}, "X,Y,WIDTH,HEIGHT"},
        Refused{{"--cooling-mode", "3"}, "cooling mode"}, Refused{{"--cool", "70000"}, "setpoint"},
        Refused{{"--cool", "4096"}, "a setpoint from 0 to 4095"},
        Refused{{"--cooling-mode", "2", "--cool", "256"}, "the cooler's power, from 0 to 255"},
        Refused{{"--frame", "sky"}, "light, dark, bias or flat"},
        Refused{{"--shutter-code", "4"}, "shutter code"}, Refused{{"-o"}, "-o needs"},
        Refused{{"--output="}, "--output needs"}, Refused{{"--help=yes"}, "takes no value"},
        Refused{{"--frobnicate"}, "unknown option '--frobnicate'"},
        Refused{{"image.fits"}, "unexpected argument"},
        Refused{{"--guide-log", "g.csv"}, "--guide-log applies with --guide only"},
        Refused{{"--dither", "3"}, "--dither applies with --guide only"},
        Refused{{"--guide", "--ccd", "tracking"}, "the tracking CCD guides"},
        Refused{{"--guide", "--kind", "lumio"}, "no tracking CCD to guide with (--kind lumio)"},
        Refused{{"--guide", "--guide-exposure", "0"}, "from 0.01 to 655.35"},
        Refused{{"--guide", "--dither", "-1"}, "a distance"},
        Refused{{"--sim-drift", "0.1"}, "two rates"}, Refused{{"--sim-seeing", "x"}, "an rms"},
        Refused{{"--port", "0x378", "--sim-seeing", "1"}, "--sim-seeing is for the simulated"},
        Refused{{"--count", "0"}, "a count from 1 to 9999"}));

// mount is optional: it stays empty by default, --guide fills it with the default MountOptions,
// and a --sim- option fills it even without --guide. Expected defaults are taken from
// MountOptions{}, so changing a default there does not break this test.
TEST(GuidingOptions, TheMountIsTheDefaultOneWithWhatIsGiven) {
  ParseResult plain = ParseOptions(std::vector<std::string_view>{});
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.options.mount) << "without guiding the sky stands still";
  ParseResult guided = ParseOptions(std::vector<std::string_view>{"--guide"});
  ASSERT_TRUE(guided.ok()) << guided.error;
  ASSERT_TRUE(guided.options.mount);
  EXPECT_EQ(guided.options.mount->guideRate, sim::MountOptions{}.guideRate);
  ParseResult set = ParseOptions(std::vector<std::string_view>{
      "--sim-drift", "0.5,-0.25", "--sim-periodic-error", "12,600", "--sim-rotation", "-30"});
  ASSERT_TRUE(set.ok()) << set.error;
  // Stops the test here if no mount was made, since the lines below dereference it.
  ASSERT_TRUE(set.options.mount);
  EXPECT_EQ(set.options.mount->driftRaArcsecPerSecond, 0.5);
  EXPECT_EQ(set.options.mount->driftDecArcsecPerSecond, -0.25);
  EXPECT_EQ(set.options.mount->periodicErrorArcsec, 12);
  EXPECT_EQ(set.options.mount->periodicErrorSeconds, 600);
  // The value begins with a dash and must still be read as the argument of --sim-rotation.
  EXPECT_EQ(set.options.mount->rotationDegrees, -30);
  // --sim-seeing was not given, so setting the other values must leave this one at its default.
  EXPECT_EQ(set.options.mount->seeingArcsec, sim::MountOptions{}.seeingArcsec);
}

// The list is written out by hand, so an option is checked only once its name is added here.
TEST(HelpText, DocumentsEveryOption) {
  std::string help = HelpText("corva-capture");
  for (std::string_view option :
       {"--exposure", "--output", "--preview", "--frame", "--object", "--shutter-code", "--kind",
        "--wall-clock", "--scene", "--cool", "--cooling-mode", "--ccd", "--bin", "--mode", "--rows",
        "--subframe", "--dark", "--no-progress", "--help"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace corva::capture
