// The dashboard's files (web/), built into the program: it serves them without reading any file.
#pragma once

#include <string_view>

namespace norve::devserver {

struct WebAsset {
  std::string_view path;  // as requested, e.g. "/dashboard.js"; the page is "/"
  std::string_view contentType;
  std::string_view body;
};

/// The asset served at `path`, or null.
const WebAsset* FindWebAsset(std::string_view path);

}  // namespace norve::devserver
