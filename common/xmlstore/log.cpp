// The store's logging state. Each layer of the store logs under its own
// class name, so the diagnostic configuration can switch them apart; the
// flavour's name ("MSXML6StoreSTL"/"MSXML6StoreBSTR") covers the text
// conversions at the flavour's edge. A message is formatted only when its
// class has the error bit and a log object exists.
#include "common/diag/diag.h"
#include "common/xmlstore/state.h"
#include "common/xmlstore/xmlstore.h"

namespace m71k {

namespace xmldetail {

struct StoreLogs {
	explicit StoreLogs(std::u16string_view flavourName) : flavour(flavourName) {}

	diag::CLogState &For(LogLayer layer) noexcept
	{
		switch (layer) {
		case LogLayer::Root:
			return root;
		case LogLayer::Base:
			return base;
		case LogLayer::Tmpl:
			return tmpl;
		case LogLayer::Flavour:
			break;
		}
		return flavour;
	}

	diag::CLogState root { u"MSXML6Root" };
	diag::CLogState base { u"MSXML6StoreBase" };
	diag::CLogState tmpl { u"MSXML6StoreTmpl" };
	diag::CLogState flavour;
};

bool ErrorLogOn(StoreLogs &logs, LogLayer layer) noexcept
{
	diag::CLogState &log = logs.For(layer);
	return (log.GetLogLevel() & diag::kLogError) && log.HasLogObject();
}

void LogError(StoreLogs &logs, LogLayer layer, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	logs.For(layer).LogV(diag::kLogError, false, format, args);
	va_end(args);
}

} // namespace xmldetail

MSXML6Root::MSXML6Root(std::u16string_view flavourLogName)
    : m_state(std::make_unique<xmldetail::StoreState>()), m_logs(std::make_unique<xmldetail::StoreLogs>(flavourLogName))
{
	xmldetail::InitLibxml();
}

MSXML6Root::~MSXML6Root() = default;

void MSXML6Root::SetLogObject2(diag::CLogInterfacePtr &slot)
{
	m_logs->root.SetLogObject2(slot);
	m_logs->base.SetLogObject2(slot);
	m_logs->tmpl.SetLogObject2(slot);
	m_logs->flavour.SetLogObject2(slot);
}

HRESULT MSXML6Root::LastResult() const noexcept
{
	return m_state->lastResult;
}

const XmlParseError &MSXML6Root::LastParseError() const noexcept
{
	return m_state->parseError;
}

} // namespace m71k
