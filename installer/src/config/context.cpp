#include "installer/src/config/context.h"

#include <string>

VARNEX_DECLARE_ICON(installer_window_icon);

namespace varnex::installer {
framework::Capability installer_capability() {
  framework::Capability c;
  c.identifier = "installer";
  c.description = "What the installer's own page may call in its window";
  c.local = true;
  c.windows = {"main"};
  for (const char* p : {"core:default", "opener:default", "core:window:allow-close", "core:window:allow-minimize",
                        "core:window:allow-set-title", "core:window:allow-start-dragging"})
    c.permissions.push_back({p, {}});
  return c;
}

Result<InstallerContext> build_installer_context(framework::AssetTable assets) {
  InstallerContext ctx;
  auto& config = ctx.config;
  config.product_name = kInstallerProductName;
  config.version = VARNEX_APP_VERSION;
  config.identifier = kInstallerIdentifier;

  framework::WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = kInstallerProductName;
  window.size = {900, 620};
  window.center = true;
  window.resizable = false;
  window.maximizable = true;
  window.decorations = false;
  window.visible = true;
  config.windows.push_back(window);

  // No content security policy: the pages are the installer's own, and no remote page is admitted.
  config.security.csp.clear();
  const auto capability = installer_capability();
  config.security.capabilities.push_back(capability);

  ctx.assets = assets;
  config.default_window_icon = installer_window_icon();

  ctx.package.name = kInstallerProductName;
  if (!framework::parse_semantic_version(VARNEX_APP_VERSION, ctx.package.version))
    return err(std::string("the version is not a semantic version: ") + VARNEX_APP_VERSION);
  ctx.package.authors = "Varnex Team";
  ctx.package.description = "Varnex Desktop stage-1 administrator bootstrapper (VarnexDesktopInstaller.exe)";
  ctx.package.package_name = "varnex-desktop-installer";
  // The framework's own API, then the URL opener's, on every page.
  config.global_scripts = {"core", "opener"};
  // The framework's one catalogue; the capability above states what the installer grants from it.
  ctx.authority = framework::PermissionAuthority(framework::builtin_manifests());
  if (auto added = ctx.authority.add_capability(capability); !added)
    return err("installer capability: " + added.error());
  return ctx;
}

}  // namespace varnex::installer
