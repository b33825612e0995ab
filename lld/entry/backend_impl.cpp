// The production backend: the driver's layers below the session.
#include "lld/entry/lld_entry.h"
#include "lld/session/result_codes.h"

namespace m71k::lld
{

namespace
{

class ProductionDriverBackend final : public DriverBackend
{
public:
	std::unique_ptr<IScannerDevice> CreateDevice() override { return nullptr; }
	std::unique_ptr<IVelantCommands> CreateCommands() override { return nullptr; }
	std::unique_ptr<ISettings> CreateSettings() override { return nullptr; }
	std::unique_ptr<IButtonEventSource> CreateButtonSource(std::u16string_view) override { return nullptr; }
	std::u16string ScannerErrorText(uint32_t code) override { return code == 0 ? u"OK" : u"Unknown Error Code"; }
	bool LoadXmlResource(int, std::u16string &) override { return false; }
	bool FindScanners(std::vector<std::u16string> &paths) override
	{
		paths.clear();
		return false;
	}
	bool IsDeviceOn(std::u16string_view) override { return false; }
};

} // namespace

DriverBackend &ProductionBackend()
{
	static ProductionDriverBackend *backend = new ProductionDriverBackend;
	return *backend;
}

} // namespace m71k::lld
