// Running m71k-scan as a user does, and reading back what it wrote: every
// page's lines checked against the emulator's per-line stamps.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace m71k::e2e {

struct ScanRun {
	int exit = -1;
	std::string out, err;
	long maxRssKiB = 0;
};

// Runs m71k-scan with args in dir. With signalAfter, `signal` is sent once
// that text has appeared on stderr.
ScanRun Scan(const std::string &dir, std::vector<std::string> args, const std::string &signalAfter = "",
	     int signal = SIGINT);
// Runs any program and collects its output.
ScanRun RunProgram(const std::string &program, std::vector<std::string> args, const std::string &dir = "/");

// One page as its pixels: 24 bits interleaved RGB, 8 gray (0 black), or
// 1 bit packed with 1 black (the scanner's raw sense inverted).
struct Page {
	uint32_t width = 0, height = 0, bits = 0;
	double xdpi = 0, ydpi = 0;
	std::vector<std::vector<uint8_t>> rows;
};

std::vector<Page> ReadTiff(const std::string &file);
bool ReadPng(const std::string &file, Page &page);
bool ReadPnm(const std::string &file, Page &page);
// Decoded JPEG (lossy) and its JFIF density.
bool ReadJpeg(const std::string &file, Page &page);

// The first row of the page that is not the emulator's line for that
// sheet and side, or -1 when every line is in its place. JPEG pages are
// compared loosely (see the .cpp).
int FirstBadLine(const Page &page, uint32_t sheet, uint8_t side, bool lossy = false);

// The sheet and side the emulator stamped into the page's first line;
// false when that line carries no valid stamp.
bool PageStamp(const Page &page, uint32_t &sheet, uint8_t &side);

std::vector<std::string> FilesIn(const std::string &dir);

} // namespace m71k::e2e
