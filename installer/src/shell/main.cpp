// VarnexDesktopInstaller: the entry and its embedded page.
#include "framework/assets.h"
#include "installer/src/shell/startup.h"

#include <malloc.h>

VARNEX_DECLARE_ASSETS(installer_assets);

int main(int argc, char** argv) {
  // Blocks of 128 KiB and more come from and go back to the system: the image check's threads pass a few hundred
  // megabytes of buffers through their heaps, which glibc would keep for the rest of the run.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  return varnex::installer::installer_main(argc, argv, installer_assets());
}
