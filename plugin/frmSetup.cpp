// frmSetup.cpp - Setup, the dialog's handlers and its live event display.
#include "frmSetup.h"

#include <utility>

#include "AllowedSenders.h"
#include "Boundary.h"
#include "ErrorBox.h"
#include "Listener.h"
#include "Plugin.h"
#include "settings.h"
#include "udp.h"

namespace {

constexpr std::string_view NoValue = "<none>";
constexpr std::string_view EmptySlot = "N";

// The handlers find a slot's labels by name: "E" + slot + "Type" or "Val".
// Built by appending: MinGW's GCC 12 misreads an insert at the front as an
// overlapping copy (-Wrestrict).
std::string SlotLabel(int slot, std::string_view part) {
  std::string label(1, 'E');
  label.append(std::to_string(slot)).append(part);
  return label;
}

}  // namespace

IncomingEventTexts FormatIncomingEvent(std::string_view EventType, std::string_view EventID,
                                       std::int32_t Param, const TExtParams& Ext) {
  IncomingEventTexts texts;
  texts.Type = std::string(EventType);  // moved in whole, for the same reason
  texts.ID = std::string(EventID);
  texts.Param = std::to_string(Param);
  texts.Count = std::to_string(Ext.Count);
  for (int slot = 0; slot < 4; ++slot) {
    const auto i = static_cast<std::size_t>(slot);
    if (slot >= Ext.Count) {
      texts.SlotKind[i] = std::string(EmptySlot);
      texts.SlotValue[i] = std::string(NoValue);
    } else if (Ext.Kind[i] != ekString) {
      texts.SlotKind[i] = std::string(1, 'D');
      texts.SlotValue[i] = std::to_string(Ext.Value[i]);  // unsigned: -1 shows 4294967295
    } else {
      texts.SlotKind[i] = std::string(1, 'S');
      texts.SlotValue[i] = std::string(TalvexExtString(&Ext, slot));
    }
  }
  return texts;
}

void TSetupForm::Setup() {
  TSetupForm form;
  switch (ReserveSetup(form, &CloseView)) {
    case SetupBegun::Began:
      return form.ShowDialog();
    case SetupBegun::AlreadyOpen:
      return BringSetupToFront(&BringViewToFront);
    case SetupBegun::NotOpen:
      return ShowError(NotOpenError);
    case SetupBegun::Closed:
      return;  // a Close, maybe on another thread, won
  }
}

void TSetupForm::ShowDialog() {
  // Ended however the dialog ends, an exception included: nothing may call
  // into a dialog that is gone, and the host's listener comes back.
  struct Open {
    Open() = default;
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    ~Open() { EndSetup(); }
  } open;
  std::unique_ptr<SetupView> view = CreateSetupView(*this);
  if (!view) return;  // the reason is on the error stream
  {
    std::lock_guard lock(SetupFormMutex());
    view_ = std::move(view);
    if (closeRequested_) return;  // Close came first
  }
  if (TakeOverListening()) view_->ShowModal();
}

void TSetupForm::CloseView(TSetupForm& form) {
  form.closeRequested_ = true;
  if (form.view_) form.view_->RequestClose();
}

void TSetupForm::BringViewToFront(TSetupForm& form) {
  if (form.view_) form.view_->BringToFront();
}

void TSetupForm::ShowIncomingEvent(std::string_view EventType, std::string_view EventID,
                                   std::int32_t Param, const TExtParams& Ext) {
  // Formatted before the lock: the event's strings live only during this call.
  IncomingEventTexts texts = FormatIncomingEvent(EventType, EventID, Param, Ext);
  std::lock_guard lock(SetupFormMutex());
  if (TSetupForm* form = Plugin().SetupForm) form->KeepPendingEvent(std::move(texts));
}

void TSetupForm::FormShow() {
  RunGuarded("show the setup dialog", [this] { PlaceAndFill(); });
}

void TSetupForm::Restart() {
  RunGuarded("restart the dialog's listener", [this] { RestartListener(); });
}

void TSetupForm::btnCheckClick() {
  RunGuarded("send the test event", [this] { SendTestEvent(); });
}

void TSetupForm::btnCloseClick() {
  RunGuarded("close the setup dialog", [this] { view_->Close(); });
}

void TSetupForm::ShowPendingEvent() {
  RunGuarded("show the incoming event", [this] { TakePendingEvent(); });
}

void TSetupForm::PlaceAndFill() {
  const ScreenRect area = view_->WorkArea();
  const ScreenRect outer = view_->OuterBounds();
  view_->MoveTo(area.Left + (area.Width - outer.Width) / 2,
                area.Top + (area.Height - outer.Height) / 2);
  const std::string& ini = Plugin().IniPath;
  view_->SetPortValue(ReadIniInteger(ini, SettingsSection, PortKey, DefaultPort));
  view_->SetText("BoundIP", ReadIniString(ini, SettingsSection, BoundIPKey, DefaultBoundIP));
  view_->SetText("Host", ReadIniString(ini, SettingsSection, RemoteHostKey, DefaultRemoteHost));
  RestartListener();
}

