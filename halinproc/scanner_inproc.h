// CLYNHALScannerInProc: the in-process HAL object behind hal_inproc.h, and
// CLYNHALM71kInProc, which gives it this model's constants. A second model
// is a second derived class with other constants.
//
// The object owns at most one connection to a service instance (made by
// the first open request that names one of the model's instance classes,
// kept until the object ends; a second open naming another instance is
// refused), the buffers it made for the service, its metadata buffer and
// the abort source Configure gave it.
//
// Locks: m_openMutex guards the open request and Configure (the connection
// is published once under it and read lock-free afterwards); m_lockMutex
// serialises LockScanner and UnlockScanner; m_buffersMutex guards the
// buffer table; m_abortMutex the abort source. None is held across
// another's section except m_openMutex around the open's own calls.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/diag/diag.h"
#include "halinproc/hal_inproc.h"
#include "halrpc/channel.h"
#include "halrpc/instances.h"

namespace m71k::hal {

// How an object reaches a service instance: connects and says HELLO.
class IServiceActivator
{
public:
	virtual ~IServiceActivator() = default;
	// The channel to instance digit (class id clsid in registry form), or
	// the failure (halrpc/channel.h lists them).
	virtual HRESULT Activate(uint32_t digit, std::u16string_view clsid, std::unique_ptr<halrpc::Channel> &out) = 0;
};

// Production: $M71K_RUNTIME_DIR/hal-<digit>.sock.
std::unique_ptr<IServiceActivator> MakeSocketActivator();

// What a model supplies.
struct ModelConstants {
	std::u16string_view modelName;
	std::array<std::u16string_view, halrpc::kInstanceCount> instanceClassIds;
	std::string_view panelFileName; // found beside this library
};

class CLYNHALScannerInProc : public IHalInProc, public diag::CLogState
{
public:
	~CLYNHALScannerInProc() override;

	HRESULT LockScanner(int32_t pid, uint32_t *status, uint32_t timeoutMs) override;
	HRESULT UnlockScanner(uint32_t *status) override;
	HRESULT Control(int32_t lCC, BSTR strXMLIn, BSTR *strXMLOut, LynVariant *pvBufIn,
			LynVariant *pvBufOut) override;
	HRESULT Read(BSTR strMMRasterName, BSTR strMMMetaData, int32_t lSessionBoundary) override;
	HRESULT Configure(void *first, IModule *precursor, void *third,
			  std::shared_ptr<lynpipe::AbortSource> abortSource, BSTR strSettings) override;
	HRESULT Produce(lynpipe::RasterBlock *block) override;
	HRESULT CreateMMFile(BSTR strName, int32_t lReqSize) override;
	HRESULT ReleaseMMFile(BSTR strName) override;
	HRESULT DLLPath(BSTR *strDLLPath) override;
	std::shared_ptr<lynpipe::VBuffer> Buffer(std::u16string_view name) const override;
	HRESULT ReadBlocks(std::u16string_view rasterName, std::u16string_view metaName, int32_t level,
			   std::span<const lynpipe::Region> regions, ReadResult &out) override;
	HRESULT AbortRead() override;

	// Sends a code without binary arguments whose answer text is not
	// wanted, through Control's dispatch.
	HRESULT SendHALControl(int32_t lControlCode, BSTR strXMLIn);

	// The instance list text (code 0).
	std::u16string InstanceList() const;

protected:
	CLYNHALScannerInProc(const ModelConstants &model, std::unique_ptr<IServiceActivator> activator);

private:
	HRESULT OpenRequest(int32_t lCC, BSTR strXMLIn, BSTR *strXMLOut, LynVariant *pvBufIn, LynVariant *pvBufOut);
	HRESULT SendProcessId(halrpc::Channel &channel);
	// The digit of one of the model's instance class ids, else -1.
	int InstanceOf(std::u16string_view clsid) const;
	// Forwards a code to the service (fd: a buffer the code registers).
	HRESULT Forward(int32_t lCC, BSTR strXMLIn, BSTR *strXMLOut, LynVariant *pvBufIn, LynVariant *pvBufOut,
			UniqueFd fd = {});
	// The checks of Read, then the READ itself.
	HRESULT ReadRequest(halrpc::ReadRequest request, halrpc::ReadReply &reply);
	halrpc::Channel *Channel() const { return m_channel.load(std::memory_order_acquire); }

	const ModelConstants m_model;
	std::unique_ptr<IServiceActivator> m_activator;

	std::mutex m_openMutex; // guards the open request and Configure; first in the lock order
	std::unique_ptr<halrpc::Channel> m_channelOwner;
	std::atomic<halrpc::Channel *> m_channel { nullptr }; // m_channelOwner, published once
	int m_instance = -1;				      // the opened instance's digit
	bool m_processIdSent = false;			      // code 35 succeeded on this connection
	std::u16string m_clsid;				      // the id of the last open request
	std::shared_ptr<lynpipe::VBuffer> m_meta;	      // the metadata buffer (Configure)
	uint32_t m_labelCounter = 0;

	std::mutex m_lockMutex; // serialises LockScanner and UnlockScanner
	std::atomic<bool> m_locked { false };

	mutable std::mutex m_buffersMutex; // guards m_buffers
	std::map<std::u16string, std::shared_ptr<lynpipe::VBuffer>, std::less<>> m_buffers;

	std::mutex m_abortMutex; // guards m_abort
	std::shared_ptr<lynpipe::AbortSource> m_abort;
};

class CLYNHALM71kInProc final : public CLYNHALScannerInProc
{
public:
	explicit CLYNHALM71kInProc(std::unique_ptr<IServiceActivator> activator = MakeSocketActivator());
};

// The model's constants.
const ModelConstants &M71kModel();

// Starts the library's diagnostic listener once per process.
void StartLibraryListener();

} // namespace m71k::hal
