/* The C API header compiles as C on its own, and its VARIANT is 24 bytes
 * with the value at byte 8, as the HAL's VARIANT is. */
#include <stddef.h>

#include "halinproc/m71k_hal_inproc.h"

_Static_assert(sizeof(M71kVariant) == 24, "a VARIANT is 24 bytes");
_Static_assert(offsetof(M71kVariant, value) == 8, "its value is at byte 8");

M71kHResult (*const m71k_c_header_check)(M71kHal *, int32_t, const char *, char **, M71kVariant *,
					 M71kVariant *) = M71kHalControl;
