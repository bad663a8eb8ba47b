// The real FLTK dialog, opened through libtalvex.so's Setup as a host opens
// it, under a virtual X display: its texts fit at two font sizes, Send
// clicked and Enter pressed with real X events, a screenshot kept, the
// window gone when Setup returns however it was closed, a pasted line break
// kept out of the edits, a host that uses FLTK itself, and the host
// receiving events again once the dialog closed.
#include "DialogHost.h"
#include "ErrorBox.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

namespace {

bool HaveDisplay() { return std::getenv("DISPLAY") != nullptr; }

/// A display that no X server holds now: neither its lock file nor its
/// socket exists. Looked for at run time, since any number named here could
/// be another run's.
std::string UnheldDisplay() {
  for (int number = 1000 + getpid() % 1000;; ++number) {
    const std::string n = std::to_string(number);
    if (!std::filesystem::exists("/tmp/.X" + n + "-lock") &&
        !std::filesystem::exists("/tmp/.X11-unix/X" + n))
      return ":" + n;
  }
}
#define SKIP_WITHOUT_DISPLAY() \
  if (!HaveDisplay())          \
  GTEST_SKIP() << "no display: run it under scripts/with-xvfb.sh (scripts/test.sh does)"

// ---- Every text whole, at two font sizes -----------------------------------

struct FontCase {
  const char* name;
  double dotsPerInch;
};

// Each label and the control its text must end short of.
const std::pair<const char*, const char*> LabelsAndTheirRightNeighbours[] = {
    {"Label1", "SrvPort"},  {"Label5", "BoundIP"},      {"Label7", "Host"},
    {"Label8", "Event"},    {"Label2", "lblType"},      {"Label3", "lblID"},
    {"Label4", "lblParam"}, {"Label13", "ECount"},      {"Label9", "E0Type"},
    {"E0Type", "E0Val"},    {"Label10", "E1Type"},      {"E1Type", "E1Val"},
    {"Label11", "E2Type"},  {"E2Type", "E2Val"},        {"Label12", "E3Type"},
    {"E3Type", "E3Val"},    {"btnRestart", "GroupBox1"}};

class TextFitTest : public testing::TestWithParam<FontCase> {};

TEST_P(TextFitTest, EveryLabelEndsShortOfItsNeighbourAndTheWarningShowsWhole) {
  SKIP_WITHOUT_DISPLAY();
  fl_open_display();
  const int fontSize = DialogFontSize(GetParam().dotsPerInch);
  const TextMeasure measure = FltkMeasure(fontSize);
  const double scale = DialogScale(measure);
  ExpectedDialog dialog{fontSize, scale, PlaceControls(scale)};
  std::vector<std::string> problems;
  for (const auto& [labelName, neighbourName] : LabelsAndTheirRightNeighbours) {
    const PlacedControl& label = dialog.Control(labelName);
    const PlacedControl& neighbour = dialog.Control(neighbourName);
    const int textEnd = label.left + measure.width(label.row->text);
    // A group box is a neighbour from inside: its right edge.
    const int roomEnd =
        neighbour.row->kind == ControlKind::GroupBox ? neighbour.right() : neighbour.left;
    if (textEnd >= roomEnd)
      problems.push_back(std::string(labelName) + " ends at " + std::to_string(textEnd) + ", " +
                         neighbourName + " begins at " + std::to_string(roomEnd));
  }
  const PlacedControl& warning = dialog.Control("Label6");
  const int warningHeight = measure.wrappedHeight(warning.row->text, warning.width);
  if (warningHeight > warning.height)
    problems.push_back("Label6 needs " + std::to_string(warningHeight) + " pixels, has " +
                       std::to_string(warning.height));
  EXPECT_EQ(problems, std::vector<std::string>{}) << "font " << fontSize << " px, scale " << scale;
  // Text about 8 points high: the window grows with the resolution.
  const double sizeRatio = scale * DefaultDotsPerInch / GetParam().dotsPerInch;
  EXPECT_GT(sizeRatio, 1.0) << "scale " << scale;
  EXPECT_LT(sizeRatio, 1.4) << "scale " << scale;
}

INSTANTIATE_TEST_SUITE_P(Resolutions, TextFitTest,
                         testing::Values(FontCase{"Dpi96", 96}, FontCase{"Dpi192", 192}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The dialog through the plug-in's Setup --------------------------------

class FltkDialogTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveDisplay())
      GTEST_SKIP() << "no display: run it under scripts/with-xvfb.sh (scripts/test.sh does)";
    expected = ExpectDialogOnThisDisplay();
    ASSERT_TRUE(host.Load());
    host.Start();
    ASSERT_TRUE(host.Receives("BEFORE,SETUP", "BEFORE|SETUP|0"));
  }

