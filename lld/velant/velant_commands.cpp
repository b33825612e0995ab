// The Velant command set: every operation's command and data blocks, in the
// current generation and, where it exists, the legacy one.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/platform/byte_order.h"
#include "lld/velant/velant_interface.h"

namespace m71k {

namespace {

using namespace velant;

// Reverses the two bytes at p. It is used on raw copies whose values have already been decoded, so
// the raw bytes then show the same field in reversed order.
void SwapInPlace16(uint8_t *p)
{
	std::swap(p[0], p[1]);
}

// Reverses the four bytes at p, the 32-bit counterpart of SwapInPlace16.
void SwapInPlace32(uint8_t *p)
{
	std::reverse(p, p + 4);
}

// A zeroed temporary buffer; empty when the allocation fails, which fails
// the operation without sending anything.
std::unique_ptr<uint8_t[]> TempBuffer(size_t n)
{
	// A zero request still allocates one byte, so element 0 of the result can be written. The
	// trailing () zero-fills every byte, which is why headers built in these buffers only set
	// their non-zero bytes.
	return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n ? n : 1]());
}

// Operation names the current generation answers to, handed out by CurrentGenerationOperations.
// LampControl and ObjectPosition are listed here, although in this generation they only log and
// report success.
constexpr const char *kCurrentOps[] = {
	"TestUnitReady",
	"RequestSense",
	"Inquiry",
	"ReserveUnit",
	"ReleaseUnit",
	"MediaCheck",
	"GetDFDButtonNew",
	"SetWindow",
	"ResetFWNew",
	"ResetUnit",
	"Scan",
	"LampControl",
	"ObjectPosition",
	"ReadImageData",
	"SendIPNew",
	"SendGammaTables",
	"SendMatrix",
	"SendNVRAMNew",
	"ObjectPositionNew",
	"SendLCDDisplayData",
	"SendLCDSpecifyStringDataNew",
	"SendLCDStringInfoHeaderNew",
	"ReadLCDStringInfoHeaderNew",
	"ReadLCDSpecifyStringDataAllNew",
	"SendResetDFDSelectionNew",
	"SendTruncLen",
	"SendControlIndividualUltrasonicSensorNew",
	"ReadInputTrayAbility",
	"SendTrayHeight",
	"SendPowerSavingTime",
	"SendERPTimeNew",
	"SendPowerOffTime",
	"ReadLampStatus",
	"ReadCalibrationFormat",
	"ReadNVRAM",
	"ReadDuplexTransferMode",
	"ReadBackgroundRaster",
	"SendJPEGQuantizationTables",
	"SendLEDNum",
	"SendFlashRAM",
	"ReadButtonStatus",
	"ReadCalibrationSteps",
	"CalibrationStep",
};

// Operation names of the legacy command set. Where the current generation has a "New" variant,
// this list names the legacy form, such as SendNVRAM in place of SendNVRAMNew.
constexpr const char *kLegacyOps[] = {
	"TestUnitReady",
	"RequestSense",
	"Inquiry",
	"MediaCheck",
	"ReserveUnit",
	"ReleaseUnit",
	"Scan",
	"SetWindow",
	"ObjectPosition",
	"ResetUnit",
	"SendGammaTables",
	"SendMatrix",
	"SendNVRAM",
	"SendFlashRAM",
	"SendTruncLen",
	"LampControl",
	"SendPowerSavingTime",
	"SendPowerOffTime",
	"SendLEDNum",
	"SendJPEGQuantizationTables",
	"ReadImageData",
	"ReadLampStatus",
	"ReadCalibrationFormat",
	"ReadNVRAM",
	"ReadBackgroundRaster",
	"ReadButtonStatus",
};

} // namespace

// Returns a span over the static array, so it stays valid for the life of the program.
std::span<const char *const> CVelantInterface::CurrentGenerationOperations()
{
	return kCurrentOps;
}

std::span<const char *const> CVelantInterface::LegacyOperations()
{
	return kLegacyOps;
}

// Logs the exit line and passes ok through unchanged, so each operation can end with a single
// return Exit(name, ok).
bool CVelantInterface::Exit(const char *name, bool ok) const
{
	m_log.Info("%s Exit. [%s]", name, ok ? "TRUE" : "FALSE");
	return ok;
}

// Handles commands with no data phase: it logs entry, sends the CDB with no buffer and direction
// kDirNone, then logs the result.
bool CVelantInterface::Simple(const char *name, const uint8_t *cdb, uint32_t cdbLength)
{
	m_log.Info("%s Entered.", name);
	return Exit(name, DoSCSICommand(cdb, cdbLength, nullptr, 0, kDirNone));
}

// Current-generation READ: a 12-byte CDB with the data type big-endian at bytes 3-4 and the length
// big-endian at bytes 6-9. All other CDB bytes stay zero.
bool CVelantInterface::ReadNew(uint16_t type, void *buffer, uint32_t length)
{
	uint8_t cdb[12] = { kOpRead };
	bytes::StoreBe16(cdb, 3, type);
	bytes::StoreBe32(cdb, 6, length);
	m_log.Info("Data Type: 0x%02X", type);
	m_log.Info("Data size: 0x%04X", length);
	const bool ok = DoSCSICommand(cdb, sizeof(cdb), buffer, length, kDirIn);
	// The dump runs whether or not the transfer succeeded, so the log shows the buffer as the
	// command left it, over the whole requested length.
	if (m_log.DataEnabled() && buffer)
		m_log.Data(ByteDump(static_cast<const uint8_t *>(buffer), length));
	return ok;
}

// Current-generation SEND. It has the same CDB layout as ReadNew, and the data is dumped before it
// goes out.
bool CVelantInterface::SendNew(uint16_t type, const void *buffer, uint32_t length)
{
	uint8_t cdb[12] = { kOpSend };
	bytes::StoreBe16(cdb, 3, type);
	bytes::StoreBe32(cdb, 6, length);
	m_log.Info("Data Type: 0x%02X", type);
	m_log.Info("Data size: 0x%04X", length);
	if (m_log.DataEnabled() && buffer)
		m_log.Data(ByteDump(static_cast<const uint8_t *>(buffer), length));
	return DoSCSICommand(cdb, sizeof(cdb), const_cast<void *>(buffer), length, kDirOut);
}

