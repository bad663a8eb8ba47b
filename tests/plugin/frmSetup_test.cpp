// The setup dialog's behaviour through a fake view: what it shows, what it
// writes, which listener runs, and the plug-in's state before and after.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "FakeSetupView.h"
#include "LoopbackFixture.h"
#include "Plugin.h"
#include "TempDir.h"
#include "WaitUntil.h"
#include "frmSetup.h"
#include "settings.h"

namespace {

using Texts = std::vector<std::string>;

class SetupDialogTest : public LoopbackFixture {
 protected:
  void SetUp() override {
    LoopbackFixture::SetUp();
    FakeSetupView::User = nullptr;
    FakeSetupView::Available = true;
    FakeSetupView::Created = 0;
    FakeSetupView::BroughtToFront = 0;
    FakeSetupView::LastTexts.clear();
    OpenPlugin(dir.File("udp.ini"));
  }

  void TearDown() override {
    PluginStop();
    PluginClose();
    FakeSetupView::User = nullptr;
    LoopbackFixture::TearDown();
  }

  void OpenPlugin(const std::string& iniPath) { PluginOpen(&host, iniPath); }

  void WriteSettings(const std::string& text) const { dir.Write("udp.ini", text); }
  void WriteSettingsWithPort(std::int32_t settingsPort) const {
    WriteSettings("[Setup]\nPort=" + std::to_string(settingsPort) + "\n");
  }
  // The file's lines, each ended by "\n" whatever ending the writer chose.
  std::string Settings() const {
    std::ifstream file(dir.File("udp.ini"), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    std::string lines = text.str();
    std::erase(lines, '\r');
    return lines;
  }

  // The dialog's labels for the incoming event, in the table's order.
  static Texts EventLabels(const FakeSetupView& view) {
    Texts shown;
    for (const char* name : {"lblType", "lblID", "lblParam", "ECount", "E0Type", "E0Val", "E1Type",
                             "E1Val", "E2Type", "E2Val", "E3Type", "E3Val"})
      shown.push_back(view.Text(name));
    return shown;
  }

  // Sends the Event text through the dialog's Send and waits until the
  // dialog shows an event of `type`.
  static void SendThroughDialog(FakeSetupView& view, const std::string& text,
                                const std::string& type) {
    view.SetText("Event", text);
    view.Handlers().btnCheckClick();
    EXPECT_TRUE(view.PumpUntil([&] { return view.Text("lblType") == type; }))
        << "shown: " << testing::PrintToString(EventLabels(view))
        << " boxes: " << testing::PrintToString(view.ErrorBoxes);
  }

  // Waits until the listener the dialog started is bound: a datagram sent
  // before that would be lost.
  static void AwaitDialogListener(FakeSetupView& view) {
    const auto deadlockLimit = std::chrono::steady_clock::now() + DeadlockLimit;
    while (CurrentListener().ReceiveBufferBytes == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadlockLimit)
          << "no listener bound; boxes: " << testing::PrintToString(view.ErrorBoxes);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Holds 127.0.0.1:9876 (or finds it held by someone else), so that a
  // dialog opened on the defaults starts nothing on a port others may use.
  struct DefaultPortHeld {
    DefaultPortHeld() {
      EXPECT_EQ(CreateUdpSocket(socket), 0);
      BindUdpSocket(socket, "127.0.0.1", DefaultPort);
    }
    ~DefaultPortHeld() { CloseUdpSocket(socket); }
    SocketHandle socket = InvalidSocket;
  };

  static void Deliver(void*, const TEventMessage* record, int32_t param) {
    RecordEvent(record->EventType, record->EventID, param, record->Ext);
  }

  // Starts the plug-in for the host and waits until the host receives.
  void StartForHost() {
    PluginStart();
    for (int attempt = 0; attempt < 200 && WaitForEventsBriefly().empty(); ++attempt)
      Send("READY,R");
    ClearRecords();
  }
  static std::vector<std::string> WaitForEventsBriefly() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(50), [] { return !events.empty(); });
    return events;
  }

