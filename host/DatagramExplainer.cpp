// DatagramExplainer.cpp - runs the plug-in's parser on a text and tells what
// came of it.
#include "DatagramExplainer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <vector>

#include "EventFormat.h"
#include "EventText.h"
#include "ExtStrings.h"
#include "KestroPlugins.h"
#include "text.h"
#include "udp.h"

namespace {

constexpr int MaxExtParams = 4;
// The record's room, terminator included (include/talvex.h).
constexpr std::size_t TypeRoom = sizeof(TEventMessage::EventType);
constexpr std::size_t IDRoom = sizeof(TEventMessage::EventID);

// What a host receives: the event as it reads it from the record.
struct HostView {
  bool Delivered = false;
  std::string Type, ID;
  std::int32_t Param = 0;
  std::vector<std::string> Ext;  // each value with its kind, e.g. string "open"
};

std::string Quoted(std::string_view text) {
  std::string quoted = "\"";
  // A quote inside would read as the end: written as its byte instead.
  for (char c : ReadableText(text)) quoted += c == '"' ? std::string("\\x22") : std::string(1, c);
  return quoted + '"';
}

// The handler is a plain function: it fills the view of the explanation
// under way on this thread.
thread_local HostView* receiving = nullptr;

void ReceiveAsHost(std::string_view type, std::string_view id, std::int32_t param,
                   const TExtParams& ext) {
  // The record as the plug-in fills it for a host, its strings after it.
  std::vector<char> buffer(sizeof(TEventMessage) + ExtStringsSize(ext));
  auto& record = *reinterpret_cast<TEventMessage*>(buffer.data());
  FillEventMessage(type, id, ext, record);
  HostView& view = *receiving;
  view.Delivered = true;
  view.Type = RecordEventType(record);
  view.ID = RecordEventID(record);
  view.Param = param;
  for (int i = 0; i < record.Ext.Count; ++i) {
    view.Ext.push_back(record.Ext.Kind[i] == ekString
                           ? "string " + Quoted(TalvexExtString(&record.Ext, i))
                           : "integer " +
                                 std::to_string(static_cast<std::int32_t>(record.Ext.Value[i])));
  }
}

HostView ParseAsPlugin(std::string_view text) {
  HostView view;
  receiving = &view;
  ProcessMessage(text, &ReceiveAsHost);
  receiving = nullptr;
  return view;
}

// The datagram's fields as written, cut where the parser cuts them (at its
// NextComma, after its Trim), to point at slips in them.
struct ExtField {
  std::string_view Text;
  bool Quoted = false;
  bool Closed = false;          // a quoted string's closing quote is there
  std::string_view AfterQuote;  // the character after it, which the parser drops
};

struct Fields {
  std::string_view Type, ID, Param;
  std::vector<ExtField> Ext;
  std::string_view Ignored;  // what follows the fourth extended value
};

std::string_view TakeField(std::string_view& rest) {
  const std::size_t end = NextComma(rest) - 1;
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(std::min(end + 1, rest.size()));
  return field;
}

ExtField TakeQuoted(std::string_view& rest) {
  rest.remove_prefix(1);
  const std::size_t end = std::min(rest.find('\''), rest.size());
  ExtField field{rest.substr(0, end), true, end < rest.size(), {}};
  if (field.Closed) field.AfterQuote = rest.substr(end + 1, 1);
  rest.remove_prefix(std::min(end + 2, rest.size()));
  return field;
}

Fields SplitFields(std::string_view text) {
  std::string_view rest = Trim(text);
  Fields fields;
  fields.Type = TakeField(rest);
  fields.ID = TakeField(rest);
  fields.Param = TakeField(rest);
  // The first extended field as it stands, later ones after trimming.
  for (int i = 0; i < MaxExtParams && !rest.empty(); ++i) {
    fields.Ext.push_back(rest.front() == '\'' ? TakeQuoted(rest)
                                              : ExtField{TakeField(rest), false, false, {}});
    rest = Trim(rest);
  }
  fields.Ignored = rest;
  return fields;
}

// Why a text that gives no event gives none.
std::string NoEventReason(std::string_view text) {
  if (text.size() > MaxDatagram) {
    return "it has " + std::to_string(text.size()) +
           " bytes, and the plug-in drops a datagram of more than " + std::to_string(MaxDatagram) +
           " bytes whole";
  }
  const std::string_view trimmed = Trim(text);
  if (trimmed.empty()) return "it is blank";
  const std::size_t comma = trimmed.find(',');
  if (comma == std::string_view::npos) return "it has no comma, so no ID";
  if (Trim(trimmed.substr(0, comma)).empty()) return "the TYPE, before the first comma, is blank";
  return "the ID, after the first comma, is blank";
}

// E0 to E3, as the datagram's form names them.
std::string ExtName(std::size_t slot) { return std::string("E").append(std::to_string(slot)); }

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// A blank is a space or a tab; the rest below 33 are control characters.
std::string BlankKind(char c) { return c == ' ' || c == '\t' ? "a blank" : "a control character"; }

void WarnAboutBlanks(std::string_view name, std::string_view field,
                     std::vector<std::string>& warnings) {
  const bool starts = IsBlank(field.front()), ends = IsBlank(field.back());
  if (!starts && !ends) return;
  const std::string first = BlankKind(field.front()), last = BlankKind(field.back());
  std::string how;
  if (starts && ends && first == last) {
    how = " starts and ends with " + first;
  } else if (starts && ends) {
    how = " starts with " + first + " and ends with " + last;
  } else {
    how = starts ? " starts with " + first : " ends with " + last;
  }
  warnings.push_back("the " + std::string(name) + " " + Quoted(field) + how +
                     ", which stays part of it");
}

bool ReadsAsNumber(std::string_view text) { return IntegerOf(text, 0) == IntegerOf(text, 1); }

// Whether `text` has the form of a whole number (blanks, a sign, a prefix
// for hexadecimal, digits), whatever its size.
bool WrittenAsNumber(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  const bool hex = text.starts_with('$') || text.starts_with('x') || text.starts_with('X');
  const bool zeroX = text.starts_with("0x") || text.starts_with("0X");
  text.remove_prefix(zeroX ? 2 : hex ? 1 : 0);
  const auto digit = [&](char c) {
    return (zeroX || hex) ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                          : std::isdigit(static_cast<unsigned char>(c)) != 0;
  };
  return !text.empty() && std::all_of(text.begin(), text.end(), digit);
}

// A field read as a number that is none: what it probably was meant to be.
void WarnAboutNumber(std::string_view name, std::string_view field,
                     std::vector<std::string>& warnings) {
  if (ReadsAsNumber(field)) return;
  const std::string what = std::string(name) + " " + Quoted(field);
  if (WrittenAsNumber(field)) {
    warnings.push_back(what + " lies outside the 32-bit range and reads as 0");
  } else if (ReadsAsNumber(Trim(field))) {
    warnings.push_back(what + " reads as 0: nothing may follow the digits, not even a blank");
  } else if (Trim(field).starts_with('\'')) {
    warnings.push_back(what +
                       " is read as a number, 0, not as a string: its quote must follow the "
                       "comma directly");
  } else {
    warnings.push_back(what + " is no whole number and reads as 0");
  }
}

void WarnAboutExt(const std::string& name, const ExtField& field,
                  std::vector<std::string>& warnings) {
  if (!field.Quoted) {
    if (field.Text.empty()) {
      warnings.push_back(name + " is empty and reads as the integer 0");
    } else {
      WarnAboutNumber(name, field.Text, warnings);
    }
  } else if (!field.Closed) {
    warnings.push_back(name + " '" + ReadableText(field.Text) +
                       " has no closing quote: the string runs to the end of the text");
  } else if (!field.AfterQuote.empty() && field.AfterQuote != ",") {
    warnings.push_back("after " + name + "'s closing quote comes " + Quoted(field.AfterQuote) +
                       " where a comma belongs; it is dropped");
  }
}

void WarnAboutRecordRoom(std::string_view type, std::string_view id,
                         std::vector<std::string>& warnings) {
  if (type.size() >= TypeRoom) {
    warnings.push_back("the TYPE has " + std::to_string(type.size()) +
                       " characters, more than the " + std::to_string(TypeRoom - 1) +
                       " the record holds: a host reads its first " + std::to_string(TypeRoom) +
                       " running on into the ID");
  }
  if (id.size() >= IDRoom) {
    warnings.push_back("the ID has " + std::to_string(id.size()) + " characters, more than the " +
                       std::to_string(IDRoom - 1) + " the record holds: a host reads its first " +
                       std::to_string(IDRoom) + " followed by \"EXT\"");
  }
}

std::vector<std::string> Warnings(const Fields& fields) {
  std::vector<std::string> warnings;
  WarnAboutBlanks("TYPE", fields.Type, warnings);
  WarnAboutBlanks("ID", fields.ID, warnings);
  if (!fields.Param.empty()) WarnAboutNumber("PARAM", fields.Param, warnings);
  for (std::size_t i = 0; i < fields.Ext.size(); ++i)
    WarnAboutExt(ExtName(i), fields.Ext[i], warnings);
  if (!fields.Ignored.empty()) {
    warnings.push_back(Quoted(fields.Ignored) +
                       " after E3 is ignored: a datagram carries at most four extended values");
  }
  WarnAboutRecordRoom(fields.Type, fields.ID, warnings);
  return warnings;
}

std::string Describe(const HostView& view) {
  std::string text = "  TYPE   " + Quoted(view.Type) + "\n  ID     " + Quoted(view.ID) +
                     "\n  PARAM  " + std::to_string(view.Param) + "\n";
  for (std::size_t i = 0; i < view.Ext.size(); ++i)
    text += "  " + ExtName(i) + "     " + view.Ext[i] + "\n";
  return text;
}

}  // namespace

