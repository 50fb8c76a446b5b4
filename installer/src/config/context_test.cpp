/*
 * Builds the installer context with an empty asset table and pins what comes out: identity,
 * window, package data, icon and the operations the page may call. The tests each build their own
 * context and share nothing but the local origin constant, so they can run in any order.
 * Permissions are checked twice, first as the resolved table with its counts, then by asking the
 * authority about single commands, windows, origins and URLs.
 */
#include "installer/src/config/context.h"

#include <gtest/gtest.h>

#include <map>

namespace varnex::installer {
namespace {

const framework::Origin kLocal{true, ""};

TEST(InstallerContext, IdentityAndOneFramelessWindow) {
  auto ctx = build_installer_context({});
  ASSERT_TRUE(ctx) << ctx.error();
  const auto& c = ctx->config;
  EXPECT_EQ(c.product_name, "Varnex Desktop Installer");
  // Literals rather than the header's constants, so a changed version or identifier fails here
  // until the test is changed with it; the patch number 17 is repeated in the package test below.
  EXPECT_EQ(c.version, "3.0.17");
  EXPECT_EQ(c.identifier, "com.varnex.desktop.installer");
  EXPECT_TRUE(c.security.csp.empty());
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Varnex Desktop Installer");
  EXPECT_EQ(w.size.width, 900);
  EXPECT_EQ(w.size.height, 620);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.maximizable);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(c.global_scripts, (std::vector<std::string>{"core", "opener"}));
}

TEST(InstallerContext, PackageInformationAndTheBuiltInIcon) {
  auto ctx = build_installer_context({});
  ASSERT_TRUE(ctx) << ctx.error();
  const auto& p = ctx->package;
  EXPECT_EQ(p.name, "Varnex Desktop Installer");
  EXPECT_EQ(p.version.major, 3u);
  EXPECT_EQ(p.version.minor, 0u);
  EXPECT_EQ(p.version.patch, 17u);
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_EQ(p.authors, "Varnex Team");
  EXPECT_NE(p.description.find("VarnexDesktopInstaller.exe"), std::string::npos) << p.description;
  EXPECT_EQ(p.package_name, "varnex-desktop-installer");

  // One drawing in several sizes; the 32-pixel one is 4,096 bytes of opaque RGBA on the product's green.
  std::vector<int> sizes;
  for (const auto& icon : ctx->config.default_window_icon) {
    EXPECT_EQ(icon.width, icon.height);
    sizes.push_back(icon.width);
    ASSERT_NE(icon.rgba, nullptr);
    // Four bytes a pixel, so i * 4 + 3 is the alpha byte: for the 32-pixel icon i ends at 1023 and
    // the last byte read is 4095.
    for (int i = 0; i < icon.width * icon.height; ++i) ASSERT_EQ(icon.rgba[i * 4 + 3], 255) << icon.width;
    EXPECT_EQ((std::vector<int>{icon.rgba[0], icon.rgba[1], icon.rgba[2]}), (std::vector<int>{0, 157, 81}))
        << icon.width;
  }
  // Order counts: the comparison expects the sizes ascending.
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
}

// From the framework's one catalogue. The installer's own copy had drifted: it also granted four `app` commands
// nothing answers (bundle_type, register_listener, remove_listener, supports_multiple_windows), two window
// commands nothing answers (activity_name, scene_identifier) and a tray command no other copy knew.
TEST(InstallerContext, NinetyOneAllowedOperationsForTheMainWindowOnly) {
  auto ctx = build_installer_context({});
  ASSERT_TRUE(ctx);
  const auto allowed = ctx->authority.allowed_commands();
  EXPECT_EQ(allowed.size(), 91u);
  std::map<std::string, int> per_area;
  for (const auto& [name, records] : allowed) {
    ASSERT_EQ(records.size(), 1u) << name;
    EXPECT_TRUE(records[0].local) << name;
    EXPECT_EQ(records[0].windows, std::vector<std::string>{"main"}) << name;
    EXPECT_TRUE(records[0].webviews.empty()) << name;
    EXPECT_FALSE(records[0].scope_id) << name;
    // The part between the colon and the bar is counted: plugin:window|close falls under window.
    const auto parts = framework::split_plugin_command(name);
    ASSERT_TRUE(parts) << name;
    ++per_area[parts->first];
  }
  // The counts add up to the 91 above: 4 + 4 + 5 + 22 + 2 + 8 + 1 + 11 + 4 + 30. An operation that
  // moves from one area to another keeps the total but still fails here.
  EXPECT_EQ(per_area, (std::map<std::string, int>{{"app", 4}, {"event", 4}, {"image", 5}, {"menu", 22}, {"opener", 2},
                                                  {"path", 8}, {"resources", 1}, {"tray", 11}, {"webview", 4},
                                                  {"window", 30}}));
  EXPECT_TRUE(ctx->authority.denied_commands().empty());
  EXPECT_TRUE(ctx->authority.command_scopes().empty());
  const auto global = ctx->authority.global_scopes();
  // The URL patterns belong to the opener as a whole, not to one command, which is why the command
  // scopes are empty and the records have no scope_id.
  ASSERT_EQ(global.size(), 1u);
  ASSERT_EQ(global.at("opener").size(), 1u);
  EXPECT_EQ(nlohmann::json(global.at("opener")[0].allow),
            nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
}

TEST(InstallerContext, WhatThePageMayCall) {
  auto ctx = build_installer_context({});
  ASSERT_TRUE(ctx);
  const auto& authority = ctx->authority;
  for (const char* ok : {"plugin:window|minimize", "plugin:window|close", "plugin:window|set_title",
                         "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
                         "plugin:webview|internal_toggle_devtools", "plugin:app|version", "plugin:event|listen",
                         "plugin:opener|open_url", "plugin:menu|popup", "plugin:tray|new", "plugin:path|join"})
    EXPECT_TRUE(authority.resolve_access(ok, "main", kLocal)) << ok;
  // The framework's catalogue lists for `core:app` only what its module answers, so nothing else of it is granted.
  for (const char* refused : {"plugin:window|maximize", "plugin:window|set_size", "plugin:window|hide",
                              "plugin:webview|create_webview_window", "plugin:opener|open_path",
                              "plugin:app|supports_multiple_windows", "plugin:app|bundle_type",
                              "plugin:window|activity_name"}) {
    // The text is compared as well as the refusal, so a command refused for another reason does
    // not pass.
    auto r = authority.resolve_access(refused, "main", kLocal);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error(), std::string("Command ") + refused + " not allowed by ACL");
  }
  // Each of these two lines changes one thing in a call that is granted above: the window label,
  // then the origin, which is remote here.
  EXPECT_FALSE(authority.resolve_access("plugin:window|close", "second", kLocal));
  EXPECT_FALSE(authority.resolve_access("plugin:window|close", "main", framework::Origin{false, "https://example.com/"}));

  // A granted command still limits its argument: the access carries the opener's URL patterns, and
  // each address is matched against them.
  auto access = authority.resolve_access("plugin:opener|open_url", "main", kLocal);
  ASSERT_TRUE(access);
  for (const char* url : {"mailto:support@example.com?subject=Setup%20failed&body=Hello", "tel:+15551234567",
                          "https://example.com/download/VarnexDesktopInstaller.exe", "http://localhost:3000/"})
    EXPECT_TRUE(access->allows_url(url)) << url;
  // These schemes match none of the four patterns, which admit mailto, tel, http and https.
  for (const char* url : {"file:///etc/passwd", "ftp://example.com/x", "varnex://verify"})
    EXPECT_FALSE(access->allows_url(url)) << url;
}

}  // namespace
}  // namespace varnex::installer