// Legacy READ(10): the type goes in byte 2, a fixed qualifier 0x0A0D in bytes 4-5 and a 24-bit
// big-endian length in bytes 6-8.
bool CVelantInterface::ReadLegacy(uint8_t type, void *buffer, uint32_t length)
{
	uint8_t cdb[10] = { 0x28 };
	cdb[2] = type;
	bytes::StoreBe16(cdb, 4, 0x0A0D);
	bytes::StoreBe24(cdb, 6, length);
	m_log.Info("Data Type: 0x%02X", type);
	m_log.Info("Data Type Qualifier: 0x%04X", 0x0A0D);
	m_log.Info("Data size: 0x%04X", length);
	const bool ok = DoSCSICommand(cdb, sizeof(cdb), buffer, length, kDirIn);
	if (m_log.DataEnabled() && buffer)
		m_log.Data(ByteDump(static_cast<const uint8_t *>(buffer), length));
	return ok;
}

// Legacy SEND(10): the same layout as ReadLegacy, except the qualifier comes from the caller, for
// example the channel number for gamma tables.
bool CVelantInterface::SendLegacy(uint8_t type, uint16_t qualifier, const void *buffer, uint32_t length)
{
	uint8_t cdb[10] = { 0x2A };
	cdb[2] = type;
	bytes::StoreBe16(cdb, 4, qualifier);
	bytes::StoreBe24(cdb, 6, length);
	m_log.Info("Data Type: 0x%02X", type);
	m_log.Info("Data size: 0x%04X", length);
	if (m_log.DataEnabled() && buffer)
		m_log.Data(ByteDump(static_cast<const uint8_t *>(buffer), length));
	return DoSCSICommand(cdb, sizeof(cdb), const_cast<void *>(buffer), length, kDirOut);
}

// ---- identification ----

bool CVelantInterface::Inquiry()
{
	m_log.Info("Inquiry Entered.");
	// Each generation fills m_Inquiry in its own way. The formatted dump is produced only when the
	// read succeeded.
	const bool ok = m_bNewCommandSet ? InquiryNew() : InquiryLegacy();
	if (ok && m_log.DataEnabled())
		m_log.Data(FormatInquiryBlock(m_Inquiry));
	return Exit("Inquiry", ok);
}

// Two-step read. The first 5 bytes give the total length big-endian at bytes 3-4, and a second
// command fetches the block, which is then translated into m_Inquiry and m_Abilities.
bool CVelantInterface::InquiryNew()
{
	uint8_t head[5] = {};
	uint8_t cdb[12] = { kOpInquiry };
	cdb[10] = sizeof(head);
	if (!DoSCSICommand(cdb, sizeof(cdb), head, sizeof(head), kDirIn))
		return false;
	const uint32_t total = bytes::LoadBe16(head, 3);
	// A block with nothing beyond its 5-byte header counts as success and leaves m_Inquiry and
	// m_Abilities as they were.
	if (total <= 5)
		return true;
	// The allocation length is one byte: only the low byte of the total
	// is asked for, so the block is never longer than 255 bytes.
	const uint32_t length = total & 0xFF;
	// The buffer always has the maximum size, not the asked length. For example, a total of 200
	// asks for 200 bytes of a 255-byte buffer.
	auto block = TempBuffer(kMaxIdentificationSize);
	if (!block)
		return false;
	cdb[10] = uint8_t(length);
	if (!DoSCSICommand(cdb, sizeof(cdb), block.get(), length, kDirIn))
		return false;
	// The byte count is capped at the asked length. The decoder reads no further than it, and
	// bytes not received count as 0.
	IdentificationToInquiry(block.get(), std::min(m_dwLastTransferred, length), m_Inquiry, &m_Abilities);
	return true;
}

bool CVelantInterface::InquiryLegacy()
{
	uint8_t cdb[6] = { 0x12 };
	cdb[4] = 5;
	// m_Inquiry is zeroed first, so fields beyond the bytes a short reply delivers read as 0.
	m_Inquiry.fill(0);
	if (!DoSCSICommand(cdb, sizeof(cdb), m_Inquiry.data(), 5, kDirIn))
		return false;
	// Only peripheral device type 6 gets the full read. Any other type returns success holding
	// just the first 5 bytes.
	if (m_Inquiry[inquiry::kDeviceType] != 6)
		return true;
	// The full length is the additional length plus the 5 header bytes, capped at 159. For
	// example, an additional length of 31 asks for 36 bytes.
	const uint32_t length = std::min<uint32_t>(m_Inquiry[inquiry::kAdditionalLength] + 5u, 159);
	cdb[4] = uint8_t(length);
	return DoSCSICommand(cdb, sizeof(cdb), m_Inquiry.data(), length, kDirIn);
}

// ---- unit control ----

bool CVelantInterface::ReserveUnit(uint8_t control)
{
	if (m_bNewCommandSet) {
		uint8_t cdb[12] = { kOpReserveUnit };
		// The current generation carries the control value in byte 11; the legacy RESERVE in byte
		// 5.
		cdb[11] = control;
		return Simple("ReserveUnit", cdb, sizeof(cdb));
	}
	uint8_t cdb[6] = { 0x16 };
	cdb[5] = control;
	return Simple("ReserveUnit", cdb, sizeof(cdb));
}

bool CVelantInterface::ReleaseUnit(uint8_t control)
{
	if (m_bNewCommandSet) {
		uint8_t cdb[12] = { kOpReleaseUnit };
		cdb[11] = control;
		bool ok = Simple("ReleaseUnit", cdb, sizeof(cdb));
		// Cancelling (control 1) also gives up the job reservation.
		if (ok && control == 1) {
			// The second release, with control 2, is sent only if the first one succeeded, and its
			// result becomes the method's result.
			cdb[11] = 2;
			ok = Simple("ReleaseUnit", cdb, sizeof(cdb));
		}
		return ok;
	}
	uint8_t cdb[6] = { 0x17 };
	cdb[5] = control;
	return Simple("ReleaseUnit", cdb, sizeof(cdb));
}