void TSetupForm::RestartListener() {
  ClearIncomingLabels();
  bool hadOne = false;
  const std::optional<std::uint64_t> restart = StopDialogListener(hadOne);
  if (!restart) return;  // closing
  if (hadOne) view_->SetText("btnRestart", "Start");
  // The stopped listener's last event must not overwrite the cleared labels.
  DropPendingEvent();
  const std::string ip = view_->Text("BoundIP");
  const std::int32_t port = view_->PortValue();
  std::string error;
  const std::optional<AllowedSenders> allowed = ReadAllowedSenders(Plugin().IniPath, error);
  if (!allowed) return view_->ShowErrorBox(error);  // nobody is heard
  const std::string groupInterface =
      ReadIniString(Plugin().IniPath, SettingsSection, MulticastInterfaceKey, "");
  if (!ProbeAddress(ip, port, groupInterface)) return;
  OwnedListener listener(new TUdpListener());
  listener->Port = port;
  listener->BoundIP = ip;
  listener->MulticastInterface = groupInterface;
  listener->Allowed = *allowed;
  listener->OnEvent = &ShowIncomingEvent;
  switch (RunDialogListener(*restart, std::move(listener))) {
    case DialogListenerRun::Running:
      break;
    case DialogListenerRun::NoThread:
      view_->ShowErrorBox(ListenerThreadError);
      break;
    case DialogListenerRun::NotWanted:
      return;  // closing, or restarted meanwhile
  }
  view_->SetText("btnRestart", "Restart");
  if (!WriteOrShow(PortKey, port)) return;
  WriteOrShow(BoundIPKey, ip);
}

void TSetupForm::SendTestEvent() {
  std::string error;
  const std::optional<MulticastOptions> multicast = ReadMulticastOptions(Plugin().IniPath, error);
  if (!multicast) return view_->ShowErrorBox(error);
  SocketHandle socket = InvalidSocket;
  if (CreateUdpSocket(socket) != 0) return ShowSocketError();
  const std::string host = view_->Text("Host");
  const std::int32_t port = view_->PortValue();
  if (SendUdpText(socket, host, port, view_->Text("Event"), *multicast) < 0) {
    ShowSocketError("Remote Host: " + host + ", Port: " + std::to_string(port));
    CloseUdpSocket(socket);
    return;
  }
  CloseUdpSocket(socket);
  if (!WriteOrShow(RemoteHostKey, host)) return;
  WriteOrShow(PortKey, port);
}

void TSetupForm::TakePendingEvent() {
  std::optional<IncomingEventTexts> texts;
  {
    std::lock_guard lock(pendingMutex_);
    texts = std::exchange(pending_, std::nullopt);
    wakeRequested_ = false;
  }
  if (texts) ApplyIncomingEvent(*texts);
}

void TSetupForm::ClearIncomingLabels() {
  for (std::string_view label : {"lblType", "lblID", "lblParam"}) view_->SetText(label, NoValue);
  for (int slot = 0; slot < 4; ++slot) {
    view_->SetText(SlotLabel(slot, "Type"), EmptySlot);
    view_->SetText(SlotLabel(slot, "Val"), NoValue);
  }
}

void TSetupForm::ApplyIncomingEvent(const IncomingEventTexts& texts) {
  view_->SetText("lblType", texts.Type);
  view_->SetText("lblID", texts.ID);
  view_->SetText("lblParam", texts.Param);
  view_->SetText("ECount", texts.Count);
  for (int slot = 0; slot < 4; ++slot) {
    const auto i = static_cast<std::size_t>(slot);
    view_->SetText(SlotLabel(slot, "Type"), texts.SlotKind[i]);
    view_->SetText(SlotLabel(slot, "Val"), texts.SlotValue[i]);
  }
}

void TSetupForm::KeepPendingEvent(IncomingEventTexts texts) {
  bool wake = false;
  {
    std::lock_guard lock(pendingMutex_);
    pending_ = std::move(texts);  // a burst keeps only its latest event
    wake = !std::exchange(wakeRequested_, true);
  }
  if (wake) view_->WakeForIncomingEvent();
}

void TSetupForm::DropPendingEvent() {
  std::lock_guard lock(pendingMutex_);
  pending_.reset();
}

bool TSetupForm::ProbeAddress(const std::string& ip, std::int32_t port,
                              const std::string& groupInterface) {
  SocketHandle probe = InvalidSocket;
  if (CreateUdpSocket(probe) != 0) {
    ShowSocketError();
    return false;
  }
  const bool bound = BindUdpSocket(probe, ip, port, groupInterface) == 0;
  // Before the close, which may change the error.
  if (!bound) ShowSocketError("Listening IP: " + ip + ", Port: " + std::to_string(port));
  CloseUdpSocket(probe);
  return bound;
}

void TSetupForm::ShowSocketError() { view_->ShowErrorBox(WinsockErrorText(LastSocketError())); }

void TSetupForm::ShowSocketError(std::string_view subject) {
  view_->ShowErrorBox(SocketErrorText(LastSocketError(), subject));
}

bool TSetupForm::WriteOrShow(std::string_view key, std::string_view value) {
  const auto error = WriteSetting(Plugin().IniPath, key, value);
  if (error) view_->ShowErrorBox(*error);
  return !error;
}

bool TSetupForm::WriteOrShow(std::string_view key, std::int32_t value) {
  return WriteOrShow(key, std::string_view(std::to_string(value)));
}
