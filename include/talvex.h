/* talvex.h - the host's view of the Talvex plug-in.
 *
 * A host loads the library, calls Open, then Start, Stop and Setup as its
 * user asks, and finally Stop and Close. Every event arrives as a
 * TEventMessage plus the event's integer parameter:
 *
 *   Windows: the message WM_PLUGINEVENT, sent to the window passed to Open,
 *            wParam = const TEventMessage*, lParam = the parameter.
 *   Elsewhere: a call of TalvexHost.Deliver, made on the plug-in's listener
 *            thread, with the same two values.
 *
 * Either way delivery is synchronous: the plug-in waits until the host has
 * handled one event before it delivers the next, so events arrive one at a
 * time, on one thread at a time, and in the order the datagrams arrived. That
 * holds across listeners too: a listener started from inside the handling of
 * an event (by Start or Setup) delivers nothing until that handling has
 * returned. The record and the strings of its extended parameters are valid
 * only until the handling returns; copy what you keep.
 *
 * Datagrams that arrive while the host handles an event are read into a
 * backlog of the plug-in's own (at most 64 MiB of them) and delivered, in
 * order, once the host is free; Stop, Close and Setup discard it. Those that
 * could not be kept (the backlog full, or the system's receive buffer full
 * before the plug-in could read them) are counted and, off Windows, reported
 * on the error stream ("Talvex: 12 datagrams lost: ..." and which limit was
 * reached), at most about once a second while datagrams come, within about a
 * second after the last one, and at once when listening stops. udp.ini's
 * AllowedSenders key, where present, names the senders heard; datagrams from
 * others are dropped before they are parsed, and off Windows counted on the
 * error stream the same way. Off Windows, Start also writes one line to the
 * error stream for each line of udp.ini it ignores (an unknown key, a key
 * outside [Setup], ...; twenty at most, then their count), and hears nobody
 * when udp.ini is there but cannot be read whole, or holds a key meant as
 * AllowedSenders that is not read as it.
 *
 * Which calls may overlap, and what holds once each returns:
 *
 *   Called from        Open   Start  Stop   Setup  Close
 *   the host's thread  yes    yes    yes    yes    yes
 *   inside a handling  no     yes    yes    yes    yes
 *   another thread     no     yes    yes    no     yes   (a host's timer, say)
 *
 * "Inside a handling" is the host's Deliver off Windows (on the listener's
 * thread), its WM_PLUGINEVENT handler on Windows (on the host's thread,
 * possibly nested in Stop's or Close's wait). Any of these may overlap any
 * other, even a handling's call and the host's Start that made its listener.
 * Each call takes effect at one instant between its call and its return,
 * in that order, except that a Stop or Close still under way wins over a
 * Start that overlaps it: that Start changes nothing.
 *
 *   After Open returns: the plug-in is open; nothing listens yet.
 *   After Start: it listens with udp.ini as it reads now (read again at
 *     every Start), unless a Stop or Close overlapped it, or the dialog is
 *     open (then it listens once the dialog closes).
 *   After Stop: nothing listens, and no event is delivered any more; a Stop
 *     made inside a handling makes the event in hand the last one.
 *   After Close: as after Stop, and every listener thread has ended, but
 *     one whose handling called Close: that thread ends once the handling
 *     returns, and the library stays loaded for it until then. So unloading
 *     the library right after Close is safe wherever Close was called.
 *     Made while the dialog is open, Close also ends the dialog.
 *   While Setup runs: the dialog listens and shows the events; none reach
 *     the host. Start and Stop made meanwhile (from a timer, say) only say
 *     whether the host is listened for once the dialog closes.
 *   Start and Setup before the first Open show an error ("The plug-in is
 *     not open yet: the host calls Open first."); after Close, Start, Stop
 *     and Setup do nothing.
 *
 * Stop and Close made inside a handling cannot wait for the listener that
 * delivers the event in hand: it ends by itself once the handling returns.
 * Its thread is released by the next Start, Stop or Setup, or by Close, so a
 * host that restarts from inside its handling for hours keeps no more than a
 * couple of them. The library stays loaded while Setup runs, so that a host
 * may even stop, close and unload the plug-in from a timer that fires while
 * the dialog is open: Close ends the dialog, and the library goes once Setup
 * has returned (off Windows, on processors other than x86-64, it stays
 * loaded from the first Setup on instead, which is as safe).
 *
 * No entry point lets an exception or a failure out to the host: failures
 * are shown in the plug-in's error box ("Not enough memory to start the
 * listener.", "Unable to start the listener thread."), after which the next
 * Start works again.
 */