bool CVelantInterface::MediaCheck(uint8_t checkType, uint8_t &adfStatus)
{
	m_log.Info("MediaCheck Entered.");
	// adfStatus is cleared first, so a failed command reports 0.
	adfStatus = 0;
	if (!m_bNewCommandSet) {
		// Legacy form: check type in byte 3 and a one-byte allocation length in byte 4.
		uint8_t cdb[6] = { 0x08 };
		cdb[3] = checkType;
		cdb[4] = 1;
		m_log.Info("Check Type: 0x%02X", checkType);
		uint8_t status = 0;
		const bool ok = DoSCSICommand(cdb, sizeof(cdb), &status, 1, kDirIn);
		adfStatus = status;
		return Exit("MediaCheck", ok);
	}
	uint8_t cdb[12] = { kOpMediaCheck };
	cdb[10] = 5;
	uint8_t reply[5] = {};
	bool ok = DoSCSICommand(cdb, sizeof(cdb), reply, sizeof(reply), kDirIn);
	// The status is taken from byte 4 of a zeroed reply, so it is 0 when the command failed or
	// came up short.
	adfStatus = reply[4];
	m_log.Info("ADF Status : 0x%02X", adfStatus);
	if (ok && adfStatus == 0) {
		// An empty feeder: the sense says why (no paper, cover open...).
		ok = RequestSense(m_SenseCache, true);
		// m_lLastError and m_SenseCache are refreshed only on this empty-feeder path. A "no sense"
		// result keeps the check successful.
		m_lLastError = MapSenseToError(m_SenseCache);
		if (m_lLastError != kScanErrOk && m_lLastError != kScanErrNoSense)
			ok = false;
	}
	return Exit("MediaCheck", ok);
}

bool CVelantInterface::GetDFDButtonNew(uint8_t &buttonStatus)
{
	m_log.Info("GetDFDButtonNew Entered.");
	// Uses the media-check opcode with byte 9 set to 0x03 and a 0x24-byte reply. Only byte 4 of
	// that reply is returned.
	uint8_t cdb[12] = { kOpMediaCheck };
	cdb[9] = 0x03;
	cdb[10] = 0x24;
	uint8_t reply[0x24] = {};
	const bool ok = DoSCSICommand(cdb, sizeof(cdb), reply, sizeof(reply), kDirIn);
	buttonStatus = reply[4];
	return Exit("GetDFDButtonNew", ok);
}

bool CVelantInterface::SetWindow(const uint8_t *windowRecord)
{
	m_log.Info("SetWindow Entered.");
	if (!windowRecord)
		return Exit("SetWindow", false);
	// The window block depends on m_Abilities. In the current generation these come from the last
	// InquiryNew, so Inquiry should run before SetWindow.
	WindowBuildResult built = BuildWindowBlock(windowRecord, m_Abilities);
	// Stored before the block is sent, so the flag follows the last window built even if sending
	// it fails. DarknessTest reads it.
	m_bBackgroundRemoval = built.backgroundRemoval;
	if (m_log.DataEnabled())
		m_log.Data("Window: " + ByteDump(built.block.data(), built.block.size()) + "\n");
	bool ok;
	if (m_bNewCommandSet) {
		uint8_t cdb[12] = { kOpSetWindow };
		// The window size goes in byte 10 as the allocation length. The legacy CDB carries it as a
		// 24-bit value in bytes 6-8.
		cdb[10] = kWindowBlockSize;
		ok = DoSCSICommand(cdb, sizeof(cdb), built.block.data(), kWindowBlockSize, kDirOut);
	} else {
		uint8_t cdb[10] = { 0x24 };
		bytes::StoreBe24(cdb, 6, kWindowBlockSize);
		ok = DoSCSICommand(cdb, sizeof(cdb), built.block.data(), kWindowBlockSize, kDirOut);
	}
	return Exit("SetWindow", ok);
}

bool CVelantInterface::ResetFWNew()
{
	m_log.Info("ResetFWNew Entered.");
	const uint8_t cdb[12] = { kOpResetFirmware };
	// Sent as "out" without data on purpose; the transport corrects it.
	return Exit("ResetFWNew", DoSCSICommand(cdb, sizeof(cdb), nullptr, 0, kDirOut));
}

bool CVelantInterface::ResetUnit()
{
	// The current generation has no unit reset of its own; its only reset
	// command (0xFF) ends the job and drops the reservations, which is what
	// a unit reset asks for.
	if (m_bNewCommandSet) {
		const uint8_t cdb[12] = { kOpResetFirmware };
		// Logged as "Reset Unit" in both generations.
		return Simple("Reset Unit", cdb, sizeof(cdb));
	}
	uint8_t cdb[6] = { 0x00 };
	cdb[5] = 0x01;
	return Simple("Reset Unit", cdb, sizeof(cdb));
}

bool CVelantInterface::Scan()
{
	// In the current generation reserving with control 0 starts the scan.
	if (m_bNewCommandSet)
		return ReserveUnit(0);
	uint8_t cdb[6] = { 0x1B };
	// Legacy SCAN: opcode 0x1B with 0x80 in byte 5 and no data phase.
	cdb[5] = 0x80;
	return Simple("Scan", cdb, sizeof(cdb));
}

bool CVelantInterface::LampControl(bool on)
{
	m_log.Info("LampControl Entered.");
	if (m_bNewCommandSet) {
		m_log.Info("Function not supported");
		// The current generation sends nothing here and reports success, so callers need not check
		// the generation.
		return Exit("LampControl", true);
	}
	uint8_t value = on ? 1 : 0;
	if (m_log.DataEnabled())
		m_log.Data("\nLamp: " + std::to_string(value));
	// Legacy lamp switch: one byte, 1 for on and 0 for off, sent as type 0xA0 with qualifier 0.
	return Exit("LampControl", SendLegacy(0xA0, 0, &value, 1));
}

