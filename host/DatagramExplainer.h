// DatagramExplainer.h - what the plug-in makes of a datagram's text, told for
// the person who writes a sender.
//
// The plug-in drops or reads a slightly wrong text silently, as it must. This
// runs the plug-in's own parser on the text and says what a host would
// receive, or why nothing, and warns of the common slips that parse but
// probably mean something else (a blank after a comma, a quote not closed, a
// number read as 0, more than four extended values).
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct Explanation {
  bool YieldsEvent = false;
  std::string Text;  // lines, each ending in a newline
};

/// What the plug-in makes of one datagram's text.
Explanation ExplainDatagram(std::string_view text);

/// Why the plug-in makes no event of `text` ("it has no comma, so no ID"),
/// or nothing when it makes one.
std::optional<std::string> WhyNoEvent(std::string_view text);

/// --explain: explains `text`, or each line of standard input for "-", on
/// standard output; 0 when every text yields an event, else 1.
int RunExplain(const std::string& text);