  // Setup on this, the host's thread, while `act` plays the person on
  // another; whatever it found wrong comes back as lines. A dialog that
  // `act` did not close is closed as the window manager would, so that a
  // person who missed fails the case instead of hanging it.
  std::vector<std::string> SetupWhile(
      const std::function<void(Person&, std::vector<std::string>&)>& act) {
    std::vector<std::string> problems;
    std::atomic<bool> setupReturned{false};
    std::thread person([&] {
      Person someone(expected);
      if (someone.FindDialog()) {
        act(someone, problems);
      } else {
        problems.push_back("no dialog appeared");
      }
      if (WaitFor([&] { return setupReturned.load(); })) return;
      problems.push_back("Setup had not returned " + std::to_string(DeadlockLimit.count()) +
                         " s after the person was done: the dialog was closed for it");
      // An error box the person did not expect holds the dialog: it goes first.
      do {
        for (const char* caption : {ErrorBoxCaption.data(), DialogCaption}) {
          if (const Window left = someone.Probe().ViewableWindow(caption))
            someone.Probe().AskToClose(left);
        }
      } while (!WaitFor([&] { return setupReturned.load(); }, std::chrono::seconds(1)));
    });
    host.Setup();
    setupReturned = true;
    person.join();
    // Gone from the screen once Setup returned, whatever closed it.
    if (XProbe().ViewableWindow()) problems.push_back("the window is still on screen");
    return problems;
  }

  ExpectedDialog expected;
  PluginHost host;
};

TEST_F(FltkDialogTest, ShowsTheSentEventAtItsScaleAndHandsBackToTheHost) {
  const std::string screenshot = std::string(TALVEX_SCREENSHOT_DIR) + "/setup-linux.png";
  std::filesystem::remove(screenshot);
  const auto problems = SetupWhile([&](Person& person, std::vector<std::string>& problems) {
    const auto [width, height] = person.Probe().Size(person.Dialog());
    if (width != Scaled(SetupClientWidth, expected.scale) ||
        height != Scaled(SetupClientHeight, expected.scale))
      problems.push_back("client area " + std::to_string(width) + " x " + std::to_string(height) +
                         " at scale " + std::to_string(expected.scale));
    if (!person.SendUntilShown()) problems.push_back("the sent event never showed");
    if (!person.Screenshot(screenshot)) problems.push_back("no screenshot");
    // Enter in an edit presses the default button, Close.
    person.ClickThenKeys("Host", "Return");
  });
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(screenshot)) << screenshot;
  // Closed: the host gets events again, and none that the dialog showed.
  EXPECT_TRUE(host.Receives("AFTER,SETUP", "AFTER|SETUP|0"));
  EXPECT_FALSE(host.Received("TEST|EVENT|1"));
}

// A stored port above the range shows in the real edit as its maximum: the
// edit looks as it does with 65535 stored, and not as with the host's port.
TEST_F(FltkDialogTest, StoredPortAboveTheRangeShowsItsMaximum) {
  std::vector<std::string> problems;
  const auto portEditWith = [&](const std::string& stored) {
    host.dir.Write("udp.ini", "[Setup]\nPort=" + stored + "\n");
    std::vector<unsigned long> looks;
    const auto found = SetupWhile([&](Person& person, std::vector<std::string>& problems) {
      // Drawn (not one colour) and the same twice: the edit has settled.
      std::vector<unsigned long> last;
      if (!WaitFor([&] {
            const auto now = person.Looks("SrvPort");
            const bool drawn =
                std::adjacent_find(now.begin(), now.end(), std::not_equal_to<>()) != now.end();
            const bool settled = drawn && now == last;
            last = now;
            return settled;
          }))
        problems.push_back("SrvPort never settled with Port=" + stored);
      looks = last;
      person.Click("btnClose");
    });
    problems.insert(problems.end(), found.begin(), found.end());
    return looks;
  };
  const auto maximum = portEditWith("65535");
  const auto above = portEditWith("70000");
  const auto own = portEditWith(std::to_string(host.port));  // the host listens there again
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_FALSE(maximum.empty());
  EXPECT_EQ(above, maximum) << "70000 does not show as 65535";
  EXPECT_NE(own, maximum) << "the edit shows no port at all";
  EXPECT_TRUE(host.Receives("AFTER,PORT", "AFTER|PORT|0"));
}

