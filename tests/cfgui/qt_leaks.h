// Allocations of the system's Qt and fontconfig that live until the
// process ends (fontconfig's caches, the offscreen platform's screen,
// which Qt 5.15 never deletes): not leaks of ours, so the asan builds of
// the panel's tests and of the program they run leave them out. Nothing
// of the panel's own code is named here.
#pragma once

inline constexpr const char *kQtLeakSuppressions = "leak:libfontconfig.so\n"
						   "leak:libqoffscreen.so\n"
						   "leak:QPlatformScreen::QPlatformScreen\n"
						   "leak:QScreen::QScreen\n"
						   "leak:QWindowSystemInterface::handleScreenAdded\n";
