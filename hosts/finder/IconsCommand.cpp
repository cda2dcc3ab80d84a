/*
 * Renders the badges into a tree of size folders, as PNG and, where cairo can, SVG. The images
 * come from a controller that a FinderSync fills while it is constructed. A folder that cannot be
 * made ends the run before drawing starts, while a failed icon is reported and the rest are still
 * tried.
 */
#include "hosts/finder/IconsCommand.h"

#include <filesystem>
#include <iostream>

#include "finder/FinderSync.h"
#include "hosts/finder/HostFinderController.h"
#include "platform/finder/CairoImageRenderer.h"

namespace velmora {

namespace {
// The badges are drawn on a 24-point canvas, as Finder shows them.
constexpr Size kBadgeCanvas{24, 24};
}  // namespace

std::string emblemIconName(const std::string& badgeIdentifier) { return "emblem-velmora-" + badgeIdentifier; }

int runIcons(const std::string& outputDirectory) {
  std::vector<std::string> folders;
  for (int size : kEmblemSizes) folders.push_back(std::to_string(size) + "x" + std::to_string(size));
  if (CairoImageRenderer::canWriteSVG()) folders.push_back("scalable");
  for (const auto& folder : folders) {
    std::error_code error;
    // Folders that already exist are not an error, so a second run can write into the same tree.
    std::filesystem::create_directories(outputDirectory + "/" + folder + "/emblems", error);
    if (error) {
      std::cerr << "velmora-finder: cannot create " << outputDirectory << "/" << folder << "/emblems: " << error.message()
                << "\n";
      return 1;
    }
  }

  // The images are installed with the controller as the extension is constructed.
  auto controller = std::make_shared<HostFinderController>();
  FinderSyncEnvironment environment;
  environment.controller = controller;
  environment.reloadAtConstruction = false;
  FinderSync sync(environment);

  int status = 0;
  // Sets the status without returning; nothing resets it, so one failure makes the final result 1.
  auto fail = [&](const std::string& path) {
    std::cerr << "velmora-finder: could not render " << path << "\n";
    status = 1;
  };
  for (const auto& badge : FinderSync::badges()) {
    const std::string name = emblemIconName(badge.identifier);
    auto image = controller->image(badge.identifier);
    for (int size : kEmblemSizes) {
      const std::string path =
          outputDirectory + "/" + std::to_string(size) + "x" + std::to_string(size) + "/emblems/" + name + ".png";
      // The scale is pixel size over canvas width, so 24 gives 1 and 48 gives 2. A badge with no
      // image fails here once per size.
      if (!image || !CairoImageRenderer::writePNG(*image, kBadgeCanvas, size / kBadgeCanvas.width, path)) fail(path);
    }
    // The same test decided above whether the scalable folder was made, so the two must stay in
    // step.
    if (CairoImageRenderer::canWriteSVG()) {
      const std::string path = outputDirectory + "/scalable/emblems/" + name + ".svg";
      if (!image || !CairoImageRenderer::writeSVG(*image, kBadgeCanvas, path)) fail(path);
    }
  }
  return status;
}

}  // namespace velmora
