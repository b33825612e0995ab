#include "sane/status_map.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace m71k::sanebe {

namespace {

struct Row {
	uint32_t code;
	SANE_Status status;
};

// Scanner error codes and the driver's own codes (0x8000 and up).
constexpr Row kRows[] = {
	{ 7, SANE_STATUS_NO_DOCS },	  // feeder empty
	{ 69, SANE_STATUS_NO_DOCS },	  // feeder empty when resuming after a double feed
	{ 2, SANE_STATUS_JAMMED },	  // paper jam
	{ 8, SANE_STATUS_JAMMED },	  // paper jam
	{ 78, SANE_STATUS_JAMMED },	  // misfeed
	{ 10, SANE_STATUS_JAMMED },	  // double feed
	{ 70, SANE_STATUS_JAMMED },	  // double feed, sheet kept
	{ 4, SANE_STATUS_COVER_OPEN },	  // feeder cover
	{ 63, SANE_STATUS_COVER_OPEN },	  // a cover
	{ 50, SANE_STATUS_DEVICE_BUSY },  // transport lock on
	{ 54, SANE_STATUS_DEVICE_BUSY },  // scanner busy
	{ 170, SANE_STATUS_DEVICE_BUSY }, // in use by another program
	{ 0x8008, SANE_STATUS_DEVICE_BUSY }, { 0x800B, SANE_STATUS_DEVICE_BUSY }, // lamp warming up
	{ 31, SANE_STATUS_CANCELLED },	     { 30, SANE_STATUS_IO_ERROR },	  // connection failed
	{ 0x8000, SANE_STATUS_IO_ERROR },					  // device gone
	{ 0x8001, SANE_STATUS_IO_ERROR },					  // time-out
};

int DebugLevel()
{
	static const int level = [] {
		const char *v = std::getenv("SANE_DEBUG_M71K");
		return v ? std::atoi(v) : 0;
	}();
	return level;
}

} // namespace

SANE_Status StatusOf(const lldclient::DriverResult &r)
{
	if (r.ok)
		return SANE_STATUS_GOOD;
	if (!r.hasDocument)
		return SANE_STATUS_IO_ERROR;
	for (const Row &row : kRows)
		if (row.code == r.code)
			return row.status;
	return SANE_STATUS_IO_ERROR;
}

bool IsDoubleFeed(uint32_t code)
{
	return code == 10 || code == 70;
}

void Log(int level, const char *format, ...)
{
	if (DebugLevel() < level)
		return;
	char line[1024];
	va_list args;
	va_start(args, format);
	std::vsnprintf(line, sizeof(line), format, args);
	va_end(args);
	std::fprintf(stderr, "[m71k] %s\n", line);
}

} // namespace m71k::sanebe
