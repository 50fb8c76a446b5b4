// What the programs' two ways of speaking HTTP over libcurl share: its one-time set-up, and how its result codes
// map to the error kinds callers classify.
#pragma once

#include "common/http/http_client.h"

#include <curl/curl.h>

namespace varnex::http::detail {

// libcurl's process-wide set-up, done once before the first handle.
void global_init();

ErrorKind classify(CURLcode code);

}  // namespace varnex::http::detail
