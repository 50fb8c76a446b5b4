// VarnexDesktopInstaller: the entry and its embedded page.
#include "framework/assets.h"
#include "installer/src/shell/startup.h"

VARNEX_DECLARE_ASSETS(installer_assets);

int main(int argc, char** argv) { return varnex::installer::installer_main(argc, argv, installer_assets()); }