struct CloseCase {
  const char* name;
  std::function<void(const Person&)> close;
};

class DialogCloseTest : public FltkDialogTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(DialogCloseTest, WindowIsGoneWhenSetupReturns) {
  const auto problems =
      SetupWhile([](Person& person, std::vector<std::string>&) { GetParam().close(person); });
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_TRUE(host.Receives("AFTER,CLOSE", "AFTER|CLOSE|0"));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, DialogCloseTest,
    testing::Values(
        CloseCase{"CloseButton", [](const Person& person) { person.Click("btnClose"); }},
        CloseCase{"EnterInAnEdit",
                  [](const Person& person) { person.ClickThenKeys("BoundIP", "Return"); }},
        CloseCase{"WindowManagerClose",
                  [](const Person& person) { person.Probe().AskToClose(person.Dialog()); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A pasted "127.0.0.1", a line break and "[Other]", over another text, must
// not reach udp.ini as a second line that opens a section: the edit takes
// the first line only.
struct PasteCase {
  const char* name;
  const char* pasted;
};

class PasteTest : public FltkDialogTest, public testing::WithParamInterface<PasteCase> {};

TEST_P(PasteTest, EditTakesTheFirstLineOnly) {
  const auto problems = SetupWhile([&](Person& person, std::vector<std::string>& problems) {
    // The edit as it shows its own "127.0.0.1", the cursor at the end; then
    // another text, so that a paste that never happened cannot pass as one.
    person.ClickThenKeys("BoundIP", "End");
    const auto typed = person.Looks("BoundIP");
    person.ClickThenKeys("BoundIP", "ctrl+a 1 0 period 9");
    if (!WaitFor([&] { return person.Looks("BoundIP") != typed; }, std::chrono::seconds(5)))
      problems.push_back("BoundIP took no typed text");
    // This process owns the clipboard; its FLTK answers the dialog's request
    // only while it waits for events, so it waits here until it was asked.
    const std::string pasted = GetParam().pasted;
    Fl::copy(pasted.c_str(), static_cast<int>(pasted.size()), 1);
    std::thread keys([&] { person.ClickThenKeys("BoundIP", "ctrl+a ctrl+v"); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) Fl::wait(0.05);
    keys.join();
    // The same text, so the same picture; the line break would show as ^J
    // or ^M, with the rest after it.
    if (person.Looks("BoundIP") != typed)
      problems.push_back("BoundIP shows other than 127.0.0.1 alone");
    person.Click("btnRestart");
    if (!person.SendUntilShown()) problems.push_back("no event after the paste and Restart");
    person.Click("btnClose");
  });
  EXPECT_EQ(problems, std::vector<std::string>{});
  std::ifstream file(host.dir.File("udp.ini"));
  std::stringstream written;
  written << file.rdbuf();
  EXPECT_NE(written.str().find("BoundIP=127.0.0.1\r\n"), std::string::npos) << written.str();
  EXPECT_EQ(written.str().find("[Other]"), std::string::npos) << written.str();
  EXPECT_TRUE(host.Receives("AFTER,PASTE", "AFTER|PASTE|0"));
}

INSTANTIATE_TEST_SUITE_P(LineBreaks, PasteTest,
                         testing::Values(PasteCase{"CrLf", "127.0.0.1\r\n[Other]"},
                                         PasteCase{"Lf", "127.0.0.1\n[Other]"},
                                         PasteCase{"Cr", "127.0.0.1\r[Other]"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A host that uses FLTK itself ------------------------------------------

struct FltkHostCase {
  const char* name;
  bool locks;        // the host called Fl::lock()
  bool otherThread;  // the second Setup runs on a thread of its own
};

class FltkHostTest : public FltkDialogTest, public testing::WithParamInterface<FltkHostCase> {};

// The host opened its display through FLTK (ExpectDialogOnThisDisplay did,
// as such a host does at start); standard input is a pipe, so anything
// written to descriptor 0 would show there.
TEST_P(FltkHostTest, DialogShowsEventsAndWritesToNoDescriptorOfTheHost) {
  int input[2];
  ASSERT_EQ(pipe2(input, O_NONBLOCK), 0);
  const int savedInput = dup(0);
  dup2(input[0], 0);
  if (GetParam().locks) Fl::lock();
  const auto showsSentEvent = [&] {
    return SetupWhile([](Person& person, std::vector<std::string>& problems) {
      if (!person.SendUntilShown()) problems.push_back("the sent event never showed");
      person.Click("btnClose");
    });
  };
  EXPECT_EQ(showsSentEvent(), std::vector<std::string>{});
  std::vector<std::string> second;
  if (GetParam().otherThread) {
    std::thread([&] { second = showsSentEvent(); }).join();
  } else {
    second = showsSentEvent();
  }
  EXPECT_EQ(second, std::vector<std::string>{});
  if (GetParam().locks) Fl::unlock();
  char written[16];
  EXPECT_EQ(read(0, written, sizeof written), -1) << "the module wrote to descriptor 0";
  dup2(savedInput, 0);
  close(savedInput);
  close(input[0]);
  close(input[1]);
  EXPECT_TRUE(host.Receives("AFTER,FLTK", "AFTER|FLTK|0"));
}

INSTANTIATE_TEST_SUITE_P(Hosts, FltkHostTest,
                         testing::Values(FltkHostCase{"WithoutLock", false, false},
                                         FltkHostCase{"WithLock", true, false},
                                         FltkHostCase{"SecondSetupOnAnotherThread", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- No dialog --------------------------------------------------------------

enum class DisplayGiven { Unset, Unheld };

struct NoDialogCase {
  const char* name;
  DisplayGiven display;
  bool withModule;
  const char* reason;  // the end of the one line on stderr
};

class NoDialogTest : public testing::TestWithParam<NoDialogCase> {
 protected:
  void SetUp() override {
    if (const char* display = std::getenv("DISPLAY")) savedDisplay = display;
  }
  void TearDown() override {
    if (!savedDisplay.empty()) setenv("DISPLAY", savedDisplay.c_str(), 1);
  }
  std::string savedDisplay;
};

// The host's process goes on, the plug-in as it was: one line says why.
TEST_P(NoDialogTest, SetupWritesOneLineAndReturns) {
  const NoDialogCase& row = GetParam();
  if (row.display == DisplayGiven::Unheld) {
    setenv("DISPLAY", UnheldDisplay().c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  PluginHost host;
  ASSERT_TRUE(host.Load(row.withModule));
  host.Start();
  ASSERT_TRUE(host.Receives("BEFORE,SETUP", "BEFORE|SETUP|0"));
  testing::internal::CaptureStderr();
  host.Setup();
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  EXPECT_EQ(written.rfind("Talvex: The setup dialog cannot be shown: ", 0), 0u) << written;
  EXPECT_NE(written.find(row.reason), std::string::npos) << written;
  EXPECT_TRUE(host.Receives("STILL,HOST", "STILL|HOST|0"));
}

INSTANTIATE_TEST_SUITE_P(
    Missing, NoDialogTest,
    testing::Values(NoDialogCase{"DisplayUnset", DisplayGiven::Unset, true,
                                 "there is no display (DISPLAY is not set)\n"},
                    NoDialogCase{"DisplayUnreachable", DisplayGiven::Unheld, true,
                                 "the display named by DISPLAY cannot be opened\n"},
                    NoDialogCase{"ModuleMissing", DisplayGiven::Unheld, false,
                                 "libtalvex-setup.so: cannot open shared object file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
