// The operating system's entry of varnex-desktop.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "common/winapi/known_folders.h"
#include "desktop/src/lib.h"

int main(int argc, char** argv) {
  // Some thirty threads, nearly all of them waiting: glibc would give each one that allocates an arena of its own
  // and keep their free pages. Two arenas hold the idle program's heap about half a MiB smaller at no cost the
  // command pool can feel.
  ::mallopt(M_ARENA_MAX, 2);
  // Blocks of 128 KiB and more (the interface's script as the window loads it, large answers) come from and go
  // back to the system. glibc would raise that bound after the first such block is freed and keep later ones in
  // the heap, which an idle program never gives back.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A Windows process always finds its known-folder variables set; the program's folder rules rely on that.
  varnex::winapi::ensure_windows_environment();
  const int code = varnex::desktop::desktop_main(argc, argv);
  // The runtime's monitors are detached tasks that may still be between two polls: ending without static
  // destructors keeps them from touching torn-down globals (a crash would turn a clean close into a failure).
  // Everything that must reach disk or the collector has been flushed by the close sequence already.
  std::fflush(nullptr);
  std::_Exit(code);
}
