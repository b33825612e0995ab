// The scanner object's status and the boundaries a Read reports: the two
// state values every caller of the driver sees.
//
// Status: 0 closed, 1 open, 2 locked and idle, 3 warming the lamp,
// 4 scanning, 5 calibrating. A Read's boundary says what ended with its
// block: 0 nothing (more of the image follows), 1 an image, 2 a side,
// 3 a sheet, 6 the job. The last boundary decides what the next Read starts:
// 6 a job, 3 a sheet, 2 the other side, 1 and 0 continue.
#pragma once

#include <cstdint>

namespace m71k::lld {

enum : int32_t {
	kStatusClosed = 0,
	kStatusOpen = 1,
	kStatusLocked = 2,
	kStatusWarmingUp = 3,
	kStatusScanning = 4,
	kStatusCalibrating = 5,
};

enum class Boundary : uint32_t {
	None = 0,
	Image = 1,
	Side = 2,
	Sheet = 3,
	Job = 6,
};

// The same values as plain numbers, for the control-call buffers and the
// exported Read.
inline constexpr uint32_t kBoundaryNone = static_cast<uint32_t>(Boundary::None);
inline constexpr uint32_t kBoundaryImage = static_cast<uint32_t>(Boundary::Image);
inline constexpr uint32_t kBoundarySide = static_cast<uint32_t>(Boundary::Side);
inline constexpr uint32_t kBoundarySheet = static_cast<uint32_t>(Boundary::Sheet);
inline constexpr uint32_t kBoundaryJob = static_cast<uint32_t>(Boundary::Job);

} // namespace m71k::lld
