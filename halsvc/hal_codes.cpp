/*
 * Looks up a command byte's row; bytes beyond 40 share one do-nothing row.
 */
#include "halsvc/hal_codes.h"

namespace m71k::halsvc {

const HalCode &HalCodeOf(uint8_t commandByte)
{
	static constexpr HalCode kBeyond = detail::Own(0xFF, "", Handling::Nothing);
	return commandByte <= kLastHalCode ? kHalCodes[commandByte] : kBeyond;
}

} // namespace m71k::halsvc