bool CVelantInterface::ObjectPosition()
{
	m_log.Info("ObjectPosition Entered.");
	if (m_bNewCommandSet) {
		m_log.Info("Function not supported");
		return Exit("ObjectPosition", true);
	}
	const uint8_t cdb[10] = { 0x31 };
	m_log.Info("Position: 0x%02X", 0);
	// Legacy OBJECT POSITION with an all-zero CDB apart from the opcode. The logged position is
	// always 0.
	return Exit("ObjectPosition", DoSCSICommand(cdb, sizeof(cdb), nullptr, 0, kDirNone));
}

bool CVelantInterface::ObjectPositionNew(uint8_t position)
{
	m_log.Info("ObjectPositionNew Entered.");
	// Seven-byte block: byte 2 is 0x02, the position goes in byte 3, and the remaining bytes are
	// zero.
	uint8_t block[7] = { 0, 0, 0x02, position };
	return Exit("ObjectPositionNew", SendNew(kTypeObjectPosition, block, sizeof(block)));
}

// ---- image data ----

bool CVelantInterface::ReadImageData(void *buffer, uint32_t length, bool &endOfPage, ImageReadResult &out)
{
	// Reads one chunk of image data. On failure it checks the cached sense for an image-read
	// condition to decide how many bytes are valid and whether the page ended.
	m_log.Info("ReadImageData Entered.");
	// On entry endOfPage says how to read the sense information field: true means it is a residue
	// of bytes not sent, false means it is the count sent. It is captured before being
	// overwritten.
	const bool infoIsResidue = endOfPage;
	out = ImageReadResult {};
	bool ok = m_bNewCommandSet ? ReadNew(kTypeImage, buffer, length) : ReadLegacy(0, buffer, length);
	if (ok) {
		// A short transfer with good status: only what arrived is valid.
		out.validBytes = std::min(length, m_dwLastTransferred);
		endOfPage = false;
	} else {
		const SenseRecord &s = m_SenseCache;
		// Accepts sense key 3, or bit 0x20 set in the sense-key byte.
		const bool keyMatches = s.SenseKey() == 3 || (s.raw[SenseRecord::kSenseKeyByte] & 0x20);
		const uint8_t ascq = s.Ascq();
		// ASC 0x80 with ASCQ 0x04, 0x21 or 0x22 marks a read that ended early. Any other failure
		// leaves validBytes 0 and endOfPage untouched.
		if (keyMatches && s.Asc() == 0x80 && (ascq == 0x04 || ascq == 0x21 || ascq == 0x22)) {
			const uint32_t info = s.Information();
			uint32_t valid;
			// Worked example with length 1000: info 300 gives 700 valid bytes as a residue, or 300
			// as a count. Info 1200 exceeds length and gives 1000.
			if (info > length)
				valid = length;
			else
				valid = infoIsResidue ? length - info : info;
			// The sense speaks for the device; the byte count is what
			// actually arrived, and only those bytes are image data.
			out.validBytes = std::min(valid, s.CommandInfo());
			out.extension1 = s.Extension1();
			out.extension2 = s.Extension2();
			out.extension32 = s.Extension32();
			// ASCQ 0x22 means more data follows: the read succeeds with continuation set. ASCQ
			// 0x04 means the page ended normally. ASCQ 0x21 marks the page end but keeps the
			// failure.
			if (ascq == 0x22) {
				out.continuation = true;
				ok = true;
			} else if (ascq == 0x04) {
				endOfPage = true;
				ok = true;
			} else {
				endOfPage = true;
			}
		}
	}
	// Filled from the cached sense in every path, including a successful read.
	out.transferred = m_SenseCache.CommandInfo();
	return Exit("ReadImageData", ok);
}

bool CVelantInterface::ReadBackgroundRaster(uint8_t *buffer, uint32_t length)
{
	m_log.Info("ReadBackgroundRaster Entered.");
	const bool ok =
		m_bNewCommandSet ? ReadNew(kTypeBackgroundRaster, buffer, length) : ReadLegacy(0x9B, buffer, length);
	if (ok && buffer)
		DarknessTest(buffer, length);
	return Exit("ReadBackgroundRaster", ok);
}

// Zeroes the whole raster when no sampled byte is below 64 and the mean of the first three
// background levels is also below 64.
void CVelantInterface::DarknessTest(uint8_t *buffer, uint32_t length) const
{
	// The test runs whenever the window asks for background removal. It
	// is not also tied to a window without a source selection: every
	// window of this feeder-only scanner selects its feeder sides, so the
	// test could never run at all.
	if (!m_bBackgroundRemoval)
		return;
	// Fewer than 20 bytes give no sampling step; such a raster is not a
	// whole line, so there is nothing to judge.
	const uint32_t step = length / 20;
	if (step == 0)
		return;
	uint32_t dark = 0;
	// Sampling starts at one step in, so byte 0 is never sampled. For example, length 100 gives
	// step 5 and samples at 5, 10, ... 95, which is 19 bytes.
	for (uint32_t pos = step; pos < length; pos += step)
		if (buffer[pos] < 64)
			dark++;
	// Example: levels 30, 40 and 50 average to 40. If every sample is at least 64, the raster is
	// then blanked.
	const unsigned mean =
		(m_Abilities.backgroundLevels[0] + m_Abilities.backgroundLevels[1] + m_Abilities.backgroundLevels[2]) /
		3;
	if (dark == 0 && mean < 64)
		std::memset(buffer, 0, length);
}

// ---- settings sent before a scan ----

bool CVelantInterface::SendIPNew(const uint8_t block[68])
{
	m_log.Info("SendIPNew Entered.");
	// The block is copied so the caller's array is not modified. Bytes 2-4 are then overwritten
	// with the fixed header: 0x02, the block size 0x44 (68) and 0.
	uint8_t data[68];
	std::memcpy(data, block, sizeof(data));
	data[2] = 0x02;
	data[3] = 0x44;
	data[4] = 0;
	return Exit("SendIPNew", SendNew(kTypeImageProcessing, data, sizeof(data)));
}

