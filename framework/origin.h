// The local origin the program serves its own pages from, and which pages the configuration admits to the
// command bridge: the local origin and the remote URL patterns of the capabilities.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "framework/acl.h"
#include "framework/url_pattern.h"

namespace varnex::framework {

// "varnex-app"
const std::string& local_scheme();
// "varnex-app://localhost" (no trailing slash, as an origin is written)
const std::string& local_origin();
// The address of a page of the embedded assets: "index.html" → "varnex-app://localhost/index.html".
std::string local_url(std::string_view path);
// True for URLs of the local origin.
bool is_local_url(std::string_view url);
// A page's address as the log shows it: without credentials, query or fragment, which may carry what the page
// was handed.
std::string address_for_log(std::string_view url);
// A call's origin as the permission engine sees it.
Origin origin_of(std::string_view url);

class Admission {
 public:
  Admission() = default;
  explicit Admission(const std::vector<Capability>& capabilities);
  bool admits(std::string_view url) const;
  // The rules for the page-side check of the bridge script: the local origin first, then the remote patterns.
  nlohmann::json script_rules() const;

 private:
  std::vector<UrlPattern> remote_;
};

}  // namespace varnex::framework
