// SetupLayout.h - the setup dialog's controls: what each is, where it sits
// and what it shows at first, once for every toolkit's view.
//
// Positions are in pixels relative to the parent (a group box, or the
// dialog's client area). The rows are in tab order within each parent, and
// every parent comes before its children.
#pragma once

enum class ControlKind {
  GroupBox,      // a captioned frame that holds other controls
  Label,         // sizes itself to its text
  WrappedLabel,  // keeps its size and wraps its text
  PortBox,       // SrvPort: a numeric box with up and down buttons, 1 to 65535
  Edit,
  Button,
  DefaultButton  // pressed by Enter
};

struct ControlRow {
  const char* name;
  ControlKind kind;
  const char* parent;  // nullptr for the dialog itself
  int left, top, width, height;
  const char* text;
};

inline constexpr char SetupCaption[] = "Talvex v1.01";
inline constexpr int SetupClientWidth = 206;
inline constexpr int SetupClientHeight = 377;

inline constexpr ControlRow SetupLayout[] = {
    {"GroupBox1", ControlKind::GroupBox, nullptr, 0, 0, 201, 121, " Server "},
    {"Label1", ControlKind::Label, "GroupBox1", 8, 16, 22, 13, "Port:"},
    {"SrvPort", ControlKind::PortBox, "GroupBox1", 40, 16, 73, 22, "9876"},
    {"btnRestart", ControlKind::Button, "GroupBox1", 120, 16, 73, 21, "Restart"},
    {"Label5", ControlKind::Label, "GroupBox1", 8, 40, 58, 13, "Listening IP:"},
    {"BoundIP", ControlKind::Edit, "GroupBox1", 72, 40, 121, 21, "127.0.0.1"},
    {"Label6", ControlKind::WrappedLabel, "GroupBox1", 8, 64, 185, 54,
     "Attention! If you set 0.0.0.0 here, use firewall, to prevent abuse and spam. Allow only "
     "those IP, from where you want to receive events."},
    {"GroupBox3", ControlKind::GroupBox, nullptr, 0, 120, 201, 73, " Client "},
    {"Label7", ControlKind::Label, "GroupBox3", 8, 16, 65, 13, "Remote Host:"},
    {"Host", ControlKind::Edit, "GroupBox3", 80, 16, 113, 21, "127.0.0.1"},
    {"Label8", ControlKind::Label, "GroupBox3", 8, 40, 31, 13, "Event:"},
    {"Event", ControlKind::Edit, "GroupBox3", 48, 40, 105, 21,
     "TEST,EVENT,1,'Testing','Extended','Parameters',2147483647"},
    {"btnCheck", ControlKind::Button, "GroupBox3", 160, 40, 35, 21, "Send"},
    {"GroupBox2", ControlKind::GroupBox, nullptr, 0, 192, 201, 161, " Incoming Events "},
    {"Label2", ControlKind::Label, "GroupBox2", 8, 16, 31, 13, "TYPE:"},
    {"lblType", ControlKind::Label, "GroupBox2", 60, 16, 36, 13, "<none>"},
    {"Label3", ControlKind::Label, "GroupBox2", 8, 32, 14, 13, "ID:"},
    {"lblID", ControlKind::Label, "GroupBox2", 60, 32, 36, 13, "<none>"},
    {"Label4", ControlKind::Label, "GroupBox2", 8, 48, 51, 13, "Parameter:"},
    {"lblParam", ControlKind::Label, "GroupBox2", 60, 48, 36, 13, "<none>"},
    {"gbExtParams", ControlKind::GroupBox, "GroupBox2", 0, 64, 201, 97, " Extended Parameters "},
    {"Label13", ControlKind::Label, "gbExtParams", 8, 16, 31, 13, "Count:"},
    {"ECount", ControlKind::Label, "gbExtParams", 40, 16, 36, 13, "<none>"},
    {"Label9", ControlKind::Label, "gbExtParams", 8, 32, 9, 13, "0:"},
    {"E0Type", ControlKind::Label, "gbExtParams", 20, 32, 8, 13, "N"},
    {"E0Val", ControlKind::Label, "gbExtParams", 32, 32, 36, 13, "<none>"},
    {"Label10", ControlKind::Label, "gbExtParams", 8, 48, 9, 13, "1:"},
    {"E1Type", ControlKind::Label, "gbExtParams", 20, 48, 8, 13, "N"},
    {"E1Val", ControlKind::Label, "gbExtParams", 32, 48, 36, 13, "<none>"},
    {"Label11", ControlKind::Label, "gbExtParams", 8, 64, 9, 13, "2:"},
    {"E2Type", ControlKind::Label, "gbExtParams", 20, 64, 8, 13, "N"},
    {"E2Val", ControlKind::Label, "gbExtParams", 32, 64, 36, 13, "<none>"},
    {"Label12", ControlKind::Label, "gbExtParams", 8, 80, 9, 13, "3:"},
    {"E3Type", ControlKind::Label, "gbExtParams", 20, 80, 8, 13, "N"},
    {"E3Val", ControlKind::Label, "gbExtParams", 32, 80, 36, 13, "<none>"},
    {"btnClose", ControlKind::DefaultButton, nullptr, 0, 356, 75, 21, "Close"},
};