  TempDir dir;
  TalvexHost host{&Deliver, nullptr};
};

TEST_F(SetupDialogTest, DefaultsWithoutSettingsFile) {
  // With 9876 taken the defaults must still show, the probe must fail with
  // the port's own error and nothing may be written.
  const DefaultPortHeld held;
  FakeSetupView::User = [&](FakeSetupView& view) {
    EXPECT_EQ(view.PortText, "9876");
    EXPECT_EQ(view.Text("BoundIP"), "127.0.0.1");
    EXPECT_EQ(view.Text("Host"), "127.0.0.1");
    EXPECT_EQ(view.Text("Event"), "TEST,EVENT,1,'Testing','Extended','Parameters',2147483647");
    // The box names the field and what it holds.
    EXPECT_EQ(view.ErrorBoxes, Texts{"Winsock Error: Address already in use. (Listening IP: "
                                     "127.0.0.1, Port: 9876)"});
    EXPECT_FALSE(CurrentListener().Exists);
  };
  TSetupForm::Setup();
  EXPECT_FALSE(std::filesystem::exists(dir.File("udp.ini")));
}

TEST_F(SetupDialogTest, OpeningCentresOnTheWorkArea) {
  WriteSettingsWithPort(port);
  FakeSetupView::User = [](FakeSetupView& view) {
    // Work area 10, 20, 1000 x 700; outer size 212 x 403: 394 pixels left
    // and right of it, 148 above and 149 below (the odd one goes below).
    EXPECT_EQ(view.Left, 404);
    EXPECT_EQ(view.Top, 168);
  };
  TSetupForm::Setup();
}

TEST_F(SetupDialogTest, OpeningListensAndWritesTheSettingsShown) {
  WriteSettings("[Setup]\nPort=" + std::to_string(port) + "\nRemoteHost=localhost\n");
  FakeSetupView::User = [&](FakeSetupView& view) {
    EXPECT_EQ(view.PortText, std::to_string(port));
    EXPECT_EQ(view.Text("Host"), "localhost");
    AwaitDialogListener(view);
    EXPECT_EQ(view.Text("btnRestart"), "Restart");
    EXPECT_TRUE(view.ErrorBoxes.empty()) << testing::PrintToString(view.ErrorBoxes);
  };
  TSetupForm::Setup();
  EXPECT_EQ(Settings(), "[Setup]\nPort=" + std::to_string(port) +
                            "\nRemoteHost=localhost\nBoundIP=127.0.0.1\n");
}

TEST_F(SetupDialogTest, SendShowsTheDefaultEventAndWritesTheClientSettings) {
  WriteSettingsWithPort(port);
  FakeSetupView::User = [&](FakeSetupView& view) {
    AwaitDialogListener(view);
    SendThroughDialog(view, view.Text("Event"), "TEST");
    EXPECT_EQ(EventLabels(view), (Texts{"TEST", "EVENT", "1", "4", "S", "Testing", "S", "Extended",
                                        "S", "Parameters", "D", "2147483647"}));
    // Restart clears what the event showed, except the count.
    view.Handlers().Restart();
    EXPECT_EQ(EventLabels(view), (Texts{"<none>", "<none>", "<none>", "4", "N", "<none>", "N",
                                        "<none>", "N", "<none>", "N", "<none>"}));
  };
  TSetupForm::Setup();
  EXPECT_NE(Settings().find("RemoteHost=127.0.0.1\n"), std::string::npos) << Settings();
  EXPECT_TRUE(ErrorBoxes().empty()) << testing::PrintToString(ErrorBoxes());
}

struct ShownEventCase {
  const char* name;
  const char* datagram;
  Texts shown;  // lblType .. E3Val, as EventLabels lists them
};

class SetupDialogEventTest : public SetupDialogTest,
                             public testing::WithParamInterface<ShownEventCase> {};

TEST_P(SetupDialogEventTest, LabelsShowTheEvent) {
  WriteSettingsWithPort(port);
  FakeSetupView::User = [&](FakeSetupView& view) {
    AwaitDialogListener(view);
    SendThroughDialog(view, GetParam().datagram, GetParam().shown.front());
    EXPECT_EQ(EventLabels(view), GetParam().shown);
  };
  TSetupForm::Setup();
}

INSTANTIATE_TEST_SUITE_P(Events, SetupDialogEventTest,
                         testing::Values(ShownEventCase{"MinusOneAsIntegerAndParam",
                                                        "NEG,ONE,-1,-1",
                                                        {"NEG", "ONE", "-1", "1", "D", "4294967295",
                                                         "N", "<none>", "N", "<none>", "N",
                                                         "<none>"}},
                                         ShownEventCase{"TwoExtendedFields",
                                                        "TWO,FIELDS,$10,'first',7",
                                                        {"TWO", "FIELDS", "16", "2", "S", "first",
                                                         "D", "7", "N", "<none>", "N", "<none>"}},
                                         ShownEventCase{"NoExtendedFields",
                                                        "BARE,ID",
                                                        {"BARE", "ID", "0", "0", "N", "<none>", "N",
                                                         "<none>", "N", "<none>", "N", "<none>"}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct UnbindableCase {
  const char* name;
  bool atOpening;  // else typed, then Restart clicked
};

class SetupDialogUnbindableTest : public SetupDialogTest,
                                  public testing::WithParamInterface<UnbindableCase> {};

TEST_P(SetupDialogUnbindableTest, NonNumericAddressStartsNothingAndWritesNothing) {
  const std::string stored = GetParam().atOpening
                                 ? "[Setup]\nPort=" + std::to_string(port) + "\nBoundIP=localhost\n"
                                 : "[Setup]\nPort=" + std::to_string(port) + "\n";
  WriteSettings(stored);
  FakeSetupView::User = [&](FakeSetupView& view) {
    if (!GetParam().atOpening) {
      AwaitDialogListener(view);
      dir.Write("udp.ini", stored);  // undo what the opening wrote
      view.SetText("BoundIP", "local host");
      view.Handlers().Restart();
      EXPECT_EQ(view.Text("btnRestart"), "Start");
    }
    const std::string typed = GetParam().atOpening ? "localhost" : "local host";
    EXPECT_EQ(view.ErrorBoxes, Texts{"Winsock Error: Cannot assign requested address. (Listening "
                                     "IP: " +
                                     typed + ", Port: " + std::to_string(port) + ")"});
    EXPECT_FALSE(CurrentListener().Exists);
    view.ErrorBoxes.clear();
    view.Handlers().btnCheckClick();  // the dialog still works
    EXPECT_TRUE(view.ErrorBoxes.empty()) << testing::PrintToString(view.ErrorBoxes);
  };
  TSetupForm::Setup();
  EXPECT_EQ(FakeSetupView::Created, 1);
  // Send wrote the client settings; the server's stayed as they were.
  EXPECT_EQ(Settings(), stored + "RemoteHost=127.0.0.1\n");
}

INSTANTIATE_TEST_SUITE_P(Addresses, SetupDialogUnbindableTest,
                         testing::Values(UnbindableCase{"StoredAtOpening", true},
                                         UnbindableCase{"TypedThenRestart", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the edit shows is the real views' to hold (tests/fltk, tests/win32);
// here the port the opening writes.
TEST_F(SetupDialogTest, StoredPortAboveTheRangeIsWrittenAsItsMaximum) {
  WriteSettings("[Setup]\nPort=70000\n");
  TSetupForm::Setup();
  EXPECT_EQ(Settings(), "[Setup]\nPort=65535\nBoundIP=127.0.0.1\n");
}

TEST_F(SetupDialogTest, RefusedWriteIsShownAndSkipsTheRestOfTheHandler) {
  // A settings path in a folder that does not exist cannot be written, even
  // by root.
  const std::string unwritable = dir.File("missing/udp.ini");
  OpenPlugin(unwritable);
  const DefaultPortHeld held;  // the opening reads the defaults
  FakeSetupView::User = [&](FakeSetupView& view) {
    EXPECT_EQ(view.ErrorBoxes, Texts{"Winsock Error: Address already in use. (Listening IP: "
                                     "127.0.0.1, Port: 9876)"});
    view.PortText = std::to_string(port);
    view.ErrorBoxes.clear();
    view.Handlers().Restart();
    // One box: the port's write failed and BoundIP's was not tried.
    EXPECT_EQ(view.ErrorBoxes,
              Texts{"Unable to write to " + unwritable + ": No such file or directory"});
    EXPECT_TRUE(CurrentListener().Exists);
    AwaitDialogListener(view);
    view.ErrorBoxes.clear();
    SendThroughDialog(view, "SENT,ANYWAY", "SENT");
    EXPECT_EQ(view.ErrorBoxes,
              Texts{"Unable to write to " + unwritable + ": No such file or directory"});
  };
  TSetupForm::Setup();
  EXPECT_FALSE(std::filesystem::exists(unwritable));
}

TEST_F(SetupDialogTest, WhileOpenEventsStayInTheDialogThenReachTheHostAgain) {
  WriteSettingsWithPort(port);
  StartForHost();
  FakeSetupView::User = [&](FakeSetupView& view) {
    AwaitDialogListener(view);  // the host's listener gave the port up
    SendThroughDialog(view, "IN,DIALOG", "IN");
  };
  TSetupForm::Setup();
  EXPECT_TRUE(CurrentListener().Started);
  for (int attempt = 0; attempt < 200 && WaitForEventsBriefly().empty(); ++attempt)
    Send("BACK,HOST");
  const auto delivered = WaitForEvents(1);
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered.front(), "BACK|HOST|0|");
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), "IN|DIALOG|0|"), 0);
  EXPECT_TRUE(ErrorBoxes().empty()) << testing::PrintToString(ErrorBoxes());
}

TEST_F(SetupDialogTest, ClosingWhenStoppedLeavesNothingListening) {
  WriteSettingsWithPort(port);
  FakeSetupView::User = [](FakeSetupView& view) { AwaitDialogListener(view); };
  TSetupForm::Setup();
  EXPECT_FALSE(CurrentListener().Started);
  EXPECT_FALSE(CurrentListener().Exists);
  EXPECT_EQ(Plugin().SetupForm, nullptr);
}

// A host's timer that fires while the dialog is open stops and closes the
// plug-in: Close ends the dialog, and Setup then starts nothing.
TEST_F(SetupDialogTest, CloseWhileTheDialogIsOpenEndsIt) {
  WriteSettingsWithPort(port);
  StartForHost();
  bool closedByClose = false;
  FakeSetupView::User = [&](FakeSetupView& view) {
    AwaitDialogListener(view);
    PluginStop();
    PluginClose();
    closedByClose = view.Closed();
  };
  TSetupForm::Setup();
  EXPECT_TRUE(closedByClose);
  EXPECT_FALSE(CurrentListener().Started);
  EXPECT_FALSE(CurrentListener().Exists);
  EXPECT_EQ(Plugin().SetupForm, nullptr);
  OpenPlugin(dir.File("udp.ini"));  // for TearDown's Close
}

// The port typed in the dialog and listened on by its Restart is written;
// the host's listener, started again once the dialog closes, reads it and
// listens there, no longer on the old port.
TEST_F(SetupDialogTest, HostListensOnThePortChangedThroughTheDialog) {
  WriteSettingsWithPort(port);
  StartForHost();
  const std::int32_t old = port;
  std::int32_t changed = UnpickedPort();
  while (changed == old) changed = UnpickedPort();
  FakeSetupView::User = [&](FakeSetupView& view) {
    AwaitDialogListener(view);
    view.PortText = std::to_string(changed);
    view.Handlers().Restart();
    EXPECT_TRUE(view.ErrorBoxes.empty()) << testing::PrintToString(view.ErrorBoxes);
  };
  TSetupForm::Setup();
  EXPECT_NE(Settings().find("Port=" + std::to_string(changed) + "\n"), std::string::npos)
      << Settings();
  port = changed;
  StartForHost();  // sends until the host's listener hears it
  Send("AFTER,DIALOG");
  EXPECT_EQ(WaitForEvents(1), Texts{"AFTER|DIALOG|0|"});
  port = old;
  EXPECT_TRUE(WaitUntil([&] {
    SocketHandle probe = InvalidSocket;
    if (CreateUdpSocket(probe) != 0) return false;
    const bool free = BindUdpSocket(probe, "127.0.0.1", old) == 0;
    CloseUdpSocket(probe);
    return free;
  })) << "the old port "
      << old << " is still held";
}

// Setup from the host's thread while the listener is held inside the
// handling of HOLD, with datagrams waiting behind it: the dialog takes the
// listening over, the handling is let go, and none of those waiting reaches
// the host, during the dialog or after it.
std::atomic<bool> setupDecided{false};

TEST_F(SetupDialogTest, SetupFromTheHostsThreadDiscardsTheBacklog) {
  WriteSettingsWithPort(port);
  static std::atomic<bool> held{false};
  static std::atomic<bool> release{false};
  held = false;
  release = false;
  setupDecided = false;
  host.Deliver = [](void*, const TEventMessage* record, int32_t param) {
    if (std::string(record->EventType) == "HOLD") {
      held = true;
      WaitUntil([] { return release.load(); });
    }
    RecordEvent(record->EventType, record->EventID, param, record->Ext);
  };
  StartForHost();
  Send("HOLD,H");
  ASSERT_TRUE(WaitUntil([] { return held.load(); }));
  for (int i = 0; i < 5; ++i) Send("QUEUED," + std::to_string(i));
  // Into the backlog, which its second reader fills while the host is busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SetEntryStepHook([](EntryCall call, EntryStep step) {
    if (call == EntryCall::Setup && step == EntryStep::Decided) setupDecided = true;
  });
  std::thread hostThread([] { TSetupForm::Setup(); });
  const bool decided = WaitUntil([] { return setupDecided.load(); });
  release = true;
  hostThread.join();
  SetEntryStepHook(nullptr);
  ASSERT_TRUE(decided) << "Setup never took the listening over";
  ASSERT_TRUE(WaitUntil([] { return CurrentListener().ListeningPort != 0; }));
  Send("AFTER,SETUP");
  EXPECT_EQ(WaitForEvents(2), (Texts{"HOLD|H|0|", "AFTER|SETUP|0|"}));
}

// The handling of an event opens the dialog (the host's "settings" event):
// once the dialog closes, the plug-in listens for the host again, yet the
// new listener delivers nothing until that handling has returned.
TEST_F(SetupDialogTest, SetupInsideTheHandlingOfAnEventDelaysTheNextDelivery) {
  WriteSettingsWithPort(port);
  static std::atomic<int> inside{0};
  static std::atomic<int> mostInside{0};
  static std::int32_t namedPort = 0;
  namedPort = port;
  host.Deliver = [](void*, const TEventMessage* record, int32_t param) {
    const int now = ++inside;
    for (int most = mostInside; most < now && !mostInside.compare_exchange_weak(most, now);) {
    }
    if (std::string(record->EventType) == "SETUP") {
      TSetupForm::Setup();
      if (!WaitUntil([] { return CurrentListener().ListeningPort != 0; })) {
        ADD_FAILURE() << "no listener of the dialog's bound a port within 30 s";
      }
      for (int i = 0; i < 3; ++i) SendDatagram(namedPort, "AFTER," + std::to_string(i));
      // Working on: a delivery that overlapped this one would show meanwhile.
      const auto workedEnough = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (mostInside < 2 && std::chrono::steady_clock::now() < workedEnough) {
        std::this_thread::yield();
      }
    }
    RecordEvent(record->EventType, record->EventID, param, record->Ext);
    --inside;
  };
  StartForHost();
  Send("SETUP,S");
  EXPECT_EQ(WaitForEvents(4), (Texts{"SETUP|S|0|", "AFTER|0|0|", "AFTER|1|0|", "AFTER|2|0|"}));
  EXPECT_EQ(mostInside, 1) << "two deliveries overlapped";
}

// The dialog reads the senders allowed as Start does: a list it cannot read
// starts no listener of the dialog's either.
TEST_F(SetupDialogTest, AnUnreadableAllowedSendersListStartsNoListener) {
  WriteSettings("[Setup]\nPort=" + std::to_string(port) + "\nAllowedSenders=host.example\n");
  FakeSetupView::User = [](FakeSetupView& view) {
    EXPECT_EQ(view.ErrorBoxes,
              Texts{"AllowedSenders: \"host.example\" is not an IPv4 address or network"});
    EXPECT_FALSE(CurrentListener().Exists);
  };
  TSetupForm::Setup();
}

TEST_F(SetupDialogTest, SecondSetupWhileOpenBringsTheOpenOneToFront) {
  WriteSettingsWithPort(port);
  FakeSetupView::User = [](FakeSetupView&) { TSetupForm::Setup(); };
  TSetupForm::Setup();
  EXPECT_EQ(FakeSetupView::Created, 1);
  EXPECT_EQ(FakeSetupView::BroughtToFront, 1);
}

TEST_F(SetupDialogTest, WithoutAViewThePluginStaysAsItWas) {
  WriteSettingsWithPort(port);
  StartForHost();
  FakeSetupView::Available = false;
  TSetupForm::Setup();
  EXPECT_TRUE(CurrentListener().Started);
  Send("STILL,HOST");
  EXPECT_EQ(WaitForEvents(1), Texts{"STILL|HOST|0|"});
}

TEST_F(SetupDialogTest, BurstKeepsOnlyTheLatestEventAndOneWakeUp) {
  WriteSettingsWithPort(port);
  FakeSetupView::User = [](FakeSetupView& view) {
    // The listener's side, as fast as it can: never blocked by the dialog,
    // which handles nothing meanwhile.
    std::thread listener([] {
      TExtParams ext{};
      for (std::int32_t param = 1; param <= 1000; ++param)
        TSetupForm::ShowIncomingEvent("BURST", "B", param, ext);
    });
    listener.join();
    EXPECT_TRUE(view.PumpUntil([&] { return view.Text("lblType") == "BURST"; }));
    EXPECT_EQ(view.Text("lblParam"), "1000");
    EXPECT_EQ(view.RedundantWakes, 0);
  };
  TSetupForm::Setup();
}

TEST_F(SetupDialogTest, EventAfterCloseReachesNoDialog) {
  TExtParams ext{};
  TSetupForm::ShowIncomingEvent("LATE", "L", 1, ext);  // no dialog: nothing happens
  EXPECT_EQ(FakeSetupView::Created, 0);
}

struct PortTextCase {
  const char* name;
  const char* text;
  std::int32_t value;
  const char* afterLeaving;
};

class PortBoxTest : public testing::TestWithParam<PortTextCase> {};

TEST_P(PortBoxTest, ReadsAndLeavesTheText) {
  EXPECT_EQ(PortBoxValue(GetParam().text), GetParam().value);
  EXPECT_EQ(PortBoxTextOnLeaving(GetParam().text), GetParam().afterLeaving);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PortBoxTest,
    testing::Values(PortTextCase{"Plain", "9876", 9876, "9876"},
                    PortTextCase{"DecimalFraction", "98.76", 1, "98.76"},
                    PortTextCase{"Empty", "", 1, ""}, PortTextCase{"Letters", "abc", 1, "abc"},
                    PortTextCase{"AboveRange", "70000", 65535, "65535"},
                    PortTextCase{"Zero", "0", 1, "1"}, PortTextCase{"Negative", "-5", 1, "1"},
                    PortTextCase{"PlusSign", "+80", 80, "+80"},
                    PortTextCase{"HugeNumber", "99999999999", 1, "99999999999"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortBoxTyping, TakesDigitsSignsAndTheDecimalSeparatorOnly) {
  std::string taken;
  for (char typed : std::string("0129+-.,xe $")) {
    if (PortBoxAccepts(typed, '.')) taken += typed;
  }
  EXPECT_EQ(taken, "0129+-.");
  EXPECT_TRUE(PortBoxAccepts(',', ','));
}

}  // namespace
