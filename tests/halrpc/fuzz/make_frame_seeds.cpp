// Writes the frame fuzzer's seeds: a request and a reply of every op, with
// null, empty and non-empty strings, every VARIANT form and descriptors.
// Run as: halrpc_frame_seeds <folder>; the seeds are committed, so this
// only runs again when the frame format changes.
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

#include "halrpc/codec.h"
#include "halrpc/instances.h"

using namespace m71k;
using namespace m71k::halrpc;

namespace {

// The output folder, set once in main before the first Write.
std::string g_dir;

// Encodes with default Limits and writes only the frame's bytes to <g_dir>/<name>.bin; any
// descriptors in the frame are not written out. Any failure ends the program with status 1.
template <typename Message> void Write(const std::string &name, const Message &m)
{
	EncodedFrame f;
	if (FAILED(Encode(m, Limits {}, f))) {
		std::fprintf(stderr, "cannot encode %s\n", name.c_str());
		std::exit(1);
	}
	std::ofstream out(g_dir + "/" + name + ".bin", std::ios::binary);
	out.write(reinterpret_cast<const char *>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
	// A stream that failed to open also fails here, so this one check covers both the open and the
	// write.
	if (!out.flush()) {
		std::fprintf(stderr, "cannot write %s/%s.bin\n", g_dir.c_str(), name.c_str());
		std::exit(1);
	}
}

// Gives a message a descriptor so that the encoded header counts one; the descriptor itself is not
// part of the seed.
UniqueFd Fd()
{
	return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

} // namespace

int main(int argc, char **argv)
{
	// Status 2 means wrong usage, status 1 a failed encode or write, and 0 means every seed was
	// written.
	if (argc != 2) {
		std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
		return 2;
	}
	g_dir = argv[1];
	const std::u16string clsid(kInstanceClassIds[0]);
	// Call ids repeat across seeds, and a reply shares its request's id, because each file is a
	// separate input to the fuzzer.
	Write("hello", Request { 1, HelloRequest { kProtocolVersion, 0, clsid } });
	Write("hello-null-clsid", Request { 1, HelloRequest { kProtocolVersion, 3, std::nullopt } });
	Write("lock", Request { 2, LockRequest { 4321, 60000 } });
	Write("unlock", Request { 3, UnlockRequest {} });
	Write("control-empty", Request { 4, ControlRequest { 8, u"", {}, {}, {} } });
	Write("control-fd",
	      Request { 4, ControlRequest { 20, u"<Parameters><MMFName>VB1</MMFName></Parameters>", {}, {}, Fd() } });
	struct Form {
		const char *name;
		Var var;
	};
	// Each form becomes two seeds: a CONTROL request carrying it as both buffers, and a CONTROL
	// reply carrying it as bufOut.
	const Form forms[] = {
		{ "null", { VT_NULL, 0, {}, {} } },
		{ "ui4", { VT_UI4, 0x11, {}, {} } },
		{ "i8", { VT_I8, 0x1122334455667788ull, {}, {} } },
		{ "bool", { VT_BOOL, 0xffff, {}, {} } },
		{ "bstr-null", { VT_BSTR, 0, std::nullopt, {} } },
		{ "bstr-empty", { VT_BSTR, 0, std::u16string(), {} } },
		{ "bstr", { VT_BSTR, 0, u"0x00000001 0x00000002 0x10 ", {} } },
		{ "array", { static_cast<VARTYPE>(VT_ARRAY | VT_UI1), 0, {}, { 1, 2, 3, 4 } } },
		{ "array-empty", { static_cast<VARTYPE>(VT_ARRAY | VT_UI1), 0, {}, {} } },
		{ "unsupported", { 5, 0, {}, {} } },
	};
	for (const Form &f : forms) {
		Write(std::string("control-var-") + f.name,
		      Request { 4, ControlRequest { 40, std::nullopt, f.var, f.var, {} } });
		Write(std::string("control-reply-var-") + f.name,
		      Reply { 4, ControlReply { S_OK, std::nullopt, f.var, {} } });
	}
	Write("read-regions",
	      Request { 5, ReadRequest { u"raster", u"Meta-1-1", 3, Fd(), Fd(), { { 0, 64 }, { 4096, 1 << 20 } } } });
	Write("read-own-block", Request { 5, ReadRequest { u"RB", u"None", 6, {}, {}, {} } });
	Write("abort", Request { 6, AbortRequest { 5 } });
	Write("get-access", Request { 7, GetAccessRequest {} });
	Write("set-option", Request { 8, SetOptionRequest { u"TWAIN", u"DriversProfile", std::nullopt } });
	Write("bye", Request { 9, ByeRequest {} });

	// Every value is -1 except Width, so the reply seeds hold both negative and positive numbers.
	lynpipe::Descriptor d;
	d.values.fill(-1);
	d[lynpipe::Field::Width] = 2550;
	d.boundary = 3;
	Write("hello-reply", Reply { 1, HelloReply { S_OK, kProtocolVersion, 8u << 20, 8, 0 } });
	Write("hello-refused", Reply { 1, HelloReply { REGDB_E_CLASSNOTREG, kProtocolVersion, 8u << 20, 8, 0 } });
	Write("lock-reply", Reply { 2, LockReply { 170, 2 } });
	Write("unlock-reply", Reply { 3, UnlockReply { S_OK, 1 } });
	Write("control-reply-fd", Reply { 4, ControlReply { S_OK, u"<Buffer><Name>RB</Name></Buffer>", {}, Fd() } });
	// Two blocks, with one and two descriptors, and a non-zero error code on the second.
	Write("read-reply", Reply { 5, ReadReply { S_OK, { { 64, 1, 0, { d } }, { 10, 6, 77, { d, d } } }, 242 } });
	Write("read-reply-empty", Reply { 5, ReadReply { E_ABORT, {}, 0 } });
	Write("abort-reply", Reply { 6, AbortReply { S_FALSE } });
	Write("get-access-reply", Reply { 7, GetAccessReply { S_OK, 2, 0x1f } });
	Write("set-option-reply", Reply { 8, SetOptionReply { E_ACCESSDENIED } });
	Write("bye-reply", Reply { 9, ByeReply { S_OK } });
	return 0;
}
