// m71k-scan through the HAL service: which service instance serves a
// scanner, and a ScannerLink over the in-process HAL object.
//
// The instance comes from the scanner's device key (the still-image class
// subkey whose SymbolicName is the scanner's device path; its HAL_CLSID
// names the instance). A service serves the scanner when that instance
// answers HELLO on its socket.
//
// Reads: each service READ fills kRegions regions of the link's raster
// buffer up to the end of the job; every region is handed to the scan job
// as one block, with the metadata of the driver reads it holds, straight
// from the shared buffer (no copy). A failure after some regions is
// reported once those regions are handed on, as the driver reports it
// after the blocks before it.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "halinproc/hal_inproc.h"
#include "tools/scan/scanner_link.h"

namespace m71k::scan {

// The instance digit (0-9) of the service that serves devicePath according
// to the device keys, or nullopt.
std::optional<uint32_t> InstanceOfDevice(const std::u16string &devicePath);

// Whether that instance's service answers HELLO.
bool ServiceAnswers(uint32_t digit);

class HalLink final : public ScannerLink
{
public:
	// Regions per READ and their size (the driver's largest block).
	static constexpr size_t kRegions = 4;
	static constexpr uint64_t kRegionBytes = 256 * 1024;

	explicit HalLink(uint32_t digit);
	~HalLink() override;

	lldclient::DriverResult Open(const std::u16string &devicePath) override;
	lldclient::DriverResult Close() override;
	lldclient::DriverResult Lock(uint32_t timeoutMs) override;
	lldclient::DriverResult Unlock() override;
	lldclient::DriverResult Cancel() override;
	lldclient::DriverResult GetSupported(std::u16string &doc) override;
	lldclient::DriverResult SetCurrent(const std::u16string &doc) override;
	lldclient::DriverResult Read(ScanBlock &block, std::u16string &meta, uint32_t &boundary) override;
	void Interrupt() override;

	// A HAL result as the driver's: the service's error document where it
	// sent one, else the result's meaning (a lost service, a busy
	// scanner, a cancel).
	static lldclient::DriverResult FromHal(HRESULT hr, const std::u16string *document = nullptr);

private:
	struct Piece {
		uint64_t offset = 0;
		uint32_t length = 0;
		uint32_t boundary = 0;
		std::u16string meta;
	};
	lldclient::DriverResult Control(int32_t code, const std::u16string *in, std::u16string *out);
	// One service READ into the pieces below.
	void Fill();

	uint32_t m_digit;
	std::unique_ptr<hal::IHalInProc> m_hal;
	std::shared_ptr<lynpipe::VBuffer> m_raster;
	std::deque<Piece> m_pieces;			  // handed out in order by Read
	std::optional<lldclient::DriverResult> m_failure; // after the pieces
	// Sends the abort of Interrupt: the caller (the main thread, which
	// must stay free to give up on a service that does not answer at
	// all) never waits for the service's reply. Joined by the destructor.
	std::thread m_aborter;
};

} // namespace m71k::scan
