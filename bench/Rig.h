// Rig.h - what every measurement uses: the host stand-in, the sender, the cores.
#pragma once

#include <span>
#include <vector>

#include "EventSink.h"
#include "Receiver.h"
#include "Sender.h"

/// The receiving thread runs on receiverCore: the sender's own core, or the
/// other one. Sharing the core makes the figures repeat within a few per cent
/// on a small virtual machine, where a wake-up across cores costs a varying
/// tens of microseconds.
struct Rig {
  EventSink& sink;
  const Sender& sender;
  int senderCore;
  int receiverCore;
};

/// The cores this process may run on; empty when the system will not say.
std::vector<int> UsableCores();

/// The first of `cores` that is not `senderCore`, for a receiver beside a
/// sender that keeps its own core busy; `senderCore` when there is no other.
int SpareCore(std::span<const int> cores, int senderCore);

/// Moves the calling thread, and every thread it starts from now on, to
/// `cores`, where the system places it as it likes.
void MoveToCores(std::span<const int> cores);

/// Moves the calling thread, and every thread it starts from now on, to `core`.
void MoveToCore(int core);

/// Starts `receiver` on the rig's receiving core and returns once it
/// delivers, with nothing left in flight and the count back at 0. Throws,
/// with the receiver stopped, when no probe reached it within 2 s.
void StartListening(Receiver& receiver, const Rig& rig);
