// The installer's built-in configuration, compiled in as data: its identity, its one frameless window, its
// security settings and the permission authority that decides which framework operations its page may call
// (the installer's own eleven permission manifests and the one capability granted to the window "main").
#pragma once

#include <vector>

#include "framework/acl.h"
#include "framework/assets.h"
#include "framework/config.h"
#include "framework/package_info.h"

namespace varnex::installer {

inline constexpr const char* kInstallerProductName = "Varnex Desktop Installer";
inline constexpr const char* kInstallerIdentifier = "com.varnex.desktop.installer";

struct InstallerContext {
  framework::AppConfig config;
  framework::AssetTable assets;
  framework::PackageInfo package;
  framework::PermissionAuthority authority;
};

// Local pages in the window "main": the core and opener default sets and four window operations.
framework::Capability installer_capability();

// Fails only when the capability does not resolve against the manifests (a build fault).
Result<InstallerContext> build_installer_context(framework::AssetTable assets);

}  // namespace varnex::installer
