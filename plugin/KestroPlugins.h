// KestroPlugins.h - the plug-in's side of the host interface: the event
// record, the host reference and the handler that delivers events to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "talvex.h"

static_assert(sizeof(TExtParams) == 36);
static_assert(offsetof(TExtParams, Count) == 0);
static_assert(offsetof(TExtParams, Kind) == 4);
static_assert(offsetof(TExtParams, Value) == 20);
static_assert(sizeof(TEventMessage) == 228);
static_assert(offsetof(TEventMessage, EventType) == 0);
static_assert(offsetof(TEventMessage, EventID) == 64);
static_assert(offsetof(TEventMessage, Signature) == 188);
static_assert(offsetof(TEventMessage, Ext) == 192);
static_assert(offsetof(TEventMessage, Ext.Count) == 192);
static_assert(offsetof(TEventMessage, Ext.Kind) == 196);
static_assert(offsetof(TEventMessage, Ext.Value) == 212);

/// Fills `record` for an event, in this order and with these limits: at most
/// 64 characters of the type at 0 and a NUL after them; at most 128 of the ID
/// at 64 and a NUL after them; "EXT\0" at 188; Ext at 192. So a type of 64 or
/// more characters runs on into EventID, and an ID of 124 or more keeps 124
/// characters followed directly by "EXT". Nothing is cleared first.
///
/// `record` must be followed by room for Ext's strings where addresses are
/// wider than 32 bits (see ExtStringsSize); they are copied there. Returns the
/// bytes filled, the record's 228 and the strings'.
std::size_t FillEventMessage(std::string_view EventType, std::string_view EventID,
                             const TExtParams& Ext, TEventMessage& record);

/// The bytes of Ext's strings that FillEventMessage copies after the record:
/// 0 with 32-bit addresses, where Value holds the strings' own addresses.
std::size_t ExtStringsSize(const TExtParams& Ext);

/// The listener's handler: fills the record and hands it, with Param, to
/// the host (Plugin().HostWindow) synchronously. With no host the event is lost, silently.
void RaiseHostEvent(std::string_view EventType, std::string_view EventID, std::int32_t Param,
                    const TExtParams& Ext);

/// Hands one filled record to the host and returns when the host has handled
/// it; defined per platform (a window message, or the delivery interface).
void DeliverToHost(const TEventMessage& record, std::int32_t param);
