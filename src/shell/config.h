#pragma once
// The application configuration: fixed at build time, built once at start and read-only after.
#include <cstdint>
#include <string>
#include <vector>

#include "shell/capability.h"

namespace vellora::shell {

struct Identity {
  std::string name;
  std::string version;
  std::string identifier;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string page;  // path of the embedded page the window shows
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool decorations = true;
  bool transparent = false;
  bool centred = false;
  bool resizable = true;
  bool visible = true;
};

struct AppConfig {
  Identity identity;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  const Capability* capability = nullptr;
  int icon_size = 0;
  std::vector<std::uint8_t> icon_rgba;  // icon_size x icon_size, 8-bit RGBA
  // Development builds configured for it load the page from this server instead of the embedded
  // table; empty in release and test builds.
  std::string dev_server_url;
};

AppConfig build_app_config();

}  // namespace vellora::shell
