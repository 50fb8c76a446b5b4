// The signed-in user's e-mail address as telemetry and the log prefix see it ("anonymous" while nobody is
// signed in).
#pragma once

#include <string>

namespace varnex::telemetry {

std::string current_telemetry_email();
// Sign-in stores the user's address, sign-out stores "anonymous".
void set_telemetry_email(std::string email);

// Makes every log line carry "user_email={} | " while a user is signed in. Called once by start-up.
void install_log_user_prefix();

}  // namespace varnex::telemetry