bool CVelantInterface::SendGammaTables(const uint8_t *red, const uint8_t *green, const uint8_t *blue, uint32_t n)
{
	m_log.Info("SendGammaTables Entered.");
	const uint8_t *tables[3] = { red, green, blue };
	// The limit keeps n + 8 within the 16-bit length field of the current header. It applies to
	// both generations.
	if (!red || !green || !blue || n > 0xFFFF - 8)
		return Exit("SendGammaTables", false);
	auto buf = TempBuffer(n + 8);
	if (!buf)
		return Exit("SendGammaTables", false);
	// One command goes out per channel, in red, green, blue order. The first failure stops the
	// loop, and channels already sent stay sent.
	for (uint32_t channel = 0; channel < 3; channel++) {
		bool ok;
		if (m_bNewCommandSet) {
			// The buffer is reused for each channel, so its 8-byte header is rewritten each time.
			// Example: n = 256 gives length 0x0108 at bytes 3-4, the channel at 5-6 and 0x10 at
			// byte 7.
			std::memset(buf.get(), 0, 8);
			bytes::StoreBe16({ buf.get(), n + 8 }, 3, n + 8);
			bytes::StoreBe16({ buf.get(), n + 8 }, 5, channel);
			buf[7] = 0x10;
			std::memcpy(buf.get() + 8, tables[channel], n);
			ok = SendNew(kTypeGamma, buf.get(), n + 8);
		} else {
			// Legacy tables go out directly as type 0x81, with the channel number as the
			// qualifier.
			ok = SendLegacy(0x81, uint16_t(channel), tables[channel], n);
		}
		if (!ok)
			return Exit("SendGammaTables", false);
	}
	return Exit("SendGammaTables", true);
}

bool CVelantInterface::SendMatrix(const uint8_t coefficients[18])
{
	m_log.Info("SendMatrix Entered.");
	if (!m_bNewCommandSet)
		return Exit("SendMatrix", SendLegacy(0x83, 0x0D0A, coefficients, 18));
	// 0x16 in byte 3 is the whole block length: 4 header bytes plus 18 coefficients.
	uint8_t data[22] = { 0, 0, 0x02, 0x16 };
	std::memcpy(data + 4, coefficients, 18);
	return Exit("SendMatrix", SendNew(kTypeMatrix, data, sizeof(data)));
}

bool CVelantInterface::SendNVRAMNew(const NvramRecord &record)
{
	m_log.Info("SendNVRAMNew Entered.");
	// Header: 0x02 at byte 2, the total length including the 7 header bytes at 3-4, and 0x0012 at
	// 5-6.
	uint8_t data[7 + kNvramSize] = { 0, 0, 0x02 };
	bytes::StoreBe16(data, 3, sizeof(data));
	bytes::StoreBe16(data, 5, 0x0012);
	std::memcpy(data + 7, record.data(), kNvramSize);
	// Only the copy is converted to device byte order; the caller's record stays in host order.
	SwapNvramByteOrder(data + 7);
	return Exit("SendNVRAMNew", SendNew(kTypeNvramWrite, data, sizeof(data)));
}

bool CVelantInterface::SendNVRAM(const NvramRecord &record)
{
	m_log.Info("SendNVRAM Entered.");
	// Logged before the swap, so the dump shows host-order values.
	if (m_log.DataEnabled())
		m_log.Data(FormatNvramRecord(record));
	NvramRecord data = record;
	SwapNvramByteOrder(data.data());
	return Exit("SendNVRAM", SendLegacy(0x85, 0x0012, data.data(), kNvramSize));
}

bool CVelantInterface::WriteNVRAM(const NvramRecord &record)
{
	return m_bNewCommandSet ? SendNVRAMNew(record) : SendNVRAM(record);
}

bool CVelantInterface::SendResetDFDSelectionNew()
{
	m_log.Info("SendResetDFDSelectionNew Entered.");
	// Twelve-byte block: 0x0C in byte 3 is its length and byte 4 is 1.
	uint8_t data[12] = { 0, 0, 0x01, 0x0C, 0x01 };
	return Exit("SendResetDFDSelectionNew", SendNew(kTypeResetDfdSelection, data, sizeof(data)));
}

bool CVelantInterface::SendTruncLen(bool head, uint16_t length)
{
	m_log.Info("SendTruncLen Entered.");
	if (m_log.DataEnabled())
		m_log.Data(std::string("\nTrunk ") + (head ? "Head" : "Tail") + "\n");
	if (!m_bNewCommandSet) {
		uint8_t data[2];
		bytes::StoreBe16(data, 0, length);
		// Legacy types: 0x96 truncates the head and 0x95 the tail. The 16-bit length is
		// big-endian, with qualifier 1.
		return Exit("SendTruncLen", SendLegacy(head ? 0x96 : 0x95, 0x0001, data, sizeof(data)));
	}
	// 0x0A in byte 3 is the block length. The truncation length goes big-endian at bytes 6-7.
	uint8_t data[10] = { 0, 0, 0x64, 0x0A, 0x00, 0x01 };
	bytes::StoreBe16(data, 6, length);
	return Exit("SendTruncLen", SendNew(head ? kTypeTruncHead : kTypeTruncTail, data, sizeof(data)));
}

bool CVelantInterface::SendControlIndividualUltrasonicSensorNew(const uint8_t setting[3])
{
	m_log.Info("SendControlIndividualUltrasonicSensorNew Entered.");
	// 0x07 in byte 3 is the block length. The three settings follow unchanged at bytes 4-6.
	uint8_t data[7] = { 0, 0, 0x01, 0x07, setting[0], setting[1], setting[2] };
	if (m_log.DataEnabled()) {
		char text[64];
		// Only the first two setting bytes are logged, combined as setting[0] plus setting[1]
		// times 256.
		snprintf(text, sizeof(text), "\nUltrasonicSensor: 0x%x", unsigned(setting[0] | setting[1] << 8));
		m_log.Data(text);
	}
	// A sensor setting that did not reach the scanner is a failure: the
	// scan would run with double-feed detection other than asked for.
	return Exit("SendControlIndividualUltrasonicSensorNew", SendNew(kTypeUltrasonic, data, sizeof(data)));
}

