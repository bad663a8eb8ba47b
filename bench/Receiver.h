// Receiver.h - what the measurements drive: the plug-in and the plain loops alike.
#pragma once

/// Listens on the bench's port between Start and Stop and hands each event to
/// the EventSink it was made with, on a thread of its own.
class Receiver {
 public:
  virtual ~Receiver() = default;
  /// The receiving thread starts on the calling thread's core.
  virtual void Start() = 0;
  /// Returns once the receiving thread has ended and the port is free.
  virtual void Stop() = 0;
};

/// A receiver with the label its rows are printed under.
struct NamedReceiver {
  const char* label;
  Receiver& receiver;
};