#ifndef TALVEX_H
#define TALVEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* On 32-bit Windows the exports are stdcall with undecorated names. */
#if defined(_WIN32)
#define TALVEX_CALL __stdcall
#else
#define TALVEX_CALL
#endif

#if defined(TALVEX_BUILDING_PLUGIN) && !defined(_WIN32)
#define TALVEX_EXPORT __attribute__((visibility("default")))
#else
/* On Windows the .def file exports the entry points with their ordinals. */
#define TALVEX_EXPORT
#endif

enum { ekString = 0, ekInteger = 1 };

/* Up to four extended parameters: 36 bytes, little-endian. Slots at Count and
 * above are all zero. For an ekInteger slot Value holds the integer's 32 bits;
 * for an ekString slot read the text with TalvexExtString. */
typedef struct TExtParams {
  int32_t Count;
  int32_t Kind[4];
  uint32_t Value[4];
} TExtParams;

/* The 228-byte event record. EventType is NUL-terminated when shorter than 64
 * characters (a longer one reads on into EventID); EventID keeps at most 124
 * characters and is NUL-terminated when shorter. Signature is "EXT\0" and says
 * that Ext follows. Bytes after a terminator have no defined value. */
typedef struct TEventMessage {
  char EventType[64];
  char EventID[124];
  char Signature[4];
  TExtParams Ext;
} TEventMessage;

/* The NUL-terminated text of string slot `slot` of `ext`.
 *
 * With 32-bit addresses Value is the string's address. With 64-bit addresses
 * an address does not fit, so Value is the string's offset in bytes from the
 * start of `ext` itself: the strings follow the record (in a TEventMessage, at
 * record + 192 + Value). The plug-in writes slots by the same rule, kept in
 * one place in its sources (plugin/ExtStrings.h). Valid only while the event
 * is being handled. */
static inline const char* TalvexExtString(const TExtParams* ext, int slot) {
#if UINTPTR_MAX > 0xFFFFFFFFu
  return (const char*)ext + ext->Value[slot];
#else
  return (const char*)(uintptr_t)ext->Value[slot];
#endif
}

#if defined(_WIN32)

/* The message sent to the host window for every event. */
#define WM_PLUGINEVENT 0x0401

/* The host window; a HWND. */
typedef void* TalvexHostHandle;

#else

/* Off Windows the host hands Open this delivery interface instead of a window.
 *
 * The host's obligations:
 * - Deliver is called on the plug-in's listener thread, one event at a time,
 *   and must return; the plug-in delivers no further event meanwhile.
 * - The record and its strings are valid only during the call.
 * - Deliver may itself call Stop, Start, Setup or Close, as a window
 *   procedure may on Windows, but not Open (see the table above).
 * - Deliver must not wait for a host thread that may be inside Start, Stop or
 *   Close: those wait for the delivering listener to end.
 * - The interface, and whatever `context` points to, stays valid until Close
 *   returns. */
typedef struct TalvexHost {
  void (*Deliver)(void* context, const TEventMessage* record, int32_t param);
  void* context;
} TalvexHost;

typedef const TalvexHost* TalvexHostHandle;

#endif

/* Returns the static text "Talvex reciever."; A and B are ignored. */
TALVEX_EXPORT const char* TALVEX_CALL Open(int32_t A, TalvexHostHandle Host, int32_t B);
/* Stops a running listener, waits until every listener thread has really
 * ended (except one delivering the event whose handling calls Close, see
 * above), then shuts the socket layer down. Made while the setup dialog is
 * open (from a timer, say), it also closes the dialog. */
TALVEX_EXPORT void TALVEX_CALL Close(void);
/* (Re)starts listening with the port and address stored in udp.ini. The
 * listener binds on its own thread: a failure to bind shows in the error box
 * after Start has returned. */
TALVEX_EXPORT void TALVEX_CALL Start(void);
/* Stops listening and waits for the listener's end; no event is delivered
 * after it returns. On Windows the wait goes on handling messages sent to the
 * caller's windows, so WM_PLUGINEVENT may arrive while Stop runs. Called from
 * inside the handling of an event, the event in hand is the last one. */
TALVEX_EXPORT void TALVEX_CALL Stop(void);
/* Shows the setup dialog modally and returns once it is closed; meanwhile
 * events show in the dialog and none reach the host. Afterwards the plug-in
 * listens for the host again if it was started. The library stays loaded
 * until Setup has returned (see above). Off Windows the dialog lives
 * in libtalvex-setup.so beside the library, loaded on first use; without it
 * or without a display Setup writes one line to stderr and returns. */
TALVEX_EXPORT void TALVEX_CALL Setup(void);

#ifdef __cplusplus
}
#endif

#endif /* TALVEX_H */