bool CVelantInterface::SendJPEGQuantizationTables(const uint8_t tables[128])
{
	m_log.Info("SendJPEGQuantizationTables Entered.");
	if (!m_bNewCommandSet)
		return Exit("SendJPEGQuantizationTables", SendLegacy(0x8B, 0x0A0D, tables, 128));
	// 0x84 (132) in byte 3 is the block length: 4 header bytes plus the 128 table bytes.
	uint8_t data[132] = { 0, 0, 0x64, 0x84 };
	std::memcpy(data + 4, tables, 128);
	return Exit("SendJPEGQuantizationTables", SendNew(kTypeJpegTables, data, sizeof(data)));
}

bool CVelantInterface::SendLEDNum(uint8_t number)
{
	m_log.Info("SendLEDNum Entered.");
	if (!m_bNewCommandSet) {
		if (m_log.DataEnabled())
			m_log.Data("\nLED Num: " + std::to_string(number));
		// The legacy block is 8 bytes with the number in byte 0 and the rest zero.
		uint8_t data[8] = { number };
		return Exit("SendLEDNum", SendLegacy(0xA4, 0x0A0D, data, sizeof(data)));
	}
	// Twelve-byte block: 0x0C in byte 3 is its length and the number goes in byte 4.
	uint8_t data[12] = { 0, 0, 0x02, 0x0C, number };
	return Exit("SendLEDNum", SendNew(kTypeLedNumber, data, sizeof(data)));
}

bool CVelantInterface::SendFlashRAM(const uint8_t *image, uint32_t n)
{
	m_log.Info("SendFlashRAM Entered.");
	// The limit keeps n + 9 within 24 bits. It is checked before either generation's branch.
	if (!image || n > 0xFFFFFF - 9)
		return Exit("SendFlashRAM", false);
	if (!m_bNewCommandSet)
		return Exit("SendFlashRAM", SendLegacy(0x86, 0x0002, image, n));
	auto buf = TempBuffer(n + 9);
	if (!buf)
		return Exit("SendFlashRAM", false);
	// Nine-byte header: 0x02 at bytes 2 and 8, and the image size n big-endian at bytes 3-6. Here
	// the size excludes the header, unlike the LCD blocks.
	buf[2] = 0x02;
	bytes::StoreBe32({ buf.get(), n + 9 }, 3, n);
	buf[8] = 0x02;
	std::memcpy(buf.get() + 9, image, n);
	return Exit("SendFlashRAM", SendNew(kTypeFlashRam, buf.get(), n + 9));
}

// ---- LCD ----

bool CVelantInterface::SendLCDDisplayData(uint16_t value, std::span<const uint8_t> entries)
{
	m_log.Info("SendLCDDisplayData Entered.");
	// Entries must fill whole entry slots, and their count goes in one byte, so at most 255 are
	// accepted.
	const size_t count = entries.size() / kLcdEntrySize;
	if (entries.size() % kLcdEntrySize != 0 || count > 0xFF)
		return Exit("SendLCDDisplayData", false);
	const uint32_t total = uint32_t(10 + entries.size());
	auto buf = TempBuffer(total);
	if (!buf)
		return Exit("SendLCDDisplayData", false);
	// Ten-byte header: 0x02 at byte 2, the total including the header at bytes 3-6, the value at
	// 7-8 and the entry count at 9.
	buf[2] = 0x02;
	bytes::StoreBe32({ buf.get(), total }, 3, total);
	bytes::StoreBe16({ buf.get(), total }, 7, value);
	buf[9] = uint8_t(count);
	// With no entries a header-only 10-byte block is sent. The copy is skipped because an empty
	// span may hold no pointer.
	if (!entries.empty())
		std::memcpy(buf.get() + 10, entries.data(), entries.size());
	return Exit("SendLCDDisplayData", SendNew(kTypeLcdDisplay, buf.get(), total));
}

bool CVelantInterface::SendLCDDisplayRecord(const uint8_t *record, size_t size)
{
	// The caller supplies the whole record, header included. Only bytes 0-6 are overwritten, so
	// bytes 7-9 keep the caller's values. It logs under the SendLCDDisplayData name.
	m_log.Info("SendLCDDisplayData Entered.");
	if (!record || size < 10 || size > 0xFFFFFF)
		return Exit("SendLCDDisplayData", false);
	auto buf = TempBuffer(size);
	if (!buf)
		return Exit("SendLCDDisplayData", false);
	std::memcpy(buf.get(), record, size);
	buf[0] = 0;
	buf[1] = 0;
	buf[2] = 0x02;
	bytes::StoreBe32({ buf.get(), size }, 3, uint32_t(size));
	return Exit("SendLCDDisplayData", SendNew(kTypeLcdDisplay, buf.get(), uint32_t(size)));
}

bool CVelantInterface::SendLCDSpecifyStringDataNew(const uint8_t block[kLcdStringBlockSize])
{
	m_log.Info("SendLCDSpecifyStringDataNew Entered.");
	uint8_t data[kLcdStringBlockSize];
	std::memcpy(data, block, sizeof(data));
	// Byte 2 is set to 0x02 and bytes 3-4 to the block size. The rest of the caller's block goes
	// out unchanged.
	data[2] = 0x02;
	bytes::StoreBe16(data, 3, kLcdStringBlockSize);
	return Exit("SendLCDSpecifyStringDataNew", SendNew(kTypeLcdStringData, data, sizeof(data)));
}

