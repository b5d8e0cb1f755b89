#include "shell/config.h"

#include "shell/icon.h"

namespace vellora::shell {

AppConfig build_app_config() {
  AppConfig c;
  c.identity = {"Vellora", "0.2.0", "com.tammerloft.vellora"};
  c.package = {"Vellora", "0.2.0", "Vellora", "Vellora - a desktop OPC UA client", "vellora"};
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
