/* host.c - a minimal Talvex host: loads the plug-in, prints a few events, ends.
 *
 * Built against the installed header, with the plug-in's path from pkg-config:
 *
 *   cc $(pkg-config --cflags talvex) \
 *      -DTALVEX_PLUGIN="\"$(pkg-config --variable=plugin talvex)\"" \
 *      host.c -o talvex-example -pthread
 *
 * or with CMake through find_package(Talvex) (CMakeLists.txt beside this file).
 * Run it, then raise events from another shell: mirvo "DOOR,FRONT,1,'open'".
 * Usage: talvex-example [events [plug-in path]]; 3 events by default.
 */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <talvex.h>

#ifndef TALVEX_PLUGIN
#error "define TALVEX_PLUGIN as the plug-in's path: pkg-config --variable=plugin talvex"
#endif

typedef const char* (*OpenFunction)(int32_t, TalvexHostHandle, int32_t);
typedef void (*PlainFunction)(void);

/* How many events are still to come; main waits until none are. */
typedef struct Countdown {
  pthread_mutex_t lock;
  pthread_cond_t done;
  long left;
} Countdown;

/* dlsym's result as a function pointer, the conversion POSIX guarantees. */
static PlainFunction Export(void* plugin, const char* name) {
  void* address = dlsym(plugin, name);
  PlainFunction function = NULL;
  memcpy(&function, &address, sizeof function);
  if (!function) fprintf(stderr, "the plug-in lacks %s\n", name);
  return function;
}

/* Called on the plug-in's listener thread, one event at a time. The record
 * and its strings are valid only until this returns. */
static void PrintEvent(void* context, const TEventMessage* record, int32_t param) {
  Countdown* countdown = context;
  pthread_mutex_lock(&countdown->lock);
  if (countdown->left > 0) {
    printf("%.64s %.124s param=%d", record->EventType, record->EventID, (int)param);
    for (int slot = 0; slot < record->Ext.Count; ++slot) {
      if (record->Ext.Kind[slot] == ekString)
        printf(" '%s'", TalvexExtString(&record->Ext, slot));
      else
        printf(" %d", (int)(int32_t)record->Ext.Value[slot]);
    }
    printf("\n");
    fflush(stdout);
    if (--countdown->left == 0) pthread_cond_signal(&countdown->done);
  }
  pthread_mutex_unlock(&countdown->lock);
}

int main(int argc, char** argv) {
  const long events = argc > 1 ? strtol(argv[1], NULL, 10) : 3;
  const char* path = argc > 2 ? argv[2] : TALVEX_PLUGIN;
  if (events < 1) {
    fprintf(stderr, "usage: %s [events [plug-in path]]\n", argv[0]);
    return 2;
  }
  void* plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!plugin) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  OpenFunction openPlugin = (OpenFunction)Export(plugin, "Open");
  PlainFunction startPlugin = Export(plugin, "Start");
  PlainFunction stopPlugin = Export(plugin, "Stop");
  PlainFunction closePlugin = Export(plugin, "Close");
  if (!openPlugin || !startPlugin || !stopPlugin || !closePlugin) return 1;

  Countdown countdown = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, events};
  const TalvexHost host = {PrintEvent, &countdown};
  fprintf(stderr, "%s loaded from %s; waiting for %ld event%s\n", openPlugin(0, &host, 0), path,
          events, events == 1 ? "" : "s");
  startPlugin();

  pthread_mutex_lock(&countdown.lock);
  while (countdown.left > 0) pthread_cond_wait(&countdown.done, &countdown.lock);
  pthread_mutex_unlock(&countdown.lock);

  stopPlugin();
  closePlugin();
  dlclose(plugin);
  return 0;
}
