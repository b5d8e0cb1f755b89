/*
 * Builds the single AppConfig from identity constants. It has one window labelled "main" showing
 * "index.html" that draws its own frame, the main capability, and a copy of the window icon. The
 * dev server URL is set only when the build defines it.
 */
#include "shell/config.h"

#include "vellora/identity.h"
#include "shell/icon.h"

namespace vellora::shell {

AppConfig build_app_config() {
  AppConfig c;
  const std::string name(kAppName), version(kAppVersion);
  c.identity = {name, version, std::string(kAppIdentifier)};
  // The application name fills the authors field as well.
  c.package = {name, version, name, std::string(kAppDescription),
               std::string(kAppPackageName)};
  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Vellora";
  main.width = 1240;
  main.height = 820;
  main.min_width = 940;
  main.min_height = 600;
  main.decorations = false;  // the page draws its own frame
  main.transparent = true;   // so the page's rounded panel shows round corners
  main.centred = true;
  c.windows.push_back(main);
  // Points at a function-local static, so the pointer stays valid for the whole run.
  c.capability = &main_capability();
  c.icon_size = kWindowIconSize;
  const auto icon = window_icon();
  c.icon_rgba.assign(icon.begin(), icon.end());
#ifdef VELLORA_DEV_SERVER_URL
  c.dev_server_url = VELLORA_DEV_SERVER_URL;
#endif
  return c;
}

}  // namespace vellora::shell