bool CVelantInterface::SendLCDStringInfoHeaderNew(uint32_t languageId)
{
	// The header sent has the layout of the header read: the active
	// language at bytes 4-7; the scanner fills in the rest itself.
	m_log.Info("SendLCDStringInfoHeaderNew Entered.");
	uint8_t data[kLcdStringHeaderSize] = { 0, 0, 0x02, uint8_t(kLcdStringHeaderSize) };
	bytes::StoreBe32(data, 4, languageId);
	return Exit("SendLCDStringInfoHeaderNew", SendNew(kTypeLcdStringHeader, data, sizeof(data)));
}

bool CVelantInterface::ReadLCDStringInfoHeaderNew(LcdStringHeader &header)
{
	m_log.Info("ReadLCDStringInfoHeaderNew Entered.");
	header = LcdStringHeader {};
	const bool ok = ReadNew(kTypeLcdStringHeader, header.raw.data(), kLcdStringHeaderSize);
	if (ok) {
		// Fields are decoded from the big-endian reply first. Then the same bytes in raw are
		// reversed in place, so raw no longer matches the device order.
		header.field0 = bytes::LoadBe16(header.raw, 0);
		header.totalLength = bytes::LoadBe32(header.raw, 4);
		header.entryCount = bytes::LoadBe16(header.raw, 8);
		SwapInPlace16(header.raw.data());
		SwapInPlace32(header.raw.data() + 4);
		SwapInPlace16(header.raw.data() + 8);
	}
	return Exit("ReadLCDStringInfoHeaderNew", ok);
}

bool CVelantInterface::ReadLCDSpecifyStringDataAllNew(uint8_t *buffer, uint32_t length)
{
	m_log.Info("ReadLCDSpecifyStringDataAllNew Entered.");
	// Fewer than 7 bytes cannot hold the total-length field at bytes 3-6.
	if (!buffer || length < 7)
		return Exit("ReadLCDSpecifyStringDataAllNew", false);
	const bool ok = ReadNew(kTypeLcdStringData, buffer, length);
	if (ok) {
		// The total is read before the header bytes are reversed in place.
		const uint32_t total = bytes::LoadBe32({ buffer, length }, 3);
		SwapInPlace16(buffer);
		SwapInPlace32(buffer + 3);
		// Entries are converted only as far as the block goes, the
		// caller's buffer reaches and the device actually sent.
		const uint32_t m = std::min({ length, total, m_dwLastTransferred });
		// Entries start at offset 7 and are 260 bytes each, and only whole entries have their
		// leading 16-bit field reversed. Example: m = 787 gives k = 0..2, three entries, while m =
		// 786 gives two.
		if (m >= 267)
			for (uint32_t k = 0; k <= (m - 267) / 260; k++)
				SwapInPlace16(buffer + 7 + 260 * k);
	}
	return Exit("ReadLCDSpecifyStringDataAllNew", ok);
}

// ---- tray and power ----

bool CVelantInterface::ReadInputTrayAbility(std::array<uint16_t, 14> &values)
{
	m_log.Info("ReadInputTrayAbility Entered.");
	uint8_t reply[32] = {};
	const bool ok = ReadNew(kTypeTray, reply, sizeof(reply));
	// Fourteen big-endian words from byte 4 onward fill bytes 4-31. They are decoded even on
	// failure from the zeroed reply.
	for (size_t i = 0; i < values.size(); i++)
		values[i] = bytes::LoadBe16(reply, 4 + 2 * i);
	if (m_log.DataEnabled())
		m_log.Data("\nCurrentHeight: " + std::to_string(values[13]));
	return Exit("ReadInputTrayAbility", ok);
}

// Shared sender for single 16-bit values: a 6-byte block with the length 0x06 in byte 3 and the
// value big-endian at bytes 4-5.
bool CVelantInterface::SendWord(const char *name, uint16_t type, uint16_t value, const char *label)
{
	m_log.Info("%s Entered.", name);
	if (m_log.DataEnabled())
		m_log.Data(std::string(label) + std::to_string(value));
	uint8_t data[6] = { 0, 0, 0, 0x06 };
	bytes::StoreBe16(data, 4, value);
	return Exit(name, SendNew(type, data, sizeof(data)));
}

bool CVelantInterface::SendTrayHeight(uint16_t height)
{
	return SendWord("SendTrayHeight", kTypeTray, height, "\nTrayHeight: ");
}

bool CVelantInterface::SendPowerSavingTime(uint16_t time)
{
	if (!m_bNewCommandSet) {
		// The legacy path logs entry itself, since SendWord is not used there.
		m_log.Info("SendPowerSavingTime Entered.");
		uint8_t data[2];
		bytes::StoreBe16(data, 0, time);
		// Two-byte big-endian value, type 0xA2, qualifier 0.
		return Exit("SendPowerSavingTime", SendLegacy(0xA2, 0, data, sizeof(data)));
	}
	return SendWord("SendPowerSavingTime", kTypePowerSaving, time, "\nTime: ");
}

bool CVelantInterface::SendERPTimeNew(uint16_t time)
{
	return SendWord("SendERPTimeNew", kTypeErpTime, time, "\nTime: ");
}

bool CVelantInterface::SendPowerOffTime(uint16_t time)
{
	if (!m_bNewCommandSet) {
		m_log.Info("SendPowerOffTime Entered.");
		uint8_t data[2];
		bytes::StoreBe16(data, 0, time);
		// Same form as the legacy power-saving time, but type 0xA9.
		return Exit("SendPowerOffTime", SendLegacy(0xA9, 0, data, sizeof(data)));
	}
	return SendWord("SendPowerOffTime", kTypePowerOff, time, "\nTime: ");
}

// ---- status reads ----

bool CVelantInterface::ReadLampStatus(uint8_t &status)
{
	m_log.Info("ReadLampStatus Entered.");
	bool ok;
	if (m_bNewCommandSet) {
		uint8_t reply[5] = {};
		ok = ReadNew(kTypeLampStatus, reply, sizeof(reply));
		// The current reply has a 4-byte header and the status in byte 4. The legacy reply is the
		// status byte alone, read with type 0xA0.
		status = reply[4];
	} else {
		uint8_t reply = 0;
		ok = ReadLegacy(0xA0, &reply, 1);
		status = reply;
	}
	m_log.Info("Lamp Status: 0x%02X", status);
	return Exit("ReadLampStatus", ok);
}

