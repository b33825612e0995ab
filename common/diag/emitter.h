/* The emitter ABI: what a library in the emitter folder exports.
 *
 * An emitter is a shared library named in diag.conf by its bare file name
 * and loaded with dlopen from the fixed emitter folder only (see
 * listener.h). It exports one function with C linkage, "Emit", which
 * receives every message the module produces. All texts are
 * null-terminated UTF-16 (char16_t) and borrowed for the call only.
 *
 *   maker      the maker name given at listener start ("Orvendale")
 *   level      1 error, 2 warning, 4 information
 *   pid, tid   process and kernel thread identifiers of the writer
 *   timeStamp  local time "YYYY-MM-DD HH:MM:SS:mmm"
 *   source     "<component>.<log name>", e.g. "M71kHAL.HAL Service Module"
 *   message    the formatted message
 *
 * Emit is called concurrently from any thread of the module and must be
 * thread-safe; it must not call back into the logging. It is never called
 * after the library could have been unloaded: a library stays loaded while
 * any write may still use it.
 */
#ifndef M71K_DIAG_EMITTER_H
#define M71K_DIAG_EMITTER_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void M71kEmitFn(const char16_t *maker, uint32_t level, uint32_t pid, uint32_t tid, const char16_t *timeStamp,
			const char16_t *source, const char16_t *message);

/* The symbol name looked up in an emitter library. */
#define M71K_EMIT_SYMBOL "Emit"

#ifdef __cplusplus
}
#endif

#endif /* M71K_DIAG_EMITTER_H */
