// Linked into a build of varnex-desktop compiled with -finstrument-functions: records each function of the
// program the first time it runs and, while VARNEX_FIRST_CALLS_DIR names a folder, writes their offsets from the
// program's start there twice a second (first_calls.<pid>, one offset a line, written as nm writes addresses).
// The functions one round of the start-up benchmark runs are what desktop/text_order.txt lists.
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern char __executable_start[];

// Open addressing on offsets; the program has about ten thousand functions.
#define SLOTS (1u << 16)
static uintptr_t seen[SLOTS];

__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* fn, void* site) {
  (void)site;
  const uintptr_t offset = (uintptr_t)fn - (uintptr_t)__executable_start;
  uint32_t slot = (uint32_t)(offset * 2654435761u) & (SLOTS - 1);
  for (;;) {
    uintptr_t held = __atomic_load_n(&seen[slot], __ATOMIC_RELAXED);
    if (held == offset) return;
    if (held == 0 && __atomic_compare_exchange_n(&seen[slot], &held, offset, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return;
    if (held == offset) return;
    slot = (slot + 1) & (SLOTS - 1);
  }
}

__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void* fn, void* site) {
  (void)fn;
  (void)site;
}

__attribute__((no_instrument_function)) static void* write_seen(void* dir) {
  char path[4096], partial[4200];
  snprintf(path, sizeof path, "%s/first_calls.%d", (const char*)dir, (int)getpid());
  snprintf(partial, sizeof partial, "%s.partial", path);
  for (;;) {
    const struct timespec half_second = {0, 500000000};
    nanosleep(&half_second, NULL);
    FILE* out = fopen(partial, "w");
    if (!out) continue;
    for (unsigned i = 0; i < SLOTS; ++i)
      if (seen[i]) fprintf(out, "%016lx\n", (unsigned long)seen[i]);
    fclose(out);
    rename(partial, path);
  }
  return NULL;
}

__attribute__((no_instrument_function, constructor)) static void start_writer(void) {
  const char* dir = getenv("VARNEX_FIRST_CALLS_DIR");
  if (!dir || !*dir) return;
  // The benchmark and the driver it starts are built the same way; only the program's own list is wanted.
  char exe[4096] = {0};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) < 0) return;
  const char* name = strrchr(exe, '/');
  if (!name || strcmp(name + 1, "varnex-desktop") != 0) return;
  pthread_t writer;
  if (pthread_create(&writer, NULL, write_seen, (void*)dir) == 0) pthread_detach(writer);
}
