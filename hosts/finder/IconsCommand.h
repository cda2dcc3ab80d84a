// `velmora-finder icons OUTDIR`: every badge as an emblem of the hicolor icon theme, at
// the sizes file managers draw emblems (16 and 24 px in lists, 32 and 48 in grids) and as
// SVG where cairo writes it:
//   OUTDIR/<n>x<n>/emblems/emblem-velmora-<identifier>.png
//   OUTDIR/scalable/emblems/emblem-velmora-<identifier>.svg
// drawn by the same code as the badge images of `images`.
//
//   return runIcons("build/icons/hicolor");
#pragma once

#include <string>

namespace velmora {

inline constexpr int kEmblemSizes[] = {16, 24, 32, 48};

// The icon name file managers look up for a badge.
std::string emblemIconName(const std::string& badgeIdentifier);

// Exit status: 0 when every icon was written, 1 otherwise (each failure on standard error).
int runIcons(const std::string& outputDirectory);

}  // namespace velmora
