// The setup pages a browser opens: /setup, the server's own (where it
// listens, and its cameras), and /setup/v1/camera/N/setup, the camera's
// settings as a form (the connection, the temperature calibration, the
// relays' directions, the shutter codes). What a form saves goes to the
// settings file and to the camera.
#pragma once

#include <string>
#include <vector>

#include "camera_device.h"
#include "protocol.h"

namespace corva::alpaca {

struct SetupPages {
  Hardware* hardware = nullptr;
  std::string settingsPath;  // where the forms save; empty: nowhere
  // The server's cameras: (number, name).
  std::vector<std::pair<int, std::string>> cameras;
  // Carried by every form the pages give out and required of every form
  // posted back, so that a page of another site cannot post one through the
  // user's browser.
  std::string token;
};

struct Page {
  int status = 200;
  std::string html;
};

// The page at `path` (in lower case) for a GET, or the answer to a POST of
// `form`; nullopt when `path` is no setup page.
std::optional<Page> Setup(SetupPages& pages, bool post, const std::string& path,
                          const std::string& form);

}  // namespace corva::alpaca
