/*
 * libM71kHalInProc.so, C API: the in-process HAL object for C programs
 * (the SANE backend). The same object as the C++ API (hal_inproc.h) with
 * plain C types; read that header for what the calls do.
 *
 *   M71kHal *hal;
 *   M71kHalCreate(&hal);
 *   M71kHalControl(hal, 14, "<HAL_CLSID>{E5AC8B5E-...}</HAL_CLSID>", &out, &in, &outVar);
 *   M71kHalFreeString(out);
 *   M71kHalLockScanner(hal, getpid(), 10000, &status);
 *   M71kHalCreateBuffer(hal, "Raster", 1 << 20, &bytes, &size);
 *   M71kHalCreateBuffer(hal, "Meta", 0x200000, NULL, NULL);
 *   M71kHalRead(hal, "Raster", "Meta", 3, 256 * 1024, blocks, 4, &count, &metadata);
 *   ...
 *   M71kHalUnlockScanner(hal, &status);
 *   M71kHalRelease(hal);
 *
 * Results: HRESULT values (32-bit, negative = failure); 0 (S_OK) is the
 * only success to test for: the service's 12 (the driver failed) and 170
 * (another client holds the scanner) are positive. After the connection
 * to the service broke, every call returns RPC_E_DISCONNECTED (0x80010108).
 *
 * Strings are UTF-8, NUL-terminated.
 * - Input strings are borrowed for the call; NULL where a call allows it.
 * - Every string the library returns through a char** was allocated by
 *   the library and belongs to the caller, who frees it with
 *   M71kHalFreeString (and nothing else). *out is set to NULL when there
 *   is nothing to return.
 * - M71kVariant: the caller owns the variants it passes. A variant the
 *   library fills (bufOut) owns what it holds (a string or byte array);
 *   the caller frees that with M71kHalVariantClear. Strings inside a
 *   variant are UTF-16 length-prefixed strings (VT_BSTR), as the HAL
 *   carries them.
 * - Buffer bytes from M71kHalCreateBuffer belong to the object: they stay
 *   mapped until M71kHalReleaseBuffer of that name or M71kHalRelease.
 *   The service writes them during M71kHalRead; read them after it
 *   returned.
 * - M71kHalRelease ends the object and its connection (the service's last
 *   release of its scanner object); the pointer is invalid afterwards.
 *
 * Threads: any thread; one object may be used from several threads.
 * M71kHalAbortRead may be called while another thread waits in
 * M71kHalRead. No call may run when M71kHalRelease is called.
 */
#ifndef M71K_HAL_INPROC_C_H
#define M71K_HAL_INPROC_C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(M71K_HAL_INPROC_BUILD)
#define M71K_HAL_C_API __attribute__((visibility("default")))
#else
#define M71K_HAL_C_API
#endif

typedef int32_t M71kHResult;

/* The object (opaque). */
typedef struct M71kHal M71kHal;

/* A VARIANT: 24 bytes, Windows' type numbers (VT_UI4 = 19, VT_I8 = 20,
 * VT_BSTR = 8, VT_ARRAY|VT_UI1 = 0x2011, ...), the value at byte 8. The
 * same layout as m71k::LynVariant. */
typedef struct M71kVariant {
	uint16_t vt;
	uint16_t reserved1;
	uint16_t reserved2;
	uint16_t reserved3;
	union {
		int32_t lVal;
		uint32_t ulVal;
		int64_t llVal;
		uint64_t ullVal;
		uint16_t *bstrVal; /* length-prefixed UTF-16 */
		void *parray;	   /* uint32_t count, then the bytes */
	} value;
	uint64_t pad;
} M71kVariant;

/* What one region of the raster buffer received in a read. */
typedef struct M71kHalBlock {
	uint64_t offset;    /* where the region starts in the raster buffer */
	uint32_t length;    /* bytes written from offset */
	uint32_t boundary;  /* the session boundary the block reached (1-6) */
	uint32_t errorCode; /* the scanner's or driver's code when the read failed in this block */
} M71kHalBlock;

/* A new object, not connected yet. E_POINTER for a NULL out,
 * E_OUTOFMEMORY. */
M71K_HAL_C_API M71kHResult M71kHalCreate(M71kHal **out);
/* Ends the object (NULL is allowed). */
M71K_HAL_C_API void M71kHalRelease(M71kHal *hal);

/* LockScanner / UnlockScanner of the HAL; status receives the service's
 * status word. */
M71K_HAL_C_API M71kHResult M71kHalLockScanner(M71kHal *hal, int32_t pid, uint32_t timeoutMs, uint32_t *status);
M71K_HAL_C_API M71kHResult M71kHalUnlockScanner(M71kHal *hal, uint32_t *status);

/* A control code of the HAL (code 0: the instance list; 14: open). xmlIn
 * may be NULL; xmlOut, bufIn and bufOut must not be. *xmlOut receives the
 * answer text or NULL. E_INVALIDARG when xmlIn is not valid UTF-8. */
M71K_HAL_C_API M71kHResult M71kHalControl(M71kHal *hal, int32_t code, const char *xmlIn, char **xmlOut,
					  M71kVariant *bufIn, M71kVariant *bufOut);

/* Makes a buffer of size bytes shared with the service under name;
 * *bytes and *actualSize (each may be NULL) receive its mapping and size. */
M71K_HAL_C_API M71kHResult M71kHalCreateBuffer(M71kHal *hal, const char *name, uint32_t size, uint8_t **bytes,
					       uint64_t *actualSize);
M71K_HAL_C_API M71kHResult M71kHalReleaseBuffer(M71kHal *hal, const char *name);

/* Reads into the raster buffer rasterName, cut into regions of
 * regionBytes (0: the whole buffer as one region; at most maxBlocks
 * regions), up to the session boundary level (1-6). metaName names the
 * metadata buffer, or NULL / "None" for none. blocks[0 .. *blockCount)
 * receive what each region reached; *metadataXml (may be NULL) the
 * operation document the service wrote (NULL without one). Filled as far
 * as the read came, also when it failed. */
M71K_HAL_C_API M71kHResult M71kHalRead(M71kHal *hal, const char *rasterName, const char *metaName, int32_t level,
				       uint32_t regionBytes, M71kHalBlock *blocks, uint32_t maxBlocks,
				       uint32_t *blockCount, char **metadataXml);

/* Ends a read running on another thread (it returns E_ABORT, 0x80004004).
 * S_FALSE (1) when none ran. */
M71K_HAL_C_API M71kHResult M71kHalAbortRead(M71kHal *hal);

/* Frees a string the library returned (NULL is allowed). */
M71K_HAL_C_API void M71kHalFreeString(char *s);
/* Frees what a variant the library filled holds; it becomes empty. */
M71K_HAL_C_API void M71kHalVariantClear(M71kVariant *v);

#ifdef __cplusplus
}
#endif

#endif /* M71K_HAL_INPROC_C_H */
