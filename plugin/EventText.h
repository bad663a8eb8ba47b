// EventText.h - the event datagram text and its parser.
//
// A datagram reads TYPE,ID[,PARAM[,E0[,E1[,E2[,E3]]]]]: TYPE and ID free
// text, PARAM an integer, each E a 'quoted string' or an integer. The parser
// needs no socket; the listener only forwards each datagram here.
#pragma once

#include <cstdint>
#include <string_view>

#include "talvex.h"

/// The event handler. Text is counted 8-bit text and may hold NUL bytes.
/// The strings of Ext's string slots (read with TalvexExtString) live until
/// the handler returns; where they lie is ExtStrings.h's rule.
using TEventProc = void (*)(std::string_view EventType, std::string_view EventID,
                            std::int32_t Param, const TExtParams& Ext);

/// The 1-based position of the first comma in S, or S's length plus 1.
std::size_t NextComma(std::string_view S);

/// Parses one datagram's text and, when it holds an event and OnEvent is set,
/// calls OnEvent once. Text without a comma, or with a blank TYPE or ID, is
/// dropped silently; invalid numbers read as 0.
void ProcessMessage(std::string_view Text, TEventProc OnEvent);