Explanation ExplainDatagram(std::string_view text) {
  Explanation explanation;
  // The listener drops a longer datagram before the parser sees it.
  const HostView view = text.size() > MaxDatagram ? HostView{} : ParseAsPlugin(text);
  if (!view.Delivered) {
    explanation.Text = Quoted(text) + " gives no event: " + NoEventReason(text) + "\n";
    return explanation;
  }
  explanation.YieldsEvent = true;
  explanation.Text = Quoted(text) + " gives an event:\n" + Describe(view);
  for (const std::string& warning : Warnings(SplitFields(text)))
    explanation.Text += "  warning: " + warning + "\n";
  return explanation;
}

std::optional<std::string> WhyNoEvent(std::string_view text) {
  if (text.size() <= MaxDatagram && ParseAsPlugin(text).Delivered) return std::nullopt;
  return NoEventReason(text);
}

int RunExplain(const std::string& text) {
  bool allGiveEvents = true;
  const auto explain = [&allGiveEvents](std::string_view one) {
    const Explanation explanation = ExplainDatagram(one);
    std::fwrite(explanation.Text.data(), 1, explanation.Text.size(), stdout);
    allGiveEvents = allGiveEvents && explanation.YieldsEvent;
  };
  if (text != "-") {
    explain(text);
  } else {
    for (std::string line; std::getline(std::cin, line);) explain(line);
  }
  return allGiveEvents ? 0 : 1;
}