bool CVelantInterface::ReadCalibrationFormat(CalibrationFormat &format)
{
	m_log.Info("ReadCalibrationFormat Entered.");
	uint8_t reply[4 + kCalibrationFormatSize] = {};
	bool ok;
	if (m_bNewCommandSet) {
		ok = ReadNew(kTypeCalibrationFormat, reply, sizeof(reply));
		// The current reply carries its own 4-byte header. The byte count is capped at the buffer
		// size before decoding, and decoding runs even when the read failed.
		DecodeCalibrationFormat(reply, std::min<uint32_t>(m_dwLastTransferred, sizeof(reply)), format);
	} else {
		// Legacy data is read into reply + 4 so the decoder sees the same layout, and the byte
		// count is shifted by the 4 header bytes to match.
		ok = ReadLegacy(0x60, reply + 4, kCalibrationFormatSize);
		DecodeCalibrationFormat(reply, 4 + std::min<uint32_t>(m_dwLastTransferred, kCalibrationFormatSize),
					format);
	}
	return Exit("ReadCalibrationFormat", ok);
}

bool CVelantInterface::ReadNVRAM(NvramRecord &record)
{
	m_log.Info("ReadNVRAM Entered.");
	// Zeroed first, so every path that returns early leaves an empty record.
	record.fill(0);
	if (!m_bNewCommandSet) {
		const bool ok = ReadLegacy(0x69, record.data(), kNvramSize);
		// Converted to host order even when the legacy read failed.
		SwapNvramByteOrder(record.data());
		return Exit("ReadNVRAM", ok);
	}
	uint8_t head[5] = {};
	if (!ReadNew(kTypeNvram, head, sizeof(head)))
		return Exit("ReadNVRAM", false);
	const NvramReplyLayout layout = ParseNvramReplyHeader(head);
	// A reply with nothing beyond its header counts as success and leaves the record zeroed.
	if (layout.totalLength <= 5)
		return Exit("ReadNVRAM", true);
	auto reply = TempBuffer(layout.totalLength);
	if (!reply)
		return Exit("ReadNVRAM", false);
	const bool ok = ReadNew(kTypeNvram, reply.get(), uint32_t(layout.totalLength));
	if (ok) {
		// Capped at the reply length, so DecodeNvramReply never reads past the buffer it was
		// given.
		const size_t received = std::min<size_t>(m_dwLastTransferred, layout.totalLength);
		DecodeNvramReply(reply.get(), received, layout.recordOffset, record);
		if (m_log.DataEnabled())
			m_log.Data(FormatNvramRecord(record));
	}
	return Exit("ReadNVRAM", ok);
}

bool CVelantInterface::ReadDuplexTransferMode(uint8_t &mode, uint16_t &groupSize)
{
	m_log.Info("ReadDuplexTransferMode Entered.");
	uint8_t reply[7] = {};
	const bool ok = ReadNew(kTypeDuplexTransferMode, reply, sizeof(reply));
	// Mode is in byte 4 and the group size is big-endian at bytes 5-6. Both come from the zeroed
	// reply even on failure.
	mode = reply[4];
	groupSize = bytes::LoadBe16(reply, 5);
	return Exit("ReadDuplexTransferMode", ok);
}

bool CVelantInterface::ReadButtonStatus(ButtonStatus &status)
{
	m_log.Info("ReadButtonStatus Entered.");
	uint8_t reply[20] = {};
	bool ok;
	if (m_bNewCommandSet) {
		ok = ReadNew(kTypeButtonStatus, reply, sizeof(reply));
		DecodeButtonStatus(reply, std::min<uint32_t>(m_dwLastTransferred, sizeof(reply)), status);
	} else {
		// As in ReadCalibrationFormat, legacy data lands after a 4-byte gap so both generations
		// decode the same 20-byte layout.
		ok = ReadLegacy(0xA1, reply + 4, 16);
		DecodeButtonStatus(reply, 4 + std::min<uint32_t>(m_dwLastTransferred, 16), status);
	}
	if (m_log.DataEnabled())
		m_log.Data(FormatButtonStatus(status));
	return Exit("ReadButtonStatus", ok);
}

// ---- calibration ----

bool CVelantInterface::ReadCalibrationSteps(uint32_t &count)
{
	m_log.Info("ReadCalibrationSteps Entered.");
	uint8_t reply[8] = {};
	const bool ok = ReadNew(kTypeCalibrationSteps, reply, sizeof(reply));
	// Each byte is weighted by a power of 16. Example: bytes 00 01 02 03 give 256 + 32 + 3 = 291.
	count = reply[4] * 4096u + reply[5] * 256u + reply[6] * 16u + reply[7];
	return Exit("ReadCalibrationSteps", ok);
}

// Each call polls calibration progress. On the first call, while m_bCalibrationStarted is clear,
// it first sends an 8-byte start block.
bool CVelantInterface::CalibrationStep(bool &finished)
{
	m_log.Info("CalibrationStep Entered.");
	finished = false;
	if (!m_bCalibrationStarted) {
		uint8_t start[8] = { 0, 0, 0, 0x08 };
		// A failed start leaves the flag clear, so the next call sends the start again.
		m_bCalibrationStarted = SendNew(kTypeCalibrationFormat, start, sizeof(start));
		if (!m_bCalibrationStarted)
			return Exit("CalibrationStep", false);
	}
	uint8_t reply[8] = {};
	if (!ReadNew(kTypeCalibrationProgress, reply, sizeof(reply)))
		return Exit("CalibrationStep", false);
	// Byte 4 reaching zero ends the calibration and clears the flag, so the next call starts a new
	// one. A failed progress read leaves the flag set.
	if (reply[4] == 0) {
		finished = true;
		m_bCalibrationStarted = false;
	}
	return Exit("CalibrationStep", true);
}

} // namespace m71k
