// `wsl.exe` stand-in: distributions as folders run in their own PID and mount namespaces.
#include <string>
#include <vector>

#include "common/process/exit_code_channel.h"
#include "standins/wsl/commands.h"

int main(int argc, char** argv) {
  // Taken first, so that a distribution's init and the commands run inside never inherit the channel.
  varnex::process::process_exit_code_channel();
  return varnex::wsl_standin::wsl_main(std::vector<std::string>(argv + 1, argv + argc));
}
