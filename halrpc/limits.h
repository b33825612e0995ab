// Every bound of the HAL transport and of what one client may make the
// service do, in one place. The defaults are the production values; tests
// pass smaller ones to the codec, the server and the channel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace m71k::halrpc {

struct Limits {
	// --- frames ---
	uint32_t maxPayload = 8u << 20;	    // bytes after the 24-byte header
	uint32_t maxStringUnits = 2u << 20; // UTF-16 units of one string (4 MiB)
	uint32_t maxByteArray = 1u << 20;   // bytes of one VT_ARRAY|VT_UI1
	uint32_t maxFdsPerFrame = 2;	    // descriptors one frame may carry
	uint32_t maxQueuedFds = 4;	    // received and not yet claimed by a frame
	uint32_t maxRegions = 1024;	    // regions of one READ (and blocks of its reply)
	uint32_t maxDescriptors = 4096;	    // descriptors of one READ reply
	// --- connections ---
	uint32_t maxPending = 8;		// requests received and not yet answered
	uint32_t partialFrameTimeoutMs = 10000; // a started frame must complete within this
	uint32_t maxConnections = 64;		// per service instance
	uint32_t maxConnectionsPerUid = 16;
	uint32_t helloTimeoutMs = 10000; // a client's wait for the HELLO reply
	// --- what the ops may ask of the service ---
	uint32_t maxBuffers = 32;			// registered buffers per connection
	uint64_t maxConnectionBufferBytes = 2ull << 30; // all of one connection's buffers
	uint64_t maxBufferBytes = 1ull << 30;		// one buffer, and a raster block's MemSize
	uint32_t maxLockTimeoutMs = 60000;
	uint32_t maxPassThroughBytes = 1u << 20; // pass-through input and output arrays
};

} // namespace m71k::halrpc
