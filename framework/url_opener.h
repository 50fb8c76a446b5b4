// Handing a URL to the system's handler for it. The window uses it for mailto: and tel: links a click follows,
// and the opener plug-in for the URLs a page asks to open, so it sits below both.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"

namespace varnex::framework {

// Hands a URL to the system. The default runs `xdg-open` without a shell.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual Status open(const std::string& url) = 0;
};
std::shared_ptr<UrlOpener> make_xdg_opener();

}  // namespace varnex::framework
